// An engine that records what it is asked to do, for tests of the code that drives it.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "engine/engine.h"

namespace korvante::test {

// The counters are atomics that tests read directly. Status and failures are guarded by `mu_`.
class FakeEngine final : public engine::Engine {
public:
    std::atomic<bool> active{true};
    std::atomic<int> connects{0};
    std::atomic<int> reconnects{0};
    std::atomic<int> disconnects{0};

    engine::Status Status() override {
        std::lock_guard lock(mu_);
        return status_;
    }
    bool Active() override { return active; }
    void Connect() override { ++connects; }
    void Reconnect() override {
        // Reconnects are counted only while `active` is true, whereas connects and disconnects are
        // always counted.
        if (active) ++reconnects;
    }
    void Disconnect() override { ++disconnects; }
    void Fail(const std::string& reason) override {
        std::lock_guard lock(mu_);
        failures_.push_back(reason);
    }

    void setStatus(engine::Status status) {
        std::lock_guard lock(mu_);
        status_ = std::move(status);
    }
    // This returns a copy, so the caller can inspect it while Fail() keeps appending.
    std::vector<std::string> failures() {
        std::lock_guard lock(mu_);
        return failures_;
    }

private:
    std::mutex mu_;
    engine::Status status_;
    std::vector<std::string> failures_;
};

}  // namespace korvante::test
