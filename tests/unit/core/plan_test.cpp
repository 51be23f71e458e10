// Locations, network modes, server choices, route plans and the location table.
#include "core/plan.h"

#include <gtest/gtest.h>

#include <set>

#include "core/links.h"

namespace korvante::core {

// GoogleTest finds this printer by argument-dependent lookup and uses it when an assertion on a
// Location fails; the quotes keep an empty location visible in the message.
void PrintTo(const Location& location, std::ostream* out) { *out << '"' << location.str() << '"'; }

namespace {

using json::Json;

// CDN() holds only for the three CDN_ names spelled exactly. The lowercase spelling, a prefixed
// name and the empty location all give false, so the check is case-sensitive and matches the whole
// name.
TEST(Location, CdnExactlyForTheCdnFronts) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"NETHERLANDS", false}, {"NETHERLANDS_TLS", false}, {"UK", false},     {"CDN_POLAND", true},
        {"CDN_FINLAND", true},  {"CDN_RUSSIA", true},       {"cdn_poland", false}, {"", false},
        {"XCDN_POLAND", false},
    };
    for (const auto& [value, cdn] : cases) EXPECT_EQ(Location(value).CDN(), cdn) << value;
}

// Only WHITELIST reports CDN, and lowercase whitelist is not WHITELIST. fits() then splits the
// locations: NORMAL takes the non-CDN ones and WHITELIST the CDN ones, each in the order
// allLocations() returns them.
TEST(NetworkMode, CdnOnlyForWhitelistAndFitsAgreeingLocations) {
    EXPECT_TRUE(NetworkMode::WHITELIST.CDN());
    for (const auto* mode : {"NORMAL", "OFFLINE", "", "whitelist"}) EXPECT_FALSE(NetworkMode(mode).CDN()) << mode;

    std::vector<std::string> normal, whitelist;
    for (const auto& location : allLocations()) {
        if (NetworkMode::NORMAL.fits(location)) normal.push_back(location.str());
        if (NetworkMode::WHITELIST.fits(location)) whitelist.push_back(location.str());
    }
    EXPECT_EQ(normal, (std::vector<std::string>{"NETHERLANDS", "NETHERLANDS_TLS", "UK"}));
    EXPECT_EQ(whitelist, (std::vector<std::string>{"CDN_POLAND", "CDN_FINLAND", "CDN_RUSSIA"}));
}

TEST(ServerChoice, ModeAndLocations) {
    struct Case {
        std::string choice;
        std::string mode;
        std::vector<Location> locations;
    };
    // A choice that names a location pins its locations and runs in NORMAL mode, and NETHERLANDS
    // pins two, the TLS one first. AUTO, empty and NORMAL pin nothing. Any unrecognised text,
    // including lowercase names and CDN_POLAND, falls back to NORMAL with no locations instead of
    // failing.
    const std::vector<Case> cases = {
        {"AUTO", "NORMAL", {}},
        {"", "NORMAL", {}},
        {"NORMAL", "NORMAL", {}},
        {"NETHERLANDS", "NORMAL", {Location::NETHERLANDS_TLS, Location::NETHERLANDS}},
        {"UK", "NORMAL", {Location::UK}},
        {"WHITELIST", "WHITELIST", {}},
        {"uk", "NORMAL", {}},
        {"whitelist", "NORMAL", {}},
        {"CDN_POLAND", "NORMAL", {}},
    };
    for (const auto& c : cases) {
        const ServerChoice choice(c.choice);
        EXPECT_EQ(choice.Mode().str(), c.mode) << c.choice;
        EXPECT_EQ(choice.Locations(), c.locations) << c.choice;
    }
}

// The aggregate order is Mode, Main, Pair, Russia, Gemini, AI, Choice, and every field is set, so
// this plan reaches each JSON key.
RoutePlan fullPlan() {
    return {NetworkMode::NORMAL, Location::NETHERLANDS_TLS, Location::UK, Location::NETHERLANDS_TLS,
            Location::NETHERLANDS_TLS, Location::UK, ServerChoice::AUTO};
}

TEST(RoutePlan, JsonKeysInFieldOrder) {
    EXPECT_EQ(json::compact(toJson(fullPlan())),
              R"({"mode":"NORMAL","main":"NETHERLANDS_TLS","pair":"UK","russia":"NETHERLANDS_TLS",)"
              R"("gemini":"NETHERLANDS_TLS","ai":"UK","choice":"AUTO"})");
}

// Pair and Choice are left out of the JSON when empty, while Russia, Gemini and AI are written as
// empty strings, so readers of this output must accept both shapes.
TEST(RoutePlan, EmptyPairAndChoiceOmittedSpecialRoutesAlwaysWritten) {
    RoutePlan plan;
    plan.Mode = NetworkMode::WHITELIST;
    plan.Main = Location::CDN_POLAND;
    EXPECT_EQ(json::compact(toJson(plan)), R"({"mode":"WHITELIST","main":"CDN_POLAND","russia":"","gemini":"","ai":""})");
}

TEST(RoutePlan, DecodesWhatItEncodesAndMatchesKeysWithoutCase) {
    auto decoded = decodeRoutePlan(toJson(fullPlan()));
    ASSERT_TRUE(decoded.ok()) << decoded.errorText();
    EXPECT_EQ(*decoded, fullPlan());

    // Keys match regardless of case, unknown keys are skipped, and a null value leaves its field
    // empty.
    auto mixed = decodeRoutePlan(Json::parse(R"({"MODE":"NORMAL","Main":"UK","unknown":1,"AI":"UK","pair":null})"));
    ASSERT_TRUE(mixed.ok()) << mixed.errorText();
    EXPECT_EQ(mixed->Main, Location::UK);
    EXPECT_EQ(mixed->AI, Location::UK);
    EXPECT_TRUE(mixed->Pair.empty());
    EXPECT_TRUE(mixed->Choice.empty());

    // A value of the wrong JSON type fails the whole decode with a cannot-unmarshal error that
    // names the JSON type.
    auto wrong = decodeRoutePlan(Json::parse(R"({"main":5})"));
    ASSERT_FALSE(wrong.ok());
    EXPECT_NE(wrong.errorText().find("cannot unmarshal number"), std::string::npos) << wrong.errorText();
}

TEST(RoutePlan, EqualOnlyWhenAllSevenFieldsAre) {
    EXPECT_EQ(fullPlan(), fullPlan());
    // Each lambda alters exactly one field, in declaration order, so the index in a failure
    // message names the field whose comparison is missing. The Pair change clears that field.
    const std::vector<void (*)(RoutePlan&)> changes = {
        [](RoutePlan& p) { p.Mode = NetworkMode::WHITELIST; }, [](RoutePlan& p) { p.Main = Location::UK; },
        [](RoutePlan& p) { p.Pair = Location(); },              [](RoutePlan& p) { p.Russia = Location::UK; },
        [](RoutePlan& p) { p.Gemini = Location::UK; },          [](RoutePlan& p) { p.AI = Location::NETHERLANDS; },
        [](RoutePlan& p) { p.Choice = ServerChoice::UK; },
    };
    for (std::size_t i = 0; i < changes.size(); ++i) {
        RoutePlan changed = fullPlan();
        changes[i](changed);
        EXPECT_NE(changed, fullPlan()) << "field " << i;
    }
}

TEST(RoutePlan, LogRendering) {
    // formatPlan writes every field as Name:value in declaration order and leaves the value blank
    // when the field is empty.
    EXPECT_EQ(formatPlan(fullPlan()),
              "{Mode:NORMAL Main:NETHERLANDS_TLS Pair:UK Russia:NETHERLANDS_TLS Gemini:NETHERLANDS_TLS AI:UK Choice:AUTO}");
    RoutePlan sparse;
    sparse.Mode = NetworkMode::NORMAL;
    sparse.Main = Location::UK;
    EXPECT_EQ(formatPlan(sparse), "{Mode:NORMAL Main:UK Pair: Russia: Gemini: AI: Choice:}");

    const RoutePlan plan = fullPlan();
    const std::string reference =
        "&{Mode:NORMAL Main:NETHERLANDS_TLS Pair:UK Russia:NETHERLANDS_TLS Gemini:NETHERLANDS_TLS AI:UK Choice:AUTO}";
    // formatPlanRef puts an ampersand before the same rendering for a non-null pointer or an
    // engaged optional. It prints <nil> for a null pointer or an empty optional.
    EXPECT_EQ(formatPlanRef(&plan), reference);
    EXPECT_EQ(formatPlanRef(nullptr), "<nil>");
    EXPECT_EQ(formatPlanRef(std::optional<RoutePlan>(plan)), reference);
    EXPECT_EQ(formatPlanRef(std::optional<RoutePlan>()), "<nil>");
}

// ---- location table ---------------------------------------------------------------------------------

TEST(LocationHosts, BuiltInTableCoversSixDistinctHosts) {
    // Each location needs its own non-empty host, and the set of hosts must reach six, so two
    // locations sharing a host would fail here.
    const auto hosts = locationHosts();
    ASSERT_EQ(hosts.size(), 6u);
    std::set<std::string> distinct;
    for (const auto& location : allLocations()) {
        ASSERT_TRUE(hosts.count(location)) << location.str();
        EXPECT_FALSE(hosts.at(location).empty()) << location.str();
        distinct.insert(hosts.at(location));
    }
    EXPECT_EQ(distinct.size(), 6u);
    // The Netherlands server is reached by its IPv4 address literal.
    const auto& netherlands = hosts.at(Location::NETHERLANDS);
    EXPECT_EQ(netherlands.find_first_not_of("0123456789."), std::string::npos) << netherlands;
}

// Each test in this fixture sees a table of test hosts. TearDown passes an empty table, which
// restores the built-in one, so the override does not carry into later tests.
class LocationTable : public testing::Test {
protected:
    void SetUp() override {
        setLocationHosts({{Location::NETHERLANDS, "127.0.0.10"},
                          {Location::NETHERLANDS_TLS, "nl.local.test"},
                          {Location::UK, "uk.local.test"},
                          {Location::CDN_POLAND, "pl.local.test"},
                          {Location::CDN_FINLAND, "fi.local.test"},
                          {Location::CDN_RUSSIA, "ru.local.test"}});
    }
    void TearDown() override { setLocationHosts({}); }

    // Only the host and the remark after # vary, while the user part, port 443 and the query stay
    // fixed, so any difference in lookup comes from the host.
    static std::string link(const std::string& host, const std::string& remark) {
        return "vless://a3482e88-686a-4a58-8126-99c9df64b7bf@" + host + ":443?security=tls#" + remark;
    }
};

// The host must equal a table entry byte for byte, so a different case or a trailing dot finds
// nothing. A link whose host cannot be read and an empty address also find nothing.
TEST_F(LocationTable, LinkBelongsToTheLocationWithItsExactHost) {
    EXPECT_EQ(locationOfLink(link("uk.local.test", "x")), Location::UK);
    EXPECT_EQ(locationOfLink(link("127.0.0.10", "x")), Location::NETHERLANDS);
    EXPECT_EQ(locationOfLink(link("UK.local.test", "x")), std::nullopt);  // byte for byte
    EXPECT_EQ(locationOfLink(link("uk.local.test.", "x")), std::nullopt);
    EXPECT_EQ(locationOfLink("vless://broken"), std::nullopt);
    EXPECT_EQ(locationOfAddress(""), std::nullopt);
}

// Links are read in order, and a later link of the same location replaces the earlier one, so
// CDN_POLAND maps to the link with remark second. Hosts outside the table and unparsable text add
// no entry, which leaves two.
TEST_F(LocationTable, LaterLinkOfALocationWinsAndUnknownHostsAreLeftOut) {
    const std::vector<std::string> links = {link("pl.local.test", "first"), link("elsewhere.test", "x"),
                                            link("fi.local.test", "fi"), link("pl.local.test", "second"), "garbage"};
    const auto byLocation = linksByLocation(links);
    ASSERT_EQ(byLocation.size(), 2u);
    EXPECT_EQ(byLocation.at(Location::CDN_POLAND), links[3]);
    EXPECT_EQ(byLocation.at(Location::CDN_FINLAND), links[2]);
}

TEST_F(LocationTable, EmptyOverrideRestoresBuiltInTable) {
    EXPECT_EQ(locationHosts().at(Location::UK), "uk.local.test");
    setLocationHosts({});
    EXPECT_NE(locationHosts().at(Location::UK), "uk.local.test");
}

TEST(LocationOfAddress, UsesTheGivenTable) {
    // This overload looks only at the table passed in, not at the one set by setLocationHosts.
    const LocationHosts hosts{{Location::UK, "a.test"}, {Location::CDN_RUSSIA, "b.test"}};
    EXPECT_EQ(locationOfAddress("b.test", hosts), Location::CDN_RUSSIA);
    EXPECT_EQ(locationOfAddress("c.test", hosts), std::nullopt);
}

}  // namespace
}  // namespace korvante::core
