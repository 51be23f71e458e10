// The subscription: the service's shared server list, downloaded from its cloud, with the user's key written
// into every VLESS share link as its user part. Only the links that the share-link converter can build are
// kept.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace korvante::store {

// Most of a server-list document that is read; the rest of a longer answer is ignored.
inline constexpr std::size_t kServerListLimit = 1048576;

// Where the server list comes from. The defaults are the product's: the configured address
// (serverListUrl) within 15 seconds, and the build's built-in list as the fallback.
struct SubscriptionSource {
    // https address of the list; empty means the configured one.
    std::string url;
    std::chrono::milliseconds timeLimit{std::chrono::seconds(15)};
};

// The server-list document built into this program, used when a download fails and the caller asks for a
// fallback.
std::string_view builtInServerList();

// GETs `url` with "Cache-Control: no-cache" and "User-Agent: KORVANTE-Windows" and returns at most the first
// kServerListLimit bytes of the body. Errors: "HTTP <status>" for any status but 200, or the transport's text
// (which never contains the address). Redirects are not followed: they end as "HTTP 3xx".
Result<std::string> download(const std::string& url, std::chrono::milliseconds timeLimit);

// The key's share links: the downloaded document (or, when the download fails and `fallback` is set, the
// built-in list) normalised, with comments and lines without "://" skipped, the key written into every
// VLESS link, repeated links dropped and links the converter refuses dropped, in document order. The list
// may be empty. Without a fallback a failed download is the error.
Result<std::vector<std::string>> LoadSubscription(std::string_view key, bool fallback,
                                                  const SubscriptionSource& source = {});

// The links of a server-list document with `key` written in, as LoadSubscription keeps them.
std::vector<std::string> subscriptionLinks(std::string_view document, std::string_view key);

}  // namespace korvante::store
