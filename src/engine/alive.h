// The working-locations cache: which locations answered the last health checks, per network mode, kept in
// "alive.json" in the service data directory so the next connect can choose its plan at once.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "core/choose_plan.h"

namespace korvante::engine {

class AliveCache {
public:
    explicit AliveCache(std::filesystem::path path) : path_(std::move(path)) {}

    // The data directory's "alive.json".
    static std::filesystem::path alivePath();

    // Mode → locations; empty when the file is missing, unreadable or damaged.
    std::map<std::string, core::LocationSet> loadAliveAll() const;
    // The cached set for `mode`, or nothing when the mode has no entry.
    std::optional<core::LocationSet> loadAlive(const core::NetworkMode& mode) const;
    // Replaces the mode's entry (not merged) and writes the file; a failed write is logged.
    void saveAlive(const core::NetworkMode& mode, const core::LocationSet& locations) const;

    // The plan for a connect: ChoosePlan over the key's fitting locations that the cache names, or over all
    // of the key's fitting locations when it names none of them.
    core::RoutePlan cachedPlan(const std::map<core::Location, std::string>& locLinks, const core::NetworkMode& mode,
                               const core::ServerChoice& choice) const;

private:
    std::map<std::string, core::LocationSet> readUnlocked() const;
    std::filesystem::path path_;
};

}  // namespace korvante::engine
