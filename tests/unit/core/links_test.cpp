// Keys and share links: normalisation of key text, the share-link converter per scheme, and the small
// operations on outbound objects.
#include "core/links.h"

#include <gtest/gtest.h>

#include "common/base64.h"
#include "common/url.h"
#include "core/literal_json.h"

namespace korvante::core {
namespace {

using json::Json;

// Shared user id for every VLESS and VMess link below, and repeated inside the expected fragments,
// so a case fails if conversion alters or drops the id.
const std::string kId = "a3482e88-686a-4a58-8126-99c9df64b7bf";
// A 32-byte X25519 public key as REALITY links carry it (base64url without padding).
const std::string kPbk = base64::encode(std::string(32, '\x07'), base64::Alphabet::Url, false);
// Standard padded base64 of 32 bytes, the key length the 2022-blake3-aes-256-gcm cases accept; the
// refusal list passes the 16-byte key to that method and expects the error to mention "32 bytes".
const std::string kSsKey32 = base64::encode(std::string(32, '\x11'));
// 16-byte counterpart for 2022-blake3-aes-128-gcm, also used twice joined by ":" to form a server
// key plus user key.
const std::string kSsKey16 = base64::encode(std::string(16, '\x22'));

// Every member of `expected` is in `actual` with the same value; objects are compared member by member
// (extra members in `actual` are fine), arrays element by element, everything else exactly.
testing::AssertionResult containsFragment(const Json& actual, const Json& expected, const std::string& where = "") {
    // Recurses on the shape of `expected` and extends `where` with "/key" or "/index" at each
    // step, so a failure names the path, e.g. "/streamSettings/realitySettings/fingerprint is
    // "chrome", expected "firefox"".
    if (expected.is_object()) {
        if (!actual.is_object()) return testing::AssertionFailure() << where << " is not an object: " << actual.dump();
        for (const auto& [key, value] : expected.items()) {
            const auto it = actual.find(key);
            if (it == actual.end()) return testing::AssertionFailure() << where << "/" << key << " is missing";
            auto inner = containsFragment(*it, value, where + "/" + key);
            if (!inner) return inner;
        }
        return testing::AssertionSuccess();
    }
    // Element-wise matching needs two arrays of equal length; any other pairing falls through to
    // the exact comparison below, so arrays of different lengths fail with both values dumped.
    if (expected.is_array() && actual.is_array() && expected.size() == actual.size()) {
        for (std::size_t i = 0; i < expected.size(); ++i) {
            auto inner = containsFragment(actual[i], expected[i], where + "/" + std::to_string(i));
            if (!inner) return inner;
        }
        return testing::AssertionSuccess();
    }
    // Scalars compare by full value and type, so an expected number port 443 does not match a
    // string "443" in the outbound.
    if (actual != expected)
        return testing::AssertionFailure() << where << " is " << actual.dump() << ", expected " << expected.dump();
    return testing::AssertionSuccess();
}

// One share link plus the parts its outbound must contain and the paths it must lack.
struct ConvertCase {
    std::string name;
    std::string link;
    std::string fragment;                // JSON object the outbound must contain
    // Each entry is checked with `contains` on a JSON pointer, e.g.
    // "/settings/vnext/0/users/0/flow" asserts a link without flow leaves no flow member.
    std::vector<std::string> absent{};   // JSON pointers that must not exist
};

// Google Test prints parameters in failure messages through this overload; printing only the name
// keeps long links out of the output.
void PrintTo(const ConvertCase& c, std::ostream* out) { *out << c.name; }

// Fixture shared by the VLESS, VMess, Trojan and Shadowsocks instantiations; each adds its cases
// under its own prefix.
class ConvertsLink : public testing::TestWithParam<ConvertCase> {};

// Besides the fragment and absent paths, ties three entry points together: converting the
// normalised link and ParseKey on the raw link must give the same single outbound.
TEST_P(ConvertsLink, ToExpectedOutbound) {
    const auto& c = GetParam();
    auto outbound = convertShareLink(c.link);
    // ASSERT stops the test before the failed result is dereferenced below.
    ASSERT_TRUE(outbound.ok()) << outbound.errorText();
    EXPECT_TRUE(containsFragment(*outbound, Json::parse(c.fragment))) << outbound->dump();
    for (const auto& pointer : c.absent)
        EXPECT_FALSE(outbound->contains(Json::json_pointer(pointer))) << pointer << " in " << outbound->dump();

    // Through normalisation, the converter's document and ParseKey the same object comes back.
    auto normalized = convertShareLink(NormalizeKey(c.link));
    // NormalizeKey on a single link must still leave text the converter accepts.
    ASSERT_TRUE(normalized.ok()) << normalized.errorText();
    // ParseKey returns a list; one link must give exactly one element.
    auto parsed = ParseKey(c.link);
    ASSERT_TRUE(parsed.ok()) << parsed.errorText();
    ASSERT_EQ(parsed->size(), 1u);
    // Full equality, not a fragment match, so any member that differs between the two paths fails
    // the case.
    EXPECT_EQ(parsed->front(), *normalized);
}

// Mappings pinned by these cases: pbk and publicKey both land in realitySettings.password, fp
// falls back to chrome under REALITY, type=raw becomes network tcp, splithttp becomes xhttp,
// mode=multi and mode=gun set multiMode true and false, no type and no security give tcp and none,
// brackets are stripped from IPv6 hosts, the scheme and values match case-insensitively,
// allowInsecure and insecure never reach tlsSettings, the fragment becomes the tag, and invalid
// UTF-8 in a path or remark becomes U+FFFD.
const std::vector<ConvertCase> kVlessCases = {
    {"reality_vision",
     "vless://" + kId + "@nl.korvante.test:443?type=tcp&security=reality&sni=www.example.com&fp=firefox&pbk=" + kPbk +
         "&sid=6baa5953e17550d3&spx=%2F&pqv=mldsa&flow=xtls-rprx-vision#NL%20Reality",
     R"({"tag":"NL Reality","protocol":"vless",
         "settings":{"vnext":[{"address":"nl.korvante.test","port":443,
                               "users":[{"id":")" + kId + R"(","encryption":"none","flow":"xtls-rprx-vision"}]}]},
         "streamSettings":{"network":"tcp","security":"reality",
                           "realitySettings":{"serverName":"www.example.com","fingerprint":"firefox",
                                              "password":")" + kPbk + R"(","shortId":"6baa5953e17550d3",
                                              "spiderX":"/","mldsa65Verify":"mldsa"}}})",
     {"/streamSettings/tcpSettings"}},
    {"reality_fingerprint_defaults_to_chrome",
     "vless://" + kId + "@h.test:443?security=reality&pbk=" + kPbk,
     R"({"streamSettings":{"realitySettings":{"fingerprint":"chrome"}}})",
     {"/streamSettings/realitySettings/shortId"}},
    {"reality_older_public_key_name",
     "vless://" + kId + "@h.test:443?security=reality&publicKey=" + kPbk + "&sid=ab",
     R"({"streamSettings":{"realitySettings":{"password":")" + kPbk + R"(","shortId":"ab"}}})"},
    {"ws_tls_with_all_tls_options",
     "vless://" + kId + "@cdn.test:443?type=ws&security=tls&path=%2Fws%3Fed%3D2048&host=front.test&sni=front.test"
                        "&alpn=h2%2Chttp%2F1.1&fp=chrome&ech=AEX%2B&pcs=ab12#WS",
     R"({"tag":"WS","streamSettings":{"network":"ws","security":"tls",
         "wsSettings":{"path":"/ws?ed=2048","host":"front.test"},
         "tlsSettings":{"serverName":"front.test","alpn":["h2","http/1.1"],"fingerprint":"chrome",
                        "echConfigList":"AEX+","pinnedPeerCertSha256":"ab12"}}})"},
    {"ws_path_defaults_to_root", "vless://" + kId + "@h.test:80?type=ws",
     R"({"streamSettings":{"network":"ws","security":"none","wsSettings":{"path":"/"}}})",
     {"/streamSettings/wsSettings/host"}},
    {"raw_with_http_header",
     "vless://" + kId + "@h.test:80?type=raw&headerType=http&host=a.test,b.test&path=%2Fx,%2Fy",
     R"({"streamSettings":{"network":"tcp","tcpSettings":{"header":{"type":"http",
         "request":{"path":["/x","/y"],"headers":{"Host":["a.test","b.test"]}}}}}})"},
    {"kcp_with_header_and_seed", "vless://" + kId + "@h.test:9000?type=kcp&headerType=wechat-video&seed=s3",
     R"({"streamSettings":{"network":"kcp","kcpSettings":{"header":{"type":"wechat-video"},"seed":"s3"}}})"},
    {"httpupgrade", "vless://" + kId + "@h.test:80?type=httpupgrade&path=%2Fup&host=u.test",
     R"({"streamSettings":{"network":"httpupgrade","httpupgradeSettings":{"path":"/up","host":"u.test"}}})"},
    {"xhttp_with_extra",
     "vless://" + kId + "@h.test:443?type=xhttp&security=tls&path=%2Fx&mode=packet-up"
                        "&extra=%7B%22xPaddingBytes%22%3A%22100-1000%22%2C%22scMaxEachPostBytes%22%3A1000000%7D",
     R"({"streamSettings":{"network":"xhttp","xhttpSettings":{"path":"/x","mode":"packet-up",
         "extra":{"xPaddingBytes":"100-1000","scMaxEachPostBytes":1000000}}}})"},
    {"splithttp_is_xhttp", "vless://" + kId + "@h.test:443?type=splithttp&path=%2Fs",
     R"({"streamSettings":{"network":"xhttp","xhttpSettings":{"path":"/s"}}})"},
    {"grpc_multi", "vless://" + kId + "@h.test:443?type=grpc&serviceName=svc&mode=multi&authority=a.test&security=tls",
     R"({"streamSettings":{"network":"grpc","grpcSettings":{"serviceName":"svc","multiMode":true,"authority":"a.test"}}})"},
    {"grpc_gun", "vless://" + kId + "@h.test:443?type=grpc&serviceName=svc&mode=gun",
     R"({"streamSettings":{"grpcSettings":{"serviceName":"svc","multiMode":false}}})"},
    {"defaults", "vless://" + kId + "@192.0.2.10:8443",
     R"({"protocol":"vless","settings":{"vnext":[{"address":"192.0.2.10","port":8443,
         "users":[{"id":")" + kId + R"(","encryption":"none"}]}]},
         "streamSettings":{"network":"tcp","security":"none"}})",
     {"/tag", "/settings/vnext/0/users/0/flow"}},
    {"bracketed_ipv6_host", "vless://" + kId + "@[2001:db8::1]:443?security=tls#v6",
     R"({"settings":{"vnext":[{"address":"2001:db8::1","port":443}]}})"},
    {"upper_case_scheme_and_values", "VLESS://" + kId + "@h.test:443?type=WS&security=TLS",
     R"({"streamSettings":{"network":"ws","security":"tls"}})"},
    {"vision_udp443_flow", "vless://" + kId + "@h.test:443?security=tls&flow=xtls-rprx-vision-udp443",
     R"({"settings":{"vnext":[{"users":[{"flow":"xtls-rprx-vision-udp443"}]}]}})"},
    // Certificate verification is never switched off, whatever the link asks for.
    {"allow_insecure_is_ignored", "vless://" + kId + "@h.test:443?security=tls&sni=h.test&allowInsecure=1&insecure=1",
     R"({"streamSettings":{"security":"tls","tlsSettings":{"serverName":"h.test"}}})",
     {"/streamSettings/tlsSettings/allowInsecure"}},
    {"post_quantum_encryption_passes", "vless://" + kId + "@h.test:443?encryption=mlkem768x25519plus.native.0rtt.key",
     R"({"settings":{"vnext":[{"users":[{"encryption":"mlkem768x25519plus.native.0rtt.key"}]}]}})"},
    {"escaped_remark_with_utf8", "vless://" + kId + "@h.test:443#%D0%9D%D0%B8%D0%B4%D0%B5%D1%80%D0%BB%D0%B0%D0%BD%D0%B4%D1%8B",
     R"({"tag":"Нидерланды"})"},
    {"invalid_utf8_replaced", "vless://" + kId + "@h.test:443?type=ws&path=%2F%C0#a%FFb",
     R"({"tag":"a\ufffdb","streamSettings":{"wsSettings":{"path":"/\ufffd"}}})"},
};
// The generator names each test after its case, so names within one instantiation must be unique
// and use only letters, digits and underscores, as Google Test requires.
INSTANTIATE_TEST_SUITE_P(Vless, ConvertsLink, testing::ValuesIn(kVlessCases),
                         [](const auto& info) { return info.param.name; });

// Builds a vmess link from a JSON document; the alphabet and padding parameters let a case check
// that URL-safe unpadded base64 is decoded too.
std::string vmessLink(const std::string& document, base64::Alphabet alphabet = base64::Alphabet::Standard,
                      bool padded = true) {
    return "vmess://" + base64::encode(document, alphabet, padded);
}

// VMess keys pinned here: ps becomes the tag, port may be a JSON string or number, scy becomes
// users[0].security with "auto" when absent, and "type" and "path" change meaning with net: mode
// and serviceName for grpc, header type and seed for kcp, header type with request path for tcp.
const std::vector<ConvertCase> kVmessCases = {
    {"ws_tls_with_string_port",
     vmessLink(R"({"v":"2","ps":"VM","add":"vm.test","port":"443","id":")" + kId +
               R"(","aid":"0","scy":"aes-128-gcm","net":"ws","type":"none","host":"front.test","path":"/ws",
                  "tls":"tls","sni":"front.test","alpn":"h2,http/1.1","fp":"safari"})"),
     R"({"tag":"VM","protocol":"vmess",
         "settings":{"vnext":[{"address":"vm.test","port":443,"users":[{"id":")" + kId + R"(","security":"aes-128-gcm"}]}]},
         "streamSettings":{"network":"ws","security":"tls","wsSettings":{"path":"/ws","host":"front.test"},
                           "tlsSettings":{"serverName":"front.test","alpn":["h2","http/1.1"],"fingerprint":"safari"}}})"},
    {"numeric_port_default_cipher_url_safe_unpadded",
     vmessLink(R"({"add":"vm.test","port":8443,"id":")" + kId + R"(","net":"tcp"})", base64::Alphabet::Url, false),
     R"({"settings":{"vnext":[{"port":8443,"users":[{"security":"auto"}]}]},
         "streamSettings":{"network":"tcp","security":"none"}})",
     {"/tag"}},
    {"grpc_mode_and_service_name",
     vmessLink(R"({"add":"vm.test","port":443,"id":")" + kId + R"(","net":"grpc","type":"multi","path":"svc","tls":"tls"})"),
     R"({"streamSettings":{"network":"grpc","grpcSettings":{"serviceName":"svc","multiMode":true}}})"},
    {"kcp_header_and_seed",
     vmessLink(R"({"add":"vm.test","port":"9000","id":")" + kId + R"(","net":"kcp","type":"srtp","path":"seed1"})"),
     R"({"streamSettings":{"network":"kcp","kcpSettings":{"header":{"type":"srtp"},"seed":"seed1"}}})"},
    {"tcp_http_header",
     vmessLink(R"({"add":"vm.test","port":80,"id":")" + kId + R"(","net":"tcp","type":"http","host":"a.test","path":"/p"})"),
     R"({"streamSettings":{"tcpSettings":{"header":{"type":"http","request":{"path":["/p"],"headers":{"Host":["a.test"]}}}}}})"},
};
// Same fixture as VLESS, under the Vmess prefix.
INSTANTIATE_TEST_SUITE_P(Vmess, ConvertsLink, testing::ValuesIn(kVmessCases),
                         [](const auto& info) { return info.param.name; });

// Trojan cases: security falls back to tls when the link names none, an explicit security=none
// leaves no tlsSettings, and the percent-escaped password "p%40ss%20word" arrives decoded as "p@ss
// word".
const std::vector<ConvertCase> kTrojanCases = {
    {"tls_by_default_with_escaped_password", "trojan://p%40ss%20word@tr.test:443?sni=tr.test#Trojan",
     R"({"tag":"Trojan","protocol":"trojan",
         "settings":{"servers":[{"address":"tr.test","port":443,"password":"p@ss word"}]},
         "streamSettings":{"network":"tcp","security":"tls","tlsSettings":{"serverName":"tr.test"}}})"},
    {"explicit_none_over_ws", "trojan://pw@tr.test:80?security=none&type=ws&path=%2Ft",
     R"({"streamSettings":{"network":"ws","security":"none","wsSettings":{"path":"/t"}}})",
     {"/streamSettings/tlsSettings"}},
    {"allow_insecure_is_ignored", "trojan://pw@tr.test:443?allowInsecure=1",
     R"({"streamSettings":{"security":"tls"}})", {"/streamSettings/tlsSettings/allowInsecure"}},
    {"reality", "trojan://pw@tr.test:443?security=reality&sni=www.example.com&pbk=" + kPbk,
     R"({"streamSettings":{"security":"reality","realitySettings":{"serverName":"www.example.com"}}})"},
};
// Same fixture, under the Trojan prefix.
INSTANTIATE_TEST_SUITE_P(Trojan, ConvertsLink, testing::ValuesIn(kTrojanCases),
                         [](const auto& info) { return info.param.name; });

const std::vector<ConvertCase> kShadowsocksCases = {
    {"sip002_base64url_user_info",
     "ss://" + base64::encode("aes-256-gcm:p>>?w", base64::Alphabet::Url, false) + "@ss.test:8388#SS",
     R"({"tag":"SS","protocol":"shadowsocks",
         "settings":{"servers":[{"address":"ss.test","port":8388,"method":"aes-256-gcm","password":"p>>?w"}]},
         "streamSettings":{"network":"tcp"}})"},
    {"sip002_padded_user_info_with_slash_and_empty_plugin",
     "ss://" + base64::encode("chacha20-ietf-poly1305:pw") + "@ss.test:8388/?plugin=#A",
     R"({"settings":{"servers":[{"method":"chacha20-ietf-poly1305","password":"pw"}]}})"},
    {"sip002_plain_2022", "ss://2022-blake3-aes-256-gcm:" + url::queryEscape(kSsKey32) + "@ss.test:443",
     R"({"settings":{"servers":[{"method":"2022-blake3-aes-256-gcm","password":")" + kSsKey32 + R"("}]}})"},
    {"sip002_2022_with_user_key",
     "ss://2022-blake3-aes-128-gcm:" + url::queryEscape(kSsKey16 + ":" + kSsKey16) + "@ss.test:443",
     R"({"settings":{"servers":[{"password":")" + kSsKey16 + ":" + kSsKey16 + R"("}]}})"},
    {"legacy_form", "ss://" + base64::encode("aes-128-gcm:p@ss:w@192.0.2.7:8388") + "#Legacy",
     R"({"tag":"Legacy","settings":{"servers":[{"address":"192.0.2.7","port":8388,"method":"aes-128-gcm",
         "password":"p@ss:w"}]}})"},
};
// Same fixture, under the Shadowsocks prefix.
INSTANTIATE_TEST_SUITE_P(Shadowsocks, ConvertsLink, testing::ValuesIn(kShadowsocksCases),
                         [](const auto& info) { return info.param.name; });

// ---- links that get no outbound ---------------------------------------------------------------------

struct RefusedCase {
    std::string name;
    std::string link;
    // Matched with find as a substring of the error text, so only a fragment such as "port" has to
    // stay stable.
    std::string reason;  // part of the error text
};

// Keeps the long link out of failure messages, as for ConvertCase.
void PrintTo(const RefusedCase& c, std::ostream* out) { *out << c.name; }

// Fixture for links the converter refuses.
class RefusesLink : public testing::TestWithParam<RefusedCase> {};

// Checks the single-link error and that the batch entry points report only the generic "no valid
// outbound found" when nothing in the text converts.
TEST_P(RefusesLink, WithReasonAndNoOutbound) {
    const auto& c = GetParam();
    auto outbound = convertShareLink(c.link);
    // On an unexpected success, the message shows the outbound that was built.
    ASSERT_FALSE(outbound.ok()) << outbound->dump();
    EXPECT_NE(outbound.errorText().find(c.reason), std::string::npos) << outbound.errorText();

    // Called with an empty second argument, as in every ConvertShareLinks call in this test.
    auto converted = ConvertShareLinks(c.link, "");
    ASSERT_FALSE(converted.ok());
    EXPECT_EQ(converted.errorText(), "no valid outbound found");
    auto parsed = ParseKey(c.link);
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.errorText(), "no valid outbound found");
}

// Rules these cases pin: a port must be numeric in 1..65535 (0 and 65536 fail, as does an
// unbracketed IPv6 address); legacy xtls direct and splice flows are refused, and trojan refuses
// that flow; quic and h2 transports and xtls security are refused; REALITY needs a public key
// ("AAAA" is too short) and a short id of even length, hex only, at most 16 characters (18 fail);
// REALITY over ws is refused; Shadowsocks refuses plugins, stream ciphers and 2022 keys of the
// wrong decoded length.
const std::vector<RefusedCase> kRefusedCases = {
    {"vless_missing_port", "vless://" + kId + "@h.test", "port"},
    {"vless_string_port", "vless://" + kId + "@h.test:https", "port"},
    {"vless_port_zero", "vless://" + kId + "@h.test:0", "port"},
    {"vless_port_too_large", "vless://" + kId + "@h.test:65536", "port"},
    {"vless_unbracketed_ipv6", "vless://" + kId + "@2001:db8::1:443", "port"},
    {"vless_bracket_without_port", "vless://" + kId + "@[2001:db8::1]", "port"},
    {"vless_host_with_bad_characters", "vless://" + kId + "@h%20x.test:443", "host"},
    {"vless_missing_user", "vless://h.test:443", "user id"},
    {"vless_empty_user", "vless://@h.test:443", "user id"},
    {"vless_legacy_flow", "vless://" + kId + "@h.test:443?security=tls&flow=xtls-rprx-direct", "flow"},
    {"vless_legacy_splice_flow", "vless://" + kId + "@h.test:443?security=tls&flow=xtls-rprx-splice", "flow"},
    {"vless_quic_transport", "vless://" + kId + "@h.test:443?type=quic", "transport"},
    {"vless_h2_transport", "vless://" + kId + "@h.test:443?type=h2", "transport"},
    {"vless_xtls_security", "vless://" + kId + "@h.test:443?security=xtls", "security"},
    {"vless_reality_without_key", "vless://" + kId + "@h.test:443?security=reality&sni=a.test", "public key"},
    {"vless_reality_short_key", "vless://" + kId + "@h.test:443?security=reality&pbk=AAAA", "public key"},
    {"vless_reality_odd_short_id", "vless://" + kId + "@h.test:443?security=reality&pbk=" + kPbk + "&sid=abc", "short id"},
    {"vless_reality_non_hex_short_id", "vless://" + kId + "@h.test:443?security=reality&pbk=" + kPbk + "&sid=zz", "short id"},
    {"vless_reality_long_short_id",
     "vless://" + kId + "@h.test:443?security=reality&pbk=" + kPbk + "&sid=0123456789abcdef01", "short id"},
    {"vless_reality_over_ws", "vless://" + kId + "@h.test:443?type=ws&security=reality&pbk=" + kPbk, "reality"},
    {"vless_unknown_tcp_header", "vless://" + kId + "@h.test:443?headerType=srtp", "header"},
    {"vless_unknown_kcp_header", "vless://" + kId + "@h.test:443?type=kcp&headerType=bogus", "header"},
    {"vless_unknown_xhttp_mode", "vless://" + kId + "@h.test:443?type=xhttp&mode=fast", "mode"},
    {"vless_xhttp_extra_not_json", "vless://" + kId + "@h.test:443?type=xhttp&extra=%7Bnope", "extra"},
    {"vless_xhttp_extra_not_object", "vless://" + kId + "@h.test:443?type=xhttp&extra=%5B1%5D", "extra"},
    {"vmess_broken_base64", "vmess://!!not-base64!!", "base64"},
    {"vmess_not_json", "vmess://" + base64::encode("add=vm.test"), "JSON"},
    {"vmess_string_port", vmessLink(R"({"add":"vm.test","port":"https","id":")" + kId + R"("})"), "port"},
    {"vmess_fractional_port", vmessLink(R"({"add":"vm.test","port":443.5,"id":")" + kId + R"("})"), "port"},
    {"vmess_missing_port", vmessLink(R"({"add":"vm.test","id":")" + kId + R"("})"), "port"},
    {"vmess_missing_host", vmessLink(R"({"port":443,"id":")" + kId + R"("})"), "host"},
    {"vmess_missing_id", vmessLink(R"({"add":"vm.test","port":443})"), "user id"},
    {"vmess_unknown_cipher", vmessLink(R"({"add":"vm.test","port":443,"id":")" + kId + R"(","scy":"rc4"})"), "security"},
    {"vmess_h2_transport", vmessLink(R"({"add":"vm.test","port":443,"id":")" + kId + R"(","net":"h2"})"), "transport"},
    {"trojan_missing_password", "trojan://tr.test:443", "password"},
    {"trojan_flow", "trojan://pw@tr.test:443?flow=xtls-rprx-direct", "flow"},
    {"trojan_missing_port", "trojan://pw@tr.test", "port"},
    {"ss_plugin", "ss://" + base64::encode("aes-256-gcm:pw", base64::Alphabet::Url, false) +
                      "@ss.test:8388/?plugin=obfs-local%3Bobfs%3Dhttp#P", "plugin"},
    {"ss_stream_cipher", "ss://" + base64::encode("aes-256-cfb:pw") + "@ss.test:8388", "method"},
    {"ss_legacy_stream_cipher", "ss://" + base64::encode("rc4-md5:pw@ss.test:8388"), "method"},
    {"ss_2022_key_of_wrong_length", "ss://2022-blake3-aes-256-gcm:" + url::queryEscape(kSsKey16) + "@ss.test:443",
     "32 bytes"},
    {"ss_2022_password_not_base64", "ss://2022-blake3-aes-128-gcm:secret@ss.test:443", "16 bytes"},
    {"ss_broken_base64", "ss://***@ss.test:8388", "base64"},
    {"ss_legacy_broken_base64", "ss://***", "base64"},
    {"ss_missing_password", "ss://" + base64::encode("aes-256-gcm:") + "@ss.test:8388", "password"},
    {"ss_missing_port", "ss://" + base64::encode("aes-256-gcm:pw") + "@ss.test", "port"},
    {"unknown_scheme", "hysteria2://pw@h.test:443", "scheme"},
    {"not_a_link", "just some words", "not a share link"},
};
// Refusals across all schemes share one instantiation under the Links prefix.
INSTANTIATE_TEST_SUITE_P(Links, RefusesLink, testing::ValuesIn(kRefusedCases),
                         [](const auto& info) { return info.param.name; });

// Each line converts on its own: the legacy-flow link, the empty line and "garbage" are skipped
// without failing the batch, and the surviving outbounds keep their input order.
TEST(ConvertShareLinks, KeepsBuildableLinksInOrderAndSkipsTheRest) {
    const std::string text = "vless://" + kId + "@one.test:443\n"
                             "vless://" + kId + "@two.test:443?flow=xtls-rprx-direct\n"
                             "\n"
                             "garbage\n"
                             "trojan://pw@three.test:443#3";
    auto converted = ConvertShareLinks(text, "");
    ASSERT_TRUE(converted.ok()) << converted.errorText();
    // The result is JSON text; size 1 means the document holds the "outbounds" member and nothing
    // else.
    const auto document = Json::parse(*converted);
    ASSERT_EQ(document.size(), 1u);
    const auto& outbounds = document.at("outbounds");
    ASSERT_EQ(outbounds.size(), 2u);
    // The server address identifies which input line produced each outbound.
    EXPECT_EQ(findAddress(outbounds[0]), "one.test");
    EXPECT_EQ(findAddress(outbounds[1]), "three.test");
}

TEST(ConvertShareLinks, EmptyTextHasNoOutbound) {
    // Empty, newline-only and space-only text all end in the same error as text whose links are
    // all refused.
    for (const auto* text : {"", "\n\n", "   "}) {
        auto converted = ConvertShareLinks(text, "");
        ASSERT_FALSE(converted.ok());
        EXPECT_EQ(converted.errorText(), "no valid outbound found");
    }
}

// ---- NormalizeKey -----------------------------------------------------------------------------------

struct NormalizeCase {
    // Case label, used as the test name.
    std::string name;
    // Raw key text as a user would paste it.
    std::string key;
    // Exact NormalizeKey output expected.
    std::string expected;
};

// Prints the case name only.
void PrintTo(const NormalizeCase& c, std::ostream* out) { *out << c.name; }

// Fixture for NormalizeKey.
class NormalizesKey : public testing::TestWithParam<NormalizeCase> {};

// Output must match exactly, including whether a final newline is kept.
TEST_P(NormalizesKey, ToLinkLines) { EXPECT_EQ(NormalizeKey(GetParam().key), GetParam().expected); }

// Two links of different schemes tagged "A" and "B"; the CloneMap test relies on tag "A".
const std::string kLinkA = "vless://" + kId + "@a.test:443?security=tls#A";
// Trojan link with security left to its tls fallback.
const std::string kLinkB = "trojan://pw@b.test:443#B";

// Inserts CRLF every `width` characters; the step is width + 2 to skip the two inserted
// characters. For 40 characters at width 16: insert at 16 (length 42), then at 34 (length 44),
// then 52 stops, leaving lines of 16, 16 and 8.
std::string wrapped(std::string text, std::size_t width) {
    for (std::size_t at = width; at < text.size(); at += width + 2) text.insert(at, "\r\n");
    return text;
}

// As the cases show, the whole key is trimmed before anything else, so a trailing newline in plain
// text disappears, while decoded base64 keeps its final newline (CRLF becomes LF). Base64 may be
// wrapped, standard or URL-safe, padded or not; base64 that decodes to no links is returned
// trimmed but not decoded, and text containing "://" is left undecoded.
const std::vector<NormalizeCase> kNormalizeCases = {
    {"plain_list_trimmed_with_crlf", "  " + kLinkA + "  \r\n\t" + kLinkB + " \r\n", kLinkA + "\n" + kLinkB},
    {"inner_empty_lines_stay", kLinkA + "\n\n" + kLinkB, kLinkA + "\n\n" + kLinkB},
    {"standard_base64_with_line_breaks", wrapped(base64::encode(kLinkA + "\n" + kLinkB), 16),
     kLinkA + "\n" + kLinkB},
    {"base64_of_crlf_links", base64::encode(kLinkA + "\r\n" + kLinkB + "\r\n"), kLinkA + "\n" + kLinkB + "\n"},
    {"standard_unpadded", base64::encode(kLinkA + "\n", base64::Alphabet::Standard, false), kLinkA + "\n"},
    {"url_safe_padded", base64::encode(kLinkA + "\xfb\xff", base64::Alphabet::Url, true), kLinkA + "\xfb\xff"},
    {"url_safe_unpadded", base64::encode(kLinkB + "\xfb\xff", base64::Alphabet::Url, false), kLinkB + "\xfb\xff"},
    {"base64_without_links_stays", "  " + base64::encode("hello world") + " ", base64::encode("hello world")},
    {"neither_links_nor_base64", " not a key \r\n second line ", "not a key\nsecond line"},
    {"empty", "  \n ", ""},
    // Text with "://" is never decoded, even when it would decode.
    {"links_are_not_decoded", "ss://YWJj", "ss://YWJj"},
};
// NormalizeKey cases under the Keys prefix.
INSTANTIATE_TEST_SUITE_P(Keys, NormalizesKey, testing::ValuesIn(kNormalizeCases),
                         [](const auto& info) { return info.param.name; });

// Unlike the whole-key trim, normalizeLinks keeps the line after a final line break, so "A\r\n"
// gives "A\n".
TEST(NormalizeLinks, TrailingNewlineGivesAFinalEmptyLine) {
    EXPECT_EQ(normalizeLinks(kLinkA + "\r\n"), kLinkA + "\n");
    // "a\r\r\nb": the CRLF ends the line and the remaining "\r" is trimmed from its end.
    EXPECT_EQ(normalizeLinks("a\r\r\nb"), "a\nb");  // a lone "\r" is white space at the line end
}

// ---- "extra" rewriting ------------------------------------------------------------------------------

struct ExtraCase {
    // Case label, used as the test name.
    std::string name;
    // One link line before rewriting.
    std::string line;
    // Exact line normalizeLinks must return.
    std::string expected;
};

// Prints the case name only.
void PrintTo(const ExtraCase& c, std::ostream* out) { *out << c.name; }

// Fixture for rewriting of "extra" query values.
class RewritesExtra : public testing::TestWithParam<ExtraCase> {};

// normalizeLinks is the entry point here, so these cases also pin that it rewrites extra values.
TEST_P(RewritesExtra, InLinkLine) { EXPECT_EQ(normalizeLinks(GetParam().line), GetParam().expected); }

// xhttp VLESS prefix that already has a query, so cases append "&extra=...".
const std::string kHead = "vless://" + kId + "@x.test:443?type=xhttp";

// A value after "extra=" is percent-decoded with "+" as a space, parsed as JSON, sorted by member
// name at every depth, integral numbers such as 1.0 and 1e3 become 1 and 1000, and it is
// re-escaped with a space written as "+". The value ends at the next "&" or "#", and the rest of
// the line stays byte for byte. Bad JSON, bad escapes, an empty value or "1x" leave the value
// untouched; text after a complete object is dropped.
const std::vector<ExtraCase> kExtraCases = {
    {"members_sorted_and_integral_double_made_integer",
     kHead + "&extra=%7B%22b%22%3A%22x%20y%22%2C%22a%22%3A1.0%7D&sni=s.test#frag%20ment",
     kHead + "&extra=%7B%22a%22%3A1%2C%22b%22%3A%22x+y%22%7D&sni=s.test#frag%20ment"},
    {"plus_is_a_space_and_white_space_dropped", kHead + "&extra={+\"a\"+:+[+1e3+,+1.5+,+1e20+]+}",
     kHead + "&extra=%7B%22a%22%3A%5B1000%2C1.5%2C1e20%5D%7D"},
    {"first_parameter_and_fragment_end", "vless://u@x.test:443?extra=%7B%22k%22%3A2.50%7D#r",
     "vless://u@x.test:443?extra=%7B%22k%22%3A2.50%7D#r"},
    {"every_match_rewritten", kHead + "&extra=%7B%22z%22%3A1%2C%22y%22%3A2%7D&extra=3.0",
     kHead + "&extra=%7B%22y%22%3A2%2C%22z%22%3A1%7D&extra=3"},
    {"nested_objects_sorted", kHead + "&extra=%7B%22o%22%3A%7B%22d%22%3Atrue%2C%22c%22%3Anull%7D%7D",
     kHead + "&extra=%7B%22o%22%3A%7B%22c%22%3Anull%2C%22d%22%3Atrue%7D%7D"},
    {"escaped_characters_in_strings", kHead + "&extra=%7B%22p%22%3A%22%2Fa%3Fb%3Dc%26d%22%7D",
     kHead + "&extra=%7B%22p%22%3A%22%2Fa%3Fb%3Dc%26d%22%7D"},
    {"unicode_escape_decoded", kHead + "&extra=%7B%22s%22%3A%22%5Cu00e9%22%7D",
     kHead + "&extra=%7B%22s%22%3A%22%C3%A9%22%7D"},
    {"not_json_unchanged", kHead + "&extra=%7Bbroken&sni=s", kHead + "&extra=%7Bbroken&sni=s"},
    {"bad_escape_unchanged", kHead + "&extra=%7B%ZZ%7D", kHead + "&extra=%7B%ZZ%7D"},
    {"empty_value_unchanged", kHead + "&extra=&x=1", kHead + "&extra=&x=1"},
    {"scalar_followed_by_text_unchanged", kHead + "&extra=1x", kHead + "&extra=1x"},
    {"bad_value_does_not_stop_trimming", "  " + kHead + "&extra=%7B  ", kHead + "&extra=%7B"},
    {"name_must_follow_separator", kHead + "&myextra=1.0&xextra=2.0", kHead + "&myextra=1.0&xextra=2.0"},
    {"text_after_the_first_value_ignored", kHead + "&extra=%7B%22a%22%3A1.0%7D%20trailing%7D",
     kHead + "&extra=%7B%22a%22%3A1%7D"},
};
// Extra-rewriting cases share the Links prefix with the refusals but use a different fixture, so
// the test names differ.
INSTANTIATE_TEST_SUITE_P(Links, RewritesExtra, testing::ValuesIn(kExtraCases),
                         [](const auto& info) { return info.param.name; });

// Cases show the rule: an integral value below 1e18 in magnitude is printed as an integer, with -0
// becoming 0 and 1e-400 reading as zero; integer literals already in integer form stay as written,
// and 1.5, 1e20, 1e400 and 0.1e-2 stay as written.
TEST(FixNumbers, RewritesOnlyIntegralLiterals) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"1.0", "1"},
        {"-2.000", "-2"},
        {"1e3", "1000"},
        {"1E+2", "100"},
        {"-0", "0"},
        {"-0.0", "0"},
        {"0.5e1", "5"},
        {"9223372036854775807", "9223372036854775807"},
        {"9223372036854775808", "9223372036854775808"},  // beyond int64 and too large for the double rule
        {"999999999999999999.0", "999999999999999999.0"},  // rounds to 1e18: not below it
        {"1.5", "1.5"},
        {"1e20", "1e20"},
        {"1e400", "1e400"},
        {"1e-400", "0"},  // reads as zero
        {"0.1e-2", "0.1e-2"},
    };
    // Each literal is wrapped in an array so it decodes as one element and the re-encoded text can
    // be compared whole.
    for (const auto& [literal, expected] : cases) {
        auto decoded = decodeLiteralJson("[" + literal + "]");
        ASSERT_TRUE(decoded.ok()) << literal;
        EXPECT_EQ(encodeLiteralJson(fixNumbers(*decoded)), "[" + expected + "]") << literal;
    }
}

// Refused: empty text, unclosed objects, trailing commas, a missing colon, leading zeros, "1.", a
// lone "-", a raw control character in a string, a partial keyword and an unknown escape.
TEST(LiteralJson, RefusesMalformedAndTooDeepInput) {
    for (const std::string text : {"", "{", "[1,]", "{\"a\" 1}", "01", "1.", "-", "\"\x01\"", "tru", "{\"a\":1,}",
                                   "\"\\x\""}) {
        EXPECT_FALSE(decodeLiteralJson(text).ok()) << text;
    }
    // 600 nested arrays are refused and 100 accepted, so the nesting limit lies between them.
    EXPECT_FALSE(decodeLiteralJson(std::string(600, '[') + std::string(600, ']')).ok());
    EXPECT_TRUE(decodeLiteralJson(std::string(100, '[') + std::string(100, ']')).ok());
}

TEST(LiteralJson, RepeatedKeyKeepsLastValueAndStringsReEncode) {
    auto decoded = decodeLiteralJson(R"({"k":1,"k":2,"s":"q\"\\\n\t\u0001\ud83d\ude00\ud800"})");
    ASSERT_TRUE(decoded.ok()) << decoded.errorText();
    EXPECT_EQ(encodeLiteralJson(*decoded), "{\"k\":2,\"s\":\"q\\\"\\\\\\n\\t\\u0001\xF0\x9F\x98\x80\xEF\xBF\xBD\"}");
}

// ---- ParseKey, ServerAddress, hasFlow, cloneMap -----------------------------------------------------

TEST(ParseKey, ReturnsEveryOutboundOfABase64Key) {
    // Base64 key holding both links with a trailing newline; the empty last line yields no
    // outbound.
    const auto key = base64::encode(kLinkA + "\n" + kLinkB + "\n");
    auto outbounds = ParseKey(key);
    ASSERT_TRUE(outbounds.ok()) << outbounds.errorText();
    ASSERT_EQ(outbounds->size(), 2u);
    // Outbounds come back in link order.
    EXPECT_EQ((*outbounds)[0].at("protocol"), "vless");
    EXPECT_EQ((*outbounds)[1].at("protocol"), "trojan");
}

TEST(ParseKey, NormalisesExtraBeforeConverting) {
    // 2.0 in extra must already be an integer when the converter parses it, showing ParseKey
    // normalises before converting.
    auto outbounds = ParseKey(kHead + "&extra=%7B%22b%22%3A2.0%2C%22a%22%3A1.5%7D");
    ASSERT_TRUE(outbounds.ok()) << outbounds.errorText();
    const auto& extra = outbounds->front().at("streamSettings").at("xhttpSettings").at("extra");
    // The dump shows b as 2, not 2.0, and a kept as 1.5.
    EXPECT_EQ(extra.dump(), R"({"a":1.5,"b":2})");
}

// An empty, missing or null outbounds list gives "no servers in key"; "OUTBOUNDS" in capitals is
// still read as the list; wrong JSON types give "cannot unmarshal" plus the type found.
TEST(DecodeOutbounds, EmptyOrMalformedDocuments) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"outbounds":[]})", "no servers in key"},
        {R"({})", "no servers in key"},
        {R"({"outbounds":null})", "no servers in key"},
        {R"({"OUTBOUNDS":[{"protocol":"vless"}]})", ""},
        {R"({"outbounds":[1]})", "cannot unmarshal number"},
        {R"({"outbounds":{}})", "cannot unmarshal object"},
        {R"([])", "cannot unmarshal array"},
        {"not json", "invalid literal"},
    };
    for (const auto& [document, error] : cases) {
        auto outbounds = decodeOutbounds(document);
        // An empty expected error marks a document that must decode.
        if (error.empty()) {
            EXPECT_TRUE(outbounds.ok()) << document;
            continue;
        }
        ASSERT_FALSE(outbounds.ok()) << document;
        EXPECT_NE(outbounds.errorText().find(error), std::string::npos) << document << ": " << outbounds.errorText();
    }
}

// Gives the address of the first outbound the key yields, for plain and base64 keys, with IPv6
// brackets removed; a key with no convertible link, or an empty key, gives an empty string rather
// than an error.
TEST(ServerAddress, OfFirstOutboundOrEmpty) {
    EXPECT_EQ(ServerAddress(kLinkA), "a.test");
    EXPECT_EQ(ServerAddress(kLinkB + "\n" + kLinkA), "b.test");
    EXPECT_EQ(ServerAddress(base64::encode(kLinkA)), "a.test");
    EXPECT_EQ(ServerAddress("vless://" + kId + "@[2001:db8::5]:443"), "2001:db8::5");
    EXPECT_EQ(ServerAddress("vless://" + kId + "@a.test"), "");
    EXPECT_EQ(ServerAddress(""), "");
}

// Returns the first non-empty string value of an "address" member, searching depth first through
// objects and arrays; numeric or empty addresses are passed over, and a plain string "address"
// inside an array is not a member.
TEST(FindAddress, SearchesObjectsAndArraysInOrder) {
    EXPECT_EQ(findAddress(Json::parse(R"({"servers":[{"address":""},{"x":{"address":"deep.test"}}]})")), "deep.test");
    EXPECT_EQ(findAddress(Json::parse(R"({"address":5,"list":[[{"address":"in.test"}]]})")), "in.test");
    EXPECT_EQ(findAddress(Json::parse(R"({"address":"top.test","vnext":[{"address":"inner.test"}]})")), "top.test");
    EXPECT_EQ(findAddress(Json::parse(R"({"a":[1,"address"],"b":null})")), "");
}

// True only when some member named "flow" at any depth holds a non-empty string; a numeric flow,
// an empty flow or the bare string "flow" give false.
TEST(HasFlow, FindsNonEmptyFlowAtAnyDepth) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {R"({"vnext":[{"address":"a","users":[{"id":"x"},{"id":"y","flow":"xtls-rprx-vision"}]}]})", true},
        {R"({"vnext":[{"users":[{"flow":""}]}]})", false},
        {R"({"flow":1})", false},
        {R"({"flow":"","inner":{"flow":"v"}})", true},
        {R"([[{"flow":"v"}]])", true},
        {R"("flow")", false},
        {R"(null)", false},
    };
    for (const auto& [value, expected] : cases) EXPECT_EQ(hasFlow(Json::parse(value)), expected) << value;
}

// Editing a nested member and a top-level member of the copy must leave the source untouched, so
// cloneMap copies deeply.
TEST(CloneMap, CopyIsIndependent) {
    auto outbounds = ParseKey(kLinkA);
    ASSERT_TRUE(outbounds.ok());
    // Const so that only the copy can change.
    const Outbound source = outbounds->front();
    Outbound copy = cloneMap(source);
    EXPECT_EQ(copy, source);
    copy["settings"]["vnext"][0]["users"][0]["flow"] = "xtls-rprx-vision";
    copy["tag"] = "proxy";
    // The flow was written only into the copy, so the source must still report none.
    EXPECT_FALSE(hasFlow(source));
    EXPECT_EQ(source.at("tag"), "A");
}

// std::less<> in the expected type matches the comparator of the set muxProtocols returns, so the
// two compare equal.
TEST(MuxProtocols, AreTheFourProxyProtocols) {
    EXPECT_EQ(muxProtocols(), (std::set<std::string, std::less<>>{"vless", "vmess", "trojan", "shadowsocks"}));
}

}  // namespace
}  // namespace korvante::core
