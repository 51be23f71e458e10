/*
 * Turns the bytes the engine prints into a short history of whole lines, and watches a freshly
 * started engine until it is ready. append, close and endLine change the shared state under one
 * mutex and bump a version counter. waitForChange and waitUntilClosed watch that counter through
 * one condition variable. watchStart loops over readySeen, the caller's exit check and dials to
 * the ready ports, sleeping in waitForChange between rounds. failureLine and failureText pick the
 * text for a failed start, and checkLaunch rejects launches the system calls could not take whole.
 */
#include "platform/engine_output.h"

#include <algorithm>

#include "common/paths.h"
#include "common/strings.h"
#include "platform/net.h"

namespace korvante::platform {

EngineOutput::EngineOutput(std::string readyLine) : readyLine_(std::move(readyLine)) {}

void EngineOutput::append(std::string_view bytes) {
    std::lock_guard lock(mu_);
    while (!bytes.empty()) {
        const auto end = bytes.find('\n');
        const auto piece = bytes.substr(0, end);
        // Once a line has been cut, the rest of it is dropped until its line feed comes. room
        // cannot underflow because partial_ never grows past kLineLimit. Example: with 4090 bytes
        // held and a 10-byte piece, room is 6, so 6 bytes are kept and the line is marked cut.
        if (!partialCut_) {
            const auto room = kLineLimit - partial_.size();
            partial_.append(piece.substr(0, room));
            if (piece.size() > room) partialCut_ = true;
        }
        // Bytes with no line feed stay in partial_ until a later append or close ends the line.
        if (end == std::string_view::npos) break;
        endLine();
        bytes.remove_prefix(end + 1);
    }
    // A ready line may come without its line feed while the engine then waits quietly.
    if (!ready_ && !readyLine_.empty() && partial_.find(readyLine_) != std::string::npos) ready_ = true;
    // The version changes on every append, even one that completes no line, so waiters also wake
    // for partial output.
    ++version_;
    changed_.notify_all();
}

void EngineOutput::close() {
    std::lock_guard lock(mu_);
    if (closed_) return;
    if (!partial_.empty()) endLine();
    closed_ = true;
    ++version_;
    changed_.notify_all();
}

void EngineOutput::endLine() {
    // Only one carriage return right before the line feed is removed. The ready text is then
    // searched for in the kept line, which may have been cut.
    if (!partial_.empty() && partial_.back() == '\r') partial_.pop_back();
    if (!readyLine_.empty() && partial_.find(readyLine_) != std::string::npos) ready_ = true;
    lines_.push_back(std::move(partial_));
    if (lines_.size() > kKeptLines) lines_.pop_front();
    // Cleared explicitly because a moved-from string has no guaranteed contents.
    partial_.clear();
    partialCut_ = false;
}

bool EngineOutput::readySeen() const {
    std::lock_guard lock(mu_);
    return ready_;
}

bool EngineOutput::closed() const {
    std::lock_guard lock(mu_);
    return closed_;
}

std::vector<std::string> EngineOutput::lines() const {
    std::lock_guard lock(mu_);
    return {lines_.begin(), lines_.end()};
}

void EngineOutput::waitForChange(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    // The version at entry is the baseline, so only a change made after this call began ends the
    // wait early. The predicate also absorbs spurious wakeups.
    const auto seen = version_;
    changed_.wait_for(lock, timeout, [&] { return version_ != seen; });
}

bool EngineOutput::waitUntilClosed(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout, [&] { return closed_; });
}

std::string failureLine(const std::vector<std::string>& lines) {
    // Each marker is tried over all lines from newest to oldest before the next marker is tried.
    // So with lines "failed to bind" and then a newer "error: y", the result is "failed to bind".
    static constexpr std::string_view kMarkers[] = {"failed to start", "failed to", "error"};
    for (const auto marker : kMarkers) {
        for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
            if (asciiLower(*line).find(marker) != std::string::npos) return std::string(trimAsciiSpace(*line));
        }
    }
    for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
        const auto trimmed = trimAsciiSpace(*line);
        if (!trimmed.empty()) return std::string(trimmed);
    }
    return {};
}

std::string failureText(const EngineOutput& output, const std::string& exitDescription) {
    auto line = failureLine(output.lines());
    return line.empty() ? exitDescription : line;
}

StartOutcome watchStart(const ProxyLaunch& launch, EngineOutput& output, const std::function<bool()>& exited) {
    using Clock = std::chrono::steady_clock;
    constexpr auto kInterval = std::chrono::milliseconds(5);
    // Loopback answers at once; the limit only matters when a listener's queue is full.
    constexpr auto kDialLimit = std::chrono::milliseconds(100);
    const auto deadline = Clock::now() + launch.startLimit;
    // A port counts as accepting after one successful dial and is not dialled again; the
    // connection made is dropped at once.
    std::vector<bool> accepted(launch.readyPorts.size(), false);
    // Output wakes this loop at once; the ports are probed at most once per interval however chatty the
    // engine is.
    auto nextProbe = Clock::now();
    for (;;) {
        // The ready line is checked before the exit test, so an engine that printed it and then
        // ended still counts as ready.
        if (output.readySeen()) return StartOutcome::ready;
        if (exited()) return StartOutcome::exited;
        if (launch.readyPorts.empty()) {
            // With no ports and no ready line there is nothing to wait for. With only a ready
            // line, the loop waits for that line, an exit or the deadline.
            if (launch.readyLine.empty()) return StartOutcome::ready;
        } else if (Clock::now() >= nextProbe) {
            bool all = true;
            for (std::size_t i = 0; i < accepted.size(); ++i) {
                if (!accepted[i]) accepted[i] = dialLoopbackTcp(launch.readyPorts[i], kDialLimit).ok();
                all = all && accepted[i];
            }
            if (all) return StartOutcome::ready;
            nextProbe = Clock::now() + kInterval;
        }
        const auto now = Clock::now();
        if (now >= deadline) return StartOutcome::timedOut;
        // Sleeps until the next probe (at once if it is overdue), or 5 ms when there are no ports,
        // but never past the deadline. With the deadline 3 ms away and the next probe 5 ms away,
        // it waits 3 ms; new output ends the wait sooner.
        const auto wake = std::min(deadline, launch.readyPorts.empty() ? now + kInterval : std::max(nextProbe, now));
        output.waitForChange(std::chrono::ceil<std::chrono::milliseconds>(wake - now));
    }
}

Result<void> checkLaunch(const ProxyLaunch& launch) {
    const auto path = pathText(launch.executable);
    if (!launch.executable.is_absolute()) return Error("proxy engine path is not absolute: " + path);
    if (path.find('\0') != std::string::npos) return Error("proxy engine path contains a NUL character");
    for (const auto& argument : launch.arguments) {
        if (argument.find('\0') != std::string::npos) return Error("proxy engine argument contains a NUL character");
    }
    return {};
}

}  // namespace korvante::platform
