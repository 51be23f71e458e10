// Base64 (RFC 4648) in the standard and the URL-safe alphabet, with and without padding.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvante::base64 {

enum class Alphabet { Standard, Url };

std::string encode(std::string_view data, Alphabet alphabet = Alphabet::Standard, bool padded = true);

// Strict decoding in one alphabet. Padded: the length must be a multiple of four with "=" only as the last
// one or two characters. Unpadded: no "=" at all and no single leftover character. Unused bits of the last
// character are not checked. Anything else (white space included) fails.
std::optional<std::string> decode(std::string_view text, Alphabet alphabet, bool padded);

// Tries, in this order, standard with padding, standard without, URL-safe with padding, URL-safe without,
// and returns the first decoding that succeeds.
std::optional<std::string> decodeAny(std::string_view text);

}  // namespace korvante::base64
