/*
 * Tests engine::TrafficMeter, which turns cumulative interface counters into totals since a base
 * sample plus per-second rates. Also tests engine::AliveCache, which keeps a JSON file of sorted
 * working locations per network mode and derives a cached route plan from it. The meter reads
 * counters through a callback and time from a FakeClock, so each test moves both by hand.
 */
#include <gtest/gtest.h>

#include "engine/alive.h"
#include "engine/traffic.h"
#include "fake_clock.h"
#include "files.h"
#include "log_capture.h"
#include "temp_dir.h"

using namespace korvante;
using namespace std::chrono_literals;
using core::Location;

namespace {

// The meter's callback reads counters on every sample, so assigning it changes the next sample.
// counters and clock are declared before meter, so they exist when it is built.
struct CounterFixture {
    std::optional<platform::InterfaceCounters> counters = platform::InterfaceCounters{100, 50};
    test::FakeClock clock;
    engine::TrafficMeter meter{[this] { return counters; }, clock};
};

}  // namespace

TEST(TrafficMeter, FirstSampleIsZeroAndRatesNeedHalfASecond) {
    CounterFixture f;
    auto first = f.meter.sample();
    EXPECT_EQ(first.Down + first.Up + first.DownSpeed + first.UpSpeed, 0u);

    // The base is 100/50, so Down is 1100 - 100 = 1000, even though 0.2 s is too soon for a rate.
    f.counters = platform::InterfaceCounters{1100, 550};
    f.clock.advance(200ms);
    auto early = f.meter.sample();
    EXPECT_EQ(early.Down, 1000u);
    EXPECT_EQ(early.DownSpeed, 0u) << "0.2 s is too short for a new rate";

    // Now 0.5 s after the first sample, the down rate is 1000 / 0.5 = 2000 per second and the up
    // rate is 500 / 0.5 = 1000.
    f.clock.advance(300ms);
    auto rated = f.meter.sample();
    EXPECT_EQ(rated.DownSpeed, 2000u);
    EXPECT_EQ(rated.UpSpeed, 1000u);

    f.clock.advance(200ms);
    EXPECT_EQ(f.meter.sample().DownSpeed, 2000u) << "requests 0.2 s apart share the stored rate";
}

// While the callback gives nullopt, every figure reads 0. Once counters return, Down is measured
// from the first base again: 400 - 100 = 300.
TEST(TrafficMeter, MissingAdapterReadsZeroAndKeepsTheBase) {
    CounterFixture f;
    (void)f.meter.sample();
    f.counters.reset();
    f.clock.advance(1s);
    auto gone = f.meter.sample();
    EXPECT_EQ(gone.Down + gone.Up + gone.DownSpeed + gone.UpSpeed, 0u);
    f.counters = platform::InterfaceCounters{400, 150};
    EXPECT_EQ(f.meter.sample().Down, 300u) << "the base stays that of the first sample";
}

// Counters below the base (10 < 100) clamp to zero instead of wrapping the unsigned difference.
TEST(TrafficMeter, CountersThatRestartLowerNeverWrapAround) {
    CounterFixture f;
    (void)f.meter.sample();
    f.counters = platform::InterfaceCounters{10, 5};
    f.clock.advance(1s);
    auto sample = f.meter.sample();
    EXPECT_EQ(sample.Down, 0u);
    EXPECT_EQ(sample.Up, 0u);
    EXPECT_EQ(sample.DownSpeed, 0u);
    EXPECT_EQ(sample.UpSpeed, 0u);
}

// reset makes the next sample a new base, so Down is 600 - 600 = 0.
TEST(TrafficMeter, ResetStartsANewBase) {
    CounterFixture f;
    (void)f.meter.sample();
    f.counters = platform::InterfaceCounters{600, 300};
    f.meter.reset();
    EXPECT_EQ(f.meter.sample().Down, 0u);
}

// Each save replaces one mode's entry and rewrites the file compact, with modes and locations
// sorted by name. An empty set loads back as an empty set, not as absent.
TEST(AliveCache, SavesPerModeCompactAndSorted) {
    test::TempDir dir;
    engine::AliveCache cache(dir / "alive.json");
    EXPECT_TRUE(cache.loadAliveAll().empty());
    EXPECT_FALSE(cache.loadAlive(core::NetworkMode::NORMAL).has_value());

    cache.saveAlive(core::NetworkMode::WHITELIST, {Location::CDN_POLAND});
    cache.saveAlive(core::NetworkMode::NORMAL, {Location::UK, Location::NETHERLANDS_TLS});
    EXPECT_EQ(test::readText(dir / "alive.json"),
              R"({"NORMAL":["NETHERLANDS_TLS","UK"],"WHITELIST":["CDN_POLAND"]})");
    cache.saveAlive(core::NetworkMode::NORMAL, {Location::NETHERLANDS});
    EXPECT_EQ(test::readText(dir / "alive.json"), R"({"NORMAL":["NETHERLANDS"],"WHITELIST":["CDN_POLAND"]})")
        << "an entry is replaced, not merged, and other modes stay";
    cache.saveAlive(core::NetworkMode::NORMAL, {});
    EXPECT_EQ(cache.loadAlive(core::NetworkMode::NORMAL), core::LocationSet{});
}

TEST(AliveCache, DamagedFileReadsEmptyAndIsReplaced) {
    // The cases are non-JSON, a mode mapped to a string, a top-level array, and a non-string
    // location. Each one loads as empty, and the next save overwrites the file.
    for (const std::string content : {"garbage", R"({"NORMAL":"UK"})", R"([1,2])", R"({"NORMAL":[1]})"}) {
        test::TempDir dir;
        test::writeText(dir / "alive.json", content);
        engine::AliveCache cache(dir / "alive.json");
        EXPECT_TRUE(cache.loadAliveAll().empty()) << content;
        cache.saveAlive(core::NetworkMode::WHITELIST, {Location::CDN_FINLAND});
        EXPECT_EQ(test::readText(dir / "alive.json"), R"({"WHITELIST":["CDN_FINLAND"]})") << content;
    }
}

TEST(AliveCache, FailedWriteIsLogged) {
    test::TempDir dir;
    // A plain file named blocker makes the path under it unwritable, so the save fails and logs
    // exactly one line with the fixed prefix.
    test::writeText(dir / "blocker", "x");
    test::LogCapture captured;
    engine::AliveCache(dir / "blocker" / "alive.json").saveAlive(core::NetworkMode::NORMAL, {Location::UK});
    ASSERT_EQ(captured.messages().size(), 1u);
    EXPECT_EQ(captured.messages()[0].rfind("рабочие локации не сохранились: ", 0), 0u);
}

// Cached locations that the key covers narrow the plan: UK and NETHERLANDS cached give main UK and
// no pair. A missing file, an empty list, only unknown locations, or only other modes fall back to
// all the key's locations, giving NETHERLANDS_TLS and UK.
TEST(AliveCache, CachedPlanUsesTheKeysCachedLocationsOrAllOfThem) {
    const std::map<Location, std::string> key{
        {Location::NETHERLANDS, "a"}, {Location::NETHERLANDS_TLS, "b"}, {Location::UK, "c"}, {Location::CDN_POLAND, "d"}};
    struct Case {
        const char* file;
        Location main, pair;
    } cases[] = {
        {"", Location::NETHERLANDS_TLS, Location::UK},
        {R"({"NORMAL":["UK","NETHERLANDS"]})", Location::UK, Location()},
        {R"({"NORMAL":["CDN_FINLAND"]})", Location::NETHERLANDS_TLS, Location::UK},
        {R"({"NORMAL":[]})", Location::NETHERLANDS_TLS, Location::UK},
        {R"({"WHITELIST":["NETHERLANDS"]})", Location::NETHERLANDS_TLS, Location::UK},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        if (*c.file) test::writeText(dir / "alive.json", c.file);
        const auto plan = engine::AliveCache(dir / "alive.json").cachedPlan(key, core::NetworkMode::NORMAL, core::ServerChoice::AUTO);
        EXPECT_EQ(plan.Main, c.main) << c.file;
        EXPECT_EQ(plan.Pair, c.pair) << c.file;
    }
}
