// The product's proxy engine: an Xray-compatible core run as a child process with the document on its
// standard input ("run -c stdin:"), ready when every check inbound accepts or it reports "started".
#pragma once

#include <filesystem>
#include <memory>

#include "engine/connection_engine.h"
#include "platform/proxy_process.h"

namespace korvante::engine {

class ProcessCore final : public ProxyCore {
public:
    explicit ProcessCore(std::filesystem::path executable);

    Result<void> run(const std::string& document, const std::vector<std::uint16_t>& checkPorts) override;
    Result<void> stop() override;
    bool running() override;

private:
    std::filesystem::path executable_;
    std::unique_ptr<platform::ProxyProcess> process_;
};

// Where the core lives: KORVANTE_CORE from the service's own environment when set; otherwise xray.exe beside
// the program on Windows, or the build's configured path on Linux.
std::filesystem::path corePath();

}  // namespace korvante::engine
