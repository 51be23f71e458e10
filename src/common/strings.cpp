/*
 * Implements byte-level ASCII helpers plus UTF-8-aware trimming and space removal. The UTF-8
 * functions share decodeAt, which reads one sequence forward and turns any malformed byte into
 * U+FFFD of length 1. Since U+FFFD is not white space, bad bytes stop trimming and survive
 * removal. Trimming at the end first uses sequenceEndingAt to find where the last sequence starts,
 * then decodes it forward.
 */
#include "common/strings.h"

#include <cstdint>

namespace korvante {
namespace {

// Decodes the UTF-8 sequence starting at `pos`; returns the code point and its length, or (0xFFFD, 1) for a
// malformed sequence.
std::pair<std::uint32_t, std::size_t> decodeAt(std::string_view text, std::size_t pos) {
    const auto lead = static_cast<unsigned char>(text[pos]);
    if (lead < 0x80) return {lead, 1};
    std::size_t length = 0;
    std::uint32_t cp = 0;
    // The lead byte's high bits give the length. For "é" (C3 A9), 0xC3 starts a 2-byte sequence
    // with payload 0x03, and (0x03 << 6) | 0x29 gives 0xE9.
    if ((lead & 0xE0) == 0xC0) { length = 2; cp = lead & 0x1F; }
    else if ((lead & 0xF0) == 0xE0) { length = 3; cp = lead & 0x0F; }
    else if ((lead & 0xF8) == 0xF0) { length = 4; cp = lead & 0x07; }
    else return {0xFFFD, 1};
    // A sequence cut off by the end of the text counts as one malformed byte.
    if (pos + length > text.size()) return {0xFFFD, 1};
    for (std::size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[pos + i]);
        if ((next & 0xC0) != 0x80) return {0xFFFD, 1};
        cp = (cp << 6) | (next & 0x3F);
    }
    return {cp, length};
}

bool isUnicodeSpace(std::uint32_t cp) {
    switch (cp) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
        case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            // Covers U+2000 to U+200A. 0x85 and 0xA0 match only as decoded two-byte sequences,
            // since a raw 0x85 byte decodes as U+FFFD.
            return cp >= 0x2000 && cp <= 0x200A;
    }
}

// Length in bytes of the UTF-8 sequence that ends at `end` (exclusive), or 1 if malformed.
std::size_t sequenceEndingAt(std::string_view text, std::size_t end) {
    // Steps back over at most three continuation bytes, never before index 0. For "aé" with end 3,
    // it stops at the C3 byte at index 1 and decodes two bytes; since 1 + 2 == 3, it returns 2. A
    // stray continuation byte gives 1.
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    auto [cp, length] = decodeAt(text, start);
    (void)cp;
    return start + length == end ? length : 1;
}

}  // namespace

bool isAsciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trimAsciiSpace(std::string_view text) {
    while (!text.empty() && isAsciiSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && isAsciiSpace(text.back())) text.remove_suffix(1);
    return text;
}

std::string_view trimUnicodeSpace(std::string_view text) {
    while (!text.empty()) {
        auto [cp, length] = decodeAt(text, 0);
        if (!isUnicodeSpace(cp)) break;
        text.remove_prefix(length);
    }
    while (!text.empty()) {
        const auto length = sequenceEndingAt(text, text.size());
        auto [cp, decoded] = decodeAt(text, text.size() - length);
        (void)decoded;
        if (!isUnicodeSpace(cp)) break;
        text.remove_suffix(length);
    }
    return text;
}

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
    // Only A to Z are folded; bytes of 0x80 and up must match exactly.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

std::string asciiLower(std::string_view text) {
    std::string out(text);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// substr clamps to the text, so a text shorter than the prefix compares unequal.
bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool startsWithIgnoringAsciiCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && equalsIgnoringAsciiCase(text.substr(0, prefix.size()), prefix);
}

// Always returns at least one part: "" gives one empty part, and "a,,b," gives "a", "", "b" and
// "".
std::vector<std::string> split(std::string_view text, char separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        const auto at = text.find(separator, start);
        if (at == std::string_view::npos) {
            parts.emplace_back(text.substr(start));
            return parts;
        }
        parts.emplace_back(text.substr(start, at - start));
        start = at + 1;
    }
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += separator;
        out += parts[i];
    }
    return out;
}

std::string removeUnicodeSpace(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // Advances by each decoded length, so a multi-byte space is dropped whole and malformed bytes
    // are kept one at a time.
    for (std::size_t pos = 0; pos < text.size();) {
        auto [cp, length] = decodeAt(text, pos);
        if (!isUnicodeSpace(cp)) out.append(text.substr(pos, length));
        pos += length;
    }
    return out;
}

// Picks 1 to 4 bytes by range. U+20AC becomes E2 82 AC, from 0xE0 | 0x2, 0x80 | 0x02 and 0x80 |
// 0x2C.
void appendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace korvante
