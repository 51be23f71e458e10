// The configuration document of the proxy engine: a TUN adapter that captures the machine's traffic, one
// local HTTP proxy inbound per share link for health checks, the outbounds of the plan's locations, the
// routing rules that split traffic between the tunnel, the direct path and the block hole, and the DNS
// setup. A pure function of its input.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "core/links.h"
#include "store/settings.h"

namespace korvante::core {

using store::Doh;

// A local check inbound: an HTTP proxy on 127.0.0.1:Port. Its traffic rides Outbound (tagged like the
// inbound) when present, else the main outbound "proxy" (the main link's own check).
struct CheckInbound {
    int Port = 0;
    std::optional<core::Outbound> Outbound;
};

// A special route: domains and programs that ride the outbound OutboundTag instead of the main one.
struct AppRoute {
    std::string OutboundTag;
    std::vector<std::string> Domains;    // bare domain names; each also matches its subdomains
    std::vector<std::string> Processes;  // program file names
    bool NoQuic = false;                 // block UDP port 443 for these domains and programs
    bool IPv4 = false;                   // resolve these domains to IPv4 addresses only
};

struct ConfigInput {
    core::Outbound Main;                  // tag "proxy", the default outbound
    std::optional<core::Outbound> Pair;   // balanced with Main by lowest latency when present
    std::vector<std::string> DirectCIDRs;
    std::vector<std::string> DirectDomains;
    std::vector<std::string> DirectApps;
    std::vector<std::string> Blocked;
    std::vector<std::string> DNSServers;  // the provider's plain servers; also the adapter's DNS servers
    std::optional<Doh> DoH;
    std::vector<CheckInbound> Checks;
    std::string CheckUser;
    std::string CheckPass;
    std::vector<AppRoute> Routes;
    bool IPv6 = false;
    bool Mux = false;
    bool Whitelist = false;
};

// Tag of the check inbound number j (from 0) and of its outbound: "check-0", "check-1", ...
std::string checkTag(std::size_t j);

// The engine configuration document as compact JSON. Never fails.
std::string BuildConfig(const ConfigInput& input);

// The same document as a JSON value (BuildConfig is its compact text).
json::Json buildConfigDocument(const ConfigInput& input);

// Adds {"enabled":true,"concurrency":8,"xudpConcurrency":16,"xudpProxyUDP443":"reject"} as "mux" when the
// switch is on, the protocol is one of muxProtocols, the transport is not "xhttp" and the settings carry
// no flow; otherwise returns the outbound unchanged.
core::Outbound withMux(core::Outbound outbound, bool mux);

// The "dns" object: the plain servers (or the DoH URL followed by dohFallbackServers), "UseIP" or
// "UseIPv4", and with IPv6 dedicated IPv4-only entries for ipv4Domains; a DoH record also pins its host.
json::Json dnsConfig(const std::vector<std::string>& servers, const std::optional<Doh>& doh, bool useIPv6,
                     const std::vector<std::string>& ipv4Domains);

}  // namespace korvante::core
