#include "core/links.h"

#include "common/base64.h"
#include "common/strings.h"
#include "common/url.h"
#include "core/literal_json.h"

namespace korvante::core {
namespace {

using json::Json;

// ---- normalisation ----------------------------------------------------------------------------------

// Replaces every match of "([?&]extra=)([^&#]*)" in `line`, left to right, by its rewritten form; a value
// that cannot be rewritten stays as it was.
std::string rewriteExtras(std::string_view line) {
    // The output is built separately from `line`, so a rewritten value of another length never
    // shifts the indices used for searching `line`.
    static constexpr std::string_view kName = "extra=";
    std::string out;
    std::size_t copied = 0;
    std::size_t search = 0;
    while (true) {
        // Finds the next "?" or "&"; with "h?type=ws&extra=%7B%7D#r" the "?" is skipped because
        // "type=" follows it, and the "&" matches.
        auto at = line.find_first_of("?&", search);
        // A separator not directly followed by "extra=" is passed over, so a key such as
        // "myextra=" never matches.
        while (at != std::string_view::npos && line.substr(at + 1, kName.size()) != kName)
            at = line.find_first_of("?&", at + 1);
        if (at == std::string_view::npos) break;
        const auto valueStart = at + 1 + kName.size();
        // The value ends at the next "&" or "#", or at the end of the line when neither follows.
        auto valueEnd = line.find_first_of("&#", valueStart);
        if (valueEnd == std::string_view::npos) valueEnd = line.size();
        const auto raw = line.substr(valueStart, valueEnd - valueStart);
        // Copies the untouched text since the previous match, including the "?extra=" or "&extra="
        // itself.
        out.append(line.substr(copied, valueStart - copied));
        if (auto rewritten = rewriteExtraValue(raw)) out += *rewritten;
        else out.append(raw);
        copied = valueEnd;
        // Scanning resumes after the value, so characters inside a value are never taken for a new
        // match.
        search = valueEnd;
    }
    // Appends whatever follows the last match, or the whole line when there was none.
    out.append(line.substr(copied));
    return out;
}

// ---- converter: shared pieces -----------------------------------------------------------------------

Error refuse(std::string_view scheme, std::string message) { return Error(std::string(scheme) + ": " + message); }

// The remark of a link: its fragment, percent-decoded when that is possible.
std::string remarkOf(const std::optional<std::string>& fragment) {
    // A missing fragment gives an empty remark, which outboundShell then leaves out as a tag.
    if (!fragment) return {};
    // A fragment that does not percent-decode, such as one with a stray "%", is kept as it was
    // written.
    if (auto decoded = url::pathUnescape(*fragment)) return *decoded;
    return *fragment;
}

// Host names (letters, digits, "-", "_", "."), IPv4 literals, and IPv6 literals that came in brackets.
bool validHost(std::string_view host) {
    // 253 characters is the longest host accepted; an empty host always fails.
    if (host.empty() || host.size() > 253) return false;
    // Any colon switches to the IPv6 character set, which allows only letters, digits, ":" and
    // "."; "::1" passes, while "a-b:1" fails because "-" is not allowed there.
    const bool v6 = host.find(':') != std::string_view::npos;
    for (const char c : host) {
        const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (v6 ? !(alnum || c == ':' || c == '.') : !(alnum || c == '-' || c == '_' || c == '.')) return false;
    }
    return true;
}

Result<url::HostPort> serverOf(std::string_view scheme, std::string_view hostport) {
    // Hosts that split but hold other characters are refused separately, with the host quoted in
    // the message.
    auto server = url::splitHostPort(hostport);
    if (!server) return refuse(scheme, "missing or invalid host or port");
    if (!validHost(server->host)) return refuse(scheme, "invalid host \"" + server->host + "\"");
    return *server;
}

// A comma-separated list with blank entries dropped.
std::vector<std::string> commaList(std::string_view text) {
    // Example: " a, ,b " gives ["a", "b"], since each item is trimmed before the empty check.
    std::vector<std::string> items;
    for (const auto& item : split(text, ',')) {
        const auto trimmed = trimAsciiSpace(item);
        if (!trimmed.empty()) items.emplace_back(trimmed);
    }
    return items;
}

// An empty text counts as hex; securitySettings relies on this to let an empty short id through.
bool isHex(std::string_view text) {
    for (const char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

// Transport and security settings of a link, whichever scheme they came from.
struct StreamOptions {
    // All fields are the raw text of the link, with empty meaning not given; extra alone is
    // optional, yet transportSettings skips an absent extra and an empty one alike.
    std::string network;
    std::string security;
    std::string headerType;
    std::string host;
    std::string path;
    std::string mode;
    std::string serviceName;
    std::string authority;
    std::string seed;
    std::optional<std::string> extra;
    std::string sni;
    std::string fingerprint;
    std::string alpn;
    std::string publicKey;
    std::string shortId;
    std::string spiderX;
    std::string mldsa65Verify;
    std::string ech;
    std::string pinnedCert;
};

// Names are compared lower-cased, so "WebSocket" gives "ws" and an empty network gives "tcp"; the
// error quotes the original spelling.
Result<std::string> canonicalNetwork(std::string_view scheme, const std::string& network) {
    const auto name = asciiLower(network);
    // Only these six canonical names can come out, and transportSettings relies on that to treat
    // the remaining case as grpc.
    if (name.empty() || name == "tcp" || name == "raw") return std::string("tcp");
    if (name == "kcp" || name == "mkcp") return std::string("kcp");
    if (name == "ws" || name == "websocket") return std::string("ws");
    if (name == "httpupgrade") return std::string("httpupgrade");
    if (name == "xhttp" || name == "splithttp") return std::string("xhttp");
    if (name == "grpc" || name == "gun") return std::string("grpc");
    return refuse(scheme, "unsupported transport \"" + network + "\"");
}

// `network` must be a result of canonicalNetwork; the object returned is left out of the stream
// when it is empty.
Result<Json> transportSettings(std::string_view scheme, const std::string& network, const StreamOptions& o) {
    Json settings = Json::object();
    if (network == "tcp") {
        const auto header = asciiLower(o.headerType);
        // Plain TCP yields an empty object, so streamSettings writes no tcpSettings for it.
        if (header.empty() || header == "none") return settings;
        if (header != "http") return refuse(scheme, "unsupported tcp header \"" + o.headerType + "\"");
        Json request = Json::object();
        // Example: path "/a,/b" with host "x.com" gives
        // {"header":{"type":"http","request":{"path":["/a","/b"],"headers":{"Host":["x.com"]}}}};
        // with no path the list is ["/"].
        auto paths = commaList(o.path);
        if (paths.empty()) paths.push_back("/");
        request["path"] = json::stringArray(paths);
        const auto hosts = commaList(o.host);
        if (!hosts.empty()) request["headers"] = Json{{"Host", json::stringArray(hosts)}};
        settings["header"] = Json{{"type", "http"}, {"request", request}};
        return settings;
    }
    if (network == "kcp") {
        // The kcp header is checked and stored in lower case; an empty header writes no "header"
        // member.
        static const std::set<std::string, std::less<>> kHeaders{"none", "srtp", "utp", "wechat-video",
                                                                 "dtls", "wireguard", "dns"};
        const auto header = asciiLower(o.headerType);
        if (!header.empty()) {
            if (!kHeaders.count(header)) return refuse(scheme, "unsupported kcp header \"" + o.headerType + "\"");
            settings["header"] = Json{{"type", header}};
        }
        json::putOmitEmpty(settings, "seed", o.seed);
        return settings;
    }
    if (network == "ws" || network == "httpupgrade") {
        // WebSocket and HTTP-upgrade always get a path, "/" when the link gave none.
        settings["path"] = o.path.empty() ? std::string("/") : o.path;
        json::putOmitEmpty(settings, "host", o.host);
        return settings;
    }
    if (network == "xhttp") {
        settings["path"] = o.path.empty() ? std::string("/") : o.path;
        json::putOmitEmpty(settings, "host", o.host);
        if (!o.mode.empty()) {
            // Unlike the header types, the xhttp mode is matched case-sensitively, so "Auto" is
            // refused.
            static const std::set<std::string, std::less<>> kModes{"auto", "packet-up", "stream-up", "stream-one"};
            if (!kModes.count(o.mode)) return refuse(scheme, "unsupported xhttp mode \"" + o.mode + "\"");
            settings["mode"] = o.mode;
        }
        if (o.extra && !o.extra->empty()) {
            // The extra value is embedded as a nested JSON object, not as a string; text that
            // parses to an array or number is refused.
            auto extra = json::parse(*o.extra);
            if (!extra || !extra->is_object()) return refuse(scheme, "xhttp extra is not a JSON object");
            settings["extra"] = std::move(*extra);
        }
        return settings;
    }
    // grpc
    settings["serviceName"] = o.serviceName;
    // serviceName is written even when empty, so grpc settings are never empty; only a mode of
    // "multi", in any case, turns multiMode on.
    settings["multiMode"] = asciiLower(o.mode) == "multi";
    json::putOmitEmpty(settings, "authority", o.authority);
    return settings;
}

// Called only for "tls" and "reality"; streamSettings skips the call for "none".
Result<Json> securitySettings(std::string_view scheme, const std::string& security, const std::string& network,
                              const StreamOptions& o) {
    Json settings = Json::object();
    if (security == "tls") {
        json::putOmitEmpty(settings, "serverName", o.sni);
        json::putOmitEmpty(settings, "fingerprint", o.fingerprint);
        const auto alpn = commaList(o.alpn);
        if (!alpn.empty()) settings["alpn"] = json::stringArray(alpn);
        json::putOmitEmpty(settings, "echConfigList", o.ech);
        json::putOmitEmpty(settings, "pinnedPeerCertSha256", o.pinnedCert);
        return settings;
    }
    // reality: the engine accepts it only over raw TCP, XHTTP and gRPC, and needs the server's X25519 key.
    if (network != "tcp" && network != "xhttp" && network != "grpc")
        return refuse(scheme, "reality does not work over \"" + network + "\"");
    const auto key = base64::decode(o.publicKey, base64::Alphabet::Url, false);
    // The key text must decode to exactly 32 bytes; the decoded bytes serve only as this check.
    if (!key || key->size() != 32) return refuse(scheme, "reality needs a 32-byte public key (pbk)");
    // The short id must be 0 to 16 hex digits in even number: "abcd" passes, "abc" and a 17-digit
    // id do not.
    if (o.shortId.size() > 16 || o.shortId.size() % 2 != 0 || !isHex(o.shortId))
        return refuse(scheme, "invalid reality short id \"" + o.shortId + "\"");
    json::putOmitEmpty(settings, "serverName", o.sni);
    // Reality falls back to the "chrome" fingerprint, while TLS leaves an empty fingerprint out.
    settings["fingerprint"] = o.fingerprint.empty() ? std::string("chrome") : o.fingerprint;
    // The key goes into "password" as the text the link gave, not as the decoded bytes.
    settings["password"] = o.publicKey;
    json::putOmitEmpty(settings, "shortId", o.shortId);
    json::putOmitEmpty(settings, "spiderX", o.spiderX);
    json::putOmitEmpty(settings, "mldsa65Verify", o.mldsa65Verify);
    return settings;
}

// The network is checked before the security, so a link wrong in both reports only its transport.
Result<Json> streamSettings(std::string_view scheme, const StreamOptions& o) {
    auto network = canonicalNetwork(scheme, o.network);
    if (!network) return network.error();
    auto security = asciiLower(o.security);
    // A missing security means none; the check is on the lower-cased name, while the error quotes
    // the link's spelling.
    if (security.empty()) security = "none";
    if (security != "none" && security != "tls" && security != "reality")
        return refuse(scheme, "unsupported security \"" + o.security + "\"");

    Json stream = Json::object();
    stream["network"] = *network;
    stream["security"] = security;
    auto transport = transportSettings(scheme, *network, o);
    if (!transport) return transport.error();
    // The member name is built from the canonical names, e.g. "ws" gives "wsSettings" and
    // "reality" gives "realitySettings".
    if (!transport->empty()) stream[*network + "Settings"] = std::move(*transport);
    if (security != "none") {
        auto secure = securitySettings(scheme, security, *network, o);
        if (!secure) return secure.error();
        if (!secure->empty()) stream[security + "Settings"] = std::move(*secure);
    }
    return stream;
}

std::string queryText(const url::Query& query, std::string_view name) {
    // A parameter that is missing and one that is present but empty both give "".
    auto value = url::queryValue(query, name);
    return value ? *value : std::string();
}

// Stream options from the query of a vless:// or trojan:// link. allowInsecure and its spellings are
// deliberately not read: certificate verification always stays on.
StreamOptions optionsFromQuery(const url::Query& q, std::string_view defaultSecurity) {
    StreamOptions o;
    o.network = queryText(q, "type");
    o.security = queryText(q, "security");
    if (o.security.empty()) o.security = std::string(defaultSecurity);
    o.headerType = queryText(q, "headerType");
    o.host = queryText(q, "host");
    o.path = queryText(q, "path");
    o.mode = queryText(q, "mode");
    o.serviceName = queryText(q, "serviceName");
    o.authority = queryText(q, "authority");
    o.seed = queryText(q, "seed");
    o.extra = url::queryValue(q, "extra");
    o.sni = queryText(q, "sni");
    o.fingerprint = queryText(q, "fp");
    o.alpn = queryText(q, "alpn");
    o.publicKey = queryText(q, "pbk");
    if (o.publicKey.empty()) o.publicKey = queryText(q, "publicKey");
    o.shortId = queryText(q, "sid");
    o.spiderX = queryText(q, "spx");
    o.mldsa65Verify = queryText(q, "pqv");
    o.ech = queryText(q, "ech");
    o.pinnedCert = queryText(q, "pcs");
    return o;
}

// The tag is set only for a non-empty remark.
Json outboundShell(const std::string& remark, const char* protocol) {
    Json outbound = Json::object();
    if (!remark.empty()) outbound["tag"] = remark;
    outbound["protocol"] = protocol;
    return outbound;
}

// ---- vless:// and trojan:// -------------------------------------------------------------------------

Result<Outbound> convertVless(const url::Parts& parts) {
    constexpr std::string_view scheme = "vless";
    // The user id is the percent-decoded userinfo; a missing one, one that does not decode and an
    // empty one all give the same error.
    if (!parts.userinfo) return refuse(scheme, "missing user id");
    const auto id = url::pathUnescape(*parts.userinfo);
    if (!id || id->empty()) return refuse(scheme, "missing user id");
    auto server = serverOf(scheme, parts.hostport);
    if (!server) return server.error();
    const auto query = url::parseQuery(parts.query.value_or(""));

    const auto flow = queryText(query, "flow");
    // Only the two vision flows are accepted; any other non-empty flow is refused before the
    // stream is built.
    if (!flow.empty() && flow != "xtls-rprx-vision" && flow != "xtls-rprx-vision-udp443")
        return refuse(scheme, "unsupported flow \"" + flow + "\"");
    auto encryption = queryText(query, "encryption");
    // The encryption value is passed through unchecked, with "none" when absent.
    if (encryption.empty()) encryption = "none";

    auto stream = streamSettings(scheme, optionsFromQuery(query, "none"));
    if (!stream) return stream.error();

    Json user = Json::object();
    user["id"] = *id;
    user["encryption"] = encryption;
    json::putOmitEmpty(user, "flow", flow);
    Json outbound = outboundShell(remarkOf(parts.fragment), "vless");
    // Shape:
    // {"vnext":[{"address":host,"port":port,"users":[{"id":...,"encryption":...,"flow"?:...}]}]}.
    outbound["settings"] = Json{
        {"vnext", Json::array({Json{{"address", server->host}, {"port", server->port}, {"users", Json::array({user})}}})}};
    outbound["streamSettings"] = std::move(*stream);
    return outbound;
}

Result<Outbound> convertTrojan(const url::Parts& parts) {
    constexpr std::string_view scheme = "trojan";
    if (!parts.userinfo) return refuse(scheme, "missing password");
    const auto password = url::pathUnescape(*parts.userinfo);
    if (!password || password->empty()) return refuse(scheme, "missing password");
    auto server = serverOf(scheme, parts.hostport);
    if (!server) return server.error();
    const auto query = url::parseQuery(parts.query.value_or(""));

    // Trojan has no flow in current engines; the old XTLS flows are gone.
    const auto flow = queryText(query, "flow");
    // Any non-empty flow refuses the link.
    if (!flow.empty()) return refuse(scheme, "unsupported flow \"" + flow + "\"");

    // Trojan links default to TLS when the query names no security.
    auto stream = streamSettings(scheme, optionsFromQuery(query, "tls"));
    if (!stream) return stream.error();

    Json outbound = outboundShell(remarkOf(parts.fragment), "trojan");
    // Shape: {"servers":[{"address":host,"port":port,"password":...}]}.
    outbound["settings"] = Json{{"servers", Json::array({Json{{"address", server->host},
                                                                {"port", server->port},
                                                                {"password", *password}}})}};
    outbound["streamSettings"] = std::move(*stream);
    return outbound;
}

// ---- vmess:// ---------------------------------------------------------------------------------------

// A member of the vmess JSON as text: strings as they are, integral numbers in decimal, anything else "".
std::string vmessText(const Json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end()) return {};
    if (it->is_string()) return it->get<std::string>();
    // Integers are dumped as decimal text, so a port of 443 reads as "443" just as the string
    // "443" does.
    if (it->is_number_integer()) return it->dump();
    if (it->is_number_float()) {
        const double value = it->get<double>();
        // A whole float within ±1e15 becomes decimal text, e.g. 443.0 gives "443"; 443.5 and
        // booleans give "".
        if (value == static_cast<double>(static_cast<long long>(value)) && value > -1e15 && value < 1e15)
            return std::to_string(static_cast<long long>(value));
    }
    return {};
}

// The body is base64 of a JSON object, optionally followed by "#remark"; the fragment is cut off
// before decoding so it is not taken for base64.
Result<Outbound> convertVmess(std::string_view body) {
    constexpr std::string_view scheme = "vmess";
    std::string fragment;
    if (const auto hash = body.find('#'); hash != std::string_view::npos) {
        fragment = remarkOf(std::string(body.substr(hash + 1)));
        body = body.substr(0, hash);
    }
    // All Unicode spaces, including line breaks inside the base64, are removed before decoding.
    const auto decoded = base64::decodeAny(removeUnicodeSpace(body));
    if (!decoded) return refuse(scheme, "link body is not base64");
    auto document = json::parse(*decoded);
    if (!document || !document->is_object()) return refuse(scheme, "link body is not a JSON object");
    const Json& v = *document;

    const auto address = vmessText(v, "add");
    if (!validHost(address)) return refuse(scheme, "missing or invalid host");
    // The port goes through the same parser as URL ports, whether the JSON held it as text or as a
    // number.
    const auto port = url::parsePort(vmessText(v, "port"));
    if (!port) return refuse(scheme, "missing or invalid port");
    const auto id = vmessText(v, "id");
    if (id.empty()) return refuse(scheme, "missing user id");
    auto security = asciiLower(vmessText(v, "scy"));
    if (security.empty()) security = "auto";
    // The cipher is lower-cased before the check, so "AES-128-GCM" is accepted and stored as
    // "aes-128-gcm".
    static const std::set<std::string, std::less<>> kCiphers{"auto", "aes-128-gcm", "chacha20-poly1305", "none",
                                                             "zero"};
    if (!kCiphers.count(security)) return refuse(scheme, "unsupported security \"" + security + "\"");

    StreamOptions o;
    o.network = vmessText(v, "net");
    const auto network = canonicalNetwork(scheme, o.network);
    if (!network) return network.error();
    const auto type = vmessText(v, "type");
    const auto path = vmessText(v, "path");
    const auto host = vmessText(v, "host");
    // The vmess fields type, path and host change meaning with the network: for grpc they are
    // mode, service name and authority; for kcp, header type and seed (host is dropped); for
    // xhttp, mode, path and host; for the rest, header type, path and host.
    if (*network == "grpc") {
        o.mode = type;
        o.serviceName = path;
        o.authority = host;
    } else if (*network == "kcp") {
        o.headerType = type;
        o.seed = path;
    } else {
        if (*network == "xhttp") o.mode = type;
        else o.headerType = type;
        o.path = path;
        o.host = host;
    }
    // Only "tls", in any case, enables TLS; every other value means none, so a vmess link never
    // reaches reality.
    o.security = asciiLower(vmessText(v, "tls")) == "tls" ? "tls" : "none";
    o.sni = vmessText(v, "sni");
    o.alpn = vmessText(v, "alpn");
    o.fingerprint = vmessText(v, "fp");
    auto stream = streamSettings(scheme, o);
    if (!stream) return stream.error();

    // The "ps" name wins over the link fragment; the fragment is used only when "ps" is empty or
    // missing.
    auto remark = vmessText(v, "ps");
    if (remark.empty()) remark = fragment;
    Json outbound = outboundShell(remark, "vmess");
    Json user{{"id", id}, {"security", security}};
    outbound["settings"] = Json{
        {"vnext", Json::array({Json{{"address", address}, {"port", *port}, {"users", Json::array({user})}}})}};
    outbound["streamSettings"] = std::move(*stream);
    return outbound;
}

// ---- ss:// ------------------------------------------------------------------------------------------

// AEAD methods the engine serves, with the key length of the 2022 ones (0: any password).
const std::map<std::string, std::size_t, std::less<>>& shadowsocksMethods() {
    // The map is built once on first call; a non-zero value is the exact byte length each base64
    // key of that method must decode to.
    static const std::map<std::string, std::size_t, std::less<>> methods{
        {"aes-128-gcm", 0},
        {"aes-256-gcm", 0},
        {"chacha20-poly1305", 0},
        {"chacha20-ietf-poly1305", 0},
        {"xchacha20-poly1305", 0},
        {"xchacha20-ietf-poly1305", 0},
        {"2022-blake3-aes-128-gcm", 16},
        {"2022-blake3-aes-256-gcm", 32},
        {"2022-blake3-chacha20-poly1305", 32},
    };
    return methods;
}

// ss:// links are split by hand: the standard base64 alphabet of older clients contains "/", which a URL
// split would take for the start of a path.
Result<Outbound> convertShadowsocks(std::string_view body) {
    constexpr std::string_view scheme = "ss";
    std::optional<std::string> fragment;
    // The fragment is kept raw here and percent-decoded by remarkOf when the outbound is built.
    if (const auto hash = body.find('#'); hash != std::string_view::npos) {
        fragment = std::string(body.substr(hash + 1));
        body = body.substr(0, hash);
    }
    std::string_view rawQuery;
    // The query is cut off before searching for "@", so an "@" in the query cannot be taken for
    // the server separator.
    if (const auto question = body.find('?'); question != std::string_view::npos) {
        rawQuery = body.substr(question + 1);
        body = body.substr(0, question);
    }
    std::string credentials;
    std::string hostport;
    // The last "@" separates the user part from the server, so an "@" earlier in the user text
    // stays in the credentials.
    if (const auto at = body.rfind('@'); at != std::string_view::npos) {
        // SIP002: userinfo is base64url of "method:password", or percent-encoded plain text, and the
        // server part may end in "/".
        auto plain = url::pathUnescape(body.substr(0, at));
        if (!plain) return refuse(scheme, "invalid user info escaping");
        // A colon in the decoded user part means plain "method:password"; without one, e.g.
        // "YWVzLTEyOC1nY206cHc", the text is decoded as base64.
        if (plain->find(':') != std::string::npos) {
            credentials = *plain;
        } else {
            auto decoded = base64::decodeAny(*plain);
            if (!decoded) return refuse(scheme, "user info is not base64");
            credentials = *decoded;
        }
        auto server = body.substr(at + 1);
        if (!server.empty() && server.back() == '/') server.remove_suffix(1);
        hostport = std::string(server);
    } else {
        // Legacy form: base64 of "method:password@host:port", perhaps followed by "/".
        auto decoded = base64::decodeAny(body);
        // Decoding is retried without a final "/" only when the whole body fails to decode.
        if (!decoded && !body.empty() && body.back() == '/') decoded = base64::decodeAny(body.substr(0, body.size() - 1));
        if (!decoded) return refuse(scheme, "link body is not base64");
        const auto serverAt = decoded->rfind('@');
        if (serverAt == std::string::npos) return refuse(scheme, "missing server");
        credentials = decoded->substr(0, serverAt);
        hostport = decoded->substr(serverAt + 1);
    }
    // Only the first colon splits, so the password may itself hold colons, as 2022 multi-key
    // passwords do.
    const auto colon = credentials.find(':');
    if (colon == std::string::npos) return refuse(scheme, "missing method or password");
    // The method is lower-cased for lookup and output; the password is kept exactly as given.
    const auto method = asciiLower(credentials.substr(0, colon));
    const auto password = credentials.substr(colon + 1);
    if (password.empty()) return refuse(scheme, "missing password");
    const auto known = shadowsocksMethods().find(method);
    if (known == shadowsocksMethods().end()) return refuse(scheme, "unsupported method \"" + method + "\"");
    if (known->second != 0) {
        // 2022 methods take base64 keys of a fixed length, one per ":"-separated part (server and user keys).
        for (const auto& part : split(password, ':')) {
            const auto key = base64::decode(part, base64::Alphabet::Standard, true);
            if (!key || key->size() != known->second)
                return refuse(scheme, "the password of " + method + " must be a base64 key of " +
                                          std::to_string(known->second) + " bytes");
        }
    }
    auto server = serverOf(scheme, hostport);
    if (!server) return server.error();

    const auto query = url::parseQuery(rawQuery);
    // Any non-empty plugin parameter refuses the link; the rest of the query is not read.
    if (!queryText(query, "plugin").empty()) return refuse(scheme, "plugins are not supported");

    Json outbound = outboundShell(remarkOf(fragment), "shadowsocks");
    outbound["settings"] = Json{{"servers", Json::array({Json{{"address", server->host},
                                                                {"port", server->port},
                                                                {"method", method},
                                                                {"password", password}}})}};
    // Shadowsocks outbounds always use plain TCP without transport security.
    outbound["streamSettings"] = Json{{"network", "tcp"}, {"security", "none"}};
    return outbound;
}

// Searches `value` for the first non-empty "address" string, objects before their members.
std::string searchAddress(const Json& value) {
    // Depth-first search: an object's own non-empty "address" string wins before any of its
    // members is searched; empty when nothing matches.
    if (value.is_object()) {
        const auto it = value.find("address");
        if (it != value.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
            return it->get<std::string>();
        for (const auto& [key, member] : value.items()) {
            auto found = searchAddress(member);
            if (!found.empty()) return found;
        }
    } else if (value.is_array()) {
        for (const auto& element : value) {
            auto found = searchAddress(element);
            if (!found.empty()) return found;
        }
    }
    return {};
}

}  // namespace

const std::set<std::string, std::less<>>& muxProtocols() {
    // The same four protocol names the converters in this file write into "protocol".
    static const std::set<std::string, std::less<>> protocols{"vless", "vmess", "trojan", "shadowsocks"};
    return protocols;
}

// ---- normalisation ----------------------------------------------------------------------------------

std::optional<std::string> rewriteExtraValue(std::string_view raw) {
    // Query-unescapes the value, decodes it as literal JSON, applies fixNumbers, then re-encodes
    // and re-escapes it; either decoding failing gives nullopt, which makes rewriteExtras keep the
    // raw text.
    const auto unescaped = url::queryUnescape(raw);
    if (!unescaped) return std::nullopt;
    auto value = decodeLiteralJson(*unescaped);
    if (!value) return std::nullopt;
    return url::queryEscape(encodeLiteralJson(fixNumbers(std::move(*value))));
}

std::string normalizeLinks(std::string_view text) {
    std::string unified;
    unified.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Only a CR directly followed by LF is dropped; a lone CR stays in the text.
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        unified += text[i];
    }
    std::vector<std::string> lines = split(unified, '\n');
    // Each line is trimmed before its extras are rewritten; blank lines stay as empty lines in the
    // joined result.
    for (auto& line : lines) line = rewriteExtras(trimUnicodeSpace(line));
    return join(lines, "\n");
}

std::string NormalizeKey(std::string_view key) {
    const auto trimmed = trimUnicodeSpace(key);
    // A whole key is base64-decoded only when it holds no "://" and its decoding does; otherwise
    // the trimmed text itself is normalised.
    if (trimmed.find("://") == std::string_view::npos) {
        // Spaces and line breaks are removed first, so base64 wrapped over several lines still
        // decodes.
        const auto decoded = base64::decodeAny(removeUnicodeSpace(trimmed));
        if (decoded && decoded->find("://") != std::string::npos) return normalizeLinks(*decoded);
    }
    return normalizeLinks(trimmed);
}

// ---- converter --------------------------------------------------------------------------------------

namespace {

Result<Outbound> buildOutbound(std::string_view link) {
    link = trimUnicodeSpace(link);
    const auto separator = link.find("://");
    if (separator == std::string_view::npos) return Error("not a share link");
    const auto scheme = asciiLower(link.substr(0, separator));
    // vmess and ss bodies go to their converters before any URL split, since their base64 bodies
    // need not parse as URLs.
    if (scheme == "vmess") return convertVmess(link.substr(separator + 3));
    if (scheme == "ss") return convertShadowsocks(link.substr(separator + 3));
    auto parts = url::split(link);
    if (!parts) return Error("not a share link");
    if (scheme == "vless") return convertVless(*parts);
    if (scheme == "trojan") return convertTrojan(*parts);
    return Error("unsupported link scheme \"" + scheme + "\"");
}

}  // namespace

Result<Outbound> convertShareLink(std::string_view link) {
    auto outbound = buildOutbound(link);
    // A conversion error is returned unchanged, with its scheme prefix.
    if (!outbound) return outbound;
    // Percent-decoding can yield bytes that are not UTF-8; the encoder replaces them, and the object is
    // taken back from that text so that every consumer sees the same, encodable strings.
    return json::parse(json::compact(*outbound));
}

Result<std::string> ConvertShareLinks(std::string_view text, std::string_view decryptionKey) {
    (void)decryptionKey;  // only needed for encrypted subscription formats, which these links are not
    Json outbounds = Json::array();
    // Lines that fail to convert are skipped without error; with one vless line and one
    // unsupported line, one outbound comes out.
    for (const auto& line : split(text, '\n')) {
        if (trimUnicodeSpace(line).empty()) continue;
        auto outbound = convertShareLink(line);
        if (outbound) outbounds.push_back(std::move(*outbound));
    }
    // Fails only when no line converted at all.
    if (outbounds.empty()) return Error("no valid outbound found");
    return json::compact(Json{{"outbounds", std::move(outbounds)}});
}

Result<std::vector<Outbound>> ParseKey(std::string_view key) {
    // The outbounds pass through compact JSON text and are parsed back by decodeOutbounds.
    auto converted = ConvertShareLinks(NormalizeKey(key), "");
    if (!converted) return converted.error();
    return decodeOutbounds(*converted);
}

Result<std::vector<Outbound>> decodeOutbounds(std::string_view text) {
    auto document = json::parse(text);
    if (!document) return document.error();
    Json list;
    // A missing or null "outbounds" leaves the list null, which ends in "no servers in key" below.
    auto decoded = json::decodeObject(*document, "outbounds", {json::field("outbounds", list)});
    if (!decoded) return decoded.error();
    if (!list.is_null() && !list.is_array()) return json::typeMismatch(list, "field outbounds", "[]map[string]any");
    std::vector<Outbound> outbounds;
    if (list.is_array()) {
        for (auto& element : list) {
            // One element that is not an object fails the whole list.
            if (!element.is_object()) return json::typeMismatch(element, "field outbounds", "map[string]any");
            outbounds.push_back(std::move(element));
        }
    }
    // A successful result therefore always has at least one outbound.
    if (outbounds.empty()) return Error("no servers in key");
    return outbounds;
}

// Exposes searchAddress, which lives in the unnamed namespace, to other files.
std::string findAddress(const json::Json& value) { return searchAddress(value); }

std::string ServerAddress(std::string_view key) {
    // Any failure to parse the key gives an empty address rather than an error.
    auto outbounds = ParseKey(key);
    if (!outbounds) return {};
    // front() is reached only on success, and decodeOutbounds never succeeds with an empty list.
    const auto& first = outbounds->front();
    const auto settings = first.find("settings");
    if (settings == first.end()) return {};
    // Only the first outbound's settings are searched; for vless this finds vnext[0].address.
    return searchAddress(*settings);
}

// True when any object at any depth has a non-empty "flow" string, e.g. a vless user with
// "xtls-rprx-vision".
bool hasFlow(const json::Json& value) {
    if (value.is_object()) {
        const auto it = value.find("flow");
        if (it != value.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) return true;
        for (const auto& [key, member] : value.items())
            if (hasFlow(member)) return true;
        return false;
    }
    if (value.is_array()) {
        for (const auto& element : value)
            if (hasFlow(element)) return true;
    }
    return false;
}

// Returns a copy by value, so the caller gets an object of its own.
Outbound cloneMap(const Outbound& outbound) { return outbound; }

}  // namespace korvante::core
