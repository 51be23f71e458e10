// Program updates: the update manifest on the service's cloud (Check) and the verified download of the
// installer it names (Download). Used by the service, which installs updates itself, and by the desktop
// application, which offers them to the user.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "version.h"

namespace korvante::update {

// The running program's version code; an offered build is an update only when its code is greater.
inline constexpr std::int64_t kRunningCode = version::kCode;

// Path of the manifest below the cloud's base address.
inline constexpr std::string_view kManifestPath = "/app/version.json";

// Most of the manifest that is read; the rest of a longer answer is ignored.
inline constexpr std::size_t kManifestLimit = 1048576;

// An offered build, as the manifest's "windows" entry describes it.
struct Info {
    std::int64_t VersionCode = 0;
    std::string VersionName;
    std::string URL;
    // 64 lower-case hexadecimal digits.
    std::string SHA256;
    std::int64_t Size = 0;
    std::string Notes;

    bool operator==(const Info&) const = default;
};

// Info as the interface sees it: versionCode, versionName, url, sha256, size, notes.
json::Json encodeInfo(const Info& info);
Result<Info> decodeInfo(const json::Json& value);

// Limits of the whole exchanges; tests shorten them.
struct Timings {
    std::chrono::milliseconds manifestLimit{std::chrono::seconds(20)};
    std::chrono::milliseconds downloadLimit{std::chrono::seconds(1800)};
};

struct Options {
    // Base address of the cloud; empty means the configured one (cloudBaseUrl).
    std::string cloudUrl;
    Timings timings;
};

// Reads the manifest. No value and no error: no newer build is offered. Errors: "http_<status>", "bad url"
// (the installer is not on the cloud or is no ".exe"), "bad sha256" (not 64 characters), the decoder's or
// the transport's text.
Result<std::optional<Info>> Check(const Options& options = {});

// Receives the share of the installer downloaded so far (received / total), or -1 when the total is unknown.
using Progress = std::function<void(double fraction)>;

// Empties `dir` (creating it when needed) and downloads the installer of `info` into it, verifying its
// SHA-256 while writing. Returns the installer's full path. On any failure, including "sha256 mismatch",
// the downloaded file is deleted; an address without an ".exe" file name is "bad url" and touches nothing.
Result<std::filesystem::path> Download(const std::filesystem::path& dir, const Progress& progress, const Info& info,
                                       const Timings& timings = {});

// Creates `dir` with its parents when needed and removes everything in it. Returns the first failure.
Result<void> clean(const std::filesystem::path& dir);

// The installer's file name taken from its address: the text after the last "/" (trailing ones ignored),
// then its last element by Windows file-name rules (up to the last backslash and a drive or share prefix
// are cut away). A query stays part of the name. Exposed for tests.
std::string installerName(std::string_view url);

}  // namespace korvante::update
