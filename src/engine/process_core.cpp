/*
 * Runs the proxy core as a child process through the platform's process wrapper: run passes the
 * document on standard input and has the wrapper wait for the check ports or the "started" line,
 * while stop and running pass straight through.
 */
#include "engine/process_core.h"

#include "common/paths.h"
#include "deployment.h"
#include "platform/system.h"

namespace korvante::engine {

ProcessCore::ProcessCore(std::filesystem::path executable)
    : executable_(std::move(executable)), process_(platform::makeProxyProcess()) {}

Result<void> ProcessCore::run(const std::string& document, const std::vector<std::uint16_t>& checkPorts) {
    platform::ProxyLaunch launch;
    launch.executable = executable_;
    launch.arguments = {"run", "-c", "stdin:"};
    launch.document = document;
    launch.readyPorts = checkPorts;
    launch.readyLine = "started";
    return process_->run(launch);
}

Result<void> ProcessCore::stop() { return process_->stop(); }

bool ProcessCore::running() { return process_->running(); }

std::filesystem::path corePath() {
    // The environment override is checked first, so it wins on every platform.
    if (auto configured = platform::environment("KORVANTE_CORE")) return pathFromUtf8(*configured);
#ifdef _WIN32
    return platform::executablePath().parent_path() / "xray.exe";
#else
    return deployment::kCorePath;
#endif
}

}  // namespace korvante::engine
