#pragma once
// What tells one USB serial adapter from another: its maker, product and serial number, and
// the stable name udev gives it under /dev/serial/by-id/ (a link that survives re-plugging,
// where /dev/ttyUSB0 does not). Users link that name as Ports/COMn.
//
// On the machine's own /sys the details come through libudev (sysfs attributes, the udev
// database for the by-id link, the hardware database for a maker that names itself not).
// Where udev keeps no database (containers, test machines), and for any other sysfs root,
// sysfs is read directly and the by-id folder is searched for a link to the device.
#include <optional>
#include <string>

#include "serial/SioPortNames.h"

namespace sio {

struct TSioUsbDetails {
    std::string Manufacturer;  // as the adapter reports it, else the hardware database's vendor
    std::string Product;
    std::string SerialNumber;  // empty when the adapter has none
    std::string VendorId;      // four hex digits, as USB numbers it ("0403")
    std::string ProductId;
    std::string ById;          // <DevRoot>/serial/by-id/..., empty when there is no such link

    // "FTDI FT232R USB UART, serial A1B2C3": maker, product and serial number as far as known,
    // the USB ids where the adapter names neither maker nor product.
    std::string Description() const;
};

// The USB details of the tty at devicePath (any link to it), or nothing when it is not on USB
// (a UART, a pseudo-terminal) or is no device at all.
std::optional<TSioUsbDetails> UsbDetails(const std::string& devicePath, const TSioPortSystem& system = {});

}  // namespace sio
