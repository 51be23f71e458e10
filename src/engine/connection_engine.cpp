/*
 * Runs the tunnel core with a configuration built from the stored keys and keeps its health and
 * routes current. State, error, plan and check ports live under mu_ together with a generation
 * counter. Every state change increments generation, and each background task (start, verify,
 * watchdog) carries the generation it was spawned for and gives up once that is no longer current.
 * work_ serialises starting and stopping the core. Health checks send a proxy request through a
 * local loopback port per key, using random credentials fixed for the engine's life; a positive
 * delay means that key works.
 */
#include "engine/connection_engine.h"

#include <set>
#include <thread>

#include "common/base64.h"
#include "common/log.h"
#include "common/strings.h"
#include "core/config.h"
#include "core/links.h"
#include "core/tables.h"
#include "platform/crypto.h"
#include "platform/net.h"

namespace korvante::engine {
namespace {

// The tag of the main link's outbound; roles served by the main link get no separate route.
constexpr const char* kMainTag = "proxy";

// The second white-space separated field as a decimal status code; 0 when there is none or it is no number.
int statusCode(const std::string& line) {
    std::size_t i = 0, field = 0;
    while (i < line.size()) {
        while (i < line.size() && isAsciiSpace(line[i])) ++i;
        const std::size_t begin = i;
        while (i < line.size() && !isAsciiSpace(line[i])) ++i;
        // Only white space is left, so there is no further field.
        if (begin == i) break;
        if (++field == 2) {
            int code = 0;
            for (std::size_t j = begin; j < i; ++j) {
                // The bound keeps code*10+9 within int; a longer run of digits yields 0. For
                // example, "HTTP/1.1 204 No Content" gives 204 and "HTTP/1.1" gives 0.
                if (line[j] < '0' || line[j] > '9' || code > 100000) return 0;
                code = code * 10 + (line[j] - '0');
            }
            return code;
        }
    }
    return 0;
}

}  // namespace

// error, plan and connectedAt are omitted when unset; the four traffic members are always written.
json::Json toJson(const Status& status) {
    json::Json out = json::Json::object();
    out["state"] = status.State;
    if (!status.Error.empty()) out["error"] = status.Error;
    if (status.Plan) out["plan"] = core::toJson(*status.Plan);
    if (status.ConnectedAt != 0) out["connectedAt"] = status.ConnectedAt;
    out["down"] = status.Down;
    out["up"] = status.Up;
    out["downSpeed"] = status.DownSpeed;
    out["upSpeed"] = status.UpSpeed;
    return out;
}

std::int64_t localGet(std::uint16_t port, const std::string& user, const std::string& password,
                      const std::string& checkHost, const Timings& timings) {
    // Timing starts before dialing, so the delay includes the connection to the local port.
    const auto started = std::chrono::steady_clock::now();
    auto connection = platform::dialLoopbackTcp(port, timings.checkConnectLimit);
    if (!connection) return 0;
    auto& conn = **connection;
    conn.setDeadline(std::chrono::steady_clock::now() + timings.checkDeadline);
    const std::string request = "GET http://" + checkHost + "/generate_204 HTTP/1.1\r\nHost: " + checkHost +
                                "\r\nProxy-Authorization: Basic " + base64::encode(user + ":" + password) +
                                "\r\nConnection: close\r\n\r\n";
    if (!conn.write(request)) return 0;
    std::string line;
    auto read = platform::readLine(conn, line, 65536, 4096);
    if (!read || *read != platform::LineRead::complete) return 0;
    const int code = statusCode(line);
    if (code < 200 || code > 299) return 0;
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    // A success is floored at 1 ms, so every caller can treat any result above 0 as working and 0
    // as every kind of failure, non-2xx status included.
    return elapsed > 0 ? elapsed : 1;
}

std::string randomToken() {
    // 18 bytes encode to exactly 24 URL-alphabet characters, with no padding since 18 is a
    // multiple of 3.
    auto bytes = platform::randomBytes(18);
    // Without the system's random source there is no safe credential; this cannot happen on a working system.
    if (!bytes) {
        log::line("нет источника случайных чисел: " + bytes.errorText());
        std::abort();
    }
    return base64::encode(*bytes, base64::Alphabet::Url, false);
}

ConnectionEngine::ConnectionEngine(EngineDeps deps)
    : deps_(std::move(deps)),
      alive_(deps_.alivePath),
      traffic_(deps_.counters, *deps_.clock),
      checkUser_(randomToken()),
      checkPass_(randomToken()) {}

// Setting stopping_ and a new generation wakes every sleep and makes each task's current() false.
// Joining before stopCore means no task can start the core after it is stopped.
ConnectionEngine::~ConnectionEngine() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
        ++generation_;
    }
    changed_.notify_all();
    tasks_.joinAll();
    std::lock_guard work(work_);
    stopCore();
}

Status ConnectionEngine::Status() {
    std::lock_guard lock(mu_);
    engine::Status status;
    status.State = state_;
    status.Error = err_;
    status.Plan = plan_;
    // Traffic and ConnectedAt are filled only while connected; in every other state they stay 0.
    if (state_ == kConnected) {
        status.ConnectedAt = connectedAt_;
        const auto sample = traffic_.sample();
        status.Down = sample.Down;
        status.Up = sample.Up;
        status.DownSpeed = sample.DownSpeed;
        status.UpSpeed = sample.UpSpeed;
    }
    return status;
}

bool ConnectionEngine::Active() {
    std::lock_guard lock(mu_);
    return state_ == kConnecting || state_ == kConnected;
}

void ConnectionEngine::Connect() {
    // The new generation makes any earlier start, verify or watchdog give up; the previous core is
    // stopped by start itself.
    const auto g = setState(kConnecting, "", std::nullopt);
    tasks_.spawn([this, g] { start(g, std::nullopt); });
}

void ConnectionEngine::Reconnect() {
    // An engine that is disconnected or in error stays so.
    if (Active()) Connect();
}

void ConnectionEngine::Disconnect() {
    // The state changes first so that a running start finds its generation stale. Taking work_
    // then waits for that start to finish before the core is stopped.
    setState(kDisconnected, "", std::nullopt);
    std::lock_guard work(work_);
    stopCore();
}

void ConnectionEngine::Fail(const std::string& reason) {
    const auto g = setState(kError, reason, std::nullopt);
    std::lock_guard work(work_);
    stopCore();
    // This rewrites the error only if nothing changed the generation while the core was stopping.
    fail(g, reason);
}

std::uint64_t ConnectionEngine::setState(const std::string& state, const std::string& error,
                                         std::optional<core::RoutePlan> plan) {
    std::uint64_t g;
    {
        std::lock_guard lock(mu_);
        // Every change yields a new generation, which callers hand to the tasks they spawn as
        // their ticket.
        g = ++generation_;
        state_ = state;
        err_ = error;
        plan_ = std::move(plan);
    }
    changed_.notify_all();
    return g;
}

std::uint64_t ConnectionEngine::generation() {
    std::lock_guard lock(mu_);
    return generation_;
}

bool ConnectionEngine::current(std::uint64_t g) {
    std::lock_guard lock(mu_);
    return g == generation_;
}

void ConnectionEngine::fail(std::uint64_t g, const std::string& error) {
    std::lock_guard lock(mu_);
    if (g != generation_) return;
    state_ = kError;
    err_ = error;
    plan_.reset();
}

void ConnectionEngine::restart(std::uint64_t g, std::optional<core::RoutePlan> plan) {
    std::uint64_t next;
    {
        std::lock_guard lock(mu_);
        // Only the task that owns the current generation can replace the connection, and never
        // during destruction. plan_ is kept until the new start publishes its own.
        if (g != generation_ || stopping_) return;
        next = ++generation_;
        state_ = kConnecting;
        err_.clear();
    }
    changed_.notify_all();
    tasks_.spawn([this, next, plan = std::move(plan)] { start(next, plan); });
}

void ConnectionEngine::stopCore() {
    {
        std::lock_guard lock(mu_);
        // Without ports, tunnelDelay returns 0 from now on, so checks fail until a new start
        // publishes ports.
        checkPorts_.reset();
    }
    if (!deps_.core.running()) return;
    auto stopped = deps_.core.stop();
    if (!stopped) log::line("ядро не остановилось: " + stopped.errorText());
}

bool ConnectionEngine::sleepWhileCurrent(std::uint64_t g, std::chrono::milliseconds duration) {
    std::unique_lock lock(mu_);
    // True only when the whole duration passed with g still current; false when woken by a change
    // or by stopping.
    return !changed_.wait_for(lock, duration, [&] { return stopping_ || generation_ != g; });
}

void ConnectionEngine::start(std::uint64_t g, std::optional<core::RoutePlan> given) {
    // Holding work_ for the whole start keeps it from overlapping Disconnect, Fail, the destructor
    // or another start.
    std::lock_guard work(work_);
    if (!current(g)) return;
    stopCore();

    const store::Settings settings = deps_.store.Get();
    if (settings.Keys.empty()) {
        fail(g, "no servers");
        return;
    }

    const LocationLinks locLinks = core::linksByLocation(settings.Keys);
    std::optional<core::RoutePlan> plan;
    // A given plan, from verify or watchdog, is used as is; otherwise the cache chooses. There is
    // no plan when no key yields a location.
    if (!locLinks.empty())
        plan = given ? *given
                     : alive_.cachedPlan(locLinks, core::NetworkMode(settings.Mode()), core::ServerChoice(settings.Choice()));

    // The main link is the first key unless the plan's Main location maps to a link.
    std::string mainLink = settings.Keys.front();
    if (plan) {
        if (const auto it = locLinks.find(plan->Main); it != locLinks.end()) mainLink = it->second;
    }
    auto mainParsed = core::ParseKey(mainLink);
    if (!mainParsed) {
        fail(g, mainParsed.errorText());
        return;
    }

    core::ConfigInput input;
    input.Main = mainParsed->front();
    if (plan) {
        const auto it = locLinks.find(plan->Pair);
        // A pair is set only when its location maps to a different link that parses.
        if (it != locLinks.end() && it->second != mainLink) {
            if (auto pairParsed = core::ParseKey(it->second)) input.Pair = pairParsed->front();
        }
    }

    std::map<std::string, std::string> linkTags{{mainLink, kMainTag}};
    std::map<std::string, std::uint16_t> checkPorts;
    std::vector<std::uint16_t> readyPorts;
    std::size_t checks = 0;
    // Each key gets a check port, the main link included with an empty outbound; keys that fail to
    // parse or get no port are skipped. The check tag's index counts the entries added so far, so
    // it matches the entry's index in input.Checks. For example, with keys [A main, B, C] and no
    // port for B, C gets checkTag(1).
    for (const auto& link : settings.Keys) {
        std::optional<core::Outbound> outbound;
        if (link != mainLink) {
            auto parsed = core::ParseKey(link);
            if (!parsed) continue;
            outbound = parsed->front();
        }
        auto port = platform::freeLoopbackPort();
        if (!port) continue;
        if (link != mainLink) linkTags[link] = core::checkTag(checks);
        checkPorts[link] = *port;
        readyPorts.push_back(*port);
        input.Checks.push_back({*port, std::move(outbound)});
        ++checks;
    }

    if (plan) {
        struct Role {
            core::Location location;
            const std::vector<std::string>& domains;
            bool noQuic;
        };
        const Role roles[] = {
            {plan->Russia, core::russiaDomains(), plan->Mode == core::NetworkMode::WHITELIST},
            {plan->Gemini, core::geminiDomains(), false},
            {plan->AI, core::aiDomains(), false},
        };
        for (const auto& role : roles) {
            const auto link = locLinks.find(role.location);
            if (link == locLinks.end()) continue;
            const auto tag = linkTags.find(link->second);
            // Locations without a checked link are skipped, and the main link needs no route since
            // it is the default.
            if (tag == linkTags.end() || tag->second == kMainTag) continue;
            input.Routes.push_back({tag->second, role.domains, {}, role.noQuic, true});
        }
    }

    input.DirectCIDRs = settings.DirectCIDRList();
    if (!(plan && plan->Mode == core::NetworkMode::WHITELIST)) {
        // The first DNS provider's DoH address goes direct, except in whitelist mode.
        const auto& ownDoh = store::dnsProviders().front().Doh;
        if (ownDoh) input.DirectCIDRs.push_back(ownDoh->IP + "/32");
    }
    const auto& provider = settings.DNSProvider();
    input.DNSServers = provider.Servers;
    input.DoH = provider.Doh;
    input.DirectDomains = settings.DirectDomains;
    const auto& always = core::alwaysDirectDomains();
    input.DirectDomains.insert(input.DirectDomains.end(), always.begin(), always.end());
    input.DirectApps = settings.DirectApps;
    input.Blocked = settings.BlockedList();
    input.CheckUser = checkUser_;
    input.CheckPass = checkPass_;
    input.IPv6 = settings.IPv6On();
    input.Mux = settings.Mux;
    input.Whitelist = plan && plan->Mode == core::NetworkMode::WHITELIST;

    auto ran = deps_.core.run(core::BuildConfig(input), readyPorts);
    if (!ran) {
        log::line("не удалось подключиться: " + ran.errorText());
        // A core left running after a failed run is stopped; its stop result is ignored because
        // the run error is what gets reported.
        if (deps_.core.running()) [[maybe_unused]] auto stopped = deps_.core.stop();
        fail(g, ran.errorText());
        return;
    }

    bool stale = false;
    {
        std::lock_guard lock(mu_);
        // Results are published only if still current. Otherwise the core just started belongs to
        // no connection and is stopped below.
        if (g == generation_) {
            state_ = kConnected;
            err_.clear();
            plan_ = plan;
            connectedAt_ = deps_.clock->unixMillis();
            checkPorts_ = std::move(checkPorts);
            traffic_.reset();
        } else {
            stale = true;
        }
    }
    if (stale) {
        stopCore();
        return;
    }
    log::line("маршруты: " + core::formatPlanRef(plan));
    // Only plans chosen from the cache are verified. A given plan already comes from verify or
    // watchdog, so a restart with it does not verify again.
    if (plan && !given) tasks_.spawn([this, g, p = *plan, locLinks] { verify(g, p, locLinks); });
    tasks_.spawn([this, g, locLinks, autoReconnect = settings.AutoReconnectOn()] { watchdog(g, locLinks, autoReconnect); });
}

std::int64_t ConnectionEngine::tunnelDelay(const std::string& link) {
    std::uint16_t port = 0;
    {
        std::lock_guard lock(mu_);
        // The result is 0 when not connected or when the link has no check port.
        if (!checkPorts_) return 0;
        const auto it = checkPorts_->find(link);
        if (it == checkPorts_->end()) return 0;
        port = it->second;
    }
    // The check runs outside mu_, because it can take up to the check time limits.
    return localGet(port, checkUser_, checkPass_, deps_.checkHost, deps_.timings);
}

void ConnectionEngine::verify(std::uint64_t g, core::RoutePlan plan, LocationLinks locLinks) {
    std::mutex workingMu;
    core::LocationSet working;
    {
        // One thread per fitting location checks in parallel; working is guarded by workingMu.
        std::vector<std::thread> checks;
        for (const auto& [location, link] : locLinks) {
            if (!plan.Mode.fits(location)) continue;
            checks.emplace_back([&, location = location, link = link] {
                if (tunnelDelay(link) > 0) {
                    std::lock_guard lock(workingMu);
                    working.insert(location);
                }
            });
        }
        for (auto& check : checks) check.join();
    }
    // Nothing is saved or changed if the connection was replaced or no location answered.
    if (!current(g) || working.empty()) return;
    // The plan's own locations are always included, so a missed check alone cannot make ChoosePlan
    // drop them.
    for (const auto* role : {&plan.Main, &plan.Pair, &plan.Russia, &plan.Gemini, &plan.AI})
        if (!role->empty()) working.insert(*role);
    alive_.saveAlive(plan.Mode, working);
    const auto next = core::ChoosePlan(plan.Mode, working, plan.Choice);
    // An unchanged plan keeps the connection; otherwise the connection restarts with the new plan
    // as given.
    if (next == plan) return;
    log::line("проверка после подключения: маршруты " + core::formatPlan(plan) + " -> " + core::formatPlan(next));
    restart(g, next);
}

void ConnectionEngine::watchdog(std::uint64_t g, LocationLinks locLinks, bool autoReconnect) {
    int failures = 0;
    std::optional<core::RoutePlan> pending;
    while (true) {
        if (!sleepWhileCurrent(g, deps_.timings.watchdogInterval)) return;
        std::optional<core::RoutePlan> plan;
        {
            std::lock_guard lock(mu_);
            if (g != generation_) return;
            plan = plan_;
        }
        if (plan) {
            // Without a detector, the network counts as NORMAL. OFFLINE skips the checks and
            // resets failures, so a local outage is never counted against the tunnel.
            const auto mode = deps_.detectNetworkMode ? deps_.detectNetworkMode() : core::NetworkMode::NORMAL;
            if (!current(g)) return;
            if (mode == core::NetworkMode::OFFLINE) {
                failures = 0;
                continue;
            }
        }
        core::LocationSet working;
        for (const auto& [location, link] : locLinks) {
            // Without a plan, every location is checked.
            if (plan && !plan->Mode.fits(location)) continue;
            if (tunnelDelay(link) > 0) working.insert(location);
        }
        bool healthy;
        if (!locLinks.empty()) {
            healthy = !working.empty();
        } else {
            const auto keys = deps_.store.Get().Keys;
            healthy = !keys.empty() && tunnelDelay(keys.front()) > 0;
        }
        failures = healthy ? 0 : failures + 1;
        // This takes two unhealthy rounds in a row. Without autoReconnect the loop keeps checking,
        // and the next healthy round resets the count.
        if (failures >= 2) {
            if (!autoReconnect) continue;
            log::line("туннель не отвечает — переподключаемся");
            restart(g, std::nullopt);
            return;
        }
        if (!plan || !healthy) continue;
        // Only healthy rounds with a plan update the cache.
        alive_.saveAlive(plan->Mode, working);
        const auto next = core::ChoosePlan(plan->Mode, working, plan->Choice);
        // A new plan must come out of two rounds in a row. The first round stores it in pending
        // and the second restarts, while a round giving the current plan clears pending. For
        // example, rounds X, X restart with X, but X, Y, X do not.
        if (next == *plan) {
            pending.reset();
        } else if (pending && *pending == next) {
            log::line("маршруты меняются: " + core::formatPlanRef(plan) + " -> " + core::formatPlan(next));
            restart(g, next);
            return;
        } else {
            pending = next;
        }
    }
}

}  // namespace korvante::engine
