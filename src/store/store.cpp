#include "store/store.h"

#include "common/log.h"
#include "common/paths.h"
#include "platform/system.h"

namespace korvante::store {

std::filesystem::path Dir() { return platform::serviceDataDir(); }

Store::Store(std::filesystem::path settingsPath) : path_(std::move(settingsPath)) {}

std::unique_ptr<Store> Store::Open() { return OpenAt(Dir() / "settings.json"); }

std::unique_ptr<Store> Store::OpenAt(std::filesystem::path settingsPath) {
    std::unique_ptr<Store> store(new Store(std::move(settingsPath)));
    store->load();
    return store;
}

void Store::load() {
    bool missing = false;
    auto content = platform::readFile(path_, &missing);
    if (!content) {
        if (!missing) log::line("настройки не читаются: " + content.errorText());
        return;
    }
    auto decoded = json::parse(*content);
    Result<Settings> settings = decoded ? decodeSettings(*decoded) : Result<Settings>(decoded.error());
    if (!settings) {
        log::line("настройки повреждены (" + std::to_string(content->size()) + " байт): " + settings.errorText());
        return;
    }
    s_ = std::move(*settings);
}

Result<void> Store::save() const {
    // The file holds the subscription key: only the service's own account may read it.
    return platform::writeFileAtomically(path_, json::indented(encodeSettings(s_)), platform::FileReaders::ownerOnly);
}

Settings Store::Get() const {
    std::lock_guard lock(mu_);
    // The copy goes through the file's JSON form, so it shares nothing with the store and keeps the
    // difference between an absent and an empty list.
    auto copy = decodeSettings(encodeSettings(s_));
    return copy ? std::move(*copy) : s_;
}

Result<void> Store::Update(const std::function<void(Settings&)>& change) {
    std::lock_guard lock(mu_);
    change(s_);
    return save();
}

Result<void> Store::Reset() {
    std::lock_guard lock(mu_);
    s_ = Settings{};
    return save();
}

}  // namespace korvante::store
