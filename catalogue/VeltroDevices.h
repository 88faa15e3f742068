#pragma once
// The in-memory device catalogue and the Configuration that refers to it.
// Texts (names, paths) are held as Windows-1252 bytes, as read from the catalogue.
#include <array>
#include <cstdint>
#include <string>

namespace crvu {

constexpr int kMaxDevices = 35;      // records in the catalogue
constexpr int kMaxDeviceFiles = 7;   // files of one device, and file slots of the unit

struct TDeviceDescriptor {
    std::string name;
    std::int32_t code = 0;
    std::int32_t fileCount = 0;                         // 1..7 for an accepted device
    std::array<std::string, kMaxDeviceFiles> files;     // "Files\" + text, element order
    std::int32_t imageIndex = 0;                        // icon 0..8
    std::int32_t version = 0;                           // byte at versionAddress, -1 when files disagree
};

struct TVeltroDevices {
    std::int32_t count = 0;                             // accepted devices, 0..35
    std::array<TDeviceDescriptor, kMaxDevices> devices;
    std::int32_t tableAddress = 0;
    std::int32_t versionAddress = 0;
    std::string baseImageFile;                          // "Files\" + page0 text
};

// The user's choice of devices; entries refer to catalogue records, never copies.
struct Configuration {
    std::int32_t count = 0;                             // entries, 0..7
    std::int32_t usedSlots = 0;                         // sum of fileCount, 0..7
    std::array<const TDeviceDescriptor*, kMaxDeviceFiles> devices{};
};

}  // namespace crvu
