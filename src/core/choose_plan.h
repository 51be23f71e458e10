// Choosing the route plan from the locations known to work.
#pragma once

#include <set>

#include "core/plan.h"

namespace korvante::core {

using LocationSet = std::set<Location>;

// The plan for `mode` and `choice` given the working locations. Never fails; always yields a Main. A fixed
// choice ("UK", "NETHERLANDS") keeps its own locations even when none of them works; an automatic choice
// prefers NETHERLANDS_TLS then UK (CDN_POLAND in the whitelist mode) and falls back as the table says.
RoutePlan ChoosePlan(const NetworkMode& mode, const LocationSet& working, const ServerChoice& choice);

}  // namespace korvante::core
