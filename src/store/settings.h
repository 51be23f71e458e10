// The service's settings record, its fixed default tables and the accessors that apply them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace korvante::store {

// DNS-over-HTTPS record of a resolver: its URL, the URL's host name and a fixed IPv4 address for that host.
struct Doh {
    std::string URL;
    std::string Host;
    std::string IP;
};

struct DNSProvider {
    std::string ID;
    std::vector<std::string> Servers;
    std::optional<store::Doh> Doh;
};

// Everything the user configures, plus the installed key. Optional members distinguish "absent" (the
// default applies) from "present", which is always written, even as [] or false.
struct Settings {
    std::string UUID;
    std::vector<std::string> Keys;
    std::int64_t SubUpdated = 0;
    std::optional<std::vector<std::string>> DirectCIDRs;
    std::optional<std::vector<std::string>> BlockedDomains;
    std::vector<std::string> DirectDomains;
    std::vector<std::string> DirectApps;
    std::string DNS;
    std::optional<bool> AutoReconnect;
    bool StartOnBoot = false;
    std::optional<bool> IPv6;
    bool Mux = false;
    std::string NetworkMode;
    std::string DeviceRevokedFor;
    std::string DeviceMainFor;

    bool operator==(const Settings&) const = default;

    // The stored bypass subnets when present (even empty), else the defaults.
    const std::vector<std::string>& DirectCIDRList() const;
    // The stored blocked domains when present (even empty), else the defaults.
    const std::vector<std::string>& BlockedList() const;
    bool AutoReconnectOn() const;
    bool IPv6On() const;
    // "UK", "NETHERLANDS" or "WHITELIST" when stored exactly so; otherwise "AUTO".
    std::string Choice() const;
    // "WHITELIST" when the choice is "WHITELIST", otherwise "NORMAL".
    std::string Mode() const;
    // The provider whose id equals the stored one exactly; otherwise the first provider.
    const store::DNSProvider& DNSProvider() const;
};

// The JSON form of settings.json: keys in field order, empty values omitted, present optionals kept.
json::Json encodeSettings(const Settings& settings);
// Decodes settings.json content; keys match regardless of case, unknown keys are ignored, a value of the
// wrong kind is an error.
Result<Settings> decodeSettings(const json::Json& document);

const std::vector<DNSProvider>& dnsProviders();
const std::vector<std::string>& defaultDirectCIDRs();
const std::vector<std::string>& defaultBlockedDomains();

}  // namespace korvante::store
