// The command handler: answers every request that arrives on the command channel.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/json.h"
#include "common/result.h"
#include "common/tasks.h"
#include "devices/devices.h"
#include "engine/engine.h"
#include "ipc/ipc.h"
#include "store/store.h"
#include "store/subscription.h"

namespace korvante::service {

// Parameters of "update" and "replace". Every member is optional; JSON null means "not given".
struct Update {
    std::optional<std::vector<std::string>> DirectCIDRs;
    std::optional<bool> ResetDirect;
    std::optional<std::vector<std::string>> BlockedDomains;
    std::optional<bool> ResetBlocked;
    std::optional<std::vector<std::string>> DirectDomains;
    std::optional<std::vector<std::string>> DirectApps;
    std::optional<std::string> DNS;
    std::optional<bool> AutoReconnect;
    std::optional<bool> StartOnBoot;
    std::optional<bool> IPv6;
    std::optional<bool> Mux;
    std::optional<std::string> NetworkMode;
};

Result<Update> decodeUpdate(const std::optional<json::Json>& params);

// The settings as the desktop reads them.
struct SettingsView {
    std::string UUID;
    std::int64_t SubUpdated = 0;
    int ServerCount = 0;
    std::vector<std::string> DirectCIDRs;
    bool DirectDefault = false;
    std::vector<std::string> BlockedDomains;
    bool BlockedDefault = false;
    std::vector<std::string> DirectDomains;
    std::vector<std::string> DirectApps;
    std::string DNS;
    bool AutoReconnect = false;
    bool StartOnBoot = false;
    bool IPv6 = false;
    bool Mux = false;
    std::string NetworkMode;
    std::string Server;
};

json::Json encodeSettingsView(const SettingsView& view);

// Decodes the params of a command into its record; absent params fail like an empty document.
Result<json::Json> requireParams(const std::optional<json::Json>& params);

// Intervals of the background loops. The defaults are the product's; tests shorten them.
struct Timings {
    // AutoRefresh: time between checks, and the age of the subscription at which a check refreshes it.
    std::chrono::milliseconds refreshPeriod{std::chrono::seconds(600)};
    std::chrono::milliseconds refreshAge{std::chrono::seconds(3600)};
    // Pulse: time between passes, and between beats while connected.
    std::chrono::milliseconds pulsePeriod{std::chrono::seconds(5)};
    std::chrono::milliseconds beatInterval{std::chrono::seconds(60)};
};

// Where the handler's cloud requests go and how its loops run. The defaults are the product's.
struct HandlerOptions {
    Timings timings;
    // The shared server list.
    store::SubscriptionSource subscription;
    // The device registry. Its beat interval is taken from `timings`.
    devices::Options registry;
    // Wall time of subscription ages and monotonic time of beats; null means the system clock.
    const Clock* clock = nullptr;
};

class Handler {
public:
    Handler(store::Store& store, engine::Engine& engine, HandlerOptions options = {});
    // Stops the background loops.
    ~Handler();
    Handler(const Handler&) = delete;
    Handler& operator=(const Handler&) = delete;

    // Maps the method name (exactly, case-sensitive) to its command.
    ipc::Reply Handle(const std::string& method, const std::optional<json::Json>& params);

    // Whether connecting is allowed now: "sub_empty" without a key and links, "device_revoked" while the
    // cloud holds this device revoked for the key.
    Result<void> CheckConnect();

    // The subscription refresh loop: at once and then every refresh period, a subscription older than the
    // refresh age is installed again. Runs on the calling thread until StopBackground.
    void AutoRefresh();
    // The heartbeat loop: reports this device to the registry at start, on every change of key or of
    // connection, and regularly while connected; a device revoked while connected fails the connection.
    // Runs on the calling thread until StopBackground.
    void Pulse();

    // Starts AutoRefresh and Pulse on threads of their own (once; a second call while they run does nothing).
    void StartBackground();
    // Asks the loops to end and waits for them; a loop in the middle of a cloud request ends after it.
    void StopBackground();

private:
    // What Pulse remembers between its passes.
    struct PulseState {
        std::string key;
        bool online = false;
        std::optional<std::chrono::steady_clock::time_point> at;
    };

    SettingsView view();
    Result<void> update(const Update& change);
    ipc::Reply settingsCommand();
    ipc::Reply updateCommand(const std::optional<json::Json>& params);
    ipc::Reply replaceCommand(const std::optional<json::Json>& params);
    ipc::Reply statusCommand();
    ipc::Reply connectCommand();
    ipc::Reply disconnectCommand();
    ipc::Reply resetCommand();
    Result<void> deviceBlocked();

    Result<void> setUUID(const std::string& key, bool fallback);
    ipc::Reply setUUIDCommand(const std::optional<json::Json>& params);
    ipc::Reply refreshCommand();
    Result<devices::List> devicesList();
    Result<void> deviceAction(const std::string& target, const std::string& action, const std::string& name);
    ipc::Reply devicesCommand();
    ipc::Reply deviceActionCommand(const std::optional<json::Json>& params);
    // Records the cloud's flags for `key`: sets or clears DeviceRevokedFor and DeviceMainFor (a mark for
    // another key stays).
    Result<void> rememberDevice(const std::string& key, bool revoked, bool main);

    void refreshPass();
    void pulsePass(PulseState& last);
    // Sleeps for `period`; false when the loops are asked to stop (at once when they already are).
    bool pause(std::chrono::milliseconds period);

    store::Store& store_;
    engine::Engine& engine_;
    std::mutex subMu_;
    HandlerOptions options_;
    const Clock& clock_;

    std::mutex loopMu_;
    std::condition_variable loopWake_;
    bool stopping_ = false;
    bool running_ = false;
    TaskGroup loops_;
};

}  // namespace korvante::service
