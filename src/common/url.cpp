/*
 * Parses and builds pieces of URLs without validating a URL as a whole. split cuts an absolute URL
 * into scheme, userinfo, host-and-port, path, query and fragment; splitHostPort and parsePort then
 * check the host-and-port part. parseQuery turns a raw query into ordered name/value pairs,
 * dropping pairs it cannot decode, and queryValue looks up the first match. unescape and
 * queryEscape convert percent-encoding in each direction.
 */
#include "common/url.h"

#include "common/strings.h"

namespace korvante::url {
namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool isSchemeChar(char c, bool first) {
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (first) return alpha;
    return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

}  // namespace

// Fails on a "%" not followed by two hex digits, such as a trailing "%4"; "a%2Fb" gives "a/b".
// Decoded bytes are not checked as UTF-8.
std::optional<std::string> unescape(std::string_view text, bool plusAsSpace) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%') {
            if (i + 2 >= text.size()) return std::nullopt;
            const int high = hexValue(text[i + 1]);
            const int low = hexValue(text[i + 2]);
            if (high < 0 || low < 0) return std::nullopt;
            out += static_cast<char>(high * 16 + low);
            i += 2;
        } else if (c == '+' && plusAsSpace) {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

// Keeps letters, digits and "-_.~" and turns a space into "+". Every other byte becomes %XX in
// upper-case hex, so "a b/c" becomes "a+b%2Fc".
std::string queryEscape(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
            c == '.' || c == '~') {
            out += c;
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += kHex[byte >> 4];
            out += kHex[byte & 15];
        }
    }
    return out;
}

Query parseQuery(std::string_view raw) {
    Query query;
    std::size_t start = 0;
    // The <= means an empty last segment is still visited; after the final segment, start passes
    // the end. For "a=1&&b&c;d=2" the result is (a, 1) and (b, ""). The empty pair is skipped, a
    // pair without "=" gets an empty value, and a name containing ";" is dropped.
    while (start <= raw.size()) {
        auto end = raw.find('&', start);
        if (end == std::string_view::npos) end = raw.size();
        const auto pair = raw.substr(start, end - start);
        start = end + 1;
        if (pair.empty()) continue;
        const auto equals = pair.find('=');
        const auto rawName = pair.substr(0, equals);
        const auto rawValue = equals == std::string_view::npos ? std::string_view{} : pair.substr(equals + 1);
        if (rawName.find(';') != std::string_view::npos) continue;
        auto name = queryUnescape(rawName);
        auto value = queryUnescape(rawValue);
        // A pair that fails to unescape is dropped silently; the rest of the query is still
        // parsed.
        if (!name || !value) continue;
        query.emplace_back(std::move(*name), std::move(*value));
    }
    return query;
}

std::optional<std::string> queryValue(const Query& query, std::string_view name) {
    // Names match exactly; with repeated names, the first pair wins.
    for (const auto& [key, value] : query)
        if (key == name) return value;
    return std::nullopt;
}

std::optional<Parts> split(std::string_view text) {
    const auto schemeEnd = text.find("://");
    if (schemeEnd == std::string_view::npos || schemeEnd == 0) return std::nullopt;
    for (std::size_t i = 0; i < schemeEnd; ++i)
        if (!isSchemeChar(text[i], i == 0)) return std::nullopt;
    Parts parts;
    // Only the scheme is lower-cased; the rest keeps its case.
    parts.scheme = asciiLower(text.substr(0, schemeEnd));
    auto rest = text.substr(schemeEnd + 3);
    if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
        parts.fragment = std::string(rest.substr(hash + 1));
        rest = rest.substr(0, hash);
    }
    if (const auto question = rest.find('?'); question != std::string_view::npos) {
        parts.query = std::string(rest.substr(question + 1));
        rest = rest.substr(0, question);
    }
    auto authority = rest;
    if (const auto slash = rest.find('/'); slash != std::string_view::npos) {
        parts.path = std::string(rest.substr(slash));
        authority = rest.substr(0, slash);
    }
    // The last "@" ends userinfo, so any earlier "@" stays inside it.
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        parts.userinfo = std::string(authority.substr(0, at));
        authority = authority.substr(at + 1);
    }
    parts.hostport = std::string(authority);
    return parts;
}

std::optional<int> parsePort(std::string_view text) {
    // At most five digits, so the value cannot overflow before the 1 to 65535 check. "0" fails,
    // and "00080" gives 80.
    if (text.empty() || text.size() > 5) return std::nullopt;
    int port = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        port = port * 10 + (c - '0');
    }
    if (port < 1 || port > 65535) return std::nullopt;
    return port;
}

std::optional<HostPort> splitHostPort(std::string_view text) {
    HostPort result;
    std::string_view portText;
    // A bracketed host must be followed directly by ":" and must itself contain ":". So
    // "[::1]:443" gives ::1 and 443, while "[::1]" fails.
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
        result.host = std::string(text.substr(1, close - 1));
        portText = text.substr(close + 2);
        if (result.host.find(':') == std::string::npos) return std::nullopt;
    } else {
        // Without brackets, the last ":" separates the port, and a host that still holds a ":"
        // fails, so "a:b:80" is refused. A port is always required.
        const auto colon = text.rfind(':');
        if (colon == std::string_view::npos) return std::nullopt;
        result.host = std::string(text.substr(0, colon));
        portText = text.substr(colon + 1);
        if (result.host.find(':') != std::string::npos) return std::nullopt;
    }
    if (result.host.empty()) return std::nullopt;
    const auto port = parsePort(portText);
    if (!port) return std::nullopt;
    result.port = *port;
    return result;
}

}  // namespace korvante::url
