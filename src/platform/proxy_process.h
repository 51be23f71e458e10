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
    // line contains `readyLine` (when not empty), whichever comes first.
    std::vector<std::uint16_t> readyPorts;
    std::string readyLine;
    // How long the start may take before it counts as failed (the process is then stopped).
    std::chrono::milliseconds startLimit{15000};
};

class ProxyProcess {
public:
    virtual ~ProxyProcess() = default;
    // Starts the engine and waits until it is ready or has exited. Fails when an instance already runs, when
    // the program cannot be started, or when it exits before it is ready: the error text is then the engine's
    // own failure message (its most relevant output line), not a generic text.
    virtual Result<void> run(const ProxyLaunch& launch) = 0;
    // Ends the running instance and waits for it; nothing to do when none runs.
    virtual Result<void> stop() = 0;
    // Whether an instance is alive now.
    virtual bool running() = 0;
    // The process id of the running instance, 0 when none (tests and diagnostics).
    virtual long long processId() = 0;
};

std::unique_ptr<ProxyProcess> makeProxyProcess();

}  // namespace korvante::platform
