/*
 * Implements the route-plan vocabulary: the CDN tests and choice mappings of the string-backed
 * location, mode and choice types, their JSON encoding and decoding, their log text, and a
 * process-wide table of server hosts per location. The host table is shared state, a
 * function-local static guarded by a mutex. It is read only as copies and replaced only as a
 * whole, so each lookup works on one snapshot. Link lookups parse each key through ServerAddress
 * and compare the address with the hosts in that snapshot.
 */
#include "core/plan.h"

#include <mutex>

#include "common/strings.h"
#include "core/links.h"
#include "deployment.h"

namespace korvante::core {

// Case-sensitive prefix test on the stored text: "CDN_POLAND" is CDN and "cdn_poland" is not.
bool Location::CDN() const { return startsWith(value_, "CDN_"); }

// Built once on the first call, in the same order as builtInHosts.
const std::vector<Location>& allLocations() {
    static const std::vector<Location> all{Location::NETHERLANDS, Location::NETHERLANDS_TLS, Location::UK,
                                           Location::CDN_POLAND,  Location::CDN_FINLAND,     Location::CDN_RUSSIA};
    return all;
}

// Only the exact text "WHITELIST" counts. NORMAL, OFFLINE and every other value are non-CDN, so
// fits() pairs them with the non-CDN locations.
bool NetworkMode::CDN() const { return value_ == "WHITELIST"; }

NetworkMode ServerChoice::Mode() const {
    return value_ == "WHITELIST" ? NetworkMode::WHITELIST : NetworkMode::NORMAL;
}

std::vector<Location> ServerChoice::Locations() const {
    // The TLS variant comes first, so it is the preferred location of the Netherlands choice.
    // AUTO, WHITELIST and unknown values give an empty list.
    if (value_ == "NETHERLANDS") return {Location::NETHERLANDS_TLS, Location::NETHERLANDS};
    if (value_ == "UK") return {Location::UK};
    return {};
}

// ---- JSON -------------------------------------------------------------------------------------------

json::Json toJson(const RoutePlan& plan) {
    json::Json out = json::Json::object();
    out["mode"] = plan.Mode.str();
    out["main"] = plan.Main.str();
    json::putOmitEmpty(out, "pair", plan.Pair.str());
    out["russia"] = plan.Russia.str();
    out["gemini"] = plan.Gemini.str();
    out["ai"] = plan.AI.str();
    json::putOmitEmpty(out, "choice", plan.Choice.str());
    return out;
}

namespace {

// Stores through the string overload of json::assignValue, seeded with the current text. out is
// replaced only when that store succeeds, so a failed store leaves out as it was.
template <class T>
Result<void> assignText(const json::Json& value, const std::string& where, T& out) {
    std::string text = out.str();
    auto stored = json::assignValue(value, where, text);
    if (!stored) return stored;
    out = T(std::move(text));
    return {};
}

}  // namespace

Result<void> assignValue(const json::Json& value, const std::string& where, Location& out) {
    return assignText(value, where, out);
}
Result<void> assignValue(const json::Json& value, const std::string& where, NetworkMode& out) {
    return assignText(value, where, out);
}
Result<void> assignValue(const json::Json& value, const std::string& where, ServerChoice& out) {
    return assignText(value, where, out);
}

Result<void> assignValue(const json::Json& value, const std::string&, RoutePlan& out) {
    // Decodes into a copy and commits only on success, so one bad field leaves the caller's whole
    // plan unchanged. The where argument is not used; errors are reported under "RoutePlan".
    RoutePlan plan = out;
    auto decoded = json::decodeObject(value, "RoutePlan",
                                      {json::field("mode", plan.Mode), json::field("main", plan.Main),
                                       json::field("pair", plan.Pair), json::field("russia", plan.Russia),
                                       json::field("gemini", plan.Gemini), json::field("ai", plan.AI),
                                       json::field("choice", plan.Choice)});
    if (!decoded) return decoded;
    out = std::move(plan);
    return {};
}

Result<RoutePlan> decodeRoutePlan(const json::Json& value) {
    // Starts from an empty plan, so fields missing from the JSON stay empty.
    RoutePlan plan;
    auto decoded = assignValue(value, "RoutePlan", plan);
    if (!decoded) return decoded.error();
    return plan;
}

// ---- log rendering ----------------------------------------------------------------------------------

std::string formatPlan(const RoutePlan& plan) {
    return "{Mode:" + plan.Mode.str() + " Main:" + plan.Main.str() + " Pair:" + plan.Pair.str() +
           " Russia:" + plan.Russia.str() + " Gemini:" + plan.Gemini.str() + " AI:" + plan.AI.str() +
           " Choice:" + plan.Choice.str() + "}";
}

std::string formatPlanRef(const RoutePlan* plan) {
    if (!plan) return "<nil>";
    std::string text = "&";
    text += formatPlan(*plan);
    return text;
}

// Passes a pointer to the held plan, or null when there is none, so both overloads render alike.
std::string formatPlanRef(const std::optional<RoutePlan>& plan) { return formatPlanRef(plan ? &*plan : nullptr); }

// ---- location table ---------------------------------------------------------------------------------

namespace {

LocationHosts builtInHosts() {
    return {{Location::NETHERLANDS, deployment::kHostNetherlands},
            {Location::NETHERLANDS_TLS, deployment::kHostNetherlandsTls},
            {Location::UK, deployment::kHostUk},
            {Location::CDN_POLAND, deployment::kHostCdnPoland},
            {Location::CDN_FINLAND, deployment::kHostCdnFinland},
            {Location::CDN_RUSSIA, deployment::kHostCdnRussia}};
}

struct HostTable {
    std::mutex mu;
    LocationHosts hosts = builtInHosts();
};

// A function-local static is built on first use and shared by every caller in the process; mu
// guards every read and every replacement of hosts.
HostTable& hostTable() {
    static HostTable table;
    return table;
}

}  // namespace

LocationHosts locationHosts() {
    auto& table = hostTable();
    std::lock_guard lock(table.mu);
    // Copies the map while holding the lock, so no caller ever keeps a reference into the shared
    // table.
    return table.hosts;
}

void setLocationHosts(LocationHosts hosts) {
    auto& table = hostTable();
    std::lock_guard lock(table.mu);
    table.hosts = hosts.empty() ? builtInHosts() : std::move(hosts);
}

std::optional<Location> locationOfAddress(std::string_view address, const LocationHosts& hosts) {
    // An empty address never matches, not even a location whose host is empty, so a key with no
    // server address yields no location.
    if (address.empty()) return std::nullopt;
    // Scans in the map's ascending location order. When two locations share a host, the earlier
    // one wins; for example, CDN_FINLAND comes before NETHERLANDS.
    for (const auto& [location, host] : hosts)
        if (host == address) return location;
    return std::nullopt;
}

std::optional<Location> locationOfAddress(std::string_view address) {
    // Takes a fresh copy of the table for each call.
    return locationOfAddress(address, locationHosts());
}

std::optional<Location> locationOfLink(std::string_view link, const LocationHosts& hosts) {
    return locationOfAddress(ServerAddress(link), hosts);
}

std::optional<Location> locationOfLink(std::string_view link) { return locationOfLink(link, locationHosts()); }

std::map<Location, std::string> linksByLocation(const std::vector<std::string>& links, const LocationHosts& hosts) {
    std::map<Location, std::string> byLocation;
    // Each link is parsed in full by ServerAddress through locationOfLink; the assignment keeps
    // the later link when two share a location.
    for (const auto& link : links)
        if (auto location = locationOfLink(link, hosts)) byLocation[*location] = link;
    return byLocation;
}

std::map<Location, std::string> linksByLocation(const std::vector<std::string>& links) {
    // One snapshot of the table serves every link, so a concurrent setLocationHosts cannot mix two
    // tables within one call.
    return linksByLocation(links, locationHosts());
}

}  // namespace korvante::core
