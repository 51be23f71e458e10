// What the process runner keeps of the proxy engine's output, and which line it reports when the engine fails.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/engine_output.h"

using namespace korvante;
using namespace korvante::platform;
using namespace std::chrono_literals;

namespace {

// One case: a name used as the test label, the engine's output lines in order, and the line that
// failureLine should pick.
struct FailureCase {
    const char* name;
    std::vector<std::string> lines;
    std::string expected;
};

class FailureLineTest : public testing::TestWithParam<FailureCase> {};

TEST_P(FailureLineTest, PicksTheMostTellingLine) { EXPECT_EQ(failureLine(GetParam().lines), GetParam().expected); }

// From the cases, a line with "Failed to start" outranks a later line with only "failed to". A
// "failed to" line outranks a later error tag. Among lines of equal rank the last one wins, and
// letter case is ignored. With no such line, the last non-blank line is chosen, trimmed. The
// result is empty when every line is blank.
INSTANTIATE_TEST_SUITE_P(
    Cases, FailureLineTest,
    testing::Values(
        FailureCase{"XrayRejection",
                    {"Xray 26.1.13 (Xray, Penetrates Everything.)", "A unified platform for anti-censorship.",
                     "Failed to start: main: failed to load config files: [stdin:] > infra/conf: unknown config id: nope"},
                    "Failed to start: main: failed to load config files: [stdin:] > infra/conf: unknown config id: nope"},
        FailureCase{"FailedToStartBeatsLaterFailedTo",
                    {"Failed to start: app/proxyman: failed to listen TCP on 1080", "x: failed to close y"},
                    "Failed to start: app/proxyman: failed to listen TCP on 1080"},
        FailureCase{"FailedToBeatsLaterError",
                    {"panic: v2ray.com/core/infra/conf/serial: failed to read config file > EOF", "",
                     "goroutine 1 [running]:", "v2ray.com/core/common/errors.New(...)"},
                    "panic: v2ray.com/core/infra/conf/serial: failed to read config file > EOF"},
        FailureCase{"LastOfEqualRank", {"[Error] first", "[ERROR] second", "done"}, "[ERROR] second"},
        FailureCase{"LetterCaseIgnored", {"FAILED TO bind", "later"}, "FAILED TO bind"},
        FailureCase{"LastNonBlankOtherwise", {"starting", "  the end  ", "   ", ""}, "the end"},
        FailureCase{"NothingPrinted", {}, ""}, FailureCase{"OnlyBlank", {" ", "\t"}, ""}),
    [](const testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

TEST(EngineOutput, SplitsLinesAcrossChunksAndDropsCarriageReturns) {
    // The constructor argument is the ready text to watch for; an empty one is used here because
    // readiness is not tested.
    EngineOutput output("");
    output.append("first li");
    output.append("ne\r\nsecond\n\nthi");
    // "\r\n" yields "first line" with no carriage return, and the two line feeds yield an empty
    // line. The trailing "thi" has no line feed yet, so it is held back.
    EXPECT_EQ(output.lines(), (std::vector<std::string>{"first line", "second", ""}));
    // Closing turns the unfinished tail into a last line.
    output.close();
    EXPECT_EQ(output.lines(), (std::vector<std::string>{"first line", "second", "", "thi"}));
    EXPECT_TRUE(output.closed());
}

TEST(EngineOutput, KeepsOnlyTheLastLinesAndCutsLongOnes) {
    EngineOutput output("");
    for (int i = 0; i < 200; ++i) output.append("line " + std::to_string(i) + "\n");
    output.append(std::string(EngineOutput::kLineLimit * 3, 'x') + "\nafter\n");
    const auto lines = output.lines();
    ASSERT_EQ(lines.size(), EngineOutput::kKeptLines);
    EXPECT_EQ(lines.front(), "line 152");
    // The overlong line is cut to exactly kLineLimit characters and stays one line rather than
    // being split into three.
    EXPECT_EQ(lines[lines.size() - 2], std::string(EngineOutput::kLineLimit, 'x'));
    EXPECT_EQ(lines.back(), "after");
}

TEST(EngineOutput, SeesTheReadyLineSplitAcrossChunksOrWithoutLineFeed) {
    EngineOutput split("Xray 26.1.13 started");
    // The ready text is split between two chunks, so matching must run on the joined line and not
    // on each chunk.
    split.append("[Warning] core: Xray 26.1");
    EXPECT_FALSE(split.readySeen());
    split.append(".13 started\n");
    EXPECT_TRUE(split.readySeen());

    EngineOutput unfinished("started");
    // Seen before any line feed arrives, so the unfinished line is searched too.
    unfinished.append("engine started");
    EXPECT_TRUE(unfinished.readySeen());

    // An empty ready text never counts as seen, even when the output says "started".
    EngineOutput none("");
    none.append("started\n");
    EXPECT_FALSE(none.readySeen());
}

TEST(EngineOutput, WaitersWakeOnNewOutputAndOnClose) {
    EngineOutput output("");
    std::thread writer([&] {
        std::this_thread::sleep_for(50ms);
        output.append("x\n");
        std::this_thread::sleep_for(50ms);
        output.close();
    });
    const auto start = std::chrono::steady_clock::now();
    // Returns once the first append arrives, after about 50ms, long before the 10s limit.
    output.waitForChange(10s);
    EXPECT_EQ(output.lines().size(), 1u);
    EXPECT_TRUE(output.waitUntilClosed(10s));
    // Finishing in under 5s shows that both waits were woken by the writer rather than running out
    // their 10s limits.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    writer.join();
    // Output that is never closed makes the wait report false after its limit.
    EXPECT_FALSE(EngineOutput("").waitUntilClosed(10ms));
}

TEST(CheckLaunch, RefusesWhatTheSystemWouldMisread) {
    ProxyLaunch launch;
    launch.executable = std::filesystem::path("engine");
    EXPECT_EQ(checkLaunch(launch).errorText(), "proxy engine path is not absolute: engine");
    // Any absolute path passes this check.
    launch.executable = std::filesystem::current_path() / "engine";
    EXPECT_TRUE(checkLaunch(launch).ok());
    // The length argument keeps the embedded NUL; without it the string would end at "a".
    launch.arguments = {"run", std::string("a\0b", 3)};
    EXPECT_EQ(checkLaunch(launch).errorText(), "proxy engine argument contains a NUL character");
}

}  // namespace
