// The proxy engine as a child process on Windows.
//
// Lifetime: the engine is created suspended, put into a job object that kills every process in it when its
// last handle closes (JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE), and only then resumed, so neither the engine nor
// anything it starts can outlive the service: when the service ends for any reason, the system closes the
// job handle and the job's processes end with it.
//
// Standard streams: two local named pipes, each with the engine's end synchronous and inheritable and this
// runner's end overlapped, so one thread feeds the document and drains the output without ever blocking on
// either and can be told to stop at any moment. Only those two handles are inherited
// (PROC_THREAD_ATTRIBUTE_HANDLE_LIST). Standard output and standard error share one pipe.
#include <windows.h>

#include <atomic>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/engine_output.h"
#include "platform/proxy_process.h"
#include "platform/win/handle.h"
#include "platform/win/unicode.h"

namespace korvante::platform {
namespace {

using namespace std::chrono_literals;
using win::createEvent;
using win::systemMessage;
using win::toUtf8;
using win::toWide;
using win::UniqueHandle;

constexpr DWORD kStopWaitMillis = 5000;
constexpr auto kOutputGrace = 500ms;  // for the last output after the engine is gone
constexpr DWORD kPipeBufferBytes = 64 * 1024;
constexpr DWORD kIoChunk = 64 * 1024;

Error lastError(const std::string& operation) { return Error(operation + ": " + systemMessage(::GetLastError())); }

// One argument quoted the way CommandLineToArgvW and the C runtime split a command line: backslashes are
// literal except before a quote, where each pair stands for one backslash and an odd one escapes the quote.
std::wstring quoteArgument(const std::wstring& argument) {
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) return argument;
    std::wstring quoted = L"\"";
    std::size_t backslashes = 0;
    for (const wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"') {
            quoted.append(backslashes * 2 + 1, L'\\');
        } else {
            quoted.append(backslashes, L'\\');
        }
        backslashes = 0;
        quoted.push_back(c);
    }
    quoted.append(backslashes * 2, L'\\');
    quoted.push_back(L'"');
    return quoted;
}

// The program name is split by simpler rules (no escapes at all), and a path cannot contain a quote.
std::wstring commandLine(const std::wstring& program, const std::vector<std::string>& arguments) {
    std::wstring line = L"\"" + program + L"\"";
    for (const auto& argument : arguments) line += L" " + quoteArgument(toWide(argument));
    return line;
}

// A pipe name nobody can guess in advance; the first-instance flag makes creation fail if it is taken anyway.
std::wstring uniquePipeName() {
    static std::atomic<unsigned> counter{0};
    std::random_device random;
    return L"\\\\.\\pipe\\korvante-engine-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
           std::to_wstring(counter++) + L"-" + std::to_wstring(random()) + std::to_wstring(random());
}

// A pipe whose data flows from the client end to the server end. The engine's end is synchronous and
// inheritable; ours is overlapped and private.
struct Pipe {
    UniqueHandle server;
    UniqueHandle client;
};

Result<Pipe> makePipe(bool engineWrites) {
    const auto name = uniquePipeName();
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    // The engine writes its output to the client end and reads the document from the server end.
    const DWORD serverFlags = PIPE_ACCESS_INBOUND | FILE_FLAG_FIRST_PIPE_INSTANCE | (engineWrites ? FILE_FLAG_OVERLAPPED : 0);
    Pipe pipe;
    pipe.server.reset(::CreateNamedPipeW(name.c_str(), serverFlags,
                                         PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                                         0, kPipeBufferBytes, 0, engineWrites ? nullptr : &inheritable));
    if (!pipe.server) return lastError("create pipe");
    pipe.client.reset(::CreateFileW(name.c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES, 0, engineWrites ? &inheritable : nullptr, OPEN_EXISTING,
                                    engineWrites ? 0 : FILE_FLAG_OVERLAPPED, nullptr));
    if (!pipe.client) return lastError("open pipe");
    return pipe;
}

// The list of handles a child may inherit, for STARTUPINFOEX.
class InheritedHandles {
public:
    explicit InheritedHandles(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
        SIZE_T size = 0;
        ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        storage_.resize(size);
        auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
        if (!::InitializeProcThreadAttributeList(list, 1, 0, &size)) return;
        initialized_ = true;
        if (::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                        handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
            list_ = list;
        }
    }
    ~InheritedHandles() {
        if (initialized_) ::DeleteProcThreadAttributeList(reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data()));
    }
    InheritedHandles(const InheritedHandles&) = delete;
    InheritedHandles& operator=(const InheritedHandles&) = delete;

    LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

private:
    std::vector<HANDLE> handles_;
    std::vector<unsigned char> storage_;
    bool initialized_ = false;
    LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

// One started engine: its process and job, the thread that serves its pipes, and what it printed.
class Instance {
public:
    explicit Instance(const ProxyLaunch& launch) : output(launch.readyLine), document_(launch.document) {}
    ~Instance() { finish(); }
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;

    Result<void> start(const ProxyLaunch& launch) {
        const auto program = launch.executable.wstring();
        auto started = create(launch);
        if (!started) return Error("start proxy engine " + toUtf8(program) + ": " + started.errorText());
        return {};
    }

    DWORD pid() const { return pid_; }

    bool exited() const { return !process_ || ::WaitForSingleObject(process_.get(), 0) != WAIT_TIMEOUT; }

    // Ends the engine and everything in its job, lets the last output arrive and ends the pipe thread.
    // There is no gentle way to ask a windowless console program to stop. Idempotent.
    void finish() {
        if (process_ && !collected_) {
            if (!exited()) {
                ::TerminateJobObject(job_.get(), 1);
                if (::WaitForSingleObject(process_.get(), kStopWaitMillis) == WAIT_TIMEOUT) {
                    ::TerminateProcess(process_.get(), 1);
                    ::WaitForSingleObject(process_.get(), kStopWaitMillis);
                }
            }
            DWORD code = 0;
            status_ = ::GetExitCodeProcess(process_.get(), &code) ? "exit status " + std::to_string(code)
                                                                    : "exit status unknown";
            // Whatever the engine started and left behind goes too.
            ::TerminateJobObject(job_.get(), 1);
            collected_ = true;
        }
        if (thread_.joinable()) {
            output.waitUntilClosed(kOutputGrace);
            ::SetEvent(stop_.get());
            thread_.join();
        }
    }

    // Ends the engine; a windowless console program has no gentler stop than finish().
    void terminate() { finish(); }

    const std::string& exitDescription() const { return status_; }

    EngineOutput output;

private:
    Result<void> create(const ProxyLaunch& launch) {
        job_.reset(::CreateJobObjectW(nullptr, nullptr));
        if (!job_) return lastError("create job");
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        if (!::SetInformationJobObject(job_.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
            return lastError("set job limits");
        }
        stop_ = createEvent();
        if (!stop_) return lastError("create event");

        auto input = makePipe(false);
        if (!input) return input.error();
        auto outputPipe = makePipe(true);
        if (!outputPipe) return outputPipe.error();
        input_ = std::move(input->client);
        output_ = std::move(outputPipe->server);
        UniqueHandle engineInput = std::move(input->server);
        UniqueHandle engineOutput = std::move(outputPipe->client);

        InheritedHandles inherited({engineInput.get(), engineOutput.get()});
        if (!inherited.get()) return lastError("handle list");
        STARTUPINFOEXW info{};
        info.StartupInfo.cb = sizeof info;
        info.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
        info.StartupInfo.hStdInput = engineInput.get();
        info.StartupInfo.hStdOutput = engineOutput.get();
        info.StartupInfo.hStdError = engineOutput.get();
        info.lpAttributeList = inherited.get();

        const auto program = launch.executable.wstring();
        auto line = commandLine(program, launch.arguments);
        const auto directory = launch.executable.parent_path().wstring();
        PROCESS_INFORMATION created{};
        if (!::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                              CREATE_SUSPENDED | CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr,
                              directory.c_str(), &info.StartupInfo, &created)) {
            return Error(systemMessage(::GetLastError()));
        }
        UniqueHandle process(created.hProcess);
        UniqueHandle mainThread(created.hThread);
        // The engine holds its ends now; ours must go, or the output pipe would never report its end.
        engineInput.reset();
        engineOutput.reset();

        if (!::AssignProcessToJobObject(job_.get(), process.get())) {
            auto error = lastError("assign job");
            ::TerminateProcess(process.get(), 1);
            ::WaitForSingleObject(process.get(), kStopWaitMillis);
            return error;
        }
        if (::ResumeThread(mainThread.get()) == static_cast<DWORD>(-1)) {
            auto error = lastError("resume");
            ::TerminateJobObject(job_.get(), 1);
            ::WaitForSingleObject(process.get(), kStopWaitMillis);
            return error;
        }
        process_ = std::move(process);
        pid_ = created.dwProcessId;
        thread_ = std::thread([this] { pump(); });
        return {};
    }

    // What the system may still write into, or read from, while an overlapped operation is in flight.
    struct PipeIo {
        UniqueHandle readEvent = createEvent();
        UniqueHandle writeEvent = createEvent();
        OVERLAPPED reading{};
        OVERLAPPED writing{};
        std::vector<char> buffer = std::vector<char>(kIoChunk);
        std::string document;
    };

    // Cancels the operation and waits, within a bound, until the system is done with it.
    static bool settle(const UniqueHandle& handle, OVERLAPPED& operation) {
        ::CancelIoEx(handle.get(), &operation);
        return ::WaitForSingleObject(operation.hEvent, kStopWaitMillis) == WAIT_OBJECT_0;
    }

    // Feeds the document to standard input, then closes it, and drains the output until told to stop.
    void pump() {
        auto io = std::make_unique<PipeIo>();
        if (!io->readEvent || !io->writeEvent) {
            output.close();
            return;
        }
        io->reading.hEvent = io->readEvent.get();
        io->writing.hEvent = io->writeEvent.get();
        io->document = std::move(document_);
        bool readPending = false;
        bool writePending = false;
        std::size_t written = 0;
        auto closeInput = [&] {
            input_.reset();
            std::string().swap(io->document);  // not kept longer than needed
        };
        auto closeOutput = [&] {
            output.close();
            output_.reset();
        };
        if (io->document.empty()) closeInput();

        for (;;) {
            if (output_ && !readPending) {
                ::ResetEvent(io->readEvent.get());
                if (::ReadFile(output_.get(), io->buffer.data(), kIoChunk, nullptr, &io->reading) ||
                    ::GetLastError() == ERROR_IO_PENDING) {
                    readPending = true;
                } else {
                    closeOutput();
                }
            }
            if (input_ && !writePending) {
                ::ResetEvent(io->writeEvent.get());
                const auto left = io->document.size() - written;
                const DWORD chunk = left > kIoChunk ? kIoChunk : static_cast<DWORD>(left);
                if (::WriteFile(input_.get(), io->document.data() + written, chunk, nullptr, &io->writing) ||
                    ::GetLastError() == ERROR_IO_PENDING) {
                    writePending = true;
                } else {
                    closeInput();
                }
            }

            HANDLE waits[3];
            DWORD count = 0;
            waits[count++] = stop_.get();
            if (readPending) waits[count++] = io->readEvent.get();
            if (writePending) waits[count++] = io->writeEvent.get();
            const DWORD woke = ::WaitForMultipleObjects(count, waits, FALSE, INFINITE);
            if (woke == WAIT_OBJECT_0 || woke == WAIT_FAILED) break;

            // Both directions are looked at on every wake, so a flood of output cannot starve the document.
            DWORD moved = 0;
            if (readPending && ::WaitForSingleObject(io->readEvent.get(), 0) == WAIT_OBJECT_0) {
                readPending = false;
                if (::GetOverlappedResult(output_.get(), &io->reading, &moved, FALSE)) {
                    output.append(std::string_view(io->buffer.data(), moved));
                } else {
                    closeOutput();
                }
            }
            if (writePending && ::WaitForSingleObject(io->writeEvent.get(), 0) == WAIT_OBJECT_0) {
                writePending = false;
                if (::GetOverlappedResult(input_.get(), &io->writing, &moved, FALSE)) {
                    written += moved;
                    if (written == io->document.size()) closeInput();
                } else {
                    closeInput();
                }
            }
        }
        // The records, the buffer and the document must outlive every operation that uses them. An operation
        // the system does not finish even after cancelling still owns them: they are then left allocated,
        // since freeing them would let the system write into freed memory.
        bool settled = true;
        if (readPending) settled = settle(output_, io->reading) && settled;
        if (writePending) settled = settle(input_, io->writing) && settled;
        if (!settled) (void)io.release();
    }

    std::string document_;
    UniqueHandle job_;
    UniqueHandle process_;
    UniqueHandle stop_;
    UniqueHandle input_;   // our end of standard input
    UniqueHandle output_;  // our end of standard output and standard error
    DWORD pid_ = 0;
    bool collected_ = false;
    std::string status_;
    std::thread thread_;
};


}  // namespace

std::unique_ptr<ProxyProcess> makeProxyProcess() { return std::make_unique<SingleEngineProcess<Instance>>(); }

}  // namespace korvante::platform
