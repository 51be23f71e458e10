#include "platform/system.h"

#include <windows.h>

#include <time.h>

#include "common/paths.h"
#include "platform/win/handle.h"
#include "platform/win/unicode.h"

namespace korvante::platform {
namespace {

using win::systemMessage;
using win::toUtf8;
using win::toWide;
using win::UniqueHandle;

constexpr const char* kDefaultProgramData = "C:\\ProgramData";
constexpr DWORD kIoChunk = 1u << 20;

Error systemError(const std::string& operation, const std::filesystem::path& path, DWORD code) {
    return Error(operation + " " + pathText(path) + ": " + systemMessage(code));
}

bool isDirectory(const std::filesystem::path& path) {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Creates `dir` and any missing parents; a directory that is already there is fine.
Result<void> createDirectories(const std::filesystem::path& dir) {
    if (isDirectory(dir)) return {};
    const auto parent = dir.parent_path();
    if (!parent.empty() && parent != dir) {
        if (auto made = createDirectories(parent); !made) return made;
    }
    if (!::CreateDirectoryW(dir.c_str(), nullptr)) {
        const DWORD code = ::GetLastError();
        // Another thread or process may have created it in between.
        if (code == ERROR_ALREADY_EXISTS && isDirectory(dir)) return {};
        return systemError("mkdir", dir, code);
    }
    return {};
}

Result<void> writeAll(HANDLE file, std::string_view content) {
    while (!content.empty()) {
        const DWORD chunk = content.size() < kIoChunk ? static_cast<DWORD>(content.size()) : kIoChunk;
        DWORD written = 0;
        if (!::WriteFile(file, content.data(), chunk, &written, nullptr)) return Error(systemMessage(::GetLastError()));
        content.remove_prefix(written);
    }
    return {};
}

}  // namespace

std::tm localCalendarTime(std::time_t t) {
    std::tm local{};
    localtime_s(&local, &t);
    return local;
}

unsigned long processId() { return static_cast<unsigned long>(::GetCurrentProcessId()); }

std::optional<std::string> environment(std::string_view name) {
    const std::wstring wideName = toWide(name);
    std::wstring value(256, L'\0');
    while (true) {
        const DWORD length = ::GetEnvironmentVariableW(wideName.c_str(), value.data(), static_cast<DWORD>(value.size()));
        if (length == 0) return std::nullopt;  // unset, or set to the empty text
        if (length < value.size()) {
            value.resize(length);
            return toUtf8(value);
        }
        // Too small: `length` is the size needed, terminator included. The value may change between the
        // calls, so ask again.
        value.resize(length);
    }
}

std::filesystem::path serviceDataDir() {
    const auto programData = environment("ProgramData");
    return pathFromUtf8(programData ? *programData : kDefaultProgramData) / "KORVANTE";
}

Result<void> writeFileAtomically(const std::filesystem::path& target, std::string_view content, FileReaders) {
    const auto dir = target.parent_path();
    if (!dir.empty()) {
        if (auto made = createDirectories(dir); !made) return made;
    }
    std::filesystem::path temporary = target;
    temporary += ".tmp" + std::to_string(processId());
    {
        UniqueHandle file(::CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                        FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!file) return systemError("open", temporary, ::GetLastError());
        auto written = writeAll(file.get(), content);
        if (written && !::FlushFileBuffers(file.get())) written = Error(systemMessage(::GetLastError()));
        if (!written) return Error("write " + pathText(temporary) + ": " + written.errorText());
    }
    if (!::MoveFileExW(temporary.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        const DWORD code = ::GetLastError();
        return Error("rename " + pathText(temporary) + " " + pathText(target) + ": " + systemMessage(code));
    }
    return {};
}

Result<std::string> readFile(const std::filesystem::path& path, bool* missing) {
    if (missing) *missing = false;
    UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
        const DWORD code = ::GetLastError();
        if (missing && (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND)) *missing = true;
        return systemError("open", path, code);
    }
    std::string content;
    char buffer[65536];
    while (true) {
        DWORD got = 0;
        if (!::ReadFile(file.get(), buffer, sizeof buffer, &got, nullptr)) return systemError("read", path, ::GetLastError());
        if (got == 0) break;
        content.append(buffer, got);
    }
    return content;
}

// ---- termination requests ---------------------------------------------------------------------------

namespace {

// Signalled once the process is asked to stop; it lives as long as the process.
HANDLE terminationEvent() {
    static const HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    return event;
}

BOOL WINAPI onConsoleControl(DWORD type) {
    switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
        ::SetEvent(terminationEvent());
        return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        // The system ends the process as soon as this handler returns. Keep it waiting so the main thread can
        // stop the service in order; the process exits from main (or the system gives up after a few seconds).
        ::SetEvent(terminationEvent());
        ::Sleep(INFINITE);
        return TRUE;
    case CTRL_LOGOFF_EVENT:
        // A user logging off is no reason for the service to stop: handled, and ignored.
        return TRUE;
    default:
        return FALSE;
    }
}

}  // namespace

void captureTerminationRequests() {
    terminationEvent();
    ::SetConsoleCtrlHandler(onConsoleControl, TRUE);
}

void waitForTerminationRequest() { ::WaitForSingleObject(terminationEvent(), INFINITE); }

}  // namespace korvante::platform

namespace korvante::platform {

std::filesystem::path executablePath() {
    std::wstring path(MAX_PATH, L'\0');
    while (true) {
        const DWORD length = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0) return {};
        if (length < path.size()) {
            path.resize(length);
            return std::filesystem::path(path);
        }
        path.resize(path.size() * 2);
    }
}

}  // namespace korvante::platform
