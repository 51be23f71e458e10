#include "platform/device.h"

#include <windows.h>

#include "platform/win/unicode.h"

namespace korvante::platform {
namespace {

using win::toUtf8;

// An open registry key, closed on every path.
class RegistryKey {
public:
    // Opens a key of HKEY_LOCAL_MACHINE for reading in the 64-bit view, which a 32-bit process would
    // otherwise not see.
    explicit RegistryKey(const wchar_t* path) {
        if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, &key_) != ERROR_SUCCESS)
            key_ = nullptr;
    }
    ~RegistryKey() {
        if (key_ != nullptr) ::RegCloseKey(key_);
    }
    RegistryKey(const RegistryKey&) = delete;
    RegistryKey& operator=(const RegistryKey&) = delete;

    bool opened() const { return key_ != nullptr; }

    // A text value (REG_SZ, or REG_EXPAND_SZ left unexpanded); absent when it cannot be read.
    std::optional<std::string> text(const wchar_t* name) const {
        if (key_ == nullptr) return std::nullopt;
        constexpr DWORD kinds = RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND;
        for (int attempt = 0; attempt < 4; ++attempt) {
            DWORD size = 0;
            if (::RegGetValueW(key_, nullptr, name, kinds, nullptr, nullptr, &size) != ERROR_SUCCESS) return std::nullopt;
            std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
            size = static_cast<DWORD>(value.size() * sizeof(wchar_t));
            const LSTATUS status = ::RegGetValueW(key_, nullptr, name, kinds, nullptr, value.data(), &size);
            if (status == ERROR_MORE_DATA) continue;  // the value grew between the two calls
            if (status != ERROR_SUCCESS) return std::nullopt;
            value.resize(size / sizeof(wchar_t));
            while (!value.empty() && value.back() == L'\0') value.pop_back();
            return toUtf8(value);
        }
        return std::nullopt;
    }

private:
    HKEY key_ = nullptr;
};

std::string hostName() {
    std::wstring buffer(64, L'\0');
    for (int attempt = 0; attempt < 4; ++attempt) {
        DWORD size = static_cast<DWORD>(buffer.size());
        if (::GetComputerNameExW(ComputerNamePhysicalDnsHostname, buffer.data(), &size)) {
            buffer.resize(size);
            return toUtf8(buffer);
        }
        // Too small: `size` is now the length needed, terminator included.
        if (::GetLastError() != ERROR_MORE_DATA || size <= buffer.size()) return {};
        buffer.resize(size);
    }
    return {};
}

}  // namespace

DeviceFacts deviceFacts() {
    DeviceFacts facts;
    facts.platform = "windows";
    facts.machineId = RegistryKey(L"SOFTWARE\\Microsoft\\Cryptography").text(L"MachineGuid");
    facts.hostName = hostName();
    const RegistryKey version(L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion");
    if (version.opened()) {
        WindowsVersionValues values;
        values.ProductName = version.text(L"ProductName").value_or("");
        values.CurrentBuildNumber = version.text(L"CurrentBuildNumber").value_or("");
        values.DisplayVersion = version.text(L"DisplayVersion").value_or("");
        facts.windowsVersion = std::move(values);
    }
    return facts;
}

}  // namespace korvante::platform
