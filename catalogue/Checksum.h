#pragma once
// The catalogue checksum: a running value over the catalogue's texts in reading order,
// compared with the catalogue's own CRC text before every build.
#include <cstdint>
#include <string>

namespace crvu {

// One step of the catalogue checksum over a Windows-1252 text; an empty text still
// changes it, and the result depends on the order of the texts.
std::uint32_t CatalogueChecksumStep(std::uint32_t checksum, const std::string& text);
// CatalogueChecksum as exactly 8 upper-case hex digits.
std::string ChecksumText(std::uint32_t checksum);

}  // namespace crvu
