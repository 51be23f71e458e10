// What the probes that must bypass the tunnel need from the network stack: the default IPv4 routes with their
// interfaces, a socket hook that binds sockets to one interface, and UDP sockets for the probes' own DNS
// queries. The choice among the routes is product logic and lives in src/core (probe.h).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "platform/channel.h"
#include "platform/socket_hook.h"

namespace korvante::platform {

// One default IPv4 route (destination prefix length 0) with what is known about its interface.
struct DefaultRoute {
    std::uint32_t interfaceIndex = 0;
    std::uint32_t routeMetric = 0;
    // Whether the interface's row could be read; when it could not, the three fields below are empty.
    bool interfaceKnown = false;
    // Windows: the interface's alias ("Ethernet", "KORVANTE-VPN"); Linux: its name ("eth0").
    std::string interfaceName;
    // Windows: operational status up. Linux: administratively up and running (IFF_UP and IFF_RUNNING).
    bool interfaceUp = false;
    // Windows: the metric of the interface's IPv4 entry, when that entry could be read. Linux has no metric
    // of an interface apart from its routes (network managers write an interface's preference into the
    // metric of its routes), so this is always empty there.
    std::optional<std::uint32_t> interfaceMetric;
};

// The default routes of the IPv4 routing table in the table's order: GetIpForwardTable2 on Windows; on
// Linux the main table read over rtnetlink (unicast routes only; a multipath route gives one entry per
// next hop, each with the route's metric).
Result<std::vector<DefaultRoute>> readDefaultRoutes();

// The name (Linux) or alias (Windows) of the interface with `index`; empty when there is none.
std::optional<std::string> interfaceName(std::uint32_t index);

// A hook that binds a socket to the interface with `index`, so that its traffic leaves through that
// interface whatever the routing table says: IP_UNICAST_IF (level IPPROTO_IP, the index in network byte
// order) on Windows, SO_BINDTODEVICE with the interface's current name on Linux. When the option cannot be
// set the hook fails, and with it the connection attempt.
SocketHook bindControl(std::uint32_t index);

// A UDP socket connected to one peer.
class DatagramSocket {
public:
    virtual ~DatagramSocket() = default;
    virtual Result<void> send(std::string_view datagram) = 0;
    // The next datagram from the peer (at most 65535 bytes), or nothing at the deadline. Fails when the
    // peer's host reported the port unreachable.
    virtual Result<std::optional<std::string>> receive(Deadline deadline) = 0;
};

// A UDP socket for `ipv4`:`port` that went through `hook` (when there is one) before it connected.
Result<std::unique_ptr<DatagramSocket>> dialUdp(const std::string& ipv4, std::uint16_t port,
                                                const SocketHook& hook);

// A UDP socket bound to 127.0.0.1 that answers whoever writes to it (test servers use it).
class LoopbackUdp {
public:
    struct Datagram {
        std::string bytes;
        std::uint16_t fromPort = 0;  // the sender's port on 127.0.0.1
    };

    virtual ~LoopbackUdp() = default;
    virtual std::uint16_t port() const = 0;
    // The next datagram; fails at the deadline.
    virtual Result<Datagram> receive(Deadline deadline) = 0;
    virtual Result<void> sendTo(std::string_view datagram, std::uint16_t port) = 0;
};

// Binds 127.0.0.1:`port`; 0 picks a free port.
Result<std::unique_ptr<LoopbackUdp>> bindLoopbackUdp(std::uint16_t port);

}  // namespace korvante::platform
