#include "service/handler.h"

#include <unordered_map>

namespace korvante::service {

Result<json::Json> requireParams(const std::optional<json::Json>& params) {
    if (!params) return Error("unexpected end of JSON input");
    return *params;
}

Result<Update> decodeUpdate(const std::optional<json::Json>& params) {
    auto document = requireParams(params);
    if (!document) return document.error();
    using json::field;
    Update u;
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

ipc::Reply Handler::Handle(const std::string& method, const std::optional<json::Json>& params) {
    using Command = ipc::Reply (*)(Handler&, const std::optional<json::Json>&);
    static const std::unordered_map<std::string, Command> commands{
        {"settings", [](Handler& h, const std::optional<json::Json>&) { return h.settingsCommand(); }},
        {"update", [](Handler& h, const std::optional<json::Json>& p) { return h.updateCommand(p); }},
        {"replace", [](Handler& h, const std::optional<json::Json>& p) { return h.replaceCommand(p); }},
    };
    const auto command = commands.find(method);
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
        if (u.StartOnBoot) s.StartOnBoot = *u.StartOnBoot;
        if (u.IPv6) {
            s.IPv6 = *u.IPv6;
            changed = true;
        }
        if (u.Mux) {
            s.Mux = *u.Mux;
            changed = true;
        }
        if (u.NetworkMode && *u.NetworkMode != s.NetworkMode) {
            s.NetworkMode = *u.NetworkMode;
            changed = true;
        }
    });
    if (!saved) return saved;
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
    auto change = decodeUpdate(params);
    if (!change) return change.error();
    // Everything the user set is forgotten; the key, its links and the device markers stay.
    auto cleared = store_.Update([](store::Settings& s) {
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

}  // namespace korvante::service
