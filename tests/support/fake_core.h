// A stand-in for the proxy engine: records the documents it is given and serves each check inbound port
// with an HTTP status chosen by the test (by the inbound's position), so health checks see healthy or dead
// locations without a real engine.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/tasks.h"
#include "engine/connection_engine.h"
#include "platform/net.h"

namespace korvante::test {

// Tests drive it through a mutex `mu_` and one condition variable, `gateCv_`. That variable wakes
// both gated run() calls and waitForRuns(). Each run opens one loopback listener per check port,
// and each listener has its own accept task in `tasks_`.
class FakeCore final : public engine::ProxyCore {
public:
    // Listeners must be closed and their tasks joined here, before members are destroyed, because
    // those tasks capture `this`.
    ~FakeCore() override { closeListeners(); }

    Result<void> run(const std::string& document, const std::vector<std::uint16_t>& checkPorts) override {
        {
            std::unique_lock lock(mu_);
            documents_.push_back(document);
            ++runs_;
            // This wakes waitForRuns() as soon as the count grows, and it does so before the gate
            // check.
            gateCv_.notify_all();
            gateCv_.wait(lock, [&] { return !gated_; });
            // A rejected run has already been recorded and counted, so runs() and lastDocument()
            // include it. `running_` keeps its previous value and no ports are served.
            if (!rejectWith_.empty()) return Error(rejectWith_);
            running_ = true;
        }
        // This runs outside the lock because serve() takes `mu_` itself. Index is the port's
        // position in `checkPorts`: with ports {a, b}, port b answers with statusFor_(1).
        for (std::size_t index = 0; index < checkPorts.size(); ++index) serve(checkPorts[index], index);
        return {};
    }

    Result<void> stop() override {
        // This runs before taking `mu_`, because closeListeners() locks `mu_` and joins tasks
        // whose answer() also locks it.
        closeListeners();
        std::lock_guard lock(mu_);
        running_ = false;
        ++stops_;
        return {};
    }

    bool running() override {
        std::lock_guard lock(mu_);
        return running_;
    }

    // The status code the check inbound at `index` answers with; 0 closes the connection without an answer.
    void setStatusFor(std::function<int(std::size_t index)> statusFor) {
        std::lock_guard lock(mu_);
        statusFor_ = std::move(statusFor);
    }
    void rejectWith(std::string text) {
        std::lock_guard lock(mu_);
        rejectWith_ = std::move(text);
    }
    // While gated, run() blocks (after recording its document) until ungate().
    void gate() {
        std::lock_guard lock(mu_);
        gated_ = true;
    }
    void ungate() {
        std::lock_guard lock(mu_);
        gated_ = false;
        gateCv_.notify_all();
    }
    // Waits until run() has been entered `count` times in all.
    void waitForRuns(int count) {
        std::unique_lock lock(mu_);
        gateCv_.wait(lock, [&] { return runs_ >= count; });
    }

    int runs() {
        std::lock_guard lock(mu_);
        return runs_;
    }
    int stops() {
        std::lock_guard lock(mu_);
        return stops_;
    }
    std::string lastDocument() {
        std::lock_guard lock(mu_);
        return documents_.empty() ? std::string() : documents_.back();
    }

private:
    void serve(std::uint16_t port, std::size_t index) {
        auto listener = platform::listenLoopbackTcp(port);
        // A port that cannot be listened on is skipped silently, and run() still succeeds.
        if (!listener) return;
        // The listener is shared so that both `listeners_` (for closing) and the accept task can
        // reach it.
        std::shared_ptr<platform::TcpListener> shared(std::move(*listener));
        {
            std::lock_guard lock(mu_);
            listeners_.push_back(shared);
        }
        tasks_.spawn([this, shared, index] {
            while (true) {
                auto connection = shared->accept();
                // The loop ends only when accept fails. Connections on one port are answered one
                // after another on this task.
                if (!connection) return;
                answer(**connection, index);
            }
        });
    }

    void answer(platform::ChannelConnection& connection, std::size_t index) {
        // The deadline bounds how long a client that never finishes its request head can hold this
        // port's only accept task.
        connection.setDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(2));
        std::string request;
        char buffer[1024];
        while (request.find("\r\n\r\n") == std::string::npos) {
            auto got = connection.read(buffer, sizeof buffer);
            // End of stream or a read error before the blank line drops the connection without an
            // answer.
            if (!got || *got == 0) return;
            request.append(buffer, *got);
        }
        int status;
        {
            std::lock_guard lock(mu_);
            // The test's function runs under `mu_`, so it must not call FakeCore methods that
            // lock.
            status = statusFor_(index);
        }
        if (status == 0) return;
        [[maybe_unused]] auto written =
            connection.write("HTTP/1.1 " + std::to_string(status) + " Status\r\nContent-Length: 0\r\n\r\n");
    }

    void closeListeners() {
        std::vector<std::shared_ptr<platform::TcpListener>> listeners;
        {
            std::lock_guard lock(mu_);
            // The swap happens under the lock, but closing and joining happen outside it, since
            // running tasks lock `mu_` in answer().
            listeners.swap(listeners_);
        }
        for (auto& listener : listeners) listener->close();
        tasks_.joinAll();
    }

    std::mutex mu_;
    std::condition_variable gateCv_;
    bool gated_ = false;
    bool running_ = false;
    int runs_ = 0;
    int stops_ = 0;
    std::string rejectWith_;
    std::vector<std::string> documents_;
    // Every check inbound answers 204 until setStatusFor() replaces this.
    std::function<int(std::size_t)> statusFor_ = [](std::size_t) { return 204; };
    std::vector<std::shared_ptr<platform::TcpListener>> listeners_;
    TaskGroup tasks_;
};

}  // namespace korvante::test
