// The service's cloud: where the device registry, the update manifest and the installers live.
#pragma once

#include <string>

namespace korvante {

// The cloud's base address (an https origin, no trailing slash): the build's deployment value, or
// KORVANTE_CLOUD_URL from the process's own environment when that holds an https address. Only whoever
// starts the process sets its environment (for the service: the administrator), so no unprivileged user can
// redirect the service. Trailing slashes of the override are dropped.
std::string cloudBaseUrl();

// The address of the shared server list: the build's deployment value, or KORVANTE_SERVER_LIST_URL from the
// process's own environment when that holds an https address (the same rule as KORVANTE_CLOUD_URL).
std::string serverListUrl();

}  // namespace korvante
