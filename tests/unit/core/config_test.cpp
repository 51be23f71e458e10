/*
 * Tests the builder that turns a ConfigInput into a JSON configuration of inbounds, outbounds,
 * DNS, routing rules, a balancer and an observatory. Golden files cover typical inputs. The rule
 * order is checked for every combination of switches against expectedRules, an independent model
 * of the rule table. Further tests cover the mux decision for single outbounds, tag assignment,
 * DNS settings and the fixed tables the rules draw on. Inputs start from baseInput and the sample
 * outbounds, and documents are compared as nlohmann::json values so that member order does not
 * matter.
 */
#include "core/config.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/tables.h"
#include "deployment.h"
#include "files.h"

namespace korvante::core {
namespace {

using json::Json;
using Plain = nlohmann::json;  // member order does not matter when comparing documents

// Test literals are valid JSON, so the parse result is unwrapped directly.
Json object(const char* text) { return json::parse(text).value(); }

// Outbounds as the share-link converter produces them, each with the link's remark as its tag.
Json vlessTcp() {
    return object(R"({"protocol":"vless","tag":"nl","settings":{"vnext":[{"address":"192.0.2.10","port":443,
        "users":[{"id":"6f1c9a52-3c1e-4f4e-9a8b-1f0e2d3c4b5a","encryption":"none"}]}]},
        "streamSettings":{"network":"tcp","security":"none"}})");
}
Json vlessFlow() {
    return object(R"({"protocol":"vless","tag":"nl-tls","settings":{"vnext":[{"address":"nl.korvante.example",
        "port":443,"users":[{"id":"6f1c9a52-3c1e-4f4e-9a8b-1f0e2d3c4b5a","encryption":"none",
        "flow":"xtls-rprx-vision"}]}]},"streamSettings":{"network":"tcp","security":"tls",
        "tlsSettings":{"serverName":"nl.korvante.example","fingerprint":"chrome"}}})");
}
Json vlessXhttp() {
    return object(R"({"protocol":"vless","tag":"cdn-pl","settings":{"vnext":[{"address":"cdn-pl.korvante.example",
        "port":443,"users":[{"id":"6f1c9a52-3c1e-4f4e-9a8b-1f0e2d3c4b5a","encryption":"none"}]}]},
        "streamSettings":{"network":"xhttp","security":"tls","xhttpSettings":{"path":"/x","mode":"auto"}}})");
}
Json vmessWs() {
    return object(R"({"protocol":"vmess","tag":"uk","settings":{"vnext":[{"address":"uk.korvante.example",
        "port":8443,"users":[{"id":"0b3c1d2e-4f5a-4b6c-8d7e-9f0a1b2c3d4e","security":"auto"}]}]},
        "streamSettings":{"network":"ws","security":"none","wsSettings":{"path":"/ws"}}})");
}
Json trojanTls() {
    return object(R"({"protocol":"trojan","tag":"fi","settings":{"servers":[{"address":"cdn-fi.korvante.example",
        "port":443,"password":"secret"}]},"streamSettings":{"network":"tcp","security":"tls",
        "tlsSettings":{"serverName":"cdn-fi.korvante.example"}}})");
}
Json shadowsocks() {
    return object(R"({"protocol":"shadowsocks","tag":"ss","settings":{"servers":[{"address":"198.51.100.7",
        "port":8388,"method":"aes-256-gcm","password":"secret"}]}})");
}
Json socks() {
    return object(R"({"protocol":"socks","tag":"socks","settings":{"servers":[{"address":"198.51.100.9",
        "port":1080}]}})");
}

// The baseline for most tests: one main link, non-empty direct, blocked and DNS lists, and one
// check inbound without its own outbound. Rules that depend on these lists are present unless a
// test clears them.
ConfigInput baseInput() {
    ConfigInput in;
    in.Main = vlessTcp();
    in.DirectCIDRs = {"203.0.113.0/24", "192.0.2.53/32"};
    in.DirectDomains = {"bank.example", "ru"};
    in.DirectApps = {"steam.exe"};
    in.Blocked = {"ads.example"};
    in.DNSServers = {"1.1.1.1", "1.0.0.1"};
    // A check without an outbound is routed to the main "proxy" outbound, as expectedRules models.
    // The number is the port its inbound listens on.
    in.Checks = {{20001, std::nullopt}};
    in.CheckUser = "checker";
    in.CheckPass = "p4ss";
    return in;
}

// Arguments map to AppRoute fields in the order tag, domains, processes, NoQuic, IPv4. IPv4
// defaults to true, the common case in these tests.
AppRoute route(std::string tag, std::vector<std::string> domains, bool noQuic = false, bool ipv4 = true,
               std::vector<std::string> processes = {}) {
    return AppRoute{std::move(tag), std::move(domains), std::move(processes), noQuic, ipv4};
}

// BuildConfig returns text. Parsing it back and reading the compact form as nlohmann::json gives a
// value whose comparison ignores member order. A parse failure is recorded and yields an empty
// document.
Plain documentOf(const ConfigInput& in) {
    auto parsed = json::parse(BuildConfig(in));
    EXPECT_TRUE(parsed.ok());
    return parsed ? Plain::parse(json::compact(*parsed)) : Plain();
}

// ---- golden documents ---------------------------------------------------------------------------------

std::filesystem::path goldenPath(const std::string& name) {
    return std::filesystem::path(KORVANTE_GOLDEN_DIR) / (name + ".json");
}

// Compares the document with tests/unit/core/golden/<name>.json. With KORVANTE_UPDATE_GOLDEN set in the
// environment the file is rewritten instead (review the difference before keeping it).
void expectGolden(const std::string& name, const ConfigInput& in) {
    Plain actual = documentOf(in);
    // The probe URL is a deployment setting; the golden files hold the placeholder default.
    if (actual.contains("observatory")) {
        // The real URL is first checked against the deployment constant and then replaced, so
        // changing that setting does not break every golden file.
        EXPECT_EQ(actual["observatory"]["probeUrl"], deployment::kObservatoryProbeUrl);
        actual["observatory"]["probeUrl"] = "https://connectivity-check.example/generate_204";
    }
    // In update mode nothing is compared, so these tests pass whatever the builder produces.
    if (std::getenv("KORVANTE_UPDATE_GOLDEN")) {
        test::writeText(goldenPath(name), actual.dump(2) + "\n");
        return;
    }
    const auto text = test::readText(goldenPath(name));
    // Empty text fails here, before Plain::parse, which would throw on an empty string.
    ASSERT_FALSE(text.empty()) << "missing golden file " << goldenPath(name);
    const Plain expected = Plain::parse(text);
    // On a mismatch the message carries a JSON Patch from the golden document to the actual one,
    // listing only the changed paths.
    EXPECT_EQ(actual, expected) << name << " differs from its golden file:\n"
                                << Plain::diff(expected, actual).dump(2);
}

TEST(BuildConfigGoldenTest, SingleLinkWithoutPair) {
    // One check inbound, check-0, routed to "proxy"; no balancer, no observatory, no rule 13; IPv6 off.
    expectGolden("single_link", baseInput());
}

// The first check has no outbound and goes to "proxy", while the other two get their own
// outbounds. The pair brings the balancer and observatory, and the route sends two domains to
// check-2.
TEST(BuildConfigGoldenTest, PairWithChecksAndARoute) {
    auto in = baseInput();
    in.Pair = vmessWs();
    in.Checks = {{20001, std::nullopt}, {20002, vmessWs()}, {20003, trojanTls()}};
    in.Routes = {route("check-2", {"youtube.com", "googlevideo.com"})};
    expectGolden("pair", in);
}

TEST(BuildConfigGoldenTest, MuxOnlyWhereEligible) {
    // Main gets mux; the flow pair, the xhttp check and the socks check do not; shadowsocks and vmess do.
    auto in = baseInput();
    in.Mux = true;
    in.Pair = vlessFlow();
    in.Checks = {{20001, std::nullopt}, {20002, vlessFlow()}, {20003, vlessXhttp()},
                 {20004, shadowsocks()}, {20005, socks()},   {20006, vmessWs()}};
    expectGolden("mux", in);
}

// Three routes, all bound to check-1, the last with IPv4 turned off. The same input feeds the IPv6
// on, IPv6 off and whitelist golden files.
ConfigInput withSpecialRoutes() {
    auto in = baseInput();
    in.Checks = {{20001, std::nullopt}, {20002, vmessWs()}};
    in.Routes = {route("check-1", {"youtube.com", "ytimg.com"}), route("check-1", {"gemini.google.com"}),
                 route("check-1", {"not-ipv4.example"}, false, false)};
    return in;
}

TEST(BuildConfigGoldenTest, IPv6OnKeepsSpecialRouteDomainsOnIPv4) {
    auto in = withSpecialRoutes();
    in.IPv6 = true;
    expectGolden("ipv6_on", in);
}

TEST(BuildConfigGoldenTest, IPv6OffBlocksIPv6AndResolvesIPv4Only) {
    expectGolden("ipv6_off", withSpecialRoutes());
}

TEST(BuildConfigGoldenTest, DohWithIPv6Off) {
    // The resolver list is the DoH URL and the fallbacks, the adapter keeps the provider's own servers.
    auto in = baseInput();
    in.DNSServers = {"198.18.0.53"};
    // Doh fields in order: the query URL, its host name, and the address that host is pinned to in
    // the DNS hosts table, as the DnsConfigTest cases show.
    in.DoH = Doh{"https://dns.korvante.example/dns-query", "dns.korvante.example", "192.0.2.53"};
    expectGolden("doh_ipv6_off", in);
}

TEST(BuildConfigGoldenTest, WhitelistBlocksIPv6AndQuicOfTheVideoRoute) {
    auto in = withSpecialRoutes();
    in.IPv6 = true;
    // Whitelist mode adds the IPv6 block rule even with IPv6 on, as expectedRules models with
    // !IPv6 || Whitelist.
    in.Whitelist = true;
    // NoQuic on the first route adds a udp/443 block rule for its domains ahead of all route
    // rules.
    in.Routes.front().NoQuic = true;
    expectGolden("whitelist", in);
}

TEST(BuildConfigGoldenTest, EmptyListsDropTheirRules) {
    // No blocked-domain rule, no direct-domain rule; the program rule stays with the torrent clients.
    auto in = baseInput();
    in.DirectCIDRs.clear();
    in.DirectDomains.clear();
    // With DirectApps empty the program rule stays, because the torrent client list is always
    // appended to it.
    in.DirectApps.clear();
    in.Blocked.clear();
    expectGolden("empty_lists", in);
}

TEST(BuildConfigGoldenTest, RouteThatIsNotBuiltContributesNothing) {
    // The video and assistant roles share the main location, so only the AI route exists: its domains
    // are the only ones in the domain rules and in the IPv4-only DNS entries.
    auto in = baseInput();
    in.IPv6 = true;
    in.Checks = {{20001, std::nullopt}, {20002, trojanTls()}};
    in.Routes = {route("check-1", {"openai.com", "claude.ai"})};
    expectGolden("route_not_built", in);
}

// ---- rule order for every combination of the conditions ------------------------------------------------

Json expectedRules(const ConfigInput& in) {
    // Each name gets a "domain:" prefix, e.g. "ru" becomes "domain:ru".
    auto domains = [](const std::vector<std::string>& names) {
        Json list = Json::array();
        for (const auto& name : names) list.push_back("domain:" + name);
        return list;
    };
    auto concat = [](std::vector<std::string> a, const std::vector<std::string>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return json::stringArray(a);
    };
    // Only a route with IPv4 set and at least one domain counts. A route with IPv4 set but only
    // processes leaves ipv4Routes false.
    bool ipv4Routes = false;
    for (const auto& r : in.Routes) ipv4Routes = ipv4Routes || (r.IPv4 && !r.Domains.empty());

    // Rule order: check inbounds, direct programs, bittorrent, DNS capture, IPv6 block, blocked
    // domains, QUIC blocks, route domains, private and direct IPs, direct domains, route programs,
    // then the balancer catch-all.
    Json rules = Json::array();
    for (std::size_t j = 0; j < in.Checks.size(); ++j) {
        const std::string tag = "check-" + std::to_string(j);
        // Check j uses inbound tag "check-j" and goes to its own outbound of that tag, or to
        // "proxy" when it has none.
        rules.push_back({{"inboundTag", {tag}}, {"outboundTag", in.Checks[j].Outbound ? tag : "proxy"}});
    }
    rules.push_back({{"process", concat(in.DirectApps, torrentApps())}, {"outboundTag", "direct"}});
    rules.push_back({{"protocol", {"bittorrent"}}, {"outboundTag", "direct"}});
    // Port-53 traffic from the TUN inbound goes to dns-out only with DoH, in whitelist mode, or
    // when some route needs IPv4-only answers.
    if (in.DoH || in.Whitelist || ipv4Routes)
        rules.push_back({{"inboundTag", {"tun-in"}}, {"port", "53"}, {"outboundTag", "dns-out"}});
    // IPv6 is blocked when switched off, and always in whitelist mode.
    if (!in.IPv6 || in.Whitelist) rules.push_back({{"ip", {"::/0"}}, {"outboundTag", "block"}});
    if (!in.Blocked.empty()) rules.push_back({{"domain", domains(in.Blocked)}, {"outboundTag", "block"}});
    // Every route's QUIC blocks come before any route's own domain rule. NoQuic on a route with
    // neither domains nor processes adds nothing.
    for (const auto& r : in.Routes) {
        if (r.NoQuic && !r.Domains.empty())
            rules.push_back({{"domain", domains(r.Domains)}, {"outboundTag", "block"}, {"network", "udp"},
                             {"port", "443"}});
        if (r.NoQuic && !r.Processes.empty())
            rules.push_back({{"process", json::stringArray(r.Processes)}, {"outboundTag", "block"},
                             {"network", "udp"}, {"port", "443"}});
    }
    // Route domain rules come before the private and direct IPs, while route program rules come
    // only after the direct domains.
    for (const auto& r : in.Routes)
        if (!r.Domains.empty()) rules.push_back({{"domain", domains(r.Domains)}, {"outboundTag", r.OutboundTag}});
    // Private ranges always go direct, with the user's CIDRs appended, so this rule exists even
    // with no direct CIDRs.
    rules.push_back({{"ip", concat(privateRanges(), in.DirectCIDRs)}, {"outboundTag", "direct"}});
    if (!in.DirectDomains.empty())
        rules.push_back({{"domain", domains(in.DirectDomains)}, {"outboundTag", "direct"}});
    for (const auto& r : in.Routes)
        if (!r.Processes.empty())
            rules.push_back({{"process", json::stringArray(r.Processes)}, {"outboundTag", r.OutboundTag}});
    // With a pair, a final tcp and udp catch-all uses the "main" balancer. Without a pair no
    // catch-all is emitted.
    if (in.Pair) rules.push_back({{"network", "tcp,udp"}, {"balancerTag", "main"}});
    return rules;
}

// One special route for each of the 16 combinations of: domains, processes, NoQuic, IPv4.
AppRoute routeVariant(unsigned v, const std::string& tag) {
    AppRoute r;
    r.OutboundTag = tag;
    if (v & 1) r.Domains = {tag + ".example", "www." + tag + ".example"};
    if (v & 2) r.Processes = {tag + ".exe"};
    r.NoQuic = (v & 4) != 0;
    r.IPv4 = (v & 8) != 0;
    return r;
}

TEST(BuildConfigRulesTest, RuleOrderFollowsTheTableForEveryCombination) {
    // Route sets: none, each of the 16 single variants, and 16 pairs whose second member is the
    // bitwise complement (15 - v), so each flag is on in exactly one route of a pair.
    std::vector<std::vector<AppRoute>> routeSets{{}};
    for (unsigned v = 0; v < 16; ++v) routeSets.push_back({routeVariant(v, "check-1")});
    for (unsigned v = 0; v < 16; ++v)
        routeSets.push_back({routeVariant(v, "check-1"), routeVariant(15 - v, "check-2")});
    // Check lists of zero entries, one entry without an outbound, and three mixed entries.
    const std::vector<std::vector<CheckInbound>> checkSets{
        {}, {{20001, std::nullopt}}, {{20001, std::nullopt}, {20002, vmessWs()}, {20003, trojanTls()}}};
    const ConfigInput base = baseInput();
    const Json pair = vmessWs();

    // Check inbounds only add rule 1 at the front, so they vary with the six switches alone; the routes,
    // whose rules interleave with the others, vary with the switches and the richest check list.
    std::vector<std::pair<const std::vector<CheckInbound>*, const std::vector<AppRoute>*>> lists;
    // 3 check-only lists plus 33 route lists give 36 inputs. Each is run under 64 flag settings,
    // 2304 documents in all.
    for (const auto& checks : checkSets) lists.emplace_back(&checks, &routeSets.front());
    for (const auto& routes : routeSets) lists.emplace_back(&checkSets.back(), &routes);

    // Flag bits: 1 pair, 2 IPv6, 4 whitelist, 8 DoH, 16 keep the blocked list, 32 keep the direct
    // domains. For example, flags 5 gives a pair in whitelist mode with IPv6 off, no DoH and both
    // lists emptied.
    for (unsigned flags = 0; flags < 64; ++flags)
        for (const auto& [checksOf, routesOf] : lists) {
            const auto& checks = *checksOf;
            const auto& routes = *routesOf;
            ConfigInput in = base;
            if (flags & 1) in.Pair = pair;
            in.IPv6 = (flags & 2) != 0;
            in.Whitelist = (flags & 4) != 0;
            if (flags & 8) in.DoH = Doh{"https://dns.example/dns-query", "dns.example", "192.0.2.1"};
            if (!(flags & 16)) in.Blocked.clear();
            if (!(flags & 32)) in.DirectDomains.clear();
            in.Checks = checks;
            in.Routes = routes;

            const Json document = buildConfigDocument(in);
            const Json& rules = document["routing"]["rules"];
            // Both sides are compared as nlohmann::json, so member order inside a rule does not
            // matter. The assertion ends the test at the first differing combination.
            ASSERT_EQ(Plain(rules), Plain(expectedRules(in)))
                << "flags " << flags << ", checks " << checks.size() << ", routes " << routes.size();
            const bool dnsRule = std::any_of(rules.begin(), rules.end(), [](const Json& r) {
                return r.value("outboundTag", "") == "dns-out";
            });
            const auto& outbounds = document["outbounds"];
            const bool dnsOutbound = std::any_of(outbounds.begin(), outbounds.end(), [](const Json& o) {
                return o["tag"] == "dns-out" && o["protocol"] == "dns";
            });
            // A dns-out rule must appear together with a dns outbound of that tag: neither without
            // the other.
            ASSERT_EQ(dnsRule, dnsOutbound) << "flags " << flags;
            // The balancer and the observatory exist exactly when a pair is given.
            ASSERT_EQ(document["routing"].contains("balancers"), in.Pair.has_value());
            ASSERT_EQ(document.contains("observatory"), in.Pair.has_value());
        }
}

// ---- outbound preparation ------------------------------------------------------------------------------

TEST(WithMuxTest, AddsMuxOnlyToEligibleOutbounds) {
    struct Case {
        const char* name;
        Json outbound;
        bool mux;
        bool expectMux;
    };
    // Each variant changes one detail of an otherwise eligible outbound, so each row shows which
    // detail decides.
    Json emptyFlow = vlessTcp();
    emptyFlow["settings"]["vnext"][0]["users"][0]["flow"] = "";
    Json splitHttpName = vlessTcp();
    splitHttpName["streamSettings"]["network"] = "splithttp";
    Json oddStream = vlessTcp();
    // Here streamSettings is a string. The outbound must still be accepted, and it does not count
    // as an xhttp transport.
    oddStream["streamSettings"] = "xhttp";
    Json noProtocol = vlessTcp();
    noProtocol.erase("protocol");
    Json upperProtocol = vlessTcp();
    upperProtocol["protocol"] = "VLESS";
    Json flowOutsideSettings = vmessWs();
    // A flow outside the user entries is ignored. Only a non-empty flow on a user inside settings
    // refuses mux.
    flowOutsideSettings["streamSettings"]["flow"] = "xtls-rprx-vision";
    const Case cases[] = {
        {"switch off", vlessTcp(), false, false},
        {"vless over tcp", vlessTcp(), true, true},
        {"vmess", vmessWs(), true, true},
        {"trojan", trojanTls(), true, true},
        {"shadowsocks", shadowsocks(), true, true},
        {"protocol outside the set", socks(), true, false},
        {"protocol names are exact", upperProtocol, true, false},
        {"no protocol", noProtocol, true, false},
        {"xhttp transport", vlessXhttp(), true, false},
        {"other transport names are not xhttp", splitHttpName, true, true},
        {"streamSettings that is not an object", oddStream, true, true},
        {"flow inside the settings", vlessFlow(), true, false},
        {"empty flow does not count", emptyFlow, true, true},
        {"flow outside the settings does not count", flowOutsideSettings, true, true},
    };
    const Json expected = object(
        R"({"enabled":true,"concurrency":8,"xudpConcurrency":16,"xudpProxyUDP443":"reject"})");
    // When mux is added, erasing that one member must give back the input. When mux is refused,
    // the result must equal the input outright.
    for (const auto& c : cases) {
        Json result = withMux(c.outbound, c.mux);
        if (c.expectMux) {
            EXPECT_EQ(result["mux"], expected) << c.name;
            result.erase("mux");
        }
        EXPECT_EQ(result, c.outbound) << c.name << ": nothing else may change";
    }
    // A value that is not an object comes back unchanged even with mux switched on.
    EXPECT_EQ(withMux(Json("text"), true), Json("text"));
}

// Index 0 holds the main outbound as "proxy" and index 3 the pair. Check-0 has no outbound, so
// check-1 is the only check entry and comes last, five entries in all.
TEST(BuildConfigTest, PreparedOutboundsAreTaggedCopies) {
    auto in = baseInput();
    in.Pair = vmessWs();
    in.Checks = {{20001, std::nullopt}, {20002, trojanTls()}};
    const Json document = buildConfigDocument(in);
    const auto& outbounds = document["outbounds"];
    ASSERT_EQ(outbounds.size(), 5u);
    EXPECT_EQ(outbounds[0]["tag"], "proxy");
    EXPECT_EQ(outbounds[3]["tag"], "pair");
    EXPECT_EQ(outbounds[4]["tag"], "check-1");
    // The caller's objects keep their own tags.
    EXPECT_EQ(in.Main["tag"], "nl");
    EXPECT_EQ((*in.Checks[1].Outbound)["tag"], "fi");
    // An outbound that is not an object still yields a well-formed, tagged entry instead of a failure.
    in.Main = Json("garbage");
    const Json odd = buildConfigDocument(in);
    EXPECT_EQ(odd["outbounds"][0], object(R"({"tag":"proxy"})"));
    // BuildConfig still returns non-empty text for such input.
    EXPECT_FALSE(BuildConfig(in).empty());
}

// Tags use the zero-based position in Checks, so "check-10" belongs to the eleventh check.
TEST(BuildConfigTest, ChecksTagsCountFromZero) {
    auto in = baseInput();
    in.Checks.clear();
    for (int j = 0; j < 12; ++j) in.Checks.push_back({30000 + j, j == 0 ? std::nullopt : std::optional(trojanTls())});
    const Json document = buildConfigDocument(in);
    for (std::size_t j = 0; j < 12; ++j) {
        // inbounds[0] comes before the checks, so check j sits at index j + 1 with its own port.
        const auto& inbound = document["inbounds"][j + 1];
        EXPECT_EQ(inbound["tag"], "check-" + std::to_string(j));
        EXPECT_EQ(inbound["port"], 30000 + static_cast<int>(j));
    }
    // Check-0 has no outbound, yet the last outbound is check-11, the last check in the list.
    EXPECT_EQ(document["outbounds"].back()["tag"], "check-11");
    EXPECT_EQ(checkTag(10), "check-10");
}

// ---- DNS ---------------------------------------------------------------------------------------------

TEST(DnsConfigTest, BuildsServersStrategyAndHosts) {
    // Whenever DoH is set, the provider addresses in servers are dropped and replaced by the DoH
    // URL plus the fixed fallbacks.
    const Doh doh{"https://dns.korvante.example/dns-query", "dns.korvante.example", "192.0.2.53"};
    struct Case {
        const char* name;
        std::vector<std::string> servers;
        std::optional<Doh> doh;
        bool useIPv6;
        std::vector<std::string> ipv4Domains;
        const char* expected;
    };
    // With IPv6 on and IPv4-only domains, each resolver first appears as an object limited to
    // those domains with UseIPv4 and skipFallback, and only the last has finalQuery true. The
    // plain list follows, so two resolvers give four entries. With IPv6 off the global strategy is
    // UseIPv4 and the domains are unused, and with no resolvers nothing is added.
    const Case cases[] = {
        {"plain, IPv4", {"8.8.8.8", "8.8.4.4"}, std::nullopt, false, {"youtube.com"},
         R"({"servers":["8.8.8.8","8.8.4.4"],"queryStrategy":"UseIPv4"})"},
        {"plain, IPv6 without special domains", {"8.8.8.8"}, std::nullopt, true, {},
         R"({"servers":["8.8.8.8"],"queryStrategy":"UseIP"})"},
        {"plain, IPv6 with special domains", {"8.8.8.8", "8.8.4.4"}, std::nullopt, true, {"a.example", "b.example"},
         R"({"servers":[
              {"address":"8.8.8.8","domains":["domain:a.example","domain:b.example"],"queryStrategy":"UseIPv4",
               "skipFallback":true,"finalQuery":false},
              {"address":"8.8.4.4","domains":["domain:a.example","domain:b.example"],"queryStrategy":"UseIPv4",
               "skipFallback":true,"finalQuery":true},
              "8.8.8.8","8.8.4.4"],"queryStrategy":"UseIP"})"},
        {"no servers, IPv6 with special domains", {}, std::nullopt, true, {"a.example"},
         R"({"servers":[],"queryStrategy":"UseIP"})"},
        {"DoH, IPv4: the provider's own servers are not used", {"198.18.0.53"}, doh, false, {"a.example"},
         R"({"servers":["https://dns.korvante.example/dns-query","1.1.1.1","8.8.8.8"],"queryStrategy":"UseIPv4",
             "hosts":{"dns.korvante.example":"192.0.2.53"}})"},
        {"DoH, IPv6 with special domains", {"198.18.0.53"}, doh, true, {"a.example"},
         R"({"servers":[
              {"address":"https://dns.korvante.example/dns-query","domains":["domain:a.example"],
               "queryStrategy":"UseIPv4","skipFallback":true,"finalQuery":false},
              {"address":"1.1.1.1","domains":["domain:a.example"],"queryStrategy":"UseIPv4","skipFallback":true,
               "finalQuery":false},
              {"address":"8.8.8.8","domains":["domain:a.example"],"queryStrategy":"UseIPv4","skipFallback":true,
               "finalQuery":true},
              "https://dns.korvante.example/dns-query","1.1.1.1","8.8.8.8"],
             "queryStrategy":"UseIP","hosts":{"dns.korvante.example":"192.0.2.53"}})"},
    };
    // Both sides are parsed to nlohmann::json, so only content is compared.
    for (const auto& c : cases)
        EXPECT_EQ(Plain::parse(json::compact(dnsConfig(c.servers, c.doh, c.useIPv6, c.ipv4Domains))),
                  Plain::parse(c.expected))
            << c.name;
}

// ---- built-in tables -----------------------------------------------------------------------------------

bool bareDomainName(const std::string& name) {
    // Accepts lowercase letters, digits, '-' and '.', with no empty label at either end or in
    // between. For example, "xn--p1ai" passes, while "Ru" and "a..b" do not.
    if (name.empty() || name.front() == '.' || name.back() == '.' || name.find("..") != std::string::npos)
        return false;
    for (const char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.')) return false;
    return true;
}

// Each table's length is pinned, and the shared set makes a name listed in two tables fail as a
// repeat.
TEST(TablesTest, DomainTablesHoldDistinctBareNames) {
    struct Table {
        const char* name;
        const std::vector<std::string>& entries;
        std::size_t size;
    };
    const Table tables[] = {
        {"alwaysDirectDomains", alwaysDirectDomains(), 53},
        {"russiaDomains", russiaDomains(), 12},
        {"geminiDomains", geminiDomains(), 43},
        {"aiDomains", aiDomains(), 30},
    };
    std::set<std::string> all;
    for (const auto& table : tables) {
        EXPECT_EQ(table.entries.size(), table.size) << table.name;
        for (const auto& entry : table.entries) {
            EXPECT_TRUE(bareDomainName(entry)) << table.name << ": " << entry;
            EXPECT_TRUE(all.insert(entry).second) << table.name << " repeats " << entry;
        }
    }
    const std::vector<std::string> ccTLDs{"ru", "su", "xn--p1ai"};
    // The direct table must begin with these three top-level names, in this order.
    EXPECT_EQ(std::vector<std::string>(alwaysDirectDomains().begin(), alwaysDirectDomains().begin() + 3), ccTLDs);
}

TEST(TablesTest, FixedTables) {
    // Each fixed table is compared whole, so adding, removing or reordering an entry fails.
    EXPECT_EQ(privateIPv4(), (std::vector<std::string>{"10.0.0.0/8", "127.0.0.0/8", "169.254.0.0/16",
                                                       "172.16.0.0/12", "192.168.0.0/16", "224.0.0.0/4",
                                                       "240.0.0.0/4"}));
    std::vector<std::string> ranges = privateIPv4();
    ranges.insert(ranges.end(), {"fc00::/7", "fe80::/10", "ff00::/8"});
    // privateRanges is privateIPv4 followed by three IPv6 ranges.
    EXPECT_EQ(privateRanges(), ranges);
    EXPECT_EQ(torrentApps(),
              (std::vector<std::string>{"qbittorrent.exe", "utorrent.exe", "utweb.exe", "bittorrent.exe",
                                        "biglybt.exe", "transmission-qt.exe", "transmission-daemon.exe",
                                        "deluge.exe", "deluged.exe", "tixati.exe", "vuze.exe", "frostwire.exe",
                                        "picotorrent.exe", "motrix.exe", "aria2c.exe"}));
    EXPECT_EQ(dohFallbackServers(), (std::vector<std::string>{"1.1.1.1", "8.8.8.8"}));
}

}  // namespace
}  // namespace korvante::core
