// Keys and share links: normalising subscription text, turning share links (vless://, vmess://, trojan://,
// ss://) into outbound objects of the proxy engine, and the small operations on outbound objects that the
// engine configuration needs. Stateless.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace korvante::core {

// One outbound object of the proxy engine. The program relies on "protocol" (string), "settings" (object
// with a string "address" somewhere inside and, for some links, a string "flow") and "streamSettings"
// (object with a string "network"); every other member passes to the engine unchanged. The converter
// also puts the link's remark under "tag"; the configuration document overwrites it with its own tag.
using Outbound = json::Json;

// Protocols for which multiplexing may be enabled: "vless", "vmess", "trojan", "shadowsocks".
const std::set<std::string, std::less<>>& muxProtocols();

// Normalises key text: trimmed; base64 of links (with line breaks anywhere, any of the four RFC 4648
// alphabets) is decoded; then normalizeLinks. Never fails: text that is neither links nor base64 of links
// comes back trimmed line by line.
std::string NormalizeKey(std::string_view key);

// "\r\n" becomes "\n"; each line is trimmed and every "extra" query parameter is rewritten (its JSON
// value re-encoded compactly with members in ascending key order and integral numbers as integers). A
// malformed "extra" value is left as it was.
std::string normalizeLinks(std::string_view text);

// Rewrites the raw (query-escaped) value of one "extra" parameter; empty when it is not valid query
// escaping or JSON, in which case the caller keeps the original text.
std::optional<std::string> rewriteExtraValue(std::string_view raw);

// The share-link converter: normalised link text (one link per line) and a decryption key (unused by
// these link kinds; pass "") to the JSON text {"outbounds":[...]} with one outbound for every line that
// could be built. Lines that cannot be built are skipped; when none can, the error is
// "no valid outbound found".
Result<std::string> ConvertShareLinks(std::string_view text, std::string_view decryptionKey);

// One share link to its outbound object, or the reason it cannot be used (unknown scheme, missing port,
// a setting the engine cannot serve or that would weaken the connection, ...).
Result<Outbound> convertShareLink(std::string_view link);

// NormalizeKey, the converter and the decoding of its document: the outbound objects of the key text
// (never an empty list on success). Errors: the converter's, a decoding error, or "no servers in key".
Result<std::vector<Outbound>> ParseKey(std::string_view key);

// Steps after the converter: the outbound objects of its {"outbounds":[...]} document, "no servers in key"
// when the list is empty, or the decoding error.
Result<std::vector<Outbound>> decodeOutbounds(std::string_view document);

// The server address of the key's first outbound (a non-empty "address" string somewhere inside its
// "settings"), or "" when the key cannot be parsed or carries none.
std::string ServerAddress(std::string_view key);

// The first non-empty string member "address" found inside `value` (objects and arrays searched in
// order), or "".
std::string findAddress(const json::Json& value);

// True when `value` holds, at any depth, an object whose member "flow" is a non-empty string.
bool hasFlow(const json::Json& value);

// An independent deep copy of an outbound object.
Outbound cloneMap(const Outbound& outbound);

}  // namespace korvante::core
