// The settings store: one Settings record in memory, written through to settings.json on every change.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>

#include "common/result.h"
#include "store/settings.h"

namespace korvante::store {

// The service data directory: %ProgramData%\KORVANTE on Windows (C:\ProgramData when the variable is
// unset); on Linux /var/lib/korvante, or KORVANTE_DATA_DIR when set. Only computes the path.
std::filesystem::path Dir();

class Store {
public:
    // Opens the store at Dir()/settings.json.
    static std::unique_ptr<Store> Open();
    // Opens the store at the given settings file (tests and side-by-side runs).
    static std::unique_ptr<Store> OpenAt(std::filesystem::path settingsPath);

    // A private deep copy of the current settings.
    Settings Get() const;
    // Runs `change` on the stored record under the lock, then saves. The change stays in memory even when
    // the save fails. `change` must not call back into the store.
    Result<void> Update(const std::function<void(Settings&)>& change);
    // Empties the whole record and saves.
    Result<void> Reset();

    const std::filesystem::path& path() const { return path_; }

private:
    explicit Store(std::filesystem::path settingsPath);
    void load();
    Result<void> save() const;

    mutable std::mutex mu_;
    std::filesystem::path path_;
    Settings s_;
};

}  // namespace korvante::store
