// The proxy engine's process runner on Linux, with small stand-in engines written in Python and, when it is
// installed, the real v2ray.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "files.h"
#include "platform/net.h"
#include "platform/proxy_process.h"
#include "temp_dir.h"

using namespace korvante;
using namespace korvante::platform;
using namespace std::chrono_literals;
using Json = nlohmann::json;

namespace {

// A stand-in engine. It reads the document from standard input to its end (unless its first argument is
// "ignore-stdin", then its other arguments are ports) and does what the document says, in this order:
//   report: file that gets {"args", "cwd", "fds", "blocked"}   pidFile: file that gets its process id
//   ignoreTerm: ignore SIGTERM      child: file that gets the process id of a child it starts
//   stderr: lines for standard error   print: lines for standard output   exit: exit code   killSelf: SIGKILL itself
//   flood: bytes of filler output      ports: ports to listen on           ready: line to print when listening
//   exitAfter: seconds until it exits with 0; otherwise it runs until it is stopped.
constexpr const char* kFakeEngine = R"PY(#!/usr/bin/python3
import json, os, signal, socket, subprocess, sys, time
if sys.argv[1:2] == ["ignore-stdin"]:
    doc = {"ports": [int(p) for p in sys.argv[2:]], "ready": "started"}
else:
    doc = json.loads(sys.stdin.buffer.read())
if "report" in doc:
    fds = []
    for name in os.listdir("/proc/self/fd"):
        try:
            os.readlink("/proc/self/fd/" + name)
            fds.append(int(name))
        except OSError:
            pass
    blocked = [l.split()[1] for l in open("/proc/self/status") if l.startswith("SigBlk:")][0]
    with open(doc["report"], "w") as f:
        json.dump({"args": sys.argv[1:], "cwd": os.getcwd(), "fds": sorted(fds), "blocked": blocked}, f)
if "pidFile" in doc:
    with open(doc["pidFile"], "w") as f:
        f.write(str(os.getpid()))
if doc.get("ignoreTerm"):
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
if "child" in doc:
    child = subprocess.Popen(["/bin/sleep", "1000"])
    with open(doc["child"], "w") as f:
        f.write(str(child.pid))
for line in doc.get("stderr", []):
    print(line, file=sys.stderr, flush=True)
for line in doc.get("print", []):
    print(line, flush=True)
if "exit" in doc:
    sys.exit(doc["exit"])
if doc.get("killSelf"):
    os.kill(os.getpid(), signal.SIGKILL)
left = doc.get("flood", 0)
while left > 0:
    chunk = min(left, 65536)
    sys.stdout.write("x" * (chunk - 1) + "\n")
    left -= chunk
sys.stdout.flush()
listeners = []
for port in doc.get("ports", []):
    s = socket.socket()
    s.bind(("127.0.0.1", port))
    s.listen(16)
    listeners.append(s)
if "ready" in doc:
    print(doc["ready"], flush=True)
if "exitAfter" in doc:
    time.sleep(doc["exitAfter"])
    sys.exit(0)
while True:
    time.sleep(1000)
)PY";

// Whether the process has ended: no such process, or only its exit status is left.
bool processGone(long long pid) {
    // Signal 0 only probes for the process. A failure with ESRCH means it is gone, while other
    // failures such as EPERM count as still present.
    if (::kill(static_cast<pid_t>(pid), 0) != 0) return errno == ESRCH;
    // A process that ended but has not been reaped is still found by kill, so its state letter in
    // /proc decides the result.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string content((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name in parentheses may itself contain ')', so the last one is used; the state
    // letter follows it after one space. An unreadable file has no ')' and is taken as gone.
    const auto close = content.rfind(')');
    return close == std::string::npos || (close + 2 < content.size() && content[close + 2] == 'Z');
}

// Polls every 10ms and gives false once the limit passes; a process already gone returns true
// without waiting.
bool goneWithin(long long pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!processGone(pid)) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// An empty read means the engine has not written the file yet, so it keeps polling. It returns 0
// on timeout, which callers reject with ASSERT_GT.
long long readPid(const std::filesystem::path& file, std::chrono::milliseconds limit = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto text = test::readText(file);
        if (!text.empty()) return std::stoll(text);
        if (std::chrono::steady_clock::now() >= deadline) return 0;
        std::this_thread::sleep_for(10ms);
    }
}

// A failed lookup records a test failure and returns 0 so the test can go on.
std::uint16_t freePort() {
    auto port = freeLoopbackPort();
    EXPECT_TRUE(port.ok());
    return port.ok() ? *port : 0;
}

// A connection completed within one second counts as the port listening.
bool accepts(std::uint16_t port) { return dialLoopbackTcp(port, 1s).ok(); }

class ProxyProcessTest : public testing::Test {
protected:
    // Writes the engine script and gives the owner read, write and execute permission so it can be
    // run directly through its first line.
    ProxyProcessTest() {
        test::writeText(engine_, kFakeEngine);
        std::filesystem::permissions(engine_, std::filesystem::perms::owner_all);
    }

    // The JSON document becomes the engine's standard input, which the script reads to its end
    // before acting.
    ProxyLaunch launch(const Json& document) const {
        ProxyLaunch launch;
        launch.executable = engine_;
        launch.document = document.dump();
        launch.startLimit = 10s;
        return launch;
    }

    std::filesystem::path file(const std::string& name) const { return dir_ / name; }

    test::TempDir dir_;
    // Declared after dir_ so it is initialised from an already constructed directory; reordering
    // the members would read dir_ before it exists.
    std::filesystem::path engine_ = dir_ / "engine";
    // Declared last, so it is destroyed first and stops any engine while the temporary directory
    // still exists.
    std::unique_ptr<ProxyProcess> runner_ = makeProxyProcess();
};

TEST_F(ProxyProcessTest, ReadyWhenEveryPortAcceptsAndStopEndsIt) {
    const auto first = freePort();
    const auto second = freePort();
    auto start = launch({{"ports", {first, second}}});
    // Readiness needs both ports to accept, not just one.
    start.readyPorts = {first, second};
    ASSERT_TRUE(runner_->run(start).ok());
    EXPECT_TRUE(accepts(first));
    EXPECT_TRUE(accepts(second));
    EXPECT_TRUE(runner_->running());
    const auto pid = runner_->processId();
    ASSERT_GT(pid, 0);

    const auto before = std::chrono::steady_clock::now();
    EXPECT_TRUE(runner_->stop().ok());
    // The engine ends on SIGTERM, so stopping takes no escalation.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
    EXPECT_TRUE(processGone(pid));
    EXPECT_FALSE(runner_->running());
    // Once stopped, the runner reports no process id.
    EXPECT_EQ(runner_->processId(), 0);
    EXPECT_FALSE(accepts(first));
    // Stopping when nothing runs is still a success.
    EXPECT_TRUE(runner_->stop().ok());
}

TEST_F(ProxyProcessTest, ReadyWhenTheReadyLineAppears) {
    // The printed ready line carries a timestamp prefix, so readyLine matches as a substring of a
    // line.
    auto start = launch({{"print", {"Xray 26.1.13 (Xray, Penetrates Everything.)"}},
                         {"ready", "2026/01/01 00:00:00 [Warning] core: Xray 26.1.13 started"}});
    start.readyLine = "core: Xray 26.1.13 started";
    ASSERT_TRUE(runner_->run(start).ok());
    EXPECT_TRUE(runner_->running());
}

TEST_F(ProxyProcessTest, ReadyLineOrPortsWhicheverComesFirst) {
    // The port never opens, the line appears.
    const auto unused = freePort();
    // This port never opens, yet the printed line alone is enough to count as ready.
    auto byLine = launch({{"ready", "started"}});
    byLine.readyPorts = {unused};
    byLine.readyLine = "started";
    ASSERT_TRUE(runner_->run(byLine).ok());
    ASSERT_TRUE(runner_->stop().ok());

    // The ports open, the line never appears.
    const auto port = freePort();
    auto byPort = launch({{"ports", {port}}});
    byPort.readyPorts = {port};
    byPort.readyLine = "never printed";
    // The first engine was stopped above, so this second run is allowed; open ports alone are
    // enough even though the line never appears.
    EXPECT_TRUE(runner_->run(byPort).ok());
}

struct FailureCase {
    const char* name;
    Json document;
    std::string expected;
};

// Each failure case gets the fixture's own temporary directory, engine script and runner.
class ProxyProcessFailureTest : public ProxyProcessTest, public testing::WithParamInterface<FailureCase> {};

// Each document makes the engine end before it is ready. The error must be the engine's most
// telling output line, or a description of how it ended when it printed nothing.
TEST_P(ProxyProcessFailureTest, ReportsTheEnginesOwnReason) {
    const auto port = freePort();
    auto start = launch(GetParam().document);
    start.readyPorts = {port};
    start.readyLine = "started";
    const auto result = runner_->run(start);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.errorText(), GetParam().expected);
    EXPECT_FALSE(runner_->running());
    EXPECT_EQ(runner_->processId(), 0);
}

// The panic case shows that standard error is read as well as standard output. A silent exit is
// described by its exit code, and a self-kill by the signal number, 9 for SIGKILL.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProxyProcessFailureTest,
    testing::Values(
        FailureCase{"XrayRejection",
                    {{"print",
                      {"Xray 26.1.13 (Xray, Penetrates Everything.)",
                       "Failed to start: main: failed to load config files: [stdin:] > infra/conf: unknown config id: x"}},
                     {"exit", 23}},
                    "Failed to start: main: failed to load config files: [stdin:] > infra/conf: unknown config id: x"},
        FailureCase{"PanicOnStandardError",
                    {{"stderr", {"panic: infra/conf/serial: failed to read config file > EOF", "", "goroutine 1 [running]:"}},
                     {"exit", 2}},
                    "panic: infra/conf/serial: failed to read config file > EOF"},
        FailureCase{"SilentExit", {{"exit", 3}}, "exit status 3"},
        FailureCase{"KilledBySignal", {{"killSelf", true}}, "terminated by signal 9"}),
    [](const testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

TEST_F(ProxyProcessTest, StartLimitStopsAnEngineThatNeverGetsReady) {
    // The pid file lets the test check the process after the runner has given up on it.
    auto start = launch({{"pidFile", file("pid").string()}});
    // Nothing ever listens on this port, so readiness never comes and the 1500ms start limit must
    // end the attempt.
    start.readyPorts = {freePort()};
    start.startLimit = 1500ms;
    const auto before = std::chrono::steady_clock::now();
    const auto result = runner_->run(start);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.errorText(), "proxy engine did not become ready");
    // The stand-in ends on SIGTERM, so no escalation to SIGKILL is needed.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 4s);
    const auto pid = readPid(file("pid"));
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(processGone(pid));
    EXPECT_FALSE(runner_->running());
}

TEST_F(ProxyProcessTest, FloodOfOutputDoesNotStallTheEngine) {
    // Megabytes before the engine listens and before the ready line: a pipe nobody reads would block it.
    const auto port = freePort();
    // 8 << 20 is 8 MiB, written as 64 KiB lines. The runner has to keep draining the output, or
    // the script blocks on a write before it ever listens.
    auto byPort = launch({{"flood", 8 << 20}, {"ports", {port}}});
    byPort.readyPorts = {port};
    ASSERT_TRUE(runner_->run(byPort).ok());
    ASSERT_TRUE(runner_->stop().ok());

    auto byLine = launch({{"flood", 8 << 20}, {"ready", "started"}});
    byLine.readyLine = "started";
    EXPECT_TRUE(runner_->run(byLine).ok());
}

TEST_F(ProxyProcessTest, LargeDocumentArrivesWholeAndIsClosed) {
    // The stand-in parses the document only once standard input has ended, so readiness proves both.
    const auto port = freePort();
    // 4 << 20 is 4 MiB of padding. The script parses only after its input ends, so readiness shows
    // the whole document was written and standard input was then closed.
    auto start = launch({{"padding", std::string(4 << 20, 'p')}, {"ports", {port}}});
    start.readyPorts = {port};
    EXPECT_TRUE(runner_->run(start).ok());
}

// This engine never reads its input, so run must not wait for the 4 MiB document to be written
// before it watches for readiness.
TEST_F(ProxyProcessTest, EngineThatIgnoresItsInputDoesNotBlockTheStart) {
    const auto port = freePort();
    ProxyLaunch start;
    start.executable = engine_;
    start.arguments = {"ignore-stdin", std::to_string(port)};
    // Not JSON, which does not matter because the engine never reads it.
    start.document = std::string(4 << 20, 'd');
    start.readyPorts = {port};
    start.startLimit = 10s;
    EXPECT_TRUE(runner_->run(start).ok());
}

TEST_F(ProxyProcessTest, StopEndsWhatTheEngineStarted) {
    // The engine starts a sleeping child process and records its id, so the test can check that
    // stop ends it too.
    auto start = launch({{"child", file("child").string()}, {"ready", "started"}});
    start.readyLine = "started";
    ASSERT_TRUE(runner_->run(start).ok());
    const auto engine = runner_->processId();
    const auto child = readPid(file("child"));
    ASSERT_GT(child, 0);
    EXPECT_FALSE(processGone(child));
    ASSERT_TRUE(runner_->stop().ok());
    EXPECT_TRUE(processGone(engine));
    // The child is polled for up to a second because it may take a moment to end after the engine
    // does.
    EXPECT_TRUE(goneWithin(child, 1s));
}

TEST_F(ProxyProcessTest, StopKillsAnEngineThatIgnoresTermination) {
    // The engine ignores SIGTERM, so stop has to escalate to a kill.
    auto start = launch({{"ignoreTerm", true}, {"ready", "started"}});
    start.readyLine = "started";
    ASSERT_TRUE(runner_->run(start).ok());
    const auto pid = runner_->processId();
    const auto before = std::chrono::steady_clock::now();
    ASSERT_TRUE(runner_->stop().ok());
    const auto took = std::chrono::steady_clock::now() - before;
    EXPECT_TRUE(processGone(pid));
    // At least 2.5s means stop waits a grace period after SIGTERM before killing; under 6s bounds
    // how long it waits.
    EXPECT_GE(took, 2500ms);
    EXPECT_LT(took, 6s);
}

TEST_F(ProxyProcessTest, NoticesAnEngineThatEndedByItself) {
    // The engine exits by itself 0.2s after printing its ready line.
    auto start = launch({{"ready", "started"}, {"exitAfter", 0.2}});
    start.readyLine = "started";
    ASSERT_TRUE(runner_->run(start).ok());
    EXPECT_TRUE(runner_->running());
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (runner_->running() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(runner_->running());
    EXPECT_EQ(runner_->processId(), 0);
    // A new start is allowed again.
    auto again = launch({{"ready", "started"}});
    again.readyLine = "started";
    EXPECT_TRUE(runner_->run(again).ok());
}

TEST_F(ProxyProcessTest, OneInstanceAtATime) {
    auto start = launch({{"ready", "started"}});
    start.readyLine = "started";
    ASSERT_TRUE(runner_->run(start).ok());
    const auto pid = runner_->processId();
    // A second run while the first engine lives fails and leaves that engine's id and state
    // untouched.
    const auto second = runner_->run(start);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.errorText(), "proxy engine already running");
    EXPECT_EQ(runner_->processId(), pid);
    EXPECT_TRUE(runner_->running());
}

TEST_F(ProxyProcessTest, ProgramThatCannotBeStarted) {
    ProxyLaunch missing;
    missing.executable = dir_ / "missing";
    const auto notFound = runner_->run(missing);
    ASSERT_FALSE(notFound.ok());
    // The error joins the path with the system's message for the failed start.
    EXPECT_EQ(notFound.errorText(), "start proxy engine " + missing.executable.string() + ": No such file or directory");

    ProxyLaunch plain;
    plain.executable = file("plain");
    // A text file that is not executable makes the start fail with the system's "Permission
    // denied".
    test::writeText(plain.executable, "not a program");
    const auto notExecutable = runner_->run(plain);
    ASSERT_FALSE(notExecutable.ok());
    EXPECT_EQ(notExecutable.errorText(), "start proxy engine " + plain.executable.string() + ": Permission denied");

    ProxyLaunch relative;
    relative.executable = "engine";
    // A relative path is refused before any start attempt, with the same text checkLaunch gives.
    EXPECT_EQ(runner_->run(relative).errorText(), "proxy engine path is not absolute: engine");
    EXPECT_FALSE(runner_->running());
}

TEST_F(ProxyProcessTest, EngineStartsCleanWhateverTheServiceHolds) {
    // The service blocks its termination signals, and any descriptor without close-on-exec would leak.
    const int leaked = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 3);
    sigset_t termination, previous;
    sigemptyset(&termination);
    sigaddset(&termination, SIGTERM);
    // Blocked signals survive fork and exec, so the engine would start with SIGTERM blocked unless
    // the runner clears the mask.
    pthread_sigmask(SIG_BLOCK, &termination, &previous);

    auto start = launch({{"report", file("report").string()}, {"ready", "started"}});
    // Spaces, an empty string, a quote and a backslash must all reach the engine unchanged as
    // separate arguments.
    start.arguments = {"-config", "stdin:", "two words", "", "quote\"d", "back\\slash"};
    start.readyLine = "started";
    const auto result = runner_->run(start);
    // The mask is restored and the descriptor closed before any assertion, so a failure here
    // cannot leave this thread with SIGTERM blocked.
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    ::close(leaked);
    ASSERT_TRUE(result.ok()) << result.errorText();

    const auto report = Json::parse(test::readText(file("report")));
    EXPECT_EQ(report["args"], Json(start.arguments));
    // The engine runs in the directory holding its executable, here dir_. The path is compared
    // after resolving symbolic links, since getcwd reports the resolved path.
    EXPECT_EQ(std::filesystem::path(report["cwd"].get<std::string>()), std::filesystem::canonical(dir_.path()));
    // Only descriptors 0, 1 and 2 are open. The script drops any entry it can no longer resolve,
    // such as the descriptor it used to list the directory.
    EXPECT_EQ(report["fds"], Json::parse("[0,1,2]"));
    // Sixteen zero hex digits in the SigBlk field of /proc mean no signal is blocked.
    EXPECT_EQ(report["blocked"], "0000000000000000");
}

TEST_F(ProxyProcessTest, EngineDiesWithTheProcessThatStartedIt) {
    // The holder starts the engine with its own runner; it is killed without any chance to clean up.
    ProxyLaunch holder;
    // The holder is a separate executable named by the KORVANTE_PROXY_HOLDER macro. Its arguments
    // are the engine path, the pid file and the document, and it prints "holding" once its own
    // engine runs.
    holder.executable = KORVANTE_PROXY_HOLDER;
    holder.arguments = {engine_.string(), file("pid").string(), R"({"ready": "started"})"};
    holder.readyLine = "holding";
    holder.startLimit = 20s;
    const auto started = runner_->run(holder);
    ASSERT_TRUE(started.ok()) << started.errorText();
    const auto engine = readPid(file("pid"));
    ASSERT_GT(engine, 0);
    EXPECT_FALSE(processGone(engine));

    // SIGKILL gives the holder no chance to stop its engine, so the engine must end on its own
    // within a second.
    ASSERT_EQ(::kill(static_cast<pid_t>(runner_->processId()), SIGKILL), 0);
    EXPECT_TRUE(goneWithin(engine, 1s));
    // Kills a surviving engine so a failing test does not leave it running.
    if (!processGone(engine)) ::kill(static_cast<pid_t>(engine), SIGKILL);
}

TEST_F(ProxyProcessTest, EngineOutlivesTheThreadThatStartedIt) {
    // The kernel's parent-death signal follows the thread that forked; callers start the engine from
    // short-lived tasks.
    auto start = launch({{"ready", "started"}});
    start.readyLine = "started";
    Result<void> started = Error("not run");
    // The thread that started the engine ends right away, and the engine must keep running after
    // that thread is gone.
    std::thread([&] { started = runner_->run(start); }).join();
    ASSERT_TRUE(started.ok()) << started.errorText();
    const auto pid = runner_->processId();
    // Leaves time for any signal tied to the starting thread's exit to arrive before checking that
    // the engine survived.
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(processGone(pid));
    EXPECT_TRUE(runner_->running());
}

TEST_F(ProxyProcessTest, DestroyingTheRunnerStopsTheEngine) {
    auto start = launch({{"ready", "started"}});
    start.readyLine = "started";
    ASSERT_TRUE(runner_->run(start).ok());
    const auto pid = runner_->processId();
    // The check runs right after the reset with no polling, so destroying the runner must wait
    // until the engine has ended.
    runner_.reset();
    EXPECT_TRUE(processGone(pid));
}

// Debian's v2ray takes the document with "-config stdin:".
class RealEngineTest : public testing::Test {
protected:
    void SetUp() override {
        // Skips rather than fails on machines without the engine installed.
        if (!std::filesystem::exists(kV2ray)) GTEST_SKIP() << kV2ray << " is not installed";
    }

    static ProxyLaunch launch(const std::string& document) {
        ProxyLaunch launch;
        launch.executable = kV2ray;
        // These arguments make the engine read its configuration from standard input.
        launch.arguments = {"-config", "stdin:"};
        launch.document = document;
        launch.startLimit = 15s;
        return launch;
    }

    static constexpr const char* kV2ray = "/usr/bin/v2ray";
    std::unique_ptr<ProxyProcess> runner_ = makeProxyProcess();
};

TEST_F(RealEngineTest, StartsWithAMinimalDocument) {
    const auto port = freePort();
    // The smallest working setup: one HTTP inbound on a free loopback port and one direct
    // outbound.
    const Json document = {
        {"log", {{"loglevel", "warning"}}},
        {"inbounds", {{{"listen", "127.0.0.1"}, {"port", port}, {"protocol", "http"}, {"tag", "check"}}}},
        {"outbounds", {{{"protocol", "freedom"}}}}};
    auto start = launch(document.dump());
    start.readyPorts = {port};
    const auto result = runner_->run(start);
    ASSERT_TRUE(result.ok()) << result.errorText();
    EXPECT_TRUE(accepts(port));
    EXPECT_TRUE(runner_->stop().ok());
    // Once stopped, the port no longer accepts connections.
    EXPECT_FALSE(accepts(port));
}

TEST_F(RealEngineTest, RejectionCarriesTheEnginesMessage) {
    const auto port = freePort();
    // An unknown inbound protocol makes the engine reject its configuration before it listens.
    auto start = launch(R"({"inbounds": [{"listen": "127.0.0.1", "port": )" + std::to_string(port) +
                        R"(, "protocol": "no-such-protocol"}], "outbounds": [{"protocol": "freedom"}]})");
    start.readyPorts = {port};
    start.readyLine = "started";
    const auto result = runner_->run(start);
    ASSERT_FALSE(result.ok());
    // Only key parts of the engine's message are checked, not its full text.
    EXPECT_NE(result.errorText().find("failed to read config files"), std::string::npos) << result.errorText();
    EXPECT_NE(result.errorText().find("unknown config id: no-such-protocol"), std::string::npos) << result.errorText();
}

}  // namespace
