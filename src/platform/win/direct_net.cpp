// Default routes from the IP helper tables, IP_UNICAST_IF, and UDP sockets on Winsock.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <ws2ipdef.h>
#include <iphlpapi.h>
#include <netioapi.h>

#include <chrono>

#include "platform/direct_net.h"
#include "platform/win/unicode.h"
#include "platform/win/winsock.h"

namespace korvante::platform {
namespace {

using win::socketError;
using Socket = win::SocketHandle;

// Takes the address and port in host order and converts both to network order; INADDR_LOOPBACK
// (0x7F000001) becomes 127.0.0.1.
sockaddr_in ipv4Address(std::uint32_t hostOrder, std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(hostOrder);
    return address;
}

// Waits until `socket` is readable, in slices of at most a second; false at the deadline.
Result<bool> waitReadable(SOCKET socket, Deadline deadline) {
    // select() may return 0 at the end of a one-second slice before the deadline is reached, so
    // the wait repeats until data arrives or no time is left.
    while (true) {
        // Rounded up, so that the wait never ends before the deadline.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        // 1500 ms left gives a slice of 1000, so the timeval is {1, 0}; 750 ms left gives {0,
        // 750000}.
        const long slice = static_cast<long>(std::min<long long>(left.count(), 1000));
        fd_set set;
        FD_ZERO(&set);
        FD_SET(socket, &set);
        timeval timeout{slice / 1000, (slice % 1000) * 1000};
        // Winsock ignores select()'s first argument.
        const int ready = ::select(0, &set, nullptr, nullptr, &timeout);
        if (ready == SOCKET_ERROR) return socketError("select");
        if (ready > 0) return true;
    }
}

// Owns a non-blocking UDP socket connected to one peer and closes it on destruction; peer_
// ("a.b.c.d:port") appears only in error messages.
class WinDatagramSocket final : public DatagramSocket {
public:
    WinDatagramSocket(SOCKET socket, std::string peer) : socket_(socket), peer_(std::move(peer)) {}
    ~WinDatagramSocket() override { ::closesocket(socket_); }

    Result<void> send(std::string_view datagram) override {
        if (::send(socket_, datagram.data(), static_cast<int>(datagram.size()), 0) == SOCKET_ERROR)
            return socketError("write udp " + peer_);
        return {};
    }

    Result<std::optional<std::string>> receive(Deadline deadline) override {
        // 65535 bytes hold the largest IPv4 UDP payload, so a datagram is read whole.
        std::string buffer(65535, '\0');
        while (true) {
            auto ready = waitReadable(socket_, deadline);
            if (!ready) return ready.error();
            // For this socket a timeout is an empty optional, not an error; the caller tells it
            // apart from a received empty datagram.
            if (!*ready) return std::optional<std::string>();
            const int got = ::recv(socket_, buffer.data(), static_cast<int>(buffer.size()), 0);
            if (got == SOCKET_ERROR) {
                const int code = ::WSAGetLastError();
                // Readiness was reported but no datagram was there; wait again until the same
                // deadline.
                if (code == WSAEWOULDBLOCK) continue;
                // WSAECONNRESET: the peer's host reported the port unreachable.
                return socketError("read udp " + peer_, code);
            }
            // A zero-length datagram gives an empty string inside a present optional.
            buffer.resize(static_cast<std::size_t>(got));
            return std::optional<std::string>(std::move(buffer));
        }
    }

private:
    SOCKET socket_;
    std::string peer_;
};

class WinLoopbackUdp final : public LoopbackUdp {
public:
    WinLoopbackUdp(SOCKET socket, std::uint16_t port) : socket_(socket), port_(port) {}
    ~WinLoopbackUdp() override { ::closesocket(socket_); }

    std::uint16_t port() const override { return port_; }

    Result<Datagram> receive(Deadline deadline) override {
        std::string buffer(65535, '\0');
        while (true) {
            auto ready = waitReadable(socket_, deadline);
            if (!ready) return ready.error();
            // Unlike WinDatagramSocket::receive, a timeout here is an error.
            if (!*ready) return Error("read udp: i/o timeout");
            sockaddr_in from{};
            int length = sizeof from;
            const int got = ::recvfrom(socket_, buffer.data(), static_cast<int>(buffer.size()), 0,
                                       reinterpret_cast<sockaddr*>(&from), &length);
            if (got == SOCKET_ERROR) {
                const int code = ::WSAGetLastError();
                // An earlier answer's port was unreachable: not this socket's failure.
                if (code == WSAEWOULDBLOCK || code == WSAECONNRESET) continue;
                return socketError("read udp", code);
            }
            buffer.resize(static_cast<std::size_t>(got));
            // The sender's port is returned so that a reply can go back through sendTo().
            return Datagram{std::move(buffer), ntohs(from.sin_port)};
        }
    }

    Result<void> sendTo(std::string_view datagram, std::uint16_t port) override {
        const sockaddr_in to = ipv4Address(INADDR_LOOPBACK, port);
        if (::sendto(socket_, datagram.data(), static_cast<int>(datagram.size()), 0,
                     reinterpret_cast<const sockaddr*>(&to), sizeof to) == SOCKET_ERROR)
            return socketError("write udp 127.0.0.1:" + std::to_string(port));
        return {};
    }

private:
    SOCKET socket_;
    std::uint16_t port_;
};

// GetIpInterfaceEntry, looked up at run time: Wine does not have it, and a program that imports it directly
// would fail there when it calls it. Null when the system lacks it.
using GetIpInterfaceEntryFunction = NETIO_STATUS(WINAPI*)(PMIB_IPINTERFACE_ROW);
// Resolved once per process. GetModuleHandleW does not load the DLL: if iphlpapi.dll is not
// already loaded, or lacks the export, the pointer stays null.
GetIpInterfaceEntryFunction getIpInterfaceEntry() {
    static const GetIpInterfaceEntryFunction function = [] {
        const HMODULE module = ::GetModuleHandleW(L"iphlpapi.dll");
        const FARPROC found = module != nullptr ? ::GetProcAddress(module, "GetIpInterfaceEntry") : nullptr;
        return reinterpret_cast<GetIpInterfaceEntryFunction>(reinterpret_cast<void (*)()>(found));
    }();
    return function;
}

}  // namespace

// Lists the IPv4 default routes. For each one it records the interface index and route metric. It
// adds the alias, the up state and the interface metric only when their lookups succeed, and
// otherwise leaves those fields at their defaults.
Result<std::vector<DefaultRoute>> readDefaultRoutes() {
    PMIB_IPFORWARD_TABLE2 table = nullptr;
    const DWORD status = ::GetIpForwardTable2(AF_INET, &table);
    if (status != NO_ERROR) return Error("GetIpForwardTable2: " + win::systemMessage(status));
    std::vector<DefaultRoute> routes;
    for (ULONG i = 0; i < table->NumEntries; ++i) {
        const MIB_IPFORWARD_ROW2& row = table->Table[i];
        if (row.DestinationPrefix.PrefixLength != 0) continue;
        DefaultRoute route;
        route.interfaceIndex = row.InterfaceIndex;
        route.routeMetric = row.Metric;
        MIB_IF_ROW2 interfaceRow{};
        interfaceRow.InterfaceLuid = row.InterfaceLuid;
        // Looks the interface up by the route's LUID; when that fails, interfaceKnown stays false
        // and the name and state are left unset.
        if (::GetIfEntry2(&interfaceRow) == NO_ERROR) {
            route.interfaceKnown = true;
            route.interfaceName = win::toUtf8(interfaceRow.Alias);
            route.interfaceUp = interfaceRow.OperStatus == IfOperStatusUp;
        }
        // Reading an entry needs only its family and LUID.
        MIB_IPINTERFACE_ROW ipRow{};
        ipRow.Family = AF_INET;
        ipRow.InterfaceLuid = row.InterfaceLuid;
        // When the function is missing or the lookup fails, interfaceMetric keeps its default.
        if (const auto read = getIpInterfaceEntry(); read != nullptr && read(&ipRow) == NO_ERROR)
            route.interfaceMetric = ipRow.Metric;
        routes.push_back(std::move(route));
    }
    ::FreeMibTable(table);
    return routes;
}

std::optional<std::string> interfaceName(std::uint32_t index) {
    NET_LUID luid{};
    // Index 0 names no interface, so it gives nullopt without a lookup.
    if (index == 0 || ::ConvertInterfaceIndexToLuid(index, &luid) != NO_ERROR) return std::nullopt;
    // NDIS_IF_MAX_STRING_SIZE characters plus one hold the longest alias and its terminator.
    wchar_t alias[NDIS_IF_MAX_STRING_SIZE + 1] = {};
    if (::ConvertInterfaceLuidToAlias(&luid, alias, NDIS_IF_MAX_STRING_SIZE + 1) != NO_ERROR) return std::nullopt;
    return win::toUtf8(alias);
}

// The returned hook captures the index by value. dialUdp runs it on the new socket before
// connect(), so outgoing unicast datagrams leave through that interface.
SocketHook bindControl(std::uint32_t index) {
    return [index](NativeSocket socket) -> Result<void> {
        // The option takes the index in network byte order for IPv4 sockets.
        const DWORD value = htonl(index);
        if (::setsockopt(static_cast<SOCKET>(socket), IPPROTO_IP, IP_UNICAST_IF, reinterpret_cast<const char*>(&value),
                         sizeof value) == SOCKET_ERROR)
            return socketError("bind to interface " + std::to_string(index));
        return {};
    };
}

// Steps run in a set order: parse, open, hook, non-blocking, connect. The Socket wrapper closes
// the socket on every early return, and ownership passes to WinDatagramSocket only at the end.
Result<std::unique_ptr<DatagramSocket>> dialUdp(const std::string& ipv4, std::uint16_t port, const SocketHook& hook) {
    win::startWinsock();
    const std::string peer = ipv4 + ":" + std::to_string(port);
    in_addr parsed{};
    // Only dotted IPv4 text is accepted; a host name such as "localhost" is rejected without a
    // lookup.
    if (::inet_pton(AF_INET, ipv4.c_str(), &parsed) != 1) return Error("dial udp " + peer + ": not an IPv4 address");
    Socket socket(win::openSocket(SOCK_DGRAM, IPPROTO_UDP));
    if (socket.get() == INVALID_SOCKET) return socketError("dial udp " + peer);
    if (hook) {
        auto hooked = hook(static_cast<NativeSocket>(socket.get()));
        if (!hooked) return Error("dial udp " + peer + ": " + hooked.errorText());
    }
    u_long nonBlocking = 1;
    ::ioctlsocket(socket.get(), FIONBIO, &nonBlocking);
    // connect() on UDP sends nothing. It fixes the default peer, so send() and recv() need no
    // address and datagrams from other sources are filtered out.
    const sockaddr_in address = ipv4Address(ntohl(parsed.s_addr), port);
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == SOCKET_ERROR)
        return socketError("dial udp " + peer);
    return std::unique_ptr<DatagramSocket>(new WinDatagramSocket(socket.release(), peer));
}

Result<std::unique_ptr<LoopbackUdp>> bindLoopbackUdp(std::uint16_t port) {
    win::startWinsock();
    Socket socket(win::openSocket(SOCK_DGRAM, IPPROTO_UDP));
    if (socket.get() == INVALID_SOCKET) return socketError("listen udp");
    // Port 0 lets the system pick a free port. getsockname() then reads the real port back into
    // `address`.
    sockaddr_in address = ipv4Address(INADDR_LOOPBACK, port);
    int length = sizeof address;
    if (::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return socketError("listen udp 127.0.0.1:" + std::to_string(port));
    u_long nonBlocking = 1;
    ::ioctlsocket(socket.get(), FIONBIO, &nonBlocking);
    // The port is taken from getsockname's result, not from the request, so port() reports the
    // actual port even when 0 was asked for.
    const auto bound = ntohs(address.sin_port);
    return std::unique_ptr<LoopbackUdp>(new WinLoopbackUdp(socket.release(), bound));
}

}  // namespace korvante::platform
