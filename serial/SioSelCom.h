#pragma once
// Which COM ports can be offered to the user: the toolkit-free half of the port choice.
// The start-up scan, the COM settings list, the port re-selection list and `crvuctl ports`
// all ask here, so they agree on what a port is.
//
// A port is probed by really opening it, exactly as the port component will, and closing it
// again at once; nothing is sent. A port that another program holds counts as available, so
// the user sees it and learns why it cannot be opened when choosing it.
#include <cstdint>
#include <string>
#include <vector>

#include "serial/SioPortNames.h"

namespace sio {

// Probe through a dispatcher of the device layer rather than by opening the device directly.
inline constexpr bool UseDispatcherForAvail = true;
// A port that exists but is held by another program counts as available.
inline constexpr bool ShowPortsInUse = true;

// The ranges the port choice probes.
inline constexpr std::uint32_t kScanFirstPort = 1;
inline constexpr std::uint32_t kScanLastPort = 49;      // start-up scan, COM settings list, crvuctl
inline constexpr std::uint32_t kReselectLastPort = 50;  // the port re-selection list

enum class TSioPortState : std::uint8_t {
    Missing,  // no device behind the name (or the number maps to none)
    Free,     // opened and closed again
    InUse,    // exists, another program holds it
    Refused,  // not to be opened as a port (the console, a ttyS without UART): see Refusal
    Failed,   // exists but cannot be opened (permission denied, ...): see ErrorText
};

struct TSioPortProbe {
    std::uint32_t Number = 0;
    std::string Name;        // "COMn"
    std::string DevicePath;  // ComDevicePath: "Ports/COMn" or "/dev/tty..."
    TSioPortState State = TSioPortState::Missing;
    TSioPortRefusal Refusal = TSioPortRefusal::None;
    int Error = 0;           // the engine's number of a failed open: 2 missing, 5 in use, 13 ...
    std::string ErrorText;   // the open's message as the device layer words it (group included)

    bool Available() const {
        return State == TSioPortState::Free || (ShowPortsInUse && State == TSioPortState::InUse);
    }
    bool InUse() const { return State == TSioPortState::InUse; }
};

// Probes COM comNumber once. Port 0 is never available (State Missing).
TSioPortProbe ProbePort(std::uint32_t comNumber, const TSioPortSystem& system = {});

// True when the port can be opened now, or exists and another program holds it.
bool IsPortAvailable(std::uint32_t comNumber);
bool IsPortAvailable(std::uint32_t comNumber, const TSioPortSystem& system);

// The available ports from first to last, in ascending order. Ports that exist but cannot be
// opened for another reason than use by another program (permission denied) are not
// available; when failures is given they are appended there, so that the caller can tell the
// user why a device present on the machine is not offered.
std::vector<TSioPortProbe> ListAvailablePorts(std::uint32_t first, std::uint32_t last,
                                              const TSioPortSystem& system = {},
                                              std::vector<TSioPortProbe>* failures = nullptr);

}  // namespace sio
