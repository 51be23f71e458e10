#include "core/tables.h"

#include "store/settings.h"

namespace korvante::core {
namespace {

std::string firstServerOf(const char* providerId) {
    for (const auto& provider : store::dnsProviders())
        if (provider.ID == providerId && !provider.Servers.empty()) return provider.Servers.front();
    return {};
}

}  // namespace

// Taken from the DNS provider table so that the two never disagree.
const std::vector<std::string>& dohFallbackServers() {
    static const std::vector<std::string> table{firstServerOf("CLOUDFLARE"), firstServerOf("GOOGLE")};
    return table;
}

}  // namespace korvante::core
