#pragma once
// COM port numbers on Linux. The tool names ports "COM" + number everywhere a user sees
// them; this unit maps a number to the device that stands behind it.
//
// COMn is Ports/COMn in the working directory when that exists (a link to any serial
// device or pseudo-terminal); otherwise COM1-16 are /dev/ttyS0-15, COM17-32 /dev/ttyUSB0-15,
// COM33-48 /dev/ttyACM0-15, and COM49 and COM50 exist only through Ports/.
#include <cstdint>
#include <string>

namespace sio {

// "COM" and the number in decimal without leading zeros.
std::string ComName(std::uint32_t comNumber);

// The device path of COM comNumber, relative to the working directory for Ports/ links;
// empty for a number that maps to nothing (0, or past the fixed table without a link).
std::string ComDevicePath(std::uint32_t comNumber);

}  // namespace sio
