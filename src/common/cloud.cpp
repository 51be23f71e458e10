#include "common/cloud.h"

#include "common/strings.h"
#include "deployment.h"
#include "platform/system.h"

namespace korvante {

std::string cloudBaseUrl() {
    if (const auto override = platform::environment("KORVANTE_CLOUD_URL")) {
        std::string url(trimAsciiSpace(*override));
        while (endsWith(url, "/")) url.pop_back();
        if (startsWith(url, "https://") && url.size() > 8) return url;
    }
    return deployment::kCloudUrl;
}

std::string serverListUrl() {
    if (const auto override = platform::environment("KORVANTE_SERVER_LIST_URL")) {
        const std::string url(trimAsciiSpace(*override));
        if (startsWith(url, "https://") && url.size() > 8) return url;
    }
    return deployment::kServerListUrl;
}

}  // namespace korvante
