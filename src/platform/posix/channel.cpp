// The command channel on Linux: a Unix-domain stream socket. Every local user may connect (mode 0666, the
// counterpart of "authenticated users may read and write"); a lock file beside the socket makes sure only one
// live server owns the address, so a stale socket left by a crash is replaced while a running server is not.
#include "platform/channel.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

#include "platform/posix/stream_socket.h"
#include "platform/system.h"

namespace korvante::platform {
namespace {

constexpr const char* kDefaultSocketPath = "/run/korvante/korvante.sock";

Error errnoError(const std::string& operation, int code = errno) {
    return Error(operation + ": " + std::strerror(code));
}

sockaddr_un socketAddress(const std::string& path, Result<void>& status) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        status = Error("socket path too long: " + path);
        return address;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

class SocketListener final : public ChannelListener {
public:
    SocketListener(std::unique_ptr<SocketAcceptor> acceptor, int lockFd, std::string path)
        : acceptor_(std::move(acceptor)), lockFd_(lockFd), path_(std::move(path)) {}

    ~SocketListener() override {
        acceptor_.reset();
        // The socket file is removed while the lock is still held, so no other server can have taken it.
        ::unlink(path_.c_str());
        ::close(lockFd_);
    }

    Result<std::unique_ptr<ChannelConnection>> accept() override { return acceptor_->accept(); }
    void close() override { acceptor_->close(); }

private:
    std::unique_ptr<SocketAcceptor> acceptor_;
    int lockFd_;
    std::string path_;
};

}  // namespace

std::string defaultChannelAddress() {
    if (auto override = environment("KORVANTE_CHANNEL")) return *override;
    return kDefaultSocketPath;
}

Result<std::unique_ptr<ChannelListener>> listenChannel(const std::string& address) {
    Result<void> valid;
    const sockaddr_un socketAddr = socketAddress(address, valid);
    if (!valid) return valid.error();

    std::error_code ec;
    const auto dir = std::filesystem::path(address).parent_path();
    if (!dir.empty()) std::filesystem::create_directories(dir, ec);

    const std::string lockPath = address + ".lock";
    const int lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lockFd < 0) return errnoError("open " + lockPath);
    if (::flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
        const int code = errno;
        ::close(lockFd);
        if (code == EWOULDBLOCK) return Error("listen " + address + ": another server is already listening");
        return errnoError("lock " + lockPath, code);
    }

    // Holding the lock, any socket file left here belongs to a server that is gone. Only a socket is
    // removed: a regular file or a link at this path is reported instead.
    struct stat existing {};
    if (::lstat(address.c_str(), &existing) == 0) {
        if (!S_ISSOCK(existing.st_mode)) {
            ::close(lockFd);
            return Error("listen " + address + ": path exists and is not a socket");
        }
        ::unlink(address.c_str());
    }

    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        ::close(lockFd);
        return errnoError("socket");
    }
    auto fail = [&](const std::string& operation) -> Result<std::unique_ptr<ChannelListener>> {
        const int code = errno;
        ::close(fd);
        ::close(lockFd);
        return errnoError(operation + " " + address, code);
    };
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&socketAddr), sizeof socketAddr) != 0) return fail("bind");
    if (::chmod(address.c_str(), 0666) != 0) return fail("chmod");
    if (::listen(fd, SOMAXCONN) != 0) return fail("listen");

    auto acceptor = SocketAcceptor::create(fd);
    if (!acceptor) {
        ::close(lockFd);
        return acceptor.error();
    }
    return std::unique_ptr<ChannelListener>(new SocketListener(std::move(*acceptor), lockFd, address));
}

Result<std::unique_ptr<ChannelConnection>> dialChannel(const std::string& address,
                                                       std::chrono::milliseconds connectLimit) {
    Result<void> valid;
    const sockaddr_un socketAddr = socketAddress(address, valid);
    if (!valid) return valid.error();
    const auto deadline = std::chrono::steady_clock::now() + connectLimit;
    while (true) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) return errnoError("socket");
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&socketAddr), sizeof socketAddr) == 0)
            return makeStreamConnection(fd);
        const int code = errno;
        ::close(fd);
        // A full backlog is the socket's "busy pipe": try again until the limit. Anything else (no such
        // file, connection refused) means nothing listens, and waiting would not help.
        if (code != EAGAIN || std::chrono::steady_clock::now() >= deadline) return errnoError("dial " + address, code);
        ::usleep(10000);
    }
}

}  // namespace korvante::platform
