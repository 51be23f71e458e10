// Domain names in ASCII: RFC 3492 Punycode, the raw IDNA ToASCII built on it, and the strict UTF-8 codec they
// work on. Portable and safe on hostile input: every failure is an error value, never a crash or a wrong result.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/result.h"

namespace korvante::store {

// Longest text, in code points, that the Punycode converters accept. A DNS label holds at most 63 octets, so the
// limit never refuses a usable label; it keeps a hostile text from costing quadratic time.
inline constexpr std::size_t kPunycodeMaxCodePoints = 1024;

// Encodes code points with the Bootstring parameters of IDNA (RFC 3492, section 5). Basic code points are copied
// as they are; the generalized variable-length digits are written in lower case. Fails on a code point that is
// not a Unicode scalar value, on a text longer than kPunycodeMaxCodePoints and on arithmetic overflow.
Result<std::string> punycodeEncode(std::u32string_view input);

// Decodes RFC 3492 Punycode. Digits are read in either case. Fails on anything an encoder cannot have produced
// from Unicode text: a non-basic character before the last delimiter, a character that is not a digit after it,
// a truncated number, arithmetic overflow, a decoded value that is a surrogate or above U+10FFFF, or a result
// longer than kPunycodeMaxCodePoints.
Result<std::u32string> punycodeDecode(std::string_view input);

// Strict UTF-8 decoding: overlong forms, surrogates, values above U+10FFFF and truncated sequences are refused.
Result<std::u32string> decodeUtf8(std::string_view text);
// UTF-8 encoding of Unicode scalar values; anything else is written as U+FFFD.
std::string encodeUtf8(std::u32string_view codePoints);

// IDNA ToASCII in its raw Punycode form, without the UTS #46 mapping and without label validation. The domain
// (UTF-8) is split at ".": a label that holds a character outside ASCII becomes "xn--" followed by its Punycode
// encoding; a label that begins with "xn--" must decode as valid Punycode and is kept as it is; every other label
// is kept as it is. Letter case is not changed.
Result<std::string> idnaToASCII(std::string_view domain);

}  // namespace korvante::store
