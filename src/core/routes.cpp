#include "core/routes.h"

namespace korvante::core {
namespace {

// One excluded range, both ends inclusive. 64-bit so that the end of the last block (2^32 - 1) and the
// block arithmetic never overflow.
struct span {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
};

constexpr std::uint64_t kAddressCount = std::uint64_t{1} << 32;

// A decimal number of at most `maxDigits` digits and no sign; nothing else.
bool parseDecimal(std::string_view text, std::size_t maxDigits, std::uint32_t& out) {
    if (text.empty() || text.size() > maxDigits) return false;
    std::uint32_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
    }
    out = value;
    return true;
}

Result<span> parseSpan(const std::string& cidr) {
    const auto slash = cidr.find('/');
    std::uint32_t prefix = 0;
    if (slash == std::string::npos || !parseDecimal(std::string_view(cidr).substr(slash + 1), 3, prefix) ||
        prefix > 32)
        return Error("invalid CIDR address: " + cidr);
    auto address = ipToUint(std::string_view(cidr).substr(0, slash));
    if (!address) return Error("invalid CIDR address: " + cidr);
    const std::uint64_t size = std::uint64_t{1} << (32 - prefix);
    const std::uint64_t start = std::uint64_t{*address} & ~(size - 1);
    return span{start, start + size - 1};
}

// Examines the block a/p: dropped when one span holds all of it, written out when no span touches it,
// otherwise split into its two halves. The depth is at most 33 levels.
void examine(std::uint64_t a, unsigned p, const std::vector<span>& spans, std::vector<std::string>& out) {
    const std::uint64_t b = a + (kAddressCount >> p) - 1;
    bool overlapped = false;
    for (const auto& s : spans) {
        if (a >= s.start && b <= s.end) return;
        if (!(s.end < a || s.start > b)) overlapped = true;
    }
    if (!overlapped) {
        out.push_back(uintToIP(static_cast<std::uint32_t>(a)) + "/" + std::to_string(p));
        return;
    }
    // A single address is either inside a span or outside all of them, so p < 32 here.
    examine(a, p + 1, spans, out);
    examine(a + (kAddressCount >> (p + 1)), p + 1, spans, out);
}

}  // namespace

Result<std::uint32_t> ipToUint(std::string_view text) {
    const Error invalid("invalid IPv4 address: " + std::string(text));
    std::uint32_t value = 0;
    std::size_t parts = 0;
    while (true) {
        const auto dot = text.find('.');
        std::uint32_t octet = 0;
        if (!parseDecimal(text.substr(0, dot), 3, octet) || octet > 255 || ++parts > 4)
            return invalid;
        value = (value << 8) | octet;
        if (dot == std::string_view::npos) break;
        text.remove_prefix(dot + 1);
    }
    if (parts != 4) return invalid;
    return value;
}

std::string uintToIP(std::uint32_t value) {
    return std::to_string(value >> 24) + "." + std::to_string((value >> 16) & 0xFF) + "." +
           std::to_string((value >> 8) & 0xFF) + "." + std::to_string(value & 0xFF);
}

Result<std::vector<std::string>> IPv4Routes(const std::vector<std::string>& excluded) {
    std::vector<span> spans;
    spans.reserve(excluded.size());
    for (const auto& cidr : excluded) {
        auto parsed = parseSpan(cidr);
        if (!parsed) return parsed.error();
        spans.push_back(*parsed);
    }
    std::vector<std::string> blocks;
    examine(0, 0, spans, blocks);
    return blocks;
}

}  // namespace korvante::core
