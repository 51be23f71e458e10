/*
 * Implements the out-of-tunnel probes and the direct HTTP client they use. A DirectHTTPClient
 * finds its interface and socket hook once, then each stream resolves the URL's host through
 * dns::lookupIPv4 on that hook and hands the remaining time to platform::httpStream. request and
 * reachable wrap one or two such exchanges into a yes or no answer. DetectNetworkMode starts the
 * two probes as tasks, each writing into a ResultSlot shared by pointer, and reads the
 * open-internet slot before the allow-list slot.
 */
#include "core/probe.h"

#include <algorithm>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>

#include "common/strings.h"
#include "common/url.h"
#include "store/settings.h"

namespace korvante::core {
namespace {

using Clock = std::chrono::steady_clock;

// A channel that holds one value: the probe that puts it never waits, whether or not anyone still takes it.
class ResultSlot {
public:
    void put(bool value) {
        {
            std::lock_guard lock(mu_);
            // The first put wins; any later put is dropped, so a slot never changes once set.
            if (value_) return;
            value_ = value;
        }
        // Notifying after the lock is released lets a woken taker get the mutex at once.
        ready_.notify_all();
    }

    bool take() {
        std::unique_lock lock(mu_);
        // Blocks until some put has happened; the predicate also covers spurious wake-ups.
        ready_.wait(lock, [this] { return value_.has_value(); });
        return *value_;
    }

private:
    std::mutex mu_;
    std::condition_variable ready_;
    std::optional<bool> value_;
};

// The owner of probe threads that no caller owns. The HTTP libraries are set up before the group exists, so
// that their exit handlers run only after the group's destructor has joined the last probe at process exit.
TaskGroup& processProbeTasks() {
    platform::httpInitialize();
    static TaskGroup group;
    return group;
}

// Runs `probe` in a task of `tasks`; when no thread can be started, runs it here instead.
void startProbe(TaskGroup& tasks, std::function<void()> probe) {
    try {
        tasks.spawn(probe);
    } catch (const std::system_error&) {
        // The probe runs synchronously here, so the caller waits for it before reading its slot.
        probe();
    }
}

// The host of an http or https URL, for the resolver.
Result<std::string> targetHost(const std::string& address) {
    const Error invalid("direct: the address is not an http or https address");
    const auto parts = url::split(address);
    if (!parts || (parts->scheme != "http" && parts->scheme != "https") || parts->hostport.empty()) return invalid;
    const std::string& hostport = parts->hostport;
    if (hostport.front() == '[') return Error("direct: IPv6 addresses are not supported");
    const auto colon = hostport.find(':');
    // With no colon the whole hostport is the host, as in "example.com".
    if (colon == std::string::npos) return hostport;
    // For example, "example.com:8080" gives the host "example.com"; ":8080" gives an empty host
    // and is rejected.
    const auto split = url::splitHostPort(hostport);
    if (!split || split->host.empty()) return invalid;
    return split->host;
}

}  // namespace

std::optional<std::uint32_t> selectPhysicalInterface(const std::vector<platform::DefaultRoute>& routes) {
    std::optional<std::uint32_t> best;
    // Read only after best is set, so its starting value never decides anything.
    std::uint64_t bestCost = 0;
    for (const auto& route : routes) {
        if (!route.interfaceKnown || !route.interfaceUp || route.interfaceName == kTunnelAdapterName) continue;
        // For example, route metric 25 with interface metric 10 costs 35 and beats metric 50 with
        // no interface metric.
        const std::uint64_t cost = std::uint64_t{route.routeMetric} + route.interfaceMetric.value_or(0);
        // The comparison is strict, so on a tie the route met first keeps its place.
        if (!best || cost < bestCost) {
            best = route.interfaceIndex;
            bestCost = cost;
        }
    }
    return best;
}

std::optional<std::uint32_t> physicalInterface() {
    auto routes = platform::readDefaultRoutes();
    if (!routes) return std::nullopt;
    return selectPhysicalInterface(*routes);
}

std::vector<dns::Server> directResolvers() {
    std::vector<dns::Server> servers;
    // The outer loop fixes the output order to this list, whatever the provider table's order; a
    // missing provider or one with no servers adds nothing.
    for (const char* id : {"YANDEX", "CLOUDFLARE", "GOOGLE"}) {
        for (const auto& provider : store::dnsProviders()) {
            if (provider.ID == id && !provider.Servers.empty()) servers.push_back({provider.Servers.front(), 53});
        }
    }
    return servers;
}

DirectHTTPClient::DirectHTTPClient(std::chrono::milliseconds timeout, DirectSettings settings)
    : timeout_(timeout), settings_(std::move(settings)) {
    if (settings_.findInterface) interface_ = settings_.findInterface();
    // When there is no interface or no bind function, hook_ stays empty and sockets follow the
    // system's routing.
    if (interface_ && settings_.bind) hook_ = settings_.bind(*interface_);
}

Result<void> DirectHTTPClient::stream(platform::HttpRequest request, const platform::HttpResponseStart& start,
                                      const platform::HttpBodySink& sink) const {
    // A single deadline covers both the name lookup and the HTTP exchange.
    const auto deadline = Clock::now() + timeout_;
    auto host = targetHost(request.url);
    if (!host) return host.error();
    auto addresses = dns::lookupIPv4(*host, settings_.resolvers, hook_, deadline);
    if (!addresses) return addresses.error();
    // The HTTP part gets what is left: a 5000 ms timeout with a 1200 ms lookup leaves 3800 ms.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return Error("direct: the exchange took longer than its time limit");

    request.timeLimit = left;
    request.followRedirects = false;
    const bool loopback = !settings_.bindLoopback && std::all_of(addresses->begin(), addresses->end(),
                                      [](const std::string& address) { return startsWith(address, "127."); });
    request.connectAddresses = std::move(*addresses);
    if (!loopback) request.socketHook = hook_;
    bool connectionHeader = false;
    // The check ignores case, so a caller's own Connection header of any spelling is kept and none
    // is added.
    for (const auto& header : request.headers) connectionHeader |= equalsIgnoringAsciiCase(header.name, "Connection");
    if (!connectionHeader) request.headers.push_back({"Connection", "close"});
    return platform::httpStream(request, start, sink);
}

Result<platform::HttpResponse> DirectHTTPClient::fetch(platform::HttpRequest request, std::size_t bodyLimit) const {
    platform::HttpResponse response;
    auto done = stream(
        std::move(request),
        [&](int status, std::int64_t) -> Result<void> {
            response.status = status;
            return {};
        },
        [&](std::string_view block) -> Result<platform::HttpFlow> {
            // For example, with a limit of 10, 8 bytes kept and a 5-byte block, only 2 bytes are
            // appended and the sink stops.
            response.body.append(block.substr(0, bodyLimit - response.body.size()));
            return response.body.size() < bodyLimit ? platform::HttpFlow::more : platform::HttpFlow::stop;
        });
    if (!done) return done.error();
    return response;
}

bool request(const std::string& url, const DirectSettings& settings, std::chrono::milliseconds timeout) {
    const DirectHTTPClient client(timeout, settings);
    platform::HttpRequest get;
    get.url = url;
    bool responded = false;
    // A response counts once its head arrived, whatever happens to the body, which is left unread.
    (void)client.stream(
        get,
        [&](int, std::int64_t) -> Result<void> {
            responded = true;
            return {};
        },
        [](std::string_view) -> Result<platform::HttpFlow> { return platform::HttpFlow::stop; });
    return responded;
}

bool reachable(const std::string& url, const DirectSettings& settings, std::chrono::milliseconds timeout) {
    // The second attempt runs only after a false, so a dead URL can take up to twice the timeout.
    return request(url, settings, timeout) || request(url, settings, timeout);
}

bool simulateWhitelistBuild() {
    // The build setting is compared once, on the first call.
    static const bool on = std::string_view(deployment::kSimulateWhitelist) == "true";
    return on;
}

NetworkMode DetectNetworkMode(const ProbeSettings& settings) {
    // A group passed in settings owns the probes; otherwise the process-wide group does.
    TaskGroup& tasks = settings.tasks != nullptr ? *settings.tasks : processProbeTasks();
    // The slots are shared with the probes, so a probe that outlives this call still has somewhere to put
    // its result.
    auto open = std::make_shared<ResultSlot>();
    auto allowlist = std::make_shared<ResultSlot>();
    if (settings.simulateWhitelist) {
        // Filling the slot at once makes the first take below return false without waiting.
        open->put(false);
    } else {
        // The lambda captures copies, so it does not depend on settings once this call has
        // returned.
        startProbe(tasks, [open, url = settings.openUrl, direct = settings.direct, timeout = settings.timeout] {
            open->put(reachable(url, direct, timeout));
        });
    }
    startProbe(tasks, [allowlist, url = settings.allowlistUrl, direct = settings.direct, timeout = settings.timeout] {
        allowlist->put(reachable(url, direct, timeout));
    });
    // An open result of true returns without waiting for the allow-list probe; otherwise the
    // allow-list result decides.
    if (open->take()) return NetworkMode::NORMAL;
    return allowlist->take() ? NetworkMode::WHITELIST : NetworkMode::OFFLINE;
}

}  // namespace korvante::core
