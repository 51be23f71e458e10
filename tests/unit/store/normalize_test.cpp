#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "store/normalize.h"
#include "store/punycode.h"

using namespace korvante;
using namespace korvante::store;

namespace {

constexpr auto npos = std::string_view::npos;

struct TextCase {
    std::string input;
    std::string expected;
};

std::string repeat(std::string_view unit, std::size_t times) {
    std::string out;
    out.reserve(unit.size() * times);
    for (std::size_t i = 0; i < times; ++i) out += unit;
    return out;
}

}  // namespace

TEST(NormalizeCIDR, IPv4) {
    const std::vector<TextCase> cases = {
        {"192.168.1.1", "192.168.1.1/32"},
        {"192.168.001.010/24", "192.168.1.10/24"},
        {"000.0.0.000/0", "0.0.0.0/0"},
        {"10.1.2.3/8", "10.1.2.3/8"},  // host bits are kept
        {"10.0.0.0/08", "10.0.0.0/8"},
        {"255.255.255.255/32", "255.255.255.255/32"},
        {" \t10.0.0.0/8\u00a0\u3000", "10.0.0.0/8"},  // Unicode white space at both ends
        {"10.0.0.0/33", ""},
        {"256.1.1.1", ""},
        {"1.2.3.999", ""},
        {"10.0.0.0/", ""},
        {"10.0.0.0/008", ""},  // at most two prefix digits
        {"1.2.3", ""},
        {"1.2.3.4.5", ""},
        {"1234.1.1.1", ""},
        {"1.2.3.4 /24", ""},
        {"10.0.0.1:80", ""},
        {"\u0661.\u0662.\u0663.\u0664", ""},  // only ASCII digits count
        {"", ""},
        {"   ", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(NormalizeCIDR(c.input), c.expected) << "input: " << c.input;
}

TEST(NormalizeCIDR, IPv6KeepsTheAddressAsTyped) {
    const std::vector<TextCase> cases = {
        {"::1", "::1/128"},
        {"2001:DB8::/32", "2001:DB8::/32"},
        {"::/0", "::/0"},
        {"::", "::/128"},
        {"::ffff:10.0.0.1", "::ffff:10.0.0.1/128"},
        {"::1.2.3.4", "::1.2.3.4/128"},
        {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:1.2.3.4/128"},
        {"1:2:3:4:5::1.2.3.4/96", "1:2:3:4:5::1.2.3.4/96"},
        {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8/128"},
        {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7::/128"},
        {"::2:3:4:5:6:7:8", "::2:3:4:5:6:7:8/128"},
        {"2001:0db8:0000::0001/064", "2001:0db8:0000::0001/64"},
        {"2001:db8::/0128", "2001:db8::/128"},
        {"fe80::1%eth0/64", "fe80::1%eth0/64"},
        {"fe80::1%12", "fe80::1%12/128"},
        {" 2001:db8::1/48 ", "2001:db8::1/48"},
    };
    for (const auto& c : cases) EXPECT_EQ(NormalizeCIDR(c.input), c.expected) << "input: " << c.input;
}

TEST(NormalizeCIDR, RefusesInvalidIPv6) {
    const std::vector<std::string> cases = {
        "2001:db8::/129", "2001:db8::/", "2001:db8::/12/3", "::1/+1", "::1/-0", "::1/ 64",
        "1:2:3:4:5:6:7:8:9", "1:2:3:4:5:6:7", "1:2:3:4:5:6:7:8::", "::1:2:3:4:5:6:7:8", "1:2:3:4::5:6:7:8",
        "1::2::3", ":::", ":1::", "1::2:", "1:", ":", "12345::", "g::", "1:2:3:4:5:6:7:8%",
        "::ffff:010.0.0.1", "::ffff:256.0.0.1", "::1.2.3", "::1.2.3.4.5", "::1.2.3.4:5",
        "1:2:3:4:5:6:7:1.2.3.4", "1:2:3:4:5:1.2.3.4", "1:2:3:4:5:6::1.2.3.4",
        "[::1]", "[::1]:443", "%eth0", "::1 1", "fe80::1%/64",
    };
    for (const auto& c : cases) EXPECT_EQ(NormalizeCIDR(c), "") << "input: " << c;
}

TEST(NormalizeDomain, StripsTheDecorationsOfAnAddress) {
    const std::vector<TextCase> cases = {
        {"https://User:Pass@WWW.Example.COM:8443/path/to?q=1", "www.example.com"},
        {"Example.COM", "example.com"},
        {"www.example.com", "www.example.com"},  // a leading www label stays
        {"*.example.com", "example.com"},
        {"*.*.example.com", ""},  // the wildcard is dropped once
        {"..example.com..", "example.com"},
        {"example.com.", "example.com"},
        {"mail.example.com:25", "mail.example.com"},
        {"example.com?x=1", "example.com"},
        {"a@b@example.com", "example.com"},              // up to the last "@"
        {"http://example.com/@evil.example", "example.com"},  // the path goes before the user part
        {"ftp://files.example.org?from=x@y", "files.example.org"},
        {"\u3000example.com\u2003", "example.com"},
        {"123.com", "123.com"},
        {"a-b.c-d.example", "a-b.c-d.example"},
    };
    for (const auto& c : cases) EXPECT_EQ(NormalizeDomain(c.input), c.expected) << "input: " << c.input;
}

TEST(NormalizeDomain, RefusesWhatIsNotADomainName) {
    const std::vector<std::string> cases = {
        "", "localhost", "-bad.com", "bad-.com", "under_score.com", "a..b.com", "example.com#top",
        "a:b:c.com",            // two colons: not a port
        "123.456", "1.2.3.4",   // no letter; an IPv4 address
        "1.2.3.4:80", "10.0.0.0/8",
        "[::1]:443", "[2001:db8::1]:8080", "::1",
        "exa mple.com", "\xff.com", "example.c\xc3",  // invalid UTF-8
        "*.", "...", "http://", "user@",
    };
    for (const auto& c : cases) EXPECT_EQ(NormalizeDomain(c), "") << "input: " << c;
}

TEST(NormalizeDomain, LengthLimits) {
    const std::string label63(63, 'a');
    EXPECT_EQ(NormalizeDomain(label63 + ".com"), label63 + ".com");
    EXPECT_EQ(NormalizeDomain(label63 + "b.com"), "");

    // 3 * 63 + 61 characters and 3 dots: exactly 253.
    const std::string longest = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'c');
    ASSERT_EQ(longest.size(), 253u);
    EXPECT_EQ(NormalizeDomain(longest), longest);
    EXPECT_EQ(NormalizeDomain(longest + "c"), "");
    EXPECT_EQ(NormalizeDomain("https://" + longest + ":443/"), longest);

    // 30 code points, but the Punycode form of the label has 72 characters.
    std::u32string spread;
    for (char32_t i = 0; i < 30; ++i) spread += char32_t{0x4E00} + 37 * i;
    EXPECT_EQ(NormalizeDomain(encodeUtf8(spread) + ".com"), "");
}

TEST(NormalizeDomain, NonAsciiLabelsBecomePunycode) {
    const std::vector<TextCase> cases = {
        {"пример.рф", "xn--e1afmkfd.xn--p1ai"},
        {"ПРИМЕР.РФ", "xn--e1afmkfd.xn--p1ai"},
        {"https://Пример.РФ:443/путь?к=1", "xn--e1afmkfd.xn--p1ai"},
        {"*.испытание.пример.рф", "xn--80akhbyknj4f.xn--e1afmkfd.xn--p1ai"},
        {"www.пример.com", "www.xn--e1afmkfd.com"},
        {"Bücher.DE", "xn--bcher-kva.de"},
        {"ΚΌΣΜΟΣ.gr", "xn--vxaejoc4c.gr"},  // letter by letter: the final capital sigma becomes "σ"
        {"ελλάδα.gr", "xn--hxakic4aa.gr"},
        {"xn--e1afmkfd.xn--p1ai", "xn--e1afmkfd.xn--p1ai"},
        {"XN--E1AFMKFD.XN--P1AI", "xn--e1afmkfd.xn--p1ai"},
        {"xn--bcher-kva.de", "xn--bcher-kva.de"},
    };
    for (const auto& c : cases) EXPECT_EQ(NormalizeDomain(c.input), c.expected) << "input: " << c.input;
}

TEST(NormalizeDomain, RefusesInvalidPunycodeLabels) {
    const std::vector<std::string> cases = {
        "xn--zz.com",           // truncated number
        "xn---abc.com",         // delimiter with nothing before it
        "xn--99999999999.com",  // overflow
        "xn--en32g.com",        // decodes above U+10FFFF
        "xn--ib9b.com",         // decodes to a surrogate
        "www.xn--zz.example",
    };
    for (const auto& c : cases) EXPECT_EQ(NormalizeDomain(c), "") << "input: " << c;
}

TEST(NormalizeApp, Cases) {
    const std::vector<TextCase> cases = {
        {"\"C:\\Program Files\\Mozilla Firefox\\FIREFOX.EXE\"", "firefox.exe"},
        {"  \"C:/Games/Steam/steam.exe\"  ", "steam.exe"},
        {"\" app.exe \"", "app.exe"},
        {"Telegram", "telegram.exe"},
        {"CHROME.EXE", "chrome.exe"},
        {"Chrome.Exe", "chrome.exe"},
        {"my app.exe", "my app.exe"},
        {"a.b.exe", "a.b.exe"},
        {"ПРОГРАММА.EXE", "программа.exe"},
        {"C:\\Tools\\Ünïcödé", "ünïcödé.exe"},
        {"setup.msi", ""},
        {"x.exe.lnk", ""},
        {"name.", ""},
        {"C:\\Program Files\\", ""},
        {"C:/", ""},
        {".exe", ""},
        {".EXE", ""},
        {"", ""},
        {"\"\"", ""},
        {"  ", ""},
        {"C:app.exe", ""},
        {"bad|name.exe", ""},
        {"what?.exe", ""},
        {"star*.exe", ""},
        {"<a>.exe", ""},
        {"\xff.exe", ""},  // invalid UTF-8
    };
    for (const auto& c : cases) EXPECT_EQ(NormalizeApp(c.input), c.expected) << "input: " << c.input;
}

// Lower-casing covers the scripts users type, not only ASCII; a program name shows it directly.
TEST(NormalizeApp, LowerCasesUnicodeLetters) {
    const std::vector<TextCase> pairs = {
        {"ÀÉÎÕÜ", "àéîõü"}, {"ØÞ", "øþ"}, {"×ß", "×ß"},                       // Latin-1
        {"ĀĂĄĆŁŃŊŒŠŸŹŽ", "āăąćłńŋœšÿźž"}, {"İ", "i"},                        // Latin Extended-A
        {"ƁƏƓƷǄǅǇǊǞȀȺɌ", "ɓəɠʒǆǆǉǌǟȁⱥɍ"},                                    // Latin Extended-B
        {"ẞẠỸ", "ßạỹ"},                                                     // Latin Extended Additional
        {"ΆΑΒΓΔΣΩΪ", "άαβγδσωϊ"}, {"ϴϏ", "θϗ"},                              // Greek
        {"ЁЂЄІЇЈЉЊЋЌЎЏ", "ёђєіїјљњћќўџ"}, {"АБВГДЕЖЗИЙЯ", "абвгдежзийя"},     // Cyrillic
        {"ѢѴҐҒӀӁӐԀԮ", "ѣѵґғӏӂӑԁԯ"},
        {"ԱՖ", "աֆ"}, {"ＡＺ", "ａｚ"}, {"Ⅻ", "ⅻ"},
    };
    for (const auto& p : pairs)
        EXPECT_EQ(NormalizeApp("X" + p.input + ".EXE"), "x" + p.expected + ".exe") << "input: " << p.input;
}

TEST(IsUUID, Cases) {
    const struct {
        std::string input;
        bool expected;
    } cases[] = {
        {"123e4567-e89b-12d3-a456-426614174000", true},
        {"  123e4567-e89b-12d3-a456-426614174000 \n", true},
        {"123E4567-E89B-12D3-A456-42661417400F", true},
        {"{123e4567-e89b-12d3-a456-426614174000}", false},
        {"123e4567-e89b-12d3-426614174000", false},
        {"123e4567-e89b-12d3-a456-42661417400g", false},
        {"123e4567e89b12d3a456426614174000", false},
        {"123e4567-e89b-12d3-a456-4266141740000", false},
        {"123e4567-e89b-12d3-a456_426614174000", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(IsUUID(c.input), c.expected) << "input: " << c.input;
}

TEST(VlessLinkPrefix, MatchesSchemeAndUserPart) {
    const struct {
        std::string link;
        std::size_t expected;
    } cases[] = {
        {"vless://old-key@host.example:443?type=tcp#name", 16},
        {"VLESS://user:pw@h", 16},
        {"vless://@host", 9},
        {"vless://host.example:443", 8},
        {"vless://host/path@x", 8},   // "@" after the path does not end a user part
        {"vless://host?x=a@b", 8},
        {"vless://host#a@b", 8},
        {"vless://", 8},
        {"vle\xC5\xBFs://k@h", 11},    // U+017F folds to "s" under case-insensitive matching
        {"vmess://key@host", npos},
        {" vless://key@host", npos},
        {"vless:/key@host", npos},
        {"vles", npos},
        {"", npos},
    };
    for (const auto& c : cases) EXPECT_EQ(vlessLinkPrefixLength(c.link), c.expected) << "link: " << c.link;

    const std::string link = "vless://old@host.example:443?security=reality#Name";
    EXPECT_EQ("vless://NEW@" + link.substr(vlessLinkPrefixLength(link)),
              "vless://NEW@host.example:443?security=reality#Name");
}

// Samples of RFC 3492, section 7.1. `encoded` is what the encoder writes (digits in lower case); `annotated`,
// when set, is the sample's own text with upper-case digits, which decodes the same.
TEST(Punycode, RfcSamples) {
    const struct {
        const char* name;
        std::u32string text;
        std::string encoded;
        std::string annotated;
    } samples[] = {
        {"(A) Arabic (Egyptian)",
         U"\u0644\u064A\u0647\u0645\u0627\u0628\u062A\u0643\u0644\u0645\u0648\u0634\u0639\u0631\u0628\u064A\u061F",
         "egbpdaj6bu4bxfgehfvwxn", ""},
        {"(B) Chinese (simplified)", U"\u4ED6\u4EEC\u4E3A\u4EC0\u4E48\u4E0D\u8BF4\u4E2D\u6587",
         "ihqwcrb4cv8a8dqg056pqjye", ""},
        {"(C) Chinese (traditional)", U"\u4ED6\u5011\u7232\u4EC0\u9EBD\u4E0D\u8AAA\u4E2D\u6587",
         "ihqwctvzc91f659drss3x8bo0yb", ""},
        {"(D) Czech", U"Pro\u010Dprost\u011Bnemluv\u00ED\u010Desky", "Proprostnemluvesky-uyb24dma41a", ""},
        {"(E) Hebrew",
         U"\u05DC\u05DE\u05D4\u05D4\u05DD\u05E4\u05E9\u05D5\u05D8\u05DC\u05D0\u05DE\u05D3\u05D1\u05E8\u05D9\u05DD"
         U"\u05E2\u05D1\u05E8\u05D9\u05EA",
         "4dbcagdahymbxekheh6e0a7fei0b", ""},
        {"(G) Japanese",
         U"\u306A\u305C\u307F\u3093\u306A\u65E5\u672C\u8A9E\u3092\u8A71\u3057\u3066\u304F\u308C\u306A\u3044\u306E"
         U"\u304B",
         "n8jok5ay5dzabd5bym9f0cm5685rrjetr6pdxa", ""},
        {"(I) Russian", U"почемужеонинеговорятпорусски", "b1abfaaepdrnnbgefbadotcwatmq2g4l",
         "b1abfaaepdrnnbgefbaDotcwatmq2g4l"},
        {"(J) Spanish", U"Porqu\u00E9nopuedensimplementehablarenEspa\u00F1ol",
         "PorqunopuedensimplementehablarenEspaol-fmd56a", ""},
        {"(L) 3<nen>B<gumi><kinpachi><sensei>", U"3\u5E74B\u7D44\u91D1\u516B\u5148\u751F",
         "3B-ww4c5e180e575a65lsy2b", ""},
        {"(M) <amuro><namie>-with-SUPER-MONKEYS", U"\u5B89\u5BA4\u5948\u7F8E\u6075-with-SUPER-MONKEYS",
         "-with-SUPER-MONKEYS-pc58ag80a8qai00g7n9n", ""},
        {"(O) <hitotsu><yane><no><shita>2", U"\u3072\u3068\u3064\u5C4B\u6839\u306E\u4E0B2", "2-u9tlzr9756bt3uc0v",
         ""},
        {"(S) -> $1.00 <-", U"-> $1.00 <-", "-> $1.00 <--", ""},
    };
    for (const auto& s : samples) {
        SCOPED_TRACE(s.name);
        auto encoded = punycodeEncode(s.text);
        ASSERT_TRUE(encoded.ok()) << encoded.errorText();
        EXPECT_EQ(*encoded, s.encoded);
        auto decoded = punycodeDecode(s.encoded);
        ASSERT_TRUE(decoded.ok()) << decoded.errorText();
        EXPECT_TRUE(*decoded == s.text);
        if (!s.annotated.empty()) {
            auto fromAnnotated = punycodeDecode(s.annotated);
            ASSERT_TRUE(fromAnnotated.ok()) << fromAnnotated.errorText();
            EXPECT_TRUE(*fromAnnotated == s.text);
        }
    }
}

TEST(Punycode, EdgeValues) {
    EXPECT_EQ(*punycodeEncode(U""), "");
    EXPECT_TRUE(punycodeDecode("")->empty());
    EXPECT_EQ(*punycodeEncode(U"abc"), "abc-");
    EXPECT_TRUE(*punycodeDecode("abc-") == U"abc");
    EXPECT_EQ(*punycodeEncode(U"\U0010FFFF"), "dn32g");
    EXPECT_TRUE(*punycodeDecode("dn32g") == U"\U0010FFFF");
    EXPECT_TRUE(*punycodeDecode("DN32G") == U"\U0010FFFF");

    const std::u32string longest(kPunycodeMaxCodePoints, U'\u00E9');
    auto encoded = punycodeEncode(longest);
    ASSERT_TRUE(encoded.ok()) << encoded.errorText();
    auto decoded = punycodeDecode(*encoded);
    ASSERT_TRUE(decoded.ok()) << decoded.errorText();
    EXPECT_TRUE(*decoded == longest);
}

TEST(Punycode, EncodeRefusesWhatIsNotUnicodeText) {
    EXPECT_FALSE(punycodeEncode(std::u32string{U'a', char32_t{0xD800}}).ok());
    EXPECT_FALSE(punycodeEncode(std::u32string(1, char32_t{0x110000})).ok());
    EXPECT_FALSE(punycodeEncode(std::u32string(1, char32_t{0xFFFFFFFF})).ok());
    EXPECT_FALSE(punycodeEncode(std::u32string(kPunycodeMaxCodePoints + 1, U'a')).ok());
}

TEST(Punycode, DecodeRefusesInvalidInput) {
    const std::vector<std::string> cases = {
        "zz",                                  // truncated number
        "-abc",                                // a delimiter with no basic text before it
        "-",
        "a!",                                  // not a digit
        "abc-d_",
        "\xC3\xA9-a",                          // non-basic text before the delimiter
        "ab\xC3\xA9",
        "99999999999",                         // overflow of the number
        "zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz9",
        "en32g",                               // above U+10FFFF
        "ib9b",                                // a surrogate
        repeat("a", kPunycodeMaxCodePoints + 1),  // each digit "a" inserts one code point
        repeat("x", kPunycodeMaxCodePoints + 1) + "-a",
    };
    for (const auto& c : cases) EXPECT_FALSE(punycodeDecode(c).ok()) << "input: " << c.substr(0, 40);
}

TEST(Utf8, StrictDecoding) {
    auto decoded = decodeUtf8("a\u00E9\u20AC\U0001F600");
    ASSERT_TRUE(decoded.ok());
    EXPECT_TRUE(*decoded == U"a\u00E9\u20AC\U0001F600");
    EXPECT_EQ(encodeUtf8(*decoded), "a\u00E9\u20AC\U0001F600");

    const std::vector<std::string> invalid = {
        "\xC0\x80",          // overlong NUL
        "\xE0\x80\xAF",      // overlong "/"
        "\xED\xA0\x80",      // surrogate
        "\xF4\x90\x80\x80",  // above U+10FFFF
        "\xE2\x82",          // truncated
        "\x80",              // stray continuation byte
        "\xF8\x88\x80\x80\x80",
    };
    for (const auto& text : invalid) EXPECT_FALSE(decodeUtf8(text).ok());
}

TEST(IdnaToASCII, ConvertsOnlyNonAsciiLabels) {
    EXPECT_EQ(*idnaToASCII("bücher.example"), "xn--bcher-kva.example");
    EXPECT_EQ(*idnaToASCII("Under_Score..x"), "Under_Score..x");  // no validation of ASCII labels
    EXPECT_EQ(*idnaToASCII("XN--BCHER-KVA.example"), "XN--BCHER-KVA.example");
    EXPECT_FALSE(idnaToASCII("xn--zz.example").ok());
    EXPECT_FALSE(idnaToASCII("xn--b\xC3\xBC.example").ok());
    EXPECT_FALSE(idnaToASCII("b\xFF.example").ok());
}

// Long hostile texts must come back promptly: every scanner is linear and Punycode never sees more than a label.
TEST(Normalizers, HostileInputsOfTenThousandCharacters) {
    const std::size_t n = 10000;
    const std::vector<std::string> inputs = {
        repeat("1", n), repeat(":", n), repeat("1:", n / 2), "::" + repeat("1:", n / 2), repeat("1.", n / 2),
        repeat("%", n), repeat("/", n), repeat("a.", n / 2), repeat("a", n), repeat("a-", n / 2),
        repeat("\u00E9", n), repeat("\u00E9.", n / 2), "xn--" + repeat("9", n), "xn--" + repeat("a", n),
        repeat("xn--a.", n / 6), repeat("@", n), repeat("*.", n / 2), repeat("\"", n), repeat("\\", n),
        repeat("0", n), repeat("-", n), repeat("://", n / 3), repeat("\u3000", n), repeat("\xff", n),
        "vless://" + repeat("a", n), "vless://" + repeat("a", n) + "@",
    };
    for (const auto& input : inputs) {
        SCOPED_TRACE(input.substr(0, 16));
        EXPECT_EQ(NormalizeCIDR(input), "");
        EXPECT_EQ(NormalizeDomain(input), "");
        EXPECT_FALSE(IsUUID(input));
        (void)NormalizeApp(input);
        (void)vlessLinkPrefixLength(input);
    }
    EXPECT_EQ(NormalizeApp(repeat("a", n)), repeat("a", n) + ".exe");  // the pattern has no length limit
    EXPECT_EQ(NormalizeApp(repeat("\\", n)), "");
    EXPECT_EQ(NormalizeApp(repeat("\"", n)), "");
    EXPECT_EQ(NormalizeApp(repeat("a", n) + ".ex"), "");
    EXPECT_EQ(NormalizeApp(repeat("\u00C9", n)), repeat("\u00E9", n) + ".exe");
    EXPECT_EQ(vlessLinkPrefixLength("vless://" + repeat("a", n)), 8u);
    EXPECT_EQ(vlessLinkPrefixLength("vless://" + repeat("a", n) + "@"), n + 9);

    EXPECT_FALSE(punycodeDecode(repeat("9", n)).ok());
    EXPECT_FALSE(punycodeDecode(repeat("a", n)).ok());
    EXPECT_FALSE(punycodeDecode(repeat("b", n) + "-" + repeat("a", n)).ok());
    std::u32string distinct;
    for (char32_t cp = 0x4E00; distinct.size() < n; ++cp) distinct += cp;
    EXPECT_FALSE(punycodeEncode(distinct).ok());
    EXPECT_FALSE(idnaToASCII(repeat("\u00E9", n)).ok());
}
