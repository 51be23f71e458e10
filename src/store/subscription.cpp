/*
 * Builds the user's share links from a server list. LoadSubscription downloads the list, or takes
 * the built-in one when the download fails and fallback is set. subscriptionLinks then normalises
 * the text, keeps only link lines, writes the key into VLESS links, drops repeats and keeps what
 * ParseKey accepts. download is one GET with its body capped at kServerListLimit, and it accepts
 * no status but 200.
 */
#include "store/subscription.h"

#include <unordered_set>

#include "common/cloud.h"
#include "common/strings.h"
#include "core/links.h"
#include "deployment.h"
#include "platform/http.h"
#include "store/normalize.h"

namespace korvante::store {

std::string_view builtInServerList() { return deployment::kFallbackServers; }

Result<std::string> download(const std::string& url, std::chrono::milliseconds timeLimit) {
    platform::HttpRequest request;
    request.url = url;
    request.headers = {{"Cache-Control", "no-cache"}, {"User-Agent", "KORVANTE-Windows"}};
    request.timeLimit = timeLimit;
    auto response = platform::httpFetch(request, kServerListLimit);
    if (!response) return response.error();
    if (response->status != 200) return Error("HTTP " + std::to_string(response->status));
    return std::move(response->body);
}

std::vector<std::string> subscriptionLinks(std::string_view document, std::string_view key) {
    const std::string userPart = "vless://" + std::string(trimUnicodeSpace(key)) + "@";
    std::vector<std::string> links;
    std::unordered_set<std::string> seen;
    for (const auto& raw : split(core::NormalizeKey(document), '\n')) {
        std::string link(trimUnicodeSpace(raw));
        if (link.find("://") == std::string::npos || startsWith(link, "#")) continue;
        if (const auto prefix = vlessLinkPrefixLength(link); prefix != std::string_view::npos)
            link = userPart + link.substr(prefix);
        // Repeats are judged after the key is written in, so VLESS lines that differ only in their
        // old user part become one link.
        if (!seen.insert(link).second) continue;
        if (!core::ParseKey(link)) continue;
        links.push_back(std::move(link));
    }
    return links;
}

Result<std::vector<std::string>> LoadSubscription(std::string_view key, bool fallback,
                                                  const SubscriptionSource& source) {
    auto document = download(source.url.empty() ? serverListUrl() : source.url, source.timeLimit);
    if (!document) {
        // Only a failed download uses the built-in list; a downloaded list that yields no links
        // returns an empty vector, not the built-in links.
        if (!fallback) return document.error();
        return subscriptionLinks(builtInServerList(), key);
    }
    return subscriptionLinks(*document, key);
}

}  // namespace korvante::store
