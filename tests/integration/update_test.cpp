// Update manifest and installer download against the test cloud.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "files.h"
#include "platform/crypto.h"
#include "temp_dir.h"
#include "test_cloud.h"
#include "update/update.h"

namespace korvante::update {
namespace {

namespace fs = std::filesystem;
using json::Json;
using test::TestCloud;

// Each test runs CloudTest's set-up first and returns early when that already failed fatally, so
// `options.cloudUrl` is only read from `cloud` once a test cloud exists.
class UpdateTest : public test::CloudTest {
protected:
    void SetUp() override {
        CloudTest::SetUp();
        if (HasFatalFailure()) return;
        options.cloudUrl = cloud->url();
    }

    // Configures the test cloud with a single "windows" entry, which Check treats as the offered
    // Windows update; a refused configuration stops the test at once.
    void setWindows(const Json& entry) { ASSERT_TRUE(cloud->config({{"windows", entry}})); }

    // Only the code, address and digest vary between tests; the name "1.4.15", size 1234 and notes
    // "Fixes" stay fixed, which is why OffersOnlyNewerVersionCodes can expect Info{10415,
    // "1.4.15", url, sha, 1234, "Fixes"}.
    Json entry(std::int64_t code, const std::string& url, const std::string& sha256) const {
        return {{"version_code", code}, {"version_name", "1.4.15"}, {"url", url}, {"sha256", sha256},
                {"size", 1234},         {"notes", "Fixes"}};
    }

    // Publishes an installer of `size` bytes as the offered update and returns what Check makes of it.
    Info publish(const std::string& name, int size) {
        // Version code 10415 is one above kRunningCode (10414, as RunningVersionIs10414 checks),
        // so Check offers this installer.
        auto published = cloud->installer({{"name", name}, {"size", size}, {"version_code", 10415}});
        EXPECT_TRUE(published);
        auto offered = Check(options);
        EXPECT_TRUE(offered) << (offered ? "" : offered.errorText());
        // Returns the offered Info only when Check succeeded and found something newer; otherwise
        // a default Info, with the failure already recorded by the EXPECT lines so the caller
        // carries on with an empty value.
        return offered && *offered ? **offered : Info{};
    }

    // Lists only the top level of `dir`, not recursively, so a leftover subdirectory would still
    // show up by its own name.
    static std::vector<std::string> entries(const fs::path& dir) {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
        return names;
    }

    Options options;
    // 64 lower-case hex digits, the length Check demands of a SHA-256 digest, so tests that are
    // not about the digest get past that check.
    const std::string sha = std::string(64, 'a');
};

// ---- Check ----------------------------------------------------------------------------------------------

TEST_F(UpdateTest, OffersOnlyNewerVersionCodes) {
    // A code equal to the running one is a successful Check that offers nothing; only a strictly
    // greater code is offered.
    setWindows(entry(kRunningCode, cloud->url() + "/app/a.exe", sha));
    auto same = Check(options);
    ASSERT_TRUE(same) << same.errorText();
    EXPECT_FALSE(*same);

    setWindows(entry(kRunningCode + 1, cloud->url() + "/app/a.exe", sha));
    auto newer = Check(options);
    ASSERT_TRUE(newer) << newer.errorText();
    ASSERT_TRUE(*newer);
    EXPECT_EQ(**newer, (Info{10415, "1.4.15", cloud->url() + "/app/a.exe", sha, 1234, "Fixes"}));
}

TEST_F(UpdateTest, RunningVersionIs10414) { EXPECT_EQ(kRunningCode, 10414); }

TEST_F(UpdateTest, IgnoresOtherPlatforms) {
    // The manifest holds only other platforms' entries, one of them not even an object; Check must
    // succeed and offer nothing instead of failing on them.
    ASSERT_TRUE(cloud->config({{"manifest", {{"android", entry(99999, "https://x/a.apk", "b")}, {"linux", 7}}}}));
    auto offered = Check(options);
    ASSERT_TRUE(offered) << offered.errorText();
    EXPECT_FALSE(*offered);
}

TEST_F(UpdateTest, RefusesInstallersOffTheCloudOrNotExe) {
    const std::string base = cloud->url();
    const std::string hostPort = base.substr(std::string("https://").size());
    struct Case {
        const char* name;
        std::string url;
        bool accepted;
    };
    // Only an address that begins with the cloud's own URL exactly as spelled, continues with a
    // path and ends in ".exe" in any letter case is accepted; "longer port" appends a digit to the
    // port so a bare prefix match would wrongly pass, and "no path" lacks the slash.
    const Case cases[] = {
        {"on the cloud", base + "/app/KORVANTE-1.4.15.exe", true},
        {"upper-case ending", base + "/app/KORVANTE-1.4.15.EXE", true},
        {"another host", "https://mirror.example/app/KORVANTE.exe", false},
        {"scheme in capitals", "HTTPS://" + hostPort + "/app/KORVANTE.exe", false},
        {"host in capitals", "https://LOCALHOST:" + std::to_string(cloud->port()) + "/app/KORVANTE.exe", false},
        {"longer port", base + "0/app/KORVANTE.exe", false},
        {"plain http", "http://" + hostPort + "/app/KORVANTE.exe", false},
        {"query after the name", base + "/app/KORVANTE.exe?build=2", false},
        {"another file type", base + "/app/KORVANTE.msi", false},
        {"no path", base + ".exe", false},
    };
    // Each case reconfigures the cloud before Check, so no case depends on the one before it.
    for (const Case& c : cases) {
        setWindows(entry(10415, c.url, sha));
        auto offered = Check(options);
        if (c.accepted) {
            ASSERT_TRUE(offered) << c.name << ": " << offered.errorText();
            ASSERT_TRUE(*offered) << c.name;
            EXPECT_EQ((*offered)->URL, c.url) << c.name;
        } else {
            ASSERT_FALSE(offered) << c.name;
            EXPECT_EQ(offered.errorText(), "bad url") << c.name;
        }
    }
}

TEST_F(UpdateTest, ChecksTheDigestLengthAndLowerCasesIt) {
    const std::string url = cloud->url() + "/app/a.exe";
    // Lengths 63, 65 and 0 surround the 64 hex digits of a SHA-256; each is refused with "bad
    // sha256".
    for (const std::size_t length : {63u, 65u, 0u}) {
        setWindows(entry(10415, url, std::string(length, 'a')));
        auto offered = Check(options);
        ASSERT_FALSE(offered) << length;
        EXPECT_EQ(offered.errorText(), "bad sha256") << length;
    }
    // Upper-case hex is accepted, and Check hands it back lower-cased.
    const std::string upper = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";
    setWindows(entry(10415, url, upper));
    auto offered = Check(options);
    ASSERT_TRUE(offered) << offered.errorText();
    EXPECT_EQ((*offered)->SHA256, "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
}

// Check must send exactly one request: a GET for /app/version.json carrying Cache-Control:
// no-cache and no User-Agent header.
TEST_F(UpdateTest, AsksWithoutCacheAndWithoutHeadersOfItsOwn) {
    ASSERT_TRUE(Check(options));
    auto seen = cloud->requests();
    ASSERT_TRUE(seen);
    ASSERT_EQ(seen->size(), 1u);
    const Json& request = (*seen)[0];
    EXPECT_EQ(request["method"], "GET");
    EXPECT_EQ(request["path"], "/app/version.json");
    EXPECT_EQ(request["headers"].value("Cache-Control", ""), "no-cache");
    EXPECT_FALSE(request["headers"].contains("User-Agent"));
}

// A status other than success is reported as "http_" plus the code; a redirect is not followed and
// shows up as http_302; decoding failures only need some non-empty text.
TEST_F(UpdateTest, ReportsStatusAndDecodingFailures) {
    struct Case {
        const char* name;
        Json rule;
        std::string error;  // exact text, or empty for any non-empty text
    };
    const Case cases[] = {
        {"status", {{"status", 503}}, "http_503"},
        {"redirect is not followed", {{"location", "/elsewhere"}}, "http_302"},
        {"not JSON", {{"body", "<html>"}}, ""},
        {"empty", {{"body", ""}}, ""},
        {"array", {{"body", "[1,2]"}}, ""},
        {"entry of the wrong kind", {{"body", R"({"windows":"soon"})"}}, ""},
        {"code of the wrong kind", {{"body", R"({"windows":{"version_code":"10415"}})"}}, ""},
    };
    for (const Case& c : cases) {
        Json rule = c.rule;
        // Every rule is bound to the manifest path before it is installed.
        rule["path"] = "/app/version.json";
        ASSERT_TRUE(cloud->rule(rule));
        auto offered = Check(options);
        ASSERT_FALSE(offered) << c.name;
        if (c.error.empty()) {
            EXPECT_FALSE(offered.errorText().empty()) << c.name;
        } else {
            EXPECT_EQ(offered.errorText(), c.error) << c.name;
        }
    }
}

// The body is the compact manifest followed by 2u << 20 = 2,097,152 bytes of 'x'; Check must still
// decode the first JSON value and ignore the rest.
TEST_F(UpdateTest, ReadsOnlyTheFirstMebibyteOfTheManifest) {
    const std::string url = cloud->url() + "/app/a.exe";
    const std::string first = json::compact(Json{{"windows", entry(10415, url, sha)}});
    // The first JSON value ends within the limit: what follows it is never looked at.
    ASSERT_TRUE(cloud->rule({{"path", "/app/version.json"}, {"body", first + std::string(2u << 20, 'x')}}));
    auto trailing = Check(options);
    ASSERT_TRUE(trailing) << trailing.errorText();
    ASSERT_TRUE(*trailing);
    EXPECT_EQ((*trailing)->URL, url);

    // One object longer than the limit is cut off and does not decode.
    Json big = {{"windows", entry(10415, url, sha)}};
    // Notes of kManifestLimit characters make one object longer than the limit, so the text Check
    // keeps cannot decode.
    big["windows"]["notes"] = std::string(kManifestLimit, 'n');
    ASSERT_TRUE(cloud->rule({{"path", "/app/version.json"}, {"body", json::compact(big)}}));
    auto cut = Check(options);
    ASSERT_FALSE(cut);
    EXPECT_FALSE(cut.errorText().empty());
}

TEST_F(UpdateTest, ManifestExchangeHasItsTimeLimit) {
    // The cloud delays the answer 3 seconds, but with a 500 ms limit Check must fail well under
    // 2.5 seconds, so the limit covers the whole exchange.
    ASSERT_TRUE(cloud->rule({{"path", "/app/version.json"}, {"delay", 3}}));
    options.timings.manifestLimit = std::chrono::milliseconds(500);
    const auto started = std::chrono::steady_clock::now();
    auto offered = Check(options);
    EXPECT_FALSE(offered);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2500));
}

// ---- Download -------------------------------------------------------------------------------------------

TEST_F(UpdateTest, DownloadsAndVerifiesIntoAnEmptiedDirectory) {
    // The target directory already holds a nested directory and a previous installer; Download
    // must remove all of it and leave only the new file.
    const Info info = publish("KORVANTE-1.4.15-setup.exe", 300000);
    ASSERT_EQ(info.Size, 300000);
    test::TempDir temp;
    const fs::path dir = temp / "update";
    fs::create_directories(dir / "old" / "nested");
    test::writeText(dir / "old" / "nested" / "file", "x");
    test::writeText(dir / "previous.exe", "x");

    std::vector<double> fractions;
    auto path = Download(dir, [&](double f) { fractions.push_back(f); }, info);
    ASSERT_TRUE(path) << path.errorText();
    EXPECT_EQ(*path, dir / "KORVANTE-1.4.15-setup.exe");
    EXPECT_EQ(entries(dir), std::vector<std::string>{"KORVANTE-1.4.15-setup.exe"});
    EXPECT_EQ(platform::sha256Hex(test::readText(*path)), info.SHA256);

    // 300000 bytes in blocks of at most 65536 need at least five blocks, since four cover only
    // 262144; fractions must rise strictly, start above zero and end at exactly 1.0.
    ASSERT_GE(fractions.size(), 5u);  // one per block of at most 65536 bytes
    for (std::size_t i = 1; i < fractions.size(); ++i) EXPECT_GT(fractions[i], fractions[i - 1]);
    EXPECT_GT(fractions.front(), 0.0);
    EXPECT_DOUBLE_EQ(fractions.back(), 1.0);
}

// The saved name keeps the address's letter case, ".EXE" included.
TEST_F(UpdateTest, KeepsTheNameAsSpelledInTheAddress) {
    const Info info = publish("KORVANTE-Setup.EXE", 1000);
    test::TempDir temp;
    auto path = Download(temp.path(), nullptr, info);
    ASSERT_TRUE(path) << path.errorText();
    EXPECT_EQ(path->filename().string(), "KORVANTE-Setup.EXE");
}

TEST_F(UpdateTest, ProgressWithoutAnnouncedLength) {
    struct Case {
        std::int64_t size;  // the manifest's size
        bool unknown;       // every fraction is -1
    };
    // With no Content-Length from the server, a manifest size of 0 makes every fraction -1, while
    // a size of 200000 yields positive fractions ending at 1.0.
    for (const Case c : {Case{0, true}, Case{200000, false}}) {
        Info info = publish("setup.exe", 200000);
        info.Size = c.size;
        ASSERT_TRUE(cloud->rule({{"path", "/app/setup.exe"}, {"content_length", false}}));
        test::TempDir temp;
        std::vector<double> fractions;
        auto path = Download(temp.path(), [&](double f) { fractions.push_back(f); }, info);
        ASSERT_TRUE(path) << path.errorText();
        ASSERT_FALSE(fractions.empty());
        for (const double f : fractions) {
            if (c.unknown) {
                EXPECT_EQ(f, -1.0);
            } else {
                EXPECT_GT(f, 0.0);
            }
        }
        if (!c.unknown) {
            EXPECT_DOUBLE_EQ(fractions.back(), 1.0);
        }
    }
}

// A digest of 64 zeros cannot match the real file, so Download fails with "sha256 mismatch" and
// leaves the directory empty, the stale.exe put there beforehand included.
TEST_F(UpdateTest, MismatchLeavesTheDirectoryEmpty) {
    Info info = publish("setup.exe", 100000);
    info.SHA256 = std::string(64, '0');
    test::TempDir temp;
    test::writeText(temp / "stale.exe", "x");
    auto path = Download(temp.path(), nullptr, info);
    ASSERT_FALSE(path);
    EXPECT_EQ(path.errorText(), "sha256 mismatch");
    EXPECT_TRUE(entries(temp.path()).empty());
}

// A 404 gives "http_404"; a 3-second body delay against an 800 ms download limit cuts the transfer
// after the headers; either way no file remains.
TEST_F(UpdateTest, FailuresLeaveNoFileBehind) {
    const Info info = publish("setup.exe", 100000);
    struct Case {
        const char* name;
        Json rule;
        std::string error;  // exact text, or empty for any non-empty text
    };
    const Case cases[] = {
        {"status", {{"status", 404}}, "http_404"},
        {"cut by the time limit after the headers", {{"body_delay", 3}}, ""},
    };
    for (const Case& c : cases) {
        Json rule = c.rule;
        rule["path"] = "/app/setup.exe";
        ASSERT_TRUE(cloud->rule(rule));
        test::TempDir temp;
        Timings timings;
        timings.downloadLimit = std::chrono::milliseconds(800);
        auto path = Download(temp.path(), nullptr, info, timings);
        ASSERT_FALSE(path) << c.name;
        if (c.error.empty()) {
            EXPECT_FALSE(path.errorText().empty()) << c.name;
        } else {
            EXPECT_EQ(path.errorText(), c.error) << c.name;
        }
        EXPECT_TRUE(entries(temp.path()).empty()) << c.name;
    }
}

// Unlike Check, Download follows the redirect to real-setup.exe, yet names the file after the last
// part of the requested address; the content must still match the published digest.
TEST_F(UpdateTest, FollowsRedirectsAndNamesTheFileByTheAddress) {
    const Info published = publish("real-setup.exe", 5000);
    ASSERT_TRUE(cloud->rule({{"path", "/app/KORVANTE-latest.exe"}, {"location", "/app/real-setup.exe"}}));
    Info info = published;
    info.URL = cloud->url() + "/app/KORVANTE-latest.exe";
    test::TempDir temp;
    auto path = Download(temp.path(), nullptr, info);
    ASSERT_TRUE(path) << path.errorText();
    EXPECT_EQ(path->filename().string(), "KORVANTE-latest.exe");
    EXPECT_EQ(platform::sha256Hex(test::readText(*path)), published.SHA256);
}

}  // namespace
}  // namespace korvante::update
