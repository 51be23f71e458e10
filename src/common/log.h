// The process-wide log. Each line is "year/month/day hour:minute:second message" in local time. Lines go to
// standard error until a file is chosen (the service logs to a file in its data directory).
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace korvante::log {

// Writes one line; safe from any thread. A message that already ends in a line feed gets no second one.
void line(std::string_view message);

// Appends every later line to `path` (created if missing). On failure the destination stays unchanged.
Result<void> toFile(const std::filesystem::path& path);

// Sends every later line to standard error again.
void toStandardError();

// Routes every later line to `sink` instead (tests capture lines this way); an empty function restores
// standard error. The sink receives the full line including the time stamp and the line feed.
void toSink(std::function<void(const std::string&)> sink);

// The time stamp prefix for the current local time, without the separating space.
std::string timestamp();

}  // namespace korvante::log
