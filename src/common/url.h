// URL text helpers: percent-decoding and query escaping, query strings, and the split of a
// "scheme://authority/path?query#fragment" text into its parts. Plain scanners, linear in the input.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvante::url {

// Replaces every "%" and two hex digits by that byte; with `plusAsSpace` (query components) a "+" becomes
// a space. Empty when a "%" is not followed by two hex digits.
std::optional<std::string> unescape(std::string_view text, bool plusAsSpace);
inline std::optional<std::string> queryUnescape(std::string_view text) { return unescape(text, true); }
inline std::optional<std::string> pathUnescape(std::string_view text) { return unescape(text, false); }

// Escapes a query component: a space becomes "+", ASCII letters, digits and "-", "_", ".", "~" stay, every
// other byte becomes "%" and two upper-case hex digits.
std::string queryEscape(std::string_view text);

// Name/value pairs of a query string in their order. Pairs are separated by "&"; a pair without "=" has
// an empty value; pairs whose name contains ";" or whose escaping is malformed are skipped.
using Query = std::vector<std::pair<std::string, std::string>>;
Query parseQuery(std::string_view raw);
// The first value under `name` (exact match), or empty.
std::optional<std::string> queryValue(const Query& query, std::string_view name);

// The raw parts of "scheme://[userinfo@]host[:port][/path][?query][#fragment]". The scheme is returned in
// lower case; the other parts are still escaped. The fragment starts at the first "#", the query at the
// first "?" before it, the path at the first "/" of the authority, and the user part ends at the last "@"
// of the authority.
struct Parts {
    std::string scheme;
    std::optional<std::string> userinfo;
    std::string hostport;
    std::string path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;
};
std::optional<Parts> split(std::string_view text);

// "host:port" or "[v6-address]:port" with a decimal port from 1 to 65535. The host comes back without
// brackets; a host with a colon must be bracketed.
struct HostPort {
    std::string host;
    int port = 0;
};
std::optional<HostPort> splitHostPort(std::string_view text);

// A decimal port number from 1 to 65535 without sign or surrounding space.
std::optional<int> parsePort(std::string_view text);

}  // namespace korvante::url
