// The vocabulary of where traffic goes: server locations, network modes, the user's server choice and the
// route plan that binds traffic roles to locations, plus the location table that recognises to which
// location a share link belongs. Pure values without state of their own.
#pragma once

#include <compare>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace korvante::core {

// A server location of the service. Any text may be held (values come from files and the channel);
// comparisons are exact and case-sensitive.
class Location {
public:
    Location() = default;
    Location(std::string value) : value_(std::move(value)) {}
    Location(const char* value) : value_(value) {}

    const std::string& str() const { return value_; }
    bool empty() const { return value_.empty(); }
    // True exactly for the three CDN fronts (the values that begin with "CDN_").
    bool CDN() const;

    friend bool operator==(const Location&, const Location&) = default;
    friend auto operator<=>(const Location&, const Location&) = default;

    static const Location NETHERLANDS;
    static const Location NETHERLANDS_TLS;
    static const Location UK;
    static const Location CDN_POLAND;
    static const Location CDN_FINLAND;
    static const Location CDN_RUSSIA;

private:
    std::string value_;
};

inline const Location Location::NETHERLANDS{"NETHERLANDS"};
inline const Location Location::NETHERLANDS_TLS{"NETHERLANDS_TLS"};
inline const Location Location::UK{"UK"};
inline const Location Location::CDN_POLAND{"CDN_POLAND"};
inline const Location Location::CDN_FINLAND{"CDN_FINLAND"};
inline const Location Location::CDN_RUSSIA{"CDN_RUSSIA"};

// The six locations in table order: NETHERLANDS, NETHERLANDS_TLS, UK, CDN_POLAND, CDN_FINLAND, CDN_RUSSIA.
const std::vector<Location>& allLocations();

// What the current network lets through.
class NetworkMode {
public:
    NetworkMode() = default;
    NetworkMode(std::string value) : value_(std::move(value)) {}
    NetworkMode(const char* value) : value_(value) {}

    const std::string& str() const { return value_; }
    bool empty() const { return value_.empty(); }
    // True only for "WHITELIST": only CDN locations fit.
    bool CDN() const;
    // A location fits a mode when both agree on being CDN.
    bool fits(const Location& location) const { return location.CDN() == CDN(); }

    friend bool operator==(const NetworkMode&, const NetworkMode&) = default;
    friend auto operator<=>(const NetworkMode&, const NetworkMode&) = default;

    static const NetworkMode NORMAL;
    static const NetworkMode WHITELIST;
    static const NetworkMode OFFLINE;

private:
    std::string value_;
};

inline const NetworkMode NetworkMode::NORMAL{"NORMAL"};
inline const NetworkMode NetworkMode::WHITELIST{"WHITELIST"};
inline const NetworkMode NetworkMode::OFFLINE{"OFFLINE"};

// The user's choice of server as stored in the settings.
class ServerChoice {
public:
    ServerChoice() = default;
    ServerChoice(std::string value) : value_(std::move(value)) {}
    ServerChoice(const char* value) : value_(value) {}

    const std::string& str() const { return value_; }
    bool empty() const { return value_.empty(); }
    // "WHITELIST" for "WHITELIST", "NORMAL" for every other value (unrecognised ones included).
    NetworkMode Mode() const;
    // The fixed locations of the choice, preferred first; empty means an automatic choice.
    std::vector<Location> Locations() const;

    friend bool operator==(const ServerChoice&, const ServerChoice&) = default;
    friend auto operator<=>(const ServerChoice&, const ServerChoice&) = default;

    static const ServerChoice AUTO;
    static const ServerChoice NETHERLANDS;
    static const ServerChoice UK;
    static const ServerChoice WHITELIST;

private:
    std::string value_;
};

inline const ServerChoice ServerChoice::AUTO{"AUTO"};
inline const ServerChoice ServerChoice::NETHERLANDS{"NETHERLANDS"};
inline const ServerChoice ServerChoice::UK{"UK"};
inline const ServerChoice ServerChoice::WHITELIST{"WHITELIST"};

// Which location carries which traffic.
struct RoutePlan {
    NetworkMode Mode;     // "mode"
    Location Main;        // "main": the outbound tagged "proxy", everything no other rule takes
    Location Pair;        // "pair" (omitted when empty): balanced with Main by lowest latency
    Location Russia;      // "russia": the video-hosting service's domains
    Location Gemini;      // "gemini": the search company's AI-assistant domains
    Location AI;          // "ai": other AI services' domains
    ServerChoice Choice;  // "choice" (omitted when empty)

    // Equal when all seven fields are equal as strings.
    friend bool operator==(const RoutePlan&, const RoutePlan&) = default;
};

// ---- JSON -------------------------------------------------------------------------------------------

// {"mode","main","pair"?,"russia","gemini","ai","choice"?}: pair and choice are omitted when empty; the
// three special routes are always written, even as "".
json::Json toJson(const RoutePlan& plan);
// Decodes a plan; keys match regardless of letter case, unknown keys are ignored, null leaves a field empty.
Result<RoutePlan> decodeRoutePlan(const json::Json& value);

// Store conversions so that json::field(key, location) works in records that hold these types.
Result<void> assignValue(const json::Json& value, const std::string& where, Location& out);
Result<void> assignValue(const json::Json& value, const std::string& where, NetworkMode& out);
Result<void> assignValue(const json::Json& value, const std::string& where, ServerChoice& out);
Result<void> assignValue(const json::Json& value, const std::string& where, RoutePlan& out);

// ---- log rendering ----------------------------------------------------------------------------------

// {Mode:NORMAL Main:NETHERLANDS_TLS Pair:UK Russia:... Gemini:... AI:UK Choice:AUTO}; an empty field shows
// nothing after its colon.
std::string formatPlan(const RoutePlan& plan);
// The same with a leading "&" for a plan that is present; "<nil>" for an absent one.
std::string formatPlanRef(const RoutePlan* plan);
std::string formatPlanRef(const std::optional<RoutePlan>& plan);

// ---- location table ---------------------------------------------------------------------------------

// Server host of each of the six locations.
using LocationHosts = std::map<Location, std::string>;

// The table in use: the deployment values this build was configured with, unless replaced by
// setLocationHosts. Returned by value so a concurrent replacement never invalidates it.
LocationHosts locationHosts();
// Replaces the table for the rest of the process (tests and the demo point the build at local servers
// this way; the service calls it only from its own start-up configuration). An empty table restores the
// built-in one.
void setLocationHosts(LocationHosts hosts);

// The location whose host equals `address` byte for byte, or nothing.
std::optional<Location> locationOfAddress(std::string_view address, const LocationHosts& hosts);
std::optional<Location> locationOfAddress(std::string_view address);
// The location of a share link: the one whose host equals the server address of the link's first outbound.
std::optional<Location> locationOfLink(std::string_view link, const LocationHosts& hosts);
std::optional<Location> locationOfLink(std::string_view link);

// The stored links by location; links that match no location are left out, and when several links share
// a location the later one in `links` wins.
std::map<Location, std::string> linksByLocation(const std::vector<std::string>& links, const LocationHosts& hosts);
std::map<Location, std::string> linksByLocation(const std::vector<std::string>& links);

}  // namespace korvante::core

template <>
struct std::hash<korvante::core::Location> {
    std::size_t operator()(const korvante::core::Location& location) const noexcept {
        return std::hash<std::string>{}(location.str());
    }
};
