// The test cloud (tools/testcloud/testcloud.py) for tests that talk HTTPS to the service's cloud.
//
// Natively the first use starts it once for the test process on a free port of 127.0.0.1 (with the
// certificates in KORVANTE_TEST_CERT_DIR, made there when missing) and points the HTTPS client at its CA
// through KORVANTE_CA_FILE; it stops when the process ends (it also exits by itself when its standard input,
// a pipe from this process, closes). When KORVANTE_TEST_CLOUD holds the start line of a cloud that already
// runs, that one is used: the Windows tests under Wine get it from tools/testcloud/with-cloud.sh, and their
// client trusts the test CA through the system store (tools/testcloud/trust-ca.sh).
//
// Targets that use it get KORVANTE_TEST_CLOUD_SCRIPT and KORVANTE_TEST_CERT_DIR defined by their CMake file.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "common/json.h"
#include "common/result.h"
#include "platform/http.h"

#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
#endif

namespace korvante::test {

inline void setEnvironment(const std::string& name, const std::string& value) {
#ifdef _WIN32
    _putenv_s(name.c_str(), value.c_str());
#else
    ::setenv(name.c_str(), value.c_str(), 1);
#endif
}

inline void unsetEnvironment(const std::string& name) {
#ifdef _WIN32
    _putenv_s(name.c_str(), "");
#else
    ::unsetenv(name.c_str());
#endif
}

class TestCloud {
public:
    // The process's cloud, started on first use. Null with `error` set when it cannot be started.
    static TestCloud* get(std::string* error) {
        static std::string failure;
        static std::unique_ptr<TestCloud> cloud = [] {
            auto started = std::unique_ptr<TestCloud>(new TestCloud());
            failure = started->start();
            if (!failure.empty()) started.reset();
            return started;
        }();
        if (!cloud && error) *error = failure;
        return cloud.get();
    }

    ~TestCloud() {
#ifndef _WIN32
        if (input_ >= 0) ::close(input_);
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
#endif
    }

    // Base address of the cloud: https://localhost:PORT.
    const std::string& url() const { return url_; }
    // The same cloud behind a self-signed certificate for localhost.
    std::string selfSignedUrl() const { return "https://localhost:" + std::to_string(selfSignedPort_); }
    // The same cloud behind a certificate from the test CA for another host name.
    std::string wrongHostUrl() const { return "https://localhost:" + std::to_string(wrongHostPort_); }
    int port() const { return port_; }

    // ---- control API (see tools/testcloud/testcloud.py) -----------------------------------------------

    Result<json::Json> reset() { return post("reset", json::Json::object()); }
    Result<json::Json> rule(const json::Json& spec) { return post("rule", spec); }
    Result<json::Json> config(const json::Json& spec) { return post("config", spec); }
    Result<json::Json> installer(const json::Json& spec) { return post("installer", spec); }
    Result<json::Json> requests() { return get("requests"); }
    Result<json::Json> devices() { return get("devices"); }

    Result<json::Json> post(const std::string& command, const json::Json& body) {
        platform::HttpRequest request;
        request.method = "POST";
        request.url = url_ + "/_control/" + command;
        request.headers = {{"Content-Type", "application/json"}};
        request.body = json::compact(body);
        return exchange(request);
    }

    Result<json::Json> get(const std::string& command) {
        platform::HttpRequest request;
        request.url = url_ + "/_control/" + command;
        return exchange(request);
    }

private:
    TestCloud() = default;

    static Result<json::Json> exchange(platform::HttpRequest request) {
        request.timeLimit = std::chrono::seconds(20);
        auto response = platform::httpFetch(request, 256u << 20);
        if (!response) return Error("test cloud: " + response.errorText());
        if (response->status != 200) return Error("test cloud: status " + std::to_string(response->status));
        return json::parse(response->body);
    }

    // Reads the start line; returns the failure's text or nothing.
    std::string adopt(const std::string& line) {
        auto ready = json::parse(line);
        if (!ready || !ready->is_object()) return "test cloud: unreadable start line: " + line;
        url_ = ready->value("url", "");
        port_ = ready->value("port", 0);
        selfSignedPort_ = ready->value("self_signed_port", 0);
        wrongHostPort_ = ready->value("wrong_host_port", 0);
        if (url_.empty() || port_ == 0) return "test cloud: incomplete start line: " + line;
#ifndef _WIN32
        setEnvironment("KORVANTE_CA_FILE", ready->value("ca", ""));
#endif
        return {};
    }

    std::string start() {
        if (const char* given = std::getenv("KORVANTE_TEST_CLOUD"); given != nullptr && *given != '\0')
            return adopt(given);
#ifdef _WIN32
        return "KORVANTE_TEST_CLOUD is not set: run this test through tools/testcloud/with-cloud.sh";
#else
        int toChild[2];
        int fromChild[2];
        if (::pipe2(toChild, O_CLOEXEC) != 0) return "test cloud: pipe failed";
        if (::pipe2(fromChild, O_CLOEXEC) != 0) {
            ::close(toChild[0]);
            ::close(toChild[1]);
            return "test cloud: pipe failed";
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
        posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
        std::string script = KORVANTE_TEST_CLOUD_SCRIPT;
        std::string certDir = KORVANTE_TEST_CERT_DIR;
        std::string python = "python3", certOption = "--cert-dir", exitOption = "--exit-on-stdin-eof";
        char* argv[] = {python.data(), script.data(), certOption.data(), certDir.data(), exitOption.data(), nullptr};
        const int spawned = ::posix_spawnp(&pid_, "python3", &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(toChild[0]);
        ::close(fromChild[1]);
        input_ = toChild[1];
        if (spawned != 0) {
            pid_ = 0;
            ::close(fromChild[0]);
            return "test cloud: cannot start python3";
        }
        // The start line comes once the certificates exist and the listeners are up.
        std::string line;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (line.find('\n') == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd wait{fromChild[0], POLLIN, 0};
            if (left.count() <= 0 || ::poll(&wait, 1, static_cast<int>(left.count())) <= 0) break;
            char buffer[512];
            const ssize_t got = ::read(fromChild[0], buffer, sizeof(buffer));
            if (got <= 0) break;
            line.append(buffer, static_cast<std::size_t>(got));
        }
        ::close(fromChild[0]);
        if (line.find('\n') == std::string::npos) return "test cloud: no start line from " + script;
        return adopt(line.substr(0, line.find('\n')));
#endif
    }

    std::string url_;
    int port_ = 0;
    int selfSignedPort_ = 0;
    int wrongHostPort_ = 0;
#ifndef _WIN32
    pid_t pid_ = 0;
    int input_ = -1;
#endif
};

// A test that starts from a running, freshly reset test cloud.
class CloudTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        cloud = TestCloud::get(&error);
        ASSERT_NE(cloud, nullptr) << error;
        auto reset = cloud->reset();
        ASSERT_TRUE(reset) << reset.errorText();
    }

    TestCloud* cloud = nullptr;
};

}  // namespace korvante::test
