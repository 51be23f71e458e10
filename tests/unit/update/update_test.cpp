// Parts of the update module that need no network: installer names, the Info record, cleaning.
#include <gtest/gtest.h>

#include <filesystem>

#include "files.h"
#include "temp_dir.h"
#include "update/update.h"

namespace korvante::update {
namespace {

namespace fs = std::filesystem;

// Each case pairs a URL with the name installerName must return. Both '/' and '\\' separate
// elements, trailing separators are skipped, a drive prefix such as "C:" is dropped, and a query
// stays part of the name. Under Windows rules "\\\\server\\share.exe" is a server and a share with
// no file element, so it yields an empty name. A bare host yields the host.
TEST(InstallerNameTest, TakesTheLastElementByWindowsRules) {
    struct Case {
        const char* url;
        const char* name;
    };
    const Case cases[] = {
        {"https://cloud.example/app/KORVANTE-1.4.15.exe", "KORVANTE-1.4.15.exe"},
        {"https://cloud.example/app/KORVANTE.exe//", "KORVANTE.exe"},
        {"https://cloud.example/app/KORVANTE.exe?build=2", "KORVANTE.exe?build=2"},
        {"https://cloud.example/get?file=dir/KORVANTE.exe", "KORVANTE.exe"},
        {"https://cloud.example/app/..\\..\\Windows\\evil.exe", "evil.exe"},
        {"https://cloud.example/app/C:evil.exe", "evil.exe"},
        {"https://cloud.example/app/C:\\Windows\\evil.exe", "evil.exe"},
        {"https://cloud.example/app/evil.exe\\", "evil.exe"},
        {"https://cloud.example/app/\\\\server\\share.exe", ""},
        {"https://cloud.example/app/\\\\server\\share\\evil.exe", "evil.exe"},
        {"https://cloud.example/", "cloud.example"},
        {"", ""},
    };
    // The URL is streamed into the failure message so that a failing case names itself.
    for (const Case& c : cases) EXPECT_EQ(installerName(c.url), c.name) << c.url;
}

// Each of these names either lacks the .exe ending, because of the query, the .msi or an empty
// name, or is empty as a share root is. All of them must fail with exactly "bad url".
TEST(DownloadTest, RefusesAddressesWithoutExeNameBeforeTouchingTheDirectory) {
    test::TempDir temp;
    const fs::path dir = temp / "update";
    fs::create_directories(dir);
    // keep.exe is a marker: it would vanish if Download emptied the directory before checking the
    // name.
    test::writeText(dir / "keep.exe", "x");
    for (const char* url : {"https://cloud.example/app/KORVANTE.exe?build=2", "https://cloud.example/app/KORVANTE.msi",
                            "https://cloud.example/app/", "", "https://cloud.example/app/\\\\server\\share.exe"}) {
        Info info;
        info.URL = url;
        auto path = Download(dir, nullptr, info);
        ASSERT_FALSE(path) << url;
        EXPECT_EQ(path.errorText(), "bad url") << url;
        EXPECT_TRUE(fs::exists(dir / "keep.exe")) << url;
    }
    Info info;
    info.URL = "https://cloud.example/setup.msi";
    // A refused address must not create the target directory either, and temp/never does not exist
    // before this call.
    ASSERT_FALSE(Download(temp / "never", nullptr, info));
    EXPECT_FALSE(fs::exists(temp / "never"));
}

// The first call shows that clean creates missing parents ("a", then "b"). The second shows that
// on an existing directory it removes nested subdirectories and files but keeps the directory
// itself.
TEST(CleanTest, CreatesTheDirectoryAndEmptiesIt) {
    test::TempDir temp;
    const fs::path dir = temp / "a" / "b";
    ASSERT_TRUE(clean(dir));
    EXPECT_TRUE(fs::is_directory(dir));

    fs::create_directories(dir / "sub" / "deeper");
    test::writeText(dir / "sub" / "deeper" / "f", "x");
    test::writeText(dir / "g.exe", "x");
    ASSERT_TRUE(clean(dir));
    EXPECT_TRUE(fs::is_empty(dir));
}

// A regular file at the path is reported as an error with some text rather than replaced by a
// directory.
TEST(CleanTest, FailsWhenThePathIsAFile) {
    test::TempDir temp;
    test::writeText(temp / "file", "x");
    auto cleaned = clean(temp / "file");
    ASSERT_FALSE(cleaned);
    EXPECT_FALSE(cleaned.errorText().empty());
}

TEST(InfoTest, EncodesForTheInterfaceAndBack) {
    // The aggregate order is versionCode, versionName, url, sha256, size, notes; sixty-four 'f'
    // characters give a hex string the length of a SHA-256 digest.
    const Info info{10415, "1.4.15", "https://cloud.example/app/a.exe", std::string(64, 'f'), 42, "Notes"};
    const auto encoded = encodeInfo(info);
    // Comparing the compact text pins both the key names and their order.
    EXPECT_EQ(json::compact(encoded),
              R"({"versionCode":10415,"versionName":"1.4.15","url":"https://cloud.example/app/a.exe","sha256":")" +
                  std::string(64, 'f') + R"(","size":42,"notes":"Notes"})");
    auto decoded = decodeInfo(encoded);
    ASSERT_TRUE(decoded) << decoded.errorText();
    EXPECT_EQ(*decoded, info);
    // An object whose size is a string and which lacks every other field must be rejected.
    EXPECT_FALSE(decodeInfo(json::Json::parse(R"({"size":"big"})")));
}

}  // namespace
}  // namespace korvante::update
