// Base64 in its four forms, percent-decoding, query escaping and the split of share-link URLs.
#include "common/base64.h"
#include "common/url.h"

#include <gtest/gtest.h>

namespace korvante {
namespace {

// Each vector is checked four ways: padded encode, strict padded decode, then unpadded encode and
// unpadded decode of the same text with its trailing '=' removed.
TEST(Base64, EncodesTheRfcVectorsInEveryForm) {
    const std::vector<std::pair<std::string, std::string>> vectors = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, encoded] : vectors) {
        EXPECT_EQ(base64::encode(plain), encoded);
        EXPECT_EQ(base64::decode(encoded, base64::Alphabet::Standard, true), plain) << encoded;
        // Stripping padding by hand gives the unpadded form: "Zg==" becomes "Zg" while "Zm9v"
        // stays as it is, so one table covers both padding modes.
        std::string unpadded = encoded;
        while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
        EXPECT_EQ(base64::encode(plain, base64::Alphabet::Standard, false), unpadded);
        EXPECT_EQ(base64::decode(unpadded, base64::Alphabet::Standard, false), plain) << unpadded;
    }
    // The expected outputs show these bytes encode to exactly the two characters in which the
    // standard and URL alphabets differ.
    EXPECT_EQ(base64::encode("\xfb\xff\xfe", base64::Alphabet::Standard), "+//+");
    EXPECT_EQ(base64::encode("\xfb\xff\xfe", base64::Alphabet::Url), "-__-");
}

// Decoding is strict for the chosen alphabet and padding mode. Missing, partial or unexpected
// padding, padding in the middle, whitespace, characters of the other alphabet and a single
// leftover character are each refused.
TEST(Base64, StrictDecodingPerForm) {
    struct Case {
        std::string text;
        base64::Alphabet alphabet;
        bool padded;
        bool ok;
    };
    const std::vector<Case> cases = {
        {"Zg", base64::Alphabet::Standard, true, false},    // padding missing
        {"Zg==", base64::Alphabet::Standard, false, false}, // padding where none is allowed
        {"Zg=", base64::Alphabet::Standard, true, false},
        {"Z===", base64::Alphabet::Standard, true, false},
        {"====", base64::Alphabet::Standard, true, false},
        {"Zg==Zg==", base64::Alphabet::Standard, true, false},
        {"Z", base64::Alphabet::Standard, false, false},    // a lone leftover character
        {"Zm9v YmFy", base64::Alphabet::Standard, true, false},
        {"-__-", base64::Alphabet::Standard, true, false},
        {"+//+", base64::Alphabet::Url, true, false},
        {"-__-", base64::Alphabet::Url, true, true},
        {"Zh==", base64::Alphabet::Standard, true, true},   // unused bits are not checked
    };
    // Only has_value is compared, so these cases pin acceptance or refusal, not the decoded bytes.
    for (const auto& c : cases)
        EXPECT_EQ(base64::decode(c.text, c.alphabet, c.padded).has_value(), c.ok) << c.text;
}

TEST(Base64, DecodeAnyTriesTheFourFormsInOrder) {
    EXPECT_EQ(base64::decodeAny("Zm8="), "fo");
    EXPECT_EQ(base64::decodeAny("Zm8"), "fo");
    EXPECT_EQ(base64::decodeAny("-__-"), "\xfb\xff\xfe");
    EXPECT_EQ(base64::decodeAny("-_8"), "\xfb\xff");
    EXPECT_EQ(base64::decodeAny("+/8="), "\xfb\xff");
    // '+' belongs only to the standard alphabet and '_' only to the URL one, so no single form
    // accepts this string.
    EXPECT_EQ(base64::decodeAny("+_8="), std::nullopt);  // mixed alphabets
    EXPECT_EQ(base64::decodeAny("!"), std::nullopt);
}

// queryUnescape turns '+' into a space and decodes percent escapes into raw bytes, while
// pathUnescape keeps '+' as it is. A '%' not followed by two hex digits makes the whole result
// nullopt.
TEST(Url, UnescapeAndQueryEscape) {
    EXPECT_EQ(url::queryUnescape("a+b%20c%2Fd%c3%a9"), "a b c/d\xc3\xa9");
    EXPECT_EQ(url::pathUnescape("a+b%20"), "a+b ");
    for (const auto* bad : {"%", "%4", "%zz", "a%g1"}) EXPECT_EQ(url::queryUnescape(bad), std::nullopt) << bad;
    // Letters, digits and "-_.~" pass through, a space becomes '+', and every other byte becomes
    // an uppercase percent escape, including each byte of a multibyte UTF-8 character.
    EXPECT_EQ(url::queryEscape("aZ09-_.~ {\"x\":1}/\xc3\xa9"), "aZ09-_.~+%7B%22x%22%3A1%7D%2F%C3%A9");
}

TEST(Url, ParseQueryKeepsOrderAndSkipsMalformedPairs) {
    // Empty pairs and pairs whose escapes fail are dropped. A key without '=' gets an empty value,
    // and a pair containing ';' is dropped instead of being split.
    const auto query = url::parseQuery("a=1&b=x+y&&c&a=2&bad=%zz&semi;colon=3&e=%3D");
    const url::Query expected = {{"a", "1"}, {"b", "x y"}, {"c", ""}, {"a", "2"}, {"e", "="}};
    EXPECT_EQ(query, expected);
    // queryValue returns the first value of a repeated key and compares names with case.
    EXPECT_EQ(url::queryValue(query, "a"), "1");
    EXPECT_EQ(url::queryValue(query, "A"), std::nullopt);
}

TEST(Url, SplitsShareLinks) {
    // The scheme is lowercased and the query starts at the first '?'. The fragment starts at the
    // next '#' and keeps any later '?' or '#'.
    auto parts = url::split("VLESS://user@host.test:443/p/a?type=ws&x=1#frag?#x");
    ASSERT_TRUE(parts);
    EXPECT_EQ(parts->scheme, "vless");
    EXPECT_EQ(parts->userinfo, "user");
    EXPECT_EQ(parts->hostport, "host.test:443");
    EXPECT_EQ(parts->path, "/p/a");
    EXPECT_EQ(parts->query, "type=ws&x=1");
    EXPECT_EQ(parts->fragment, "frag?#x");

    // The userinfo ends at the last '@', so it may itself contain '@'. Without '?' or '#', query
    // and fragment are absent rather than empty.
    auto bare = url::split("trojan://a@b@host:1");
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->userinfo, "a@b");
    EXPECT_EQ(bare->hostport, "host:1");
    EXPECT_FALSE(bare->query);
    EXPECT_FALSE(bare->fragment);

    // A link needs "://" after a non-empty scheme whose first character is not a digit.
    EXPECT_FALSE(url::split("no scheme"));
    EXPECT_FALSE(url::split("://host"));
    EXPECT_FALSE(url::split("1x://host"));
}

// Only strict host:port pairs split. The port must be plain decimal digits from 1 to 65535, a host
// containing colons must be bracketed, and brackets are accepted only around an IPv6 literal. The
// brackets are dropped from the returned host.
TEST(Url, SplitHostPort) {
    struct Case {
        std::string text;
        std::string host;
        int port;  // 0: refused
    };
    const std::vector<Case> cases = {
        {"host.test:443", "host.test", 443},
        {"192.0.2.1:1", "192.0.2.1", 1},
        {"[2001:db8::1]:65535", "2001:db8::1", 65535},
        {"host.test", "", 0},
        {"host.test:", "", 0},
        {":443", "", 0},
        {"host.test:0", "", 0},
        {"host.test:65536", "", 0},
        {"host.test:+443", "", 0},
        {"host.test:443 ", "", 0},
        {"2001:db8::1:443", "", 0},
        {"[2001:db8::1]", "", 0},
        {"[2001:db8::1]443", "", 0},
        {"[host.test]:443", "", 0},
        {"[]:443", "", 0},
    };
    for (const auto& c : cases) {
        const auto split = url::splitHostPort(c.text);
        if (c.port == 0) {
            EXPECT_FALSE(split) << c.text;
            continue;
        }
        ASSERT_TRUE(split) << c.text;
        EXPECT_EQ(split->host, c.host);
        EXPECT_EQ(split->port, c.port);
    }
}

}  // namespace
}  // namespace korvante
