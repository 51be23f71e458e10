// The traffic meter: bytes through the tunnel adapter since the connection started, and the rates, computed
// lazily from the adapter's counters whenever a status is asked for.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "common/clock.h"
#include "core/adapter.h"
#include "platform/net.h"

namespace korvante::engine {


struct TrafficSample {
    std::uint64_t Down = 0;
    std::uint64_t Up = 0;
    std::uint64_t DownSpeed = 0;
    std::uint64_t UpSpeed = 0;
};

class TrafficMeter {
public:
    // Reads the adapter's counters; nothing when they are unavailable.
    using CounterSource = std::function<std::optional<platform::InterfaceCounters>()>;

    TrafficMeter(CounterSource source, const Clock& clock) : source_(std::move(source)), clock_(clock) {}

    // Starts a new connection: the next sample sets the base values.
    void reset();
    // Totals since the first sample of this connection, and the rates over the time since the last rate
    // update when that is at least half a second (otherwise the previous rates).
    TrafficSample sample();

private:
    CounterSource source_;
    const Clock& clock_;
    std::mutex mu_;
    std::uint64_t baseIn_ = 0, baseOut_ = 0;
    std::uint64_t lastIn_ = 0, lastOut_ = 0;
    std::chrono::steady_clock::time_point lastAt_{};
    std::uint64_t downSpeed_ = 0, upSpeed_ = 0;
    bool started_ = false;
};

// The counters of the real tunnel adapter.
TrafficMeter::CounterSource tunCounters();

}  // namespace korvante::engine
