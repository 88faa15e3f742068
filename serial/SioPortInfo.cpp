/*
 * Finds the USB adapter behind a serial character device. UsbDetails stats the path and asks
 * libudev when SysRoot is the real "/sys", otherwise it walks sysfs upward from the device's
 * dev/char entry. With libudev, a missing manufacturer or product name is filled from the udev
 * hardware database and the by-id link comes from udev's link list. When neither source gives a
 * link, the by-id folder under DevRoot is scanned for a device with the same device number.
 */
#include "serial/SioPortInfo.h"

#include <libudev.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

namespace sio {

namespace fs = std::filesystem;

// Joins manufacturer and product with a space, falls back to "USB vendor:product" when both are
// empty, then appends the serial; Product "X" alone with serial "7" gives "X, serial 7".
std::string TSioUsbDetails::Description() const {
    std::string text = Manufacturer;
    if (!Product.empty()) text += (text.empty() ? "" : " ") + Product;
    if (text.empty()) text = "USB " + VendorId + ":" + ProductId;
    if (!SerialNumber.empty()) text += ", serial " + SerialNumber;
    return text;
}

namespace {

const char kUdevSysRoot[] = "/sys";

// Sysfs attribute files end in a newline, so trailing newlines, spaces and NULs are dropped.
std::string Trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\0')) text.pop_back();
    return text;
}

std::string ReadAttribute(const fs::path& dir, const char* name) {
    std::ifstream in(dir / name);
    std::string text;
    // Reading up to a NUL rather than a newline keeps a multi-line value whole; a missing file
    // leaves the text empty.
    std::getline(in, text, '\0');
    return Trimmed(text);
}

// The first link in <DevRoot>/serial/by-id that leads to the device, by device number (links
// are relative and may pass through other links).
std::string FindById(dev_t device, const TSioPortSystem& system) {
    const fs::path folder = fs::path(system.DevRoot) / "serial" / "by-id";
    std::error_code error;
    std::vector<std::string> names;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
        names.push_back(it->path().filename().string());
    // Directory order is unspecified, so sorting makes "the first link" the same on every run.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        const std::string path = (folder / name).string();
        struct stat st {};
        // stat follows the link chain, so relative links and links through other links compare by
        // the target's device number.
        if (::stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == device) return path;
    }
    return {};
}

// The USB device (not its interface) that the tty hangs below, read straight from sysfs.
std::optional<TSioUsbDetails> FromSysfs(dev_t device, const TSioPortSystem& system) {
    const fs::path entry = fs::path(system.SysRoot) / "dev" / "char" /
                           (std::to_string(major(device)) + ":" + std::to_string(minor(device)));
    std::error_code error;
    // Both paths are made canonical so the upward walk can recognise the sysfs root and stop
    // there; if either cannot be resolved there is no result.
    const fs::path root = fs::canonical(system.SysRoot, error);
    if (error) return std::nullopt;
    fs::path dir = fs::canonical(entry, error);
    if (error) return std::nullopt;
    // Stops at the sysfs root or the filesystem root. The first ancestor carrying both idVendor
    // and idProduct is the USB device itself, since its interface directories below lack them.
    for (; dir != root && dir.has_relative_path() && dir != dir.parent_path(); dir = dir.parent_path()) {
        if (!fs::exists(dir / "idVendor", error) || !fs::exists(dir / "idProduct", error)) continue;
        TSioUsbDetails details;
        details.Manufacturer = ReadAttribute(dir, "manufacturer");
        details.Product = ReadAttribute(dir, "product");
        details.SerialNumber = ReadAttribute(dir, "serial");
        details.VendorId = ReadAttribute(dir, "idVendor");
        details.ProductId = ReadAttribute(dir, "idProduct");
        return details;
    }
    return std::nullopt;
}

struct UdevDeleter {
    void operator()(udev* u) const { udev_unref(u); }
    void operator()(udev_device* d) const { udev_device_unref(d); }
    void operator()(udev_hwdb* h) const { udev_hwdb_unref(h); }
};
template <class T>
using UdevPtr = std::unique_ptr<T, UdevDeleter>;

std::string Text(const char* value) { return value ? Trimmed(value) : std::string(); }

// A hardware-database property for the adapter's USB ids ("ID_VENDOR_FROM_DATABASE").
std::string FromHardwareDatabase(udev* context, const std::string& vendor, const std::string& product,
                                 const char* key) {
    UdevPtr<udev_hwdb> hwdb(udev_hwdb_new(context));
    if (!hwdb) return {};
    // Vendor "abcd" and product "1234" give the lookup key "usb:vabcdp1234".
    const std::string modalias = "usb:v" + vendor + "p" + product;
    udev_list_entry* entry;
    udev_list_entry_foreach(entry, udev_hwdb_get_properties_list_entry(hwdb.get(), modalias.c_str(), 0)) {
        if (std::string(udev_list_entry_get_name(entry)) == key) return Text(udev_list_entry_get_value(entry));
    }
    return {};
}

// Through libudev; nothing when udev cannot be reached at all (then sysfs is read directly).
std::optional<std::optional<TSioUsbDetails>> FromUdev(dev_t device, const TSioPortSystem& system) {
    UdevPtr<udev> context(udev_new());
    if (!context) return std::nullopt;
    UdevPtr<udev_device> tty(udev_device_new_from_devnum(context.get(), 'c', device));
    if (!tty) return std::optional<TSioUsbDetails>();  // sysfs does not know it: no USB tty
    // Owned by tty.
    udev_device* usb = udev_device_get_parent_with_subsystem_devtype(tty.get(), "usb", "usb_device");
    if (!usb) return std::optional<TSioUsbDetails>();
    TSioUsbDetails details;
    details.Manufacturer = Text(udev_device_get_sysattr_value(usb, "manufacturer"));
    details.Product = Text(udev_device_get_sysattr_value(usb, "product"));
    details.SerialNumber = Text(udev_device_get_sysattr_value(usb, "serial"));
    details.VendorId = Text(udev_device_get_sysattr_value(usb, "idVendor"));
    details.ProductId = Text(udev_device_get_sysattr_value(usb, "idProduct"));
    if (details.Manufacturer.empty())
        details.Manufacturer =
            FromHardwareDatabase(context.get(), details.VendorId, details.ProductId, "ID_VENDOR_FROM_DATABASE");
    if (details.Product.empty())
        details.Product =
            FromHardwareDatabase(context.get(), details.VendorId, details.ProductId, "ID_MODEL_FROM_DATABASE");
    // The udev database knows the device's links; without one, the by-id folder is searched.
    const std::string byIdPrefix = system.DevRoot + "/serial/by-id/";
    udev_list_entry* link;
    udev_list_entry_foreach(link, udev_device_get_devlinks_list_entry(tty.get())) {
        const std::string name = udev_list_entry_get_name(link);
        // rfind from position 0 only tests whether the link starts with the by-id prefix.
        if (name.rfind(byIdPrefix, 0) == 0) {
            details.ById = name;
            break;
        }
    }
    return std::optional<TSioUsbDetails>(std::move(details));
}

}  // namespace

std::optional<TSioUsbDetails> UsbDetails(const std::string& devicePath, const TSioPortSystem& system) {
    struct stat st {};
    if (devicePath.empty() || ::stat(devicePath.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) return std::nullopt;
    std::optional<TSioUsbDetails> details;
    // libudev reads only the machine's own sysfs; another root is a test's tree.
    std::optional<std::optional<TSioUsbDetails>> viaUdev;
    if (system.SysRoot == kUdevSysRoot) viaUdev = FromUdev(st.st_rdev, system);
    // A udev answer, even "no USB device", replaces the sysfs walk; sysfs is read only when udev
    // was skipped or unreachable.
    details = viaUdev ? *viaUdev : FromSysfs(st.st_rdev, system);
    // The by-id scan covers both sources, for udev without link data and for the sysfs walk, which
    // never sets ById.
    if (details && details->ById.empty()) details->ById = FindById(st.st_rdev, system);
    return details;
}

}  // namespace sio
