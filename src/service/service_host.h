// Running the service in the foreground: the log, the store, the engine, the handler and the channel, in
// that order, until the process is asked to stop.
#pragma once

#include <filesystem>

#include "common/result.h"

namespace korvante::service {

// Rotates "service.log" in `dir` to "service.log.old" when it is larger than 2 MiB, then appends to it.
Result<void> setupLog(const std::filesystem::path& dir);

// Runs the service until a termination request; returns the process exit code.
int RunForeground();

}  // namespace korvante::service
