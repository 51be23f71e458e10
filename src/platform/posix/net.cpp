#include "platform/net.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>

#include "platform/posix/stream_socket.h"

namespace korvante::platform {
namespace {

// code defaults to errno as read at the call; callers that close a socket first pass the value
// saved before close, since close may change errno.
Error errnoError(const std::string& operation, int code = errno) { return Error(operation + ": " + std::strerror(code)); }

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Reads one unsigned decimal number; a missing file or text that is not a number yields nullopt.
std::optional<std::uint64_t> readCounter(const std::string& path) {
    std::ifstream in(path);
    std::uint64_t value = 0;
    if (!(in >> value)) return std::nullopt;
    return value;
}

// Keeps the port the kernel actually bound, so port() is correct even when 0 was asked for.
class PosixTcpListener final : public TcpListener {
public:
    PosixTcpListener(std::unique_ptr<SocketAcceptor> acceptor, std::uint16_t port)
        : acceptor_(std::move(acceptor)), port_(port) {}

    std::uint16_t port() const override { return port_; }
    Result<std::unique_ptr<ChannelConnection>> accept() override { return acceptor_->accept(); }
    void close() override { acceptor_->close(); }

private:
    std::unique_ptr<SocketAcceptor> acceptor_;
    std::uint16_t port_;
};

}  // namespace

// SO_REUSEADDR lets a port still in TIME_WAIT be bound again. getsockname then reads back the real
// port, which matters when port is 0.
Result<std::unique_ptr<TcpListener>> listenLoopbackTcp(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return errnoError("socket");
    const int reuse = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    sockaddr_in address = loopback(port);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, SOMAXCONN) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        // errno is saved before close, which may overwrite it.
        const int code = errno;
        ::close(fd);
        return errnoError("listen tcp 127.0.0.1:" + std::to_string(port), code);
    }
    auto acceptor = SocketAcceptor::create(fd);
    if (!acceptor) return acceptor.error();
    return std::unique_ptr<TcpListener>(new PosixTcpListener(std::move(*acceptor), ntohs(address.sin_port)));
}

// Binds port 0, reads the kernel's choice and closes the socket, so the port is only known to be
// free at this moment and another process may take it before it is used.
Result<std::uint16_t> freeLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return errnoError("socket");
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 1) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        const int code = errno;
        ::close(fd);
        return errnoError("listen tcp 127.0.0.1:0", code);
    }
    ::close(fd);
    return static_cast<std::uint16_t>(ntohs(address.sin_port));
}

// The connect is non-blocking: EINPROGRESS means waiting for writability for up to connectLimit
// milliseconds, after which SO_ERROR tells whether the connection was made.
Result<std::unique_ptr<ChannelConnection>> dialLoopbackTcp(std::uint16_t port, std::chrono::milliseconds connectLimit) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return errnoError("socket");
    const sockaddr_in address = loopback(port);
    const std::string target = "dial tcp 127.0.0.1:" + std::to_string(port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if (errno != EINPROGRESS) {
            const int code = errno;
            ::close(fd);
            return errnoError(target, code);
        }
        pollfd ready{fd, POLLOUT, 0};
        const int waited = ::poll(&ready, 1, static_cast<int>(connectLimit.count()));
        int error = 0;
        socklen_t length = sizeof error;
        if (waited <= 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
            ::close(fd);
            // poll returning 0 means the deadline passed. Otherwise the socket's error is
            // reported, or ECONNREFUSED when poll or getsockopt failed and left no error.
            return waited == 0 ? Error(target + ": i/o timeout") : errnoError(target, error ? error : ECONNREFUSED);
        }
    }
    return makeStreamConnection(fd);
}

std::optional<InterfaceCounters> readInterfaceCounters(const std::string& name) {
    // An empty name, a name with a slash, and "." and ".." are refused, so the path stays a single
    // entry under /sys/class/net.
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") return std::nullopt;
    const std::string base = "/sys/class/net/" + name + "/statistics/";
    auto received = readCounter(base + "rx_bytes");
    auto sent = readCounter(base + "tx_bytes");
    // Both counters must be read, or there is no result.
    if (!received || !sent) return std::nullopt;
    return InterfaceCounters{*received, *sent};
}

}  // namespace korvante::platform
