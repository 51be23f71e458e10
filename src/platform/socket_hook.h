// A hook that a dialer runs on every socket it creates, before the socket connects (binding a socket to one
// network interface, for example).
#pragma once

#include <cstdint>
#include <functional>

#include "common/result.h"

namespace korvante::platform {

// The operating system's handle of a socket: a file descriptor on Linux, a SOCKET on Windows.
using NativeSocket = std::uintptr_t;

// An error fails the connection attempt of that socket with this error.
using SocketHook = std::function<Result<void>(NativeSocket socket)>;

}  // namespace korvante::platform
