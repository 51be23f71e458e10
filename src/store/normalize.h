// Canonical forms of what users type into the routing lists and the key field. Every function here is pure and
// safe to call from any thread; an unusable text gives "" (or false) and the caller shows its own message.
// Matching runs in time linear in the input.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace korvante::store {

// The canonical subnet: address, "/", prefix length. An IPv4 address is written without leading zeros and gets
// "/32" when it has no prefix; an IPv6 address (with an optional zone after "%") is kept exactly as typed and gets
// "/128" when it has no prefix. Host bits are kept. Returns "" for anything else.
std::string NormalizeCIDR(std::string_view text);

// The canonical domain name in ASCII: scheme, user part, port, path and query, a leading "*." and outer dots are
// dropped, the name is lower-cased, and labels outside ASCII are written in "xn--" Punycode form. Returns "" when
// the result is not a name of two or more valid labels with at least one letter (an IP address is refused).
std::string NormalizeDomain(std::string_view text);

// The canonical program file name: the file name of a path, without quotes, lower-cased, ending in ".exe" (added
// when the name has no dot). Returns "" for another extension or a name that Windows does not allow.
std::string NormalizeApp(std::string_view text);

// True when the text, trimmed of white space, has the form of a subscription key: 8-4-4-4-12 hexadecimal digits.
bool IsUUID(std::string_view text);

// The subscription loader writes the key into each VLESS share link as its user part: it replaces this prefix
// ("vless://" in any letter case, plus the user part up to and including the first "@" when one comes before any
// "/", "?" or "#") with "vless://", the key and "@". Returns the length of the prefix in bytes, or
// std::string_view::npos when the link does not begin with "vless://".
std::size_t vlessLinkPrefixLength(std::string_view link);

}  // namespace korvante::store
