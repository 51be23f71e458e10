/*
 * Wraps a connected stream socket and a listening socket so that every blocking step goes through
 * poll. A SocketConnection's read and write wait in waitReady for readiness, for the deadline
 * given to setDeadline, or for a byte on the connection's wake pipe, which cancel() writes from
 * another thread. SocketAcceptor waits the same way but without a timeout. Its close() sets
 * closed_ before writing to its own wake pipe, so accept() returns an error instead of taking
 * another client. Accepted sockets are made non-blocking and close-on-exec, then handed to
 * makeStreamConnection.
 */
#include "platform/posix/stream_socket.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace korvante::platform {
namespace {

Error errnoError(const std::string& operation, int code = errno) {
    return Error(operation + ": " + std::strerror(code));
}

// Truncates to whole milliseconds and caps the result at 1,000,000 so it fits poll's int timeout.
// For example, 2.7 ms left gives 2, and 0.4 ms left gives 0, which waitReady treats as a timeout.
int remainingMillis(Deadline deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return 0;
    return left.count() > 1000000 ? 1000000 : static_cast<int>(left.count());
}

// Waits until `fd` is ready for `events`, the deadline passes, or the wake pipe is written to.
Result<void> waitReady(int fd, short events, Deadline deadline, int wakeFd) {
    while (true) {
        // wakeFd is -1 when the pipe could not be made; then only the socket entry is polled.
        pollfd fds[2] = {{fd, events, 0}, {wakeFd, POLLIN, 0}};
        const int timeout = remainingMillis(deadline);
        if (timeout == 0) return Error("i/o timeout");
        const int ready = ::poll(fds, wakeFd >= 0 ? 2 : 1, timeout);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return errnoError("poll");
        }
        if (ready == 0) return Error("i/o timeout");
        // The wake byte is never read back, so once cancel() has run, every later wait on this
        // connection fails here too. A wake also wins over a socket that is ready at the same
        // moment.
        if (wakeFd >= 0 && (fds[1].revents & POLLIN)) return Error("use of closed connection");
        // POLLERR or POLLHUP on the socket also ends up here; the recv or send that follows
        // reports the actual error.
        return {};
    }
}

class SocketConnection final : public ChannelConnection {
public:
    // If pipe2 fails, both wake fields stay -1: the connection still works, but cancel() has no
    // effect.
    explicit SocketConnection(int fd) : fd_(fd) {
        int pipeFds[2];
        if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) == 0) {
            wakeRead_ = pipeFds[0];
            wakeWrite_ = pipeFds[1];
        }
    }
    ~SocketConnection() override {
        ::close(fd_);
        if (wakeRead_ >= 0) ::close(wakeRead_);
        if (wakeWrite_ >= 0) ::close(wakeWrite_);
    }

    void setDeadline(Deadline deadline) override { deadline_ = deadline; }

    Result<std::size_t> read(char* buffer, std::size_t size) override {
        while (true) {
            auto ready = waitReady(fd_, POLLIN, deadline_, wakeRead_);
            if (!ready) return ready.error();
            const ssize_t got = ::recv(fd_, buffer, size, 0);
            // A result of 0 means the peer closed its end; it is returned as a zero-byte read.
            if (got >= 0) return static_cast<std::size_t>(got);
            // EAGAIN follows a readiness report that no longer holds; the loop polls again.
            if (errno == EINTR || errno == EAGAIN) continue;
            return errnoError("read");
        }
    }

    Result<void> write(std::string_view bytes) override {
        while (!bytes.empty()) {
            auto ready = waitReady(fd_, POLLOUT, deadline_, wakeRead_);
            if (!ready) return ready.error();
            // MSG_NOSIGNAL makes a closed peer produce an EPIPE error instead of raising SIGPIPE.
            // A partial send only trims what was sent, and the loop waits again.
            const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                return errnoError("write");
            }
            bytes.remove_prefix(static_cast<std::size_t>(sent));
        }
        return {};
    }

    void cancel() override {
        if (wakeWrite_ >= 0) {
            const char byte = 1;
            // The pipe is non-blocking, so repeated cancels never block once it is full.
            [[maybe_unused]] auto ignored = ::write(wakeWrite_, &byte, 1);
        }
    }

private:
    int fd_;
    int wakeRead_ = -1;
    int wakeWrite_ = -1;
    Deadline deadline_ = Deadline::max();
};

}  // namespace

std::unique_ptr<ChannelConnection> makeStreamConnection(int fd) { return std::make_unique<SocketConnection>(fd); }

// create owns fd, so it closes fd when it fails. errno is saved before that close can overwrite
// it.
Result<std::unique_ptr<SocketAcceptor>> SocketAcceptor::create(int fd) {
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        const int code = errno;
        ::close(fd);
        return errnoError("pipe", code);
    }
    return std::unique_ptr<SocketAcceptor>(new SocketAcceptor(fd, wake[0], wake[1]));
}

SocketAcceptor::~SocketAcceptor() {
    ::close(fd_);
    ::close(wakeRead_);
    ::close(wakeWrite_);
}

Result<std::unique_ptr<ChannelConnection>> SocketAcceptor::accept() {
    while (!closed_) {
        pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return errnoError("accept");
        }
        // Checking closed_ here catches a close() that ran while poll was already returning for
        // the socket.
        if (closed_ || (fds[1].revents & POLLIN)) break;
        const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (client >= 0) return makeStreamConnection(client);
        // ECONNABORTED means the client left before it was taken; EAGAIN means no connection was
        // waiting after all. Both lead back to poll.
        if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
        return errnoError("accept");
    }
    return Error("use of closed network connection");
}

void SocketAcceptor::close() {
    // exchange lets only the first close() write the byte. After that, closed_ keeps every later
    // accept() from waiting at all.
    if (closed_.exchange(true)) return;
    const char byte = 1;
    [[maybe_unused]] auto ignored = ::write(wakeWrite_, &byte, 1);
}

}  // namespace korvante::platform
