// The device registry client, the "devices" and "deviceAction" commands, the heartbeat loop and the
// connect-time device check against the test cloud's registry.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "devices/devices.h"
#include "log_capture.h"
#include "service_cloud_fixture.h"
#include "wait.h"

namespace korvante {
namespace {

using json::Json;
using test::kKey;
using namespace std::chrono_literals;

// The list endpoint is addressed by the key itself, and the action endpoint is this path plus
// "/action".
const std::string kDevicesPath = std::string("/api/devices/") + kKey;
const char* const kHeartbeatPath = "/api/devices/heartbeat";
// The log line expected when a revoked device drops its connection; captured messages are matched
// against it exactly.
const char* const kRevokedLine = "устройство отключено главным — отключаемся";

// Request bodies compared without regard to the order of their keys.
nlohmann::json bodyOf(const Json& entry) { return nlohmann::json::parse(entry["body"].get<std::string>()); }

std::string settingsWith(const std::string& members) {
    return std::string(R"({"uuid":")") + kKey + R"(","keys":["vless://a"])" + (members.empty() ? "" : ",") + members +
           "}";
}

class RegistryTest : public test::ServiceCloudTest {
protected:
    // The identity callback always returns `who`, so every request made with these options appears
    // to come from that device.
    devices::Options as(const devices::Identity& who) const {
        devices::Options options;
        options.cloudUrl = cloud->url();
        options.identity = [who] { return who; };
        return options;
    }
    devices::Options me() const { return as(test::thisTestDevice()); }
    devices::Options mainPC() const { return as(mainDevice); }

    // The main device first, then this device, both known to the registry for the key.
    void registerBoth() {
        // Order matters: the first device to beat for a key becomes its main device, as
        // HeartbeatPostsTheDeviceAndItsConnection checks.
        ASSERT_TRUE(devices::Heartbeat(kKey, false, 0, 0, 0, mainPC()));
        ASSERT_TRUE(devices::Heartbeat(kKey, false, 0, 0, 0, me()));
    }

    // Options with the loops in milliseconds and the real clock.
    service::HandlerOptions fastOptions(std::chrono::milliseconds beatInterval = 60s) const {
        // A 20 ms pulse makes state changes show quickly; the refresh period and age are set far
        // beyond any test's length.
        auto options = cloudOptions();
        options.timings.pulsePeriod = 20ms;
        options.timings.beatInterval = beatInterval;
        options.timings.refreshPeriod = 1h;
        options.timings.refreshAge = std::chrono::hours(24 * 365 * 100);
        return options;
    }

    std::vector<Json> beats() { return requestsTo(kHeartbeatPath); }

    static engine::Status connectedStatus() {
        engine::Status status;
        status.State = engine::kConnected;
        // ConnectedAt is sent as "session", Down as "rx" and Up as "tx", as
        // BeatsFollowTheConnection checks.
        status.ConnectedAt = 1700000000123;
        status.Down = 1000;
        status.Up = 2000;
        return status;
    }

    // An all-'a' ID, distinct from this test device's all-'b' ID.
    const devices::Identity mainDevice{std::string(64, 'a'), "Main PC", "Windows 10 Pro 22H2", "windows"};
};

// ---- the client -----------------------------------------------------------------------------------------

TEST_F(RegistryTest, HeartbeatPostsTheDeviceAndItsConnection) {
    auto beat = devices::Heartbeat(kKey, true, 1700000000123, 10, 20, me());
    ASSERT_TRUE(beat) << beat.errorText();
    EXPECT_FALSE(beat->Revoked);
    EXPECT_TRUE(beat->Main) << "the first device of a key is its main device";

    // The interval of 60 is not passed to Heartbeat, so it comes from the default options.
    const auto sent = beats();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["method"], "POST");
    EXPECT_EQ(header(sent[0], "Content-Type"), "application/json");
    EXPECT_EQ(bodyOf(sent[0]), nlohmann::json::parse(std::string(R"({"uuid":")") + kKey + R"(","device":")" +
                                                    std::string(64, 'b') + R"(","platform":"windows",
        "name":"Test PC","model":"Windows 11 Pro 23H2","online":true,"interval":60,"session":1700000000123,
        "rx":10,"tx":20})"));
}

TEST_F(RegistryTest, FetchIntroducesADeviceTheCloudDoesNotKnow) {
    auto list = devices::Fetch(kKey, me());
    ASSERT_TRUE(list) << list.errorText();
    ASSERT_EQ(list->Devices.size(), 1u);
    EXPECT_EQ(list->Devices[0].ID, std::string(64, 'b'));
    EXPECT_TRUE(list->Devices[0].Current);
    EXPECT_TRUE(list->Main);

    // A device unknown to the registry costs three requests: the list, an offline heartbeat that
    // introduces it, and the list again.
    const auto sent = requestsTo();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0]["path"], kDevicesPath);
    EXPECT_EQ(sent[0]["query"], "device=" + std::string(64, 'b'));
    EXPECT_EQ(sent[1]["path"], kHeartbeatPath);
    EXPECT_EQ(bodyOf(sent[1])["online"], false);
    EXPECT_EQ(bodyOf(sent[1])["session"], 0);
    EXPECT_EQ(sent[2]["path"], kDevicesPath);
}

TEST_F(RegistryTest, FetchAsksOnceMoreAfterA403Only) {
    // Both list requests get 403, so the second one fails too and its status is the error.
    rule({{"path", kDevicesPath}, {"status", 403}, {"times", 2}});
    auto twice = devices::Fetch(kKey, me());
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.errorText(), "http_403");
    EXPECT_EQ(requestsTo().size(), 3u) << "list, heartbeat, list";

    ASSERT_TRUE(cloud->reset());
    // A failed introduction ends Fetch with the heartbeat's status.
    rule({{"path", kHeartbeatPath}, {"status", 500}});
    auto beatFails = devices::Fetch(kKey, me());
    ASSERT_FALSE(beatFails);
    EXPECT_EQ(beatFails.errorText(), "http_500");
    EXPECT_EQ(requestsTo().size(), 2u) << "no second list request after a failed heartbeat";

    ASSERT_TRUE(cloud->reset());
    // Statuses other than 403 get no second request.
    rule({{"path", kDevicesPath}, {"status", 404}});
    auto other = devices::Fetch(kKey, me());
    ASSERT_FALSE(other);
    EXPECT_EQ(other.errorText(), "http_404");
    EXPECT_EQ(requestsTo().size(), 1u);
}

TEST_F(RegistryTest, AnswersAreDecodedStrictly) {
    struct Case {
        const char* name;
        Json rule;
        const char* error;  // "" = success, "*" = the JSON parser's message
        const char* list;   // the encoded list on success
    } cases[] = {
        {"null_devices", {{"body", R"({"devices":null,"revoked":false,"main":true})"}}, "",
         R"({"devices":[],"revoked":false,"main":true})"},
        {"absent_devices", {{"body", R"({"revoked":true})"}}, "", R"({"devices":[],"revoked":true,"main":false})"},
        {"server_error", {{"status", 500}, {"body", R"({"error":"x"})"}}, "http_500", ""},
        {"not_json", {{"body", "<html>"}}, "*", ""},
        {"wrong_kind", {{"body", R"({"revoked":"no"})"}}, "json: cannot unmarshal string into field devices.List.revoked of type bool", ""},
    };
    // Each case installs its own answer for the list path. Null or absent devices decode as an
    // empty list, and a value of the wrong JSON type fails with the decoder's message.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json spec = c.rule;
        spec["path"] = kDevicesPath;
        rule(spec);
        auto list = devices::Fetch(kKey, me());
        if (*c.error) {
            ASSERT_FALSE(list);
            if (std::string(c.error) == "*") {
                EXPECT_FALSE(list.errorText().empty());
                // A parse failure must not look like an HTTP status error.
                EXPECT_FALSE(startsWith(list.errorText(), "http_")) << list.errorText();
            } else {
                EXPECT_EQ(list.errorText(), c.error);
            }
        } else {
            ASSERT_TRUE(list) << list.errorText();
            EXPECT_EQ(json::compact(devices::encodeList(*list)), c.list);
        }
    }
}

TEST_F(RegistryTest, TransportErrorsNeverContainTheKey) {
    auto slow = me();
    // 300 ms against a two-second delay makes every call time out.
    slow.timeLimit = 300ms;
    rule({{"path", kDevicesPath}, {"delay", 2}});
    rule({{"path", kDevicesPath + "/action"}, {"delay", 2}});
    rule({{"path", kHeartbeatPath}, {"delay", 2}});
    struct Case {
        const char* name;
        devices::Options options;
    } cases[] = {
        {"wrong_host", me()},
        {"self_signed", me()},
        {"closed_port", me()},
        {"timeout", slow},
    };
    // The other three cases fail before any answer: a host name that does not match, an untrusted
    // certificate, and port 1 on the local host.
    cases[0].options.cloudUrl = cloud->wrongHostUrl();
    cases[1].options.cloudUrl = cloud->selfSignedUrl();
    cases[2].options.cloudUrl = "https://localhost:1";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto list = devices::Fetch(kKey, c.options);
        auto beat = devices::Heartbeat(kKey, false, 0, 0, 0, c.options);
        auto act = devices::Act(kKey, "target", "rename", "x", c.options);
        // The list and heartbeat results carry values, so they are reduced to Result<void> to
        // check all three calls in one loop.
        for (const Result<void>& failed : {list ? Result<void>() : Result<void>(list.error()),
                                           beat ? Result<void>() : Result<void>(beat.error()), act}) {
            ASSERT_FALSE(failed);
            EXPECT_FALSE(failed.errorText().empty());
            EXPECT_EQ(failed.errorText().find(kKey), std::string::npos) << failed.errorText();
            // No answer arrived, so the error is the transport's text, never an HTTP status.
            EXPECT_FALSE(startsWith(failed.errorText(), "http_")) << failed.errorText();
        }
    }
}

TEST_F(RegistryTest, ActionsCarryANameOnlyForRename) {
    registerBoth();
    const std::string target(64, 'b');
    ASSERT_TRUE(devices::Act(kKey, target, "rename", "Kitchen", mainPC()));
    // The name passed with revoke must not appear in the request body.
    ASSERT_TRUE(devices::Act(kKey, target, "revoke", "ignored", mainPC()));

    const auto actions = requestsTo(kDevicesPath + "/action");
    ASSERT_EQ(actions.size(), 2u);
    EXPECT_EQ(bodyOf(actions[0]), nlohmann::json::parse(R"({"device":")" + mainDevice.ID + R"(","target":")" + target +
                                                       R"(","action":"rename","name":"Kitchen"})"));
    EXPECT_EQ(bodyOf(actions[1]), nlohmann::json::parse(R"({"device":")" + mainDevice.ID + R"(","target":")" + target +
                                                       R"(","action":"revoke"})"));

    auto list = devices::Fetch(kKey, me());
    ASSERT_TRUE(list) << list.errorText();
    EXPECT_TRUE(list->Revoked);
    // The rename is visible in the list that this device fetches.
    for (const auto& d : list->Devices) {
        if (d.ID == target) {
            EXPECT_EQ(d.Name, "Kitchen");
        }
    }

    // Only the main device may act; the cloud's refusal is the status.
    auto refused = devices::Act(kKey, mainDevice.ID, "rename", "Mine", me());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.errorText(), "http_403");
}

// ---- "devices" and "deviceAction" -----------------------------------------------------------------------

TEST_F(RegistryTest, CommandsNeedAKey) {
    // Empty settings hold no key, so both commands fail with sub_empty.
    open("");
    for (const char* method : {"devices", "deviceAction"}) {
        auto answer = call(method, Json{{"target", "t"}, {"action", "revoke"}});
        ASSERT_FALSE(answer.ok()) << method;
        EXPECT_EQ(answer.errorText(), "sub_empty");
    }
    // deviceAction decodes its parameters before the key check: missing ones give the decoder's
    // end-of-input error, and a numeric target gives its type error.
    auto noParams = call("deviceAction");
    ASSERT_FALSE(noParams.ok());
    EXPECT_EQ(noParams.errorText(), "unexpected end of JSON input");
    auto badParams = call("deviceAction", Json{{"target", 1}});
    ASSERT_FALSE(badParams.ok());
    EXPECT_EQ(badParams.errorText(), "json: cannot unmarshal number into field deviceActionParams.target of type string");
    // None of these calls reaches the cloud.
    EXPECT_TRUE(requestsTo().empty());
}

TEST_F(RegistryTest, DevicesCommandListsAndRemembersTheFlagsOfThisKeyOnly) {
    registerBoth();
    ASSERT_TRUE(devices::Act(kKey, std::string(64, 'b'), "revoke", "", mainPC()));
    // The stored settings claim this device is main for the key, but the cloud answers main false,
    // so the mark is cleared and the revoke is recorded.
    open(settingsWith(R"("device_main_for":")" + std::string(kKey) + R"(")"));
    auto answer = call("devices");
    ASSERT_TRUE(answer.ok()) << answer.errorText();
    const Json& list = **answer;
    EXPECT_EQ(list["devices"].size(), 2u);
    EXPECT_EQ(list["revoked"], true);
    EXPECT_EQ(list["main"], false);
    EXPECT_EQ(store->Get().DeviceRevokedFor, kKey);
    EXPECT_EQ(store->Get().DeviceMainFor, "") << "no longer the main device";

    // Allowing the device again clears the revoked mark on the next list.
    ASSERT_TRUE(devices::Act(kKey, std::string(64, 'b'), "allow", "", mainPC()));
    ASSERT_TRUE(call("devices").ok());
    EXPECT_EQ(store->Get().DeviceRevokedFor, "");

    // Marks recorded for another key stay.
    open(settingsWith(R"("device_revoked_for":"older","device_main_for":"older")"));
    ASSERT_TRUE(call("devices").ok());
    EXPECT_EQ(store->Get().DeviceRevokedFor, "older");
    EXPECT_EQ(store->Get().DeviceMainFor, "older");
}

TEST_F(RegistryTest, DeviceActionCommandActsForTheStoredKey) {
    registerBoth();
    auto handlerOptions = cloudOptions();
    // The handler's registry requests now come from the main device, which alone may act.
    handlerOptions.registry.identity = [this] { return mainDevice; };
    open(settingsWith(""), handlerOptions);
    auto answer = call("deviceAction", Json{{"target", std::string(64, 'b')}, {"action", "rename"}, {"name", "Den"}});
    ASSERT_TRUE(answer.ok()) << answer.errorText();
    // A successful action answers with no value.
    EXPECT_FALSE(answer->has_value());
    auto failed = call("deviceAction", Json{{"target", "nobody"}, {"action", "revoke"}});
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.errorText(), "http_404");
    const auto registry = cloud->devices();
    ASSERT_TRUE(registry);
    // Index 1 is this device, registered second by registerBoth.
    EXPECT_EQ((*registry)[kKey][1]["name"], "Den");
}

// ---- Pulse ----------------------------------------------------------------------------------------------

TEST_F(RegistryTest, NoKeyNoHeartbeat) {
    // Without a key no beat is sent, even while connected with a 50 ms interval.
    open("", fastOptions(50ms));
    engine.setStatus(connectedStatus());
    handler->StartBackground();
    std::this_thread::sleep_for(300ms);
    handler->StopBackground();
    EXPECT_TRUE(beats().empty());
}

TEST_F(RegistryTest, FirstPassSendsAnOfflineBeatThenNothingWhileNothingChanges) {
    open(settingsWith(""), fastOptions(50ms));
    handler->StartBackground();
    ASSERT_TRUE(test::waitUntil([&] { return beats().size() == 1; }));
    // 300 ms is six 50 ms intervals; with nothing changed, no beat follows the first.
    std::this_thread::sleep_for(300ms);
    const auto sent = beats();
    ASSERT_EQ(sent.size(), 1u);
    const auto body = bodyOf(sent[0]);
    EXPECT_EQ(body["online"], false);
    EXPECT_EQ(body["session"], 0);
    EXPECT_EQ(body["rx"], 0);
    EXPECT_EQ(body["tx"], 0);
    // A 50 ms interval is reported as 1.
    EXPECT_EQ(body["interval"], 1) << "whole seconds between beats, at least one";
    // This device is the only one for the key, so the cloud names it main and the handler records
    // that.
    EXPECT_EQ(store->Get().DeviceMainFor, kKey) << "the answer is recorded";
}

TEST_F(RegistryTest, BeatsFollowTheConnection) {
    open(settingsWith(""), fastOptions(400ms));
    handler->StartBackground();
    ASSERT_TRUE(test::waitUntil([&] { return beats().size() == 1; }));

    // Connected: a beat at once with the connection's start and traffic, then one per interval.
    engine.setStatus(connectedStatus());
    const auto connected = std::chrono::steady_clock::now();
    ASSERT_TRUE(test::waitUntil([&] { return beats().size() == 2; }));
    // The beat arrives within 300 ms, sooner than the 400 ms interval, so the status change itself
    // triggers it.
    EXPECT_LT(std::chrono::steady_clock::now() - connected, 300ms);
    const auto online = bodyOf(beats()[1]);
    EXPECT_EQ(online["online"], true);
    EXPECT_EQ(online["session"], 1700000000123);
    EXPECT_EQ(online["rx"], 1000);
    EXPECT_EQ(online["tx"], 2000);

    // 1100 ms at 400 ms per beat allows two or three more beats, depending on timing.
    std::this_thread::sleep_for(1100ms);
    const auto whileConnected = beats().size() - 2;
    EXPECT_GE(whileConnected, 2u);
    EXPECT_LE(whileConnected, 3u);

    // Disconnected: one offline beat, then quiet.
    engine.setStatus(engine::Status{});
    // Disconnecting sends one offline beat; the following 600 ms, more than one interval, must
    // bring no more.
    ASSERT_TRUE(test::waitUntil([&] { return bodyOf(beats().back())["online"] == false; }));
    const auto total = beats().size();
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(beats().size(), total);
    EXPECT_EQ(bodyOf(beats().back())["session"], 0);
}

TEST_F(RegistryTest, AChangedKeyIsReportedAtOnce) {
    open(settingsWith(""), fastOptions());
    handler->StartBackground();
    ASSERT_TRUE(test::waitUntil([&] { return beats().size() == 1; }));
    const std::string other = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";
    // The interval is 60 s, so the second beat can only come from the key change.
    ASSERT_TRUE(store->Update([&](store::Settings& s) { s.UUID = other; }));
    ASSERT_TRUE(test::waitUntil([&] { return beats().size() == 2; }));
    EXPECT_EQ(bodyOf(beats()[1])["uuid"], other);
}

TEST_F(RegistryTest, RevokedWhileConnectedFailsTheConnection) {
    test::LogCapture log;
    registerBoth();
    ASSERT_TRUE(devices::Act(kKey, std::string(64, 'b'), "revoke", "", mainPC()));
    // The stored mark names another key, so the revoke of this key is learnt only from the cloud's
    // answer to a beat.
    open(settingsWith(R"("device_revoked_for":"older")"), fastOptions(100ms));
    engine.setStatus(connectedStatus());
    handler->StartBackground();
    // While connected, a revoked answer fails the engine with device_revoked and logs
    // kRevokedLine.
    ASSERT_TRUE(test::waitUntil([&] { return !engine.failures().empty(); }));
    EXPECT_EQ(engine.failures().front(), "device_revoked");
    EXPECT_EQ(store->Get().DeviceRevokedFor, kKey);
    const auto messages = log.messages();
    EXPECT_NE(std::find(messages.begin(), messages.end(), kRevokedLine), messages.end());

    // Allowed again: the next beat clears the mark of this key.
    ASSERT_TRUE(devices::Act(kKey, std::string(64, 'b'), "allow", "", mainPC()));
    ASSERT_TRUE(test::waitUntil([&] { return store->Get().DeviceRevokedFor.empty(); }));
    handler->StopBackground();
}

TEST_F(RegistryTest, RevokedWhileIdleOnlyRemembersTheMark) {
    test::LogCapture log;
    registerBoth();
    ASSERT_TRUE(devices::Act(kKey, std::string(64, 'b'), "revoke", "", mainPC()));
    open(settingsWith(""), fastOptions());
    // An inactive engine counts as idle: the mark is stored, but nothing fails and nothing is
    // logged.
    engine.active = false;
    handler->StartBackground();
    ASSERT_TRUE(test::waitUntil([&] { return store->Get().DeviceRevokedFor == kKey; }));
    handler->StopBackground();
    EXPECT_TRUE(engine.failures().empty());
    const auto messages = log.messages();
    EXPECT_EQ(std::find(messages.begin(), messages.end(), kRevokedLine), messages.end());
}

TEST_F(RegistryTest, FailedBeatsChangeNothing) {
    // Every beat fails with 503 while beats keep coming each interval; the stored mark and the
    // engine stay as they were.
    rule({{"path", kHeartbeatPath}, {"status", 503}});
    open(settingsWith(R"("device_revoked_for":")" + std::string(kKey) + R"(")"), fastOptions(50ms));
    engine.setStatus(connectedStatus());
    handler->StartBackground();
    ASSERT_TRUE(test::waitUntil([&] { return beats().size() >= 3; }));
    handler->StopBackground();
    EXPECT_EQ(store->Get().DeviceRevokedFor, kKey);
    EXPECT_TRUE(engine.failures().empty());
}

// ---- the connect-time device check ----------------------------------------------------------------------

TEST_F(RegistryTest, ConnectAsksTheCloudOnlyForAMarkOfTheInstalledKey) {
    struct Case {
        const char* name;
        const char* mark;          // DeviceRevokedFor
        bool cloudRevokes;         // the main device revoked this one
        std::optional<Json> rule;  // an answer for the heartbeat
        bool unreachable;
        const char* error;         // "" = the engine starts connecting
        const char* markAfter;
        std::size_t beats;
    } cases[] = {
        {"older_key_no_request", "older", false, std::nullopt, false, "", "older", 0},
        {"cloud_allows_again", kKey, false, std::nullopt, false, "", "", 1},
        {"cloud_confirms", kKey, true, std::nullopt, false, "device_revoked", kKey, 1},
        {"cloud_fails", kKey, false, Json{{"status", 500}}, false, "device_revoked", kKey, 1},
        {"cloud_unreachable", kKey, false, std::nullopt, true, "device_revoked", kKey, 0},
    };
    // A mark for another key sends nothing and connects. With this key's mark the handler sends
    // one offline beat and connects only when the cloud no longer revokes; a failing or
    // unreachable cloud keeps the mark and refuses with device_revoked.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(cloud->reset());
        registerBoth();
        if (c.cloudRevokes) {
            ASSERT_TRUE(devices::Act(kKey, std::string(64, 'b'), "revoke", "", mainPC()));
        }
        if (c.rule) {
            Json spec = *c.rule;
            spec["path"] = kHeartbeatPath;
            rule(spec);
        }
        // registerBoth's own beats are counted out, so only the connect's beats remain.
        const auto before = beats().size();
        auto options = cloudOptions();
        // Only the registry address is wrong, so no beat reaches the test cloud.
        if (c.unreachable) options.registry.cloudUrl = "https://localhost:1";
        open(settingsWith(R"("device_revoked_for":")" + std::string(c.mark) + R"(")"), options);
        // A refused connect must leave the engine's connect count unchanged.
        const int connects = engine.connects;
        auto answer = call("connect");
        if (*c.error) {
            ASSERT_FALSE(answer.ok());
            EXPECT_EQ(answer.errorText(), c.error);
            EXPECT_EQ(engine.connects, connects);
        } else {
            ASSERT_TRUE(answer.ok()) << answer.errorText();
            EXPECT_EQ(engine.connects, connects + 1);
        }
        EXPECT_EQ(store->Get().DeviceRevokedFor, c.markAfter);
        const auto sent = beats();
        ASSERT_EQ(sent.size() - before, c.beats);
        if (c.beats == 1) {
            const auto body = bodyOf(sent.back());
            EXPECT_EQ(body["online"], false);
            EXPECT_EQ(body["session"], 0);
        }
    }
}

}  // namespace
}  // namespace korvante
