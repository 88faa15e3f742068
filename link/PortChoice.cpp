/*
 * Pure port-choice rules: each function walks a fixed port range or parses a name, and the probe
 * callback alone decides availability.
 */
#include "link/PortChoice.h"

#include <charconv>

#include "serial/SioPortNames.h"

namespace crvu {

PortScan ScanPorts(const PortProbe& available) {
    PortScan scan;
    for (std::uint16_t n = 0; n <= kLastScannedPort; ++n) {
        if (!available(n)) continue;
        // The lowest available port becomes the one to open; firstPort stays 0 when no port
        // answers.
        if (scan.names.empty()) scan.firstPort = n;
        scan.names.push_back(sio::ComName(n));
    }
    return scan;
}

std::vector<std::string> SelectablePortNames(const PortProbe& available) {
    std::vector<std::string> names;
    for (std::uint16_t n = 1; n <= kLastSelectablePort; ++n)
        if (available(n)) names.push_back(sio::ComName(n));
    return names;
}

std::optional<std::uint16_t> MatchComName(const std::string& text) {
    for (std::uint16_t n = 0; n <= kLastScannedPort; ++n)
        if (sio::ComName(n) == text) return n;
    return std::nullopt;
}

std::optional<std::uint16_t> SelectedComNum(const std::string& entry) {
    // At least one character must follow "COM", so "COM" alone or "com5" gives none.
    if (entry.size() < 4 || entry.compare(0, 3, "COM") != 0) return std::nullopt;
    std::uint16_t number = 0;
    const char* first = entry.data() + 3;
    const char* last = entry.data() + entry.size();
    auto [end, error] = std::from_chars(first, last, number);
    // from_chars must use up the rest and fit uint16_t: "COM7x" and "COM70000" both give none.
    if (error != std::errc() || end != last) return std::nullopt;
    return number;
}

}  // namespace crvu
