// USB adapter details from a fake sysfs tree, with pseudo-terminals as the devices.
#include "serial/SioPortInfo.h"

#include <gtest/gtest.h>

#include <list>

#include "support/FakeSystem.h"
#include "support/Pty.h"
#include "support/TempDir.h"

namespace sio {
namespace {

using crvu::test::FakeSystem;
using crvu::test::Pty;
using crvu::test::WorkDir;

class PortInfo : public ::testing::Test {
protected:
    // TSioPortSystem reads the fake tree's /dev and sysfs roots instead of the machine's.
    WorkDir work;
    FakeSystem fake{work.path() / "machine"};
    TSioPortSystem system{fake.DevRoot(), fake.SysRoot(), nullptr, nullptr};
};

TEST_F(PortInfo, AdaptersAreToldApartByMakerProductSerialAndById) {
    struct Case {
        const char* kernelName;
        FakeSystem::Usb usb;
        const char* byId;  // "": no link
        const char* description;
    } cases[] = {
        {"ttyUSB0", {"0403", "6001", "FTDI", "FT232R USB UART", "A1B2C3"}, "usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0",
         "FTDI FT232R USB UART, serial A1B2C3"},
        {"ttyUSB1", {"0403", "6001", "FTDI", "FT232R USB UART", "Z9"}, "usb-FTDI_FT232R_USB_UART_Z9-if00-port0",
         "FTDI FT232R USB UART, serial Z9"},
        {"ttyACM0", {"2341", "0043", "Arduino (www.arduino.cc)", "", ""}, "", "Arduino (www.arduino.cc)"},
        {"ttyUSB2", {"1a86", "7523", "", "", ""}, "", "USB 1a86:7523"},
    };
    // The numbers give each adapter its own USB path: "1-1", "1-2" and so on.
    int port = 1;
    std::list<Pty> lines;  // all alive at once: each has its own device number
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kernelName);
        Pty& line = lines.emplace_back();
        // Registers the pseudo-terminal in the fake sysfs as a USB tty, under the case's kernel
        // name and ids.
        fake.AddUsbTty(line.SlavePath(), c.kernelName, c.usb, "1-" + std::to_string(port++));
        std::string expectedById;
        // A by-id link is made only when the case names one; otherwise ById must be empty.
        if (*c.byId) expectedById = fake.AddById(c.byId, c.kernelName, line.SlavePath());
        const auto details = UsbDetails(line.SlavePath(), system);
        ASSERT_TRUE(details.has_value());
        EXPECT_EQ(details->Manufacturer, c.usb.manufacturer);
        EXPECT_EQ(details->Product, c.usb.product);
        EXPECT_EQ(details->SerialNumber, c.usb.serial);
        EXPECT_EQ(details->VendorId, c.usb.vendorId);
        EXPECT_EQ(details->ProductId, c.usb.productId);
        EXPECT_EQ(details->ById, expectedById);
        // Description joins the manufacturer and product, adding ", serial X" when there is a
        // serial. It is the manufacturer alone when there is no product, and "USB vendor:product"
        // when no strings are set.
        EXPECT_EQ(details->Description(), c.description);
    }
}

TEST_F(PortInfo, APortsLinkThroughById) {
    Pty line;
    fake.AddUsbTty(line.SlavePath(), "ttyUSB0", {"0403", "6015", "FTDI", "FT230X Basic UART", "D1"});
    const std::string byId = fake.AddById("usb-FTDI_FT230X_Basic_UART_D1-if00-port0", "ttyUSB0", line.SlavePath());
    std::filesystem::create_directories(work.path() / "Ports");
    // COM4 points at the by-id link, which points at the device: two links deep.
    std::filesystem::create_symlink(byId, work.path() / "Ports" / "COM4");
    const auto details = UsbDetails("Ports/COM4", system);
    ASSERT_TRUE(details.has_value());
    // ById is the by-id link reached through COM4.
    EXPECT_EQ(details->ById, byId);
    EXPECT_EQ(details->SerialNumber, "D1");
}

TEST_F(PortInfo, NothingForWhatIsNotOnUsb) {
    Pty uart, unknown;
    // ttyS4 is known to sysfs but is on no USB bus.
    fake.AddTty(uart.SlavePath(), "ttyS4");
    EXPECT_FALSE(UsbDetails(uart.SlavePath(), system));
    EXPECT_FALSE(UsbDetails(unknown.SlavePath(), system));  // sysfs does not know it
    // The path names no device.
    EXPECT_FALSE(UsbDetails((work.path() / "Files").string(), system));
    // Nothing is linked as COM1.
    EXPECT_FALSE(UsbDetails("Ports/COM1", system));
    EXPECT_FALSE(UsbDetails("", system));
    // The machine's own sysfs, through libudev: a pseudo-terminal is on no bus.
    EXPECT_FALSE(UsbDetails(unknown.SlavePath()));
}

}  // namespace
}  // namespace sio
