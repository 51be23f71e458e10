/*
 * Turns the adapter's cumulative byte counters into per-connection totals and rates, all under the
 * meter's own lock.
 */
#include "engine/traffic.h"

namespace korvante::engine {
namespace {

// Gives 0 when a counter is below its earlier value, so a counter that went back never wraps into
// a huge unsigned difference.
std::uint64_t since(std::uint64_t now, std::uint64_t before) { return now < before ? 0 : now - before; }

}  // namespace

TrafficMeter::CounterSource tunCounters() {
    return [] { return platform::readInterfaceCounters(core::kTunnelAdapterName); };
}

void TrafficMeter::reset() {
    std::lock_guard lock(mu_);
    started_ = false;
    downSpeed_ = upSpeed_ = 0;
}

TrafficSample TrafficMeter::sample() {
    std::lock_guard lock(mu_);
    const auto counters = source_();
    // With no counters the sample is all zeros and the meter's state is left as it was.
    if (!counters) return {};
    const auto now = clock_.steadyNow();
    if (!started_) {
        baseIn_ = lastIn_ = counters->received;
        baseOut_ = lastOut_ = counters->sent;
        lastAt_ = now;
        started_ = true;
    }
    const double seconds = std::chrono::duration<double>(now - lastAt_).count();
    // Shorter windows keep the previous rates and leave the last values in place, so the next
    // update spans the whole time; e.g. 1,000,000 bytes received over 2 s gives 500,000 per
    // second.
    if (seconds >= 0.5) {
        downSpeed_ = static_cast<std::uint64_t>(static_cast<double>(since(counters->received, lastIn_)) / seconds);
        upSpeed_ = static_cast<std::uint64_t>(static_cast<double>(since(counters->sent, lastOut_)) / seconds);
        lastIn_ = counters->received;
        lastOut_ = counters->sent;
        lastAt_ = now;
    }
    return {since(counters->received, baseIn_), since(counters->sent, baseOut_), downSpeed_, upSpeed_};
}

}  // namespace korvante::engine
