/*
 * Decodes JSON text into LiteralJson values that keep each number as its literal text, writes such
 * values back as compact JSON, and turns integral number literals into plain integers. Decoder
 * walks the text once with a single cursor, recursing through parseValue, parseObject and
 * parseArray, and keeps the first failure in error_ for first() to return. Strings are checked for
 * well-formed UTF-8 as they are copied, so encode can pass every byte at or above 0x20 through
 * unchanged. fixNumbers is a separate recursive pass over a decoded tree that touches only number
 * literals.
 */
#include "core/literal_json.h"

#include "common/strings.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <system_error>

#include "common/json.h"

namespace korvante::core {
namespace {

// Only the four JSON white-space bytes count; a vertical tab or form feed is an invalid character.
bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }


// U+FFFD is written in place of each malformed UTF-8 byte and each unpaired surrogate escape.
constexpr std::uint32_t kReplacement = 0xFFFD;

// Length of the well-formed UTF-8 sequence at the start of `text` (no overlong forms, no surrogates, at
// most U+10FFFF), or 0 when it is malformed.
std::size_t validSequence(std::string_view text) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const auto lead = byte(0);
    if (lead < 0x80) return 1;
    std::size_t length = 0;
    // low and high bound only the second byte, and the special leads narrow them: E0 needs A0..BF
    // so nothing that fits in two bytes is encoded in three, ED stops at 9F to exclude the
    // surrogates U+D800..U+DFFF, F0 needs 90..BF to rule out overlong four-byte forms, and F4
    // stops at 8F so nothing exceeds U+10FFFF.
    unsigned char low = 0x80, high = 0xBF;
    // C0 and C1 could only start overlong two-byte forms, so they, stray continuation bytes 80..BF
    // and F5..FF all reach return 0.
    if (lead >= 0xC2 && lead <= 0xDF) length = 2;
    else if (lead == 0xE0) { length = 3; low = 0xA0; }
    else if (lead == 0xED) { length = 3; high = 0x9F; }
    else if (lead >= 0xE1 && lead <= 0xEF) length = 3;
    else if (lead == 0xF0) { length = 4; low = 0x90; }
    else if (lead >= 0xF1 && lead <= 0xF3) length = 4;
    else if (lead == 0xF4) { length = 4; high = 0x8F; }
    else return 0;
    // A sequence cut off by the end of the text is malformed; for example, E2 82 as the last two
    // bytes gives 0.
    if (text.size() < length) return 0;
    if (byte(1) < low || byte(1) > high) return 0;
    // Bytes after the second only need to be continuation bytes 80..BF; for example, E2 82 AC
    // gives 3.
    for (std::size_t i = 2; i < length; ++i)
        if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
    return length;
}

// One-shot parser over a borrowed view: the text must outlive it, and each instance serves one
// call of first() because pos_ is never reset.
class Decoder {
public:
    explicit Decoder(std::string_view text) : text_(text) {}

    // Leading white space is skipped, so empty or all-space text fails in parseValue with
    // "unexpected end of JSON input".
    Result<LiteralJson> first() {
        skipSpace();
        LiteralJson value;
        if (!parseValue(value, 0)) return Error(error_);
        // A scalar at the top level must be followed by white space or the end; after an object or an
        // array the rest of the text is not read.
        if (value.kind != LiteralJson::Kind::Object && value.kind != LiteralJson::Kind::Array && pos_ < text_.size() &&
            !isJsonSpace(text_[pos_]))
            return Error("invalid character after top-level value");
        return value;
    }

private:
    // Stores the message and returns false so that each step can end with return fail(...).
    // Callers pass false up without calling fail again, so only the innermost message is kept.
    bool fail(std::string message) {
        error_ = std::move(message);
        return false;
    }

    void skipSpace() {
        while (pos_ < text_.size() && isJsonSpace(text_[pos_])) ++pos_;
    }

    bool atEnd() const { return pos_ >= text_.size(); }

    // Dispatches on the first byte. depth counts open containers: it is raised as an object or
    // array is entered and checked there against json::kMaxDepth. For example, with a limit of 2,
    // [[1]] passes and [[[1]]] fails in the third parseArray.
    bool parseValue(LiteralJson& out, int depth) {
        if (atEnd()) return fail("unexpected end of JSON input");
        const char c = text_[pos_];
        if (c == '{') return parseObject(out, depth + 1);
        if (c == '[') return parseArray(out, depth + 1);
        if (c == '"') {
            out.kind = LiteralJson::Kind::String;
            return parseString(out.text);
        }
        if (c == '-' || (c >= '0' && c <= '9')) return parseNumber(out);
        // word matches only the exact lower-case literal and does not look at what follows. In an
        // array, "truex" therefore fails at the x with the after-element message.
        if (word("true")) {
            out.kind = LiteralJson::Kind::Bool;
            out.boolean = true;
            return true;
        }
        if (word("false")) {
            out.kind = LiteralJson::Kind::Bool;
            return true;
        }
        if (word("null")) {
            out.kind = LiteralJson::Kind::Null;
            return true;
        }
        return fail("invalid character looking for beginning of value");
    }

    // substr clamps at the end of the text, so a literal cut short, such as "tru" at the very end,
    // simply does not match and pos_ stays where it was.
    bool word(std::string_view literal) {
        if (text_.substr(pos_, literal.size()) != literal) return false;
        pos_ += literal.size();
        return true;
    }

    bool parseObject(LiteralJson& out, int depth) {
        if (depth > json::kMaxDepth) return fail("exceeded max depth");
        out.kind = LiteralJson::Kind::Object;
        // The opening brace is consumed before the empty-object check, so "{}" does not demand a
        // key.
        ++pos_;
        skipSpace();
        if (!atEnd() && text_[pos_] == '}') {
            ++pos_;
            return true;
        }
        while (true) {
            skipSpace();
            // Keys are quoted strings decoded by parseString, so escapes in keys are decoded and
            // bad bytes are replaced, just as in values.
            if (atEnd() || text_[pos_] != '"') return fail("invalid character looking for beginning of object key");
            std::string key;
            if (!parseString(key)) return false;
            skipSpace();
            if (atEnd() || text_[pos_] != ':') return fail("invalid character after object key");
            ++pos_;
            skipSpace();
            LiteralJson member;
            if (!parseValue(member, depth)) return false;
            out.members.insert_or_assign(std::move(key), std::move(member));
            skipSpace();
            if (atEnd()) return fail("unexpected end of JSON input");
            // A comma loops back for another key, so a trailing comma as in {"a":1,} fails at the
            // brace with the beginning-of-object-key message.
            if (text_[pos_] == ',') {
                ++pos_;
                continue;
            }
            if (text_[pos_] == '}') {
                ++pos_;
                return true;
            }
            return fail("invalid character after object key:value pair");
        }
    }

    bool parseArray(LiteralJson& out, int depth) {
        if (depth > json::kMaxDepth) return fail("exceeded max depth");
        out.kind = LiteralJson::Kind::Array;
        ++pos_;
        skipSpace();
        if (!atEnd() && text_[pos_] == ']') {
            ++pos_;
            return true;
        }
        while (true) {
            skipSpace();
            LiteralJson element;
            if (!parseValue(element, depth)) return false;
            out.elements.push_back(std::move(element));
            skipSpace();
            if (atEnd()) return fail("unexpected end of JSON input");
            // A comma loops back to parseValue, so [1,] fails on the bracket with "invalid
            // character looking for beginning of value".
            if (text_[pos_] == ',') {
                ++pos_;
                continue;
            }
            if (text_[pos_] == ']') {
                ++pos_;
                return true;
            }
            return fail("invalid character after array element");
        }
    }

    // Consumes a run of ASCII digits and reports whether there was at least one; each digit group
    // of a number uses it.
    bool digits() {
        const auto start = pos_;
        while (!atEnd() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
        return pos_ > start;
    }

    // Checks the number grammar without converting: an optional minus, then a single 0 or a digit
    // run, then an optional fraction and exponent. A leading 0 takes only itself, so in "01" the 1
    // is left for the caller, which fails on it. The stored text is the exact literal, e.g.
    // "-1.50E+3".
    bool parseNumber(LiteralJson& out) {
        const auto start = pos_;
        if (text_[pos_] == '-') ++pos_;
        if (atEnd()) return fail("unexpected end of JSON input");
        if (text_[pos_] == '0') ++pos_;
        else if (!digits()) return fail("invalid character in numeric literal");
        if (!atEnd() && text_[pos_] == '.') {
            ++pos_;
            if (!digits()) return fail("invalid character after decimal point in numeric literal");
        }
        if (!atEnd() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
            ++pos_;
            if (!atEnd() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
            if (!digits()) return fail("invalid character in exponent of numeric literal");
        }
        out.kind = LiteralJson::Kind::Number;
        out.text = std::string(text_.substr(start, pos_ - start));
        return true;
    }

    // Reads four hex digits at any position without moving pos_, so it can also peek at a
    // following escape. It returns -1 when the text is too short or a digit is not hex; "00e9"
    // gives 233.
    int hex4(std::size_t at) const {
        if (at + 4 > text_.size()) return -1;
        int value = 0;
        for (std::size_t i = at; i < at + 4; ++i) {
            const char c = text_[i];
            int digit;
            if (c >= '0' && c <= '9') digit = c - '0';
            else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
            else return -1;
            value = value * 16 + digit;
        }
        return value;
    }

    // Expects pos_ on the opening quote, appends the decoded content to out and leaves pos_ after
    // the closing quote. Raw bytes below 0x20 are rejected, while bytes from 0x7F up go through
    // the UTF-8 check.
    bool parseString(std::string& out) {
        ++pos_;  // opening quote
        while (true) {
            if (atEnd()) return fail("unexpected end of JSON input");
            const char c = text_[pos_];
            if (c == '"') {
                ++pos_;
                return true;
            }
            if (static_cast<unsigned char>(c) < 0x20) return fail("invalid character in string literal");
            if (c == '\\') {
                // A backslash as the last byte cannot start an escape.
                if (pos_ + 1 >= text_.size()) return fail("unexpected end of JSON input");
                const char escape = text_[pos_ + 1];
                pos_ += 2;
                switch (escape) {
                    case '"': out += '"'; break;
                    case '\\': out += '\\'; break;
                    case '/': out += '/'; break;
                    case 'b': out += '\b'; break;
                    case 'f': out += '\f'; break;
                    case 'n': out += '\n'; break;
                    case 'r': out += '\r'; break;
                    case 't': out += '\t'; break;
                    case 'u': {
                        const int unit = hex4(pos_);
                        if (unit < 0) return fail("invalid character in \\u escape");
                        pos_ += 4;
                        std::uint32_t cp = static_cast<std::uint32_t>(unit);
                        if (cp >= 0xD800 && cp <= 0xDBFF) {
                            // A high surrogate pairs with a following low one; alone it is replaced.
                            const int low = text_.substr(pos_, 2) == "\\u" ? hex4(pos_ + 2) : -1;
                            if (low >= 0xDC00 && low <= 0xDFFF) {
                                cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<std::uint32_t>(low) - 0xDC00);
                                pos_ += 6;
                            } else {
                                // Only the high surrogate's six bytes have been consumed, so a
                                // following escape, such as a second high surrogate, is decoded on
                                // its own in the next pass.
                                cp = kReplacement;
                            }
                        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                            // A low surrogate with no high one before it.
                            cp = kReplacement;
                        }
                        appendUtf8(out, cp);
                        break;
                    }
                    default: return fail("invalid character in string escape code");
                }
                continue;
            }
            // Raw bytes are copied one whole sequence at a time, while a malformed lead costs one
            // U+FFFD and one byte. For example, E2 82 41 yields U+FFFD twice and then "A".
            const auto length = validSequence(text_.substr(pos_));
            if (length == 0) {
                appendUtf8(out, kReplacement);
                ++pos_;
            } else {
                out.append(text_.substr(pos_, length));
                pos_ += length;
            }
        }
    }

    // text_ is borrowed, pos_ is the one cursor that every parse step advances, and error_ holds
    // the message of the first failure.
    std::string_view text_;
    std::size_t pos_ = 0;
    std::string error_;
};

void encodeString(std::string& out, const std::string& text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (byte < 0x20) {
                    out += "\\u00";
                    out += kHex[byte >> 4];
                    out += kHex[byte & 15];
                } else {
                    out += c;
                }
        }
    }
    out += '"';
}

// Writes no white space. Numbers are written as their stored text, which for decoded trees is the
// checked literal or fixNumber's rewrite. Object members come out in the map's ascending key
// order.
void encode(std::string& out, const LiteralJson& value) {
    switch (value.kind) {
        case LiteralJson::Kind::Null: out += "null"; break;
        case LiteralJson::Kind::Bool: out += value.boolean ? "true" : "false"; break;
        case LiteralJson::Kind::Number: out += value.text; break;
        case LiteralJson::Kind::String: encodeString(out, value.text); break;
        case LiteralJson::Kind::Array: {
            out += '[';
            bool first = true;
            for (const auto& element : value.elements) {
                if (!first) out += ',';
                first = false;
                encode(out, element);
            }
            out += ']';
            break;
        }
        case LiteralJson::Kind::Object: {
            out += '{';
            bool first = true;
            for (const auto& [key, member] : value.members) {
                if (!first) out += ',';
                first = false;
                encodeString(out, key);
                out += ':';
                encode(out, member);
            }
            out += '}';
            break;
        }
    }
}

// Decimal order of magnitude of a well-formed JSON number literal, roughly: positive for values of at least
// one, negative for values below one. Used only to tell overflow from underflow.
long long magnitude(std::string_view literal) {
    if (!literal.empty() && literal.front() == '-') literal.remove_prefix(1);
    const auto exponentAt = literal.find_first_of("eE");
    const auto mantissa = literal.substr(0, exponentAt);
    long long exponent = 0;
    if (exponentAt != std::string_view::npos) {
        auto digitsText = literal.substr(exponentAt + 1);
        bool negative = false;
        if (!digitsText.empty() && (digitsText.front() == '+' || digitsText.front() == '-')) {
            negative = digitsText.front() == '-';
            digitsText.remove_prefix(1);
        }
        for (const char c : digitsText) {
            exponent = exponent * 10 + (c - '0');
            if (exponent > 1'000'000'000) break;  // far beyond any double; saturate
        }
        if (negative) exponent = -exponent;
    }
    const auto point = mantissa.find('.');
    const auto integer = mantissa.substr(0, point);
    const auto firstNonZero = integer.find_first_not_of('0');
    // Examples: "123.4e2" gives 2 + 3 = 5, "1e400" gives 401, "0.001" gives 0 - 2 = -2 and
    // "1e-400" gives -399.
    if (firstNonZero != std::string_view::npos)
        return exponent + static_cast<long long>(integer.size() - firstNonZero);
    // A mantissa made only of zeros has no order of magnitude; the minimum value reads as
    // underflow.
    if (point == std::string_view::npos) return std::numeric_limits<long long>::min();
    const auto fraction = mantissa.substr(point + 1);
    const auto fractionNonZero = fraction.find_first_not_of('0');
    if (fractionNonZero == std::string_view::npos) return std::numeric_limits<long long>::min();
    return exponent - static_cast<long long>(fractionNonZero);
}

// The whole literal is tried first as a 64-bit integer, so "-0" gives "0". Literals with a
// fraction or exponent, and integers outside the int64 range, go on to the double path.
std::string fixNumber(const std::string& literal) {
    const char* begin = literal.data();
    const char* end = literal.data() + literal.size();
    std::int64_t integer = 0;
    if (auto [ptr, ec] = std::from_chars(begin, end, integer); ec == std::errc() && ptr == end)
        return std::to_string(integer);
    double value = 0;
    auto [ptr, ec] = std::from_chars(begin, end, value);
    // A literal that is not read to its end is returned unchanged.
    if (ptr != end) return literal;
    if (ec == std::errc::result_out_of_range) {
        // An overflow keeps its text; an underflow reads as zero.
        if (magnitude(literal) > 0) return literal;
        value = 0;
    } else if (ec != std::errc()) {
        return literal;
    }
    // 1e18 is below the int64 limit of about 9.22e18, so the cast cannot overflow. For example,
    // "1.0" gives 1 and "1e3" gives 1000, while "12345678901234567890" reads as about 1.23e19 and
    // keeps its text.
    if (!std::isfinite(value) || std::trunc(value) != value || std::fabs(value) >= 1e18) return literal;
    return std::to_string(static_cast<std::int64_t>(value));
}

}  // namespace

// Each call gets a fresh Decoder, so no parse state carries over from one call to the next.
Result<LiteralJson> decodeLiteralJson(std::string_view text) { return Decoder(text).first(); }

std::string encodeLiteralJson(const LiteralJson& value) {
    std::string out;
    encode(out, value);
    return out;
}

// Takes the tree by value and moves each child through the recursion instead of copying it. Object
// keys and string texts are never rewritten.
LiteralJson fixNumbers(LiteralJson value) {
    switch (value.kind) {
        case LiteralJson::Kind::Object:
            for (auto& [key, member] : value.members) member = fixNumbers(std::move(member));
            break;
        case LiteralJson::Kind::Array:
            for (auto& element : value.elements) element = fixNumbers(std::move(element));
            break;
        case LiteralJson::Kind::Number: value.text = fixNumber(value.text); break;
        default: break;
    }
    return value;
}

}  // namespace korvante::core
