/*
 * Turns a ConfigInput into the engine's JSON document. buildConfigDocument puts the pieces
 * together: the TUN inbound and one check inbound per Checks entry, the outbounds (with "proxy"
 * first), the routing rules and an optional balancer, the DNS object, and an observatory when a
 * Pair exists. The pieces refer to each other only through tags ("proxy", "pair", "direct",
 * "block", "dns-out", "tun-in", "check-j"). The dnsOutbound flag is worked out once and passed to
 * both the outbound list and the rules, so that a rule never names an outbound that is absent.
 * BuildConfig only serializes the result.
 */
#include "core/config.h"

#include <cassert>
#include <utility>

#include "core/adapter.h"
#include "core/routes.h"
#include "core/tables.h"
#include "deployment.h"

namespace korvante::core {
namespace {

using json::Json;

constexpr const char* kTunTag = "tun-in";
constexpr int kAdapterMtu = 1500;
constexpr const char* kTunAddressV4 = "172.31.249.1/30";
constexpr const char* kTunAddressV6 = "fdfe:dcba:9876::1/126";
constexpr const char* kGlobalUnicastV6 = "2000::/3";

// The IPv4 subnets the adapter captures: everything outside the private ranges. Computed once; the
// built-in table is well formed, which the unit tests confirm.
const std::vector<std::string>& capturedIPv4() {
    // The function-local static is built once, even under concurrent first calls. If the
    // computation fails while asserts are compiled out, the adapter captures no IPv4 subnet.
    static const std::vector<std::string> routes = [] {
        auto computed = IPv4Routes(privateIPv4());
        assert(computed.ok());
        return computed ? std::move(computed).value() : std::vector<std::string>{};
    }();
    return routes;
}

// "domain:" before each bare name: the engine then matches the name and all its subdomains.
Json domainEntries(const std::vector<std::string>& domains) {
    // Example: "example.com" becomes "domain:example.com".
    Json entries = Json::array();
    for (const auto& domain : domains) entries.push_back("domain:" + domain);
    return entries;
}

// The items of `first` come before those of `second`; duplicates are kept.
Json concat(const std::vector<std::string>& first, const std::vector<std::string>& second) {
    Json list = json::stringArray(first);
    for (const auto& item : second) list.push_back(item);
    return list;
}

// Every outbound taken from a share link: a private copy, the multiplexing option, then its tag (replacing
// the remark that the converter put there).
Json prepare(const core::Outbound& source, const std::string& tag, bool mux) {
    // A source that is not a JSON object passes through withMux unchanged and is then replaced by
    // an empty object, so that the tag can still be set.
    Json outbound = withMux(cloneMap(source), mux);
    if (!outbound.is_object()) outbound = Json::object();
    outbound["tag"] = tag;
    return outbound;
}

// False when the key is absent or holds a value that is not a string.
bool isString(const Json& object, const char* key, std::string_view expected) {
    const auto member = object.find(key);
    return member != object.end() && member->is_string() && member->get_ref<const std::string&>() == expected;
}

// The IPv4 gateway and captured routes are always present. With IPv6 on, the IPv6 address and the
// whole global unicast block 2000::/3 are added. In the whitelist mode this still happens, and
// routingRules then sends "::/0" to the block outbound.
Json tunInbound(const ConfigInput& in) {
    Json gateway = Json::array({kTunAddressV4});
    Json routes = json::stringArray(capturedIPv4());
    if (in.IPv6) {
        gateway.push_back(kTunAddressV6);
        routes.push_back(kGlobalUnicastV6);
    }
    Json settings = Json::object();
    settings["name"] = kTunnelAdapterName;
    settings["mtu"] = kAdapterMtu;
    settings["gateway"] = std::move(gateway);
    settings["dns"] = json::stringArray(in.DNSServers);
    settings["autoSystemRoutingTable"] = std::move(routes);
    settings["autoOutboundsInterface"] = "auto";

    Json sniffing = Json::object();
    sniffing["enabled"] = true;
    sniffing["destOverride"] = Json::array({"http", "tls", "quic"});
    // Sniffed HTTP, TLS and QUIC names are used to match the domain rules below.
    sniffing["routeOnly"] = true;

    Json inbound = Json::object();
    inbound["tag"] = kTunTag;
    inbound["protocol"] = "tun";
    inbound["port"] = 0;
    inbound["settings"] = std::move(settings);
    inbound["sniffing"] = std::move(sniffing);
    return inbound;
}

// Every check inbound listens only on loopback, at Checks[j].Port, and all of them share the one
// CheckUser/CheckPass account.
Json checkInbound(const ConfigInput& in, std::size_t j) {
    Json account = Json::object();
    account["user"] = in.CheckUser;
    account["pass"] = in.CheckPass;
    Json inbound = Json::object();
    inbound["tag"] = checkTag(j);
    inbound["protocol"] = "http";
    inbound["listen"] = "127.0.0.1";
    inbound["port"] = in.Checks[j].Port;
    inbound["settings"] = Json{{"accounts", Json::array({std::move(account)})}};
    return inbound;
}

Json taggedObject(const char* tag, const char* protocol) {
    Json outbound = Json::object();
    outbound["tag"] = tag;
    outbound["protocol"] = protocol;
    return outbound;
}

// A later pair with the same key overwrites an earlier one.
Json rule(std::initializer_list<std::pair<const char*, Json>> members) {
    Json object = Json::object();
    for (const auto& [key, value] : members) object[key] = value;
    return object;
}

// Blocking UDP port 443 makes clients fall back from QUIC to TCP.
Json noQuicRule(const char* key, Json values) {
    return rule({{key, std::move(values)}, {"outboundTag", "block"}, {"network", "udp"}, {"port", "443"}});
}

// The order of the pushes is the precedence, as the note on check traffic relies on: checks,
// direct programs and torrents, DNS capture, IPv6 block, blocked domains, no-QUIC blocks, route
// domains, private and direct ranges, direct domains, route programs, and then the balancer
// catch-all.
Json routingRules(const ConfigInput& in, bool dnsOutbound) {
    Json rules = Json::array();
    // Check traffic first, so that no later rule (private ranges, direct lists) can take it.
    for (std::size_t j = 0; j < in.Checks.size(); ++j) {
        const auto tag = checkTag(j);
        rules.push_back(rule({{"inboundTag", Json::array({tag})},
                              {"outboundTag", in.Checks[j].Outbound ? tag : std::string("proxy")}}));
    }
    rules.push_back(rule({{"process", concat(in.DirectApps, torrentApps())}, {"outboundTag", "direct"}}));
    rules.push_back(rule({{"protocol", Json::array({"bittorrent"})}, {"outboundTag", "direct"}}));
    // Port 53 from the adapter is captured only when the "dns-out" outbound is also created; both
    // depend on the same flag.
    if (dnsOutbound)
        rules.push_back(rule({{"inboundTag", Json::array({kTunTag})}, {"port", "53"}, {"outboundTag", "dns-out"}}));
    // IPv6 traffic is blocked when IPv6 is off and also in the whitelist mode.
    if (!in.IPv6 || in.Whitelist) rules.push_back(rule({{"ip", Json::array({"::/0"})}, {"outboundTag", "block"}}));
    if (!in.Blocked.empty())
        rules.push_back(rule({{"domain", domainEntries(in.Blocked)}, {"outboundTag", "block"}}));
    // The no-QUIC rules come before the route domain rules, so UDP 443 for those domains reaches
    // the block outbound and not the route's outbound.
    for (const auto& route : in.Routes) {
        if (!route.NoQuic) continue;
        if (!route.Domains.empty()) rules.push_back(noQuicRule("domain", domainEntries(route.Domains)));
        if (!route.Processes.empty()) rules.push_back(noQuicRule("process", json::stringArray(route.Processes)));
    }
    for (const auto& route : in.Routes)
        if (!route.Domains.empty())
            rules.push_back(rule({{"domain", domainEntries(route.Domains)}, {"outboundTag", route.OutboundTag}}));
    // Private and direct ranges come after the route domains, so a route domain wins over them,
    // but before the route programs.
    rules.push_back(rule({{"ip", concat(privateRanges(), in.DirectCIDRs)}, {"outboundTag", "direct"}}));
    if (!in.DirectDomains.empty())
        rules.push_back(rule({{"domain", domainEntries(in.DirectDomains)}, {"outboundTag", "direct"}}));
    for (const auto& route : in.Routes)
        if (!route.Processes.empty())
            rules.push_back(
                rule({{"process", json::stringArray(route.Processes)}, {"outboundTag", route.OutboundTag}}));
    // With a Pair, all remaining TCP and UDP goes to the "main" balancer. Without one, no
    // catch-all is added and unmatched traffic is left to "proxy", the first outbound.
    if (in.Pair) rules.push_back(rule({{"network", "tcp,udp"}, {"balancerTag", "main"}}));
    return rules;
}

}  // namespace

std::string checkTag(std::size_t j) { return "check-" + std::to_string(j); }

// Each early return hands the outbound back unchanged. Example: a protocol listed in muxProtocols
// over "tcp" with no flow gains "mux"; the same over "xhttp" or with a flow does not.
core::Outbound withMux(core::Outbound outbound, bool mux) {
    if (!mux || !outbound.is_object()) return outbound;
    const auto protocol = outbound.find("protocol");
    if (protocol == outbound.end() || !protocol->is_string() ||
        !muxProtocols().contains(protocol->get_ref<const std::string&>()))
        return outbound;
    const auto stream = outbound.find("streamSettings");
    if (stream != outbound.end() && stream->is_object() && isString(*stream, "network", "xhttp")) return outbound;
    const auto settings = outbound.find("settings");
    // hasFlow is asked about the "settings" member only when that member is present.
    if (settings != outbound.end() && hasFlow(*settings)) return outbound;
    Json options = Json::object();
    options["enabled"] = true;
    options["concurrency"] = 8;
    options["xudpConcurrency"] = 16;
    options["xudpProxyUDP443"] = "reject";
    outbound["mux"] = std::move(options);
    return outbound;
}

// With DoH, the plain `servers` are ignored: the list becomes the DoH URL followed by
// dohFallbackServers.
json::Json dnsConfig(const std::vector<std::string>& servers, const std::optional<Doh>& doh, bool useIPv6,
                     const std::vector<std::string>& ipv4Domains) {
    std::vector<std::string> plain;
    if (doh) {
        plain.push_back(doh->URL);
        plain.insert(plain.end(), dohFallbackServers().begin(), dohFallbackServers().end());
    } else {
        plain = servers;
    }
    const char* strategy = useIPv6 ? "UseIP" : "UseIPv4";

    Json list = Json::array();
    // Example: with plain [a, b], IPv6 on and some IPv4 domains, the list is {a, UseIPv4,
    // finalQuery false}, {b, UseIPv4, finalQuery true}, then "a" and "b" as general servers. With
    // no plain servers, no dedicated entries are made.
    if (useIPv6 && !plain.empty() && !ipv4Domains.empty()) {
        // With IPv6 on, the special routes' domains still resolve to IPv4 only: each server answers for
        // them with A records, and the last one ends the search instead of falling back to "UseIP".
        const Json entries = domainEntries(ipv4Domains);
        for (std::size_t k = 0; k < plain.size(); ++k) {
            Json server = Json::object();
            server["address"] = plain[k];
            server["domains"] = entries;
            server["queryStrategy"] = "UseIPv4";
            server["skipFallback"] = true;
            server["finalQuery"] = k + 1 == plain.size();
            list.push_back(std::move(server));
        }
    }
    for (const auto& server : plain) list.push_back(server);

    Json dns = Json::object();
    dns["servers"] = std::move(list);
    dns["queryStrategy"] = strategy;
    // Pins the DoH host name to its IP, so reaching the DoH server does not need a DNS lookup
    // first.
    if (doh) dns["hosts"] = Json{{doh->Host, doh->IP}};
    return dns;
}

// IPv6 resolution is off in the whitelist mode even when IPv6 is on. A DNS outbound is needed for
// DoH, for the whitelist mode, or when any route asks for IPv4-only resolution.
json::Json buildConfigDocument(const ConfigInput& in) {
    std::vector<std::string> ipv4Domains;
    for (const auto& route : in.Routes)
        if (route.IPv4) ipv4Domains.insert(ipv4Domains.end(), route.Domains.begin(), route.Domains.end());
    const bool useIPv6 = in.IPv6 && !in.Whitelist;
    const bool dnsOutbound = in.DoH.has_value() || in.Whitelist || !ipv4Domains.empty();

    Json inbounds = Json::array({tunInbound(in)});
    for (std::size_t j = 0; j < in.Checks.size(); ++j) inbounds.push_back(checkInbound(in, j));

    Json outbounds = Json::array();
    // "proxy" is pushed first so that it stays the default outbound; the order of the rest does
    // not affect routing.
    outbounds.push_back(prepare(in.Main, "proxy", in.Mux));
    outbounds.push_back(taggedObject("direct", "freedom"));
    outbounds.push_back(taggedObject("block", "blackhole"));
    // Each check outbound is tagged like its inbound, "check-j", which is the tag its routing rule
    // names.
    if (in.Pair) outbounds.push_back(prepare(*in.Pair, "pair", in.Mux));
    for (std::size_t j = 0; j < in.Checks.size(); ++j)
        if (in.Checks[j].Outbound) outbounds.push_back(prepare(*in.Checks[j].Outbound, checkTag(j), in.Mux));
    if (dnsOutbound) outbounds.push_back(taggedObject("dns-out", "dns"));

    Json routing = Json::object();
    routing["domainStrategy"] = "AsIs";
    routing["rules"] = routingRules(in, dnsOutbound);
    // leastPing picks the faster of "proxy" and "pair", falling back to "proxy". The observatory
    // below probes those same two tags every minute.
    if (in.Pair) {
        Json balancer = Json::object();
        balancer["tag"] = "main";
        balancer["selector"] = Json::array({"proxy", "pair"});
        balancer["strategy"] = Json{{"type", "leastPing"}};
        balancer["fallbackTag"] = "proxy";
        routing["balancers"] = Json::array({std::move(balancer)});
    }

    Json document = Json::object();
    document["log"] = Json{{"loglevel", "warning"}};
    document["dns"] = dnsConfig(in.DNSServers, in.DoH, useIPv6, ipv4Domains);
    document["inbounds"] = std::move(inbounds);
    document["outbounds"] = std::move(outbounds);
    document["routing"] = std::move(routing);
    if (in.Pair) {
        Json observatory = Json::object();
        observatory["subjectSelector"] = Json::array({"proxy", "pair"});
        observatory["probeUrl"] = deployment::kObservatoryProbeUrl;
        observatory["probeInterval"] = "1m";
        observatory["enableConcurrency"] = true;
        document["observatory"] = std::move(observatory);
    }
    return document;
}

// The document is built fresh on each call; the function has no failure path.
std::string BuildConfig(const ConfigInput& input) { return json::compact(buildConfigDocument(input)); }

}  // namespace korvante::core
