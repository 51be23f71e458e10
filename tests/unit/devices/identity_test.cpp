// How this device presents itself to the registry, and the registry's list record.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "common/strings.h"
#include "devices/devices.h"
#include "platform/crypto.h"

namespace korvante::devices {
namespace {

using json::Json;
using platform::WindowsVersionValues;

// A product name starting with Windows 10 becomes Windows 11 from build 22000 upward, while 21999
// keeps it. A non-empty display version is appended after a space. A name with those words
// elsewhere, as in the Microsoft case, is left alone.
TEST(WindowsModel, ReadsWindows11FromTheBuildNumber) {
    struct Case {
        const char* product;
        const char* build;
        const char* display;
        const char* model;
    } cases[] = {
        {"Windows 10 Pro", "22631", "23H2", "Windows 11 Pro 23H2"},
        {"Windows 10 Pro", "19045", "22H2", "Windows 10 Pro 22H2"},
        {"Windows 10 Home", "22000", "", "Windows 11 Home"},
        {"Windows 10 Home", "21999", "", "Windows 10 Home"},
        // Exactly "Windows 10" is not longer than ten characters and stays.
        {"Windows 10", "22631", "23H2", "Windows 10 23H2"},
        {"Windows Server 2022 Datacenter", "20348", "21H2", "Windows Server 2022 Datacenter 21H2"},
        {"Windows 10 Enterprise LTSC 2021", "19044", "", "Windows 10 Enterprise LTSC 2021"},
        // A build number that is not a whole number counts as 0.
        {"Windows 10 Pro", "22631.1", "23H2", "Windows 10 Pro 23H2"},
        {"Windows 10 Pro", "", "", "Windows 10 Pro"},
        {"Microsoft Windows 10 Pro", "22631", "", "Microsoft Windows 10 Pro"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(windowsModel(WindowsVersionValues{c.product, c.build, c.display}), c.model)
            << c.product << " " << c.build;
    }
    // When there are no version values at all, the model is just Windows.
    EXPECT_EQ(windowsModel(std::nullopt), "Windows") << "the key could not be opened";
}

// The id is the 64-character hex SHA-256 of a fixed prefix followed by the machine id. Without a
// machine id only the prefix is hashed, so all such devices share one id.
TEST(DeviceIdentity, IdIsTheHashOfThePrefixAndTheMachineId) {
    const std::string guid = "4c4c4544-0042-3510-8052-b4c04f4e3732";
    EXPECT_EQ(deviceID(guid), platform::sha256Hex("plumtree-haven-corwynth:" + guid));
    EXPECT_EQ(deviceID(std::nullopt), platform::sha256Hex("plumtree-haven-corwynth:"));
    EXPECT_EQ(deviceID(guid).size(), 64u);
    EXPECT_NE(deviceID(guid), deviceID("other"));
}

// The name falls back to Windows or Linux when the host name is empty. The model falls back the
// same way when there is no version data, and on Linux the model comes from osName.
TEST(DeviceIdentity, FallsBackToThePlatformName) {
    platform::DeviceFacts windows;
    windows.platform = "windows";
    windows.machineId = "guid";
    windows.windowsVersion = WindowsVersionValues{"Windows 10 Pro", "22631", "23H2"};
    windows.hostName = "DESKTOP-1";
    auto identity = identityOf(windows);
    EXPECT_EQ(identity.ID, deviceID("guid"));
    EXPECT_EQ(identity.Name, "DESKTOP-1");
    EXPECT_EQ(identity.Model, "Windows 11 Pro 23H2");
    EXPECT_EQ(identity.Platform, "windows");

    windows.hostName.clear();
    windows.windowsVersion.reset();
    identity = identityOf(windows);
    EXPECT_EQ(identity.Name, "Windows");
    EXPECT_EQ(identity.Model, "Windows");

    platform::DeviceFacts debian;
    debian.platform = "linux";
    debian.osName = "Debian GNU/Linux 12 (bookworm)";
    identity = identityOf(debian);
    EXPECT_EQ(identity.ID, deviceID(std::nullopt));
    EXPECT_EQ(identity.Name, "Linux");
    EXPECT_EQ(identity.Model, "Debian GNU/Linux 12 (bookworm)");
    debian.osName.reset();
    EXPECT_EQ(identityOf(debian).Model, "Linux");
}

// This test reads the real machine, so its checks differ by platform. On Windows the machine id is
// 36 characters long. On Linux it must equal the trimmed content of /etc/machine-id, and that
// check runs only when the file exists.
TEST(DeviceIdentity, ThisMachineIsReadFromTheSystem) {
    const auto facts = platform::deviceFacts();
    const auto identity = thisDevice();
    EXPECT_EQ(identity.ID, deviceID(facts.machineId));
    EXPECT_FALSE(identity.Name.empty());
    EXPECT_FALSE(identity.Model.empty());
#ifdef _WIN32
    EXPECT_EQ(facts.platform, "windows");
    ASSERT_TRUE(facts.machineId.has_value()) << "MachineGuid is readable";
    EXPECT_EQ(facts.machineId->size(), 36u) << *facts.machineId;
    EXPECT_TRUE(facts.windowsVersion.has_value());
    EXPECT_FALSE(facts.hostName.empty());
#else
    EXPECT_EQ(facts.platform, "linux");
    std::ifstream file("/etc/machine-id");
    if (file) {
        const std::string content{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
        ASSERT_TRUE(facts.machineId.has_value());
        EXPECT_EQ(*facts.machineId, std::string(trimAsciiSpace(content)));
    }
#endif
}

TEST(DeviceList, DecodesAndEncodesWithEveryMember) {
    // Decoding matches keys regardless of case and skips unknown ones. Encoding writes lowercase
    // keys and every device member in a fixed order.
    auto decoded = decodeList(Json::parse(R"({"Devices":[{"id":"a","name":"PC","platform":"windows","model":"W",
        "online":true,"revoked":false,"current":true,"main":true,"first_seen":1,"last_seen":2,"rx":3,"tx":4,
        "extra":"ignored"}],"revoked":false,"MAIN":true})"));
    ASSERT_TRUE(decoded) << decoded.errorText();
    ASSERT_EQ(decoded->Devices.size(), 1u);
    EXPECT_EQ(decoded->Devices[0], (Device{"a", "PC", "windows", "W", true, false, true, true, 1, 2, 3, 4}));
    EXPECT_TRUE(decoded->Main);
    EXPECT_EQ(json::compact(encodeList(*decoded)),
              R"({"devices":[{"id":"a","name":"PC","platform":"windows","model":"W","online":true,"revoked":false,)"
              R"("current":true,"main":true,"first_seen":1,"last_seen":2,"rx":3,"tx":4}],"revoked":false,"main":true})");

    // A null or missing devices member decodes to an empty list that encodes as [], and a missing
    // main reads as false.
    for (const char* empty : {R"({"devices":null,"revoked":true})", R"({"revoked":true})"}) {
        auto list = decodeList(Json::parse(empty));
        ASSERT_TRUE(list) << list.errorText();
        EXPECT_EQ(json::compact(encodeList(*list)), R"({"devices":[],"revoked":true,"main":false})") << empty;
    }

    // An object where an array is expected, a string for a number, a top-level array and a number
    // for a bool each fail with a cannot-unmarshal error.
    for (const char* bad : {R"({"devices":{}})", R"({"devices":[{"rx":"many"}]})", R"([])", R"({"main":1})"}) {
        auto list = decodeList(Json::parse(bad));
        EXPECT_FALSE(list) << bad;
        if (!list) {
            EXPECT_TRUE(startsWith(list.errorText(), "json: cannot unmarshal")) << list.errorText();
        }
    }
}

}  // namespace
}  // namespace korvante::devices
