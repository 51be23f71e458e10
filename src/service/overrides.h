// Pointing a service at other infrastructure than the build's deployment values: tests and the local demo
// use the service's own environment, which only the administrator who starts the service controls.
//
//   KORVANTE_LOCATION_HOSTS  "NETHERLANDS=127.0.0.2,NETHERLANDS_TLS=127.0.0.3,UK=127.0.0.4,..." (all six)
//   KORVANTE_CHECK_HOST      host[:port] that health checks request "/generate_204" from
//   KORVANTE_WATCHDOG_MS     the watchdog's interval in milliseconds (tests run it fast)
//   KORVANTE_PROBE_OPEN_URL, KORVANTE_PROBE_ALLOWLIST_URL   the network-detection probes
#pragma once

#include <string>

#include "common/result.h"
#include "core/plan.h"
#include "core/probe.h"
#include "engine/connection_engine.h"

namespace korvante::service {

// Parses the location-host override text; every one of the six locations must be named exactly once with
// a non-empty host, and the hosts must differ.
Result<core::LocationHosts> parseLocationHosts(const std::string& text);

// Applies KORVANTE_LOCATION_HOSTS when set; a malformed value is logged and ignored.
void applyLocationHostOverride();

// KORVANTE_CHECK_HOST when set, else the build's connectivity-check host.
std::string checkHost();

// The network-detection probes: the build's, with the probe URL overrides applied.
core::ProbeSettings probeSettings();

// The engine's timings: the product's values, with KORVANTE_WATCHDOG_MS applied when it is a positive number.
engine::Timings engineTimings();

}  // namespace korvante::service
