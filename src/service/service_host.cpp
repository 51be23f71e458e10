/*
 * Starts and stops the service process. It opens the log, then builds the store, the process core,
 * the connection engine and the command handler, serves the command channel, and blocks until a
 * termination request. Shutdown goes in reverse: the background loops stop, the engine
 * disconnects, and the channel closes. Only a failure to create the command channel ends startup,
 * with exit code 1; a log that cannot be opened is reported with log::line and otherwise ignored.
 */
#include "service/service_host.h"

#include <system_error>

#include "common/log.h"
#include "common/paths.h"
#include "engine/connection_engine.h"
#include "engine/process_core.h"
#include "ipc/ipc.h"
#include "platform/system.h"
#include "service/handler.h"
#include "service/overrides.h"
#include "store/store.h"

namespace korvante::service {

namespace {
// 2 MiB (2 × 1024 × 1024). A file of exactly this size is not rotated; only a larger one is.
constexpr std::uintmax_t kLogRotateBytes = 2097152;
}

Result<void> setupLog(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return Error("mkdir " + pathText(dir) + ": " + ec.message());
    const auto path = dir / "service.log";
    // A missing or unreadable file sets ec, which skips rotation.
    const auto size = std::filesystem::file_size(path, ec);
    if (!ec && size > kLogRotateBytes) {
        auto old = path;
        old += ".old";
        // Moves the file to service.log.old, replacing any earlier one. The rename's error code is
        // not checked, and logging continues in service.log either way.
        std::filesystem::rename(path, old, ec);
    }
    return log::toFile(path);
}

int RunForeground() {
    platform::captureTerminationRequests();
    const auto dir = store::Dir();
    if (auto opened = setupLog(dir); !opened) log::line("журнал не открывается: " + opened.errorText());

    // This runs before the engine and its dependencies are built, so they are all created after
    // the location hosts are set.
    applyLocationHostOverride();
    auto store = store::Store::Open();
    engine::ProcessCore core(engine::corePath());
    engine::EngineDeps deps(*store, core);
    deps.checkHost = checkHost();
    deps.timings = engineTimings();
    // The probe settings are read once here and captured by value, so every later detection uses
    // the environment as it was at startup.
    deps.detectNetworkMode = [probes = probeSettings()] { return core::DetectNetworkMode(probes); };
    engine::ConnectionEngine engine(std::move(deps));
    // Declared after the engine, so it is destroyed before the engine it refers to.
    Handler handler(*store, engine);
    auto server = ipc::Serve([&handler](const std::string& method, const std::optional<json::Json>& params) {
        return handler.Handle(method, params);
    });
    if (!server) {
        log::line("канал команд не создан: " + server.errorText());
        return 1;
    }
    // The subscription refresh and the device heartbeat run until the service stops.
    handler.StartBackground();
    const auto settings = store->Get();
    // Connects at startup only when start-on-boot is set and both a UUID and at least one key are
    // stored.
    if (settings.StartOnBoot && !settings.UUID.empty() && !settings.Keys.empty()) engine.Connect();
    log::line("служба запущена");
    platform::waitForTerminationRequest();
    // The loops end first; StopBackground waits for any cloud request in progress before the
    // engine disconnects.
    handler.StopBackground();
    engine.Disconnect();
    (*server)->Close();
    log::line("служба остановлена");
    return 0;
}

}  // namespace korvante::service
