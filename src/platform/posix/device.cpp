/*
 * Gathers what a Linux device reports about itself: a fixed platform name, the machine id, the
 * host name and the system's display name from os-release. Each optional fact stays empty when its
 * file or call fails or yields only blank text.
 */
#include "platform/device.h"

#include <unistd.h>

#include <climits>
#include <fstream>

#include "common/strings.h"

namespace korvante::platform {
namespace {

std::optional<std::string> readSmallFile(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    // At most 4096 bytes are read; the rest of a longer file is ignored.
    std::string text(4096, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    return text;
}

// The value of an os-release assignment: shell-style quotes removed and the escapes \" \\ \$ \` resolved.
std::string osReleaseValue(std::string_view raw) {
    raw = trimAsciiSpace(raw);
    // A value not wrapped in a matching pair of quotes is returned trimmed but otherwise as
    // written.
    if (raw.size() < 2 || (raw.front() != '"' && raw.front() != '\'') || raw.back() != raw.front())
        return std::string(raw);
    const char quote = raw.front();
    raw = raw.substr(1, raw.size() - 2);
    if (quote == '\'') return std::string(raw);
    std::string value;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        // A backslash before any other character is kept as it is. For "A \"B\"" the result is A
        // "B".
        if (raw[i] == '\\' && i + 1 < raw.size() && std::string_view("\"\\$`").find(raw[i + 1]) != std::string_view::npos)
            ++i;
        value.push_back(raw[i]);
    }
    return value;
}

std::optional<std::string> prettyName() {
    auto text = readSmallFile("/etc/os-release");
    if (!text) text = readSmallFile("/usr/lib/os-release");
    if (!text) return std::nullopt;
    std::optional<std::string> found;
    for (const auto& line : split(*text, '\n')) {
        const std::string_view entry = trimAsciiSpace(line);
        // The last PRETTY_NAME line wins; 12 is the length of its prefix.
        if (startsWith(entry, "PRETTY_NAME=")) found = osReleaseValue(entry.substr(12));
    }
    if (found && found->empty()) return std::nullopt;
    return found;
}

}  // namespace

DeviceFacts deviceFacts() {
    DeviceFacts facts;
    facts.platform = "linux";
    if (auto id = readSmallFile("/etc/machine-id")) {
        const std::string trimmed(trimAsciiSpace(*id));
        if (!trimmed.empty()) facts.machineId = trimmed;
    }
    char host[HOST_NAME_MAX + 1] = {};
    // One byte is held back so the buffer stays NUL-terminated even if the name is cut.
    if (::gethostname(host, sizeof(host) - 1) == 0) facts.hostName = host;
    facts.osName = prettyName();
    return facts;
}

}  // namespace korvante::platform
