// A connected stream socket (Unix or TCP) behind the ChannelConnection interface: reads and writes wait with
// poll until the deadline, and cancel() wakes them from another thread.
#pragma once

#include <memory>

#include "platform/channel.h"

namespace korvante::platform {

// Takes ownership of `fd`, a connected non-blocking stream socket.
std::unique_ptr<ChannelConnection> makeStreamConnection(int fd);

}  // namespace korvante::platform
