// The proxy engine as a child process: started with its configuration document on standard input, watched
// until it is ready, stopped on request, and never left running after the service is gone.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/result.h"

namespace korvante::platform {

struct ProxyLaunch {
    // Full path of the engine's executable (never looked up in PATH).
    std::filesystem::path executable;
    // Arguments after the program name, e.g. {"run", "-c", "stdin:"}.
    std::vector<std::string> arguments;
    // The configuration document, written to standard input, which is then closed. Never written to disk.
    std::string document;
    // The engine is ready when every one of these loopback TCP ports accepts a connection, or when an output
    // line contains `readyLine` (when not empty), whichever comes first. With neither, it counts as ready as
    // soon as it has started.
    std::vector<std::uint16_t> readyPorts;
    std::string readyLine;
    // How long the start may take before it counts as failed: the process is then stopped and the error is
    // "proxy engine did not become ready".
    std::chrono::milliseconds startLimit{15000};
};

// One runner holds at most one engine instance. Its operations are serialised (a stop waits for a start in
// progress). Destroying the runner stops its engine, and the engine never outlives the process that started
// it: on Linux the kernel kills it when the starting process dies (parent-death signal); on Windows it runs
// in a job object that is closed, and so killed, with that process.
class ProxyProcess {
public:
    virtual ~ProxyProcess() = default;
    // Starts the engine and waits until it is ready or has exited. Fails when an instance already runs
    // ("proxy engine already running"), when the program cannot be started, when it does not become ready
    // within the start limit, or when it exits before it is ready: the error text is then the engine's own
    // failure message (its most relevant output line), else its exit status, not a generic text.
    virtual Result<void> run(const ProxyLaunch& launch) = 0;
    // Ends the running instance and whatever it started, and waits for it; nothing to do when none runs.
    // Linux: SIGTERM to its process group, SIGKILL after 3 seconds. Windows: the job is terminated.
    virtual Result<void> stop() = 0;
    // Whether an instance is alive now. An instance that ended by itself is cleaned up here.
    virtual bool running() = 0;
    // The process id of the running instance, 0 when none (tests and diagnostics).
    virtual long long processId() = 0;
};

std::unique_ptr<ProxyProcess> makeProxyProcess();

}  // namespace korvante::platform
