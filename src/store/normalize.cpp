#include "store/normalize.h"

namespace korvante::store {

std::string NormalizeCIDR(std::string_view) { return {}; }
std::string NormalizeDomain(std::string_view) { return {}; }
std::string NormalizeApp(std::string_view) { return {}; }
bool IsUUID(std::string_view) { return false; }

}  // namespace korvante::store
