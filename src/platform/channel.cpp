/*
 * Assembles one line from a connection's reads, keeping only the bytes up to the first line feed.
 */
#include "platform/channel.h"

#include <vector>

namespace korvante::platform {

Result<LineRead> readLine(ChannelConnection& connection, std::string& line, std::size_t limit,
                          std::size_t bufferBytes) {
    std::vector<char> buffer(bufferBytes);
    line.clear();
    while (true) {
        auto got = connection.read(buffer.data(), buffer.size());
        if (!got) return got.error();
        // A close before the line feed fails even when part of the line arrived.
        if (*got == 0) return Error("EOF");
        const std::string_view chunk(buffer.data(), *got);
        const auto newline = chunk.find('\n');
        const auto take = newline == std::string_view::npos ? chunk.size() : newline + 1;
        // The limit counts the line feed: with limit 10, 8 bytes held and a chunk "ab\n" make 11,
        // so tooLong.
        if (line.size() + take > limit) return LineRead::tooLong;
        line.append(chunk.substr(0, take));
        if (newline != std::string_view::npos) return LineRead::complete;
    }
}

}  // namespace korvante::platform
