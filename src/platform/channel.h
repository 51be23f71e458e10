// The local command channel's transport: a Windows named pipe or, on Linux, a Unix-domain socket. It moves
// bytes with deadlines; framing and meaning belong to src/ipc.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"

namespace korvante::platform {

using Deadline = std::chrono::steady_clock::time_point;

// One accepted or dialled connection. Reads and writes fail once the deadline has passed.
class ChannelConnection {
public:
    virtual ~ChannelConnection() = default;
    virtual void setDeadline(Deadline deadline) = 0;
    // Reads up to `size` bytes; 0 means the peer closed its side.
    virtual Result<std::size_t> read(char* buffer, std::size_t size) = 0;
    // Writes all bytes.
    virtual Result<void> write(std::string_view bytes) = 0;
    // Ends any read or write in progress from another thread and makes later ones fail.
    virtual void cancel() = 0;
};

class ChannelListener {
public:
    virtual ~ChannelListener() = default;
    // Waits for the next client. Fails once close() was called.
    virtual Result<std::unique_ptr<ChannelConnection>> accept() = 0;
    // Stops accepting; a blocked accept() returns an error. Safe from any thread, more than once.
    virtual void close() = 0;
};

enum class LineRead { complete, tooLong };

// Reads up to and including the first line feed through a buffer of `bufferBytes`, into `line`. Fails when
// the peer closes first or the deadline passes; reports tooLong (and stops reading) once the line would pass
// `limit` bytes. Bytes after the line feed are not kept: every connection here carries one line each way.
Result<LineRead> readLine(ChannelConnection& connection, std::string& line, std::size_t limit,
                          std::size_t bufferBytes);

// The channel's address: the pipe name on Windows, the socket path on Linux. KORVANTE_CHANNEL overrides the
// built-in default (tests and side-by-side runs use this).
std::string defaultChannelAddress();

// Creates the listening end. Fails when another live server already owns the address.
Result<std::unique_ptr<ChannelListener>> listenChannel(const std::string& address);

// Connects to the service, waiting at most `connectLimit` for a busy server. Fails at once when nothing
// listens at all.
Result<std::unique_ptr<ChannelConnection>> dialChannel(const std::string& address,
                                                       std::chrono::milliseconds connectLimit);

}  // namespace korvante::platform
