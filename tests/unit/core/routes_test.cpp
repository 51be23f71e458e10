/*
 * Checks IPv4Routes, which turns a list of excluded CIDR ranges into the CIDR blocks covering
 * every other IPv4 address, along with the text-to-number conversion of single addresses. Each
 * expected list is the smallest cover, in ascending address order. A malformed entry anywhere in
 * the list fails the whole call with an error that names that entry.
 */
#include "core/routes.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/tables.h"

namespace korvante::core {
namespace {

using Blocks = std::vector<std::string>;

// A failed call is reported as a test failure and then yields an empty list, so the caller's
// comparison also fails instead of dereferencing an error.
Blocks routesOf(const Blocks& excluded) {
    auto routes = IPv4Routes(excluded);
    EXPECT_TRUE(routes.ok()) << routes.errorText();
    return routes ? *routes : Blocks{};
}

TEST(IPv4RoutesTest, ComplementsTheExcludedRanges) {
    struct Case {
        const char* name;
        Blocks excluded;
        Blocks expected;
    };
    const Blocks tenAlone{"0.0.0.0/5", "8.0.0.0/7", "11.0.0.0/8", "12.0.0.0/6",
                          "16.0.0.0/4", "32.0.0.0/3", "64.0.0.0/2", "128.0.0.0/1"};
    // Host bits below the prefix are masked off, and duplicates or ranges nested in others change
    // nothing. Excluding the single top address leaves one block for each prefix length from 1 to
    // 32.
    const Case cases[] = {
        {"nothing excluded", {}, {"0.0.0.0/0"}},
        {"everything excluded", {"0.0.0.0/0"}, {}},
        {"one range", {"10.0.0.0/8"}, tenAlone},
        {"host bits are ignored", {"10.1.2.3/8"}, tenAlone},
        {"duplicates and nested ranges", {"10.0.0.0/8", "10.0.0.0/8", "10.20.0.0/16"}, tenAlone},
        {"single address at the top", {"255.255.255.255/32"},
         {"0.0.0.0/1", "128.0.0.0/2", "192.0.0.0/3", "224.0.0.0/4", "240.0.0.0/5", "248.0.0.0/6", "252.0.0.0/7",
          "254.0.0.0/8", "255.0.0.0/9", "255.128.0.0/10", "255.192.0.0/11", "255.224.0.0/12", "255.240.0.0/13",
          "255.248.0.0/14", "255.252.0.0/15", "255.254.0.0/16", "255.255.0.0/17", "255.255.128.0/18",
          "255.255.192.0/19", "255.255.224.0/20", "255.255.240.0/21", "255.255.248.0/22", "255.255.252.0/23",
          "255.255.254.0/24", "255.255.255.0/25", "255.255.255.128/26", "255.255.255.192/27",
          "255.255.255.224/28", "255.255.255.240/29", "255.255.255.248/30", "255.255.255.252/31",
          "255.255.255.254/32"}},
        {"two halves", {"0.0.0.0/1", "128.0.0.0/1"}, {}},
        {"prefix zero with host bits", {"1.2.3.4/0"}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(routesOf(c.excluded), c.expected) << c.name;
}

// Worked out independently of the recursion: the minimal CIDR cover of the complement of the seven ranges.
TEST(IPv4RoutesTest, PrivateRangesGiveTheFortyFourTunnelBlocks) {
    const Blocks expected{
        "0.0.0.0/5",       "8.0.0.0/7",       "11.0.0.0/8",      "12.0.0.0/6",      "16.0.0.0/4",
        "32.0.0.0/3",      "64.0.0.0/3",      "96.0.0.0/4",      "112.0.0.0/5",     "120.0.0.0/6",
        "124.0.0.0/7",     "126.0.0.0/8",     "128.0.0.0/3",     "160.0.0.0/5",     "168.0.0.0/8",
        "169.0.0.0/9",     "169.128.0.0/10",  "169.192.0.0/11",  "169.224.0.0/12",  "169.240.0.0/13",
        "169.248.0.0/14",  "169.252.0.0/15",  "169.255.0.0/16",  "170.0.0.0/7",     "172.0.0.0/12",
        "172.32.0.0/11",   "172.64.0.0/10",   "172.128.0.0/9",   "173.0.0.0/8",     "174.0.0.0/7",
        "176.0.0.0/4",     "192.0.0.0/9",     "192.128.0.0/11",  "192.160.0.0/13",  "192.169.0.0/16",
        "192.170.0.0/15",  "192.172.0.0/14",  "192.176.0.0/12",  "192.192.0.0/10",  "193.0.0.0/8",
        "194.0.0.0/7",     "196.0.0.0/6",     "200.0.0.0/5",     "208.0.0.0/4",
    };
    EXPECT_EQ(routesOf(privateIPv4()), expected);
}

TEST(IPv4RoutesTest, RejectsMalformedEntries) {
    // Each bad entry follows a valid one, so a single bad entry fails the whole call. Prefixes
    // must be plain decimal with no sign, space or leading zeros, and a huge prefix is refused
    // rather than wrapped.
    const char* inputs[] = {
        "",            "10.0.0.0",     "10.0.0.0/",    "10.0.0.0/33",  "10.0.0.0/-1", "10.0.0.0/8x",
        "10.0.0.0/ 8", "10.0.0.0/0033", "10.0.0/8",     "10.0.0.0.0/8", "10.0.0.256/8", "a.b.c.d/8",
        "10..0.0/8",   ".10.0.0/8",    "10.0.0.0./8",  " 10.0.0.0/8",  "+10.0.0.0/8", "10.0.0.0/8/8",
        "1000.0.0.0/8", "10.0.0.0/99999999999999999999",
    };
    for (const char* input : inputs) {
        auto routes = IPv4Routes({"192.168.0.0/16", input});
        ASSERT_FALSE(routes.ok()) << input;
        EXPECT_EQ(routes.errorText(), std::string("invalid CIDR address: ") + input);
    }
}

TEST(IPv4AddressTest, ConvertsBetweenTextAndValue) {
    struct Case {
        const char* text;
        std::uint32_t value;
    };
    const Case cases[] = {
        {"0.0.0.0", 0}, {"255.255.255.255", 0xFFFFFFFFu}, {"10.1.2.3", 0x0A010203u}, {"192.168.0.1", 0xC0A80001u},
    };
    for (const auto& c : cases) {
        auto value = ipToUint(c.text);
        ASSERT_TRUE(value.ok()) << c.text;
        EXPECT_EQ(*value, c.value) << c.text;
        EXPECT_EQ(uintToIP(c.value), c.text);
    }
    // Leading zeros are read as decimal, never as octal.
    auto padded = ipToUint("010.001.000.009");
    ASSERT_TRUE(padded.ok());
    EXPECT_EQ(uintToIP(*padded), "10.1.0.9");

    // Three or five parts, an octet over 255, a sign, hex digits, trailing spaces and empty parts
    // are all refused.
    for (const char* bad : {"", "1.2.3", "1.2.3.4.5", "1.2.3.256", "1.2.3.-4", "1.2.3.4 ", "1.2.3.0x4", "1..3.4"})
        EXPECT_FALSE(ipToUint(bad).ok()) << bad;
}

}  // namespace
}  // namespace korvante::core
