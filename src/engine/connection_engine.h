// The connection engine: owns the proxy engine and the connection state. Connect, Disconnect, Fail and
// restart each start a new generation; background tasks (the connect sequence, the verification after a
// connect and the watchdog) carry the generation they were started with and act only while it is current.
// Locks: `work_` (everything that starts or stops the proxy engine) before `mu_` (the state) before the
// traffic meter's own lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/result.h"
#include "common/tasks.h"
#include "core/choose_plan.h"
#include "engine/alive.h"
#include "engine/engine.h"
#include "engine/traffic.h"
#include "store/store.h"

namespace korvante::engine {

// The proxy engine as the connection engine drives it (a child process in the product, a fake in tests).
class ProxyCore {
public:
    virtual ~ProxyCore() = default;
    // Starts the engine with `document` and waits until every port in `checkPorts` accepts; the error text is
    // the engine's own when it refuses the document or cannot start.
    virtual Result<void> run(const std::string& document, const std::vector<std::uint16_t>& checkPorts) = 0;
    virtual Result<void> stop() = 0;
    virtual bool running() = 0;
};

// Intervals and limits of the engine's checks; tests shorten them.
struct Timings {
    std::chrono::milliseconds watchdogInterval{30000};
    std::chrono::milliseconds checkConnectLimit{2000};
    std::chrono::milliseconds checkDeadline{5000};
};

struct EngineDeps {
    EngineDeps(store::Store& store, ProxyCore& core) : store(store), core(core) {}

    store::Store& store;
    ProxyCore& core;
    TrafficMeter::CounterSource counters = tunCounters();
    // Whether the network is open, behind an allow-list, or offline (probed outside the tunnel).
    std::function<core::NetworkMode()> detectNetworkMode;
    std::filesystem::path alivePath = AliveCache::alivePath();
    // The connectivity-check host that health checks request "/generate_204" from.
    std::string checkHost;
    Timings timings;
    const Clock* clock = &systemClock();
};

// One health check through a local check inbound: milliseconds (at least 1) when the response's status is
// 2xx, 0 otherwise.
std::int64_t localGet(std::uint16_t port, const std::string& user, const std::string& password,
                      const std::string& checkHost, const Timings& timings);

// 18 random bytes in URL-safe base64 without padding (24 characters).
std::string randomToken();

class ConnectionEngine final : public Engine {
public:
    explicit ConnectionEngine(EngineDeps deps);
    ~ConnectionEngine() override;

    engine::Status Status() override;
    bool Active() override;
    void Connect() override;
    void Reconnect() override;
    void Disconnect() override;
    void Fail(const std::string& reason) override;

    // The check inbounds' credentials (fixed for the engine's life).
    const std::string& checkUser() const { return checkUser_; }
    const std::string& checkPass() const { return checkPass_; }

    // Restarts the connect sequence with `plan` (or the cached plan when absent) if `generation` is still
    // current; used by the verification and the watchdog.
    void restart(std::uint64_t generation, std::optional<core::RoutePlan> plan);
    std::uint64_t generation();

private:
    using LocationLinks = std::map<core::Location, std::string>;

    std::uint64_t setState(const std::string& state, const std::string& error, std::optional<core::RoutePlan> plan);
    bool current(std::uint64_t generation);
    void fail(std::uint64_t generation, const std::string& error);
    void stopCore();
    void start(std::uint64_t generation, std::optional<core::RoutePlan> given);
    std::int64_t tunnelDelay(const std::string& link);
    void verify(std::uint64_t generation, core::RoutePlan plan, LocationLinks locLinks);
    void watchdog(std::uint64_t generation, LocationLinks locLinks, bool autoReconnect);
    // Sleeps `duration` unless the generation goes stale or the engine shuts down first; true when it slept.
    bool sleepWhileCurrent(std::uint64_t generation, std::chrono::milliseconds duration);

    EngineDeps deps_;
    AliveCache alive_;
    TrafficMeter traffic_;
    std::mutex work_;
    std::mutex mu_;
    std::condition_variable changed_;
    std::string state_ = kDisconnected;
    std::string err_;
    std::optional<core::RoutePlan> plan_;
    std::int64_t connectedAt_ = 0;
    std::uint64_t generation_ = 0;
    std::optional<std::map<std::string, std::uint16_t>> checkPorts_;
    std::string checkUser_;
    std::string checkPass_;
    bool stopping_ = false;
    TaskGroup tasks_;  // last member: destroyed (joined) first
};

}  // namespace korvante::engine
