// Network probing against local servers on 127.0.0.1: the direct client's resolver and exchanges, request and
// reachable, DetectNetworkMode, and the system's default routes and interface binding. The same executable
// runs under Wine, where it also exercises the WinHTTP relay of direct exchanges.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/strings.h"
#include "common/tasks.h"
#include "core/dns.h"
#include "core/probe.h"
#include "platform/direct_net.h"
#include "probe_servers.h"
#include "wait.h"

namespace korvante::core {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Reply = test::ScriptedHttpServer::Reply;
using Action = test::ScriptedHttpServer::Action;

constexpr const char* kHost = "probe.test";

// Makes the scripted server answer with this status, header lines and body; with the defaults the
// answer has no extra headers and an empty body.
Reply answer(int status, std::vector<std::string> headers = {}, std::string body = {}) {
    return Reply{Action::answer, status, std::move(headers), std::move(body)};
}
// The hang and close actions give exchanges with no response: hang makes a client run into its
// time-out, and close ends the connection with nothing sent back.
Reply hang() { return Reply{Action::hang, 0, {}, {}}; }
Reply closeWithoutAnswer() { return Reply{Action::close, 0, {}, {}}; }

// Elapsed time, truncated to whole milliseconds, used for the upper and lower timing bounds in
// these tests.
std::chrono::milliseconds since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

// A socket hook that counts the sockets it sees and fails when told to.
struct CountingHook {
    // Shared, so every copy of the hook lambda increments the one counter that the test reads
    // later, even after the settings holding the hook have been copied.
    std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
    // Empty means the hook accepts every socket; otherwise the hook fails with exactly this text,
    // and the tests check that the text reaches the caller unchanged.
    std::string failure;

    // The lambda captures copies taken when hook() is called, so later changes to `failure` do not
    // reach a hook already made. Each call is counted before it decides whether to fail.
    platform::SocketHook hook() const {
        return [calls = calls, failure = failure](platform::NativeSocket) -> Result<void> {
            ++*calls;
            if (!failure.empty()) return Error(failure);
            return {};
        };
    }
};

// The local resolver for "probe.test" and settings of the direct client that use it, with unbound sockets.
class ProbeTest : public ::testing::Test {
protected:
    // An ASSERT in SetUp ends the test when the responder did not start. Sockets stay unbound by
    // default because findInterface finds nothing; only `hooked` settings bind.
    void SetUp() override {
        ASSERT_TRUE(dnsServer.ok());
        dnsServer.add(kHost, {"127.0.0.1"});
        direct.resolvers = {{"127.0.0.1", dnsServer.port()}};
        direct.findInterface = [] { return std::nullopt; };
    }

    static std::string urlOf(const test::ScriptedHttpServer& server, const std::string& path = "/generate_204",
                             const std::string& host = kHost) {
        return "http://" + host + ":" + std::to_string(server.port()) + path;
    }

    // Settings whose sockets go through `hook` (as if an interface with index 1 had been found).
    DirectSettings hooked(const CountingHook& hook) const {
        // Copied, so the resolvers from SetUp still apply.
        DirectSettings settings = direct;
        settings.findInterface = [] { return std::optional<std::uint32_t>(1); };
        // The index is ignored: every socket the client would bind goes through the counting hook.
        settings.bind = [hook](std::uint32_t) { return hook.hook(); };
        settings.bindLoopback = true;
        return settings;
    }

    test::DnsResponder dnsServer;
    DirectSettings direct;
};

// ---- the resolver ---------------------------------------------------------------------------------------

TEST_F(ProbeTest, ResolverAsksTheServersInOrderUntilOneAnswers) {
    // The query below uses mixed case and still expects both addresses, in the order they were
    // registered.
    dnsServer.add("multi.test", {"127.0.0.1", "127.0.0.2"});
    test::DnsResponder silent(test::DnsResponder::Mode::silent);
    test::DnsResponder failing(test::DnsResponder::Mode::serverFailure);
    ASSERT_TRUE(silent.ok() && failing.ok());
    const std::vector<dns::Server> servers = {
        {"127.0.0.1", silent.port()}, {"127.0.0.1", failing.port()}, {"127.0.0.1", dnsServer.port()}};

    const auto start = Clock::now();
    // The last argument bounds each wait here. The silent server costs two 100 ms waits, the
    // server-failure reply moves on after one query, and the third server answers, far inside the
    // 5 s deadline.
    auto found = dns::lookupIPv4("Multi.Test", servers, nullptr, Clock::now() + 5s, {100ms});
    ASSERT_TRUE(found) << found.errorText();
    EXPECT_EQ(*found, (std::vector<std::string>{"127.0.0.1", "127.0.0.2"}));
    EXPECT_EQ(silent.queries(), 2) << "a silent server gets the query twice";
    EXPECT_EQ(failing.queries(), 1);
    EXPECT_LT(since(start), 2s);
}

TEST_F(ProbeTest, ResolverMovesOnFromAClosedPort) {
    // A port that was just free: nothing listens there, so the host reports it unreachable.
    auto closed = platform::bindLoopbackUdp(0);
    ASSERT_TRUE(closed);
    const std::uint16_t closedPort = (*closed)->port();
    closed->reset();
    [[maybe_unused]] const auto start = Clock::now();
    // Each attempt may wait 2000 ms. Two waited attempts on the closed port would take 4 s, still
    // inside the 5 s deadline, so the second server answers on every platform. Only the Linux time
    // bound shows that the port was given up at once.
    auto found = dns::lookupIPv4(kHost, {{"127.0.0.1", closedPort}, {"127.0.0.1", dnsServer.port()}}, nullptr,
                                 Clock::now() + 5s, {2000ms});
    ASSERT_TRUE(found) << found.errorText();
    EXPECT_EQ(*found, std::vector<std::string>{"127.0.0.1"});
#ifndef _WIN32
    // Linux reports the unreachable port at once (Wine does not, and the server's two attempts run out).
    EXPECT_LT(since(start), 1500ms) << "the closed port was waited for instead of given up at once";
#endif
}

// `later` knows gone.test, but the first server's "no such host" is final, so `later` is never
// asked.
TEST_F(ProbeTest, ResolverStopsAtADefiniteAnswer) {
    test::DnsResponder later;
    later.add("gone.test", {"127.0.0.9"});
    auto missing = dns::lookupIPv4("gone.test", {{"127.0.0.1", dnsServer.port()}, {"127.0.0.1", later.port()}},
                                   nullptr, Clock::now() + 5s);
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.errorText().find("no such host"), std::string::npos) << missing.errorText();
    EXPECT_EQ(later.queries(), 0);
}

// The 300 ms deadline is shorter than the 1000 ms attempt, so the deadline ends the lookup during
// its first wait, and the error names a timeout.
TEST_F(ProbeTest, ResolverGivesUpAtTheDeadline) {
    test::DnsResponder silent(test::DnsResponder::Mode::silent);
    const auto start = Clock::now();
    auto found = dns::lookupIPv4(kHost, {{"127.0.0.1", silent.port()}, {"127.0.0.1", silent.port()}}, nullptr,
                                 Clock::now() + 300ms, {1000ms});
    ASSERT_FALSE(found);
    EXPECT_NE(found.errorText().find("timeout"), std::string::npos) << found.errorText();
    EXPECT_LT(since(start), 1s);
}

// An address literal is returned as it is, so an empty server list is enough.
TEST_F(ProbeTest, ResolverNeedsNoServerForAnAddress) {
    auto found = dns::lookupIPv4("192.0.2.7", {}, nullptr, Clock::now() + 1s);
    ASSERT_TRUE(found) << found.errorText();
    EXPECT_EQ(*found, std::vector<std::string>{"192.0.2.7"});
}

// One hook call means one socket: the first server answers, so no other socket is opened.
TEST_F(ProbeTest, ResolverSocketsGoThroughTheHook) {
    CountingHook counting;
    auto found = dns::lookupIPv4(kHost, direct.resolvers, counting.hook(), Clock::now() + 5s);
    ASSERT_TRUE(found) << found.errorText();
    EXPECT_EQ(*counting.calls, 1);

    CountingHook failing;
    failing.failure = "hook refused";
    auto refused = dns::lookupIPv4(kHost, direct.resolvers, failing.hook(), Clock::now() + 5s);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.errorText().find("hook refused"), std::string::npos) << refused.errorText();
    // The count of 1 comes from the first lookup only, because the refused socket sent nothing.
    EXPECT_EQ(dnsServer.queries(), 1) << "no query leaves a socket the hook refused";
}

// ---- the direct client ----------------------------------------------------------------------------------

TEST_F(ProbeTest, DirectClientResolvesItselfAndClosesItsConnection) {
    test::ScriptedHttpServer server(answer(200, {}, "hello"));
    ASSERT_TRUE(server.ok());
    // Uses the fixture's settings, so the name is resolved by the client through the test resolver
    // and sockets stay unbound.
    const DirectHTTPClient client(5s, direct);
    platform::HttpRequest request;
    request.url = urlOf(server, "/page?q=1");
    auto response = client.fetch(request, 1024);
    ASSERT_TRUE(response) << response.errorText();
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, "hello");
    // A single query: the client resolves the host once for the exchange.
    EXPECT_EQ(dnsServer.queries(), 1);

    // The request heads exactly as the server received them, one for each connection.
    const auto heads = server.heads();
    ASSERT_EQ(heads.size(), 1u);
    const auto lines = split(heads[0], '\n');
    // The request line carries the path with its query string and not the full URL.
    EXPECT_EQ(trimAsciiSpace(lines[0]), "GET /page?q=1 HTTP/1.1");
    const std::string head = asciiLower(heads[0]);
    // The Host header keeps the port because it is not the default one; the head is lower-cased
    // first, so the letter case of header names does not matter.
    EXPECT_NE(head.find("host: probe.test:" + std::to_string(server.port())), std::string::npos) << heads[0];
    EXPECT_NE(head.find("connection: close"), std::string::npos) << heads[0];
    EXPECT_EQ(head.find("proxy-"), std::string::npos) << heads[0];
}

TEST_F(ProbeTest, DirectClientReturnsRedirectsWithoutFollowingThem) {
    test::ScriptedHttpServer server;
    // Scripted after construction because the Location header needs the port, which exists only
    // once the server runs.
    server.script({answer(302, {"Location: http://probe.test:" + std::to_string(server.port()) + "/elsewhere"})});
    const DirectHTTPClient client(5s, direct);
    platform::HttpRequest request;
    request.url = urlOf(server, "/");
    request.followRedirects = true;  // the direct client never follows
    auto response = client.fetch(request, 1024);
    ASSERT_TRUE(response) << response.errorText();
    EXPECT_EQ(response->status, 302);
    // One connection shows that the redirect target was never requested.
    EXPECT_EQ(server.connections(), 1);
}

TEST_F(ProbeTest, LoopbackDestinationsAreLeftUnbound) {
    test::ScriptedHttpServer server(answer(204));
    platform::HttpRequest request;
    request.url = urlOf(server, "/generate_204", "127.0.0.1");
    // With an address literal there is no DNS socket, so the hook sees only the connection socket:
    // 0 calls when loopback is left unbound, 1 when it is bound.
    for (const bool bindLoopback : {false, true}) {
        CountingHook counting;
        auto settings = hooked(counting);
        settings.bindLoopback = bindLoopback;
        auto response = DirectHTTPClient(5s, settings).fetch(request, 16);
        ASSERT_TRUE(response) << response.errorText();
        EXPECT_EQ(*counting.calls, bindLoopback ? 1 : 0);
    }
}

TEST_F(ProbeTest, DirectClientSocketsGoThroughTheHook) {
    test::ScriptedHttpServer server(answer(204));
    CountingHook counting;
    // The interface is looked up when the client is built: boundInterface reports the index 1
    // given by the `hooked` settings.
    const DirectHTTPClient client(5s, hooked(counting));
    EXPECT_EQ(client.boundInterface(), 1u);
    platform::HttpRequest request;
    request.url = urlOf(server);
    auto response = client.fetch(request, 16);
    ASSERT_TRUE(response) << response.errorText();
    EXPECT_EQ(response->status, 204);
    EXPECT_EQ(*counting.calls, 2) << "one socket for the DNS query, one for the connection";

    // With an address there is no query; a failing hook fails the exchange with its own error.
    CountingHook failing;
    failing.failure = "hook refused the socket";
    request.url = urlOf(server, "/generate_204", "127.0.0.1");
    // The failing hook refuses the connection socket, so no TCP connection reaches the server.
    auto refused = DirectHTTPClient(5s, hooked(failing)).fetch(request, 16);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.errorText(), "hook refused the socket");
    // One call: the address needs no DNS socket, and the exchange stops at the first refusal.
    EXPECT_EQ(*failing.calls, 1);
    // Still the one connection of the first fetch.
    EXPECT_EQ(server.connections(), 1);
}

TEST_F(ProbeTest, DirectClientEndsTheWholeExchangeAtItsTimeOut) {
    test::ScriptedHttpServer server(hang());
    const auto start = Clock::now();
    platform::HttpRequest request;
    request.url = urlOf(server);
    // The 700 ms time-out covers the whole exchange. The bounds of 600 ms and 3 s show that the
    // client waited for roughly its time-out, neither failing at once nor hanging on.
    auto response = DirectHTTPClient(700ms, direct).fetch(request, 16);
    EXPECT_FALSE(response);
    EXPECT_GE(since(start), 600ms);
    EXPECT_LT(since(start), 3s);
}

TEST_F(ProbeTest, DirectClientFailsForUnknownHosts) {
    platform::HttpRequest request;
    request.url = "http://unknown.test/";
    // unknown.test is not registered, so the test resolver denies it and the client reports the
    // resolver's "no such host" text.
    auto response = DirectHTTPClient(2s, direct).fetch(request, 16);
    ASSERT_FALSE(response);
    EXPECT_NE(response.errorText().find("no such host"), std::string::npos) << response.errorText();
}

// ---- request and reachable ------------------------------------------------------------------------------

TEST_F(ProbeTest, RequestCountsAnyResponse) {
    // A fresh server for each status: any status, redirects and errors included, counts as a
    // response.
    for (int status : {204, 200, 301, 302, 404, 500}) {
        test::ScriptedHttpServer server(answer(status, {"Location: /x"}, "body"));
        EXPECT_TRUE(request(urlOf(server), direct, 2s)) << status;
    }
}

TEST_F(ProbeTest, RequestFailsWithoutAResponse) {
    // Four ways to get no response: closed without an answer, silent past a 500 ms time-out, a
    // name that does not resolve, and a port whose server was destroyed after its URL was taken.
    test::ScriptedHttpServer closing(closeWithoutAnswer());
    EXPECT_FALSE(request(urlOf(closing), direct, 2s));
    test::ScriptedHttpServer hanging(hang());
    EXPECT_FALSE(request(urlOf(hanging), direct, 500ms));
    EXPECT_FALSE(request("http://unknown.test/", direct, 2s));
    auto gone = std::make_unique<test::ScriptedHttpServer>();
    const std::string goneUrl = urlOf(*gone);
    gone.reset();
    EXPECT_FALSE(request(goneUrl, direct, 2s));
}

TEST_F(ProbeTest, ReachableTriesTwice) {
    test::ScriptedHttpServer server(answer(204));
    // The scripted close is used for the first connection, and the 204 given at construction
    // answers the second, as the connection count below shows.
    server.script({closeWithoutAnswer()});
    EXPECT_TRUE(reachable(urlOf(server), direct, 2s));
    EXPECT_EQ(server.connections(), 2);

    test::ScriptedHttpServer failing(closeWithoutAnswer());
    EXPECT_FALSE(reachable(urlOf(failing), direct, 2s));
    // Two failed attempts and no third.
    EXPECT_EQ(failing.connections(), 2);

    test::ScriptedHttpServer first(answer(204));
    EXPECT_TRUE(reachable(urlOf(first), direct, 2s));
    // A first success ends the attempts.
    EXPECT_EQ(first.connections(), 1);
}

// ---- DetectNetworkMode ----------------------------------------------------------------------------------

class DetectTest : public ProbeTest {
protected:
    // 600 ms is the time-out of each attempt. With simulateWhitelist off, the open-internet probe
    // runs, and all probes belong to the fixture's task group.
    ProbeSettings settings(const std::string& openUrl, const std::string& allowlistUrl) {
        ProbeSettings probe;
        probe.openUrl = openUrl;
        probe.allowlistUrl = allowlistUrl;
        probe.simulateWhitelist = false;
        probe.timeout = 600ms;
        probe.direct = direct;
        probe.tasks = &tasks;
        return probe;
    }

    // A URL where nothing answers: its name does not exist.
    const std::string nowhere = "http://unknown.test/";
    // Owns the probes; a probe still running at the end of a test ends soon after that test's servers stop.
    TaskGroup tasks;
};

TEST_F(DetectTest, OpenInternetIsNormalWithoutWaitingForTheAllowListProbe) {
    auto portal = std::make_unique<test::ScriptedHttpServer>(hang());
    test::ScriptedHttpServer open(answer(204));
    TaskGroup probes;
    // The portal hangs but the probe time-out is 3 s. A result in under 2 s shows that the
    // open-internet answer decided at once and the allow-list probe was left running.
    auto probe = settings(urlOf(open), urlOf(*portal, "/"));
    probe.timeout = 3s;
    // A group of the test's own, so that joinAll below waits only for this test's probes.
    probe.tasks = &probes;
    const auto start = Clock::now();
    EXPECT_EQ(DetectNetworkMode(probe), NetworkMode::NORMAL);
    EXPECT_LT(since(start), 2s) << "the hanging allow-list probe was awaited";
    // Waits until the abandoned probe has connected, so that the portal is stopped while it is
    // still running.
    ASSERT_TRUE(test::waitUntil([&] { return portal->connections() == 1; }, 3s));
    // The abandoned probe still belongs to its group, which ends it once the portal is gone.
    portal.reset();
    probes.joinAll();
    // The join ends well before the 3 s probe time-out would have ended the probe.
    EXPECT_LT(since(start), 2500ms);
}

TEST_F(DetectTest, OnlyThePortalIsWhitelist) {
    test::ScriptedHttpServer portal(answer(200, {}, "<html></html>"));
    // The open URL fails to resolve and the portal answers, which gives WHITELIST.
    EXPECT_EQ(DetectNetworkMode(settings(nowhere, urlOf(portal, "/"))), NetworkMode::WHITELIST);
}

TEST_F(DetectTest, ARedirectingPortalIsReachable) {
    test::ScriptedHttpServer portal(answer(302, {"Location: https://portal.test/login"}));
    test::ScriptedHttpServer open(closeWithoutAnswer());
    // The portal's 302 counts as reachable even though its target is never fetched.
    EXPECT_EQ(DetectNetworkMode(settings(urlOf(open), urlOf(portal, "/"))), NetworkMode::WHITELIST);
    EXPECT_EQ(open.connections(), 2) << "the open-internet probe is tried twice";
}

TEST_F(DetectTest, NeitherIsOfflineWithinTwoAttemptsEach) {
    test::ScriptedHttpServer open(hang());
    test::ScriptedHttpServer portal(hang());
    const auto start = Clock::now();
    EXPECT_EQ(DetectNetworkMode(settings(urlOf(open), urlOf(portal, "/"))), NetworkMode::OFFLINE);
    // Two attempts of 600 ms each, the probes side by side.
    EXPECT_LT(since(start), 2500ms);
    // Each side makes the two attempts that reachable allows, and no more.
    EXPECT_EQ(open.connections(), 2);
    EXPECT_EQ(portal.connections(), 2);
}

// Both servers would answer, but simulation never reports NORMAL. Without the allow-list the
// result falls to OFFLINE.
TEST_F(DetectTest, SimulatedWhitelistIsNeverNormal) {
    test::ScriptedHttpServer open(answer(204));
    test::ScriptedHttpServer portal(answer(200));
    auto probe = settings(urlOf(open), urlOf(portal, "/"));
    probe.simulateWhitelist = true;
    EXPECT_EQ(DetectNetworkMode(probe), NetworkMode::WHITELIST);
    probe.allowlistUrl = nowhere;
    EXPECT_EQ(DetectNetworkMode(probe), NetworkMode::OFFLINE);
    // Joined first, so that a probe still running cannot connect after the count is read.
    tasks.joinAll();
    EXPECT_EQ(open.connections(), 0) << "the open-internet probe is not made";
}

TEST_F(DetectTest, WorksWithTheProcessWideTaskGroup) {
    test::ScriptedHttpServer open(answer(204));
    test::ScriptedHttpServer portal(answer(200));
    auto probe = settings(urlOf(open), urlOf(portal, "/"));
    // Without a group of their own, the probes run in the process-wide task group.
    probe.tasks = nullptr;
    EXPECT_EQ(DetectNetworkMode(probe), NetworkMode::NORMAL);
    // Let the dropped allow-list probe finish while its server still runs.
    EXPECT_TRUE(test::waitUntil([&] { return portal.connections() == 1; }, 3s));
}

// The deployment flag is a string, and only the exact text "true" turns simulation on.
TEST(ProbeSettings, DefaultsAreTheBuildsValues) {
    const ProbeSettings defaults;
    EXPECT_EQ(defaults.openUrl, deployment::kProbeOpenUrl);
    EXPECT_EQ(defaults.allowlistUrl, deployment::kProbeAllowlistUrl);
    EXPECT_EQ(defaults.simulateWhitelist, std::string(deployment::kSimulateWhitelist) == "true");
    EXPECT_EQ(defaults.timeout, 5s);
    EXPECT_EQ(defaults.tasks, nullptr);
}

// ---- the system's routes and binding --------------------------------------------------------------------

TEST(PhysicalInterface, IsOneOfTheSystemsUsableDefaultRoutes) {
    auto routes = platform::readDefaultRoutes();
    ASSERT_TRUE(routes) << routes.errorText();
    // physicalInterface must make the same choice as selectPhysicalInterface on the routes just
    // read; that chosen interface is never the tunnel adapter.
    const auto found = physicalInterface();
    EXPECT_EQ(found, selectPhysicalInterface(*routes));
    if (!found) GTEST_SKIP() << "this machine has no usable default route";
    const auto name = platform::interfaceName(*found);
    ASSERT_TRUE(name) << "interface " << *found;
    EXPECT_NE(*name, kTunnelAdapterName);
}

#ifdef __linux__
// The default routes of the main table as the kernel lists them in /proc/net/route: name and metric.
std::vector<std::pair<std::string, std::uint32_t>> procDefaultRoutes() {
    // Each data line of /proc/net/route gives, in order, the interface, destination, gateway,
    // flags, reference count, use, metric and mask; destination and mask are hex text, and the
    // metric is decimal.
    std::vector<std::pair<std::string, std::uint32_t>> routes;
    std::ifstream in("/proc/net/route");
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string name, destination, gateway, flags, references, use, mask;
        std::uint32_t metric = 0;
        // Lines without all eight fields are skipped.
        if (!(fields >> name >> destination >> gateway >> flags >> references >> use >> metric >> mask)) continue;
        // A default route has a destination and a mask that are both zero.
        if (destination == "00000000" && mask == "00000000") routes.emplace_back(name, metric);
    }
    return routes;
}

TEST(PhysicalInterface, FindsTheDefaultRoutesInterfaceOnLinux) {
    auto expected = procDefaultRoutes();
    auto routes = platform::readDefaultRoutes();
    ASSERT_TRUE(routes) << routes.errorText();
    // Same count and same order as the kernel's listing; on Linux no interface metric is reported.
    ASSERT_EQ(routes->size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ((*routes)[i].interfaceName, expected[i].first);
        EXPECT_EQ((*routes)[i].routeMetric, expected[i].second);
        EXPECT_FALSE((*routes)[i].interfaceMetric);
    }
    // The expected choice is the lowest route metric among the interfaces that are up, leaving out
    // the tunnel adapter. For example, eth0 at 100 and wlan0 at 600 give eth0; on a tie, the
    // strict < keeps the route listed first.
    std::optional<std::string> best;
    std::uint32_t bestMetric = 0;
    for (const auto& route : *routes) {
        if (route.interfaceUp && route.interfaceName != kTunnelAdapterName && (!best || route.routeMetric < bestMetric)) {
            best = route.interfaceName;
            bestMetric = route.routeMetric;
        }
    }
    if (!best) GTEST_SKIP() << "this machine has no default route over an interface that is up";
    const auto found = physicalInterface();
    ASSERT_TRUE(found);
    EXPECT_EQ(platform::interfaceName(*found), best);
}

// Bound to the loopback interface the client reaches 127.0.0.1; bound to the physical interface it cannot,
// which shows that the binding holds for the DNS query and the connection alike.
TEST_F(ProbeTest, BindingToAnInterfaceDecidesWhereSocketsGo) {
    test::ScriptedHttpServer server(answer(204));
    DirectSettings loopback = direct;
    loopback.bindLoopback = true;
    // Scans indexes 1 to 63 for the interface named "lo".
    loopback.findInterface = [] {
        for (std::uint32_t index = 1; index < 64; ++index)
            if (platform::interfaceName(index) == "lo") return std::optional<std::uint32_t>(index);
        return std::optional<std::uint32_t>();
    };
    ASSERT_TRUE(loopback.findInterface());
    // Bound to lo, both the DNS query to the test resolver and the connection reach 127.0.0.1.
    EXPECT_TRUE(request(urlOf(server), loopback, 2s));

    const auto physical = physicalInterface();
    if (!physical) GTEST_SKIP() << "this machine has no physical interface";
    DirectSettings outside = direct;
    outside.bindLoopback = true;
    outside.findInterface = [physical] { return physical; };
    // By name, the DNS query is bound to the physical interface and cannot reach the local
    // resolver.
    EXPECT_FALSE(request(urlOf(server), outside, 1s));
    // By address there is no query, so this failure comes from the bound connection itself.
    EXPECT_FALSE(request(urlOf(server, "/generate_204", "127.0.0.1"), outside, 1s));
    // Only the loopback-bound request arrived.
    EXPECT_EQ(server.connections(), 1);
}
#endif

TEST(BindControl, BindsASocketToTheFoundInterface) {
    // A live loopback UDP port to dial; the test checks only that binding the socket to the
    // physical interface succeeds.
    auto responder = platform::bindLoopbackUdp(0);
    ASSERT_TRUE(responder) << responder.errorText();
    const auto found = physicalInterface();
    if (!found) GTEST_SKIP() << "this machine has no physical interface";
    auto socket = platform::dialUdp("127.0.0.1", (*responder)->port(), platform::bindControl(*found));
    ASSERT_TRUE(socket) << socket.errorText();
}

TEST(BindControl, FailsForAnInterfaceThatDoesNotExist) {
    // Uses an index that no interface is expected to have, so the bind fails and the error names
    // the binding step.
    auto socket = platform::dialUdp("127.0.0.1", 53, platform::bindControl(0x7FFFFFF0u));
    ASSERT_FALSE(socket);
    EXPECT_NE(socket.errorText().find("bind to interface"), std::string::npos) << socket.errorText();
}

}  // namespace
}  // namespace korvante::core
