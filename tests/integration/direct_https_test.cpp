// The direct client over real TLS against the test cloud: its own resolver answers for "localhost", the
// connection goes to that address, and the certificate is still checked against the host name.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "common/strings.h"
#include "core/probe.h"
#include "probe_servers.h"
#include "test_cloud.h"

namespace korvante::core {
namespace {

using namespace std::chrono_literals;

class DirectHttpsTest : public test::CloudTest {
protected:
    void SetUp() override {
        CloudTest::SetUp();
        // A fatal failure in CloudTest::SetUp leaves no usable cloud, so the DNS setup below is
        // skipped.
        if (HasFatalFailure()) return;
        ASSERT_TRUE(dnsServer.ok());
        dnsServer.add("localhost", {"127.0.0.1"});
        direct.resolvers = {{"127.0.0.1", dnsServer.port()}};
        // The plain settings report no interface. The first test replaces this with interface 1 so
        // that its bind hook is used.
        direct.findInterface = [] { return std::nullopt; };
    }

    Result<platform::HttpResponse> get(const std::string& url, const DirectSettings& settings) const {
        platform::HttpRequest request;
        request.url = url;
        // A new client is built for every call, with a 10 s limit and the body capped at 4096
        // bytes.
        return DirectHTTPClient(10s, settings).fetch(request, 4096);
    }

    test::DnsResponder dnsServer;
    DirectSettings direct;
};

TEST_F(DirectHttpsTest, ReachesTheServerThroughItsOwnResolverAndClosesTheConnection) {
    ASSERT_TRUE(cloud->rule({{"path", "/generate_204"}, {"status", 204}, {"body", ""}}));
    // The counter is shared through a pointer because the settings and their hooks are copies of
    // these lambdas, and all copies must count into one place. It is atomic in case a hook runs on
    // another thread.
    auto calls = std::make_shared<std::atomic<int>>(0);
    DirectSettings hooked = direct;
    hooked.bindLoopback = true;
    hooked.findInterface = [] { return std::optional<std::uint32_t>(1); };
    // The bind hook receives the interface index and returns a socket hook. Each socket the client
    // opens passes through it and adds one to the count.
    hooked.bind = [calls](std::uint32_t) -> platform::SocketHook {
        return [calls](platform::NativeSocket) -> Result<void> {
            ++*calls;
            return {};
        };
    };
    auto response = get(cloud->url() + "/generate_204", hooked);
    ASSERT_TRUE(response) << response.errorText();
    EXPECT_EQ(response->status, 204);
    // A single query to the local responder shows that the name was resolved there.
    EXPECT_EQ(dnsServer.queries(), 1);
    EXPECT_EQ(*calls, 2) << "the DNS socket and the connection";

    auto seen = cloud->requests();
    ASSERT_TRUE(seen) << seen.errorText();
    ASSERT_EQ(seen->size(), 1u);
    bool closes = false;
    // The recorded header names are compared without regard to case. If the header appears more
    // than once, the last Connection value decides.
    for (const auto& [name, value] : (*seen)[0]["headers"].items()) {
        if (equalsIgnoringAsciiCase(name, "Connection")) closes = equalsIgnoringAsciiCase(value.get<std::string>(), "close");
        // A direct exchange must carry no proxy headers.
        EXPECT_FALSE(startsWithIgnoringAsciiCase(name, "Proxy-")) << name;
    }
    EXPECT_TRUE(closes);
}

TEST_F(DirectHttpsTest, ReturnsRedirects) {
    // The rule gives a location and no status, and the cloud answers it with a 302.
    ASSERT_TRUE(cloud->rule({{"path", "/"}, {"location", cloud->url() + "/generate_204"}}));
    auto response = get(cloud->url() + "/", direct);
    ASSERT_TRUE(response) << response.errorText();
    EXPECT_EQ(response->status, 302);
    auto seen = cloud->requests();
    ASSERT_TRUE(seen);
    // Only one request was recorded, so the client returned the redirect without following it.
    EXPECT_EQ(seen->size(), 1u);
    EXPECT_TRUE(request(cloud->url() + "/", direct, 5s)) << "a redirect counts as a response";
}

TEST_F(DirectHttpsTest, ChecksTheCertificateAgainstTheHostName) {
    for (const auto& url : {cloud->selfSignedUrl(), cloud->wrongHostUrl()}) {
        auto response = get(url + "/generate_204", direct);
        ASSERT_FALSE(response) << url;
        // An error that does not start with "dns:" shows the name resolved and the refusal came
        // later, from the certificate check.
        EXPECT_FALSE(startsWith(response.errorText(), "dns:")) << response.errorText();
    }
    EXPECT_FALSE(request(cloud->selfSignedUrl() + "/generate_204", direct, 5s));
}

TEST_F(DirectHttpsTest, DetectsTheOpenInternet) {
    ProbeSettings probe;
    probe.openUrl = cloud->url() + "/generate_204";
    probe.allowlistUrl = cloud->url() + "/";
    // With the simulation off, the mode comes from the real fetches of both URLs.
    probe.simulateWhitelist = false;
    probe.direct = direct;
    TaskGroup tasks;
    probe.tasks = &tasks;
    // The open URL answers, so the result is NORMAL. Once the open URL fails its certificate check
    // while the allowlist URL still answers, the result is WHITELIST.
    EXPECT_EQ(DetectNetworkMode(probe), NetworkMode::NORMAL);
    probe.openUrl = cloud->selfSignedUrl() + "/generate_204";
    EXPECT_EQ(DetectNetworkMode(probe), NetworkMode::WHITELIST);
    // Waits for any tasks the detection started before `tasks` goes out of scope.
    tasks.joinAll();
}

}  // namespace
}  // namespace korvante::core
