/*
 * Gives a subscription key's devices from the cloud registry, and sends this device's heartbeats
 * and the main device's actions. Every exchange goes through request: it sends optional JSON,
 * accepts only status 200 and hands the parsed answer to a decoder that fills the caller's result.
 * The key can appear in the address or body, so request passes each transport, parse and decode
 * error through withoutKey before returning it. Fetch builds on fetchOnce and Heartbeat: a 403
 * means the cloud does not yet know this device, so one offline heartbeat introduces it and the
 * list is asked for once more.
 */
#include "devices/devices.h"

#include <charconv>

#include "common/cloud.h"
#include "common/strings.h"
#include "common/url.h"
#include "platform/crypto.h"
#include "platform/http.h"

namespace korvante::devices {
namespace {

// Most of an answer that is read; a device list is far smaller.
constexpr std::size_t kAnswerLimit = 4u << 20;

using Decoder = std::function<Result<void>(const json::Json& answer)>;

// The key as one path segment of an address. Keys are UUIDs, which pass unchanged; anything else cannot
// reach another path of the cloud.
std::string pathSegment(std::string_view key) {
    // queryEscape writes a space as "+", which a path would read as a literal plus, so the loop
    // turns each "+" into "%20". For example, "a b" escapes to "a+b" and leaves as "a%20b".
    std::string escaped = url::queryEscape(key);
    std::string segment;
    for (const char c : escaped) {
        if (c == '+') segment += "%20";  // a space; a literal "+" is already "%2B"
        else segment.push_back(c);
    }
    return segment;
}

// Replaces the key wherever it occurs in an error text.
Error withoutKey(const Error& error, std::string_view key) {
    if (key.empty()) return error;
    std::string text = error.text;
    // Each match becomes "[key]" and the search resumes just after the 5 inserted characters, so
    // replaced text is never searched again. For example, key "abc" in "x abc/abc" gives "x
    // [key]/[key]". The empty key returns early, because finding an empty string would match at
    // every position.
    for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at)) {
        text.replace(at, key.size(), "[key]");
        at += 5;
    }
    return Error(std::move(text));
}

std::string baseUrl(const Options& options) { return options.cloudUrl.empty() ? cloudBaseUrl() : options.cloudUrl; }

Identity identity(const Options& options) { return options.identity ? options.identity() : thisDevice(); }

// One exchange with the registry: the body (when given) as compact JSON, status 200 decoded by `decode`, any
// other status as its "http_" error. `key` is kept out of every error.
Result<void> request(const std::string& method, const std::string& address, const std::optional<json::Json>& body,
                     const Decoder& decode, const Options& options, std::string_view key) {
    platform::HttpRequest exchange;
    exchange.method = method;
    exchange.url = address;
    if (body) {
        exchange.headers = {{"Content-Type", "application/json"}};
        exchange.body = json::compact(*body);
    }
    exchange.timeLimit = options.timeLimit;
    auto response = platform::httpFetch(exchange, kAnswerLimit);
    // Transport errors can contain the address, which holds the key, so they are scrubbed. The
    // status error below is built from the number alone.
    if (!response) return withoutKey(response.error(), key);
    // Any status but 200, including other 2xx codes, becomes "http_<status>". Fetch compares this
    // exact text to recognise 403.
    if (response->status != 200) return Error(httpErrorText(response->status));
    auto answer = json::parse(response->body);
    if (!answer) return withoutKey(answer.error(), key);
    // The decoder writes into the caller's result through its capture; only its success or error
    // is used here.
    auto decoded = decode(*answer);
    if (!decoded) return withoutKey(decoded.error(), key);
    return {};
}

Result<void> decodeDevice(const json::Json& value, Device& d) {
    using json::field;
    // These member names match the ones encodeList writes, so a list from encodeList reads back
    // through decodeList.
    return json::decodeObject(value, "devices.Device",
                              {field("id", d.ID), field("name", d.Name), field("platform", d.Platform),
                               field("model", d.Model), field("online", d.Online), field("revoked", d.Revoked),
                               field("current", d.Current), field("main", d.Main), field("first_seen", d.FirstSeen),
                               field("last_seen", d.LastSeen), field("rx", d.RX), field("tx", d.TX)});
}

Result<List> fetchOnce(std::string_view key, const Options& options) {
    // The key is escaped into the path and this device's id into the query. Both are built fresh
    // for each call, so a changed Options::identity is seen at once.
    const std::string address = baseUrl(options) + "/api/devices/" + pathSegment(key) +
                                "?device=" + url::queryEscape(identity(options).ID);
    List list;
    auto done = request(
        "GET", address, std::nullopt,
        [&list](const json::Json& answer) -> Result<void> {
            auto decoded = decodeList(answer);
            if (!decoded) return decoded.error();
            list = std::move(*decoded);
            return {};
        },
        options, key);
    if (!done) return done.error();
    return list;
}

}  // namespace

json::Json encodeList(const List& list) {
    json::Json devices = json::Json::array();
    for (const auto& d : list.Devices) {
        json::Json item = json::Json::object();
        item["id"] = d.ID;
        item["name"] = d.Name;
        item["platform"] = d.Platform;
        item["model"] = d.Model;
        item["online"] = d.Online;
        item["revoked"] = d.Revoked;
        item["current"] = d.Current;
        item["main"] = d.Main;
        item["first_seen"] = d.FirstSeen;
        item["last_seen"] = d.LastSeen;
        item["rx"] = d.RX;
        item["tx"] = d.TX;
        devices.push_back(std::move(item));
    }
    json::Json out = json::Json::object();
    out["devices"] = std::move(devices);
    out["revoked"] = list.Revoked;
    out["main"] = list.Main;
    return out;
}

Result<List> decodeList(const json::Json& value) {
    List list;
    json::Json devices;
    auto decoded = json::decodeObject(value, "devices.List",
                                      {json::field("devices", devices), json::field("revoked", list.Revoked),
                                       json::field("main", list.Main)});
    if (!decoded) return decoded.error();
    // devices starts as a null value. Both an absent member and a null member therefore end here
    // with no Devices, but with the decoded Revoked and Main.
    if (devices.is_null()) return list;
    if (!devices.is_array()) return json::typeMismatch(devices, "field List.devices", "[]devices.Device");
    // One device that fails to decode fails the whole list; no partial list is returned.
    for (const auto& item : devices) {
        Device device;
        auto one = decodeDevice(item, device);
        if (!one) return one.error();
        list.Devices.push_back(std::move(device));
    }
    return list;
}

std::string httpErrorText(int status) { return "http_" + std::to_string(status); }

std::string deviceID(const std::optional<std::string>& machineId) {
    // A missing machine id hashes the prefix alone, so every machine without an id gets the same
    // device id.
    return platform::sha256Hex(std::string(kDeviceIdPrefix) + machineId.value_or(""));
}

std::string windowsModel(const std::optional<platform::WindowsVersionValues>& values) {
    if (!values) return "Windows";
    std::string model = values->ProductName;
    const std::string& buildText = values->CurrentBuildNumber;
    long long build = 0;
    // The whole text must be digits for the build to count. "22631" gives 22631, while "22631.1"
    // or "" gives 0, which never reaches 22000 and leaves the product name as reported.
    const auto parsed = std::from_chars(buildText.data(), buildText.data() + buildText.size(), build);
    if (parsed.ec != std::errc() || parsed.ptr != buildText.data() + buildText.size()) build = 0;
    // For example, "Windows 10 Pro" with build 22631 and DisplayVersion "23H2" becomes "Windows 11
    // Pro 23H2". The size test needs text after "Windows 10", so a bare "Windows 10" stays
    // unchanged.
    if (build >= 22000 && model.size() > 10 && startsWith(model, "Windows 10")) model = "Windows 11" + model.substr(10);
    if (!values->DisplayVersion.empty()) model += " " + values->DisplayVersion;
    return model;
}

Identity identityOf(const platform::DeviceFacts& facts) {
    // Any platform other than "windows" is named and described as Linux.
    const bool windows = facts.platform == "windows";
    const std::string systemName = windows ? "Windows" : "Linux";
    Identity identity;
    identity.ID = deviceID(facts.machineId);
    identity.Name = facts.hostName.empty() ? systemName : facts.hostName;
    identity.Model = windows ? windowsModel(facts.windowsVersion) : facts.osName.value_or(systemName);
    identity.Platform = facts.platform;
    return identity;
}

Identity thisDevice() { return identityOf(platform::deviceFacts()); }

Result<BeatResult> Heartbeat(std::string_view key, bool online, std::int64_t session, std::uint64_t rx,
                             std::uint64_t tx, const Options& options) {
    // Read once, so the id, name, platform and model in the body come from one snapshot.
    const Identity me = identity(options);
    json::Json body = json::Json::object();
    // The key travels in the body as "uuid"; passing it to request only keeps it out of errors.
    body["uuid"] = key;
    body["device"] = me.ID;
    body["platform"] = me.Platform;
    body["name"] = me.Name;
    body["model"] = me.Model;
    body["online"] = online;
    body["interval"] = options.intervalSeconds;
    body["session"] = session;
    body["rx"] = rx;
    body["tx"] = tx;
    BeatResult result;
    auto done = request(
        "POST", baseUrl(options) + "/api/devices/heartbeat", body,
        [&result](const json::Json& answer) {
            return json::decodeObject(answer, "devices.BeatResult",
                                      {json::field("revoked", result.Revoked), json::field("main", result.Main)});
        },
        options, key);
    if (!done) return done.error();
    return result;
}

Result<List> Fetch(std::string_view key, const Options& options) {
    auto list = fetchOnce(key, options);
    // Only the exact "http_403" text leads to a retry; success and every other error return at
    // once.
    if (list || list.errorText() != httpErrorText(403)) return list;
    // The cloud does not know this device for the key yet: introduce it, then ask again.
    auto beat = Heartbeat(key, false, 0, 0, 0, options);
    // The introducing beat reports offline with zero session and traffic. If it fails, its error
    // replaces the 403. The second fetch is returned as it is, so a second 403 is not retried.
    if (!beat) return beat.error();
    return fetchOnce(key, options);
}

Result<void> Act(std::string_view key, std::string_view target, std::string_view action, std::string_view name,
                 const Options& options) {
    json::Json body = json::Json::object();
    body["device"] = identity(options).ID;
    body["target"] = target;
    body["action"] = action;
    // Only "rename" sends a name; other actions omit the member even when a name is given.
    if (action == "rename") body["name"] = name;
    // The answer's content is ignored: success means status 200 with a body that parses as JSON.
    return request(
        "POST", baseUrl(options) + "/api/devices/" + pathSegment(key) + "/action", body,
        [](const json::Json&) -> Result<void> { return {}; }, options, key);
}

}  // namespace korvante::devices
