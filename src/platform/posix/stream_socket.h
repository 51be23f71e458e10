// A connected stream socket (Unix or TCP) behind the ChannelConnection interface: reads and writes wait with
// poll until the deadline, and cancel() wakes them from another thread.
#pragma once

#include <atomic>
#include <memory>

#include "platform/channel.h"

namespace korvante::platform {

// Takes ownership of `fd`, a connected non-blocking stream socket.
std::unique_ptr<ChannelConnection> makeStreamConnection(int fd);

// Accepting clients on a listening socket; close() from another thread ends a waiting accept().
class SocketAcceptor {
public:
    // Takes ownership of `fd`, a listening non-blocking socket.
    static Result<std::unique_ptr<SocketAcceptor>> create(int fd);
    ~SocketAcceptor();
    SocketAcceptor(const SocketAcceptor&) = delete;
    SocketAcceptor& operator=(const SocketAcceptor&) = delete;

    Result<std::unique_ptr<ChannelConnection>> accept();
    void close();

private:
    SocketAcceptor(int fd, int wakeRead, int wakeWrite) : fd_(fd), wakeRead_(wakeRead), wakeWrite_(wakeWrite) {}

    int fd_;
    int wakeRead_;
    int wakeWrite_;
    std::atomic<bool> closed_{false};
};

}  // namespace korvante::platform
