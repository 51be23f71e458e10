// The subscription download, key installation ("setUUID", "refresh") and the refresh loop against the test
// cloud's server list.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "fake_clock.h"
#include "log_capture.h"
#include "service_cloud_fixture.h"
#include "store/subscription.h"
#include "wait.h"

namespace korvante {
namespace {

using json::Json;
using test::kKey;
using namespace std::chrono_literals;

// The prefix that every vless link should begin with once the key is written in.
const std::string kWithKey = std::string("vless://") + kKey + "@";

// The built-in list with the key written into every link.
std::vector<std::string> builtInWithKey() {
    std::vector<std::string> links;
    for (const auto& line : split(store::builtInServerList(), '\n')) {
        if (line.empty()) continue;
        EXPECT_TRUE(startsWith(line, "vless://@")) << line;
        links.push_back(kWithKey + line.substr(9));
    }
    return links;
}

class SubscriptionTest : public test::ServiceCloudTest {
protected:
    // The test cloud's server list, with 15 seconds as the second field.
    store::SubscriptionSource source() const { return {cloud->url() + "/servers.txt", std::chrono::seconds(15)}; }

    // Counts downloads of the list, so a test can prove that no download happened.
    int listRequests() { return static_cast<int>(requestsTo("/servers.txt").size()); }

    // Given to the handler as its clock, so SubUpdated values and the age of the subscription
    // change only through advance.
    test::FakeClock clock;
};

// ---- LoadSubscription -----------------------------------------------------------------------------------

TEST_F(SubscriptionTest, WritesTheKeyIntoEveryVlessLinkAndKeepsWhatTheConverterBuilds) {
    struct Case {
        const char* name;
        std::string document;
        bool base64;
        std::vector<std::string> links;
    } cases[] = {
        {"empty_user_part", "vless://@h.test:443?security=tls#A\n", false, {kWithKey + "h.test:443?security=tls#A"}},
        {"no_user_part", "vless://h.test:443?security=tls#A", false, {kWithKey + "h.test:443?security=tls#A"}},
        {"other_user_part_replaced", "vless://11111111-2222-3333-4444-555555555555@h.test:443#A", false,
         {kWithKey + "h.test:443#A"}},
        {"scheme_in_capitals", "VLESS://old@h.test:443#A\nVlEsS://h.test:8443#B", false,
         {kWithKey + "h.test:443#A", kWithKey + "h.test:8443#B"}},
        // The user part ends before the query, so an "@" inside the query is not one.
        {"at_sign_in_query", "vless://h.test:443?security=tls&spx=%2Fa@b#A", false,
         {kWithKey + "h.test:443?security=tls&spx=%2Fa@b#A"}},
        {"duplicates_after_the_key_is_written", "vless://a@h.test:443#A\nvless://b@h.test:443#A\nvless://@h.test:443#A",
         false, {kWithKey + "h.test:443#A"}},
        {"comments_blank_lines_and_text_skipped",
         "# servers\r\n\r\n  vless://@h.test:443#A  \r\nnot a link\r\n#vless://@c.test:443#C\r\n", false,
         {kWithKey + "h.test:443#A"}},
        {"other_schemes_unchanged", "trojan://secret@t.test:443#T\nvless://@h.test:443#A", false,
         {"trojan://secret@t.test:443#T", kWithKey + "h.test:443#A"}},
        {"unbuildable_links_dropped", "vless://@h.test#no-port\nfoo://bar\nvless://@h.test:443#A", false,
         {kWithKey + "h.test:443#A"}},
        {"base64_document", "vless://@h.test:443#A\nvless://@g.test:443#B\n", true,
         {kWithKey + "h.test:443#A", kWithKey + "g.test:443#B"}},
        {"nothing_usable", "# only a comment\nvless://@h.test\n", false, {}},
    };
    // serve replaces the document for each case, and the trace names the case when it fails.
    // Duplicates are removed only after the key is written in, so three links that differ only in
    // their user part give one link.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        serve(c.document, c.base64);
        auto links = store::LoadSubscription(kKey, false, source());
        ASSERT_TRUE(links) << links.errorText();
        EXPECT_EQ(*links, c.links);
    }
}

TEST_F(SubscriptionTest, KeyWithSurroundingSpacesIsWrittenTrimmed) {
    serve("vless://@h.test:443#A");
    // Spaces and a tab around the key are removed before it is written into the links.
    auto links = store::LoadSubscription(std::string(" \t") + kKey + " ", false, source());
    ASSERT_TRUE(links) << links.errorText();
    EXPECT_EQ(*links, std::vector<std::string>{kWithKey + "h.test:443#A"});
}

TEST_F(SubscriptionTest, DownloadAsksForAFreshCopyAsTheWindowsClient) {
    serve("vless://@h.test:443#A");
    ASSERT_TRUE(store::LoadSubscription(kKey, false, source()));
    // One GET that asks for no cached copy and identifies itself with the client's User-Agent.
    const auto requests = requestsTo("/servers.txt");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["method"], "GET");
    EXPECT_EQ(header(requests[0], "Cache-Control"), "no-cache");
    EXPECT_EQ(header(requests[0], "User-Agent"), "KORVANTE-Windows");
}

TEST_F(SubscriptionTest, FailedDownloadsAreErrorsUnlessAFallbackIsAsked) {
    serve("vless://@h.test:443#A");
    struct Case {
        const char* name;
        Json rule;
        std::string error;
    } cases[] = {
        {"unavailable", {{"status", 503}, {"body", "busy"}}, "HTTP 503"},
        {"not_found", {{"status", 404}}, "HTTP 404"},
        // A redirect is not followed.
        {"redirect", {{"location", cloud->url() + "/servers.txt"}}, "HTTP 302"},
    };
    // The rule added for each case keeps failing the list, so the fallback call sees the same
    // failure and answers with the built-in list carrying the key.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A copy, so the path can be added to the case's rule.
        Json spec = c.rule;
        spec["path"] = "/servers.txt";
        rule(spec);
        auto failed = store::LoadSubscription(kKey, false, source());
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.errorText(), c.error);

        auto fallback = store::LoadSubscription(kKey, true, source());
        ASSERT_TRUE(fallback) << fallback.errorText();
        EXPECT_EQ(*fallback, builtInWithKey());
    }

    // A transport failure (the wrong certificate here) is an error of its own text, and falls back too.
    store::SubscriptionSource wrongHost{cloud->wrongHostUrl() + "/servers.txt", std::chrono::seconds(15)};
    auto refused = store::LoadSubscription(kKey, false, wrongHost);
    ASSERT_FALSE(refused);
    EXPECT_FALSE(refused.errorText().empty());
    EXPECT_FALSE(startsWith(refused.errorText(), "HTTP ")) << refused.errorText();
    EXPECT_TRUE(store::LoadSubscription(kKey, true, wrongHost));
}

TEST_F(SubscriptionTest, BuiltInListHasSixUsableLinks) {
    EXPECT_EQ(builtInWithKey().size(), 6u);
    // subscriptionLinks run on the built-in text gives the same six links that builtInWithKey
    // builds by hand.
    EXPECT_EQ(store::subscriptionLinks(store::builtInServerList(), kKey), builtInWithKey());
}

TEST_F(SubscriptionTest, OnlyTheFirstMebibyteIsRead) {
    // Two links, comment lines between them, then a link that the limit cuts inside its host name, then more
    // links up to two mebibytes.
    const std::string first = "vless://@a.test:443#A\n";
    const std::string last = "vless://@b.test:443#B\n";
    const std::string cut = "vless://@cut.test:443#C\n";
    const std::size_t kept = 13;  // "vless://@cut." is all of it within the limit
    // The offset where the cut link must begin: its 13 kept bytes then end exactly at the limit.
    const std::size_t before = store::kServerListLimit - kept;
    std::string document = first;
    while (document.size() + 1000 + last.size() + 2 <= before) document += "#" + std::string(998, 'x') + "\n";
    // The filler line of `rest` bytes plus the last link brings the document exactly to `before`,
    // which the ASSERT below checks.
    const std::size_t rest = before - document.size() - last.size();
    document += "#" + std::string(rest - 2, 'y') + "\n" + last + cut;
    ASSERT_EQ(document.substr(before, kept), "vless://@cut.");
    while (document.size() < 2 * store::kServerListLimit) document += "vless://@after.test:443#D\n";
    // The document grows to twice the limit, so links past the limit exist but must not be read.
    serve(document);

    auto links = store::LoadSubscription(kKey, false, source());
    ASSERT_TRUE(links) << links.errorText();
    EXPECT_EQ(*links, (std::vector<std::string>{kWithKey + "a.test:443#A", kWithKey + "b.test:443#B"}));
}

// ---- "setUUID" and "refresh" ----------------------------------------------------------------------------

TEST_F(SubscriptionTest, SetUUIDInstallsTheTrimmedKeyWithItsLinks) {
    auto options = cloudOptions();
    options.clock = &clock;
    open("", options);
    serve("vless://@h.test:443#A\nvless://@g.test:443#B");
    // The key arrives with spaces and a tab, and the stored key is the trimmed one.
    auto installed = call("setUUID", Json{{"uuid", std::string("  ") + kKey + "\t"}, {"fallback", false}});
    ASSERT_TRUE(installed.ok()) << installed.errorText();
    EXPECT_FALSE(installed->has_value());

    const auto s = store->Get();
    EXPECT_EQ(s.UUID, kKey);
    EXPECT_EQ(s.Keys, (std::vector<std::string>{kWithKey + "h.test:443#A", kWithKey + "g.test:443#B"}));
    // The time comes from the fake clock.
    EXPECT_EQ(s.SubUpdated, clock.unixMillis());
    EXPECT_EQ(engine.reconnects, 1);
    EXPECT_EQ(store::Store::OpenAt(dir / "settings.json")->Get(), s) << "saved at once";
}

TEST_F(SubscriptionTest, MalformedKeysFailBeforeAnyDownload) {
    open("");
    serve("vless://@h.test:443#A");
    // The keys are one character short, without dashes, with a non-hex character, and empty. Each
    // fails even with a fallback asked, before any download.
    for (const std::string key : {"0f8e6c2a-5b1d-4e3f-9a7c-1d2e3f4a5b6", "0f8e6c2a5b1d4e3f9a7c1d2e3f4a5b6c",
                                  "0f8e6c2a-5b1d-4e3f-9a7c-1d2e3f4a5b6g", ""}) {
        auto answer = call("setUUID", Json{{"uuid", key}, {"fallback", true}});
        ASSERT_FALSE(answer.ok()) << key;
        EXPECT_EQ(answer.errorText(), "uuid_invalid");
    }
    EXPECT_EQ(listRequests(), 0);
    EXPECT_EQ(store->Get(), store::Settings{});
}

TEST_F(SubscriptionTest, SetUUIDParamsAreDecoded) {
    open("");
    struct Case {
        std::optional<Json> params;
        const char* error;
    } cases[] = {
        {std::nullopt, "unexpected end of JSON input"},
        {Json{{"uuid", 5}}, "json: cannot unmarshal number into field setUUIDParams.uuid of type string"},
        {Json{{"uuid", kKey}, {"fallback", "yes"}},
         "json: cannot unmarshal string into field setUUIDParams.fallback of type bool"},
        {Json::array(), "json: cannot unmarshal array into value of type setUUIDParams"},
    };
    for (const auto& c : cases) {
        auto answer = call("setUUID", c.params);
        ASSERT_FALSE(answer.ok());
        EXPECT_EQ(answer.errorText(), c.error);
    }
    EXPECT_EQ(listRequests(), 0);
}

TEST_F(SubscriptionTest, FailedInstallationsLeaveTheSettingsAlone) {
    const std::string stored = std::string(R"({"uuid":")") + kKey + R"(","keys":["vless://x@old.test:443#O"],"sub_updated":7})";
    open(stored);
    const auto before = store->Get();

    // The rule fails only the next download. No fallback is given here, so the 503 is reported and
    // the settings stay as stored.
    rule({{"path", "/servers.txt"}, {"status", 503}, {"times", 1}});
    auto failed = call("setUUID", Json{{"uuid", kKey}});
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.errorText(), "download: HTTP 503");
    EXPECT_EQ(store->Get(), before);

    // A document without usable links is no reason to fall back.
    serve("# nothing here\n");
    // The document downloads but has no usable link: that is "sub_empty", and the fallback is not
    // used.
    auto empty = call("setUUID", Json{{"uuid", kKey}, {"fallback", true}});
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.errorText(), "sub_empty");
    EXPECT_EQ(store->Get(), before);
    EXPECT_EQ(engine.reconnects, 0);

    // Without a limit on its uses, this rule fails the download, and with the fallback the
    // built-in list is installed and the engine reconnects.
    rule({{"path", "/servers.txt"}, {"status", 503}});
    auto fallback = call("setUUID", Json{{"uuid", kKey}, {"fallback", true}});
    ASSERT_TRUE(fallback.ok()) << fallback.errorText();
    EXPECT_EQ(store->Get().Keys, builtInWithKey());
    EXPECT_EQ(engine.reconnects, 1);
}

TEST_F(SubscriptionTest, FailedSaveIsReportedAndDoesNotReconnect) {
    // A file named "blocker" makes the directory path under it impossible to create, so saving
    // fails.
    test::writeText(dir / "blocker", "x");
    auto blocked = store::Store::OpenAt(dir / "blocker" / "settings.json");
    service::Handler installer(*blocked, engine, cloudOptions());
    serve("vless://@h.test:443#A");
    auto answer = installer.Handle("setUUID", Json{{"uuid", kKey}});
    ASSERT_FALSE(answer.ok());
    EXPECT_FALSE(answer.errorText().empty());
    // The settings in memory change before the save fails; only the reconnect is skipped.
    EXPECT_EQ(blocked->Get().UUID, kKey) << "the in-memory settings hold the new key";
    EXPECT_EQ(blocked->Get().Keys, std::vector<std::string>{kWithKey + "h.test:443#A"});
    EXPECT_EQ(engine.reconnects, 0);
}

TEST_F(SubscriptionTest, RefreshReconnectsOnlyWhenTheLinksChange) {
    auto options = cloudOptions();
    options.clock = &clock;
    open("", options);
    // Without a key there is nothing to refresh: "sub_empty" comes before any download.
    auto none = call("refresh");
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.errorText(), "sub_empty");
    EXPECT_EQ(listRequests(), 0);

    serve("vless://@h.test:443#A");
    ASSERT_TRUE(call("setUUID", Json{{"uuid", kKey}}).ok());
    ASSERT_EQ(engine.reconnects, 1);

    // Moved forward 5 s so that a renewed SubUpdated can be told apart from the stored one.
    clock.advance(5s);
    ASSERT_TRUE(call("refresh").ok());
    EXPECT_EQ(store->Get().SubUpdated, clock.unixMillis()) << "the time is renewed";
    EXPECT_EQ(engine.reconnects, 1) << "the same links do not disturb the connection";

    serve("vless://@h.test:443#A\nvless://@g.test:443#B");
    ASSERT_TRUE(call("refresh").ok());
    EXPECT_EQ(store->Get().Keys.size(), 2u);
    EXPECT_EQ(engine.reconnects, 2);

    // Another key with the same links is a change too.
    const std::string other = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";
    // Only the key differs from the stored settings, and that alone causes a reconnect.
    ASSERT_TRUE(call("setUUID", Json{{"uuid", other}}).ok());
    EXPECT_EQ(engine.reconnects, 3);
    EXPECT_EQ(store->Get().UUID, other);
}

TEST_F(SubscriptionTest, ConcurrentInstallationsRunOneAtATime) {
    open("");
    serve("vless://@h.test:443#A");
    // Each download is held for a while; the second installation waits for the first.
    rule({{"path", "/servers.txt"}, {"delay", 0.3}});
    const auto started = std::chrono::steady_clock::now();
    std::thread other([&] { EXPECT_TRUE(call("setUUID", Json{{"uuid", kKey}}).ok()); });
    EXPECT_TRUE(call("setUUID", Json{{"uuid", kKey}}).ok());
    other.join();
    EXPECT_GE(std::chrono::steady_clock::now() - started, 600ms);
    // The second installation finds the same key and links, so it does not reconnect.
    EXPECT_EQ(engine.reconnects, 1) << "the second installation brought nothing new";
}

// ---- AutoRefresh ----------------------------------------------------------------------------------------

TEST_F(SubscriptionTest, BackgroundRefreshWaitsForTheSubscriptionToAge) {
    auto options = cloudOptions();
    options.clock = &clock;
    options.timings.refreshPeriod = 20ms;
    // 3599 s before the fake now. The fake clock does not move on its own, so the 300 ms of real
    // sleep below adds no age.
    const std::int64_t stored = clock.unixMillis() - 3599000;
    open(std::string(R"({"uuid":")") + kKey + R"(","keys":["vless://x@old.test:443#O"],"sub_updated":)" +
             std::to_string(stored) + "}",
         options);
    serve("vless://@h.test:443#A");
    handler->StartBackground();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(listRequests(), 0) << "3599 seconds is not old enough";
    EXPECT_EQ(store->Get().SubUpdated, stored);

    // Now 3601 s old: old enough, while 3599 s was not, so the loop refreshes once at its next
    // tick.
    clock.advance(2s);
    ASSERT_TRUE(test::waitUntil([&] { return store->Get().SubUpdated == clock.unixMillis(); }));
    EXPECT_EQ(store->Get().Keys, std::vector<std::string>{kWithKey + "h.test:443#A"});
    EXPECT_TRUE(test::waitUntil([&] { return engine.reconnects == 1; }));
    handler->StopBackground();
    // After the refresh the subscription is fresh again, so the loop makes no further download.
    EXPECT_EQ(listRequests(), 1) << "refreshed once, then fresh again";
}

TEST_F(SubscriptionTest, BackgroundRefreshChecksAtOnceAndLogsFailures) {
    test::LogCapture log;
    auto options = cloudOptions();
    options.clock = &clock;
    options.timings.refreshPeriod = 50ms;
    open(std::string(R"({"uuid":")") + kKey + R"(","keys":["vless://x@old.test:443#O"]})", options);
    // No sub_updated is stored, which counts as very old. The rule fails the first two downloads:
    // the check at start and one retry. The third download succeeds.
    rule({{"path", "/servers.txt"}, {"status", 500}, {"times", 2}});
    serve("vless://@h.test:443#A");
    handler->StartBackground();
    // Never refreshed (0) counts as long ago: the first check runs at start and fails, the loop retries.
    ASSERT_TRUE(test::waitUntil([&] { return store->Get().SubUpdated == clock.unixMillis(); }));
    handler->StopBackground();
    EXPECT_EQ(listRequests(), 3);
    int failures = 0;
    for (const auto& message : log.messages()) {
        if (message == "подписка не обновилась: download: HTTP 500") ++failures;
        // No log line may contain the key.
        EXPECT_EQ(message.find(kKey), std::string::npos) << message;
    }
    EXPECT_EQ(failures, 2);
}

TEST_F(SubscriptionTest, BackgroundRefreshTreatsATimeAheadOfTheClockAsOld) {
    auto options = cloudOptions();
    options.clock = &clock;
    options.timings.refreshPeriod = 20ms;
    // A time an hour ahead of the clock is treated as old, so the loop refreshes at once.
    open(std::string(R"({"uuid":")") + kKey + R"(","keys":["vless://x@old.test:443#O"],"sub_updated":)" +
             std::to_string(clock.unixMillis() + 3600000) + "}",
         options);
    serve("vless://@h.test:443#A");
    handler->StartBackground();
    ASSERT_TRUE(test::waitUntil([&] { return store->Get().SubUpdated == clock.unixMillis(); }));
}

TEST_F(SubscriptionTest, BackgroundRefreshWithoutAKeyDoesNothing) {
    auto options = cloudOptions();
    options.timings.refreshPeriod = 10ms;
    open("", options);
    // Without a key the loop downloads nothing, even after about twenty 10 ms periods.
    handler->StartBackground();
    std::this_thread::sleep_for(200ms);
    handler->StopBackground();
    EXPECT_EQ(listRequests(), 0);
}

}  // namespace
}  // namespace korvante
