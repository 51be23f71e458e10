// The parts of running the proxy engine that do not depend on the operating system: collecting what the
// engine prints, choosing the line that explains a failure, and watching a fresh start until it is ready.
// Both process runners (posix/ and win/) use them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/proxy_process.h"

namespace korvante::platform {

// What the engine printed on standard output and standard error (one pipe), filled by the thread that drains
// the pipe and read by the thread that starts or stops the engine. Keeps the last `kKeptLines` lines, each cut
// to `kLineLimit` bytes, so a chatty engine costs bounded memory. Thread-safe.
class EngineOutput {
public:
    static constexpr std::size_t kKeptLines = 50;
    static constexpr std::size_t kLineLimit = 4096;

    // `readyLine`: the text whose appearance in a line marks the engine as ready; empty for none.
    explicit EngineOutput(std::string readyLine);

    // Adds bytes as they came from the pipe. Lines end at "\n"; a "\r" before it is dropped.
    void append(std::string_view bytes);
    // The pipe reached its end: an unfinished last line counts as a line.
    void close();

    bool readySeen() const;
    bool closed() const;
    std::vector<std::string> lines() const;

    // Waits until a line is added, the output closes, or `timeout` passes.
    void waitForChange(std::chrono::milliseconds timeout);
    // Waits until the output closes or `timeout` passes; returns whether it closed.
    bool waitUntilClosed(std::chrono::milliseconds timeout);

private:
    void endLine();  // with mu_ held

    const std::string readyLine_;
    mutable std::mutex mu_;
    std::condition_variable changed_;
    std::deque<std::string> lines_;
    std::string partial_;
    bool partialCut_ = false;
    bool ready_ = false;
    bool closed_ = false;
    std::uint64_t version_ = 0;
};

// The output line that best explains why the engine ended: the last line containing "failed to start", else
// the last containing "failed to", else the last containing "error" (letter case ignored), else the last line
// that is not blank. Trimmed; empty when every line is blank.
std::string failureLine(const std::vector<std::string>& lines);

enum class StartOutcome { ready, exited, timedOut };

// Watches an engine that has just been started, checking about every 5 ms, until it is ready (its ready line
// appeared, or every ready port on 127.0.0.1 accepted a TCP connection at least once; with neither asked for,
// at once), it has exited (`exited` tells without collecting the process), or `launch.startLimit` has passed.
StartOutcome watchStart(const ProxyLaunch& launch, EngineOutput& output, const std::function<bool()>& exited);

// The error text for an engine that ended before it was ready: its failure line, else `exitDescription`
// (such as "exit status 23").
std::string failureText(const EngineOutput& output, const std::string& exitDescription);

// Checks that a launch can be handed to the operating system: an absolute executable path, and no NUL byte
// in the path or an argument (it would silently cut the text short).
Result<void> checkLaunch(const ProxyLaunch& launch);

// The runner both platforms share: at most one engine at a time, the launch checks, the readiness watch and
// the error texts. `Instance` is the platform's started engine, with: a constructor taking the launch;
// start(launch); exited() (without collecting it); terminate() (end it and everything it started, then
// collect it); finish() (collect an engine that ended by itself); pid(); exitDescription(); and `output`.
template <class Instance>
class SingleEngineProcess final : public ProxyProcess {
public:
    ~SingleEngineProcess() override {
        std::lock_guard lock(mu_);
        if (instance_) instance_->terminate();
    }

    Result<void> run(const ProxyLaunch& launch) override {
        std::lock_guard lock(mu_);
        if (alive()) return Error("proxy engine already running");
        instance_.reset();
        if (auto checked = checkLaunch(launch); !checked) return checked;

        auto instance = std::make_unique<Instance>(launch);
        if (auto started = instance->start(launch); !started) return started;
        switch (watchStart(launch, instance->output, [&] { return instance->exited(); })) {
            case StartOutcome::ready:
                instance_ = std::move(instance);
                return {};
            case StartOutcome::exited:
                instance->finish();
                return Error(failureText(instance->output, instance->exitDescription()));
            case StartOutcome::timedOut:
                break;
        }
        instance->terminate();
        return Error("proxy engine did not become ready");
    }

    Result<void> stop() override {
        std::lock_guard lock(mu_);
        if (instance_) instance_->terminate();
        instance_.reset();
        return {};
    }

    bool running() override {
        std::lock_guard lock(mu_);
        return alive();
    }

    long long processId() override {
        std::lock_guard lock(mu_);
        return alive() ? static_cast<long long>(instance_->pid()) : 0;
    }

private:
    // With mu_ held. An instance that ended by itself is collected here.
    bool alive() {
        if (!instance_) return false;
        if (!instance_->exited()) return true;
        instance_.reset();
        return false;
    }

    std::mutex mu_;
    std::unique_ptr<Instance> instance_;
};

}  // namespace korvante::platform
