#include <cstdio>

#include "catalogue/Checksum.h"

namespace crvu {

std::uint32_t CatalogueChecksumStep(std::uint32_t checksum, const std::string& text) {
    std::uint32_t h = 3132874868u;
    for (char c : text) {
        // Characters above 127 count negative; unsigned arithmetic wraps modulo 2^32
        // exactly as the signed product would.
        auto value = static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<signed char>(c)));
        h += value * h;
    }
    const std::uint32_t g = ~h;
    return (g ^ 0x5AB35CA7u) * g + checksum + 1u;
}

std::string ChecksumText(std::uint32_t checksum) {
    char buffer[9];
    std::snprintf(buffer, sizeof buffer, "%08X", static_cast<unsigned>(checksum));
    return buffer;
}

}  // namespace crvu
