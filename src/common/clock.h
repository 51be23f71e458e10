// Time sources. Logic that depends on the time of day or on ages takes a Clock so tests can fix it.
#pragma once

#include <chrono>
#include <cstdint>

namespace korvante {

class Clock {
public:
    virtual ~Clock() = default;
    // Wall-clock time as Unix milliseconds (the unit of every time in files and on the wire).
    virtual std::int64_t unixMillis() const = 0;
    // Monotonic time for deadlines and intervals.
    virtual std::chrono::steady_clock::time_point steadyNow() const = 0;
};

class SystemClock final : public Clock {
public:
    std::int64_t unixMillis() const override {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    }
    std::chrono::steady_clock::time_point steadyNow() const override { return std::chrono::steady_clock::now(); }
};

// The process's real clock.
inline const Clock& systemClock() {
    static const SystemClock clock;
    return clock;
}

}  // namespace korvante
