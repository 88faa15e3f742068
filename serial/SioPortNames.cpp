#include "serial/SioPortNames.h"

#include <sys/stat.h>

namespace sio {

std::string ComName(std::uint32_t comNumber) { return "COM" + std::to_string(comNumber); }

std::string ComDevicePath(std::uint32_t comNumber) {
    if (comNumber == 0) return {};
    std::string link = "Ports/" + ComName(comNumber);
    struct stat st {};
    if (::lstat(link.c_str(), &st) == 0) return link;
    const std::uint32_t index = (comNumber - 1) % 16;
    if (comNumber <= 16) return "/dev/ttyS" + std::to_string(index);
    if (comNumber <= 32) return "/dev/ttyUSB" + std::to_string(index);
    if (comNumber <= 48) return "/dev/ttyACM" + std::to_string(index);
    return {};
}

}  // namespace sio
