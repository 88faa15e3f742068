/*
 * Formats the length command: %06llX gives at least six upper-case hex digits, and 24 bytes hold
 * any 64-bit length.
 */
#include "link/ExchangeProtocol.h"

#include <cstdio>

namespace crvu {

std::string LengthCommand(std::uint64_t imageLength) {
    char digits[24];
    const int n = std::snprintf(digits, sizeof digits, "D%06llX\r", static_cast<unsigned long long>(imageLength));
    return std::string(digits, static_cast<std::size_t>(n));
}

}  // namespace crvu
