// The connection engine as the rest of the service sees it: the operations that commands, the heartbeat and
// the service host use to drive the tunnel.
#pragma once

#include <string>

namespace korvante::engine {

class Engine {
public:
    virtual ~Engine() = default;

    // True while "connecting" or "connected".
    virtual bool Active() = 0;
    // Starts a new connect sequence and returns at once.
    virtual void Connect() = 0;
    // Connect when active, otherwise nothing; used after settings changes.
    virtual void Reconnect() = 0;
    // Moves to "disconnected" and stops the proxy engine.
    virtual void Disconnect() = 0;
    // Moves to "error" with `reason` and stops the proxy engine.
    virtual void Fail(const std::string& reason) = 0;
};

}  // namespace korvante::engine
