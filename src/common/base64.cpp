/*
 * Encodes and decodes Base64 in two 64-symbol alphabets that differ only in their last two
 * symbols. Encoding indexes the alphabet string directly. Decoding looks up each byte in a
 * 256-entry reverse table, built once per alphabet on first use and kept in a function-local
 * static. decodeAny runs the strict decoder with each alphabet and padding mode in turn.
 */
#include "common/base64.h"

#include <array>
#include <cstdint>

namespace korvante::base64 {
namespace {

constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string_view symbols(Alphabet alphabet) { return alphabet == Alphabet::Standard ? kStandard : kUrl; }

// Sextet value of each byte in the alphabet, or -1.
std::array<int, 256> reverseTable(Alphabet alphabet) {
    // Every byte starts at -1, so any character outside the alphabet makes decode fail, "="
    // included.
    std::array<int, 256> table{};
    table.fill(-1);
    const auto chars = symbols(alphabet);
    for (std::size_t i = 0; i < chars.size(); ++i) table[static_cast<unsigned char>(chars[i])] = static_cast<int>(i);
    return table;
}

const std::array<int, 256>& reverse(Alphabet alphabet) {
    // Each table is built once, on the first call; function-local static initialisation is
    // thread-safe, so concurrent decoders share the tables.
    static const auto standard = reverseTable(Alphabet::Standard);
    static const auto url = reverseTable(Alphabet::Url);
    return alphabet == Alphabet::Standard ? standard : url;
}

}  // namespace

std::string encode(std::string_view data, Alphabet alphabet, bool padded) {
    const auto chars = symbols(alphabet);
    std::string out;
    // Room for the padded length: 5 bytes need (5 + 2) / 3 * 4 = 8 characters, one full group plus
    // a padded tail.
    out.reserve((data.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= data.size(); i += 3) {
        // Packs three bytes into 24 bits and emits four 6-bit indices, high bits first.
        const std::uint32_t n = (static_cast<unsigned char>(data[i]) << 16) |
                                (static_cast<unsigned char>(data[i + 1]) << 8) | static_cast<unsigned char>(data[i + 2]);
        out += chars[(n >> 18) & 63];
        out += chars[(n >> 12) & 63];
        out += chars[(n >> 6) & 63];
        out += chars[n & 63];
    }
    // One leftover byte yields two characters and two leftover bytes yield three; padding then
    // brings the group to four.
    const std::size_t rest = data.size() - i;
    if (rest == 0) return out;
    std::uint32_t n = static_cast<unsigned char>(data[i]) << 16;
    if (rest == 2) n |= static_cast<unsigned char>(data[i + 1]) << 8;
    out += chars[(n >> 18) & 63];
    out += chars[(n >> 12) & 63];
    if (rest == 2) out += chars[(n >> 6) & 63];
    if (padded) out.append(rest == 1 ? 2 : 1, '=');
    return out;
}

std::optional<std::string> decode(std::string_view text, Alphabet alphabet, bool padded) {
    if (padded) {
        if (text.size() % 4 != 0) return std::nullopt;
        std::size_t pads = 0;
        while (pads < 2 && pads < text.size() && text[text.size() - 1 - pads] == '=') ++pads;
        text.remove_suffix(pads);
        // "=" padding completes a group of two or three characters; "x===" or "xy=" is malformed.
        if (pads > 0 && (text.size() % 4) + pads != 4) return std::nullopt;
    }
    // A lone final character carries only 6 bits, less than one byte, so such a length can never
    // come from encode.
    if (text.size() % 4 == 1) return std::nullopt;
    const auto& table = reverse(alphabet);
    std::string out;
    out.reserve(text.size() * 3 / 4);
    std::uint32_t buffer = 0;
    int bits = 0;
    for (const char c : text) {
        const int value = table[static_cast<unsigned char>(c)];
        if (value < 0) return std::nullopt;
        // Only the last 16 bits are kept, which is enough because at most 13 bits are pending
        // (below 8 before adding 6). Whenever 8 bits are available, the top byte is emitted and
        // those bits are consumed.
        buffer = ((buffer << 6) | static_cast<std::uint32_t>(value)) & 0xFFFF;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((buffer >> bits) & 0xFF);
        }
    }
    return out;
}

std::optional<std::string> decodeAny(std::string_view text) {
    // Order matters. A text that is valid in several modes decodes with the first one that accepts
    // it. A text without "+", "/", "-", "_" or "=" decodes the same under both alphabets.
    for (const auto alphabet : {Alphabet::Standard, Alphabet::Url})
        for (const bool padded : {true, false})
            if (auto decoded = decode(text, alphabet, padded)) return decoded;
    return std::nullopt;
}

}  // namespace korvante::base64
