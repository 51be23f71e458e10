// Canonical forms of what users type into the routing lists and the key field.
#pragma once

#include <string>
#include <string_view>

namespace korvante::store {

std::string NormalizeCIDR(std::string_view text);
std::string NormalizeDomain(std::string_view text);
std::string NormalizeApp(std::string_view text);
bool IsUUID(std::string_view text);

}  // namespace korvante::store
