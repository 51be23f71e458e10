// Loopback TCP and interface counters: what the connection engine needs from the network stack.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/result.h"
#include "platform/channel.h"

namespace korvante::platform {

// A TCP port on 127.0.0.1 that was free a moment ago: a listener is opened on port 0, its port read, and
// the listener closed again.
Result<std::uint16_t> freeLoopbackPort();

// Connects to 127.0.0.1:`port`, waiting at most `connectLimit`. The connection has the same read/write
// contract as a channel connection (deadlines, cancel).
Result<std::unique_ptr<ChannelConnection>> dialLoopbackTcp(std::uint16_t port, std::chrono::milliseconds connectLimit);

// A listening TCP socket on 127.0.0.1 (test servers and fakes use it).
class TcpListener : public ChannelListener {
public:
    virtual std::uint16_t port() const = 0;
};

// Listens on 127.0.0.1:`port`; 0 picks a free port.
Result<std::unique_ptr<TcpListener>> listenLoopbackTcp(std::uint16_t port);

struct InterfaceCounters {
    std::uint64_t received = 0;
    std::uint64_t sent = 0;
};

// The byte counters of the network interface named `name`, or nothing when there is no such interface or
// its counters cannot be read.
std::optional<InterfaceCounters> readInterfaceCounters(const std::string& name);

}  // namespace korvante::platform
