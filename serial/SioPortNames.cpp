/*
 * Maps COM numbers to device paths and decides whether a device may be opened as a port.
 * ComDevicePath prefers a Ports/ link in the working directory, else the fixed table under
 * DevRoot. TtyKernelName turns any path into its kernel tty name through the sysfs entry for its
 * device number. PortRefusal judges that name against the console list and, for ttyS nodes, a UART
 * probe.
 */
#include "serial/SioPortNames.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace sio {

namespace fs = std::filesystem;

std::string ComName(std::uint32_t comNumber) { return "COM" + std::to_string(comNumber); }

std::string ComDevicePath(std::uint32_t comNumber) { return ComDevicePath(comNumber, TSioPortSystem{}); }

std::string ComDevicePath(std::uint32_t comNumber, const TSioPortSystem& system) {
    if (comNumber == 0) return {};
    std::string link = "Ports/" + ComName(comNumber);
    struct stat st {};
    // A dangling link still names the port: opening it then says that it does not exist.
    if (::lstat(link.c_str(), &st) == 0) return link;
    // Each block of sixteen numbers restarts at index 0: COM20 gives (20 - 1) % 16 = 3, so
    // DevRoot/ttyUSB3.
    const std::uint32_t index = (comNumber - 1) % 16;
    const std::string& dev = system.DevRoot;
    if (comNumber <= 16) return dev + "/ttyS" + std::to_string(index);
    if (comNumber <= 32) return dev + "/ttyUSB" + std::to_string(index);
    if (comNumber <= 48) return dev + "/ttyACM" + std::to_string(index);
    return {};
}

std::string TtyKernelName(const std::string& devicePath, const TSioPortSystem& system) {
    struct stat st {};
    // stat follows every link, so the device number is the one at the end of the chain.
    if (devicePath.empty() || ::stat(devicePath.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) return {};
    const std::string entry = system.SysRoot + "/dev/char/" + std::to_string(major(st.st_rdev)) + ":" +
                              std::to_string(minor(st.st_rdev));
    std::error_code error;
    const fs::path device = fs::canonical(entry, error);
    // The sysfs entry is a link to the device's folder, whose last component is the kernel name.
    if (!error) return device.filename().string();
    // No sysfs entry: the node's own name is the best guess, where it looks like a tty's.
    const fs::path node = fs::canonical(devicePath, error);
    const std::string name = error ? std::string() : node.filename().string();
    // A prefix test: a pseudo-terminal such as /dev/pts/3 resolves to "3" and yields empty.
    return name.rfind("tty", 0) == 0 ? name : std::string();
}

std::vector<std::string> ConsoleTtys(const TSioPortSystem& system) {
    std::ifstream in(system.SysRoot + "/class/tty/console/active");
    std::vector<std::string> names;
    // Names are whitespace-separated; a missing file yields an empty list.
    for (std::string name; in >> name;) names.push_back(name);
    return names;
}

namespace {

// ttyS0, ttyS12: the 8250 family, whose nodes the kernel makes whether or not a chip is there.
bool IsPlainSerialName(const std::string& name) {
    // The size test rejects "ttyS" with no digits.
    return name.size() > 4 && name.rfind("ttyS", 0) == 0 &&
           std::all_of(name.begin() + 4, name.end(), [](unsigned char c) { return std::isdigit(c); });
}

}  // namespace

TSioPortRefusal PortRefusal(const std::string& devicePath, const TSioPortSystem& system) {
    const std::string name = TtyKernelName(devicePath, system);
    // A device whose name cannot be found is not refused.
    if (name.empty()) return TSioPortRefusal::None;
    const std::vector<std::string> consoles = ConsoleTtys(system);
    if (name == "console" || std::find(consoles.begin(), consoles.end(), name) != consoles.end()) return TSioPortRefusal::Console;
    if (IsPlainSerialName(name)) {
        const TSioUartPresence uart =
            system.ProbeUart ? system.ProbeUart(devicePath) : ProbeSerialUart(devicePath, system.Calls());
        if (uart == TSioUartPresence::Absent) return TSioPortRefusal::NoUart;
    }
    return TSioPortRefusal::None;
}

}  // namespace sio
