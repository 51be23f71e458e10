// libFuzzer target for the key and share-link code: normalisation, the converter and the outbound helpers.
// Besides crashes and sanitizer reports it checks a few properties that must hold for any input.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/links.h"
#include "core/literal_json.h"

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace korvante::core;
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    const auto normalized = NormalizeKey(input);
    require(normalized.find("\r\n") == std::string::npos);

    // Every outbound the converter hands back is an object with a protocol and settings carrying an address.
    if (auto outbounds = ParseKey(input); outbounds.ok()) {
        require(!outbounds->empty());
        for (const auto& outbound : *outbounds) {
            require(outbound.is_object());
            require(outbound.contains("protocol") && outbound.at("protocol").is_string());
            require(muxProtocols().count(outbound.at("protocol").get<std::string>()) == 1);
            require(outbound.contains("settings") && !findAddress(outbound.at("settings")).empty());
            require(outbound.contains("streamSettings") && outbound.at("streamSettings").contains("network"));
            require(cloneMap(outbound) == outbound);
            (void)hasFlow(outbound);
        }
        require(ServerAddress(input) == findAddress(outbounds->front().at("settings")));
    } else {
        require(ServerAddress(input).empty());
    }
    (void)ConvertShareLinks(input, "");

    // Rewriting an "extra" value is idempotent: its output is already in the rewritten form.
    if (auto rewritten = rewriteExtraValue(input)) require(rewriteExtraValue(*rewritten) == rewritten);

    // What the literal decoder accepts re-encodes to text that it accepts again, unchanged.
    if (auto value = decodeLiteralJson(input); value.ok()) {
        const auto encoded = encodeLiteralJson(fixNumbers(*value));
        auto again = decodeLiteralJson(encoded);
        require(again.ok());
        require(encodeLiteralJson(fixNumbers(*again)) == encoded);
    }
    return 0;
}
