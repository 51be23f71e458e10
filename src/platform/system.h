// Operating-system facilities used across the service: time zone conversion, process identity, environment
// and the one file operation that must replace a file atomically.
#pragma once

#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace korvante::platform {

// Local calendar time for `t` (thread-safe).
std::tm localCalendarTime(std::time_t t);

// The current process id in decimal.
unsigned long processId();

// An environment variable as UTF-8, absent when unset or empty.
std::optional<std::string> environment(std::string_view name);

// The service data directory. Windows: %ProgramData%\KORVANTE, with C:\ProgramData when the variable is
// unset. Linux: KORVANTE_DATA_DIR when set, else /var/lib/korvante.
std::filesystem::path serviceDataDir();

// Writes `content` to `target` atomically: the bytes go to `target` + ".tmp" + the process id (created or
// truncated, readable by everyone, writable by the owner), are flushed to the disk, and that file then
// replaces `target` in one rename. Creates missing parent directories. A failure leaves `target` as it was;
// a temporary file left by a failed rename is not removed.
// FileReaders::ownerOnly keeps a file that holds a secret (the subscription key) from other local users
// (mode 0600 on Linux; on Windows the data directory's access list decides).
enum class FileReaders { everyone, ownerOnly };
Result<void> writeFileAtomically(const std::filesystem::path& target, std::string_view content,
                                 FileReaders readers = FileReaders::everyone);

// Reads a whole file. `missing` is set when the file does not exist (then the result is an error too).
Result<std::string> readFile(const std::filesystem::path& path, bool* missing = nullptr);

}  // namespace korvante::platform

namespace korvante::platform {

// Routes the process's stop requests (SIGTERM or SIGINT on Linux, Ctrl+C or a console close on Windows) to
// waitForTerminationRequest. Call before starting any thread.
void captureTerminationRequests();

// Blocks until the process is asked to stop.
void waitForTerminationRequest();

}  // namespace korvante::platform

namespace korvante::platform {

// The full path of the running executable.
std::filesystem::path executablePath();

}  // namespace korvante::platform
