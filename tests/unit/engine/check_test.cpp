/*
 * Tests engine::localGet against a loopback server that captures one request and sends back one
 * canned reply. It checks the exact proxy request bytes and which status lines count as success,
 * and it checks the length and alphabet of engine::randomToken. Each OneShotServer accepts a
 * single connection on a background task. request() joins that task before returning what was
 * captured, so the test always sees the finished request.
 */
#include <gtest/gtest.h>

#include <thread>

#include "common/base64.h"
#include "common/tasks.h"
#include "engine/connection_engine.h"
#include "platform/net.h"

using namespace korvante;
using namespace std::chrono_literals;

namespace {

// A one-shot proxy stand-in: records the request it receives and answers with `reply` (nothing when empty).
class OneShotServer {
public:
    // Port 0 lets the system choose a free loopback port, which port() later reports to the code
    // under test.
    explicit OneShotServer(std::string reply) {
        listener_ = std::move(*platform::listenLoopbackTcp(0));
        // The task writes request_ on its own thread, so the test thread reads it only after
        // joinAll, as request() does.
        tasks_.spawn([this, reply = std::move(reply)] {
            auto connection = listener_->accept();
            if (!connection) return;
            (*connection)->setDeadline(std::chrono::steady_clock::now() + 3s);
            char buffer[4096];
            // Reading stops at the blank line that ends the headers, at end of stream, or on a
            // failed read.
            while (request_.find("\r\n\r\n") == std::string::npos) {
                auto got = (*connection)->read(buffer, sizeof buffer);
                if (!got || *got == 0) break;
                request_.append(buffer, *got);
            }
            // An empty reply closes the connection without answering, which the empty case in
            // StatusLineDecidesTheResult relies on.
            if (!reply.empty()) [[maybe_unused]] auto written = (*connection)->write(reply);
        });
    }
    ~OneShotServer() {
        // Closing the listener first makes a pending accept return, so joinAll does not wait
        // forever when no client ever connected.
        listener_->close();
        tasks_.joinAll();
    }
    std::uint16_t port() const { return listener_->port(); }
    std::string request() {
        tasks_.joinAll();
        return request_;
    }

private:
    std::unique_ptr<platform::TcpListener> listener_;
    std::string request_;
    TaskGroup tasks_;
};

// Half-second check limits keep the failing and unreachable cases short.
const engine::Timings kFast{.watchdogInterval = 50ms, .checkConnectLimit = 500ms, .checkDeadline = 500ms};

}  // namespace

TEST(LocalGet, SendsTheExactRequest) {
    OneShotServer server("HTTP/1.1 204 No Content\r\n\r\n");
    // localGet gives a positive value on success and 0 otherwise, which is how these tests compare
    // it.
    EXPECT_GE(engine::localGet(server.port(), "user", "pass", "cp.test.example", kFast), 1);
    // The expected request is an absolute-URI proxy GET for /generate_204, with user:pass
    // base64-encoded as Basic credentials and Connection: close.
    EXPECT_EQ(server.request(), "GET http://cp.test.example/generate_204 HTTP/1.1\r\nHost: cp.test.example\r\n"
                                "Proxy-Authorization: Basic " + base64::encode("user:pass") +
                                    "\r\nConnection: close\r\n\r\n");
}

// Success needs a line feed after the status line and a code from 200 to 299. A bare LF and extra
// spaces after the version are accepted. A 1xx, 4xx or 5xx code fails, as do a missing or
// non-numeric code, no line feed at all, and an empty reply.
TEST(LocalGet, StatusLineDecidesTheResult) {
    struct Case {
        const char* reply;
        bool succeeds;
    } cases[] = {
        {"HTTP/1.1 204 No Content\r\n\r\n", true},
        {"HTTP/1.1 200 OK\n", true},
        {"HTTP/1.0   299\r\n", true},
        {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", false},
        {"HTTP/1.1 502 Bad Gateway\r\n\r\n", false},
        {"HTTP/1.1 199 Odd\r\n", false},
        {"HTTP/1.1 abc\r\n", false},
        {"HTTP/1.1\r\n", false},
        {"HTTP/1.1 204 but no line feed", false},
        {"", false},
    };
    for (const auto& c : cases) {
        OneShotServer server(c.reply);
        EXPECT_EQ(engine::localGet(server.port(), "u", "p", "h", kFast) > 0, c.succeeds) << c.reply;
    }
}

// A port that was free when checked has no listener, so connecting fails and localGet reports 0.
TEST(LocalGet, NothingListeningIsZero) {
    auto port = platform::freeLoopbackPort();
    ASSERT_TRUE(port.ok());
    EXPECT_EQ(engine::localGet(*port, "u", "p", "h", kFast), 0);
}

// Two calls must differ, and each must give 24 characters drawn only from letters, digits, '-' and
// '_'.
TEST(RandomToken, IsUrlSafeAndFresh) {
    const auto a = engine::randomToken(), b = engine::randomToken();
    EXPECT_EQ(a.size(), 24u);
    EXPECT_NE(a, b);
    for (const char c : a) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') << a;
}
