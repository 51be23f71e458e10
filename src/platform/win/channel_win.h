// Windows-only view of the command channel's pipe, for checks that need the server's own handle.
#pragma once

#include <windows.h>

#include "platform/channel.h"

namespace korvante::platform::win {

// The server instance of a listener made by listenChannel that waits for the next client; null for any
// other listener. The listener keeps owning the handle, and replaces it in accept(): call this only while
// no accept() is running.
HANDLE waitingPipeInstance(const ChannelListener& listener);

}  // namespace korvante::platform::win
