#pragma once
// A fake machine for port tests: <root>/dev stands for /dev (the fixed table of port names
// looks there, empty unless a test links a device into it) and <root>/sys for sysfs. Devices
// are pseudo-terminals that sysfs is told to know by a kernel name, so the code under test
// never reaches a tty of the real machine. PortHolder holds a port from another process.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace crvu::test {

class FakeSystem {
public:
    struct Usb {
        std::string vendorId, productId, manufacturer, product, serial;  // empty: no such attribute
    };

    explicit FakeSystem(std::filesystem::path root) : root_(std::move(root)) {
        std::filesystem::create_directories(root_ / "dev");
        std::filesystem::create_directories(root_ / "sys" / "dev" / "char");
        std::filesystem::create_directories(root_ / "sys" / "class" / "tty");
    }

    const std::filesystem::path& Root() const { return root_; }
    std::string DevRoot() const { return (root_ / "dev").string(); }
    std::string SysRoot() const { return (root_ / "sys").string(); }

    // sysfs knows the character device at devicePath as kernelName, on a platform bus.
    void AddTty(const std::string& devicePath, const std::string& kernelName) {
        AddDevice(devicePath, kernelName, "devices/platform/serial8250/tty/" + kernelName);
    }

    // ... or below a USB device's interface, as usb-serial (ttyUSB) and cdc-acm (ttyACM) put it.
    void AddUsbTty(const std::string& devicePath, const std::string& kernelName, const Usb& usb,
                   const std::string& port = "1-2") {
        const std::string device = "devices/pci0000:00/0000:00:14.0/usb1/" + port;
        const std::string tty = kernelName.rfind("ttyUSB", 0) == 0 ? kernelName + "/tty/" + kernelName
                                                                    : "tty/" + kernelName;
        AddDevice(devicePath, kernelName, device + "/" + port + ":1.0/" + tty);
        const auto dir = root_ / "sys" / device;
        Attribute(dir, "idVendor", usb.vendorId);
        Attribute(dir, "idProduct", usb.productId);
        Attribute(dir, "manufacturer", usb.manufacturer);
        Attribute(dir, "product", usb.product);
        Attribute(dir, "serial", usb.serial);
        Attribute(dir / (port + ":1.0"), "bInterfaceClass", "ff");
    }

    // class/tty/console/active, e.g. "tty0 ttyS0".
    void SetConsole(const std::string& active) {
        std::filesystem::create_directories(root_ / "sys" / "class" / "tty" / "console");
        std::ofstream(root_ / "sys" / "class" / "tty" / "console" / "active") << active << "\n";
    }

    // <root>/dev/<name> as a link to target (a pty slave): the fixed table then finds it.
    std::string LinkDev(const std::string& name, const std::string& target) const {
        const auto link = root_ / "dev" / name;
        std::filesystem::create_directories(link.parent_path());
        std::filesystem::create_symlink(target, link);
        return link.string();
    }

    // <root>/dev/serial/by-id/<name> -> ../../<kernelName>, with <root>/dev/<kernelName> -> target:
    // the relative form udev makes.
    std::string AddById(const std::string& name, const std::string& kernelName, const std::string& target) const {
        if (!std::filesystem::exists(root_ / "dev" / kernelName, ignored_)) LinkDev(kernelName, target);
        const auto link = root_ / "dev" / "serial" / "by-id" / name;
        std::filesystem::create_directories(link.parent_path());
        std::filesystem::create_symlink("../../" + kernelName, link);
        return link.string();
    }

private:
    static void Attribute(const std::filesystem::path& dir, const std::string& name, const std::string& value) {
        std::filesystem::create_directories(dir);
        if (!value.empty()) std::ofstream(dir / name) << value << "\n";
    }

    void AddDevice(const std::string& devicePath, const std::string& kernelName, const std::string& sysPath) {
        struct stat st {};
        if (::stat(devicePath.c_str(), &st) != 0 || !S_ISCHR(st.st_mode))
            throw std::runtime_error("FakeSystem: not a character device: " + devicePath);
        const auto dir = root_ / "sys" / sysPath;
        std::filesystem::create_directories(dir);
        const std::string number = std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
        std::ofstream(dir / "dev") << number << "\n";
        std::filesystem::create_symlink("../../" + sysPath, root_ / "sys" / "dev" / "char" / number);
        std::filesystem::create_symlink("../../" + sysPath, root_ / "sys" / "class" / "tty" / kernelName);
    }

    std::filesystem::path root_;
    mutable std::error_code ignored_;
};

// Another process holds the port at path with flock(LOCK_EX), as a running program that
// opened it through this engine does, until the holder is destroyed.
class PortHolder {
public:
    explicit PortHolder(const std::string& path) {
        int ready[2], release[2];
        if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(release, O_CLOEXEC) != 0)
            throw std::runtime_error("PortHolder: pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(release[1]);
            const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
            const char ok = (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) ? 1 : 0;
            if (::write(ready[1], &ok, 1) != 1) ::_exit(1);
            char byte;
            while (::read(release[0], &byte, 1) < 0 && errno == EINTR) {
            }
            ::_exit(0);  // the lock goes with the process
        }
        ::close(ready[1]);
        ::close(release[0]);
        release_ = release[1];
        char ok = 0;
        const bool told = ::read(ready[0], &ok, 1) == 1;
        ::close(ready[0]);
        if (pid_ < 0 || !told || ok != 1) {
            Release();
            throw std::runtime_error("PortHolder: could not hold " + path);
        }
    }
    PortHolder(const PortHolder&) = delete;
    PortHolder& operator=(const PortHolder&) = delete;
    ~PortHolder() { Release(); }

private:
    void Release() {
        if (release_ >= 0) ::close(release_);
        release_ = -1;
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

    pid_t pid_ = -1;
    int release_ = -1;
};

}  // namespace crvu::test
