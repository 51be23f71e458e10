/*
 * Turns user-entered list items into canonical strings, and returns an empty string to mean the
 * item was refused. NormalizeCIDR scans IPv4 text itself and validates IPv6 text against RFC 4291.
 * NormalizeDomain lower-cases through a packed Unicode table, strips URL parts, prechecks the
 * length limits, converts with idnaToASCII, refuses anything NormalizeCIDR accepts, and checks the
 * label pattern. NormalizeApp reduces a path to a lower-case ".exe" file name. IsUUID and
 * vlessLinkPrefixLength are plain shape checks on text.
 */
#include "store/normalize.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

#include "common/strings.h"
#include "store/punycode.h"

namespace korvante::store {
namespace {

// Simple lower-case mappings of Unicode 14 (UnicodeData.txt, field 13), packed as runs: every code point from
// `first` to `last` whose distance from `first` is a multiple of `stride` maps to itself plus `delta`. Code points
// outside every run have no lower-case form. The runs are sorted and do not overlap.
struct LowerRun {
    // First and last code points of the run, both inclusive.
    char32_t first;
    char32_t last;
    // Signed, because many runs map to lower code points.
    std::int32_t delta;
    // Only code points at this spacing from `first` are mapped; the points between them are left
    // as they are.
    std::uint8_t stride;
};

// Must stay sorted by `first` and free of overlaps, because lowerCodePoint searches it with
// upper_bound and checks only one run.
constexpr LowerRun kLowerRuns[] = {
    {0x0041, 0x005A, 32, 1}, {0x00C0, 0x00D6, 32, 1}, {0x00D8, 0x00DE, 32, 1},
    {0x0100, 0x012E, 1, 2}, {0x0130, 0x0130, -199, 1}, {0x0132, 0x0136, 1, 2},
    {0x0139, 0x0147, 1, 2}, {0x014A, 0x0176, 1, 2}, {0x0178, 0x0178, -121, 1},
    {0x0179, 0x017D, 1, 2}, {0x0181, 0x0181, 210, 1}, {0x0182, 0x0184, 1, 2},
    {0x0186, 0x0186, 206, 1}, {0x0187, 0x0187, 1, 1}, {0x0189, 0x018A, 205, 1},
    {0x018B, 0x018B, 1, 1}, {0x018E, 0x018E, 79, 1}, {0x018F, 0x018F, 202, 1},
    {0x0190, 0x0190, 203, 1}, {0x0191, 0x0191, 1, 1}, {0x0193, 0x0193, 205, 1},
    {0x0194, 0x0194, 207, 1}, {0x0196, 0x0196, 211, 1}, {0x0197, 0x0197, 209, 1},
    {0x0198, 0x0198, 1, 1}, {0x019C, 0x019C, 211, 1}, {0x019D, 0x019D, 213, 1},
    {0x019F, 0x019F, 214, 1}, {0x01A0, 0x01A4, 1, 2}, {0x01A6, 0x01A6, 218, 1},
    {0x01A7, 0x01A7, 1, 1}, {0x01A9, 0x01A9, 218, 1}, {0x01AC, 0x01AC, 1, 1},
    {0x01AE, 0x01AE, 218, 1}, {0x01AF, 0x01AF, 1, 1}, {0x01B1, 0x01B2, 217, 1},
    {0x01B3, 0x01B5, 1, 2}, {0x01B7, 0x01B7, 219, 1}, {0x01B8, 0x01B8, 1, 1},
    {0x01BC, 0x01BC, 1, 1}, {0x01C4, 0x01C4, 2, 1}, {0x01C5, 0x01C5, 1, 1},
    {0x01C7, 0x01C7, 2, 1}, {0x01C8, 0x01C8, 1, 1}, {0x01CA, 0x01CA, 2, 1},
    {0x01CB, 0x01DB, 1, 2}, {0x01DE, 0x01EE, 1, 2}, {0x01F1, 0x01F1, 2, 1},
    {0x01F2, 0x01F4, 1, 2}, {0x01F6, 0x01F6, -97, 1}, {0x01F7, 0x01F7, -56, 1},
    {0x01F8, 0x021E, 1, 2}, {0x0220, 0x0220, -130, 1}, {0x0222, 0x0232, 1, 2},
    {0x023A, 0x023A, 10795, 1}, {0x023B, 0x023B, 1, 1}, {0x023D, 0x023D, -163, 1},
    {0x023E, 0x023E, 10792, 1}, {0x0241, 0x0241, 1, 1}, {0x0243, 0x0243, -195, 1},
    {0x0244, 0x0244, 69, 1}, {0x0245, 0x0245, 71, 1}, {0x0246, 0x024E, 1, 2},
    {0x0370, 0x0372, 1, 2}, {0x0376, 0x0376, 1, 1}, {0x037F, 0x037F, 116, 1},
    {0x0386, 0x0386, 38, 1}, {0x0388, 0x038A, 37, 1}, {0x038C, 0x038C, 64, 1},
    {0x038E, 0x038F, 63, 1}, {0x0391, 0x03A1, 32, 1}, {0x03A3, 0x03AB, 32, 1},
    {0x03CF, 0x03CF, 8, 1}, {0x03D8, 0x03EE, 1, 2}, {0x03F4, 0x03F4, -60, 1},
    {0x03F7, 0x03F7, 1, 1}, {0x03F9, 0x03F9, -7, 1}, {0x03FA, 0x03FA, 1, 1},
    {0x03FD, 0x03FF, -130, 1}, {0x0400, 0x040F, 80, 1}, {0x0410, 0x042F, 32, 1},
    {0x0460, 0x0480, 1, 2}, {0x048A, 0x04BE, 1, 2}, {0x04C0, 0x04C0, 15, 1},
    {0x04C1, 0x04CD, 1, 2}, {0x04D0, 0x052E, 1, 2}, {0x0531, 0x0556, 48, 1},
    {0x10A0, 0x10C5, 7264, 1}, {0x10C7, 0x10C7, 7264, 1}, {0x10CD, 0x10CD, 7264, 1},
    {0x13A0, 0x13EF, 38864, 1}, {0x13F0, 0x13F5, 8, 1}, {0x1C90, 0x1CBA, -3008, 1},
    {0x1CBD, 0x1CBF, -3008, 1}, {0x1E00, 0x1E94, 1, 2}, {0x1E9E, 0x1E9E, -7615, 1},
    {0x1EA0, 0x1EFE, 1, 2}, {0x1F08, 0x1F0F, -8, 1}, {0x1F18, 0x1F1D, -8, 1},
    {0x1F28, 0x1F2F, -8, 1}, {0x1F38, 0x1F3F, -8, 1}, {0x1F48, 0x1F4D, -8, 1},
    {0x1F59, 0x1F5F, -8, 2}, {0x1F68, 0x1F6F, -8, 1}, {0x1F88, 0x1F8F, -8, 1},
    {0x1F98, 0x1F9F, -8, 1}, {0x1FA8, 0x1FAF, -8, 1}, {0x1FB8, 0x1FB9, -8, 1},
    {0x1FBA, 0x1FBB, -74, 1}, {0x1FBC, 0x1FBC, -9, 1}, {0x1FC8, 0x1FCB, -86, 1},
    {0x1FCC, 0x1FCC, -9, 1}, {0x1FD8, 0x1FD9, -8, 1}, {0x1FDA, 0x1FDB, -100, 1},
    {0x1FE8, 0x1FE9, -8, 1}, {0x1FEA, 0x1FEB, -112, 1}, {0x1FEC, 0x1FEC, -7, 1},
    {0x1FF8, 0x1FF9, -128, 1}, {0x1FFA, 0x1FFB, -126, 1}, {0x1FFC, 0x1FFC, -9, 1},
    {0x2126, 0x2126, -7517, 1}, {0x212A, 0x212A, -8383, 1}, {0x212B, 0x212B, -8262, 1},
    {0x2132, 0x2132, 28, 1}, {0x2160, 0x216F, 16, 1}, {0x2183, 0x2183, 1, 1},
    {0x24B6, 0x24CF, 26, 1}, {0x2C00, 0x2C2F, 48, 1}, {0x2C60, 0x2C60, 1, 1},
    {0x2C62, 0x2C62, -10743, 1}, {0x2C63, 0x2C63, -3814, 1}, {0x2C64, 0x2C64, -10727, 1},
    {0x2C67, 0x2C6B, 1, 2}, {0x2C6D, 0x2C6D, -10780, 1}, {0x2C6E, 0x2C6E, -10749, 1},
    {0x2C6F, 0x2C6F, -10783, 1}, {0x2C70, 0x2C70, -10782, 1}, {0x2C72, 0x2C72, 1, 1},
    {0x2C75, 0x2C75, 1, 1}, {0x2C7E, 0x2C7F, -10815, 1}, {0x2C80, 0x2CE2, 1, 2},
    {0x2CEB, 0x2CED, 1, 2}, {0x2CF2, 0x2CF2, 1, 1}, {0xA640, 0xA66C, 1, 2},
    {0xA680, 0xA69A, 1, 2}, {0xA722, 0xA72E, 1, 2}, {0xA732, 0xA76E, 1, 2},
    {0xA779, 0xA77B, 1, 2}, {0xA77D, 0xA77D, -35332, 1}, {0xA77E, 0xA786, 1, 2},
    {0xA78B, 0xA78B, 1, 1}, {0xA78D, 0xA78D, -42280, 1}, {0xA790, 0xA792, 1, 2},
    {0xA796, 0xA7A8, 1, 2}, {0xA7AA, 0xA7AA, -42308, 1}, {0xA7AB, 0xA7AB, -42319, 1},
    {0xA7AC, 0xA7AC, -42315, 1}, {0xA7AD, 0xA7AD, -42305, 1}, {0xA7AE, 0xA7AE, -42308, 1},
    {0xA7B0, 0xA7B0, -42258, 1}, {0xA7B1, 0xA7B1, -42282, 1}, {0xA7B2, 0xA7B2, -42261, 1},
    {0xA7B3, 0xA7B3, 928, 1}, {0xA7B4, 0xA7C2, 1, 2}, {0xA7C4, 0xA7C4, -48, 1},
    {0xA7C5, 0xA7C5, -42307, 1}, {0xA7C6, 0xA7C6, -35384, 1}, {0xA7C7, 0xA7C9, 1, 2},
    {0xA7D0, 0xA7D0, 1, 1}, {0xA7D6, 0xA7D8, 1, 2}, {0xA7F5, 0xA7F5, 1, 1},
    {0xFF21, 0xFF3A, 32, 1}, {0x10400, 0x10427, 40, 1}, {0x104B0, 0x104D3, 40, 1},
    {0x10570, 0x1057A, 39, 1}, {0x1057C, 0x1058A, 39, 1}, {0x1058C, 0x10592, 39, 1},
    {0x10594, 0x10595, 39, 1}, {0x10C80, 0x10CB2, 64, 1}, {0x118A0, 0x118BF, 32, 1},
    {0x16E40, 0x16E5F, 32, 1}, {0x1E900, 0x1E921, 34, 1},
};

char32_t lowerCodePoint(char32_t cp) {
    // The ASCII path skips the table search.
    if (cp < 0x80) return cp >= 'A' && cp <= 'Z' ? cp + ('a' - 'A') : cp;
    // Finds the first run that starts after cp. Because the runs are sorted and disjoint, the run
    // before it is the only one that can contain cp.
    const auto* run = std::upper_bound(std::begin(kLowerRuns), std::end(kLowerRuns), cp,
                                       [](char32_t value, const LowerRun& r) { return value < r.first; });
    // cp lies below the first run, so no run covers it.
    if (run == std::begin(kLowerRuns)) return cp;
    --run;
    // Example with a run of first 10, last 20, stride 2 and delta 1: 14 is 4 past first, which is
    // even, so it maps to 15. 13 is off the stride and 21 is past last, so both stay unchanged.
    if (cp > run->last || (cp - run->first) % run->stride != 0) return cp;
    // The add is done in signed arithmetic so that a negative delta subtracts.
    return static_cast<char32_t>(static_cast<std::int32_t>(cp) + run->delta);
}

// Unicode lower-casing of UTF-8 text, one code point at a time (no context-dependent rules, so a final capital
// sigma becomes "σ"). Returns nothing when the text is not valid UTF-8.
std::optional<std::string> unicodeLower(std::string_view text) {
    // Invalid UTF-8 makes the whole result empty, and callers treat that as a refusal.
    auto codePoints = decodeUtf8(text);
    if (!codePoints) return std::nullopt;
    for (auto& cp : *codePoints) cp = lowerCodePoint(cp);
    return encodeUtf8(*codePoints);
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Reads a run of at most `maxDigits` decimal digits at `pos`; returns how many were read (0 when none).
std::size_t readDigits(std::string_view text, std::size_t& pos, std::size_t maxDigits, unsigned& value) {
    // `value` is reset even when no digit follows. The digit cap bounds it, to 999 for three
    // digits and 99 for two.
    std::size_t count = 0;
    value = 0;
    while (count < maxDigits && pos < text.size() && isDigit(text[pos])) {
        value = value * 10 + static_cast<unsigned>(text[pos] - '0');
        ++pos;
        ++count;
    }
    return count;
}

// The groups are kept unchecked, up to 999; NormalizeCIDR range-checks them. `prefix` is empty
// when no "/" was written.
struct IPv4Text {
    std::array<unsigned, 4> groups{};
    std::optional<unsigned> prefix;
};

// Four groups of one to three digits joined by dots, optionally "/" and one or two digits, and nothing else.
std::optional<IPv4Text> scanIPv4(std::string_view text) {
    IPv4Text parsed;
    std::size_t pos = 0;
    for (std::size_t g = 0; g < 4; ++g) {
        if (g > 0) {
            if (pos >= text.size() || text[pos] != '.') return std::nullopt;
            ++pos;
        }
        if (readDigits(text, pos, 3, parsed.groups[g]) == 0) return std::nullopt;
    }
    // With nothing after the fourth group, the prefix stays empty.
    if (pos == text.size()) return parsed;
    if (text[pos] != '/') return std::nullopt;
    ++pos;
    unsigned prefix = 0;
    if (readDigits(text, pos, 2, prefix) == 0 || pos != text.size()) return std::nullopt;
    parsed.prefix = prefix;
    return parsed;
}

// The dotted-decimal tail of an IPv6 address: four values 0 to 255 without leading zeros.
bool isEmbeddedIPv4(std::string_view text) {
    // Stricter than scanIPv4: each value must be 0 to 255, "0" is allowed but "01" is not, and no
    // prefix may follow.
    std::size_t pos = 0;
    for (int g = 0; g < 4; ++g) {
        if (g > 0) {
            if (pos >= text.size() || text[pos] != '.') return false;
            ++pos;
        }
        const std::size_t start = pos;
        unsigned value = 0;
        const std::size_t digits = readDigits(text, pos, 3, value);
        if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) return false;
    }
    // Any text after the fourth group refuses the tail.
    return pos == text.size();
}

// An IPv6 address in the text forms of RFC 4291: eight groups of one to four hexadecimal digits joined by ":",
// one "::" standing for one or more zero groups, the last two groups optionally written as a dotted IPv4 address,
// and an optional non-empty zone after the first "%".
bool isIPv6Address(std::string_view text) {
    // Only the first "%" counts. The zone must be non-empty but its content is not checked, so
    // "fe80::1%" is refused and "fe80::1%eth0" is accepted.
    if (const auto percent = text.find('%'); percent != std::string_view::npos) {
        if (percent + 1 == text.size()) return false;
        text = text.substr(0, percent);
    }
    std::size_t groups = 0;
    bool compressed = false;
    std::size_t pos = 0;
    // A leading "::" is consumed here; "::" alone is the all-zero address.
    if (startsWith(text, "::")) {
        compressed = true;
        pos = 2;
        if (pos == text.size()) return true;
    }
    while (true) {
        if (groups >= 8) return false;
        const std::size_t start = pos;
        while (pos < text.size() && pos - start < 5 && isHexDigit(text[pos])) ++pos;
        // The scan above stops at five digits, so an over-long group is detected without reading
        // the rest of it.
        const std::size_t digits = pos - start;
        if (digits == 0 || digits > 4) return false;
        // A "." right after the digits means this group begins an IPv4 tail. `start` lets
        // isEmbeddedIPv4 read those digits again.
        if (pos < text.size() && text[pos] == '.') {
            // An IPv4 tail ends the address and fills the last two groups.
            if (groups + 2 > 8 || (!compressed && groups != 6)) return false;
            if (!isEmbeddedIPv4(text.substr(start))) return false;
            groups += 2;
            break;
        }
        ++groups;
        if (pos == text.size()) break;
        // A single colon at the end is refused. A trailing "::" is handled below.
        if (text[pos] != ':' || pos + 1 == text.size()) return false;
        ++pos;
        // The second colon makes "::", and only one is allowed per address.
        if (text[pos] == ':') {
            if (compressed) return false;
            compressed = true;
            ++pos;
            if (pos == text.size()) break;
        }
    }
    // "::" stands for at least one zero group, so compressed text needs fewer than eight written
    // groups. "1:2:3:4:5:6:7::" passes with seven, and "1:2:3:4:5:6:7:8::" fails with eight.
    return compressed ? groups < 8 : groups == 8;
}

// A decimal number from 0 to 128 written with ASCII digits only.
std::optional<unsigned> parseIPv6Prefix(std::string_view text) {
    // Checking after each digit stops long input early and keeps the value from overflowing.
    // "0128" gives 128, and "129" is refused.
    if (text.empty()) return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        if (!isDigit(c)) return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > 128) return std::nullopt;
    }
    return value;
}

// The usual DNS limits: 253 characters for a whole name and 63 for a label.
constexpr std::size_t kMaxDomainLength = 253;
constexpr std::size_t kMaxLabelLength = 63;

// Two or more labels joined by dots; each label is 1 to 63 characters of a-z, 0-9 and "-", and neither begins nor
// ends with "-".
bool matchesDomainPattern(std::string_view text) {
    // Only lower-case letters are accepted, so input must be lower-cased first. An empty text, a
    // leading or trailing dot, or "a..b" produces an empty label and fails. A single label also
    // fails because `labels` must reach two.
    std::size_t labels = 0;
    std::size_t start = 0;
    while (true) {
        const auto dot = text.find('.', start);
        const auto label = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (label.empty() || label.size() > kMaxLabelLength || label.front() == '-' || label.back() == '-')
            return false;
        for (char c : label)
            if (!((c >= 'a' && c <= 'z') || isDigit(c) || c == '-')) return false;
        ++labels;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return labels >= 2;
}

// Punycode never writes a label shorter than its code points, so a name with a label of more than 63 code points
// or more than 253 code points in all cannot become a valid name; it is refused before any conversion.
bool fitsNameLimits(std::string_view utf8) {
    // Counts code points by skipping UTF-8 continuation bytes. Dots count toward the total and
    // reset the label count, so a 64-letter label fails at its 64th letter.
    std::size_t total = 0;
    std::size_t label = 0;
    for (char c : utf8) {
        if ((static_cast<unsigned char>(c) & 0xC0) == 0x80) continue;  // continuation byte
        if (++total > kMaxDomainLength) return false;
        label = c == '.' ? 0 : label + 1;
        if (label > kMaxLabelLength) return false;
    }
    return true;
}

// One or more characters, none of \ / : * ? " < > |, ending in ".exe" in any letter case.
bool matchesProgramPattern(std::string_view name) {
    constexpr std::string_view kExtension = ".exe";
    // The name must be longer than the extension, so ".exe" alone is refused.
    if (name.size() <= kExtension.size()) return false;
    if (!equalsIgnoringAsciiCase(name.substr(name.size() - kExtension.size()), kExtension)) return false;
    // These are the characters Windows forbids in file names.
    return name.find_first_of("\\/:*?\"<>|") == std::string_view::npos;
}

std::string_view trimChar(std::string_view text, char c) {
    while (!text.empty() && text.front() == c) text.remove_prefix(1);
    while (!text.empty() && text.back() == c) text.remove_suffix(1);
    return text;
}

}  // namespace

std::string NormalizeCIDR(std::string_view text) {
    // Returns an empty string for anything that is neither IPv4 nor IPv6.
    text = trimUnicodeSpace(text);
    if (const auto v4 = scanIPv4(text)) {
        for (unsigned group : v4->groups)
            if (group > 255) return {};
        const unsigned prefix = v4->prefix.value_or(32);
        if (prefix > 32) return {};
        const auto& g = v4->groups;
        return std::to_string(g[0]) + "." + std::to_string(g[1]) + "." + std::to_string(g[2]) + "." +
               std::to_string(g[3]) + "/" + std::to_string(prefix);
    }
    // Without a colon the text cannot be IPv6, so a domain name is refused here.
    if (text.find(':') == std::string_view::npos) return {};
    std::string_view address = text;
    unsigned prefix = 128;
    if (const auto slash = text.find('/'); slash != std::string_view::npos) {
        address = text.substr(0, slash);
        const auto parsed = parseIPv6Prefix(text.substr(slash + 1));
        if (!parsed) return {};
        prefix = *parsed;
    }
    if (!isIPv6Address(address)) return {};
    // The address keeps the letter case, zero compression and any zone it was written with, so
    // "::1" and "0:0::1" give different strings.
    return std::string(address) + "/" + std::to_string(prefix);
}

std::string NormalizeDomain(std::string_view text) {
    // Lower-casing happens first, so a scheme written in upper case is also found below.
    const auto lowered = unicodeLower(trimUnicodeSpace(text));
    if (!lowered) return {};
    std::string_view name = *lowered;
    if (const auto scheme = name.find("://"); scheme != std::string_view::npos) name.remove_prefix(scheme + 3);
    // The path is cut before the "@" search, so an "@" inside a path never removes the host.
    if (const auto path = name.find('/'); path != std::string_view::npos) name = name.substr(0, path);
    if (const auto query = name.find('?'); query != std::string_view::npos) name = name.substr(0, query);
    // The last "@" is used, so a user part that itself contains "@" is removed whole.
    if (const auto user = name.rfind('@'); user != std::string_view::npos) name.remove_prefix(user + 1);
    if (startsWith(name, "*.")) name.remove_prefix(2);
    name = trimChar(name, '.');
    // Only a single colon is treated as a port. Text with more colons, such as an IPv6 literal, is
    // left as it is and refused later.
    if (std::count(name.begin(), name.end(), ':') == 1) name = name.substr(0, name.find(':'));

    // This cheap precheck runs before idnaToASCII, as the comment above fitsNameLimits explains.
    if (!fitsNameLimits(name)) return {};
    auto ascii = idnaToASCII(name);
    if (!ascii) return {};
    const std::string& result = *ascii;
    if (!NormalizeCIDR(result).empty()) return {};
    // Checked again after conversion, because punycode can make a name longer.
    if (result.size() > kMaxDomainLength) return {};
    if (!matchesDomainPattern(result)) return {};
    // Names of digits, dots and hyphens only, such as "123.456", are refused.
    if (std::none_of(result.begin(), result.end(), [](char c) { return c >= 'a' && c <= 'z'; })) return {};
    return result;
}

std::string NormalizeApp(std::string_view text) {
    // Trims spaces, then quotes, then spaces again: ' "C:\Apps\Tool.EXE" ' becomes
    // C:\Apps\Tool.EXE, and the steps below turn it into "tool.exe".
    std::string_view name = trimUnicodeSpace(trimChar(trimUnicodeSpace(text), '"'));
    if (const auto separator = name.find_last_of("\\/"); separator != std::string_view::npos)
        name.remove_prefix(separator + 1);
    std::string file(name);
    // A bare name gets the extension, so "notepad" becomes "notepad.exe". A name with any other
    // extension, such as "a.txt", fails the pattern check.
    if (!file.empty() && file.find('.') == std::string::npos) file += ".exe";
    if (!matchesProgramPattern(file)) return {};
    // Invalid UTF-8 ends up as an empty string, which means refused.
    return unicodeLower(file).value_or(std::string());
}

// Checks the 8-4-4-4-12 layout with hex digits in either case, after trimming. It checks no
// version bits and returns no normalized form.
bool IsUUID(std::string_view text) {
    text = trimUnicodeSpace(text);
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != '-' : !isHexDigit(text[i])) return false;
    }
    return true;
}

std::size_t vlessLinkPrefixLength(std::string_view link) {
    // "(?i)" folds letters the Unicode way: "s" also matches U+017F LATIN SMALL LETTER LONG S (UTF-8 C5 BF).
    constexpr std::string_view kLongS = "\xC5\xBF";
    std::size_t pos = 0;
    for (char want : std::string_view("vless")) {
        // Matches either ASCII case of each letter.
        if (pos < link.size() && (link[pos] == want || link[pos] == want - ('a' - 'A'))) {
            ++pos;
        } else if (want == 's' && link.substr(pos, kLongS.size()) == kLongS) {
            pos += kLongS.size();
        } else {
            return std::string_view::npos;
        }
    }
    // The scheme must be followed directly by "://".
    if (link.substr(pos, 3) != "://") return std::string_view::npos;
    pos += 3;
    const auto stop = link.find_first_of("@/?#", pos);
    // An "@" found after "/", "?" or "#" is not treated as ending a user part.
    if (stop != std::string_view::npos && link[stop] == '@') return stop + 1;
    return pos;
}

}  // namespace korvante::store
