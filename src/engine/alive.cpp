/*
 * Keeps one JSON object in a file, mapping each network mode's name to an array of location
 * strings that answered checks. Every read, and saveAlive's read-modify-write, runs readUnlocked
 * under one process-wide mutex, so saving one mode cannot drop another mode saved at the same
 * time. cachedPlan narrows the key's locations for a mode to the cached ones before ChoosePlan
 * chooses routes.
 */
#include "engine/alive.h"

#include <mutex>

#include "common/json.h"
#include "common/log.h"
#include "platform/system.h"
#include "store/store.h"

namespace korvante::engine {
namespace {

// One lock for the whole process: every read and every read-modify-write of the file takes it.
std::mutex aliveMu;

}  // namespace

std::filesystem::path AliveCache::alivePath() { return store::Dir() / "alive.json"; }

std::map<std::string, core::LocationSet> AliveCache::readUnlocked() const {
    std::map<std::string, core::LocationSet> all;
    auto content = platform::readFile(path_);
    if (!content) return all;
    auto document = json::parse(*content);
    if (!document || !document->is_object()) return all;
    for (const auto& [mode, locations] : document->items()) {
        // One malformed member discards the whole file rather than just that mode, so a damaged
        // file reads as wholly empty.
        if (!locations.is_array()) return {};
        core::LocationSet set;
        for (const auto& location : locations) {
            if (!location.is_string()) return {};
            set.insert(core::Location(location.get<std::string>()));
        }
        all[mode] = std::move(set);
    }
    return all;
}

std::map<std::string, core::LocationSet> AliveCache::loadAliveAll() const {
    std::lock_guard lock(aliveMu);
    return readUnlocked();
}

std::optional<core::LocationSet> AliveCache::loadAlive(const core::NetworkMode& mode) const {
    std::lock_guard lock(aliveMu);
    auto all = readUnlocked();
    const auto entry = all.find(mode.str());
    if (entry == all.end()) return std::nullopt;
    return entry->second;
}

void AliveCache::saveAlive(const core::NetworkMode& mode, const core::LocationSet& locations) const {
    std::lock_guard lock(aliveMu);
    auto all = readUnlocked();
    // The mode's set is replaced wholesale; other modes are written back exactly as they were
    // read.
    all[mode.str()] = locations;
    json::Json document = json::Json::object();  // std::map keeps the members in ascending key order
    for (const auto& [key, set] : all) {
        json::Json list = json::Json::array();
        for (const auto& location : set) list.push_back(location.str());
        document[key] = std::move(list);
    }
    // Written through a temporary file so a crash never leaves half a cache behind.
    auto written = platform::writeFileAtomically(path_, json::compact(document));
    // A failed write is only logged; the file keeps its previous content and the caller is not
    // told.
    if (!written) log::line("рабочие локации не сохранились: " + written.errorText());
}

core::RoutePlan AliveCache::cachedPlan(const std::map<core::Location, std::string>& locLinks,
                                       const core::NetworkMode& mode, const core::ServerChoice& choice) const {
    const auto cached = loadAlive(mode);
    core::LocationSet candidates, fitting;
    for (const auto& [location, link] : locLinks) {
        if (!mode.fits(location)) continue;
        fitting.insert(location);
        if (cached && cached->count(location)) candidates.insert(location);
    }
    // For example, fitting {A,B,C} with cached {B,X} chooses among {B}. A cache of {X}, or no
    // entry for the mode, leaves candidates empty, so ChoosePlan sees all of {A,B,C}.
    return core::ChoosePlan(mode, candidates.empty() ? fitting : candidates, choice);
}

}  // namespace korvante::engine
