// The platform HTTPS client against the test cloud over real TLS.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/http.h"
#include "test_cloud.h"

namespace korvante::platform {
namespace {

using json::Json;
using std::chrono::milliseconds;
using test::TestCloud;

// The key appears in the test URLs, so error texts can be searched for it to prove that the
// address was left out.
constexpr const char* kKey = "0b7c6e1a-93d2-4f58-a1c4-7e2d9b3f5a60";

class HttpClientTest : public test::CloudTest {
protected:
    // An ASSERT inside this helper returns only from the helper. The calling test keeps running
    // and is marked failed.
    void rule(const Json& spec) {
        auto set = cloud->rule(spec);
        ASSERT_TRUE(set) << set.errorText();
    }

    // The default limit is 10000 ms. The timeout tests pass a much shorter one.
    HttpRequest get(const std::string& path, milliseconds limit = milliseconds(10000)) const {
        HttpRequest request;
        request.url = cloud->url() + path;
        request.timeLimit = limit;
        return request;
    }

    // The body the cloud sends for a rule with "size": its pattern repeated to that length.
    static std::string pattern(std::size_t size) {
        std::string text;
        while (text.size() < size) text += "0123456789abcdef";
        // For size 20, the loop builds 32 characters and resize cuts them to
        // "0123456789abcdef0123".
        text.resize(size);
        return text;
    }

};

TEST_F(HttpClientTest, ReturnsStatusAndBody) {
    struct Case {
        int status;
        std::string body;
    };
    // Each case replaces the rule on the same path. The 503 case checks that an empty body comes
    // back as an empty string.
    for (const Case& c : {Case{200, "hello"}, Case{404, "missing"}, Case{503, ""}}) {
        rule({{"path", "/status"}, {"status", c.status}, {"body", c.body}});
        auto response = httpFetch(get("/status"), 1024);
        ASSERT_TRUE(response) << response.errorText();
        EXPECT_EQ(response->status, c.status);
        EXPECT_EQ(response->body, c.body);
    }
}

TEST_F(HttpClientTest, PostsBodyWithGivenHeadersAndNothingOfItsOwn) {
    // The cloud answers this path without a rule, returning the heartbeat reply checked below.
    HttpRequest request = get("/api/devices/heartbeat");
    request.method = "POST";
    request.headers = {{"Content-Type", "application/json"}, {"Cache-Control", "no-cache"}};
    request.body = R"({"uuid":"k","device":"d","online":false})";
    auto response = httpFetch(request, 1024);
    ASSERT_TRUE(response) << response.errorText();
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(json::parse(response->body).value(), Json::parse(R"({"revoked":false,"main":true})"));

    auto seen = cloud->requests();
    ASSERT_TRUE(seen);
    ASSERT_EQ(seen->size(), 1u);
    const Json& received = (*seen)[0];
    EXPECT_EQ(received["method"], "POST");
    EXPECT_EQ(received["body"], *request.body);
    EXPECT_EQ(received["headers"].value("Content-Type", ""), "application/json");
    EXPECT_EQ(received["headers"].value("Cache-Control", ""), "no-cache");
    // Only the given headers may arrive: the client adds no User-Agent and no Expect header of its
    // own.
    EXPECT_FALSE(received["headers"].contains("User-Agent"));
    EXPECT_FALSE(received["headers"].contains("Expect"));
}

TEST_F(HttpClientTest, KeepsAtMostTheBodyLimit) {
    rule({{"path", "/big"}, {"size", 300000}});
    // The server sends 300000 bytes. Only the first 1000 are kept, and the fetch still succeeds
    // with status 200.
    auto capped = httpFetch(get("/big"), 1000);
    ASSERT_TRUE(capped) << capped.errorText();
    EXPECT_EQ(capped->status, 200);
    EXPECT_EQ(capped->body, pattern(1000));

    // The cap 1 << 20 = 1048576 is above 300000, so the whole body is kept.
    auto whole = httpFetch(get("/big"), 1 << 20);
    ASSERT_TRUE(whole) << whole.errorText();
    EXPECT_EQ(whole->body, pattern(300000));
}

TEST_F(HttpClientTest, LimitsTheWholeExchange) {
    // Late headers, and headers on time with a late body: both are bounded by the one limit.
    for (const char* delay : {"delay", "body_delay"}) {
        // The server waits 3 before answering, against a limit of 800 ms. The 2500 ms bound on
        // `took` shows the call gave up on the limit instead of waiting for the late data.
        rule({{"path", "/slow"}, {delay, 3}, {"body", "late"}});
        const auto started = std::chrono::steady_clock::now();
        auto response = httpFetch(get("/slow", milliseconds(800)), 1024);
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_FALSE(response) << delay;
        EXPECT_LT(took, milliseconds(2500)) << delay;
    }
}

TEST_F(HttpClientTest, RefusesAnExchangeWithoutLimit) {
    // A limit of zero makes the fetch fail; it is not taken as "no limit".
    auto response = httpFetch(get("/status", milliseconds(0)), 1024);
    ASSERT_FALSE(response);
}

TEST_F(HttpClientTest, FollowsRedirectsOnlyWhenAsked) {
    rule({{"path", "/moved"}, {"location", "/target"}});
    rule({{"path", "/target"}, {"body", "arrived"}});

    // Redirects are not followed by default, so the 302 itself comes back.
    auto kept = httpFetch(get("/moved"), 1024);
    ASSERT_TRUE(kept) << kept.errorText();
    EXPECT_EQ(kept->status, 302);

    HttpRequest follow = get("/moved");
    follow.followRedirects = true;
    auto followed = httpFetch(follow, 1024);
    ASSERT_TRUE(followed) << followed.errorText();
    EXPECT_EQ(followed->status, 200);
    EXPECT_EQ(followed->body, "arrived");
}

TEST_F(HttpClientTest, StreamsBlocksWithAndWithoutAnnouncedLength) {
    constexpr std::size_t size = 300000;
    for (const bool withLength : {true, false}) {
        // Without a Content-Length header, the start callback receives -1 as the length.
        rule({{"path", "/stream"}, {"size", size}, {"content_length", withLength}});
        int starts = 0;
        std::int64_t announced = 0;
        std::string body;
        std::vector<std::size_t> blocks;
        auto done = httpStream(
            get("/stream"),
            [&](int status, std::int64_t length) -> Result<void> {
                ++starts;
                EXPECT_EQ(status, 200);
                // The start callback must run before any block has been appended.
                EXPECT_TRUE(body.empty()) << "the start comes before the first block";
                announced = length;
                return {};
            },
            [&](std::string_view block) -> Result<HttpFlow> {
                blocks.push_back(block.size());
                body.append(block);
                return HttpFlow::more;
            });
        ASSERT_TRUE(done) << done.errorText();
        EXPECT_EQ(starts, 1);
        EXPECT_EQ(announced, withLength ? static_cast<std::int64_t>(size) : -1);
        EXPECT_EQ(body, pattern(size)) << "with length " << withLength;
        for (const auto block : blocks) {
            EXPECT_GT(block, 0u);
            // Every block delivered is non-empty and no larger than kHttpBlockSize.
            EXPECT_LE(block, kHttpBlockSize);
        }
    }
}

TEST_F(HttpClientTest, StartRunsOnceForAnEmptyBody) {
    rule({{"path", "/empty"}, {"status", 204}});
    int starts = 0;
    int blocks = 0;
    auto done = httpStream(
        get("/empty"),
        [&](int status, std::int64_t) -> Result<void> {
            ++starts;
            EXPECT_EQ(status, 204);
            return {};
        },
        [&](std::string_view) -> Result<HttpFlow> {
            ++blocks;
            return HttpFlow::more;
        });
    ASSERT_TRUE(done) << done.errorText();
    EXPECT_EQ(starts, 1);
    // A 204 carries no body, so start runs once and the block callback never runs.
    EXPECT_EQ(blocks, 0);
}

TEST_F(HttpClientTest, ErrorsOfTheCallbacksEndTheExchangeUnchanged) {
    rule({{"path", "/stream"}, {"size", 200000}});
    int blocks = 0;
    auto refused = httpStream(
        get("/stream"), [](int, std::int64_t) -> Result<void> { return Error("not this one"); },
        [&](std::string_view) -> Result<HttpFlow> {
            ++blocks;
            return HttpFlow::more;
        });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.errorText(), "not this one");
    EXPECT_EQ(blocks, 0);

    auto failed = httpStream(
        get("/stream"), [](int, std::int64_t) -> Result<void> { return {}; },
        [&](std::string_view) -> Result<HttpFlow> { return Error("disk full"); });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.errorText(), "disk full");
}

TEST_F(HttpClientTest, RefusesCertificatesThatDoNotProveTheServer) {
    // Self-signed for localhost, and from the trusted CA but for another host name.
    for (const std::string& base : {cloud->selfSignedUrl(), cloud->wrongHostUrl()}) {
        HttpRequest request;
        request.url = base + "/api/devices/" + kKey + "?device=abc";
        request.timeLimit = milliseconds(10000);
        auto response = httpFetch(request, 1024);
        ASSERT_FALSE(response) << base << " was accepted";
        // The failure text must not contain the key that appears in the URL.
        EXPECT_EQ(response.errorText().find(kKey), std::string::npos) << response.errorText();
    }
}

TEST_F(HttpClientTest, TransportErrorsNeverCarryTheAddress) {
    rule({{"path", std::string("/api/devices/") + kKey}, {"delay", 3}});
    struct Case {
        const char* name;
        std::string url;
    };
    const std::string path = std::string("/api/devices/") + kKey + "?device=" + kKey;
    // The three cases cover a timeout (the delay outlasts 800 ms), a refused connection on port 1,
    // and a self-signed certificate.
    for (const Case& c : {Case{"timeout", cloud->url() + path},
                          Case{"refused", "https://localhost:1" + path},
                          Case{"bad certificate", cloud->selfSignedUrl() + path}}) {
        HttpRequest request;
        request.url = c.url;
        request.timeLimit = milliseconds(800);
        auto response = httpFetch(request, 1024);
        ASSERT_FALSE(response) << c.name;
        EXPECT_FALSE(response.errorText().empty()) << c.name;
        EXPECT_EQ(response.errorText().find(kKey), std::string::npos) << c.name << ": " << response.errorText();
    }
}

TEST_F(HttpClientTest, IgnoresProxiesNamedInTheEnvironment) {
    // A proxy that does not exist: a client that used it would fail.
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "all_proxy"})
        test::setEnvironment(name, "http://127.0.0.1:1");
    // Every proxy variable points at port 1, where nothing listens. Success shows they were
    // ignored, and they are unset before the assertions so that a failure does not leave them set.
    auto response = httpFetch(get("/app/version.json"), 1 << 20);
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "all_proxy"}) test::unsetEnvironment(name);
    ASSERT_TRUE(response) << response.errorText();
    EXPECT_EQ(response->status, 200);
}

// The full URL and its path with query are both replaced by "[address]". The host name alone is
// kept, and a bare "/" path is not replaced.
TEST(HttpAddressTest, RemovesTheAddressAndItsPathFromTexts) {
    const std::string url = "https://cloud.example/api/devices/KEY?device=ID";
    EXPECT_EQ(withoutAddress("failed: " + url, url), "failed: [address]");
    EXPECT_EQ(withoutAddress("GET /api/devices/KEY?device=ID: reset", url), "GET [address]: reset");
    EXPECT_EQ(withoutAddress("Could not resolve host: cloud.example", url), "Could not resolve host: cloud.example");
    EXPECT_EQ(withoutAddress("nothing / here", "https://cloud.example/"), "nothing / here");
}

}  // namespace
}  // namespace korvante::platform
