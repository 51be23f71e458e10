// A JSON value that keeps number literals as their text, used to rewrite the "extra" parameter of share
// links without losing or reformatting numbers that are not integral.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace korvante::core {

struct LiteralJson {
    enum class Kind { Null, Bool, Number, String, Array, Object };

    Kind kind = Kind::Null;
    bool boolean = false;
    std::string text;  // the literal of a number, the decoded value of a string
    std::vector<LiteralJson> elements;
    std::map<std::string, LiteralJson> members;  // ascending byte order; a repeated key keeps its last value
};

// Decodes the first JSON value of `text`; what follows it is not read. Strings are decoded to UTF-8 (an
// invalid sequence or lone surrogate becomes U+FFFD); nesting deeper than json::kMaxDepth is an error.
Result<LiteralJson> decodeLiteralJson(std::string_view text);

// Compact JSON: no white space, object members in ascending order of their keys, numbers as their text.
std::string encodeLiteralJson(const LiteralJson& value);

// Number literals that are integers (or integral doubles below 1e18 in magnitude) become plain integers:
// 1.0 becomes 1 and 1e3 becomes 1000; 1.5 and 1e20 stay as written. Applied at every depth.
LiteralJson fixNumbers(LiteralJson value);

}  // namespace korvante::core
