/*
 * Table test for ChoosePlan, which turns the network mode, the set of locations that currently
 * work and the user's server choice into a RoutePlan. Each row gives the expected location for the
 * main route, the pair, and the Russia, Gemini and AI roles, with a default-constructed Location
 * where no pair is chosen. The rows cover each choice with all, some or none of its locations
 * working. When nothing usable works, the plan falls back to fixed defaults instead of failing.
 */
#include <gtest/gtest.h>

#include "core/choose_plan.h"

using namespace korvante::core;

namespace {

// Short names keep the table rows readable. NONE is a default-constructed Location, the value
// expected when a role has no location.
const Location NL = Location::NETHERLANDS, NLT = Location::NETHERLANDS_TLS, UK = Location::UK,
               PL = Location::CDN_POLAND, FI = Location::CDN_FINLAND, RU = Location::CDN_RUSSIA, NONE = Location();

struct Case {
    const char* name;
    NetworkMode mode;
    ServerChoice choice;
    LocationSet working;
    Location main, pair, russia, gemini, ai;
};

}  // namespace

// Mode and choice are copied into the plan unchanged, even an unrecognised choice, which is then
// planned like AUTO.
TEST(ChoosePlan, Tables) {
    // Only AUTO with all three locations working and NETHERLANDS with both Dutch locations working
    // get a pair. CDN fronts listed as working under NORMAL mode are ignored, so that row matches
    // the "auto, none" defaults.
    const Case cases[] = {
        {"auto, all three", NetworkMode::NORMAL, ServerChoice::AUTO, {NLT, UK, NL}, NLT, UK, NLT, NLT, UK},
        {"auto, UK and NL", NetworkMode::NORMAL, ServerChoice::AUTO, {UK, NL}, UK, NONE, NL, UK, UK},
        {"auto, NL only", NetworkMode::NORMAL, ServerChoice::AUTO, {NL}, NL, NONE, NL, NL, NL},
        {"auto, none", NetworkMode::NORMAL, ServerChoice::AUTO, {}, NL, NONE, NL, NLT, NL},
        {"auto, only CDN fronts work", NetworkMode::NORMAL, ServerChoice::AUTO, {PL, FI}, NL, NONE, NL, NLT, NL},
        {"whitelist, all CDN", NetworkMode::WHITELIST, ServerChoice::WHITELIST, {PL, FI, RU}, PL, NONE, RU, FI, PL},
        {"whitelist, Finland only", NetworkMode::WHITELIST, ServerChoice::WHITELIST, {FI}, FI, NONE, FI, FI, FI},
        {"whitelist, none", NetworkMode::WHITELIST, ServerChoice::WHITELIST, {}, PL, NONE, PL, FI, PL},
        {"UK not working", NetworkMode::NORMAL, ServerChoice::UK, {NLT, NL}, UK, NONE, UK, UK, UK},
        {"UK working", NetworkMode::NORMAL, ServerChoice::UK, {UK, NLT}, UK, NONE, UK, UK, UK},
        {"Netherlands, both", NetworkMode::NORMAL, ServerChoice::NETHERLANDS, {NL, NLT, UK}, NLT, NL, NLT, NLT, NLT},
        {"Netherlands, plain only", NetworkMode::NORMAL, ServerChoice::NETHERLANDS, {NL}, NL, NONE, NL, NL, NL},
        {"Netherlands, none", NetworkMode::NORMAL, ServerChoice::NETHERLANDS, {}, NLT, NONE, NLT, NLT, NLT},
        {"unknown choice acts as auto", NetworkMode::NORMAL, ServerChoice("bogus"), {UK}, UK, NONE, UK, UK, UK},
    };
    for (const auto& c : cases) {
        const RoutePlan plan = ChoosePlan(c.mode, c.working, c.choice);
        EXPECT_EQ(plan.Mode, c.mode) << c.name;
        EXPECT_EQ(plan.Choice, c.choice) << c.name;
        EXPECT_EQ(plan.Main, c.main) << c.name;
        EXPECT_EQ(plan.Pair, c.pair) << c.name;
        EXPECT_EQ(plan.Russia, c.russia) << c.name;
        EXPECT_EQ(plan.Gemini, c.gemini) << c.name;
        EXPECT_EQ(plan.AI, c.ai) << c.name;
    }
}
