/*
 * Drives engine::ConnectionEngine against a fake core, a fake clock and a settings store in a
 * temporary directory. It checks state changes, the route plan and config document, traffic
 * counters, the alive-location cache, the watchdog and concurrent commands. The fixture maps each
 * Location to a test host, writes links into the store, and builds the engine lazily. This lets a
 * test set links, counters and the network mode before the engine exists. Counters and the
 * detected mode are atomics that engine threads read through callbacks, and TearDown destroys the
 * engine before clearing the host table.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "engine/connection_engine.h"
#include "fake_clock.h"
#include "fake_core.h"
#include "files.h"
#include "log_capture.h"
#include "temp_dir.h"
#include "wait.h"

using namespace korvante;
using namespace std::chrono_literals;
using core::Location;
using core::RoutePlan;

namespace {

// Every link carries this UUID, and storeLinks writes it as the stored UUID too.
const std::string kUser = "0b1c2d3e-4f50-4a6b-8c7d-9e0f1a2b3c4d";

// Builds a VLESS link over plain TCP on port 443 with no security; the remark becomes the
// fragment.
std::string link(const std::string& host, const std::string& remark) {
    return "vless://" + kUser + "@" + host + ":443?type=tcp&security=none#" + remark;
}

// The hosts match the table in SetUp, so each link falls in one location except ELSEWHERE, which
// matches none.
const std::string NL = link("192.0.2.10", "NL"), NLT = link("nl.test.example", "NLT"), UK = link("uk.test.example", "UK"),
                  PL = link("pl.test.example", "PL"), FI = link("fi.test.example", "FI"),
                  RU = link("ru.test.example", "RU"), ELSEWHERE = link("elsewhere.test.example", "X");

class EngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The links above are matched to locations through this table; TearDown clears it again.
        core::setLocationHosts({{Location::NETHERLANDS, "192.0.2.10"},
                                {Location::NETHERLANDS_TLS, "nl.test.example"},
                                {Location::UK, "uk.test.example"},
                                {Location::CDN_POLAND, "pl.test.example"},
                                {Location::CDN_FINLAND, "fi.test.example"},
                                {Location::CDN_RUSSIA, "ru.test.example"}});
        store_ = store::Store::OpenAt(dir_ / "settings.json");
    }
    void TearDown() override {
        // The engine is destroyed while the host table is still set, so no engine work sees an
        // empty table.
        engine_.reset();
        core::setLocationHosts({});
    }

    // With the default empty choice, the plans in these tests come out with ServerChoice "AUTO".
    void storeLinks(std::vector<std::string> links, bool autoReconnect = true, std::string choice = "") {
        ASSERT_TRUE(store_->Update([&](store::Settings& s) {
            s.UUID = kUser;
            s.Keys = std::move(links);
            s.AutoReconnect = autoReconnect;
            s.NetworkMode = choice;
        }).ok());
    }

    // The engine is created on first use, so a test can store links and adjust the fakes first;
    // later calls reuse it until engine_ is reset.
    engine::ConnectionEngine& engine() {
        if (!engine_) {
            engine::EngineDeps deps{*store_, core_};
            // Returning nullopt while countersAvailable_ is false stands for a missing network
            // adapter.
            deps.counters = [this]() -> std::optional<platform::InterfaceCounters> {
                if (!countersAvailable_) return std::nullopt;
                return platform::InterfaceCounters{received_, sent_};
            };
            // The mode is read on every call, so assigning networkMode_ takes effect in later
            // watchdog cycles, as OfflineCyclesCountNoFailures needs.
            deps.detectNetworkMode = [this] { return core::NetworkMode(networkMode_.load()); };
            deps.alivePath = dir_ / "alive.json";
            deps.checkHost = "check.test.example";
            // A 60 ms watchdog interval lets several cycles fit within a test's waits.
            deps.timings = {.watchdogInterval = 60ms, .checkConnectLimit = 500ms, .checkDeadline = 1000ms};
            deps.clock = &clock_;
            engine_ = std::make_unique<engine::ConnectionEngine>(std::move(deps));
        }
        return *engine_;
    }

    // Polls Status through test::waitUntil and returns false if the state never appears.
    bool waitForState(const std::string& state) {
        return test::waitUntil([&] { return engine().Status().State == state; });
    }

    test::TempDir dir_;
    test::FakeCore core_;
    test::FakeClock clock_;
    std::unique_ptr<store::Store> store_;
    std::atomic<bool> countersAvailable_{true};
    std::atomic<std::uint64_t> received_{1000}, sent_{500};
    std::atomic<const char*> networkMode_{"NORMAL"};
    std::unique_ptr<engine::ConnectionEngine> engine_;
};

RoutePlan plan(const char* mode, Location main, Location pair, Location russia, Location gemini, Location ai,
               const char* choice) {
    return RoutePlan{core::NetworkMode(mode), main, pair, russia, gemini, ai, core::ServerChoice(choice)};
}

}  // namespace

// A fresh engine serialises to exactly these five fields. The check credentials are 24-character
// tokens that differ from each other.
TEST_F(EngineTest, FreshEngineReportsDisconnectedWithZeroCounters) {
    EXPECT_EQ(json::compact(engine::toJson(engine().Status())),
              R"({"state":"disconnected","down":0,"up":0,"downSpeed":0,"upSpeed":0})");
    EXPECT_FALSE(engine().Active());
    EXPECT_EQ(engine().checkUser().size(), 24u);
    EXPECT_NE(engine().checkUser(), engine().checkPass());
}

// The failure is decided before the core starts, so runs stays at 0.
TEST_F(EngineTest, ConnectWithoutLinksFailsWithNoServers) {
    engine().Connect();
    ASSERT_TRUE(waitForState("error"));
    EXPECT_EQ(engine().Status().Error, "no servers");
    EXPECT_EQ(core_.runs(), 0);
}

// With NL, NLT and UK all usable, NETHERLANDS_TLS wins over NETHERLANDS as main and for the Russia
// and Gemini routes, while UK becomes the pair and the AI route.
TEST_F(EngineTest, FirstConnectTakesTheBestLocationsAndShowsFreshCounters) {
    storeLinks({NL, NLT, UK});
    engine().Connect();
    ASSERT_TRUE(waitForState("connected"));
    const auto status = engine().Status();
    ASSERT_TRUE(status.Plan.has_value());
    EXPECT_EQ(*status.Plan, plan("NORMAL", Location::NETHERLANDS_TLS, Location::UK, Location::NETHERLANDS_TLS,
                                 Location::NETHERLANDS_TLS, Location::UK, "AUTO"));
    // ConnectedAt comes from the fake clock, so it can be compared exactly.
    EXPECT_EQ(status.ConnectedAt, clock_.unixMillis());
    EXPECT_EQ(status.Down, 0u);
    EXPECT_EQ(status.Up, 0u);

    // The document carries the main link's server as "proxy", the pair, one check inbound per link and the
    // AI route through UK's check outbound.
    auto document = json::parse(core_.lastDocument());
    ASSERT_TRUE(document.ok());
    std::vector<std::string> inboundTags;
    for (const auto& inbound : (*document)["inbounds"]) inboundTags.push_back(inbound.value("tag", ""));
    EXPECT_EQ(std::count_if(inboundTags.begin(), inboundTags.end(),
                            [](const std::string& tag) { return tag.rfind("check-", 0) == 0; }),
              3);
    // The main link's host and the check password both appear in the text given to the core.
    EXPECT_NE(core_.lastDocument().find("nl.test.example"), std::string::npos);
    EXPECT_NE(core_.lastDocument().find(engine().checkPass()), std::string::npos);

    // Traffic counts from the first sample on; rates need half a second between samples.
    received_ += 3000;
    sent_ += 1000;
    // One second later, Down is 4000 - 1000 = 3000, because the base is the sample taken at
    // connect. The down rate is 3000 bytes over 1 s, or 3000 per second.
    clock_.advance(1000ms);
    const auto later = engine().Status();
    EXPECT_EQ(later.Down, 3000u);
    EXPECT_EQ(later.Up, 1000u);
    EXPECT_EQ(later.DownSpeed, 3000u);
    EXPECT_EQ(later.UpSpeed, 1000u);
}

// Connecting still succeeds; only the plan is absent.
TEST_F(EngineTest, LinksOfNoLocationGiveNoPlan) {
    storeLinks({ELSEWHERE});
    engine().Connect();
    ASSERT_TRUE(waitForState("connected"));
    EXPECT_FALSE(engine().Status().Plan.has_value());
}

TEST_F(EngineTest, UnparsableMainLinkFailsWithTheParseError) {
    storeLinks({"vless://broken"});
    engine().Connect();
    ASSERT_TRUE(waitForState("error"));
    EXPECT_FALSE(engine().Status().Error.empty());
    EXPECT_EQ(core_.runs(), 0);
}

// The core's rejection text becomes Status().Error unchanged, and the log line is that same text
// after a fixed prefix.
TEST_F(EngineTest, RejectedDocumentIsLoggedAndBecomesTheErrorText) {
    test::LogCapture captured;
    storeLinks({NL});
    core_.rejectWith("Failed to start: main: failed to load config files: bad");
    engine().Connect();
    ASSERT_TRUE(waitForState("error"));
    EXPECT_EQ(engine().Status().Error, "Failed to start: main: failed to load config files: bad");
    const auto messages = captured.messages();
    EXPECT_NE(std::find(messages.begin(), messages.end(),
                        "не удалось подключиться: Failed to start: main: failed to load config files: bad"),
              messages.end());
}

// The gate holds the core's start while Disconnect runs on its own thread. The state must turn to
// disconnected at once, and after ungating, the core that the stale sequence started must end up
// stopped.
TEST_F(EngineTest, DisconnectWhileConnectingStopsTheEngineTheStaleSequenceStarted) {
    storeLinks({NL, UK});
    core_.gate();
    engine().Connect();
    core_.waitForRuns(1);
    std::thread disconnecting([&] { engine().Disconnect(); });
    ASSERT_TRUE(test::waitUntil([&] { return engine().Status().State == "disconnected"; }))
        << "the state changes at once, before the sequence ends";
    core_.ungate();
    disconnecting.join();
    EXPECT_FALSE(core_.running());
    EXPECT_EQ(engine().Status().State, "disconnected");
}

TEST_F(EngineTest, FailWhileConnectedStopsTheEngineWithTheReason) {
    storeLinks({NL, UK});
    engine().Connect();
    ASSERT_TRUE(waitForState("connected"));
    engine().Fail("device_revoked");
    const auto status = engine().Status();
    EXPECT_EQ(status.State, "error");
    EXPECT_EQ(status.Error, "device_revoked");
    EXPECT_FALSE(status.Plan.has_value());
    EXPECT_FALSE(core_.running());
}

// Reconnect while disconnected or in error starts nothing, and the 100 ms pause gives a wrongly
// started run time to appear. Once connected, Reconnect restarts the core, giving a second run.
TEST_F(EngineTest, ReconnectOnlyActsWhileActive) {
    storeLinks({NL});
    engine().Reconnect();
    engine().Fail("x");
    engine().Reconnect();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(core_.runs(), 0);
    EXPECT_EQ(engine().Status().State, "error");

    engine().Connect();
    ASSERT_TRUE(waitForState("connected"));
    engine().Reconnect();
    ASSERT_TRUE(test::waitUntil([&] { return core_.runs() == 2 && engine().Status().State == "connected"; }));
}

// restart carries the generation it was scheduled for; after Disconnect that generation is stale,
// so it must not start the core again.
TEST_F(EngineTest, StaleRestartDoesNothing) {
    storeLinks({NL});
    engine().Connect();
    ASSERT_TRUE(waitForState("connected"));
    const auto stale = engine().generation();
    engine().Disconnect();
    engine().restart(stale, std::nullopt);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(engine().Status().State, "disconnected");
    EXPECT_EQ(core_.runs(), 1);
}

// The old plan is passed into restart, so during the gated start the status shows it, with
// ConnectedAt back to 0.
TEST_F(EngineTest, RestartKeepsThePlanVisibleWhileConnecting) {
    storeLinks({NL, NLT, UK});
    engine().Connect();
    ASSERT_TRUE(waitForState("connected"));
    const auto before = engine().Status().Plan;
    core_.gate();
    engine().restart(engine().generation(), before);
    core_.waitForRuns(2);
    const auto during = engine().Status();
    EXPECT_EQ(during.State, "connecting");
    EXPECT_EQ(during.Plan, before);
    EXPECT_EQ(during.ConnectedAt, 0);
    core_.ungate();
    ASSERT_TRUE(waitForState("connected"));
}

// Two quick Connects must settle on one running core and stay connected after a further 100 ms.
TEST_F(EngineTest, TwoConnectsInARowLeaveOneRunningEngine) {
    storeLinks({NL, UK});
    engine().Connect();
    engine().Connect();
    ASSERT_TRUE(waitForState("connected"));
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(core_.running());
    EXPECT_EQ(engine().Status().State, "connected");
}

// The check results replace the cached entry, and alive.json is rewritten with the three locations
// sorted by name.
TEST_F(EngineTest, VerificationUpgradesACachedPlanAndStoresTheWorkingSet) {
    test::writeText(dir_ / "alive.json", R"({"NORMAL":["NETHERLANDS"]})");
    storeLinks({NL, NLT, UK});
    engine().Connect();
    // The cache names only NETHERLANDS; the checks find all three working, so the plan is upgraded.
    ASSERT_TRUE(test::waitUntil([&] {
        const auto status = engine().Status();
        return status.State == "connected" && status.Plan && status.Plan->Main == Location::NETHERLANDS_TLS;
    }));
    EXPECT_EQ(engine().Status().Plan->Pair, Location::UK);
    EXPECT_EQ(test::readText(dir_ / "alive.json"), R"({"NORMAL":["NETHERLANDS","NETHERLANDS_TLS","UK"]})");
}

// Each round builds a new engine with the stored AutoReconnect value. Checks answer 204 until
// connected and then turn to 502, so only the auto-reconnect round may restart the core. The 600
// ms wait covers several 60 ms cycles in the other round.
TEST_F(EngineTest, WatchdogReconnectsADeadTunnelOnlyWithAutoReconnect) {
    for (const bool autoReconnect : {true, false}) {
        engine_.reset();
        core_.setStatusFor([](std::size_t) { return 204; });
        storeLinks({NL, NLT, UK}, autoReconnect);
        engine().Connect();
        ASSERT_TRUE(waitForState("connected"));
        const int runsBefore = core_.runs();
        core_.setStatusFor([](std::size_t) { return 502; });
        if (autoReconnect) {
            EXPECT_TRUE(test::waitUntil([&] { return core_.runs() > runsBefore; }));
        } else {
            std::this_thread::sleep_for(600ms);
            EXPECT_EQ(core_.runs(), runsBefore);
            EXPECT_EQ(engine().Status().State, "connected");
        }
    }
}

// While the mode reads OFFLINE, failed checks (status 0) do not count, so about eight watchdog
// cycles pass with no restart.
TEST_F(EngineTest, OfflineCyclesCountNoFailures) {
    storeLinks({NL, NLT, UK});
    engine().Connect();
    ASSERT_TRUE(waitForState("connected"));
    const int runsBefore = core_.runs();
    networkMode_ = "OFFLINE";
    core_.setStatusFor([](std::size_t) { return 0; });
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(core_.runs(), runsBefore);
    EXPECT_EQ(engine().Status().State, "connected");
}

// Check inbounds follow link order NL, NLT, UK, so index 2 is UK. Once its failures persist, the
// pair is dropped and the AI route moves to NETHERLANDS_TLS.
TEST_F(EngineTest, WatchdogMovesAwayFromALocationAfterTwoCyclesAgree) {
    storeLinks({NL, NLT, UK});
    engine().Connect();
    ASSERT_TRUE(waitForState("connected"));
    ASSERT_EQ(engine().Status().Plan->Pair, Location::UK);
    // UK (the third check inbound) stops answering.
    core_.setStatusFor([](std::size_t index) { return index == 2 ? 502 : 204; });
    ASSERT_TRUE(test::waitUntil([&] {
        const auto status = engine().Status();
        return status.State == "connected" && status.Plan && status.Plan->Pair.empty();
    }));
    EXPECT_EQ(engine().Status().Plan->AI, Location::NETHERLANDS_TLS);
}

// Six threads interleave every command, including restarts with whatever generation is current at
// that moment. Only the end is checked: a final Disconnect must leave a stopped core and a
// disconnected state.
TEST_F(EngineTest, ConcurrentCommandsKeepTheStateConsistent) {
    storeLinks({NL, NLT, UK});
    auto& shared = engine();
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 30 && !stop; ++i) {
                switch ((t + i) % 5) {
                    case 0: shared.Connect(); break;
                    case 1: shared.Disconnect(); break;
                    case 2: (void)shared.Status(); break;
                    case 3: shared.restart(shared.generation(), std::nullopt); break;
                    case 4: shared.Reconnect(); break;
                }
            }
        });
    for (auto& thread : threads) thread.join();
    engine().Disconnect();
    EXPECT_EQ(engine().Status().State, "disconnected");
    EXPECT_FALSE(core_.running());
}
