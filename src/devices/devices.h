// The client of the device registry on the service's cloud: the devices that share a subscription key, the
// heartbeat that keeps this device's entry current, and the main device's actions on the others.
//
// The key is part of the registry's addresses; error texts never contain it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "platform/device.h"

namespace korvante::devices {

// Hashed before the machine id to make the device id.
inline constexpr std::string_view kDeviceIdPrefix = "plumtree-haven-corwynth:";

// One device of a key, as the cloud reports it.
struct Device {
    std::string ID;
    std::string Name;
    std::string Platform;
    std::string Model;
    bool Online = false;
    bool Revoked = false;
    bool Current = false;
    bool Main = false;
    std::int64_t FirstSeen = 0;  // Unix milliseconds
    std::int64_t LastSeen = 0;   // Unix milliseconds
    std::int64_t RX = 0;
    std::int64_t TX = 0;

    bool operator==(const Device&) const = default;
};

// The devices of a key, and whether this device is revoked or the main device for it.
struct List {
    std::vector<Device> Devices;
    bool Revoked = false;
    bool Main = false;
};

// The cloud's answer to a heartbeat.
struct BeatResult {
    bool Revoked = false;
    bool Main = false;
};

// {"devices": [...] (never null), "revoked", "main"}, every member of a device always written.
json::Json encodeList(const List& list);
// Reads a list answer; an absent or null "devices" is an empty list.
Result<List> decodeList(const json::Json& value);

// The text of a status other than 200: "http_" and the status.
std::string httpErrorText(int status);

// How this device presents itself to the registry.
struct Identity {
    std::string ID;
    std::string Name;
    std::string Model;
    std::string Platform;
};

// SHA-256 of the prefix and the machine id (the prefix alone when there is none), 64 lower-case hex digits.
std::string deviceID(const std::optional<std::string>& machineId);

// The system's description from the Windows version values: ProductName, with a leading "Windows 10" read as
// "Windows 11" from build 22000 on (Windows 11 still reports the old product name), then a space and
// DisplayVersion when there is one. "Windows" when the values could not be read.
std::string windowsModel(const std::optional<platform::WindowsVersionValues>& values);

// The identity from the system's facts. The name is the host name, or the platform's name ("Windows",
// "Linux") when it is unknown; the model is the Windows description or the Linux PRETTY_NAME ("Linux" when
// there is none).
Identity identityOf(const platform::DeviceFacts& facts);

// This machine's identity, read now.
Identity thisDevice();

// Where the registry is and how it is reached. The defaults are the product's.
struct Options {
    // Base address of the cloud; empty means the configured one (cloudBaseUrl).
    std::string cloudUrl;
    // Limit of each whole exchange.
    std::chrono::milliseconds timeLimit{std::chrono::seconds(15)};
    // Seconds between beats while online, as told to the cloud.
    int intervalSeconds = 60;
    // Who is asking; empty means this machine (thisDevice).
    std::function<Identity()> identity;
};

// Reports this device to the cloud: online or not, and for a connection its start (Unix milliseconds) and
// traffic (all 0 when not connected). The answer says whether the device is revoked or main for the key.
Result<BeatResult> Heartbeat(std::string_view key, bool online, std::int64_t session, std::uint64_t rx,
                             std::uint64_t tx, const Options& options = {});

// The devices of the key. A device the cloud does not know yet (403) sends one heartbeat and asks once more.
Result<List> Fetch(std::string_view key, const Options& options = {});

// One action of the main device on `target` ("rename" with the new name; "revoke", "allow", "make_main",
// "delete" and any other name passed through without a name).
Result<void> Act(std::string_view key, std::string_view target, std::string_view action, std::string_view name,
                 const Options& options = {});

}  // namespace korvante::devices
