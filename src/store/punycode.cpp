/*
 * Converts between Unicode text and the ASCII form of domain labels. punycodeEncode and
 * punycodeDecode run the Bootstring algorithm on shared helpers: threshold picks each digit's
 * cutoff, adapt recomputes the bias after every inserted code point, and the digit helpers map
 * values 0–35 to 'a'–'z' and '0'–'9'. idnaToASCII walks a domain label by label. It sends labels
 * outside ASCII through decodeUtf8 and punycodeEncode, and checks existing "xn--" labels with
 * punycodeDecode. All arithmetic is unsigned 32-bit, and each addition or multiplication that
 * could wrap is tested first.
 */
#include "store/punycode.h"

#include <cstdint>
#include <limits>

#include "common/strings.h"

namespace korvante::store {
namespace {

// Bootstring parameters for Punycode (RFC 3492, section 5).
constexpr std::uint32_t kBase = 36;
constexpr std::uint32_t kTMin = 1;
constexpr std::uint32_t kTMax = 26;
constexpr std::uint32_t kSkew = 38;
constexpr std::uint32_t kDamp = 700;
constexpr std::uint32_t kInitialBias = 72;
constexpr std::uint32_t kInitialN = 0x80;
constexpr char kDelimiter = '-';
constexpr std::uint32_t kMaxValue = std::numeric_limits<std::uint32_t>::max();
constexpr char32_t kMaxCodePoint = 0x10FFFF;

constexpr std::string_view kAcePrefix = "xn--";

bool isScalarValue(char32_t cp) { return cp <= kMaxCodePoint && (cp < 0xD800 || cp > 0xDFFF); }

bool isBasic(char32_t cp) { return cp < 0x80; }

// The threshold of the digit at position k of a variable-length integer.
std::uint32_t threshold(std::uint32_t k, std::uint32_t bias) {
    if (k <= bias) return kTMin;
    if (k >= bias + kTMax) return kTMax;
    return k - bias;
}

// Bias adaptation after each delta (RFC 3492, section 6.1). `numPoints` is at most kPunycodeMaxCodePoints + 1 and
// delta at most kMaxValue, so nothing here can overflow.
std::uint32_t adapt(std::uint32_t delta, std::uint32_t numPoints, bool firstTime) {
    delta = firstTime ? delta / kDamp : delta / 2;
    delta += delta / numPoints;
    std::uint32_t k = 0;
    // Each pass divides by 35 and adds 36 to k until delta is at most 455. Example: a first delta
    // of 700 becomes 1, then 2 with one point, so the loop is skipped and the result is (36 * 2) /
    // (2 + 38) = 1.
    while (delta > ((kBase - kTMin) * kTMax) / 2) {
        delta /= kBase - kTMin;
        k += kBase;
    }
    return k + (((kBase - kTMin + 1) * delta) / (delta + kSkew));
}

char encodeDigit(std::uint32_t digit) {
    // Values 0–25 map to 'a'–'z' and 26–35 to '0'–'9'; callers only pass values below kBase.
    return static_cast<char>(digit < 26 ? 'a' + digit : '0' + (digit - 26));
}

// The value of a Punycode digit, or kBase when the character is not one.
std::uint32_t decodeDigit(char c) {
    if (c >= 'a' && c <= 'z') return static_cast<std::uint32_t>(c - 'a');
    if (c >= 'A' && c <= 'Z') return static_cast<std::uint32_t>(c - 'A');
    if (c >= '0' && c <= '9') return static_cast<std::uint32_t>(c - '0') + 26;
    return kBase;
}

bool isAsciiText(std::string_view text) {
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

}  // namespace

Result<std::string> punycodeEncode(std::u32string_view input) {
    if (input.size() > kPunycodeMaxCodePoints) return Error("punycode: text too long");
    std::string output;
    for (char32_t cp : input) {
        if (!isScalarValue(cp)) return Error("punycode: invalid code point");
        if (isBasic(cp)) output += static_cast<char>(cp);
    }
    const auto basicCount = static_cast<std::uint32_t>(output.size());
    // The delimiter is written only after at least one copied basic character, so a label made
    // only of non-basic code points starts directly with digits.
    if (basicCount > 0) output += kDelimiter;

    const auto length = static_cast<std::uint32_t>(input.size());
    std::uint32_t n = kInitialN;
    std::uint32_t delta = 0;
    std::uint32_t bias = kInitialBias;
    std::uint32_t handled = basicCount;
    // Example: for the single code point U+00FC (252), nothing is copied, m is 252, delta becomes
    // (252 - 128) * 1 = 124, and its digits come out as 't' (19), 'd' (3) and 'a' (0), giving
    // "tda".
    while (handled < length) {
        // The smallest code point not yet handled; one exists because handled < length.
        std::uint32_t m = kMaxValue;
        for (char32_t cp : input)
            if (cp >= n && cp < m) m = cp;
        // Checks the product against the room left in delta by division, so a product that would
        // wrap is never formed.
        if (m - n > (kMaxValue - delta) / (handled + 1)) return Error("punycode: overflow");
        delta += (m - n) * (handled + 1);
        n = m;
        for (char32_t cp : input) {
            if (cp < n) {
                if (delta == kMaxValue) return Error("punycode: overflow");
                ++delta;
            }
            if (cp != n) continue;
            std::uint32_t q = delta;
            for (std::uint32_t k = kBase;; k += kBase) {
                const std::uint32_t t = threshold(k, bias);
                if (q < t) break;
                output += encodeDigit(t + (q - t) % (kBase - t));
                q = (q - t) / (kBase - t);
            }
            output += encodeDigit(q);
            // The count includes the point just written; only the first adaptation after the basic
            // characters uses the damped division by kDamp.
            bias = adapt(delta, handled + 1, handled == basicCount);
            delta = 0;
            ++handled;
        }
        // After a full pass, delta moves past the last position before n advances to the next
        // candidate value.
        if (delta == kMaxValue) return Error("punycode: overflow");
        ++delta;
        ++n;
    }
    return output;
}

Result<std::u32string> punycodeDecode(std::string_view input) {
    std::u32string output;
    // Everything before the last delimiter is basic text; when there is no such text the delimiter is not one
    // either, and decoding starts at the beginning (where a "-" then fails as a non-digit).
    std::size_t pos = 0;
    const auto last = input.rfind(kDelimiter);
    if (last != std::string_view::npos && last > 0) {
        // The basic part yields one code point per byte, so a longer prefix would already break
        // the limit.
        if (last > kPunycodeMaxCodePoints) return Error("punycode: text too long");
        for (char c : input.substr(0, last)) {
            if (!isBasic(static_cast<unsigned char>(c))) return Error("punycode: invalid basic code point");
            output += static_cast<char32_t>(static_cast<unsigned char>(c));
        }
        pos = last + 1;
    }

    std::uint32_t n = kInitialN;
    std::uint32_t i = 0;
    std::uint32_t bias = kInitialBias;
    while (pos < input.size()) {
        const std::uint32_t oldI = i;
        std::uint32_t w = 1;
        // Reads one variable-length integer into i with weight w; a digit below its threshold ends
        // the number.
        for (std::uint32_t k = kBase;; k += kBase) {
            if (pos >= input.size()) return Error("punycode: truncated number");
            const std::uint32_t digit = decodeDigit(input[pos++]);
            if (digit >= kBase) return Error("punycode: invalid digit");
            if (digit > (kMaxValue - i) / w) return Error("punycode: overflow");
            i += digit * w;
            const std::uint32_t t = threshold(k, bias);
            if (digit < t) break;
            if (w > kMaxValue / (kBase - t)) return Error("punycode: overflow");
            w *= kBase - t;
        }
        if (output.size() >= kPunycodeMaxCodePoints) return Error("punycode: text too long");
        const auto points = static_cast<std::uint32_t>(output.size() + 1);
        // points counts the code point about to be inserted. i then splits into how far n advances
        // (i / points) and the insert position (i % points). For "tda", i is 124 and points is 1,
        // so n becomes 128 + 124 = 252 at position 0.
        bias = adapt(i - oldI, points, oldI == 0);
        if (i / points > kMaxValue - n) return Error("punycode: overflow");
        n += i / points;
        i %= points;
        if (!isScalarValue(n)) return Error("punycode: invalid code point");
        output.insert(output.begin() + i, static_cast<char32_t>(n));
        ++i;
    }
    return output;
}

Result<std::u32string> decodeUtf8(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto lead = static_cast<unsigned char>(text[pos]);
        if (lead < 0x80) {
            out += lead;
            ++pos;
            continue;
        }
        std::size_t length = 0;
        char32_t cp = 0;
        char32_t minimum = 0;
        // Lead bytes 0x80–0xC1 and 0xF5 and above match no branch and are refused; overlong forms
        // that remain are caught by the minimum after assembly.
        if (lead >= 0xC2 && lead <= 0xDF) { length = 2; cp = lead & 0x1Fu; minimum = 0x80; }
        else if ((lead & 0xF0) == 0xE0) { length = 3; cp = lead & 0x0Fu; minimum = 0x800; }
        else if (lead >= 0xF0 && lead <= 0xF4) { length = 4; cp = lead & 0x07u; minimum = 0x10000; }
        else return Error("invalid UTF-8");
        // Checked before any continuation byte is read, so a sequence cut off at the end never
        // reads past the text.
        if (text.size() - pos < length) return Error("invalid UTF-8");
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[pos + k]);
            if ((next & 0xC0) != 0x80) return Error("invalid UTF-8");
            cp = (cp << 6) | (next & 0x3Fu);
        }
        if (cp < minimum || !isScalarValue(cp)) return Error("invalid UTF-8");
        out += cp;
        pos += length;
    }
    return out;
}

std::string encodeUtf8(std::u32string_view codePoints) {
    std::string out;
    out.reserve(codePoints.size());
    for (const char32_t cp : codePoints) appendUtf8(out, isScalarValue(cp) ? cp : U'\uFFFD');
    return out;
}

Result<std::string> idnaToASCII(std::string_view domain) {
    std::string out;
    out.reserve(domain.size());
    std::size_t start = 0;
    while (true) {
        const auto dot = domain.find('.', start);
        const auto label = domain.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        // The prefix matches in any letter case; the decoded code points are only a validity check
        // and are discarded, because the label is copied as typed.
        if (startsWithIgnoringAsciiCase(label, kAcePrefix)) {
            auto decoded = punycodeDecode(label.substr(kAcePrefix.size()));
            if (!decoded) return Error("idna: invalid \"xn--\" label: " + decoded.errorText());
            out += label;
        } else if (isAsciiText(label)) {
            out += label;
        } else {
            auto codePoints = decodeUtf8(label);
            if (!codePoints) return codePoints.error();
            auto encoded = punycodeEncode(*codePoints);
            if (!encoded) return encoded.error();
            out += kAcePrefix;
            out += *encoded;
        }
        if (dot == std::string_view::npos) return out;
        out += '.';
        start = dot + 1;
    }
}

}  // namespace korvante::store
