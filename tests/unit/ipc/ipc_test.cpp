/*
 * Tests the newline-terminated JSON request and response channel built by ipc::Serve and
 * ipc::Call, with testHandler as the service. The fixture starts a server on a fresh address for
 * each test. exchangeRaw speaks the wire format directly, while call goes through the client.
 * Together they cover framing, key case, absent versus null params, error texts, long and
 * oversized lines, silent clients, concurrency, shutdown and address ownership.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "channel_address.h"
#include "ipc/ipc.h"

using namespace korvante;
using namespace std::chrono_literals;
using json::Json;

namespace {

// Answers "echo" with its params, "fail" with the error text in its params, "none" without a result.
ipc::Reply testHandler(const std::string& method, const std::optional<Json>& params) {
    // Absent params echo as the string "absent", so tests can tell them apart from an explicit
    // null.
    if (method == "echo") return ipc::replyWith(params ? *params : Json("absent"));
    if (method == "fail") return Error(params->get<std::string>());
    if (method == "none") return ipc::replyWithoutData();
    // Returns the length of the string param, so long lines can be sent without echoing them back.
    if (method == "size") return ipc::replyWith(params->get<std::string>().size());
    return Error("unknown method " + method);
}

class Channel : public ::testing::Test {
protected:
    void SetUp() override {
        // The connection deadline limits how long a silent client is held, and connectLimit bounds
        // how long Call waits to connect.
        auto served = ipc::Serve(testHandler, address_, timings_);
        ASSERT_TRUE(served.ok()) << served.errorText();
        server_ = std::move(*served);
    }

    // Sends raw bytes on a fresh connection and returns everything the service writes back until it closes.
    std::string exchangeRaw(const std::string& bytes) {
        auto connection = platform::dialChannel(address_, 3s);
        EXPECT_TRUE(connection.ok());
        if (!connection) return {};
        (*connection)->setDeadline(std::chrono::steady_clock::now() + 10s);
        EXPECT_TRUE((*connection)->write(bytes).ok());
        std::string answer;
        char buffer[4096];
        // Reads until the service closes or a read fails, so an unanswered request yields an empty
        // string.
        while (true) {
            auto got = (*connection)->read(buffer, sizeof buffer);
            if (!got || *got == 0) break;
            answer.append(buffer, *got);
        }
        return answer;
    }

    ipc::Reply call(const std::string& method, const std::optional<Json>& params = std::nullopt) {
        return ipc::Call(method, params, 5s, address_, timings_);
    }

    // Each test gets its own address, so servers from different tests cannot collide.
    std::string address_ = test::uniqueChannelAddress();
    ipc::Timings timings_{.connectionDeadline = 2000ms, .connectLimit = 3000ms};
    std::unique_ptr<ipc::Server> server_;
};

}  // namespace

// Keys such as METHOD and Params are accepted in any case. {} and null act as an empty method
// name, while non-JSON or a non-string method is a bad request. Params keep their key order, and
// missing params differ from null.
TEST_F(Channel, RawRequestLinesGetTheirAnswers) {
    struct Case {
        std::string request;
        std::string response;
    } cases[] = {
        {"{}\n", R"({"ok":false,"error":"unknown method "})" "\n"},
        {"null\n", R"({"ok":false,"error":"unknown method "})" "\n"},
        {"not json\n", R"({"ok":false,"error":"bad request"})" "\n"},
        {R"({"method":5})" "\n", R"({"ok":false,"error":"bad request"})" "\n"},
        {R"({"method":"none"})" "\n", R"({"ok":true})" "\n"},
        {R"({"METHOD":"echo","Params":{"b":1,"a":[true]}})" "\n", R"({"ok":true,"data":{"b":1,"a":[true]}})" "\n"},
        {R"({"method":"echo"})" "\n", R"({"ok":true,"data":"absent"})" "\n"},
        {R"({"method":"echo","params":null})" "\n", R"({"ok":true,"data":null})" "\n"},
        {R"({"method":"fail","params":"sub_empty"})" "\n", R"({"ok":false,"error":"sub_empty"})" "\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(exchangeRaw(c.request), c.response) << c.request;
}

TEST_F(Channel, CallReturnsDataAndErrorTextsExactly) {
    auto echoed = call("echo", Json{{"x", "y"}});
    ASSERT_TRUE(echoed.ok()) << echoed.errorText();
    EXPECT_EQ(**echoed, (Json{{"x", "y"}}));

    auto none = call("none");
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->has_value());

    // Error texts reach the caller unchanged, an empty one included.
    for (const std::string text : {"sub_empty", "", "device_revoked"}) {
        auto failed = call("fail", Json(text));
        ASSERT_FALSE(failed.ok());
        EXPECT_EQ(failed.errorText(), text);
    }
    auto unknown = call("Settings");
    ASSERT_FALSE(unknown.ok());
    EXPECT_EQ(unknown.errorText(), "unknown method Settings");
}

// The sizes straddle 64 KiB and reach 1 MiB, so a request line has to be assembled across several
// reads.
TEST_F(Channel, LinesLongerThanTheBufferAreReadWhole) {
    for (const std::size_t size : {std::size_t{65536}, std::size_t{65537}, std::size_t{1} << 20}) {
        auto answer = call("size", Json(std::string(size, 'x')));
        ASSERT_TRUE(answer.ok()) << answer.errorText();
        EXPECT_EQ(**answer, size);
    }
}

TEST_F(Channel, OversizedLineIsRefusedAndServiceKeepsServing) {
    // The params alone fill kMaxLineBytes, so the whole line is over the limit and refused. The
    // following call shows the server kept running.
    const std::string huge = R"({"method":"echo","params":")" + std::string(ipc::kMaxLineBytes, 'x') + "\"}\n";
    EXPECT_EQ(exchangeRaw(huge), R"({"ok":false,"error":"bad request"})" "\n");
    auto after = call("none");
    EXPECT_TRUE(after.ok()) << after.errorText();
}

// Without a line feed the request never completes, so the service closes at the 2 s connection
// deadline without answering.
TEST_F(Channel, SilentClientIsDroppedWithoutAnswerAtTheDeadline) {
    EXPECT_EQ(exchangeRaw(R"({"method":"none"})"), "");  // no line feed: never a complete request
    EXPECT_TRUE(call("none").ok());
}

TEST_F(Channel, ManyConcurrentClientsAreAllAnswered) {
    // Sixty-four simultaneous clients each must get back their own i, so no answer may reach the
    // wrong caller.
    constexpr int kClients = 64;
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i)
        clients.emplace_back([&, i] {
            auto answer = call("echo", Json(i));
            if (answer.ok() && **answer == i) ++answered;
        });
    for (auto& client : clients) client.join();
    EXPECT_EQ(answered.load(), kClients);
}

// An idle connection is open when Close runs. Close must return within 1.5 s, sooner than the 2 s
// connection deadline would end that connection, and later calls report kServiceUnavailable.
TEST_F(Channel, CloseEndsWaitingConnectionsPromptly) {
    auto idle = platform::dialChannel(address_, 3s);
    ASSERT_TRUE(idle.ok());
    std::this_thread::sleep_for(50ms);
    const auto started = std::chrono::steady_clock::now();
    server_->Close();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);
    auto after = call("none");
    ASSERT_FALSE(after.ok());
    EXPECT_EQ(after.errorText(), ipc::kServiceUnavailable);
}

// With no server at the address, the call fails well before its 3 s limit.
TEST(ChannelWithoutService, CallFailsAtOnceWithServiceUnavailable) {
    const auto started = std::chrono::steady_clock::now();
    auto answer = ipc::Call("status", std::nullopt, 3s, test::uniqueChannelAddress());
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.errorText(), "service unavailable");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

// A second Serve on a live address fails without disturbing the first. Once the first server is
// closed and destroyed, the address can be served again.
TEST(ChannelOwnership, SecondServerOnALiveAddressFailsAndTheFirstKeepsServing) {
    const auto address = test::uniqueChannelAddress();
    auto first = ipc::Serve(testHandler, address);
    ASSERT_TRUE(first.ok()) << first.errorText();
    auto second = ipc::Serve(testHandler, address);
    EXPECT_FALSE(second.ok());
    auto answer = ipc::Call("none", std::nullopt, 5s, address);
    EXPECT_TRUE(answer.ok()) << answer.errorText();
    (*first)->Close();
    first->reset();
    auto third = ipc::Serve(testHandler, address);
    EXPECT_TRUE(third.ok()) << "an address is free again once its server is gone";
}

TEST(ChannelFraming, RequestAndResponseRecordsEncodeInKeyOrder) {
    // Keys are written in declared order and absent params or data are left out. error is written
    // only when ok is false, and data is dropped in that case.
    EXPECT_EQ(ipc::encodeRequest({"update", Json{{"mux", true}}}), R"({"method":"update","params":{"mux":true}})");
    EXPECT_EQ(ipc::encodeRequest({"status", std::nullopt}), R"({"method":"status"})");
    EXPECT_EQ(ipc::encodeResponse({true, "", std::nullopt}), R"({"ok":true})");
    EXPECT_EQ(ipc::encodeResponse({false, "x", Json(1)}), R"({"ok":false,"error":"x"})");
}
