/*
 * Reads the service's environment overrides and turns each into a value the rest of the service
 * uses: a location-to-host map installed with core::setLocationHosts, a check host, probe URLs and
 * engine timings. A reader whose variable is unset keeps the build's values. A malformed location
 * map or watchdog value is written to the log and skipped, so startup does not fail.
 */
#include "service/overrides.h"

#include <set>

#include "common/log.h"
#include "common/strings.h"
#include "deployment.h"
#include "platform/system.h"

namespace korvante::service {

Result<core::LocationHosts> parseLocationHosts(const std::string& text) {
    core::LocationHosts hosts;
    std::set<std::string> seen;
    for (const auto& entry : split(text, ',')) {
        const auto equals = entry.find('=');
        // An entry without "=", including an empty one, fails the whole text.
        if (equals == std::string::npos) return Error("location hosts: expected NAME=HOST, got \"" + entry + "\"");
        const core::Location location(std::string(trimAsciiSpace(std::string_view(entry).substr(0, equals))));
        const std::string host(trimAsciiSpace(std::string_view(entry).substr(equals + 1)));
        const auto& known = core::allLocations();
        if (std::find(known.begin(), known.end(), location) == known.end())
            return Error("location hosts: unknown location \"" + location.str() + "\"");
        // One test covers three rules: an empty host, a location named twice, and a host already
        // given to another location.
        if (host.empty() || hosts.count(location) || !seen.insert(host).second)
            return Error("location hosts: each location needs its own host, once");
        hosts[location] = host;
    }
    // The per-entry checks allow only known, distinct locations, so a count equal to
    // allLocations() means every location was named.
    if (hosts.size() != core::allLocations().size()) return Error("location hosts: all six locations are needed");
    return hosts;
}

void applyLocationHostOverride() {
    const auto text = platform::environment("KORVANTE_LOCATION_HOSTS");
    // When the variable is unset, the current hosts stay as they are.
    if (!text) return;
    auto hosts = parseLocationHosts(*text);
    // On a parse error nothing is installed, so a partial map never replaces the hosts.
    if (!hosts) {
        log::line("KORVANTE_LOCATION_HOSTS не применён: " + hosts.errorText());
        return;
    }
    core::setLocationHosts(std::move(*hosts));
}

std::string checkHost() {
    if (auto host = platform::environment("KORVANTE_CHECK_HOST")) return *host;
    return deployment::kCheckHost;
}

core::ProbeSettings probeSettings() {
    core::ProbeSettings settings;
    // Each URL replaces only its own field; the other field keeps the default from ProbeSettings.
    if (auto url = platform::environment("KORVANTE_PROBE_OPEN_URL")) settings.openUrl = *url;
    if (auto url = platform::environment("KORVANTE_PROBE_ALLOWLIST_URL")) settings.allowlistUrl = *url;
    return settings;
}

engine::Timings engineTimings() {
    engine::Timings timings;
    if (const auto text = platform::environment("KORVANTE_WATCHDOG_MS")) {
        long long millis = 0;
        for (const char c : *text) {
            // Any non-digit rejects the whole value. The size check runs before each digit is
            // added, so an already large value stops the scan, and the running value stays far
            // from overflowing long long.
            if (c < '0' || c > '9' || millis > 86400000) {
                millis = 0;
                break;
            }
            millis = millis * 10 + (c - '0');
        }
        // Empty text, zero and rejected values all leave the default interval.
        if (millis > 0) timings.watchdogInterval = std::chrono::milliseconds(millis);
        else log::line("KORVANTE_WATCHDOG_MS не применён: " + *text);
    }
    return timings;
}

}  // namespace korvante::service
