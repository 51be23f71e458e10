// The pure parts of network probing: the choice of the physical interface among default routes, the direct
// resolver list, and DNS messages.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/dns.h"
#include "core/probe.h"
#include "probe_servers.h"

namespace korvante::core {
namespace {

using platform::DefaultRoute;

// Passing known=false also clears the name and forces interfaceUp to false, so such a row carries
// no usable interface data.
DefaultRoute route(std::uint32_t index, const std::string& name, std::uint32_t metric,
                   std::optional<std::uint32_t> interfaceMetric = std::nullopt, bool up = true, bool known = true) {
    DefaultRoute row;
    row.interfaceIndex = index;
    row.routeMetric = metric;
    row.interfaceKnown = known;
    row.interfaceName = known ? name : "";
    row.interfaceUp = known && up;
    row.interfaceMetric = interfaceMetric;
    return row;
}

TEST(SelectPhysicalInterface, ChoosesTheCheapestUsableDefaultRoute) {
    struct Case {
        const char* name;
        std::vector<DefaultRoute> routes;
        std::optional<std::uint32_t> expected;
    };
    // A route costs its route metric plus its interface metric, with a missing interface metric
    // counted as 0. The lowest cost wins and a tie keeps the earlier route. For example, 10+50=60
    // loses to 30+20=50, and 40+5=45 loses to 42+0=42.
    const Case cases[] = {
        {"no default route", {}, std::nullopt},
        {"one route", {route(7, "Ethernet", 25, 10)}, 7},
        {"route and interface metrics add up",
         {route(3, "Ethernet", 10, 50), route(4, "Wi-Fi", 30, 20)}, 4},
        {"an unreadable interface metric counts as nothing", {route(3, "Ethernet", 40, 5), route(4, "Wi-Fi", 42)}, 4},
        {"equal cost keeps the earlier route", {route(5, "Wi-Fi", 20, 30), route(6, "Ethernet", 40, 10)}, 5},
        {"the tunnel's adapter is skipped even when cheapest",
         {route(9, "KORVANTE-VPN", 0, 0), route(2, "Ethernet", 35, 25)}, 2},
        {"only the exact tunnel name is skipped",
         {route(9, "korvante-vpn", 0, 0), route(8, "KORVANTE-VPN 2", 1, 0), route(2, "Ethernet", 35, 25)}, 9},
        {"a down interface is skipped", {route(3, "Ethernet", 1, 1, false), route(4, "Wi-Fi", 50, 50)}, 4},
        {"an interface that cannot be read is skipped",
         {route(3, "", 1, 1, true, false), route(4, "Wi-Fi", 50, 50)}, 4},
        {"nothing usable", {route(9, "KORVANTE-VPN", 0, 0), route(3, "Ethernet", 1, 1, false)}, std::nullopt},
        // Added in 32 bits the first cost would wrap around to 0 and win.
        {"costs do not wrap around", {route(1, "Ethernet", 0xFFFFFFFFu, 1), route(2, "Wi-Fi", 5, 5)}, 2},
        {"the largest metrics still compare", {route(1, "Ethernet", 0xFFFFFFFFu, 0xFFFFFFFFu), route(2, "Wi-Fi", 0xFFFFFFFFu, 0xFFFFFFFEu)}, 2},
    };
    // Rows are skipped when the interface is down, unreadable or named exactly KORVANTE-VPN. The
    // lowercase name and KORVANTE-VPN 2 still count, so index 9 wins at cost 0. The last two cases
    // need the sum held in more than 32 bits, because 0xFFFFFFFF+0xFFFFFFFE is one less than
    // 0xFFFFFFFF+0xFFFFFFFF.
    for (const auto& c : cases) EXPECT_EQ(selectPhysicalInterface(c.routes), c.expected) << c.name;
}

TEST(DirectResolvers, AreTheFirstServersOfYandexCloudflareAndGoogle) {
    // The list is compared position by position, so order matters, and every server uses port 53.
    const auto servers = directResolvers();
    ASSERT_EQ(servers.size(), 3u);
    const char* expected[] = {"77.88.8.8", "1.1.1.1", "8.8.8.8"};
    for (std::size_t i = 0; i < servers.size(); ++i) {
        EXPECT_EQ(servers[i].address, expected[i]);
        EXPECT_EQ(servers[i].port, 53);
    }
}

TEST(DnsQueryName, NormalisesAndRefuses) {
    struct Case {
        const char* host;
        const char* expected;  // nullptr: refused
    };
    // The 64 a's exceed the 63-byte label limit. Four labels of 63, 63, 63 and 62 characters plus
    // three dots make 254 characters, one more than a name may have.
    const std::string longLabel(64, 'a');
    const std::string longName = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') +
                                 "." + std::string(62, 'd');  // 254 characters
    // A trailing dot is dropped and letters are lowered, while underscores and hyphens stay. A
    // non-ASCII label comes back in its xn-- form. Empty names, a lone dot, empty labels, spaces,
    // slashes and overlong labels or names are refused.
    const Case cases[] = {
        {"Probe.Example.", "probe.example"},
        {"_srv.host-1.example", "_srv.host-1.example"},
        {"\xD0\xBF\xD1\x80\xD0\xB8\xD0\xBC\xD0\xB5\xD1\x80.example", "xn--e1afmkfd.example"},
        {"", nullptr},
        {".", nullptr},
        {"a..example", nullptr},
        {"bad host.example", nullptr},
        {"bad/host", nullptr},
        {longLabel.c_str(), nullptr},
        {longName.c_str(), nullptr},
    };
    for (const auto& c : cases) {
        auto name = dns::queryName(c.host);
        if (c.expected == nullptr) {
            EXPECT_FALSE(name) << c.host;
        } else {
            ASSERT_TRUE(name) << c.host << ": " << name.errorText();
            EXPECT_EQ(*name, c.expected);
        }
    }
}

TEST(DnsQuery, IsOneRecursiveQuestionForTheARecord) {
    // The expected bytes contain NULs, so the string is built with an explicit length of 23.
    // Without that length, construction would stop at the first zero byte.
    const std::string query = dns::buildQuery(0xBEEF, "ya.ru");
    const std::string expected("\xBE\xEF\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00\x02ya\x02ru\x00\x00\x01\x00\x01", 23);
    EXPECT_EQ(query, expected);
}

// Message pieces for hand-made replies.
std::string u16(unsigned value) { return {static_cast<char>(value >> 8), static_cast<char>(value & 0xFF)}; }
// The header is twelve bytes: id, flags, question count, answer count, then zero authority and
// additional counts. u16 writes each value high byte first.
std::string header(unsigned id, unsigned flags, unsigned questions, unsigned answers) {
    return u16(id) + u16(flags) + u16(questions) + u16(answers) + u16(0) + u16(0);
}
std::string wireName(const std::string& name) {
    std::string out;
    for (const auto& label : split(name, '.')) out += static_cast<char>(label.size()) + label;
    return out + std::string(1, '\0');
}
std::string question(const std::string& name) { return wireName(name) + u16(1) + u16(1); }
// The owner is passed already encoded, so it may be a full name or a compression pointer. Class is
// 1, the TTL is written as the halves 0 and 300, and the length is taken from data.
std::string record(const std::string& owner, unsigned type, const std::string& data) {
    return owner + u16(type) + u16(1) + u16(0) + u16(300) + u16(static_cast<unsigned>(data.size())) + data;
}
std::string address(unsigned a, unsigned b, unsigned c, unsigned d) {
    return {static_cast<char>(a), static_cast<char>(b), static_cast<char>(c), static_cast<char>(d)};
}
// This is a compression pointer to offset 12, where question() begins right after the twelve-byte
// header.
const std::string kPointerToQuestion("\xC0\x0C", 2);

TEST(DnsReply, ReadsAddressesOfTheNameAndItsAliases) {
    const std::string name = "www.example";
    // www.example is an alias of edge.cdn.example (written with a pointer into the CNAME's data), which has
    // two addresses; a record for an unrelated name and an AAAA-sized record must be ignored.
    std::string message = header(7, 0x8180, 1, 6) + question(name);
    // The CNAME's data starts 12 bytes into its record: a 2-byte pointer owner, then type, class,
    // TTL and length. The header is 12 bytes and the question 17, so 29+12=41, which still fits
    // the one-byte offset that edge uses.
    const std::size_t cnameData = message.size() + 12;
    message += record(kPointerToQuestion, 5, wireName("edge.cdn.example"));
    const std::string edge(std::string("\xC0", 1) + static_cast<char>(cnameData));
    message += record(edge, 1, address(192, 0, 2, 10));
    message += record(wireName("other.example"), 1, address(203, 0, 113, 1));
    message += record(edge, 1, address(192, 0, 2, 11));
    message += record(edge, 28, std::string(16, '\x01'));
    message += record(edge, 1, std::string(6, '\x01'));

    // Of the six answers, only the two four-byte A records owned by the alias target count. The
    // unrelated owner, the type 28 record and the six-byte A record are all dropped.
    auto reply = dns::parseReply(message, 7, name);
    ASSERT_TRUE(reply) << reply.errorText();
    EXPECT_EQ(reply->rcode, 0);
    EXPECT_FALSE(reply->truncated);
    EXPECT_EQ(reply->addresses, (std::vector<std::string>{"192.0.2.10", "192.0.2.11"}));
}

TEST(DnsReply, MatchesNamesWithoutRegardToCase) {
    // The question and the owner use other letter cases than the asked name, and the reply is
    // still accepted with its address.
    const std::string message = header(1, 0x8180, 1, 1) + question("Probe.EXAMPLE") +
                                record(wireName("PROBE.example"), 1, address(192, 0, 2, 1));
    auto reply = dns::parseReply(message, 1, "probe.example");
    ASSERT_TRUE(reply) << reply.errorText();
    EXPECT_EQ(reply->addresses, std::vector<std::string>{"192.0.2.1"});
}

TEST(DnsReply, ReportsCodesAndTruncation) {
    // The reply code comes from the flags: 0x8183 gives the name-error code and 0x8185 gives 5. An
    // error code lets a reply pass without a question, which a successful reply may not do. 0x8380
    // reports truncation and yields no addresses.
    auto nameError = dns::parseReply(header(2, 0x8183, 1, 0) + question("gone.example"), 2, "gone.example");
    ASSERT_TRUE(nameError);
    EXPECT_EQ(nameError->rcode, dns::kNameError);
    // An error reply without the question is still a reply.
    auto refused = dns::parseReply(header(2, 0x8185, 0, 0), 2, "gone.example");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->rcode, 5);
    auto truncated = dns::parseReply(header(2, 0x8380, 1, 0) + question("big.example"), 2, "big.example");
    ASSERT_TRUE(truncated);
    EXPECT_TRUE(truncated->truncated);
    EXPECT_TRUE(truncated->addresses.empty());
}

TEST(DnsReply, RefusesWhatIsNoReplyToTheQuery) {
    const std::string name = "probe.example";
    const std::string answer = record(kPointerToQuestion, 1, address(192, 0, 2, 1));
    const std::string good = header(9, 0x8180, 1, 1) + question(name) + answer;
    ASSERT_TRUE(dns::parseReply(good, 9, name));

    struct Case {
        const char* name;
        std::string message;
    };
    // The pointer targets offset 48, which lies past the record's own start at 31 (a 12-byte
    // header plus a 19-byte question), so it points forward.
    const std::string forwardPointer = header(9, 0x8180, 1, 1) + question(name) +
                                       record(std::string("\xC0\x30", 2), 1, address(192, 0, 2, 1));
    // The question's name at offset 12 is a pointer back to offset 12 itself, which would loop
    // forever if followed.
    const std::string selfPointer = header(9, 0x8180, 1, 0) + std::string("\xC0\x0C", 2) + u16(1) + u16(1);
    const Case cases[] = {
        {"another id", header(10, 0x8180, 1, 1) + question(name) + answer},
        {"a query, not a response", header(9, 0x0100, 1, 1) + question(name) + answer},
        {"another opcode", header(9, 0x8980, 1, 1) + question(name) + answer},
        {"another question", header(9, 0x8180, 1, 1) + question("other.example") + answer},
        {"another question type", header(9, 0x8180, 1, 1) + wireName(name) + u16(28) + u16(1) + answer},
        {"a successful reply without the question", header(9, 0x8180, 0, 1) + answer},
        {"shorter than a header", std::string("\x00\x09\x81", 3)},
        {"an answer cut short", good.substr(0, good.size() - 2)},
        {"more answers than present", header(9, 0x8180, 1, 2) + question(name) + answer},
        {"a pointer forwards", forwardPointer},
        {"a pointer to itself", selfPointer},
        {"a label running past the end", header(9, 0x8180, 1, 0) + std::string("\x3F" "abc", 4)},
    };
    // Each case breaks one condition of a reply to query 9 for the A record of the name: the id,
    // the response bit, the opcode, the question, the counts, the length, or a name that points
    // forward, at itself or past the end.
    for (const auto& c : cases) EXPECT_FALSE(dns::parseReply(c.message, 9, name)) << c.name;
}

TEST(DnsReply, ReadsWhatTheTestResponderWrites) {
    // This is a round trip with the test responder. The responder must read the name back out of
    // buildQuery's bytes and answer id 0x1234 with both addresses in order.
    const std::string query = dns::buildQuery(0x1234, "probe.test");
    EXPECT_EQ(test::dnsQuestionName(query), "probe.test");
    auto reply = dns::parseReply(test::dnsReply(query, 0, {"127.0.0.1", "127.0.0.2"}), 0x1234, "probe.test");
    ASSERT_TRUE(reply) << reply.errorText();
    EXPECT_EQ(reply->addresses, (std::vector<std::string>{"127.0.0.1", "127.0.0.2"}));
}

TEST(DirectHTTPClient, RefusesAddressesItCannotServe) {
    DirectSettings settings;
    settings.resolvers = {};
    settings.findInterface = [] { return std::nullopt; };
    // There are no resolvers and no interface, so nothing in this test can reach the network.
    const DirectHTTPClient client(std::chrono::milliseconds(500), settings);
    // An FTP scheme, unparsable text, an IPv6 literal host and an empty host are all refused.
    for (const char* address : {"ftp://192.0.2.1/", "not a url", "https://[2001:db8::1]/", "https:///path"}) {
        platform::HttpRequest request;
        request.url = address;
        EXPECT_FALSE(client.fetch(request, 16)) << address;
    }
    // A name with no server to ask fails without any network traffic.
    platform::HttpRequest request;
    request.url = "https://probe.example/";
    auto result = client.fetch(request, 16);
    ASSERT_FALSE(result);
    EXPECT_NE(result.errorText().find("no DNS server"), std::string::npos) << result.errorText();
}

TEST(DirectHTTPClient, BindsOnlyWhenAnInterfaceIsFound) {
    int bound = 0;
    DirectSettings settings;
    // The bind hook records the interface index it is asked for and returns a socket hook that
    // does nothing.
    settings.bind = [&](std::uint32_t index) -> platform::SocketHook {
        bound = static_cast<int>(index);
        return [](platform::NativeSocket) -> Result<void> { return {}; };
    };
    settings.findInterface = [] { return std::optional<std::uint32_t>(12); };
    // The constructor passes a found index to bind. When no interface is found, bind is not called
    // and boundInterface stays empty.
    EXPECT_EQ(DirectHTTPClient(std::chrono::seconds(1), settings).boundInterface(), 12u);
    EXPECT_EQ(bound, 12);
    bound = 0;
    settings.findInterface = [] { return std::nullopt; };
    EXPECT_FALSE(DirectHTTPClient(std::chrono::seconds(1), settings).boundInterface());
    EXPECT_EQ(bound, 0);
}

}  // namespace
}  // namespace korvante::core
