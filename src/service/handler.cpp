/*
 * Serves the service's IPC requests and runs its two background loops. Handle looks a method name
 * up in a fixed table and calls one command. Commands decode their params with json::decodeObject,
 * read or change settings through store_, drive engine_, or call the device registry through
 * devices::, and reply with the settings view or with no data. Changes that affect the connection
 * end in engine_.Reconnect. StartBackground starts AutoRefresh and Pulse, which run until
 * StopBackground sets stopping_ and wakes them; the destructor calls StopBackground so no loop
 * outlives the handler.
 */
#include "service/handler.h"

#include <unordered_map>

#include "common/log.h"
#include "common/strings.h"
#include "store/normalize.h"

namespace korvante::service {

Result<json::Json> requireParams(const std::optional<json::Json>& params) {
    // Absent params give the same text a JSON decoder gives for empty input, so clients see one
    // error for both cases.
    if (!params) return Error("unexpected end of JSON input");
    return *params;
}

Result<Update> decodeUpdate(const std::optional<json::Json>& params) {
    auto document = requireParams(params);
    if (!document) return document.error();
    using json::field;
    Update u;
    // Each field writes into its Update member only when present; absent fields stay unset, and
    // update() then leaves that setting alone.
    auto decoded = json::decodeObject(*document, "Update",
                                      {
                                          field("direct_cidrs", u.DirectCIDRs),
                                          field("reset_direct", u.ResetDirect),
                                          field("blocked_domains", u.BlockedDomains),
                                          field("reset_blocked", u.ResetBlocked),
                                          field("direct_domains", u.DirectDomains),
                                          field("direct_apps", u.DirectApps),
                                          field("dns", u.DNS),
                                          field("auto_reconnect", u.AutoReconnect),
                                          field("start_on_boot", u.StartOnBoot),
                                          field("ipv6", u.IPv6),
                                          field("mux", u.Mux),
                                          field("network_mode", u.NetworkMode),
                                      });
    if (!decoded) return decoded.error();
    return u;
}

json::Json encodeSettingsView(const SettingsView& v) {
    // Clients read these exact keys, including the mix of camelCase and snake_case, so renaming
    // one changes the IPC contract.
    json::Json out = json::Json::object();
    out["uuid"] = v.UUID;
    out["subUpdated"] = v.SubUpdated;
    out["serverCount"] = v.ServerCount;
    out["direct_cidrs"] = json::stringArray(v.DirectCIDRs);
    out["direct_default"] = v.DirectDefault;
    out["blocked_domains"] = json::stringArray(v.BlockedDomains);
    out["blocked_default"] = v.BlockedDefault;
    out["direct_domains"] = json::stringArray(v.DirectDomains);
    out["direct_apps"] = json::stringArray(v.DirectApps);
    out["dns"] = v.DNS;
    out["auto_reconnect"] = v.AutoReconnect;
    out["start_on_boot"] = v.StartOnBoot;
    out["ipv6"] = v.IPv6;
    out["mux"] = v.Mux;
    out["network_mode"] = v.NetworkMode;
    out["server"] = v.Server;
    return out;
}

namespace {

// Whole seconds of an interval, at least one: what the cloud is told about the rhythm of beats.
int wholeSeconds(std::chrono::milliseconds interval) {
    // Rounds up, then clamps: 1500 ms gives 2, 400 ms gives 1, and 0 ms gives 0, which becomes 1.
    const auto seconds = std::chrono::ceil<std::chrono::seconds>(interval).count();
    return seconds < 1 ? 1 : static_cast<int>(seconds);
}

}  // namespace

Handler::Handler(store::Store& store, engine::Engine& engine, HandlerOptions options)
    : store_(store),
      engine_(engine),
      options_(std::move(options)),
      clock_(options_.clock != nullptr ? *options_.clock : systemClock()) {
    // Tells the registry the beat interval in seconds so it matches what Pulse actually sends.
    options_.registry.intervalSeconds = wholeSeconds(options_.timings.beatInterval);
}

Handler::~Handler() { StopBackground(); }

ipc::Reply Handler::Handle(const std::string& method, const std::optional<json::Json>& params) {
    using Command = ipc::Reply (*)(Handler&, const std::optional<json::Json>&);
    // Built once on first use and shared by every Handler; the lambdas capture nothing, so they
    // convert to plain function pointers and receive the handler as an argument.
    static const std::unordered_map<std::string, Command> commands{
        {"settings", [](Handler& h, const std::optional<json::Json>&) { return h.settingsCommand(); }},
        {"update", [](Handler& h, const std::optional<json::Json>& p) { return h.updateCommand(p); }},
        {"replace", [](Handler& h, const std::optional<json::Json>& p) { return h.replaceCommand(p); }},
        {"status", [](Handler& h, const std::optional<json::Json>&) { return h.statusCommand(); }},
        {"connect", [](Handler& h, const std::optional<json::Json>&) { return h.connectCommand(); }},
        {"disconnect", [](Handler& h, const std::optional<json::Json>&) { return h.disconnectCommand(); }},
        {"reset", [](Handler& h, const std::optional<json::Json>&) { return h.resetCommand(); }},
        {"setUUID", [](Handler& h, const std::optional<json::Json>& p) { return h.setUUIDCommand(p); }},
        {"refresh", [](Handler& h, const std::optional<json::Json>&) { return h.refreshCommand(); }},
        {"devices", [](Handler& h, const std::optional<json::Json>&) { return h.devicesCommand(); }},
        {"deviceAction", [](Handler& h, const std::optional<json::Json>& p) { return h.deviceActionCommand(p); }},
    };
    const auto command = commands.find(method);
    // The method name goes into the error text as given.
    if (command == commands.end()) return Error("unknown method " + method);
    return command->second(*this, params);
}

SettingsView Handler::view() {
    const store::Settings s = store_.Get();
    SettingsView v;
    v.UUID = s.UUID;
    v.SubUpdated = s.SubUpdated;
    v.ServerCount = static_cast<int>(s.Keys.size());
    v.DirectCIDRs = s.DirectCIDRList();
    // DirectDefault is true when no list was ever stored, while DirectCIDRs still holds the list
    // in effect from DirectCIDRList().
    v.DirectDefault = !s.DirectCIDRs.has_value();
    v.BlockedDomains = s.BlockedList();
    v.BlockedDefault = !s.BlockedDomains.has_value();
    v.DirectDomains = s.DirectDomains;
    v.DirectApps = s.DirectApps;
    v.DNS = s.DNSProvider().ID;
    v.AutoReconnect = s.AutoReconnectOn();
    v.StartOnBoot = s.StartOnBoot;
    v.IPv6 = s.IPv6On();
    v.Mux = s.Mux;
    v.NetworkMode = s.Mode();
    v.Server = s.Choice();
    return v;
}

Result<void> Handler::update(const Update& u) {
    bool changed = false;
    auto saved = store_.Update([&](store::Settings& s) {
        // A reset flag wins over a list sent in the same request; sending both clears the list.
        if (u.ResetDirect.value_or(false)) {
            s.DirectCIDRs.reset();
            changed = true;
        } else if (u.DirectCIDRs) {
            s.DirectCIDRs = *u.DirectCIDRs;
            changed = true;
        }
        if (u.ResetBlocked.value_or(false)) {
            s.BlockedDomains.reset();
            changed = true;
        } else if (u.BlockedDomains) {
            s.BlockedDomains = *u.BlockedDomains;
            changed = true;
        }
        if (u.DirectDomains) {
            s.DirectDomains = *u.DirectDomains;
            changed = true;
        }
        if (u.DirectApps) {
            s.DirectApps = *u.DirectApps;
            changed = true;
        }
        if (u.DNS) {
            s.DNS = *u.DNS;
            changed = true;
        }
        if (u.AutoReconnect) {
            s.AutoReconnect = *u.AutoReconnect;
            changed = true;
        }
        // StartOnBoot alone never sets changed, so toggling it saves without reconnecting.
        if (u.StartOnBoot) s.StartOnBoot = *u.StartOnBoot;
        if (u.IPv6) {
            s.IPv6 = *u.IPv6;
            changed = true;
        }
        if (u.Mux) {
            s.Mux = *u.Mux;
            changed = true;
        }
        // Unlike the other fields, NetworkMode counts as a change only when it differs; sending
        // the current mode does not reconnect.
        if (u.NetworkMode && *u.NetworkMode != s.NetworkMode) {
            s.NetworkMode = *u.NetworkMode;
            changed = true;
        }
    });
    if (!saved) return saved;
    // Reconnects only after the save succeeded, so the engine never runs on settings that were not
    // stored.
    if (changed) engine_.Reconnect();
    return {};
}

ipc::Reply Handler::settingsCommand() { return ipc::replyWith(encodeSettingsView(view())); }

ipc::Reply Handler::updateCommand(const std::optional<json::Json>& params) {
    auto change = decodeUpdate(params);
    if (!change) return change.error();
    auto applied = update(*change);
    if (!applied) return applied.error();
    return ipc::replyWith(encodeSettingsView(view()));
}

ipc::Reply Handler::replaceCommand(const std::optional<json::Json>& params) {
    // Params are decoded before anything is cleared, so a malformed request leaves the settings
    // untouched.
    auto change = decodeUpdate(params);
    if (!change) return change.error();
    // Everything the user set is forgotten; the key, its links and the device markers stay.
    auto cleared = store_.Update([](store::Settings& s) {
        // Starts from default Settings and moves in only the kept fields; everything else returns
        // to its default before update() applies the request.
        store::Settings kept;
        kept.UUID = std::move(s.UUID);
        kept.Keys = std::move(s.Keys);
        kept.SubUpdated = s.SubUpdated;
        kept.DeviceRevokedFor = std::move(s.DeviceRevokedFor);
        kept.DeviceMainFor = std::move(s.DeviceMainFor);
        s = std::move(kept);
    });
    if (!cleared) return cleared.error();
    auto applied = update(*change);
    if (!applied) return applied.error();
    return ipc::replyWith(encodeSettingsView(view()));
}

ipc::Reply Handler::statusCommand() { return ipc::replyWith(engine::toJson(engine_.Status())); }

Result<void> Handler::CheckConnect() {
    const store::Settings s = store_.Get();
    // Both a key and at least one downloaded link are needed; either missing gives "sub_empty".
    if (s.UUID.empty() || s.Keys.empty()) return Error("sub_empty");
    return deviceBlocked();
}

Result<void> Handler::deviceBlocked() {
    const store::Settings s = store_.Get();
    // Only a mark for the installed key counts; without one no request is made.
    if (s.UUID.empty() || s.DeviceRevokedFor != s.UUID) return {};
    // Marked revoked: ask the cloud again, since the main device may have allowed this one meanwhile. When
    // the cloud cannot answer the mark stands.
    auto beat = devices::Heartbeat(s.UUID, false, 0, 0, 0, options_.registry);
    // Offline beat with zero counters; if it fails, the stored revoked mark blocks the connection.
    if (!beat) return Error("device_revoked");
    (void)rememberDevice(s.UUID, beat->Revoked, beat->Main);
    if (beat->Revoked) return Error("device_revoked");
    return {};
}

ipc::Reply Handler::connectCommand() {
    auto allowed = CheckConnect();
    if (!allowed) return allowed.error();
    engine_.Connect();
    return ipc::replyWithoutData();
}

ipc::Reply Handler::disconnectCommand() {
    engine_.Disconnect();
    return ipc::replyWithoutData();
}

ipc::Reply Handler::resetCommand() {
    engine_.Disconnect();
    auto reset = store_.Reset();
    if (!reset) return reset.error();
    return ipc::replyWithoutData();
}

// ---- key installation and subscription refresh --------------------------------------------------------

Result<void> Handler::setUUID(const std::string& key, bool fallback) {
    // Validated before taking the lock or downloading, so a bad key costs no network request.
    if (!store::IsUUID(key)) return Error("uuid_invalid");
    // Serializes installs so a manual refresh and AutoRefresh cannot download and save at the same
    // time.
    std::lock_guard installing(subMu_);
    auto links = store::LoadSubscription(key, fallback, options_.subscription);
    if (!links) return Error("download: " + links.errorText());
    if (links->empty()) return Error("sub_empty");

    const store::Settings before = store_.Get();
    // Compared with a snapshot taken before the save; SubUpdated is refreshed every time, but the
    // engine reconnects only when the key or its links differ.
    const bool changed = key != before.UUID || *links != before.Keys;
    auto saved = store_.Update([&](store::Settings& s) {
        s.UUID = key;
        s.Keys = *links;
        s.SubUpdated = clock_.unixMillis();
    });
    if (!saved) return saved;
    if (changed) engine_.Reconnect();
    return {};
}

ipc::Reply Handler::setUUIDCommand(const std::optional<json::Json>& params) {
    auto document = requireParams(params);
    if (!document) return document.error();
    std::string key;
    bool fallback = false;
    auto decoded =
        json::decodeObject(*document, "setUUIDParams", {json::field("uuid", key), json::field("fallback", fallback)});
    if (!decoded) return decoded.error();
    // Unicode spaces around a pasted key are trimmed before IsUUID checks it.
    auto installed = setUUID(std::string(trimUnicodeSpace(key)), fallback);
    if (!installed) return installed.error();
    return ipc::replyWithoutData();
}

ipc::Reply Handler::refreshCommand() {
    const store::Settings s = store_.Get();
    if (s.UUID.empty()) return Error("sub_empty");
    // Downloads again for the stored key, with fallback off.
    auto installed = setUUID(s.UUID, false);
    if (!installed) return installed.error();
    return ipc::replyWithoutData();
}

void Handler::refreshPass() {
    const store::Settings s = store_.Get();
    if (s.UUID.empty()) return;
    const std::int64_t now = clock_.unixMillis();
    // A time stamp ahead of the clock (the clock was set back) tells nothing about the age: refresh.
    const bool due = now - s.SubUpdated > options_.timings.refreshAge.count() || s.SubUpdated > now;
    if (!due) return;
    // Failure is only logged; the next pass tries again because SubUpdated was not advanced.
    if (auto refreshed = setUUID(s.UUID, false); !refreshed)
        log::line("подписка не обновилась: " + refreshed.errorText());
}

void Handler::AutoRefresh() {
    // The first pass runs at once on start; pause returns false only when stopping.
    do {
        refreshPass();
    } while (pause(options_.timings.refreshPeriod));
}

// ---- device registry ----------------------------------------------------------------------------------

Result<void> Handler::rememberDevice(const std::string& key, bool revoked, bool main) {
    return store_.Update([&](store::Settings& s) {
        // A mark is set to this key or cleared only when it names this key; a mark left for
        // another key stays.
        if (revoked) s.DeviceRevokedFor = key;
        else if (s.DeviceRevokedFor == key) s.DeviceRevokedFor.clear();
        if (main) s.DeviceMainFor = key;
        else if (s.DeviceMainFor == key) s.DeviceMainFor.clear();
    });
}

Result<devices::List> Handler::devicesList() {
    const store::Settings s = store_.Get();
    if (s.UUID.empty()) return Error("sub_empty");
    auto list = devices::Fetch(s.UUID, options_.registry);
    // A successful fetch refreshes the stored marks, and the result of that save is ignored.
    if (list) (void)rememberDevice(s.UUID, list->Revoked, list->Main);
    return list;
}

Result<void> Handler::deviceAction(const std::string& target, const std::string& action, const std::string& name) {
    const store::Settings s = store_.Get();
    if (s.UUID.empty()) return Error("sub_empty");
    // Passed through to the registry; no marks are updated here.
    return devices::Act(s.UUID, target, action, name, options_.registry);
}

ipc::Reply Handler::devicesCommand() {
    auto list = devicesList();
    if (!list) return list.error();
    return ipc::replyWith(devices::encodeList(*list));
}

ipc::Reply Handler::deviceActionCommand(const std::optional<json::Json>& params) {
    auto document = requireParams(params);
    if (!document) return document.error();
    std::string target, action, name;
    auto decoded = json::decodeObject(
        *document, "deviceActionParams", {json::field("target", target), json::field("action", action), json::field("name", name)});
    if (!decoded) return decoded.error();
    auto done = deviceAction(target, action, name);
    if (!done) return done.error();
    return ipc::replyWithoutData();
}

void Handler::pulsePass(PulseState& last) {
    const store::Settings s = store_.Get();
    const engine::Status status = engine_.Status();
    const bool online = status.State == engine::kConnected;
    // A new connection is reported at once, whenever the last beat was.
    if (online && !last.online) last.at.reset();
    const auto now = clock_.steadyNow();
    // Due when the key differs from the last beat (the first pass always, since last.key starts
    // empty), when online and beatInterval has elapsed, or once on going offline. With a 60 s
    // interval and a beat at 0 s, passes at 30 s and 60 s send nothing and one beat respectively;
    // staying offline sends nothing.
    const bool due = !s.UUID.empty() &&
                     (s.UUID != last.key ||
                      (online && (!last.at || now - *last.at >= options_.timings.beatInterval)) ||
                      (last.online && !online));
    if (!due) return;

    auto beat = devices::Heartbeat(s.UUID, online, online ? status.ConnectedAt : 0, online ? status.Down : 0,
                                   online ? status.Up : 0, options_.registry);
    // Recorded even when the beat fails, so a failure waits for the next interval instead of
    // retrying every pass.
    last.key = s.UUID;
    last.online = online;
    last.at = now;
    // A failed beat changes nothing; the next one follows the same rules.
    if (!beat) return;
    (void)rememberDevice(s.UUID, beat->Revoked, beat->Main);
    // Only an active engine is failed; a revoked device that is not connecting or connected just
    // keeps its mark.
    if (beat->Revoked && engine_.Active()) {
        log::line("устройство отключено главным — отключаемся");
        engine_.Fail("device_revoked");
    }
}

void Handler::Pulse() {
    // State lives on the loop's own thread, so it needs no lock.
    PulseState last;
    do {
        pulsePass(last);
    } while (pause(options_.timings.pulsePeriod));
}

// ---- background loops ---------------------------------------------------------------------------------

bool Handler::pause(std::chrono::milliseconds period) {
    std::unique_lock lock(loopMu_);
    // wait_for with a predicate ignores spurious wakeups and returns true once stopping_ is set;
    // pause returns true only after a full quiet period.
    return !loopWake_.wait_for(lock, period, [this] { return stopping_; });
}

void Handler::StartBackground() {
    {
        std::lock_guard lock(loopMu_);
        // A second start while running does nothing, so there are never two copies of each loop.
        if (running_) return;
        running_ = true;
        // Clearing stopping_ lets the loops run again after an earlier StopBackground.
        stopping_ = false;
    }
    loops_.spawn([this] { AutoRefresh(); });
    loops_.spawn([this] { Pulse(); });
}

void Handler::StopBackground() {
    {
        std::lock_guard lock(loopMu_);
        // Set under loopMu_ before notifying, so a loop between its predicate check and its wait
        // cannot miss the wakeup.
        stopping_ = true;
    }
    loopWake_.notify_all();
    // The lock is not held here because the loops need loopMu_ in pause; a pass stuck in a network
    // call finishes before the join returns.
    loops_.joinAll();
    std::lock_guard lock(loopMu_);
    // Cleared only after both loops have ended, so StartBackground cannot spawn new loops beside
    // old ones.
    running_ = false;
}

}  // namespace korvante::service
