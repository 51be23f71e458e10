// The command handler: answers every request that arrives on the command channel.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "engine/engine.h"
#include "ipc/ipc.h"
#include "store/store.h"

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

class Handler {
public:
    Handler(store::Store& store, engine::Engine& engine) : store_(store), engine_(engine) {}

    // Maps the method name (exactly, case-sensitive) to its command.
    ipc::Reply Handle(const std::string& method, const std::optional<json::Json>& params);

private:
    SettingsView view();
    Result<void> update(const Update& change);
    ipc::Reply settingsCommand();
    ipc::Reply updateCommand(const std::optional<json::Json>& params);
    ipc::Reply replaceCommand(const std::optional<json::Json>& params);

    store::Store& store_;
    engine::Engine& engine_;
    std::mutex subMu_;
};

}  // namespace korvante::service
