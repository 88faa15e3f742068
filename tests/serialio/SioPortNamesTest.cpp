// COM names, their device paths and the devices that are never ports, on a fake /dev and
// sysfs with pseudo-terminals standing in for the machine's ttys.
#include "serial/SioPortNames.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "support/FakeSystem.h"
#include "support/Pty.h"
#include "support/TempDir.h"

namespace sio {
namespace {

using crvu::test::FakeSystem;
using crvu::test::Pty;
using crvu::test::WorkDir;

TEST(ComName, IsComAndTheNumberWithoutLeadingZeros) {
    const std::pair<std::uint32_t, const char*> cases[] = {
        {0, "COM0"}, {1, "COM1"}, {12, "COM12"}, {50, "COM50"}, {4294967295u, "COM4294967295"}};
    // The number is written in decimal with no padding, over the full 32-bit range.
    for (const auto& [number, name] : cases) EXPECT_EQ(ComName(number), name);
}

class PortNames : public ::testing::Test {
protected:
    WorkDir work;
    FakeSystem fake{work.path() / "machine"};
    TSioPortSystem system{fake.DevRoot(), fake.SysRoot(), nullptr, nullptr};
};

TEST_F(PortNames, FixedTableWithoutPortsLinks) {
    const std::string dev = fake.DevRoot();
    // Without a Ports link, COM1-16 map to ttyS0-15, COM17-32 to ttyUSB0-15 and COM33-48 to
    // ttyACM0-15. COM17 is ttyUSB(17 - 17) = ttyUSB0. 0 and 49 and above give "".
    const std::pair<std::uint32_t, std::string> cases[] = {
        {0, ""},                     {1, dev + "/ttyS0"},    {16, dev + "/ttyS15"},
        {17, dev + "/ttyUSB0"},      {32, dev + "/ttyUSB15"}, {33, dev + "/ttyACM0"},
        {48, dev + "/ttyACM15"},     {49, ""},               {50, ""},
        {51, ""},                    {4294967295u, ""},
    };
    for (const auto& [number, path] : cases) EXPECT_EQ(ComDevicePath(number, system), path) << number;
    // The overload without a system uses the machine's own /dev.
    EXPECT_EQ(ComDevicePath(1), "/dev/ttyS0");  // the machine's table by default (not touched here)
}

TEST_F(PortNames, APortsLinkWinsForEveryNumberEvenDangling) {
    Pty line;
    // Links Ports/COMn to the pseudo-terminal for numbers both inside and outside the fixed table.
    for (std::uint32_t n : {1u, 17u, 49u, 50u}) line.LinkAsCom(work.path(), static_cast<int>(n));
    // A link to nothing still takes the place of the table.
    std::filesystem::create_symlink(work.path() / "nowhere", work.path() / "Ports" / "COM33");
    // The result is the relative link itself, not the device it points at.
    for (std::uint32_t n : {1u, 17u, 33u, 49u, 50u}) EXPECT_EQ(ComDevicePath(n, system), "Ports/" + ComName(n));
    EXPECT_EQ(ComDevicePath(0, system), "");  // even with Ports/COM0 there is no port 0
}

TEST_F(PortNames, KernelNameFollowsEveryLinkToTheDevice) {
    Pty line;
    fake.AddUsbTty(line.SlavePath(), "ttyUSB0", {"0403", "6001", "FTDI", "FT232R USB UART", "A1"});
    const std::string byId = fake.AddById("usb-FTDI_FT232R_USB_UART_A1-if00-port0", "ttyUSB0", line.SlavePath());
    std::filesystem::create_directories(work.path() / "Ports");
    std::filesystem::create_symlink(byId, work.path() / "Ports" / "COM1");
    // Follows both links back to the sysfs name of the device.
    EXPECT_EQ(TtyKernelName("Ports/COM1", system), "ttyUSB0");
    // A direct device path resolves to the same name.
    EXPECT_EQ(TtyKernelName(line.SlavePath(), system), "ttyUSB0");

    Pty unknown;  // sysfs does not list pseudo-terminals
    // A device that sysfs does not know gives an empty name.
    EXPECT_EQ(TtyKernelName(unknown.SlavePath(), system), "");
    EXPECT_EQ(TtyKernelName((work.path() / "Files").string(), system), "");  // no device
    EXPECT_EQ(TtyKernelName("Ports/COM9", system), "");                        // nothing there
}

// The console and a ttyS with no UART are refused before anything opens them; only ttyS
// nodes are asked for their UART.
TEST_F(PortNames, ConsoleAndUartLessTtySAreRefused) {
    struct Case {
        const char* what;
        const char* kernelName;
        bool usb;
        const char* console;
        // The console is checked before the UART. A console may sit anywhere in the
        // space-separated list, Unknown refuses nothing, and only plain ttyS names are probed.
        std::optional<TSioUartPresence> uart;  // the probe's answer, nothing: must not be asked
        TSioPortRefusal expected;
    } cases[] = {
        {"UART answers", "ttyS3", false, "tty0", TSioUartPresence::Present, TSioPortRefusal::None},
        {"no UART", "ttyS3", false, "tty0", TSioUartPresence::Absent, TSioPortRefusal::NoUart},
        {"driver cannot tell", "ttyS3", false, "", TSioUartPresence::Unknown, TSioPortRefusal::None},
        {"console, first", "ttyS3", false, "ttyS3 tty0", std::nullopt, TSioPortRefusal::Console},
        {"console, second", "ttyS3", false, "tty0 ttyS3", std::nullopt, TSioPortRefusal::Console},
        {"other console", "ttyS3", false, "ttyS0 tty0", TSioUartPresence::Present, TSioPortRefusal::None},
        {"console on USB", "ttyUSB0", true, "ttyUSB0", std::nullopt, TSioPortRefusal::Console},
        {"USB never asked", "ttyUSB0", true, "", std::nullopt, TSioPortRefusal::None},
        {"ttySAC is no 8250", "ttySAC0", false, "", std::nullopt, TSioPortRefusal::None},
        {"/dev/console", "console", false, "ttyS0", std::nullopt, TSioPortRefusal::Console},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case builds its own machine, so one case's console setting cannot reach the next.
        WorkDir scratch;
        FakeSystem machine(scratch.path());
        Pty line;
        if (c.usb) machine.AddUsbTty(line.SlavePath(), c.kernelName, {"0403", "6001", "", "", ""});
        else machine.AddTty(line.SlavePath(), c.kernelName);
        // An empty console text leaves no console set.
        if (*c.console) machine.SetConsole(c.console);
        std::vector<std::string> asked;
        // The probe records every path it is asked about. It answers with the case's presence, or
        // Present for the cases that expect no call.
        TSioPortSystem sys{machine.DevRoot(), machine.SysRoot(), [&](const std::string& path) {
                               asked.push_back(path);
                               return c.uart.value_or(TSioUartPresence::Present);
                           }};
        // The fake /dev node linked to the pseudo-terminal is what PortRefusal gets.
        const std::string node = machine.LinkDev(c.kernelName, line.SlavePath());
        EXPECT_EQ(PortRefusal(node, sys), c.expected);
        // The probe is asked exactly once, for the node, when the case expects it, and otherwise
        // never.
        EXPECT_EQ(asked, c.uart ? std::vector<std::string>{node} : std::vector<std::string>{});
    }
}

TEST_F(PortNames, APseudoTerminalAnswersTheUartProbeWithUnknown) {
    Pty line;
    // A pseudo-terminal has no UART to report on.
    EXPECT_EQ(ProbeSerialUart(line.SlavePath()), TSioUartPresence::Unknown);
    // A path that does not exist also gives Unknown, not Absent.
    EXPECT_EQ(ProbeSerialUart((work.path() / "no-such-tty").string()), TSioUartPresence::Unknown);
}

}  // namespace
}  // namespace sio
