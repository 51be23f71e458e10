// Network probing outside the tunnel: whether the machine is on the open internet, behind an allow-list of
// domestic sites, or offline (DetectNetworkMode). The probes must not travel through a running tunnel, so
// they use DirectHTTPClient: its sockets are bound to the physical interface (the best default route that is
// not the tunnel's adapter) and it resolves names with its own DNS queries to fixed public resolvers, sent on
// sockets bound the same way.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "common/tasks.h"
#include "core/adapter.h"
#include "core/dns.h"
#include "core/plan.h"
#include "deployment.h"
#include "platform/direct_net.h"
#include "platform/http.h"

namespace korvante::core {


// The interface that the best of `routes` (default routes in table order) leaves through. A route counts
// when its interface could be read, is up and is not the tunnel's adapter; its cost is its metric plus its
// interface's metric when there is one (added without overflow). The lowest cost wins, the earlier route on
// equal cost. Empty when no route counts.
std::optional<std::uint32_t> selectPhysicalInterface(const std::vector<platform::DefaultRoute>& routes);

// The index of the physical interface: selectPhysicalInterface over the system's default routes. Empty when
// the routing table cannot be read or no route counts.
std::optional<std::uint32_t> physicalInterface();

// The direct client's DNS servers in order: the first server of the YANDEX, CLOUDFLARE and GOOGLE providers,
// each on port 53.
std::vector<dns::Server> directResolvers();

// Where the direct client's sockets go; the defaults are the product's, tests replace them.
struct DirectSettings {
    std::vector<dns::Server> resolvers = directResolvers();
    // The interface to bind to; when it finds none the sockets follow the system's routing.
    std::function<std::optional<std::uint32_t>()> findInterface = physicalInterface;
    // The hook that binds a socket to the found interface.
    std::function<platform::SocketHook(std::uint32_t)> bind = platform::bindControl;
    // Loopback destinations never ride the tunnel, and a socket bound to a physical interface cannot reach
    // them, so they get no hook unless this is set (tests of the binding itself use loopback servers).
    bool bindLoopback = false;
};

// An HTTP client that bypasses the tunnel. It looks for the interface once, when it is made; every exchange
// then resolves the URL's host with its own resolver (an IPv4 literal is used as it is), connects to those
// addresses on sockets that went through the interface hook, verifies TLS as usual, uses no proxy of any
// kind, does not follow redirects (a redirect is the response), closes its connection afterwards (it sends
// "Connection: close"), and ends the whole exchange, name lookup included, within the time-out.
class DirectHTTPClient {
public:
    explicit DirectHTTPClient(std::chrono::milliseconds timeout, DirectSettings settings = {});

    // One exchange of `request` (its URL, method, headers and body; its time limit, redirect and connection
    // members are the client's).
    Result<void> stream(platform::HttpRequest request, const platform::HttpResponseStart& start,
                        const platform::HttpBodySink& sink) const;
    // One exchange that keeps at most `bodyLimit` bytes of the body.
    Result<platform::HttpResponse> fetch(platform::HttpRequest request, std::size_t bodyLimit) const;

    // The interface the client's sockets are bound to, if any.
    const std::optional<std::uint32_t>& boundInterface() const { return interface_; }

private:
    std::chrono::milliseconds timeout_;
    DirectSettings settings_;
    std::optional<std::uint32_t> interface_;
    platform::SocketHook hook_;
};

// The time-out of each probe request.
inline constexpr std::chrono::milliseconds kProbeTimeout{5000};

// One GET of `url` through a DirectHTTPClient: true when a response arrived, whatever its status (redirects
// included); the body is not read. Any error gives false.
bool request(const std::string& url, const DirectSettings& settings = {},
             std::chrono::milliseconds timeout = kProbeTimeout);

// `request`, and once more when it gave false: true when either got a response.
bool reachable(const std::string& url, const DirectSettings& settings = {},
               std::chrono::milliseconds timeout = kProbeTimeout);

// Whether this build treats the open-internet probe as failed (the build setting's text is "true").
bool simulateWhitelistBuild();

struct ProbeSettings {
    std::string openUrl = deployment::kProbeOpenUrl;
    std::string allowlistUrl = deployment::kProbeAllowlistUrl;
    bool simulateWhitelist = simulateWhitelistBuild();
    std::chrono::milliseconds timeout = kProbeTimeout;
    DirectSettings direct;
    // The owner of the probe threads. Without one, a process-wide group owns them and joins them at the
    // latest when the process exits.
    TaskGroup* tasks = nullptr;
};

// "NORMAL" when the open-internet URL is reachable, else "WHITELIST" when the allow-list URL is, else
// "OFFLINE". Both probes start at once, each in its own task; the answer "NORMAL" comes as soon as the
// open-internet probe succeeds, while the allow-list probe finishes on its own and its result is dropped.
// With simulateWhitelist the open-internet probe is not made and counts as failed. Never fails.
NetworkMode DetectNetworkMode(const ProbeSettings& settings = {});

}  // namespace korvante::core
