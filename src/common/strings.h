// Small text helpers shared by every module.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace korvante {

bool isAsciiSpace(char c);
std::string_view trimAsciiSpace(std::string_view text);
// Trims Unicode white space (UTF-8) at both ends.
std::string_view trimUnicodeSpace(std::string_view text);
bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b);
std::string asciiLower(std::string_view text);
bool startsWith(std::string_view text, std::string_view prefix);
bool endsWith(std::string_view text, std::string_view suffix);
bool startsWithIgnoringAsciiCase(std::string_view text, std::string_view prefix);
std::vector<std::string> split(std::string_view text, char separator);
std::string join(const std::vector<std::string>& parts, std::string_view separator);
// Appends the UTF-8 encoding of the code point `cp` (the caller passes a Unicode scalar value).
void appendUtf8(std::string& out, char32_t cp);
// The text with every Unicode white-space character (UTF-8) removed.
std::string removeUnicodeSpace(std::string_view text);

}  // namespace korvante
