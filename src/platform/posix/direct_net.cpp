// Default routes over rtnetlink, binding sockets to an interface with SO_BINDTODEVICE, and UDP sockets.
#include "platform/direct_net.h"

#include <net/if.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>

namespace korvante::platform {
namespace {

Error errnoError(const std::string& operation, int code = errno) {
    return Error(operation + ": " + std::strerror(code));
}

// Owns one descriptor and closes it on destruction unless release() has handed it to another
// owner, so every early error return closes the socket.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd = -1) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

// ---- rtnetlink ------------------------------------------------------------------------------------------

constexpr std::size_t align4(std::size_t length) { return (length + 3) & ~std::size_t{3}; }

template <class T>
T readAt(const char* data) {
    T value;
    std::memcpy(&value, data, sizeof value);
    return value;
}

// Calls `visit(type, payload)` for every attribute in `data` (a run of struct rtattr). Stops at the first
// malformed one.
template <class Visit>
void forEachAttribute(std::string_view data, Visit&& visit) {
    while (data.size() >= sizeof(rtattr)) {
        const auto header = readAt<rtattr>(data.data());
        // An attribute shorter than its own header, or running past the data, ends the walk and
        // leaves later attributes unvisited.
        if (header.rta_len < sizeof(rtattr) || header.rta_len > data.size()) return;
        // The type is masked to drop the flag bits the kernel may set on it, so it compares equal
        // to constants such as IFLA_IFNAME.
        visit(static_cast<unsigned short>(header.rta_type & NLA_TYPE_MASK),
              data.substr(sizeof(rtattr), header.rta_len - sizeof(rtattr)));
        // Attributes are padded to 4 bytes, so one with rta_len 5 takes 8. The last one may lack
        // its padding, hence the min.
        data.remove_prefix(std::min(data.size(), align4(header.rta_len)));
    }
}

std::uint32_t attributeU32(std::string_view payload) {
    // A payload too short for four bytes reads as 0.
    return payload.size() >= sizeof(std::uint32_t) ? readAt<std::uint32_t>(payload.data()) : 0;
}

// Sends a dump request of `type` with `body` as its payload and calls `visit(payload)` for every answer
// message until the dump is done.
template <class Visit>
Result<void> dump(int fd, std::uint16_t type, const void* body, std::size_t bodySize, std::uint32_t sequence,
                  Visit&& visit) {
    // The request is one netlink header followed by the body padded to 4 bytes, all zero-filled.
    std::string request(NLMSG_HDRLEN + align4(bodySize), '\0');
    nlmsghdr header{};
    header.nlmsg_len = static_cast<std::uint32_t>(request.size());
    header.nlmsg_type = type;
    header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    // The sequence number tags the request, so answers to other requests on this socket can be
    // told apart below.
    header.nlmsg_seq = sequence;
    std::memcpy(request.data(), &header, sizeof header);
    std::memcpy(request.data() + NLMSG_HDRLEN, body, bodySize);
    // A zero port id in the destination addresses the kernel.
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
        return errnoError("netlink send");

    std::string buffer(1 << 16, '\0');
    // A dump can span many reads, each holding several messages. Reading goes on until the
    // NLMSG_DONE for this sequence or an error, and a receive timeout on the socket ends it as an
    // error.
    while (true) {
        const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return errnoError("netlink receive");
        }
        if (got == 0) return Error("netlink receive: the socket closed");
        std::string_view messages(buffer.data(), static_cast<std::size_t>(got));
        while (messages.size() >= sizeof(nlmsghdr)) {
            const auto message = readAt<nlmsghdr>(messages.data());
            // A message claiming more bytes than were received, or fewer than its own header,
            // aborts the whole dump.
            if (message.nlmsg_len < sizeof(nlmsghdr) || message.nlmsg_len > messages.size())
                return Error("netlink receive: malformed message");
            const std::string_view payload = messages.substr(NLMSG_HDRLEN, message.nlmsg_len - NLMSG_HDRLEN);
            messages.remove_prefix(std::min(messages.size(), align4(message.nlmsg_len)));
            // Messages for another sequence number are consumed but skipped.
            if (message.nlmsg_seq != sequence) continue;
            if (message.nlmsg_type == NLMSG_DONE) return {};
            if (message.nlmsg_type == NLMSG_ERROR) {
                // An error message carries the negated errno first; one too short to hold it is
                // reported as EPROTO.
                const int code = payload.size() >= sizeof(int) ? -readAt<int>(payload.data()) : EPROTO;
                // A zero code is an acknowledgement, not a failure.
                if (code == 0) continue;  // an acknowledgement
                return errnoError("netlink", code);
            }
            visit(payload);
        }
    }
}

struct Link {
    std::string name;
    unsigned flags = 0;
};

// Maps each interface index to its name and flags, from a link dump tagged with sequence 1.
Result<std::map<int, Link>> readLinks(int fd) {
    std::map<int, Link> links;
    ifinfomsg request{};
    request.ifi_family = AF_UNSPEC;
    auto done = dump(fd, RTM_GETLINK, &request, sizeof request, 1, [&](std::string_view payload) {
        if (payload.size() < sizeof(ifinfomsg)) return;
        const auto info = readAt<ifinfomsg>(payload.data());
        Link link;
        link.flags = info.ifi_flags;
        forEachAttribute(payload.substr(NLMSG_ALIGN(sizeof(ifinfomsg))), [&](unsigned short type, std::string_view value) {
            // The name attribute is NUL-terminated; only the text before the first NUL is kept.
            if (type == IFLA_IFNAME) link.name = std::string(value.substr(0, value.find('\0')));
        });
        links[info.ifi_index] = std::move(link);
    });
    if (!done) return done.error();
    return links;
}

struct RouteRow {
    int interfaceIndex = 0;
    std::uint32_t metric = 0;
};

// Lists the interface and metric of every IPv4 default route in the main table, from a route dump
// tagged with sequence 2.
Result<std::vector<RouteRow>> readDefaultRouteRows(int fd) {
    std::vector<RouteRow> rows;
    rtmsg request{};
    request.rtm_family = AF_INET;
    auto done = dump(fd, RTM_GETROUTE, &request, sizeof request, 2, [&](std::string_view payload) {
        if (payload.size() < sizeof(rtmsg)) return;
        const auto route = readAt<rtmsg>(payload.data());
        // A destination prefix length of 0 marks a default route; local, blackhole and other
        // non-unicast routes are skipped.
        if (route.rtm_family != AF_INET || route.rtm_dst_len != 0 || route.rtm_type != RTN_UNICAST) return;
        // The header's table field is used unless an RTA_TABLE attribute, which holds the full
        // 32-bit table id, replaces it.
        std::uint32_t table = route.rtm_table;
        std::uint32_t metric = 0;
        int outputInterface = 0;
        std::vector<int> nextHops;
        forEachAttribute(payload.substr(NLMSG_ALIGN(sizeof(rtmsg))), [&](unsigned short type, std::string_view value) {
            switch (type) {
                case RTA_TABLE: table = attributeU32(value); break;
                case RTA_PRIORITY: metric = attributeU32(value); break;
                case RTA_OIF: outputInterface = static_cast<int>(attributeU32(value)); break;
                // A multipath route lists its next hops in one attribute, and each hop's interface
                // becomes its own row with the route's metric.
                case RTA_MULTIPATH:
                    while (value.size() >= sizeof(rtnexthop)) {
                        const auto hop = readAt<rtnexthop>(value.data());
                        // A malformed hop ends the list but keeps the hops read so far.
                        if (hop.rtnh_len < sizeof(rtnexthop) || hop.rtnh_len > value.size()) break;
                        nextHops.push_back(hop.rtnh_ifindex);
                        value.remove_prefix(std::min(value.size(), align4(hop.rtnh_len)));
                    }
                    break;
                default: break;
            }
        });
        if (table != RT_TABLE_MAIN) return;
        // A route with both an output interface and next hops yields a row for each of them.
        if (outputInterface != 0) rows.push_back({outputInterface, metric});
        for (const int hop : nextHops) rows.push_back({hop, metric});
    });
    if (!done) return done.error();
    return rows;
}

// ---- sockets --------------------------------------------------------------------------------------------

sockaddr_in ipv4Address(std::uint32_t hostOrder, std::uint16_t port) {
    // Takes the address and port in host order and stores both in network order.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(hostOrder);
    return address;
}

// Waits until `fd` is readable; false at the deadline.
Result<bool> waitReadable(int fd, Deadline deadline) {
    while (true) {
        // Rounded up, so that the wait never ends before the deadline.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // A deadline already reached returns false without polling.
        if (left.count() <= 0) return false;
        pollfd ready{fd, POLLIN, 0};
        // The wait is capped so it fits poll's int timeout; a longer wait simply loops and polls
        // again.
        const int waited = ::poll(&ready, 1, static_cast<int>(std::min<long long>(left.count(), 1000000)));
        if (waited < 0) {
            if (errno == EINTR) continue;
            return errnoError("poll");
        }
        if (waited > 0) return true;
    }
}

// A UDP socket connected to one peer; peer_ is the text used in its error messages.
class PosixDatagramSocket final : public DatagramSocket {
public:
    PosixDatagramSocket(int fd, std::string peer) : fd_(fd), peer_(std::move(peer)) {}
    ~PosixDatagramSocket() override { ::close(fd_); }

    Result<void> send(std::string_view datagram) override {
        // MSG_NOSIGNAL keeps a failed send from raising SIGPIPE.
        if (::send(fd_, datagram.data(), datagram.size(), MSG_NOSIGNAL) < 0) return errnoError("write udp " + peer_);
        return {};
    }

    Result<std::optional<std::string>> receive(Deadline deadline) override {
        std::string buffer(65535, '\0');
        while (true) {
            auto ready = waitReadable(fd_, deadline);
            if (!ready) return ready.error();
            // Reaching the deadline is not an error here: it returns an empty optional.
            if (!*ready) return std::optional<std::string>();
            const ssize_t got = ::recv(fd_, buffer.data(), buffer.size(), 0);
            if (got < 0) {
                // EAGAIN after poll reported the socket readable means no datagram was there after
                // all, so the wait is repeated.
                if (errno == EINTR || errno == EAGAIN) continue;
                return errnoError("read udp " + peer_);
            }
            // The buffer shrinks to the datagram's length before it is handed back.
            buffer.resize(static_cast<std::size_t>(got));
            return std::optional<std::string>(std::move(buffer));
        }
    }

private:
    int fd_;
    std::string peer_;
};

class PosixLoopbackUdp final : public LoopbackUdp {
public:
    PosixLoopbackUdp(int fd, std::uint16_t port) : fd_(fd), port_(port) {}
    ~PosixLoopbackUdp() override { ::close(fd_); }

    std::uint16_t port() const override { return port_; }

    Result<Datagram> receive(Deadline deadline) override {
        std::string buffer(65535, '\0');
        while (true) {
            auto ready = waitReadable(fd_, deadline);
            if (!ready) return ready.error();
            // Unlike the connected socket's receive, the deadline is reported as an error here.
            if (!*ready) return Error("read udp: i/o timeout");
            sockaddr_in from{};
            socklen_t length = sizeof from;
            const ssize_t got =
                ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
            if (got < 0) {
                // ECONNREFUSED is treated like no datagram yet, and the wait resumes.
                if (errno == EINTR || errno == EAGAIN || errno == ECONNREFUSED) continue;
                return errnoError("read udp");
            }
            buffer.resize(static_cast<std::size_t>(got));
            return Datagram{std::move(buffer), ntohs(from.sin_port)};
        }
    }

    Result<void> sendTo(std::string_view datagram, std::uint16_t port) override {
        const sockaddr_in to = ipv4Address(INADDR_LOOPBACK, port);
        if (::sendto(fd_, datagram.data(), datagram.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to),
                     sizeof to) < 0)
            return errnoError("write udp 127.0.0.1:" + std::to_string(port));
        return {};
    }

private:
    int fd_;
    std::uint16_t port_;
};

}  // namespace

// Joins each default-route row with the link dump by interface index. Links are read before routes
// on the same socket, and the two dumps use different sequence numbers.
Result<std::vector<DefaultRoute>> readDefaultRoutes() {
    FileDescriptor fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (fd.get() < 0) return errnoError("netlink socket");
    // The kernel answers a dump at once; the limit only guards against a kernel that never does.
    timeval limit{2, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    // Binding with a zero port id lets the kernel assign one.
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return errnoError("netlink bind");

    auto links = readLinks(fd.get());
    if (!links) return links.error();
    auto rows = readDefaultRouteRows(fd.get());
    if (!rows) return rows.error();

    std::vector<DefaultRoute> routes;
    for (const auto& row : *rows) {
        DefaultRoute route;
        route.interfaceIndex = static_cast<std::uint32_t>(row.interfaceIndex);
        route.routeMetric = row.metric;
        // A row whose index has no matching link leaves interfaceKnown false and the name empty.
        if (const auto link = links->find(row.interfaceIndex); link != links->end()) {
            route.interfaceKnown = true;
            route.interfaceName = link->second.name;
            // An interface counts as up only when both IFF_UP and IFF_RUNNING are set.
            route.interfaceUp = (link->second.flags & IFF_UP) != 0 && (link->second.flags & IFF_RUNNING) != 0;
        }
        routes.push_back(std::move(route));
    }
    return routes;
}

std::optional<std::string> interfaceName(std::uint32_t index) {
    char name[IF_NAMESIZE] = {};
    // Index 0 names no interface, so it is refused without asking the system.
    if (index == 0 || ::if_indextoname(index, name) == nullptr) return std::nullopt;
    return std::string(name);
}

SocketHook bindControl(std::uint32_t index) {
    // The name is looked up each time the hook runs, not when the hook is made. The hook therefore
    // uses the interface's current name and fails if the index has gone.
    return [index](NativeSocket socket) -> Result<void> {
        const auto name = interfaceName(index);
        if (!name) return Error("bind to interface " + std::to_string(index) + ": no such interface");
        // Binding to the device makes the socket's traffic use that interface whatever route the
        // system would otherwise pick.
        if (::setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_BINDTODEVICE, name->c_str(),
                         static_cast<socklen_t>(name->size())) != 0)
            return errnoError("bind to interface " + *name);
        return {};
    };
}

Result<std::unique_ptr<DatagramSocket>> dialUdp(const std::string& ipv4, std::uint16_t port, const SocketHook& hook) {
    const std::string peer = ipv4 + ":" + std::to_string(port);
    in_addr parsed{};
    // The address is parsed before any socket is made, so a bad address costs no descriptor.
    if (::inet_pton(AF_INET, ipv4.c_str(), &parsed) != 1) return Error("dial udp " + peer + ": not an IPv4 address");
    FileDescriptor fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.get() < 0) return errnoError("dial udp " + peer);
    // The hook runs before connect, so options it sets, such as a device binding, are in place
    // when the peer is fixed.
    if (hook) {
        auto hooked = hook(static_cast<NativeSocket>(fd.get()));
        if (!hooked) return Error("dial udp " + peer + ": " + hooked.errorText());
    }
    // inet_pton yields network order; ntohl turns it back into the host order that ipv4Address
    // expects.
    const sockaddr_in address = ipv4Address(ntohl(parsed.s_addr), port);
    // Connecting a UDP socket sends nothing; it fixes the peer for send and recv.
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return errnoError("dial udp " + peer);
    return std::unique_ptr<DatagramSocket>(new PosixDatagramSocket(fd.release(), peer));
}

Result<std::unique_ptr<LoopbackUdp>> bindLoopbackUdp(std::uint16_t port) {
    FileDescriptor fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.get() < 0) return errnoError("listen udp");
    sockaddr_in address = ipv4Address(INADDR_LOOPBACK, port);
    socklen_t length = sizeof address;
    // getsockname reads back the bound address, which gives the actual port when 0 was asked for.
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return errnoError("listen udp 127.0.0.1:" + std::to_string(port));
    const auto bound = ntohs(address.sin_port);
    return std::unique_ptr<LoopbackUdp>(new PosixLoopbackUdp(fd.release(), bound));
}

}  // namespace korvante::platform
