/*
 * Fills a RoutePlan's roles (Main, Pair, Russia, Gemini, AI) from the locations that currently
 * work. A fixed server choice decides everything by itself; otherwise the mode picks candidate
 * lists and fallbacks. The two helpers filter a list against the working set while keeping the
 * list's order, so the list order is the order of preference.
 */
#include "core/choose_plan.h"

#include <vector>

namespace korvante::core {
namespace {

// The result keeps the order of `list`, so its front is the most preferred working entry.
std::vector<Location> available(const std::vector<Location>& list, const LocationSet& working) {
    std::vector<Location> found;
    for (const auto& location : list)
        if (working.count(location)) found.push_back(location);
    return found;
}

// The first entry of `list` that works, else `otherwise`.
Location firstAvailable(const std::vector<Location>& list, const LocationSet& working, const Location& otherwise) {
    auto found = available(list, working);
    return found.empty() ? otherwise : found.front();
}

}  // namespace

RoutePlan ChoosePlan(const NetworkMode& mode, const LocationSet& working, const ServerChoice& choice) {
    RoutePlan plan;
    plan.Mode = mode;
    plan.Choice = choice;

    // A fixed choice never looks at the mode: Main is its first working location, or its first
    // location even when none works.
    const auto fixed = choice.Locations();
    if (!fixed.empty()) {
        const auto usable = available(fixed, working);
        plan.Main = usable.empty() ? fixed.front() : usable.front();
        // A Pair is set only when exactly two of the fixed locations work.
        if (usable.size() == 2) plan.Pair = usable[1];
        plan.Russia = plan.Gemini = plan.AI = plan.Main;
        return plan;
    }

    const bool whitelist = mode == NetworkMode::WHITELIST;
    const std::vector<Location> candidates =
        whitelist ? std::vector<Location>{Location::CDN_POLAND} : std::vector<Location>{Location::NETHERLANDS_TLS, Location::UK};
    const auto usable = available(candidates, working);
    if (!usable.empty()) {
        plan.Main = usable.front();
        if (usable.size() > 1) plan.Pair = usable[1];
    } else {
        // Outside the whitelist mode both branches end in NETHERLANDS, so Main is NETHERLANDS
        // whether or not it works; in the whitelist mode a non-working CDN_FINLAND gives way to
        // CDN_POLAND.
        const Location fallback = whitelist ? Location::CDN_FINLAND : Location::NETHERLANDS;
        plan.Main = working.count(fallback) ? fallback : (whitelist ? Location::CDN_POLAND : Location::NETHERLANDS);
    }

    if (whitelist)
        plan.Russia = working.count(Location::CDN_RUSSIA) ? Location::CDN_RUSSIA : plan.Main;
    else
        plan.Russia = firstAvailable({Location::NETHERLANDS_TLS, Location::NETHERLANDS}, working, plan.Main);

    const std::vector<Location> geminiList =
        whitelist ? std::vector<Location>{Location::CDN_FINLAND}
                  : std::vector<Location>{Location::NETHERLANDS_TLS, Location::UK, Location::NETHERLANDS};
    // Unlike the other roles, Gemini falls back to the head of its own list (CDN_FINLAND or
    // NETHERLANDS_TLS), not to Main.
    plan.Gemini = firstAvailable(geminiList, working, geminiList.front());

    // UK is used for AI only outside the whitelist mode and only when it works.
    plan.AI = (!whitelist && working.count(Location::UK)) ? Location::UK : plan.Main;
    return plan;
}

}  // namespace korvante::core
