/*
 * Sends timestamped log lines to one process-wide destination guarded by a mutex: a sink function
 * if one is set, otherwise an open file, otherwise standard error. toFile, toStandardError and
 * toSink switch the destination under the same lock that line holds while writing.
 */
#include "common/log.h"

#include <cstdio>
#include <ctime>
#include <fstream>
#include <mutex>

#include "common/paths.h"
#include "platform/system.h"

namespace korvante::log {
namespace {

struct Destination {
    std::mutex mu;
    std::ofstream file;
    // Takes precedence over the file, so while a sink is set, lines bypass any opened file.
    std::function<void(const std::string&)> sink;
};

Destination& destination() {
    static Destination instance;
    return instance;
}

}  // namespace

std::string timestamp() {
    const std::tm local = platform::localCalendarTime(std::time(nullptr));
    char text[64];
    // tm_year counts from 1900 and tm_mon from 0, hence the offsets.
    std::snprintf(text, sizeof text, "%04d/%02d/%02d %02d:%02d:%02d", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    return text;
}

void line(std::string_view message) {
    std::string text = timestamp();
    text += ' ';
    text += message;
    if (text.back() != '\n') text += '\n';
    auto& dest = destination();
    // The sink runs with the lock held, so it must not log itself.
    std::lock_guard lock(dest.mu);
    if (dest.sink) {
        dest.sink(text);
    } else if (dest.file.is_open()) {
        dest.file << text;
        dest.file.flush();
    } else {
        std::fputs(text.c_str(), stderr);
        std::fflush(stderr);
    }
}

Result<void> toFile(const std::filesystem::path& path) {
    // Opened before locking, so a failure returns before the current destination is touched.
    // Binary mode keeps line feeds as written.
    std::ofstream file(path, std::ios::out | std::ios::app | std::ios::binary);
    if (!file.is_open()) return Error("cannot open log file " + pathText(path));
    auto& dest = destination();
    std::lock_guard lock(dest.mu);
    dest.file = std::move(file);
    return {};
}

void toStandardError() {
    auto& dest = destination();
    std::lock_guard lock(dest.mu);
    dest.sink = nullptr;
    if (dest.file.is_open()) dest.file.close();
}

void toSink(std::function<void(const std::string&)> sink) {
    auto& dest = destination();
    std::lock_guard lock(dest.mu);
    dest.sink = std::move(sink);
}

}  // namespace korvante::log
