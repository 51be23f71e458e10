// The engine configuration document against a real proxy engine: Debian's v2ray 4.34 run through
// tools/v2ray-shim, which rewrites only what that older core refuses. Every process and server is started
// and stopped here, on loopback addresses only.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "common/base64.h"
#include "common/json.h"
#include "core/config.h"
#include "core/links.h"
#include "core/tables.h"
#include "files.h"
#include "loopback.h"
#include "store/settings.h"
#include "temp_dir.h"

namespace korvante {
namespace {

using namespace std::chrono_literals;
using json::Json;
using Plain = nlohmann::json;

constexpr const char* kUuid = "6f1c9a52-3c1e-4f4e-9a8b-1f0e2d3c4b5a";

std::vector<std::string> engineEnvironment() { return {std::string("V2RAY=") + KORVANTE_V2RAY}; }

class EngineConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::string(KORVANTE_V2RAY).empty() || !std::filesystem::exists(KORVANTE_V2RAY))
            GTEST_SKIP() << "v2ray is not installed (scripts/setup.sh installs it)";
    }

    // `v2ray -test` through the shim, with the document on standard input.
    test::Completed validate(const std::string& document) {
        return test::runWithInput({KORVANTE_V2RAY_SHIM, "-test"}, document, dir_.path(), 60s, engineEnvironment());
    }

    test::TempDir dir_;
};

core::Outbound parseLink(const std::string& link) {
    auto outbounds = core::ParseKey(link);
    EXPECT_TRUE(outbounds.ok()) << link << ": " << (outbounds ? "" : outbounds.errorText());
    return outbounds ? outbounds->front() : Json::object();
}

// Share links of every kind the old core can serve. None of these servers is contacted by `-test`.
std::vector<std::string> oldCoreLinks() {
    const std::string vmess = R"({"v":"2","ps":"vmess","add":"127.0.0.2","port":"10003","id":")" +
                              std::string(kUuid) + R"(","aid":"0","scy":"auto","net":"ws","path":"/vm","tls":""})";
    return {
        std::string("vless://") + kUuid + "@127.0.0.2:10001?type=tcp&security=none#vless-tcp",
        std::string("vless://") + kUuid + "@127.0.0.2:10002?type=ws&path=%2Fws&host=cdn.example&security=none#vless-ws",
        "vmess://" + base64::encode(vmess),
        "trojan://secret@127.0.0.2:10004?security=tls&sni=trojan.example#trojan",
        "ss://" + base64::encode("aes-256-gcm:secret", base64::Alphabet::Url, false) + "@127.0.0.2:10005#ss",
    };
}

std::string flowLink() {
    return std::string("vless://") + kUuid +
           "@127.0.0.2:10006?type=tcp&security=tls&sni=vision.example&flow=xtls-rprx-vision#vision";
}

const store::DNSProvider& provider(const std::string& id) {
    for (const auto& p : store::dnsProviders())
        if (p.ID == id) return p;
    return store::dnsProviders().front();
}

struct Settings {
    const char* name;
    bool pair;
    bool ipv6;
    bool whitelist;
    bool doh;          // the service's DoH provider, else a plain one
    bool muxWithFlow;  // Mux on and a link with a flow among the links
    bool lists;        // non-empty block, direct and program lists
};

// The inputs as the connect sequence assembles them: the first link is the main one, the second the pair;
// every link has a check inbound; the three special routes ride the second, third and fourth links.
core::ConfigInput assemble(const Settings& s) {
    auto links = oldCoreLinks();
    if (s.muxWithFlow) links.insert(links.begin() + 1, flowLink());
    core::ConfigInput in;
    in.Main = parseLink(links[0]);
    if (s.pair) in.Pair = parseLink(links[1]);
    for (std::size_t j = 0; j < links.size(); ++j)
        in.Checks.push_back({20000 + static_cast<int>(j), j == 0 ? std::nullopt : std::optional(parseLink(links[j]))});
    in.CheckUser = "checker";
    in.CheckPass = "p4ss";
    in.Routes = {{"check-1", core::russiaDomains(), {}, s.whitelist, true},
                 {"check-2", core::geminiDomains(), {}, false, true},
                 {"check-3", core::aiDomains(), {}, false, true}};
    if (s.lists) {
        in.DirectCIDRs = store::defaultDirectCIDRs();
        if (!s.whitelist) in.DirectCIDRs.push_back(std::string(provider("KORVANTE").Doh->IP) + "/32");
        in.DirectDomains = {"bank.example"};
        in.DirectDomains.insert(in.DirectDomains.end(), core::alwaysDirectDomains().begin(),
                                core::alwaysDirectDomains().end());
        in.DirectApps = {"steam.exe", "C:\\Games\\game.exe"};
        in.Blocked = store::defaultBlockedDomains();
    }
    const auto& dns = provider(s.doh ? "KORVANTE" : "GOOGLE");
    in.DNSServers = dns.Servers;
    in.DoH = dns.Doh;
    in.IPv6 = s.ipv6;
    in.Mux = s.muxWithFlow;
    in.Whitelist = s.whitelist;
    return in;
}

TEST_F(EngineConfigTest, OldCoreAcceptsTheDocumentForEverySettingsRow) {
    const Settings rows[] = {
        // name                          pair   ipv6   white  doh    mux    lists
        {"plain minimum",                false, false, false, false, false, false},
        {"pair, IPv6, mux with flow",    true,  true,  false, false, true,  true},
        {"DoH with IPv6",                false, true,  false, true,  false, true},
        {"pair, DoH, IPv4 only, mux",    true,  false, false, true,  true,  false},
        {"whitelist, everything on",     true,  true,  true,  true,  true,  true},
        {"whitelist, plain, empty",      false, false, true,  false, false, false},
        {"mux with flow, lists",         false, false, false, false, true,  true},
        {"pair, IPv6, DoH, empty lists", true,  true,  false, true,  false, false},
    };
    for (const auto& row : rows) {
        const auto document = core::BuildConfig(assemble(row));
        const auto result = validate(document);
        EXPECT_EQ(result.exitCode, 0) << row.name << "\n" << result.out << result.err;
        EXPECT_NE(result.out.find("Configuration OK"), std::string::npos) << row.name << "\n" << result.out;
    }
}

TEST_F(EngineConfigTest, OldCoreRefusesABrokenDocument) {
    // The acceptance above means something only if the core really checks: an unknown protocol fails.
    auto in = assemble({"broken", false, false, false, false, false, false});
    in.Main["protocol"] = "no-such-protocol";
    const auto result = validate(core::BuildConfig(in));
    EXPECT_NE(result.exitCode, 0) << result.out;
}

// What the shim may change: the tun inbound, rules with "process", the rule type, and "quic" sniffing.
TEST_F(EngineConfigTest, ShimRewritesOnlyWhatTheOldCoreRefuses) {
    auto in = assemble({"rich", true, true, true, true, true, true});
    in.Routes.push_back({"check-2", {"app.example"}, {"app.exe"}, true, false});
    const auto document = core::BuildConfig(in);
    const auto printed =
        test::runWithInput({KORVANTE_V2RAY_SHIM, "--print"}, document, dir_.path(), 30s, engineEnvironment());
    ASSERT_EQ(printed.exitCode, 0) << printed.err;

    Plain expected = Plain::parse(document);
    Plain inbounds = Plain::array();
    for (auto inbound : expected["inbounds"]) {
        if (inbound["protocol"] == "tun") continue;
        inbounds.push_back(inbound);
    }
    expected["inbounds"] = inbounds;
    Plain rules = Plain::array();
    for (auto rule : expected["routing"]["rules"]) {
        if (rule.contains("process")) continue;
        rule["type"] = "field";
        rules.push_back(rule);
    }
    expected["routing"]["rules"] = rules;
    EXPECT_EQ(Plain::parse(printed.out), expected) << Plain::diff(expected, Plain::parse(printed.out)).dump(2);

    // The document really had all four things to rewrite.
    EXPECT_NE(document.find("\"tun\""), std::string::npos);
    EXPECT_NE(document.find("\"quic\""), std::string::npos);
    EXPECT_NE(document.find("\"process\""), std::string::npos);
}

// A local VLESS server (security none) on 127.0.0.2 with an access log, for the traffic test.
std::string vlessServerDocument(int port, const std::filesystem::path& accessLog) {
    Json server = Json::object();
    server["log"] = {{"loglevel", "warning"}, {"access", accessLog.string()}};
    server["inbounds"] = Json::array({{{"listen", "127.0.0.2"},
                                       {"port", port},
                                       {"protocol", "vless"},
                                       {"settings", {{"clients", Json::array({{{"id", kUuid}}})}, {"decryption", "none"}}},
                                       {"streamSettings", {{"network", "tcp"}, {"security", "none"}}}}});
    server["outbounds"] = Json::array({{{"protocol", "freedom"}}});
    return json::compact(server);
}

std::string probeRequest(int httpPort, const std::string& user, const std::string& pass) {
    const auto target = "127.0.0.1:" + std::to_string(httpPort);
    return "GET http://" + target + "/generate_204 HTTP/1.1\r\nHost: " + target +
           "\r\nProxy-Authorization: Basic " + base64::encode(user + ":" + pass) + "\r\nConnection: close\r\n\r\n";
}

TEST_F(EngineConfigTest, CheckInboundCarriesTrafficThroughTheVlessServer) {
    test::Http204Server http;
    ASSERT_NE(http.port(), 0);

    const int vlessPort = test::freeTcpPort("127.0.0.2");
    ASSERT_NE(vlessPort, 0);
    const auto accessLog = dir_ / "access.log";
    const auto serverConfig = dir_ / "server.json";
    test::writeText(serverConfig, vlessServerDocument(vlessPort, accessLog));
    test::ChildProcess server({{KORVANTE_V2RAY, "-config", serverConfig.string()}, {}, dir_ / "server.out",
                               dir_ / "server.err", {}});
    ASSERT_TRUE(server.started()) << server.error();
    ASSERT_TRUE(test::waitForListener("127.0.0.2", vlessPort, 20s))
        << test::readText(dir_ / "server.out") << test::readText(dir_ / "server.err");

    // The stored link and the inputs the connect sequence would assemble for it, with default settings.
    const std::string link = std::string("vless://") + kUuid + "@127.0.0.2:" + std::to_string(vlessPort) +
                             "?type=tcp&security=none#local";
    const store::Settings settings;
    const int checkPort = test::freeTcpPort();
    ASSERT_NE(checkPort, 0);
    core::ConfigInput in;
    in.Main = parseLink(link);
    in.DirectCIDRs = settings.DirectCIDRList();
    in.DirectDomains = core::alwaysDirectDomains();
    in.Blocked = settings.BlockedList();
    in.DNSServers = settings.DNSProvider().Servers;
    in.DoH = settings.DNSProvider().Doh;
    in.Checks = {{checkPort, std::nullopt}};
    in.CheckUser = "checker";
    in.CheckPass = "Zq8-check-pass";
    in.IPv6 = settings.IPv6On();
    in.Mux = settings.Mux;
    const auto documentPath = dir_ / "client.json";
    test::writeText(documentPath, core::BuildConfig(in));

    test::ChildProcess client({{KORVANTE_V2RAY_SHIM}, documentPath, dir_ / "client.out", dir_ / "client.err",
                               engineEnvironment()});
    ASSERT_TRUE(client.started()) << client.error();
    ASSERT_TRUE(test::waitForListener("127.0.0.1", checkPort, 20s))
        << test::readText(dir_ / "client.out") << test::readText(dir_ / "client.err");

    const auto good = test::exchange("127.0.0.1", checkPort, probeRequest(http.port(), "checker", "Zq8-check-pass"), 10s);
    EXPECT_EQ(test::statusCode(good), 204) << good;
    const auto wrongPass = test::exchange("127.0.0.1", checkPort, probeRequest(http.port(), "checker", "wrong"), 10s);
    EXPECT_EQ(test::statusCode(wrongPass), 407) << wrongPass;
    const auto wrongUser = test::exchange("127.0.0.1", checkPort, probeRequest(http.port(), "other", "Zq8-check-pass"), 10s);
    EXPECT_EQ(test::statusCode(wrongUser), 407) << wrongUser;

    // Only the authorised request reached the HTTP server, and it came through the VLESS server.
    EXPECT_EQ(http.requestLines(), std::vector<std::string>{"GET /generate_204 HTTP/1.1"});
    const auto needle = "accepted tcp:127.0.0.1:" + std::to_string(http.port());
    std::string log;
    for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(100ms)) {
        log = test::readText(accessLog);
        if (log.find(needle) != std::string::npos) break;
    }
    EXPECT_NE(log.find(needle), std::string::npos) << "access log:\n" << log;

    client.stop();
    server.stop();
    EXPECT_FALSE(client.running());
    EXPECT_FALSE(server.running());
    EXPECT_FALSE(test::acceptsConnections("127.0.0.1", checkPort));
}

}  // namespace
}  // namespace korvante
