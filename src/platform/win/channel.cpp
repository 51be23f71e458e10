// The command channel on Windows: a local named pipe in byte mode with overlapped I/O, so every read, write
// and accept can be bounded by a deadline or ended from another thread.
//
// Who may do what:
// - The service creates the first instance with FILE_FLAG_FIRST_PIPE_INSTANCE, so it refuses to start when
//   some other process already owns the name, and every instance rejects remote clients.
// - The DACL gives LocalSystem and Administrators full access and authenticated users read and write access
//   to the data, but not FILE_CREATE_PIPE_INSTANCE: that right (it is the same bit as FILE_APPEND_DATA, part
//   of GENERIC_WRITE) would let any user add server instances of their own to the service's pipe and so
//   receive other users' commands.
// - A client only talks to a pipe owned by LocalSystem, the Administrators group or its own user, and only
//   allows the server to identify it, never to impersonate it.
#include "platform/channel.h"

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include "platform/system.h"
#include "platform/win/channel_win.h"
#include "platform/win/handle.h"
#include "platform/win/unicode.h"

namespace korvante::platform {
namespace {

using win::createEvent;
using win::LocalMemory;
using win::systemMessage;
using win::toWide;
using win::UniqueHandle;

constexpr const char* kDefaultPipeName = "\\\\.\\pipe\\korvante";

// Generic-all for LocalSystem and Administrators; for authenticated users 0x12019b, which is GENERIC_READ
// and GENERIC_WRITE as they map for pipes (FILE_GENERIC_READ | FILE_GENERIC_WRITE = 0x12019f) without
// FILE_CREATE_PIPE_INSTANCE (0x4).
constexpr const wchar_t* kPipeSecurity = L"D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x12019b;;;AU)";

// What a client asks for: reading, writing data and pipe attributes; within the authenticated users' grant.
constexpr DWORD kClientAccess = GENERIC_READ | FILE_WRITE_DATA | FILE_WRITE_ATTRIBUTES;

constexpr DWORD kPipeBufferBytes = 65536;
constexpr std::size_t kIoChunk = 1u << 20;

// Milliseconds left until `deadline` for a wait: INFINITE for no deadline, 0 once it has passed.
DWORD waitMillis(Deadline deadline) {
    if (deadline == Deadline::max()) return INFINITE;
    const auto now = std::chrono::steady_clock::now();
    if (deadline <= now) return 0;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    return left >= static_cast<long long>(INFINITE) ? INFINITE - 1 : static_cast<DWORD>(left);
}

bool passed(Deadline deadline) { return deadline != Deadline::max() && std::chrono::steady_clock::now() >= deadline; }

Error closedConnection() { return Error("use of closed connection"); }
Error timeout() { return Error("i/o timeout"); }

class PipeConnection final : public ChannelConnection {
public:
    explicit PipeConnection(UniqueHandle pipe)
        : pipe_(std::move(pipe)), readEvent_(createEvent()), writeEvent_(createEvent()), cancelEvent_(createEvent()) {}

    bool ready() const { return readEvent_ && writeEvent_ && cancelEvent_; }
    HANDLE handle() const { return pipe_.get(); }

    void setDeadline(Deadline deadline) override { deadline_ = deadline; }

    Result<std::size_t> read(char* buffer, std::size_t size) override {
        DWORD got = 0;
        const DWORD code = transfer(false, buffer, static_cast<DWORD>(std::min(size, kIoChunk)), got);
        if (code == ERROR_SUCCESS) return static_cast<std::size_t>(got);
        // The other end closed its handle: the end of the stream, as on a socket.
        if (code == ERROR_BROKEN_PIPE || code == ERROR_PIPE_NOT_CONNECTED) return std::size_t{0};
        return failure(code, "read");
    }

    Result<void> write(std::string_view bytes) override {
        while (!bytes.empty()) {
            DWORD sent = 0;
            const DWORD code = transfer(true, const_cast<char*>(bytes.data()),
                                        static_cast<DWORD>(std::min(bytes.size(), kIoChunk)), sent);
            if (code != ERROR_SUCCESS) return failure(code, "write");
            bytes.remove_prefix(sent);
        }
        return {};
    }

    void cancel() override { ::SetEvent(cancelEvent_.get()); }

private:
    // Codes of our own for the two ways a wait ends early (outside the range of system error codes).
    static constexpr DWORD kTimedOut = 0xE0000001;
    static constexpr DWORD kCancelled = 0xE0000002;

    bool cancelled() const { return ::WaitForSingleObject(cancelEvent_.get(), 0) == WAIT_OBJECT_0; }

    Error failure(DWORD code, const char* operation) const {
        if (code == kTimedOut) return timeout();
        if (code == kCancelled) return closedConnection();
        return Error(std::string(operation) + ": " + systemMessage(code));
    }

    // Runs one overlapped read or write and waits for it until it completes, the deadline passes or cancel()
    // is called. Returns ERROR_SUCCESS with the byte count, or the error code.
    DWORD transfer(bool writing, char* data, DWORD size, DWORD& transferred) {
        transferred = 0;
        if (cancelled()) return kCancelled;
        if (passed(deadline_)) return kTimedOut;
        const HANDLE event = writing ? writeEvent_.get() : readEvent_.get();
        ::ResetEvent(event);
        OVERLAPPED overlapped{};
        overlapped.hEvent = event;
        const BOOL started = writing ? ::WriteFile(pipe_.get(), data, size, nullptr, &overlapped)
                                     : ::ReadFile(pipe_.get(), data, size, nullptr, &overlapped);
        if (!started) {
            const DWORD code = ::GetLastError();
            if (code != ERROR_IO_PENDING) return code;
            const HANDLE waits[2] = {event, cancelEvent_.get()};
            while (true) {
                const DWORD woke = ::WaitForMultipleObjects(2, waits, FALSE, waitMillis(deadline_));
                if (woke == WAIT_OBJECT_0) break;
                if (woke == WAIT_TIMEOUT && !passed(deadline_)) continue;  // woke a little early
                // Stop the operation and wait until the system has let go of `overlapped` and the buffer. An
                // operation that completed in the meantime counts: its bytes are not lost.
                ::CancelIoEx(pipe_.get(), &overlapped);
                if (::GetOverlappedResult(pipe_.get(), &overlapped, &transferred, TRUE)) return ERROR_SUCCESS;
                const DWORD ended = ::GetLastError();
                if (ended != ERROR_OPERATION_ABORTED) return ended;
                return woke == WAIT_OBJECT_0 + 1 ? kCancelled : kTimedOut;
            }
        }
        if (!::GetOverlappedResult(pipe_.get(), &overlapped, &transferred, FALSE)) return ::GetLastError();
        return ERROR_SUCCESS;
    }

    UniqueHandle pipe_;
    UniqueHandle readEvent_;
    UniqueHandle writeEvent_;
    UniqueHandle cancelEvent_;
    Deadline deadline_ = Deadline::max();
};

// Creates one server instance of the pipe. Only the service's first instance claims the name.
Result<UniqueHandle> createInstance(const std::wstring& name, PSECURITY_DESCRIPTOR security, bool first) {
    SECURITY_ATTRIBUTES attributes{sizeof attributes, security, FALSE};
    const DWORD openMode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
    const DWORD pipeMode = PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS;
    UniqueHandle pipe(::CreateNamedPipeW(name.c_str(), openMode, pipeMode, PIPE_UNLIMITED_INSTANCES, kPipeBufferBytes,
                                         kPipeBufferBytes, 0, &attributes));
    if (!pipe) {
        const DWORD code = ::GetLastError();
        std::string text = systemMessage(code);
        if (first && code == ERROR_ACCESS_DENIED) text += " (another server may own the name)";
        return Error(text);
    }
    if (first) {
        // The first instance must be the only one. Windows guarantees that through the flag; Wine ignores
        // the flag, and this count catches a name that someone else already serves there as well.
        DWORD instances = 0;
        if (!::GetNamedPipeHandleStateW(pipe.get(), nullptr, &instances, nullptr, nullptr, nullptr, 0))
            return Error(systemMessage(::GetLastError()));
        if (instances != 1) return Error("another server is already listening");
    }
    return pipe;
}

class PipeListener final : public ChannelListener {
public:
    PipeListener(std::string address, LocalMemory<PSECURITY_DESCRIPTOR> security, UniqueHandle first,
                 UniqueHandle connectEvent, UniqueHandle closeEvent)
        : address_(std::move(address)),
          name_(toWide(address_)),
          security_(std::move(security)),
          pending_(std::move(first)),
          connectEvent_(std::move(connectEvent)),
          closeEvent_(std::move(closeEvent)) {}

    ~PipeListener() override { close(); }

    Result<std::unique_ptr<ChannelConnection>> accept() override {
        while (!closed_) {
            if (!pending_) {
                auto created = createInstance(name_, security_.get(), false);
                if (!created) return Error("accept " + address_ + ": " + created.errorText());
                pending_ = std::move(*created);
            }
            auto connected = connectPending();
            if (!connected) return connected.error();
            if (!*connected) continue;
            // The connected instance goes to its own connection; the next client gets a fresh instance, made
            // now, while this one still holds the name.
            auto connection = std::make_unique<PipeConnection>(std::move(pending_));
            if (auto next = createInstance(name_, security_.get(), false)) pending_ = std::move(*next);
            if (!connection->ready()) return Error("accept " + address_ + ": " + systemMessage(ERROR_OUTOFMEMORY));
            return std::unique_ptr<ChannelConnection>(std::move(connection));
        }
        return Error("use of closed network connection");
    }

    void close() override {
        if (closed_.exchange(true)) return;
        ::SetEvent(closeEvent_.get());
    }

    HANDLE waitingInstance() const { return pending_.get(); }

private:
    // Waits for a client on the pending instance. True when one is connected, false when the instance must
    // be tried again, an error when accepting failed or the listener was closed.
    Result<bool> connectPending() {
        ::ResetEvent(connectEvent_.get());
        OVERLAPPED overlapped{};
        overlapped.hEvent = connectEvent_.get();
        if (::ConnectNamedPipe(pending_.get(), &overlapped)) return true;
        DWORD code = ::GetLastError();
        if (code == ERROR_PIPE_CONNECTED) return true;  // the client came before we asked
        if (code == ERROR_IO_PENDING) {
            const HANDLE waits[2] = {connectEvent_.get(), closeEvent_.get()};
            const DWORD woke = ::WaitForMultipleObjects(2, waits, FALSE, INFINITE);
            const DWORD waitError = woke == WAIT_FAILED ? ::GetLastError() : ERROR_SUCCESS;
            DWORD ignored = 0;
            if (woke != WAIT_OBJECT_0) {
                ::CancelIoEx(pending_.get(), &overlapped);
                ::GetOverlappedResult(pending_.get(), &overlapped, &ignored, TRUE);
                if (woke == WAIT_OBJECT_0 + 1) return Error("use of closed network connection");
                return Error("accept " + address_ + ": " + systemMessage(waitError));
            }
            if (::GetOverlappedResult(pending_.get(), &overlapped, &ignored, FALSE)) return true;
            code = ::GetLastError();
        }
        if (code == ERROR_NO_DATA) {
            // A client connected and closed again before it was accepted: reset the instance for the next.
            ::DisconnectNamedPipe(pending_.get());
            return false;
        }
        return Error("accept " + address_ + ": " + systemMessage(code));
    }

    const std::string address_;
    const std::wstring name_;
    LocalMemory<PSECURITY_DESCRIPTOR> security_;
    UniqueHandle pending_;  // the instance waiting for the next client
    UniqueHandle connectEvent_;
    UniqueHandle closeEvent_;
    std::atomic<bool> closed_{false};
};

// A SID out of the calling process's token (its user, or the owner it gives to the objects it creates);
// an empty buffer when it cannot be read.
std::vector<unsigned char> processTokenSid(TOKEN_INFORMATION_CLASS kind) {
    HANDLE rawToken = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &rawToken)) return {};
    const UniqueHandle token(rawToken);
    DWORD size = 0;
    ::GetTokenInformation(token.get(), kind, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size);
    if (size == 0 || !::GetTokenInformation(token.get(), kind, buffer.data(), size, &size)) return {};
    const PSID sid = kind == TokenUser ? reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid
                                       : reinterpret_cast<TOKEN_OWNER*>(buffer.data())->Owner;
    std::vector<unsigned char> copy(::GetLengthSid(sid));
    if (!::CopySid(static_cast<DWORD>(copy.size()), copy.data(), sid)) return {};
    return copy;
}

// The server end must belong to the service (LocalSystem or the Administrators group) or to the caller
// itself (its user, or the default owner of what it creates); a pipe that another user created under the
// service's name is refused. Owners are what a creator may set: its user or one of its groups marked for
// ownership, which for an ordinary user is none.
Result<void> checkServerOwner(HANDLE pipe) {
    PSID owner = nullptr;
    LocalMemory<PSECURITY_DESCRIPTOR> security;
    const DWORD code = ::GetSecurityInfo(pipe, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                                         nullptr, security.put());
    if (code != ERROR_SUCCESS) return Error("reading the pipe's owner: " + systemMessage(code));
    if (owner == nullptr) return Error("the pipe has no owner");
    if (::IsWellKnownSid(owner, WinLocalSystemSid) || ::IsWellKnownSid(owner, WinBuiltinAdministratorsSid)) return {};
    for (const auto kind : {TokenUser, TokenOwner}) {
        const auto own = processTokenSid(kind);
        if (!own.empty() && ::EqualSid(owner, const_cast<unsigned char*>(own.data()))) return {};
    }
    return Error("the pipe belongs to another user");
}

}  // namespace

namespace win {

HANDLE waitingPipeInstance(const ChannelListener& listener) {
    const auto* pipe = dynamic_cast<const PipeListener*>(&listener);
    return pipe != nullptr ? pipe->waitingInstance() : nullptr;
}

}  // namespace win

std::string defaultChannelAddress() {
    if (auto override = environment("KORVANTE_CHANNEL")) return *override;
    return kDefaultPipeName;
}

Result<std::unique_ptr<ChannelListener>> listenChannel(const std::string& address) {
    auto fail = [&](const std::string& text) -> Result<std::unique_ptr<ChannelListener>> {
        return Error("listen " + address + ": " + text);
    };
    LocalMemory<PSECURITY_DESCRIPTOR> security;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(kPipeSecurity, SDDL_REVISION_1, security.put(), nullptr))
        return fail("security descriptor: " + systemMessage(::GetLastError()));
    auto first = createInstance(toWide(address), security.get(), true);
    if (!first) return fail(first.errorText());
    UniqueHandle connectEvent = createEvent();
    UniqueHandle closeEvent = createEvent();
    if (!connectEvent || !closeEvent) return fail(systemMessage(::GetLastError()));
    return std::unique_ptr<ChannelListener>(new PipeListener(address, std::move(security), std::move(*first),
                                                             std::move(connectEvent), std::move(closeEvent)));
}

Result<std::unique_ptr<ChannelConnection>> dialChannel(const std::string& address,
                                                       std::chrono::milliseconds connectLimit) {
    const std::wstring name = toWide(address);
    const auto deadline = std::chrono::steady_clock::now() + connectLimit;
    auto fail = [&](DWORD code) -> Result<std::unique_ptr<ChannelConnection>> {
        return Error("dial " + address + ": " + systemMessage(code));
    };
    while (true) {
        UniqueHandle pipe(::CreateFileW(name.c_str(), kClientAccess, 0, nullptr, OPEN_EXISTING,
                                        FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION,
                                        nullptr));
        if (pipe) {
            if (auto owned = checkServerOwner(pipe.get()); !owned) return Error("dial " + address + ": " + owned.errorText());
            auto connection = std::make_unique<PipeConnection>(std::move(pipe));
            if (!connection->ready()) return fail(::GetLastError());
            return std::unique_ptr<ChannelConnection>(std::move(connection));
        }
        const DWORD code = ::GetLastError();
        // Every instance is busy with other clients: wait for one to be free, within the limit. Anything else
        // (in particular no pipe of that name) means nobody serves the name, and waiting would not help.
        if (code != ERROR_PIPE_BUSY) return fail(code);
        const DWORD left = waitMillis(deadline);
        if (left == 0) return fail(code);
        // A free instance may still go to another client first, hence the loop.
        if (!::WaitNamedPipeW(name.c_str(), left)) {
            const DWORD waited = ::GetLastError();
            if (waited != ERROR_SEM_TIMEOUT) return fail(waited);
        }
    }
}

}  // namespace korvante::platform
