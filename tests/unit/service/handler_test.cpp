/*
 * Drives service::Handler method by method against a real Store in a temporary directory and a
 * fake engine that counts calls. Each setup optionally writes settings.json first, then opens the
 * Store and builds the Handler on it, since the Handler keeps a reference to both. Requests go in
 * as method names with JSON params or none. The tests then check the returned view or error text,
 * what the file holds afterwards, and how many connects, disconnects and reconnects reached the
 * engine.
 */
#include <gtest/gtest.h>

#include "fake_engine.h"
#include "files.h"
#include "service/handler.h"
#include "temp_dir.h"

using namespace korvante;
using json::Json;

namespace {

using CountingEngine = test::FakeEngine;

class HandlerTest : public ::testing::Test {
protected:
    void SetUp() override { open(""); }

    // An empty string writes no file, so the Store opens a path that does not exist yet.
    void open(const std::string& fileContent) {
        if (!fileContent.empty()) test::writeText(dir_ / "settings.json", fileContent);
        store_ = store::Store::OpenAt(dir_ / "settings.json");
        handler_ = std::make_unique<service::Handler>(*store_, engine_);
    }

    // An empty params string stands for no params at all, not for JSON text; the Handler then
    // reports "unexpected end of JSON input" for methods that need them.
    ipc::Reply handle(const std::string& method, const std::string& params) {
        if (params.empty()) return handler_->Handle(method, std::nullopt);
        return handler_->Handle(method, json::parse(params).value());
    }

    test::TempDir dir_;
    // Declared before store_ and handler_, so the Handler is destroyed first, then the Store, and
    // only then the engine it points at.
    CountingEngine engine_;
    std::unique_ptr<store::Store> store_;
    std::unique_ptr<service::Handler> handler_;
};

}  // namespace

TEST_F(HandlerTest, FreshStoreView) {
    auto view = handle("settings", "");
    ASSERT_TRUE(view.ok());
    const Json& v = **view;
    std::vector<std::string> keys;
    for (const auto& [key, value] : v.items()) keys.push_back(key);
    // The list fixes the order of the view's members, not only which ones are present.
    EXPECT_EQ(keys, (std::vector<std::string>{"uuid", "subUpdated", "serverCount", "direct_cidrs", "direct_default",
                                              "blocked_domains", "blocked_default", "direct_domains", "direct_apps",
                                              "dns", "auto_reconnect", "start_on_boot", "ipv6", "mux",
                                              "network_mode", "server"}));
    EXPECT_EQ(v["uuid"], "");
    EXPECT_EQ(v["subUpdated"], 0);
    EXPECT_EQ(v["serverCount"], 0);
    // A fresh store fills the direct and blocked lists with defaults of 53 and 126 entries.
    EXPECT_EQ(v["direct_cidrs"].size(), 53u);
    EXPECT_EQ(v["direct_default"], true);
    EXPECT_EQ(v["blocked_domains"].size(), 126u);
    EXPECT_EQ(v["blocked_default"], true);
    EXPECT_EQ(v["direct_domains"], Json::array());
    EXPECT_EQ(v["direct_apps"], Json::array());
    EXPECT_EQ(v["dns"], "KORVANTE");
    EXPECT_EQ(v["auto_reconnect"], true);
    EXPECT_EQ(v["ipv6"], false);
    EXPECT_EQ(v["network_mode"], "NORMAL");
    EXPECT_EQ(v["server"], "AUTO");
}

TEST_F(HandlerTest, UpdatesChangeTheViewAndReconnectOnlyWhenTheyShould) {
    // The table shows several rules. Choosing the current country mode again does not reconnect,
    // while a new one does; a country shows as the server with network_mode "NORMAL". A dns value
    // always reconnects, and an unknown one shows as "KORVANTE". reset_direct wins over the
    // direct_cidrs sent with it, and an empty list clears direct_default. Null members, false
    // reset flags, "{}" and "null" change nothing and do not reconnect.
    struct Case {
        const char* stored;  // settings.json before the update ("" = none)
        const char* params;
        bool reconnects;
        Json expected;  // members of the view after the update
    } cases[] = {
        {"", R"({"start_on_boot":true})", false, {{"start_on_boot", true}}},
        {R"({"network_mode":"UK"})", R"({"network_mode":"UK"})", false, {{"server", "UK"}, {"network_mode", "NORMAL"}}},
        {R"({"network_mode":"UK"})", R"({"network_mode":"NETHERLANDS"})", true, {{"server", "NETHERLANDS"}}},
        {"", R"({"network_mode":"WHITELIST"})", true, {{"server", "WHITELIST"}, {"network_mode", "WHITELIST"}}},
        {R"({"dns":"GOOGLE"})", R"({"dns":"GOOGLE"})", true, {{"dns", "GOOGLE"}}},
        {"", R"({"dns":"NOPE"})", true, {{"dns", "KORVANTE"}}},
        {"", R"({"reset_direct":true,"direct_cidrs":["10.0.0.0/8"]})", true, {{"direct_default", true}}},
        {"", R"({"direct_cidrs":[]})", true, {{"direct_cidrs", Json::array()}, {"direct_default", false}}},
        {R"({"blocked_domains":["a.example"]})", R"({"reset_blocked":true})", true, {{"blocked_default", true}}},
        {"", R"({"reset_direct":false,"reset_blocked":false})", false, {{"direct_default", true}}},
        {"", R"({"blocked_domains":["x.example"]})", true,
         {{"blocked_domains", {"x.example"}}, {"blocked_default", false}}},
        {"", R"({"direct_domains":["d.example"],"direct_apps":["a.exe"]})", true,
         {{"direct_domains", {"d.example"}}, {"direct_apps", {"a.exe"}}}},
        {"", R"({"auto_reconnect":false,"ipv6":true,"mux":true})", true,
         {{"auto_reconnect", false}, {"ipv6", true}, {"mux", true}}},
        {"", R"({"mux":null,"dns":null})", false, {{"mux", false}}},
        {"", R"({})", false, {{"server", "AUTO"}}},
        {"", "null", false, {{"server", "AUTO"}}},
    };
    // Each case gets its own directory, store and engine, so counts and files never carry over
    // between cases.
    for (const auto& c : cases) {
        test::TempDir dir;
        // An empty stored value is written as "{}" rather than skipped.
        test::writeText(dir / "settings.json", *c.stored ? c.stored : "{}");
        auto store = store::Store::OpenAt(dir / "settings.json");
        CountingEngine engine;
        service::Handler handler(*store, engine);
        auto view = handler.Handle("update", json::parse(c.params).value());
        ASSERT_TRUE(view.ok()) << c.params << ": " << view.errorText();
        // Only the members listed for the case are compared; the rest of the view is not checked.
        for (const auto& [key, value] : c.expected.items()) EXPECT_EQ((**view)[key], value) << c.params << " " << key;
        EXPECT_EQ(engine.reconnects.load(), c.reconnects ? 1 : 0) << c.params;
        // Every update is saved at once.
        EXPECT_EQ(store::Store::OpenAt(dir / "settings.json")->Get(), store->Get()) << c.params;
    }
}

TEST_F(HandlerTest, BadParamsFailWithTheDecoderTextAndChangeNothing) {
    // The errors copy the wording of a strict JSON decoder: the field path, the JSON kind received
    // and the expected type.
    struct Case {
        const char* method;
        const char* params;
        const char* error;
    } cases[] = {
        {"update", "", "unexpected end of JSON input"},
        {"replace", "", "unexpected end of JSON input"},
        {"update", R"({"ipv6":"yes"})", "json: cannot unmarshal string into field Update.ipv6 of type bool"},
        {"update", R"([])", "json: cannot unmarshal array into value of type Update"},
        {"replace", R"({"direct_cidrs":"1.2.3.4/32"})",
         "json: cannot unmarshal string into field Update.direct_cidrs of type []string"},
    };
    // Non-default settings, so the check below would catch any partial change a bad request made.
    open(R"({"uuid":"k","dns":"GOOGLE"})");
    const auto before = store_->Get();
    for (const auto& c : cases) {
        auto answer = handle(c.method, c.params);
        ASSERT_FALSE(answer.ok()) << c.method << " " << c.params;
        EXPECT_EQ(answer.errorText(), c.error);
    }
    EXPECT_EQ(store_->Get(), before);
    EXPECT_EQ(engine_.reconnects.load(), 0);
}

TEST_F(HandlerTest, ReplaceClearsUserSettingsButKeepsTheKeyData) {
    open(R"({"uuid":"k","keys":["vless://a"],"sub_updated":5,"direct_cidrs":[],"blocked_domains":["b.example"],
             "direct_domains":["d.example"],"direct_apps":["a.exe"],"dns":"GOOGLE","auto_reconnect":false,
             "start_on_boot":true,"ipv6":true,"mux":true,"network_mode":"UK","device_revoked_for":"k",
             "device_main_for":"k"})");
    // Replacing with "{}" brings the user settings back to their defaults. The uuid, keys,
    // sub_updated and both device fields stay, and nothing reconnects.
    auto view = handle("replace", "{}");
    ASSERT_TRUE(view.ok()) << view.errorText();
    EXPECT_EQ(engine_.reconnects.load(), 0);
    store::Settings expected;
    expected.UUID = "k";
    expected.Keys = {"vless://a"};
    expected.SubUpdated = 5;
    expected.DeviceRevokedFor = "k";
    expected.DeviceMainFor = "k";
    EXPECT_EQ(store_->Get(), expected);
    // One stored key gives a server count of 1.
    EXPECT_EQ((**view)["serverCount"], 1);
    EXPECT_EQ((**view)["direct_default"], true);

    // A replace that changes dns also reconnects once.
    auto applied = handle("replace", R"({"dns":"QUAD9","mux":true})");
    ASSERT_TRUE(applied.ok());
    EXPECT_EQ((**applied)["dns"], "QUAD9");
    EXPECT_EQ(store_->Get().DNS, "QUAD9");
    EXPECT_EQ(engine_.reconnects.load(), 1);
}

TEST_F(HandlerTest, FailedSaveIsReportedWithoutViewOrReconnect) {
    // A regular file named "blocker" stands where a directory is needed, so every save under it
    // fails.
    test::writeText(dir_ / "blocker", "x");
    auto store = store::Store::OpenAt(dir_ / "blocker" / "settings.json");
    service::Handler handler(*store, engine_);
    auto updated = handler.Handle("update", Json{{"dns", "GOOGLE"}});
    ASSERT_FALSE(updated.ok());
    EXPECT_FALSE(updated.errorText().empty());
    EXPECT_EQ(store->Get().DNS, "GOOGLE") << "the change stays in memory";

    // "replace" stops at its first save, before the update is applied.
    auto replaced = handler.Handle("replace", Json{{"dns", "QUAD9"}});
    ASSERT_FALSE(replaced.ok());
    EXPECT_EQ(store->Get().DNS, "");
    EXPECT_EQ(engine_.reconnects.load(), 0);
}

TEST_F(HandlerTest, UnknownMethodsNameThemselves) {
    // Names must match exactly: a wrong letter case, an empty name or a trailing space is each
    // unknown.
    for (const std::string method : {"Settings", "", "installUpdate "}) {
        auto answer = handle(method, "");
        ASSERT_FALSE(answer.ok());
        EXPECT_EQ(answer.errorText(), "unknown method " + method);
    }
}

TEST_F(HandlerTest, ConnectNeedsAKeyWithLinks) {
    struct Case {
        const char* file;
        const char* error;  // "" = allowed
    } cases[] = {
        {"{}", "sub_empty"},
        {R"({"uuid":"k"})", "sub_empty"},
        {R"({"keys":["vless://a"]})", "sub_empty"},
        {R"({"uuid":"k","keys":["vless://a"],"device_revoked_for":"older"})", ""},
        {R"({"uuid":"k","keys":["vless://a"]})", ""},
    };
    for (const auto& c : cases) {
        open(c.file);
        const int before = engine_.connects;
        auto answer = handle("connect", "");
        // An empty expected error marks a case where connecting is allowed.
        if (*c.error) {
            ASSERT_FALSE(answer.ok()) << c.file;
            EXPECT_EQ(answer.errorText(), c.error);
            EXPECT_EQ(engine_.connects, before) << "the engine is not touched";
        } else {
            ASSERT_TRUE(answer.ok()) << c.file << ": " << answer.errorText();
            // A successful connect answers with no data.
            EXPECT_FALSE(answer->has_value());
            EXPECT_EQ(engine_.connects, before + 1);
        }
    }
}

TEST_F(HandlerTest, StatusIsTheEnginesSnapshot) {
    engine::Status status;
    status.State = "connected";
    status.ConnectedAt = 42;
    status.Down = 7;
    engine_.setStatus(status);
    auto answer = handle("status", "");
    ASSERT_TRUE(answer.ok());
    // The snapshot serialises in a fixed member order, with zero for every counter that was not
    // set.
    EXPECT_EQ(json::compact(**answer),
              R"({"state":"connected","connectedAt":42,"down":7,"up":0,"downSpeed":0,"upSpeed":0})");
}

TEST_F(HandlerTest, DisconnectAndResetStopTheEngineAndResetEmptiesTheFile) {
    open(R"({"uuid":"k","keys":["vless://a"],"dns":"GOOGLE"})");
    // Disconnect stops the engine and keeps the settings; reset stops it again and leaves the file
    // holding "{}".
    ASSERT_TRUE(handle("disconnect", "").ok());
    EXPECT_EQ(engine_.disconnects, 1);
    EXPECT_EQ(store_->Get().UUID, "k");
    ASSERT_TRUE(handle("reset", "").ok());
    EXPECT_EQ(engine_.disconnects, 2);
    EXPECT_EQ(test::readText(dir_ / "settings.json"), "{}");
}
