/*
 * Resolves stored settings against the default tables and converts the record to and from JSON.
 * The accessors use a default only when an optional member is absent. encodeSettings and
 * decodeSettings use the same key names in the same order.
 */
#include "store/settings.h"

namespace korvante::store {

const std::vector<std::string>& Settings::DirectCIDRList() const {
    // A present but empty list wins over the defaults, so a user can clear them.
    return DirectCIDRs ? *DirectCIDRs : defaultDirectCIDRs();
}

const std::vector<std::string>& Settings::BlockedList() const {
    return BlockedDomains ? *BlockedDomains : defaultBlockedDomains();
}

bool Settings::AutoReconnectOn() const { return AutoReconnect.value_or(true); }

bool Settings::IPv6On() const { return IPv6.value_or(false); }

std::string Settings::Choice() const {
    // Compared exactly, so "uk" or any unknown value falls back to "AUTO".
    if (NetworkMode == "UK" || NetworkMode == "NETHERLANDS" || NetworkMode == "WHITELIST") return NetworkMode;
    return "AUTO";
}

std::string Settings::Mode() const { return Choice() == "WHITELIST" ? "WHITELIST" : "NORMAL"; }

const store::DNSProvider& Settings::DNSProvider() const {
    for (const auto& provider : dnsProviders())
        if (provider.ID == DNS) return provider;
    // An empty or unknown stored id lands here; front() needs dnsProviders() to hold at least one
    // entry.
    return dnsProviders().front();
}

json::Json encodeSettings(const Settings& s) {
    using json::putIfPresent;
    using json::putOmitEmpty;
    json::Json out = json::Json::object();
    putOmitEmpty(out, "uuid", s.UUID);
    putOmitEmpty(out, "keys", s.Keys);
    putOmitEmpty(out, "sub_updated", s.SubUpdated);
    // putIfPresent writes a present optional even when it holds an empty list or false. This lets
    // an explicit empty list survive a save and reload instead of reverting to the defaults.
    putIfPresent(out, "direct_cidrs", s.DirectCIDRs);
    putIfPresent(out, "blocked_domains", s.BlockedDomains);
    putOmitEmpty(out, "direct_domains", s.DirectDomains);
    putOmitEmpty(out, "direct_apps", s.DirectApps);
    putOmitEmpty(out, "dns", s.DNS);
    putIfPresent(out, "auto_reconnect", s.AutoReconnect);
    putOmitEmpty(out, "start_on_boot", s.StartOnBoot);
    putIfPresent(out, "ipv6", s.IPv6);
    putOmitEmpty(out, "mux", s.Mux);
    putOmitEmpty(out, "network_mode", s.NetworkMode);
    putOmitEmpty(out, "device_revoked_for", s.DeviceRevokedFor);
    putOmitEmpty(out, "device_main_for", s.DeviceMainFor);
    return out;
}

Result<Settings> decodeSettings(const json::Json& document) {
    using json::field;
    Settings s;
    // s is returned once decodeObject succeeds, so the field entries must write into its members;
    // on error the partly filled s is dropped.
    auto decoded = json::decodeObject(document, "Settings",
                                      {
                                          field("uuid", s.UUID),
                                          field("keys", s.Keys),
                                          field("sub_updated", s.SubUpdated),
                                          field("direct_cidrs", s.DirectCIDRs),
                                          field("blocked_domains", s.BlockedDomains),
                                          field("direct_domains", s.DirectDomains),
                                          field("direct_apps", s.DirectApps),
                                          field("dns", s.DNS),
                                          field("auto_reconnect", s.AutoReconnect),
                                          field("start_on_boot", s.StartOnBoot),
                                          field("ipv6", s.IPv6),
                                          field("mux", s.Mux),
                                          field("network_mode", s.NetworkMode),
                                          field("device_revoked_for", s.DeviceRevokedFor),
                                          field("device_main_for", s.DeviceMainFor),
                                      });
    if (!decoded) return decoded.error();
    return s;
}

}  // namespace korvante::store
