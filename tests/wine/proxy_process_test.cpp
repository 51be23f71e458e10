// The proxy engine's process runner on Windows, with a stand-in engine (fake_engine.exe) built beside this
// test.
#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/paths.h"
#include "files.h"
#include "platform/net.h"
#include "platform/proxy_process.h"
#include "temp_dir.h"

using namespace korvante;
using namespace korvante::platform;
using namespace std::chrono_literals;
using Json = nlohmann::json;

namespace {

// GetModuleFileNameW with a null module gives the running test's own path, and length counts the
// characters copied without the terminator.
std::filesystem::path besideThisTest(const wchar_t* name) {
    wchar_t buffer[MAX_PATH];
    const DWORD length = ::GetModuleFileNameW(nullptr, buffer, MAX_PATH);
    return std::filesystem::path(std::wstring(buffer, length)).parent_path() / name;
}

// Whether the process has ended within `limit` (a process id that no longer opens has ended too).
bool endedWithin(long long pid, DWORD limit) {
    // SYNCHRONIZE is the only right needed to wait. A limit of 0 turns the wait into a single
    // poll.
    HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
    if (process == nullptr) return true;
    const bool ended = ::WaitForSingleObject(process, limit) == WAIT_OBJECT_0;
    ::CloseHandle(process);
    return ended;
}

// Polls because the engine writes the file on its own schedule, and an empty read means it is not
// written yet. Returns 0 after the limit, which the callers' ASSERT_GT then catches.
long long readPid(const std::filesystem::path& file, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto text = test::readText(file);
        if (!text.empty()) return std::stoll(text);
        if (std::chrono::steady_clock::now() >= deadline) return 0;
        std::this_thread::sleep_for(20ms);
    }
}

// On failure the expectation is recorded but the test goes on with port 0.
std::uint16_t freePort() {
    auto port = freeLoopbackPort();
    EXPECT_TRUE(port.ok());
    return port.ok() ? *port : 0;
}

// Sends one HTTP request to 127.0.0.1:port and returns the answer's first line.
std::string statusLine(std::uint16_t port) {
    auto connection = dialLoopbackTcp(port, 2s);
    if (!connection) return connection.errorText();
    (*connection)->setDeadline(std::chrono::steady_clock::now() + 5s);
    if (auto sent = (*connection)->write("GET / HTTP/1.1\r\nHost: check\r\n\r\n"); !sent) return sent.errorText();
    std::string answer;
    char buffer[512];
    // The loop also ends on end of stream or a read error. If no CRLF arrived, substr with npos
    // returns the whole answer.
    while (answer.find("\r\n") == std::string::npos) {
        auto got = (*connection)->read(buffer, sizeof buffer);
        if (!got || *got == 0) break;
        answer.append(buffer, *got);
    }
    return answer.substr(0, answer.find("\r\n"));
}

// dir_ is declared before runner_, so it is destroyed after it. The runner therefore ends the
// engine before the temporary directory is removed.
class ProxyProcessTest : public testing::Test {
protected:
    // Twenty seconds leaves room for the slow first start under Wine; tests that probe the limit
    // set their own.
    ProxyLaunch launch(const Json& document) const {
        ProxyLaunch launch;
        launch.executable = engine_;
        launch.document = document.dump();
        launch.startLimit = 20s;
        return launch;
    }

    std::string file(const std::string& name) const { return pathText(dir_ / name); }

    test::TempDir dir_;
    std::filesystem::path engine_ = besideThisTest(L"fake_engine.exe");
    std::unique_ptr<ProxyProcess> runner_ = makeProxyProcess();
};

TEST_F(ProxyProcessTest, ReadyWhenEveryPortAcceptsAndStopEndsIt) {
    const auto first = freePort();
    const auto second = freePort();
    auto start = launch({{"ports", {first, second}}});
    start.readyPorts = {first, second};
    const auto result = runner_->run(start);
    ASSERT_TRUE(result.ok()) << result.errorText();
    EXPECT_EQ(statusLine(first), "HTTP/1.1 204 No Content");
    EXPECT_EQ(statusLine(second), "HTTP/1.1 204 No Content");
    EXPECT_TRUE(runner_->running());
    const auto pid = runner_->processId();
    ASSERT_GT(pid, 0);

    EXPECT_TRUE(runner_->stop().ok());
    // stop has already waited for the exit, so a zero-length wait is enough.
    EXPECT_TRUE(endedWithin(pid, 0));
    EXPECT_FALSE(runner_->running());
    EXPECT_EQ(runner_->processId(), 0);
    // A second stop with nothing running still succeeds.
    EXPECT_TRUE(runner_->stop().ok());
}

// The document has no ports, so the port is never opened. The ready line alone must be enough.
TEST_F(ProxyProcessTest, ReadyWhenTheReadyLineAppears) {
    auto start = launch(Json::object());
    start.readyPorts = {freePort()};  // never opened
    start.readyLine = "started";
    const auto result = runner_->run(start);
    ASSERT_TRUE(result.ok()) << result.errorText();
    EXPECT_TRUE(runner_->running());
}

TEST_F(ProxyProcessTest, RejectionCarriesTheEnginesMessage) {
    auto start = launch({{"reject", true}});
    start.readyLine = "started";
    const auto result = runner_->run(start);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.errorText(), "Failed to start: main: failed to load config files: rejected");
    EXPECT_FALSE(runner_->running());

    // Exiting with 3 and no output leaves only the exit status to report.
    auto silent = launch({{"exit", 3}});
    silent.readyLine = "started";
    EXPECT_EQ(runner_->run(silent).errorText(), "exit status 3");
}

// The silent engine never listens. After 1.5 s the runner gives up, and the pid file proves the
// process it started is gone.
TEST_F(ProxyProcessTest, StartLimitStopsAnEngineThatNeverGetsReady) {
    auto start = launch({{"silent", true}, {"pidFile", file("pid")}});
    start.readyPorts = {freePort()};
    start.startLimit = 1500ms;
    const auto result = runner_->run(start);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.errorText(), "proxy engine did not become ready");
    const auto pid = readPid(dir_ / "pid");
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(endedWithin(pid, 0));
    EXPECT_FALSE(runner_->running());
}

TEST_F(ProxyProcessTest, LargeDocumentAndFloodOfOutput) {
    // The stand-in parses the document only at the end of its input and prints megabytes before it listens.
    const auto port = freePort();
    auto start = launch({{"padding", std::string(4 << 20, 'p')}, {"flood", 8 << 20}, {"ports", {port}}});
    start.readyPorts = {port};
    const auto result = runner_->run(start);
    ASSERT_TRUE(result.ok()) << result.errorText();
    EXPECT_EQ(statusLine(port), "HTTP/1.1 204 No Content");
}

TEST_F(ProxyProcessTest, ArgumentsArriveUnchanged) {
    auto start = launch({{"argsFile", file("args")}});
    // These arguments cover spaces, an empty argument, quotes, backslashes before a quote and at
    // the end, a tab and non-ASCII UTF-8.
    start.arguments = {"run", "-c", "stdin:", "two words", "", "quote\"d", "back\\slash", "trailing\\",
                       "a\\\\\"b", "tab\there", "\xd0\xba\xd0\xbb\xd1\x8e\xd1\x87"};
    start.readyLine = "started";
    const auto result = runner_->run(start);
    ASSERT_TRUE(result.ok()) << result.errorText();
    EXPECT_EQ(Json::parse(test::readText(dir_ / "args")), Json(start.arguments));
}

// The engine exits with 0 about 300 ms after it listens. running() must notice this without stop,
// clear processId, and accept a new run.
TEST_F(ProxyProcessTest, NoticesAnEngineThatEndedByItself) {
    auto start = launch({{"exitAfterMs", 300}});
    start.readyLine = "started";
    ASSERT_TRUE(runner_->run(start).ok());
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (runner_->running() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(runner_->running());
    EXPECT_EQ(runner_->processId(), 0);
    auto again = launch(Json::object());
    again.readyLine = "started";
    EXPECT_TRUE(runner_->run(again).ok());
}

TEST_F(ProxyProcessTest, OneInstanceAtATimeAndErrorsToStart) {
    auto start = launch(Json::object());
    start.readyLine = "started";
    ASSERT_TRUE(runner_->run(start).ok());
    // A second run while one is active is refused and leaves the first running.
    EXPECT_EQ(runner_->run(start).errorText(), "proxy engine already running");
    EXPECT_TRUE(runner_->running());
    ASSERT_TRUE(runner_->stop().ok());

    ProxyLaunch missing;
    missing.executable = dir_ / "missing.exe";
    const auto result = runner_->run(missing);
    ASSERT_FALSE(result.ok());
    // rfind with position 0 checks only that the text starts with the prefix, since the system's
    // message after it varies.
    EXPECT_EQ(result.errorText().rfind("start proxy engine " + pathText(missing.executable) + ": ", 0), 0u)
        << result.errorText();
}

// The holder is terminated with code 9, so none of its own exit code runs. The engine it started
// must still end within five seconds.
TEST_F(ProxyProcessTest, EngineEndsWithTheProcessThatStartedIt) {
    // The holder starts the engine with its own runner; it is then terminated without any chance to clean up.
    ProxyLaunch holder;
    holder.executable = besideThisTest(L"proxy_process_holder.exe");
    holder.arguments = {pathText(engine_), file("pid"), "{}"};
    holder.readyLine = "holding";
    holder.startLimit = 30s;
    const auto started = runner_->run(holder);
    ASSERT_TRUE(started.ok()) << started.errorText();
    const auto engine = readPid(dir_ / "pid");
    ASSERT_GT(engine, 0);
    EXPECT_FALSE(endedWithin(engine, 0));

    // processId is the holder's id here, because this runner started the holder and not the
    // engine.
    HANDLE holderProcess = ::OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(runner_->processId()));
    ASSERT_NE(holderProcess, nullptr);
    EXPECT_TRUE(::TerminateProcess(holderProcess, 9));
    ::CloseHandle(holderProcess);
    EXPECT_TRUE(endedWithin(engine, 5000));
}

TEST_F(ProxyProcessTest, DestroyingTheRunnerEndsTheEngine) {
    auto start = launch(Json::object());
    start.readyLine = "started";
    ASSERT_TRUE(runner_->run(start).ok());
    const auto pid = runner_->processId();
    // Destroying the runner must end the engine before the destructor returns, so the check does
    // not wait.
    runner_.reset();
    EXPECT_TRUE(endedWithin(pid, 0));
}

}  // namespace
