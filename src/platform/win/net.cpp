// Loopback TCP with Winsock and the interface counters from the IP helper tables.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <netioapi.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "platform/net.h"
#include "platform/win/unicode.h"

namespace korvante::platform {
namespace {

// Winsock is started once per process however many threads get here at once; each entry point
// below calls this before making its first socket.
void ensureWinsock() {
    static std::once_flag once;
    std::call_once(once, [] {
        WSADATA data;
        ::WSAStartup(MAKEWORD(2, 2), &data);
    });
}

// The default argument is evaluated at each call, so it reads the thread's last Winsock error only
// then; callers that must call closesocket first capture the code beforehand and pass it in.
Error socketError(const std::string& operation, int code = ::WSAGetLastError()) {
    return Error(operation + ": " + win::systemMessage(static_cast<DWORD>(code)));
}

// Both fields are put in network byte order; port 0 asks the system to pick a free port at bind
// time.
sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Clamps what is left to 0..1000000 ms. A deadline 2.5 s away gives 2500, one already passed gives
// 0 (which waitFor reports as a timeout), and Deadline::max() gives 1000000.
long remainingMillis(Deadline deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() <= 0 ? 0 : (left.count() > 1000000 ? 1000000 : static_cast<long>(left.count()));
}

// A connected TCP socket; waits use select() in short slices so cancel() is noticed promptly.
class TcpConnection final : public ChannelConnection {
public:
    // Takes ownership of the socket, which the destructor closes.
    explicit TcpConnection(SOCKET socket) : socket_(socket) {}
    ~TcpConnection() override { ::closesocket(socket_); }

    void setDeadline(Deadline deadline) override { deadline_ = deadline; }

    // Waits for readability under the deadline and cancel flag, then takes what is there, at most
    // 1 GiB per call so the length fits in an int. A result of 0 means the peer closed its side.
    Result<std::size_t> read(char* buffer, std::size_t size) override {
        auto ready = waitFor(false);
        if (!ready) return ready.error();
        const int got = ::recv(socket_, buffer, static_cast<int>(size > 1 << 30 ? 1 << 30 : size), 0);
        if (got == SOCKET_ERROR) return socketError("read");
        return static_cast<std::size_t>(got);
    }

    // A send may take only part of the bytes; the rest is sent after the next wait. WSAEWOULDBLOCK
    // goes back to waiting rather than failing.
    Result<void> write(std::string_view bytes) override {
        while (!bytes.empty()) {
            auto ready = waitFor(true);
            if (!ready) return ready.error();
            const int sent = ::send(socket_, bytes.data(), static_cast<int>(bytes.size() > 1 << 30 ? 1 << 30 : bytes.size()), 0);
            if (sent == SOCKET_ERROR) {
                if (::WSAGetLastError() == WSAEWOULDBLOCK) continue;
                return socketError("write");
            }
            bytes.remove_prefix(static_cast<std::size_t>(sent));
        }
        return {};
    }

    // Only sets the flag; a wait in progress notices it at the end of its current slice, within 50
    // ms.
    void cancel() override { cancelled_ = true; }

private:
    // Polls select in slices of at most 50 ms, checking the cancel flag and deadline before each.
    // With 120 ms left the slices are 50, 50 and 20 ms, then "i/o timeout". For a 50 ms slice the
    // timeval is {0, 50000}. Winsock ignores select's first argument.
    Result<void> waitFor(bool writing) {
        while (true) {
            if (cancelled_) return Error("use of closed connection");
            const long left = remainingMillis(deadline_);
            if (left == 0) return Error("i/o timeout");
            const long slice = left < 50 ? left : 50;
            fd_set set;
            FD_ZERO(&set);
            FD_SET(socket_, &set);
            timeval timeout{slice / 1000, (slice % 1000) * 1000};
            const int ready = ::select(0, writing ? nullptr : &set, writing ? &set : nullptr, nullptr, &timeout);
            if (ready == SOCKET_ERROR) return socketError("select");
            if (ready > 0) return {};
        }
    }

    SOCKET socket_;
    // Without setDeadline, waits are bounded only by cancel().
    Deadline deadline_ = Deadline::max();
    std::atomic<bool> cancelled_{false};
};

// Accepts with select() in short slices so close() from another thread is noticed promptly.
class WinTcpListener final : public TcpListener {
public:
    // `port` is the port actually bound, read back with getsockname, so a listener asked for port
    // 0 reports the one the system chose.
    WinTcpListener(SOCKET socket, std::uint16_t port) : socket_(socket), port_(port) {}
    ~WinTcpListener() override { ::closesocket(socket_); }

    std::uint16_t port() const override { return port_; }

    // Waits in 50 ms slices so close() ends the loop promptly with an error. The accepted socket
    // is made non-blocking to match TcpConnection's select-based waits.
    Result<std::unique_ptr<ChannelConnection>> accept() override {
        while (!closed_) {
            fd_set set;
            FD_ZERO(&set);
            FD_SET(socket_, &set);
            timeval timeout{0, 50000};
            const int ready = ::select(0, &set, nullptr, nullptr, &timeout);
            if (ready == SOCKET_ERROR) return socketError("accept");
            if (ready == 0) continue;
            const SOCKET client = ::accept(socket_, nullptr, nullptr);
            if (client == INVALID_SOCKET) {
                if (::WSAGetLastError() == WSAEWOULDBLOCK) continue;
                return socketError("accept");
            }
            u_long nonBlocking = 1;
            ::ioctlsocket(client, FIONBIO, &nonBlocking);
            return std::unique_ptr<ChannelConnection>(new TcpConnection(client));
        }
        return Error("use of closed network connection");
    }

    // Only sets the flag; the socket itself is closed by the destructor.
    void close() override { closed_ = true; }

private:
    SOCKET socket_;
    std::uint16_t port_;
    std::atomic<bool> closed_{false};
};

}  // namespace

// If bind, listen or getsockname fails, the error code is saved before closesocket, which may
// change the thread's last error. The listening socket is non-blocking so accept never blocks past
// its select.
Result<std::unique_ptr<TcpListener>> listenLoopbackTcp(std::uint16_t port) {
    ensureWinsock();
    const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return socketError("socket");
    sockaddr_in address = loopback(port);
    int length = sizeof address;
    if (::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(s, SOMAXCONN) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        const int code = ::WSAGetLastError();
        ::closesocket(s);
        return socketError("listen tcp 127.0.0.1:" + std::to_string(port), code);
    }
    u_long nonBlocking = 1;
    ::ioctlsocket(s, FIONBIO, &nonBlocking);
    return std::unique_ptr<TcpListener>(new WinTcpListener(s, ntohs(address.sin_port)));
}

// Binds port 0 to learn which port the system gives, then closes the socket, so nothing holds that
// port for the caller after this returns.
Result<std::uint16_t> freeLoopbackPort() {
    ensureWinsock();
    const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return socketError("socket");
    sockaddr_in address = loopback(0);
    int length = sizeof address;
    if (::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(s, 1) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        const int code = ::WSAGetLastError();
        ::closesocket(s);
        return socketError("listen tcp 127.0.0.1:0", code);
    }
    ::closesocket(s);
    return static_cast<std::uint16_t>(ntohs(address.sin_port));
}

// Connects without blocking: WSAEWOULDBLOCK means the connection is in progress. select then waits
// up to connectLimit for writability (connected) or an exception (refused or failed, as Winsock
// reports it). A 1500 ms limit gives the timeval {1, 500000}. On failure, SO_ERROR gives the
// reason, and WSAECONNREFUSED is used when it reads 0.
Result<std::unique_ptr<ChannelConnection>> dialLoopbackTcp(std::uint16_t port, std::chrono::milliseconds connectLimit) {
    ensureWinsock();
    const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return socketError("socket");
    u_long nonBlocking = 1;
    ::ioctlsocket(s, FIONBIO, &nonBlocking);
    const sockaddr_in address = loopback(port);
    const std::string target = "dial tcp 127.0.0.1:" + std::to_string(port);
    if (::connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) == SOCKET_ERROR) {
        const int code = ::WSAGetLastError();
        if (code != WSAEWOULDBLOCK) {
            ::closesocket(s);
            return socketError(target, code);
        }
        fd_set writable, failed;
        FD_ZERO(&writable);
        FD_ZERO(&failed);
        FD_SET(s, &writable);
        FD_SET(s, &failed);
        const long limit = static_cast<long>(connectLimit.count());
        timeval timeout{limit / 1000, (limit % 1000) * 1000};
        const int ready = ::select(0, nullptr, &writable, &failed, &timeout);
        if (ready <= 0 || FD_ISSET(s, &failed)) {
            int error = 0;
            int length = sizeof error;
            ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length);
            ::closesocket(s);
            if (ready == 0) return Error(target + ": i/o timeout");
            return socketError(target, error ? error : WSAECONNREFUSED);
        }
    }
    return std::unique_ptr<ChannelConnection>(new TcpConnection(s));
}

// The adapter list is read at most three times, each time at the size the previous call asked for.
// Only an exact, case-sensitive match on the friendly name counts. Its index is turned into a LUID
// for GetIfEntry2, whose 64-bit byte counters are returned. Any failed call, or no matching name,
// gives nullopt.
std::optional<InterfaceCounters> readInterfaceCounters(const std::string& name) {
    // Find the interface by its name, then read its row through its LUID.
    ULONG size = 16384;
    std::vector<unsigned char> buffer;
    ULONG status = ERROR_BUFFER_OVERFLOW;
    for (int attempt = 0; attempt < 3 && status == ERROR_BUFFER_OVERFLOW; ++attempt) {
        buffer.resize(size);
        status = ::GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                                        nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
    }
    if (status != NO_ERROR) return std::nullopt;
    const std::wstring wanted = win::toWide(name);
    for (auto* adapter = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); adapter; adapter = adapter->Next) {
        if (adapter->FriendlyName == nullptr || wanted != adapter->FriendlyName) continue;
        NET_LUID luid{};
        if (::ConvertInterfaceIndexToLuid(adapter->IfIndex, &luid) != NO_ERROR) return std::nullopt;
        MIB_IF_ROW2 row{};
        row.InterfaceLuid = luid;
        if (::GetIfEntry2(&row) != NO_ERROR) return std::nullopt;
        return InterfaceCounters{row.InOctets, row.OutOctets};
    }
    return std::nullopt;
}

}  // namespace korvante::platform
