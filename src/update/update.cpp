/*
 * Check fetches the manifest at the cloud base plus kManifestPath and parses only its first JSON
 * value. It turns the "windows" entry into an Info when that entry's version code exceeds
 * kRunningCode and its address and digest pass the checks. Download takes the file name from
 * Info.URL, empties the target directory and streams the installer through InstallerFile, which
 * writes, hashes and reports progress block by block. The file is kept only when its lower-case
 * hex SHA-256 equals Info.SHA256.
 */
#include "update/update.h"

#include <cerrno>
#include <fstream>
#include <system_error>
#include <vector>

#include "common/cloud.h"
#include "common/paths.h"
#include "common/strings.h"
#include "platform/crypto.h"
#include "platform/http.h"

namespace korvante::update {
namespace {

namespace fs = std::filesystem;

// The manifest's entry for one platform.
struct UpdateEntry {
    std::int64_t versionCode = 0;
    std::string versionName;
    std::string url;
    std::string sha256;
    std::int64_t size = 0;
    std::string notes;
};

// For example, status 404 becomes "http_404".
Error httpStatusError(int status) { return Error("http_" + std::to_string(status)); }

// The text of the first JSON value in `text` when it is an object or an array (what follows it is not part of
// the document); otherwise the whole text, for the parser to judge. Linear in the text.
std::string_view firstJsonValue(std::string_view text) {
    // Skips leading ASCII space, then counts brackets outside strings: for '{"a":"}"} tail' the
    // result is '{"a":"}"}', since the brace inside the string is ignored.
    std::size_t start = 0;
    while (start < text.size() && isAsciiSpace(text[start])) ++start;
    if (start == text.size() || (text[start] != '{' && text[start] != '[')) return text;
    int depth = 0;
    bool inString = false;
    for (std::size_t i = start; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\') ++i;
            else if (c == '"') inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '{' || c == '[') {
            ++depth;
        } else if ((c == '}' || c == ']') && --depth == 0) {
            return text.substr(start, i + 1 - start);
        }
    }
    return text;
}

// The "windows" entry of the manifest, when there is one.
Result<std::optional<UpdateEntry>> windowsEntry(std::string_view body) {
    auto document = json::parse(firstJsonValue(body));
    if (!document) return document.error();
    if (!document->is_object()) return json::typeMismatch(*document, "value", "map[string]update.updateEntry");
    const auto found = document->find("windows");
    // No "windows" key gives no value and no error, which Check reports as no update.
    if (found == document->end()) return std::optional<UpdateEntry>();
    UpdateEntry entry;
    auto decoded = json::decodeObject(*found, "updateEntry",
                                      {json::field("version_code", entry.versionCode),
                                       json::field("version_name", entry.versionName), json::field("url", entry.url),
                                       json::field("sha256", entry.sha256), json::field("size", entry.size),
                                       json::field("notes", entry.notes)});
    if (!decoded) return decoded.error();
    return std::optional<UpdateEntry>(std::move(entry));
}

bool isSeparator(char c) { return c == '\\' || c == '/'; }

// Length of a Windows volume prefix: a drive ("C:") or a share ("\\host\share").
std::size_t volumeNameLength(std::string_view path) {
    if (path.size() >= 2 && path[1] == ':' &&
        ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z')))
        return 2;
    const std::size_t length = path.size();
    // Share form: two separators, then a host not starting with a separator or a dot, a separator
    // and a share name. For "\\host\share\x.exe" it returns 12, the length of "\\host\share".
    if (length >= 5 && isSeparator(path[0]) && isSeparator(path[1]) && !isSeparator(path[2]) && path[2] != '.') {
        for (std::size_t n = 3; n + 1 < length; ++n) {
            if (!isSeparator(path[n])) continue;
            ++n;
            // A separator or a dot right after the host's separator, as in "\\host\\x", means
            // there is no volume prefix.
            if (isSeparator(path[n]) || path[n] == '.') return 0;
            while (n < length && !isSeparator(path[n])) ++n;
            return n;
        }
    }
    return 0;
}

std::string errnoText() { return std::generic_category().message(errno); }

// The installer file being written: its bytes, digest and progress.
class InstallerFile {
public:
    // Holds references to info and progress, so it must not outlive them; Download keeps all three
    // on its own stack.
    InstallerFile(fs::path path, const Info& info, const Progress& progress)
        : path_(std::move(path)), info_(info), progress_(progress) {}

    Result<void> open(std::int64_t announcedLength) {
        // The announced length counts when it is positive, else the manifest's size: with no
        // announced length and Size 5000 the total is 5000, and 0 for both makes progress report
        // -1.
        total_ = announcedLength > 0 ? announcedLength : info_.Size;
        errno = 0;
        out_.open(path_, std::ios::binary | std::ios::trunc);
        if (!out_.is_open()) return Error("open " + pathText(path_) + ": " + errnoText());
        // Set only after a successful open, so close and remove leave alone a file this object
        // never created, as after a non-200 status.
        created_ = true;
        return {};
    }

    // Each block is hashed only after it is written, so the digest covers exactly the bytes on
    // disk; a failed write ends the stream with an error.
    Result<platform::HttpFlow> write(std::string_view block) {
        errno = 0;
        out_.write(block.data(), static_cast<std::streamsize>(block.size()));
        if (!out_) return Error("write " + pathText(path_) + ": " + errnoText());
        hash_.update(block);
        received_ += static_cast<std::int64_t>(block.size());
        if (progress_) {
            progress_(total_ > 0 ? static_cast<double>(received_) / static_cast<double>(total_) : -1.0);
        }
        return platform::HttpFlow::more;
    }

    Result<void> close() {
        if (!created_) return {};
        errno = 0;
        out_.close();
        if (out_.fail()) return Error("close " + pathText(path_) + ": " + errnoText());
        return {};
    }

    void remove() {
        if (!created_) return;
        if (out_.is_open()) out_.close();
        std::error_code ignored;
        fs::remove(path_, ignored);
    }

    // Lower-case hex, the form Check stores in Info.SHA256, so the two compare as plain strings.
    std::string digest() { return platform::hexLower(hash_.finish()); }

private:
    fs::path path_;
    const Info& info_;
    const Progress& progress_;
    std::ofstream out_;
    platform::Sha256 hash_;
    std::int64_t total_ = 0;
    std::int64_t received_ = 0;
    bool created_ = false;
};

}  // namespace

json::Json encodeInfo(const Info& info) {
    json::Json value = json::Json::object();
    value["versionCode"] = info.VersionCode;
    value["versionName"] = info.VersionName;
    value["url"] = info.URL;
    value["sha256"] = info.SHA256;
    value["size"] = info.Size;
    value["notes"] = info.Notes;
    return value;
}

Result<Info> decodeInfo(const json::Json& value) {
    Info info;
    auto decoded = json::decodeObject(value, "Info",
                                      {json::field("versionCode", info.VersionCode),
                                       json::field("versionName", info.VersionName), json::field("url", info.URL),
                                       json::field("sha256", info.SHA256), json::field("size", info.Size),
                                       json::field("notes", info.Notes)});
    if (!decoded) return decoded.error();
    return info;
}

// Trailing slashes are dropped before the split, so an address ending in "/dl/setup.exe/" gives
// "setup.exe". One ending in "/dl/C:\tmp\x.exe" first yields "C:\tmp\x.exe", then loses "C:" and
// everything up to the last backslash, giving "x.exe".
std::string installerName(std::string_view url) {
    std::string_view name = url;
    while (!name.empty() && name.back() == '/') name.remove_suffix(1);
    if (const auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
    // The last element by Windows rules.
    while (!name.empty() && isSeparator(name.back())) name.remove_suffix(1);
    name.remove_prefix(volumeNameLength(name));
    if (const auto separator = name.find_last_of("\\/"); separator != std::string_view::npos)
        name.remove_prefix(separator + 1);
    return std::string(name);
}

Result<std::optional<Info>> Check(const Options& options) {
    const std::string base = options.cloudUrl.empty() ? cloudBaseUrl() : options.cloudUrl;
    platform::HttpRequest request;
    request.url = base + std::string(kManifestPath);
    request.headers = {{"Cache-Control", "no-cache"}};
    request.timeLimit = options.timings.manifestLimit;
    auto response = platform::httpFetch(request, kManifestLimit);
    if (!response) return response.error();
    if (response->status != 200) return httpStatusError(response->status);

    auto entry = windowsEntry(response->body);
    if (!entry) return entry.error();
    // No entry, or a version code not above the running one (42 offered while 42 runs), is no
    // update rather than an error.
    if (!*entry || (*entry)->versionCode <= kRunningCode) return std::optional<Info>();
    const UpdateEntry& offered = **entry;
    // The installer must lie below this same base followed by "/", and its address must end in
    // ".exe" in any letter case.
    if (!startsWith(offered.url, base + "/") || !endsWith(asciiLower(offered.url), ".exe")) return Error("bad url");
    // Only the length is checked here; the digest is lower-cased so it compares equal to the hex
    // that Download computes.
    if (offered.sha256.size() != 64) return Error("bad sha256");
    return std::optional<Info>(Info{offered.versionCode, offered.versionName, offered.url, asciiLower(offered.sha256),
                                    offered.size, offered.notes});
}

Result<void> clean(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return Error("mkdir " + pathText(dir) + ": " + ec.message());
    std::vector<fs::path> entries;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
    if (ec) return Error("open " + pathText(dir) + ": " + ec.message());
    for (const auto& entry : entries) {
        fs::remove_all(entry, ec);
        if (ec) return Error("remove " + pathText(entry) + ": " + ec.message());
    }
    return {};
}

Result<fs::path> Download(const fs::path& dir, const Progress& progress, const Info& info, const Timings& timings) {
    const std::string name = installerName(info.URL);
    // Checked before clean, so a bad address leaves the directory untouched.
    if (!endsWith(asciiLower(name), ".exe")) return Error("bad url");
    if (auto cleaned = clean(dir); !cleaned) return cleaned.error();
    const fs::path target = dir / pathFromUtf8(name);

    platform::HttpRequest request;
    request.url = info.URL;
    request.timeLimit = timings.downloadLimit;
    request.followRedirects = true;
    InstallerFile file(target, info, progress);
    auto received = platform::httpStream(
        request,
        [&](int status, std::int64_t announcedLength) -> Result<void> {
            // A non-200 status is refused before the file is opened, so no file is created for it.
            if (status != 200) return httpStatusError(status);
            return file.open(announcedLength);
        },
        [&](std::string_view block) { return file.write(block); });
    // Close runs even after a failed transfer, so the stream is closed before remove deletes the
    // file.
    auto closed = file.close();
    if (!received || !closed) {
        file.remove();
        return !received ? received.error() : closed.error();
    }
    // Compared as strings, so Info.SHA256 must already be lower-case hex, as Check makes it.
    if (file.digest() != info.SHA256) {
        file.remove();
        return Error("sha256 mismatch");
    }
    return target;
}

}  // namespace korvante::update
