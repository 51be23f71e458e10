// A clock that moves only when a test moves it.
#pragma once

#include <atomic>
#include <chrono>

#include "common/clock.h"

namespace korvante::test {

class FakeClock final : public Clock {
public:
    std::int64_t unixMillis() const override { return millis_; }
    std::chrono::steady_clock::time_point steadyNow() const override {
        return std::chrono::steady_clock::time_point(std::chrono::milliseconds(millis_));
    }
    void advance(std::chrono::milliseconds by) { millis_ += by.count(); }
    void set(std::int64_t unixMillis) { millis_ = unixMillis; }

private:
    std::atomic<std::int64_t> millis_{1700000000000};
};

}  // namespace korvante::test
