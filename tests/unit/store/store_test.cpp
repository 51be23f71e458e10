#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "common/strings.h"

#include "log_capture.h"
#include "files.h"
#include "store/store.h"
#include "temp_dir.h"

using namespace korvante;
using store::Settings;
using store::Store;

namespace {

std::unique_ptr<Store> openWith(const test::TempDir& dir, const std::string& content) {
    test::writeText(dir / "settings.json", content);
    return Store::OpenAt(dir / "settings.json");
}

}  // namespace

TEST(SettingsStore, MissingFileGivesDefaultsWithoutLogLine) {
    test::TempDir dir;
    test::LogCapture captured;
    auto store = Store::OpenAt(dir / "settings.json");
    const Settings s = store->Get();
    EXPECT_EQ(s.DirectCIDRList(), store::defaultDirectCIDRs());
    EXPECT_EQ(s.DirectCIDRList().size(), 53u);
    EXPECT_EQ(s.BlockedList(), store::defaultBlockedDomains());
    EXPECT_EQ(s.BlockedList().size(), 126u);
    EXPECT_TRUE(s.AutoReconnectOn());
    EXPECT_FALSE(s.IPv6On());
    EXPECT_EQ(s.Choice(), "AUTO");
    EXPECT_EQ(s.Mode(), "NORMAL");
    EXPECT_EQ(s.DNSProvider().ID, "KORVANTE");
    EXPECT_TRUE(captured.messages().empty());
    EXPECT_FALSE(std::filesystem::exists(dir / "settings.json"));
}

TEST(SettingsStore, DefaultTablesAreWellFormed) {
    std::set<std::string> blocked(store::defaultBlockedDomains().begin(), store::defaultBlockedDomains().end());
    EXPECT_EQ(blocked.size(), 126u) << "duplicate blocked domains";
    for (const auto& domain : blocked) EXPECT_EQ(domain, asciiLower(domain));
    const auto& providers = store::dnsProviders();
    ASSERT_EQ(providers.size(), 7u);
    EXPECT_EQ(providers[0].ID, "KORVANTE");
    ASSERT_TRUE(providers[0].Doh.has_value());
    EXPECT_NE(providers[0].Doh->URL.find("/dns-query"), std::string::npos);
    for (std::size_t i = 1; i < providers.size(); ++i) EXPECT_FALSE(providers[i].Doh.has_value());
}

TEST(SettingsStore, AccessorsReadTheStoredValues) {
    struct Case {
        const char* file;
        std::string choice, mode, dns;
        bool autoReconnect, ipv6;
    } cases[] = {
        {R"({"network_mode":"uk"})", "AUTO", "NORMAL", "KORVANTE", true, false},
        {R"({"network_mode":"UK"})", "UK", "NORMAL", "KORVANTE", true, false},
        {R"({"network_mode":"NETHERLANDS"})", "NETHERLANDS", "NORMAL", "KORVANTE", true, false},
        {R"({"network_mode":"WHITELIST"})", "WHITELIST", "WHITELIST", "KORVANTE", true, false},
        {R"({"network_mode":"AUTO","dns":"GOOGLE"})", "AUTO", "NORMAL", "GOOGLE", true, false},
        {R"({"dns":"cloudflare"})", "AUTO", "NORMAL", "KORVANTE", true, false},
        {R"({"dns":"OPENDNS","auto_reconnect":false,"ipv6":true})", "AUTO", "NORMAL", "OPENDNS", false, true},
        {R"({"DNS":"YANDEX","Auto_Reconnect":true})", "AUTO", "NORMAL", "YANDEX", true, false},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        const Settings s = openWith(dir, c.file)->Get();
        EXPECT_EQ(s.Choice(), c.choice) << c.file;
        EXPECT_EQ(s.Mode(), c.mode) << c.file;
        EXPECT_EQ(s.DNSProvider().ID, c.dns) << c.file;
        EXPECT_EQ(s.AutoReconnectOn(), c.autoReconnect) << c.file;
        EXPECT_EQ(s.IPv6On(), c.ipv6) << c.file;
    }
}

TEST(SettingsStore, PresentEmptyListsAndFalseSurviveCopiesAndSaves) {
    test::TempDir dir;
    auto store = openWith(dir, R"({"direct_cidrs":[],"blocked_domains":[],"auto_reconnect":false})");
    Settings s = store->Get();
    ASSERT_TRUE(s.DirectCIDRs.has_value());
    EXPECT_TRUE(s.DirectCIDRList().empty());
    EXPECT_TRUE(s.BlockedList().empty());
    EXPECT_FALSE(s.AutoReconnectOn());

    ASSERT_TRUE(store->Update([](Settings& stored) { stored.Mux = true; }).ok());
    EXPECT_EQ(test::readText(dir / "settings.json"),
              "{\n  \"direct_cidrs\": [],\n  \"blocked_domains\": [],\n  \"auto_reconnect\": false,\n  \"mux\": true\n}");

    ASSERT_TRUE(store->Update([](Settings& stored) { stored.AutoReconnect.reset(); }).ok());
    EXPECT_TRUE(Store::OpenAt(dir / "settings.json")->Get().AutoReconnectOn());
}

TEST(SettingsStore, GetReturnsAPrivateCopy) {
    test::TempDir dir;
    auto store = openWith(dir, R"({"keys":["a"],"direct_domains":["x.example"]})");
    Settings copy = store->Get();
    copy.Keys.push_back("b");
    copy.DirectDomains.clear();
    EXPECT_EQ(store->Get().Keys.size(), 1u);
    EXPECT_EQ(store->Get().DirectDomains.size(), 1u);
}

TEST(SettingsStore, FileKeepsFieldOrderAndOmitsEmptyValues) {
    test::TempDir dir;
    auto store = Store::OpenAt(dir / "settings.json");
    ASSERT_TRUE(store->Update([](Settings& s) {
        s.DeviceMainFor = "k";
        s.UUID = "k";
        s.SubUpdated = 1700000000000;
        s.StartOnBoot = true;
        s.NetworkMode = "UK";
        s.IPv6 = false;
    }).ok());
    EXPECT_EQ(test::readText(dir / "settings.json"),
              "{\n  \"uuid\": \"k\",\n  \"sub_updated\": 1700000000000,\n  \"start_on_boot\": true,\n"
              "  \"ipv6\": false,\n  \"network_mode\": \"UK\",\n  \"device_main_for\": \"k\"\n}");
}

TEST(SettingsStore, DamagedFileIsLoggedKeptAndReplacedByTheNextSave) {
    struct Case {
        std::string content;
        std::string messagePrefix;
    } cases[] = {
        {"garbage!!!", "настройки повреждены (10 байт): parse error"},
        {R"({"ipv6":"yes"})", "настройки повреждены (14 байт): json: cannot unmarshal string into field Settings.ipv6"},
        {R"({"uuid":"k","keys":"not a list"})", "настройки повреждены (32 байт): json: cannot unmarshal string"},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        test::LogCapture captured;
        auto store = openWith(dir, c.content);
        ASSERT_EQ(captured.messages().size(), 1u) << c.content;
        EXPECT_EQ(captured.messages()[0].rfind(c.messagePrefix, 0), 0u) << captured.messages()[0];
        EXPECT_EQ(store->Get(), Settings{}) << "a partly decoded record is discarded";
        EXPECT_EQ(test::readText(dir / "settings.json"), c.content) << "the damaged file stays until a save";
        ASSERT_TRUE(store->Update([](Settings& s) { s.Mux = true; }).ok());
        EXPECT_EQ(test::readText(dir / "settings.json"), "{\n  \"mux\": true\n}");
    }
}

TEST(SettingsStore, ResetWritesAnEmptyObject) {
    test::TempDir dir;
    auto store = openWith(dir, R"({"uuid":"k","keys":["vless://x"],"device_revoked_for":"k"})");
    ASSERT_TRUE(store->Reset().ok());
    EXPECT_EQ(test::readText(dir / "settings.json"), "{}");
    EXPECT_EQ(store->Get(), Settings{});
}

TEST(SettingsStore, SaveCreatesMissingDirectoriesAndLeavesNoTemporaryFile) {
    test::TempDir dir;
    auto store = Store::OpenAt(dir / "a" / "b" / "settings.json");
    ASSERT_TRUE(store->Update([](Settings& s) { s.DNS = "GOOGLE"; }).ok());
    EXPECT_EQ(test::readText(dir / "a" / "b" / "settings.json"), "{\n  \"dns\": \"GOOGLE\"\n}");
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir / "a" / "b")) ++entries;
    EXPECT_EQ(entries, 1u);
}

TEST(SettingsStore, FailedSaveIsReturnedAndTheChangeStaysInMemory) {
    test::TempDir dir;
    test::writeText(dir / "blocker", "a file where a directory should be");
    auto store = Store::OpenAt(dir / "blocker" / "settings.json");
    auto saved = store->Update([](Settings& s) { s.UUID = "kept"; });
    ASSERT_FALSE(saved.ok());
    EXPECT_FALSE(saved.errorText().empty());
    EXPECT_EQ(store->Get().UUID, "kept");
}

TEST(SettingsStore, ConcurrentUpdatesAllLand) {
    test::TempDir dir;
    auto store = Store::OpenAt(dir / "settings.json");
    constexpr int kThreads = 8, kEach = 10;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i)
                ASSERT_TRUE(store->Update([&](Settings& s) {
                    s.DirectDomains.push_back(std::to_string(t) + "-" + std::to_string(i));
                }).ok());
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(store->Get().DirectDomains.size(), std::size_t{kThreads * kEach});
    EXPECT_EQ(Store::OpenAt(dir / "settings.json")->Get().DirectDomains.size(), std::size_t{kThreads * kEach});
}
