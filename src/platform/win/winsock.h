// Winsock start-up and error texts for the socket code of the Windows backend.
#pragma once

#include <winsock2.h>

#include <mutex>
#include <string>

#include "common/result.h"
#include "platform/win/unicode.h"

namespace korvante::platform::win {

// Starts Winsock once per process (it stays up until the process ends).
inline void startWinsock() {
    static std::once_flag once;
    std::call_once(once, [] {
        WSADATA data;
        ::WSAStartup(MAKEWORD(2, 2), &data);
    });
}

// A new IPv4 socket that child processes do not inherit (the proxy engine is started with inherited
// handles). Accepted sockets take this from their listener.
inline SOCKET openSocket(int type, int protocol) {
    startWinsock();
    return ::WSASocketW(AF_INET, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}

inline Error socketError(const std::string& operation, int code = ::WSAGetLastError()) {
    return Error(operation + ": " + systemMessage(static_cast<DWORD>(code)));
}

// Owns a socket and closes it.
class SocketHandle {
public:
    explicit SocketHandle(SOCKET socket = INVALID_SOCKET) : socket_(socket) {}
    ~SocketHandle() { reset(); }
    SocketHandle(SocketHandle&& other) noexcept : socket_(other.release()) {}
    SocketHandle& operator=(SocketHandle&& other) noexcept {
        if (this != &other) {
            reset();
            socket_ = other.release();
        }
        return *this;
    }
    SocketHandle(const SocketHandle&) = delete;
    SocketHandle& operator=(const SocketHandle&) = delete;

    SOCKET get() const { return socket_; }
    explicit operator bool() const { return socket_ != INVALID_SOCKET; }
    SOCKET release() {
        const SOCKET socket = socket_;
        socket_ = INVALID_SOCKET;
        return socket;
    }
    void reset() {
        if (socket_ != INVALID_SOCKET) ::closesocket(socket_);
        socket_ = INVALID_SOCKET;
    }

private:
    SOCKET socket_;
};

}  // namespace korvante::platform::win
