// Loopback sockets for the native integration tests (POSIX only; never included by Windows builds): free
// ports, waiting for a listener, one raw HTTP exchange, and a tiny HTTP server answering 204 on
// /generate_204.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace korvante::test {

namespace loopback_detail {

inline sockaddr_in address(const std::string& host, int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
    return addr;
}

class Socket {
public:
    Socket() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

// Waits until `fd` is readable; false on time-out.
inline bool readable(int fd, std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(left.count())) > 0;
}

}  // namespace loopback_detail

// A TCP port on `host` that was free a moment ago (0 when none could be had).
inline int freeTcpPort(const std::string& host = "127.0.0.1") {
    loopback_detail::Socket s;
    auto addr = loopback_detail::address(host, 0);
    if (::bind(s.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 0;
    socklen_t length = sizeof addr;
    if (::getsockname(s.fd(), reinterpret_cast<sockaddr*>(&addr), &length) != 0) return 0;
    return ntohs(addr.sin_port);
}

inline bool acceptsConnections(const std::string& host, int port) {
    loopback_detail::Socket s;
    auto addr = loopback_detail::address(host, port);
    return ::connect(s.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

// Polls until something listens on host:port; false when nothing does within `timeout`.
inline bool waitForListener(const std::string& host, int port, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!acceptsConnections(host, port)) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// Sends `request` to host:port and returns everything read until the peer closes or `timeout` passes.
inline std::string exchange(const std::string& host, int port, const std::string& request,
                            std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    loopback_detail::Socket s;
    auto addr = loopback_detail::address(host, port);
    if (::connect(s.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return {};
    if (::send(s.fd(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
        return {};
    std::string response;
    char buffer[4096];
    while (loopback_detail::readable(s.fd(), deadline)) {
        const auto n = ::recv(s.fd(), buffer, sizeof buffer, 0);
        if (n <= 0) break;
        response.append(buffer, static_cast<std::size_t>(n));
    }
    return response;
}

// The status code of an HTTP response ("HTTP/1.1 204 No Content" gives 204), 0 when there is none.
inline int statusCode(const std::string& response) {
    const auto space = response.find(' ');
    if (response.rfind("HTTP/", 0) != 0 || space == std::string::npos || response.size() < space + 4) return 0;
    int code = 0;
    for (std::size_t i = space + 1; i < space + 4; ++i) {
        if (response[i] < '0' || response[i] > '9') return 0;
        code = code * 10 + (response[i] - '0');
    }
    return code;
}

// HTTP server on 127.0.0.1 (a free port) that answers "204 No Content" to GET /generate_204 and 404 to
// anything else, one request per connection, and remembers the request lines it saw.
class Http204Server {
public:
    Http204Server() {
        auto addr = loopback_detail::address("127.0.0.1", 0);
        socklen_t length = sizeof addr;
        if (::bind(listener_.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listener_.fd(), 16) != 0 ||
            ::getsockname(listener_.fd(), reinterpret_cast<sockaddr*>(&addr), &length) != 0)
            return;
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~Http204Server() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    Http204Server(const Http204Server&) = delete;
    Http204Server& operator=(const Http204Server&) = delete;

    int port() const { return port_; }
    std::vector<std::string> requestLines() const {
        std::lock_guard lock(mu_);
        return lines_;
    }

private:
    void serve() {
        while (!stop_) {
            pollfd p{listener_.fd(), POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            loopback_detail::Socket client(::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC));
            if (client.fd() < 0) continue;
            answer(client.fd());
        }
    }

    void answer(int fd) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        std::string head;
        char buffer[1024];
        while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536 &&
               loopback_detail::readable(fd, deadline)) {
            const auto n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            head.append(buffer, static_cast<std::size_t>(n));
        }
        const auto line = head.substr(0, head.find("\r\n"));
        {
            std::lock_guard lock(mu_);
            lines_.push_back(line);
        }
        const bool probe = line.rfind("GET ", 0) == 0 && line.find("/generate_204 ") != std::string::npos;
        const std::string response = probe ? "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n"
                                           : "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        ::send(fd, response.data(), response.size(), MSG_NOSIGNAL);
    }

    loopback_detail::Socket listener_;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    mutable std::mutex mu_;
    std::vector<std::string> lines_;
    std::thread thread_;
};

}  // namespace korvante::test
