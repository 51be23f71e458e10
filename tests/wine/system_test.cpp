// The Windows backend's system facilities under Wine: the data directory, environment text, the atomic
// replacement of settings.json and reading files.
#include <gtest/gtest.h>

#include <windows.h>

#include <optional>
#include <string>

#include "common/paths.h"
#include "files.h"
#include "platform/system.h"
#include "platform/win/unicode.h"
#include "store/store.h"
#include "temp_dir.h"

using namespace korvante;
using platform::win::toWide;

namespace {

// Sets (or, with nullopt, removes) an environment variable of this process for one test.
class ScopedEnvironment {
public:
    // Saves the variable's current value so the destructor can put it back.
    // GetEnvironmentVariableW returns 0 both when the variable is unset and when it is empty, so
    // an empty original value is restored as unset. A length of 32768 or more means the value did
    // not fit the buffer, and then nothing is saved.
    ScopedEnvironment(const std::string& name, const std::optional<std::string>& value) : name_(toWide(name)) {
        wchar_t buffer[32768];
        const DWORD length = ::GetEnvironmentVariableW(name_.c_str(), buffer, 32768);
        if (length > 0 && length < 32768) saved_ = std::wstring(buffer, length);
        ::SetEnvironmentVariableW(name_.c_str(), value ? toWide(*value).c_str() : nullptr);
    }
    // Puts back the saved value, or removes the variable when nothing was saved, so a test's
    // change does not leak into later tests.
    ~ScopedEnvironment() { ::SetEnvironmentVariableW(name_.c_str(), saved_ ? saved_->c_str() : nullptr); }

private:
    std::wstring name_;
    std::optional<std::wstring> saved_;
};

// Sorts the names so that comparisons against an expected list do not depend on the order the
// directory iterator returns them in.
std::vector<std::string> namesIn(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(pathText(entry.path().filename()));
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

// Both an unset and an empty ProgramData are expected to fall back to C:\ProgramData, and any
// other value gets KORVANTE appended. The last case checks that a non-ASCII path survives the
// UTF-8 round trip.
TEST(DataDirectory, FollowsProgramDataAndFallsBackWhenItIsUnsetOrEmpty) {
    struct Case {
        std::optional<std::string> programData;
        std::string dir;
    } cases[] = {
        {std::nullopt, "C:\\ProgramData\\KORVANTE"},
        {"", "C:\\ProgramData\\KORVANTE"},
        {"D:\\Data", "D:\\Data\\KORVANTE"},
        {"C:\\Общие данные", "C:\\Общие данные\\KORVANTE"},
    };
    // Each case gets its own ScopedEnvironment inside the loop body, so the variable is restored
    // before the next case sets it.
    for (const auto& c : cases) {
        ScopedEnvironment env("ProgramData", c.programData);
        EXPECT_EQ(pathText(store::Dir()), c.dir) << c.programData.value_or("(unset)");
    }
}

TEST(Environment, ReadsValuesAsUtf8WhateverTheirLength) {
    const std::string name = "KORVANTE_TEST_VALUE";
    {
        ScopedEnvironment env(name, std::nullopt);
        EXPECT_FALSE(platform::environment(name).has_value());
    }
    {
        ScopedEnvironment env(name, "");
        EXPECT_FALSE(platform::environment(name).has_value()) << "an empty value counts as unset";
    }
    // The second value is over five thousand characters and ends in a two-byte UTF-8 letter, so
    // both long values and the conversion of the final character are checked.
    for (const std::string& value : {std::string("\\\\.\\pipe\\korvante-тест-✓"), std::string(5000, 'x') + "ё"}) {
        ScopedEnvironment env(name, value);
        EXPECT_EQ(platform::environment(name), value);
    }
}

TEST(AtomicWrite, ReplacesAnExistingFileWholeAndLeavesNoTemporaryFile) {
    test::TempDir dir;
    const auto target = dir / "settings.json";
    test::writeText(target, std::string(100000, 'o'));  // longer than the new content: nothing may remain

    // Mixes \n and \r\n line endings, so the exact comparison below also proves that no newline
    // translation happens.
    const std::string content = "{\n  \"uuid\": \"x\"\r\n}";
    ASSERT_TRUE(platform::writeFileAtomically(target, content).ok());
    EXPECT_EQ(test::readText(target), content);
    // Only the target may remain in the directory: any temporary file used for the replacement
    // must be gone once the write succeeds.
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"settings.json"});
}

TEST(AtomicWrite, CreatesMissingDirectoriesWithUnicodeNames) {
    test::TempDir dir;
    const auto target = dir.path() / pathFromUtf8("Служба") / pathFromUtf8("данные ✓") / "settings.json";
    ASSERT_TRUE(platform::writeFileAtomically(target, "{}").ok());
    // Starts as true so the test can see that readFile clears the flag for a file that exists.
    bool missing = true;
    auto read = platform::readFile(target, &missing);
    ASSERT_TRUE(read.ok()) << read.errorText();
    EXPECT_FALSE(missing);
    EXPECT_EQ(*read, "{}");
    EXPECT_EQ(namesIn(target.parent_path()), std::vector<std::string>{"settings.json"});
}

TEST(AtomicWrite, FailuresNameTheStepAndLeaveTheTargetAlone) {
    test::TempDir dir;
    test::writeText(dir / "file", "keep");
    std::filesystem::create_directories(dir / "occupied" / "inside");

    struct Case {
        std::filesystem::path target;
        std::string prefix;
    } cases[] = {
        {dir / "file" / "settings.json", "mkdir "},   // a parent is a file
        {dir / "occupied", "rename "},               // the target is a directory
    };
    for (const auto& c : cases) {
        auto written = platform::writeFileAtomically(c.target, "{}");
        ASSERT_FALSE(written.ok()) << pathText(c.target);
        // rfind with position 0 equals 0 only when the error text starts with the prefix.
        EXPECT_EQ(written.errorText().rfind(c.prefix, 0), 0u) << written.errorText();
        // The system's own text follows the path.
        EXPECT_GT(written.errorText().size(), c.prefix.size() + pathText(c.target).size() + 2) << written.errorText();
    }
    // Neither failed write may disturb what was already there.
    EXPECT_EQ(test::readText(dir / "file"), "keep");
    EXPECT_TRUE(std::filesystem::is_directory(dir / "occupied" / "inside"));
}

TEST(AtomicWrite, StoreSavesReplaceTheSettingsFile) {
    test::TempDir dir;
    const auto path = dir / "settings.json";
    test::writeText(path, R"({"dns":"GOOGLE","ipv6":true})");
    auto store = store::Store::OpenAt(path);

    // Only IPv6 is changed, so the saved text must still hold the dns value from the original
    // file. Written in the store's own format, it uses ": " spacing.
    ASSERT_TRUE(store->Update([](store::Settings& s) { s.IPv6 = false; }).ok());
    const std::string saved = test::readText(path);
    EXPECT_NE(saved.find("\"dns\": \"GOOGLE\""), std::string::npos) << saved;
    EXPECT_NE(saved.find("\"ipv6\": false"), std::string::npos) << saved;
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"settings.json"});

    ASSERT_TRUE(store->Reset().ok());
    // After Reset, the file is expected to hold exactly "{}".
    EXPECT_EQ(test::readText(path), "{}");
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"settings.json"});
}

TEST(ReadFile, MissingFilesAndDirectoriesAreReportedAsMissing) {
    test::TempDir dir;
    std::filesystem::create_directories(dir / "folder");
    struct Case {
        std::filesystem::path path;
        bool missing;
    } cases[] = {
        {dir / "absent.json", true},
        {dir / "no-such-dir" / "settings.json", true},
        {dir / "folder", false},  // exists, but cannot be read as a file
    };
    for (const auto& c : cases) {
        // Starts as the opposite of the expected value, so the test fails if readFile leaves the
        // flag unwritten.
        bool missing = !c.missing;
        auto read = platform::readFile(c.path, &missing);
        ASSERT_FALSE(read.ok()) << pathText(c.path);
        EXPECT_EQ(missing, c.missing) << pathText(c.path) << ": " << read.errorText();
        // Every failure, including the directory case, must begin with "open ", then the path,
        // then ": ".
        EXPECT_EQ(read.errorText().rfind("open " + pathText(c.path) + ": ", 0), 0u) << read.errorText();
    }
}
