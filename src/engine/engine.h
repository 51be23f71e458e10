// The connection engine as the rest of the service sees it: the operations that commands, the heartbeat and
// the service host use to drive the tunnel, and the status record they read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/json.h"
#include "core/plan.h"

namespace korvante::engine {

inline constexpr const char* kDisconnected = "disconnected";
inline constexpr const char* kConnecting = "connecting";
inline constexpr const char* kConnected = "connected";
inline constexpr const char* kError = "error";

struct Status {
    std::string State = kDisconnected;
    std::string Error;
    std::optional<core::RoutePlan> Plan;
    std::int64_t ConnectedAt = 0;  // Unix milliseconds; only while connected
    std::uint64_t Down = 0;
    std::uint64_t Up = 0;
    std::uint64_t DownSpeed = 0;
    std::uint64_t UpSpeed = 0;
};

// {"state", "error"?, "plan"?, "connectedAt"? (omitted when 0), "down", "up", "downSpeed", "upSpeed"}.
json::Json toJson(const Status& status);

class Engine {
public:
    virtual ~Engine() = default;

    // A consistent snapshot of the state.
    virtual engine::Status Status() = 0;
    // True while "connecting" or "connected".
    virtual bool Active() = 0;
    // Starts a new connect sequence and returns at once.
    virtual void Connect() = 0;
    // Connect when active, otherwise nothing; used after settings changes.
    virtual void Reconnect() = 0;
    // Moves to "disconnected" and stops the proxy engine; returns after the stop.
    virtual void Disconnect() = 0;
    // Moves to "error" with `reason` and stops the proxy engine.
    virtual void Fail(const std::string& reason) = 0;
};

}  // namespace korvante::engine
