// Conversions between UTF-8 text and filesystem paths that behave the same on every platform (a narrow
// std::string would be read in the Windows ANSI code page).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace korvante {

inline std::filesystem::path pathFromUtf8(std::string_view text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

inline std::string pathText(const std::filesystem::path& path) {
    const auto text = path.u8string();
    return std::string(text.begin(), text.end());
}

}  // namespace korvante
