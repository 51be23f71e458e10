/*
 * POSIX versions of the facilities in system.h. writeFileAtomically writes to a temporary file
 * next to the target, flushes it with fsync and renames it over the target, so a reader sees
 * either the old file or the new one. Termination handling takes two calls:
 * captureTerminationRequests blocks SIGTERM and SIGINT in the calling thread's mask, which threads
 * created later inherit, and waitForTerminationRequest takes one of those signals with sigwait.
 */
#include "platform/system.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/paths.h"

namespace korvante::platform {
namespace {

Error systemError(const std::string& operation, const std::filesystem::path& path, int code) {
    return Error(operation + " " + pathText(path) + ": " + std::strerror(code));
}

Result<void> writeAll(int fd, std::string_view content) {
    while (!content.empty()) {
        // write may accept fewer bytes than asked for; the loop sends the rest.
        const ssize_t written = ::write(fd, content.data(), content.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return Error(std::strerror(errno));
        }
        content.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

}  // namespace

std::tm localCalendarTime(std::time_t t) {
    std::tm local{};
    localtime_r(&t, &local);
    return local;
}

unsigned long processId() { return static_cast<unsigned long>(::getpid()); }

std::optional<std::string> environment(std::string_view name) {
    const char* value = std::getenv(std::string(name).c_str());
    // An empty value counts as unset, so KORVANTE_DATA_DIR="" falls back to the default directory.
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

std::filesystem::path serviceDataDir() {
    if (auto override = environment("KORVANTE_DATA_DIR")) return pathFromUtf8(*override);
    return "/var/lib/korvante";
}

Result<void> writeFileAtomically(const std::filesystem::path& target, std::string_view content, FileReaders readers) {
    std::error_code ec;
    const auto dir = target.parent_path();
    if (!dir.empty()) {
        std::filesystem::create_directories(dir, ec);
        if (ec) return Error("mkdir " + pathText(dir) + ": " + ec.message());
    }
    std::filesystem::path temporary = target;
    // The name depends only on the target and the process id. For example, state.json from process
    // 4242 gives state.json.tmp4242 in the same directory, which lets the rename stay on one
    // filesystem.
    temporary += ".tmp" + std::to_string(processId());
    const mode_t mode = readers == FileReaders::ownerOnly ? 0600 : 0644;
    // open applies the umask to `mode` and leaves the mode of an existing file alone; the fchmod
    // below sets the mode exactly.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return systemError("open", temporary, errno);
    // A temporary file left by an earlier failed save keeps its old mode; set the one wanted now.
    if (::fchmod(fd, mode) != 0) {
        const int code = errno;
        ::close(fd);
        return systemError("chmod", temporary, code);
    }
    auto written = writeAll(fd, content);
    // fsync runs only after a full write, so the bytes reach the disk before the name points at
    // them.
    if (written && ::fsync(fd) != 0) written = Error(std::strerror(errno));
    ::close(fd);
    if (!written) return Error("write " + pathText(temporary) + ": " + written.errorText());
    // On failure the temporary file stays behind and the target is unchanged.
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        const int code = errno;
        return Error("rename " + pathText(temporary) + " " + pathText(target) + ": " + std::strerror(code));
    }
    return {};
}

Result<std::string> readFile(const std::filesystem::path& path, bool* missing) {
    // Cleared first so that a value from an earlier call never survives.
    if (missing) *missing = false;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        const int code = errno;
        if (missing && code == ENOENT) *missing = true;
        return systemError("open", path, code);
    }
    std::string content;
    char buffer[65536];
    while (true) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            const int code = errno;
            ::close(fd);
            return systemError("read", path, code);
        }
        if (got == 0) break;
        content.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return content;
}

}  // namespace korvante::platform

#include <csignal>
#include <pthread.h>

namespace korvante::platform {

namespace {
sigset_t terminationSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    return signals;
}
}  // namespace

void captureTerminationRequests() {
    const sigset_t signals = terminationSignals();
    // This changes only the calling thread's mask, which is why it must come before any thread
    // starts.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

void waitForTerminationRequest() {
    const sigset_t signals = terminationSignals();
    int received = 0;
    // sigwait relies on the signals being blocked in every thread; a thread that has them
    // unblocked would get the default action and end the process. Which signal arrived is not
    // used.
    sigwait(&signals, &received);
}

}  // namespace korvante::platform

namespace korvante::platform {

std::filesystem::path executablePath() {
    std::error_code ec;
    // A Linux /proc link; an empty path is returned when it cannot be read.
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : path;
}

}  // namespace korvante::platform
