#pragma once
// How the link's port number is chosen: the start-up scan, the name typed in the COM
// settings dialog and the entry picked in the port re-selection dialog. Pure rules: the
// caller probes the ports (IsPortAvailable) and shows the dialogs.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace crvu {

// The start-up scan and the COM settings list cover COM1 to COM49 (port 0 is never
// available); the re-selection dialog offers COM1 to COM50.
inline constexpr std::uint16_t kLastScannedPort = 49;
inline constexpr std::uint16_t kLastSelectablePort = 50;

// Whether port n can be opened now or is held by another program.
using PortProbe = std::function<bool(std::uint32_t)>;

struct PortScan {
    std::uint16_t firstPort = 0;     // the port to open; 0 when none was found
    std::vector<std::string> names;  // "COMn" of every available port, in ascending order
};

// Probes ports 0 to 49 in order.
PortScan ScanPorts(const PortProbe& available);

// "COMn" of every available port from 1 to 50, for the re-selection dialog.
std::vector<std::string> SelectablePortNames(const PortProbe& available);

// The port whose name (COM0 to COM49) is exactly text, letter case included; none when no
// name matches (the choice is then left as it was).
std::optional<std::uint16_t> MatchComName(const std::string& text);

// The number of a re-selection entry: its text from the fourth character on, in decimal.
// None for an entry that is not "COM" and a number (an empty list gives no entry).
std::optional<std::uint16_t> SelectedComNum(const std::string& entry);

}  // namespace crvu
