// The IPv4 subnets that the tunnel adapter captures: the complement of a set of excluded ranges (private,
// loopback, link-local, multicast and reserved space) as the smallest list of CIDR blocks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace korvante::core {

// The CIDR blocks ("a.b.c.d/n", ascending address order) that together cover every IPv4 address outside
// the union of `excluded`. Entries may overlap, repeat or carry host bits ("10.1.2.3/8" excludes
// 10.0.0.0/8). An entry that is not four decimal octets, "/" and a prefix length from 0 to 32 is an error.
Result<std::vector<std::string>> IPv4Routes(const std::vector<std::string>& excluded);

// Dotted-decimal text (exactly four decimal parts, each 0 to 255) to its 32-bit value, first octet most
// significant.
Result<std::uint32_t> ipToUint(std::string_view text);

// A 32-bit value to dotted-decimal text, without leading zeros.
std::string uintToIP(std::uint32_t value);

}  // namespace korvante::core
