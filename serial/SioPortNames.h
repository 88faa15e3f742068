#pragma once
// COM port numbers on Linux. The tool names ports "COM" + number everywhere a user sees
// them; this unit maps a number to the device that stands behind it, and says which devices
// must never be opened as a port.
//
// COMn is Ports/COMn in the working directory when that exists (a link to any serial
// device or pseudo-terminal); otherwise COM1-16 are /dev/ttyS0-15, COM17-32 /dev/ttyUSB0-15,
// COM33-48 /dev/ttyACM0-15, and COM49 and COM50 exist only through Ports/.
//
// A device is recognised by its device number through sysfs (/sys/dev/char/MAJOR:MINOR
// leads to its kernel name), so a link of any depth (Ports/COM1 -> /dev/serial/by-id/... ->
// ../../ttyUSB0) is judged as the device it ends at.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "serial/SioPosixDevice.h"

namespace sio {

// Where port names and their rules look on this machine. The defaults are the machine's
// own; tests point the roots at fake trees so that no real /dev/tty* is ever touched.
struct TSioPortSystem {
    std::string DevRoot = "/dev";  // the fixed table's folder; serial/by-id/ below it
    std::string SysRoot = "/sys";  // sysfs: kernel names, the console, USB details
    // Asks a /dev/ttyS* whether a UART is behind it; empty: the driver's answer (TIOCGSERIAL).
    std::function<TSioUartPresence(const std::string& devicePath)> ProbeUart;
    // The system calls of the probing open; nullptr: the process's own.
    SysCalls* Sys = nullptr;

    SysCalls& Calls() const { return Sys ? *Sys : SysCalls::System(); }
};

// "COM" and the number in decimal without leading zeros.
std::string ComName(std::uint32_t comNumber);

// The device path of COM comNumber, relative to the working directory for Ports/ links;
// empty for a number that maps to nothing (0, or past the fixed table without a link).
std::string ComDevicePath(std::uint32_t comNumber);
std::string ComDevicePath(std::uint32_t comNumber, const TSioPortSystem& system);

// The kernel's name of the character device at path ("ttyS0", "ttyUSB3"), found through
// its device number in sysfs; empty when path is no character device or sysfs does not
// know it (pseudo-terminals are not in sysfs).
std::string TtyKernelName(const std::string& devicePath, const TSioPortSystem& system = {});

// The ttys that serve as the kernel's console (sysfs class/tty/console/active), in order.
std::vector<std::string> ConsoleTtys(const TSioPortSystem& system = {});

// Why a device must not be used as a port, judged without opening it as one.
enum class TSioPortRefusal : std::uint8_t {
    None,     // it may be opened
    Console,  // the kernel console: opening it would put it in raw mode under its users
    NoUart,   // a /dev/ttyS* node with no UART behind it: it opens, but nothing is there
};
TSioPortRefusal PortRefusal(const std::string& devicePath, const TSioPortSystem& system = {});

}  // namespace sio
