// Port availability and the list of available ports, on pseudo-terminals linked as
// Ports/COMn in a working directory; the fixed table points at an empty fake /dev, so no
// tty of the machine is reached.
#include "serial/SioSelCom.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "support/FakeSystem.h"
#include "support/Pty.h"
#include "support/TempDir.h"

namespace sio {
namespace {

using crvu::test::FakeSystem;
using crvu::test::PortHolder;
using crvu::test::Pty;
using crvu::test::WorkDir;
using testing::HasSubstr;

class PortChoice : public ::testing::Test {
protected:
    WorkDir work;
    FakeSystem fake{work.path() / "machine"};
    TSioPortSystem system{fake.DevRoot(), fake.SysRoot(), nullptr, nullptr};

    std::vector<std::uint32_t> Numbers(const std::vector<TSioPortProbe>& ports) {
        std::vector<std::uint32_t> numbers;
        for (const auto& p : ports) numbers.push_back(p.Number);
        return numbers;
    }
};

TEST_F(PortChoice, TheScanFindsCom3AndCom5InOrder) {
    Pty com5, com3;  // made in the other order: the scan orders by number
    com5.LinkAsCom(work.path(), 5);
    com3.LinkAsCom(work.path(), 3);
    const auto ports = ListAvailablePorts(kScanFirstPort, kScanLastPort, system);
    ASSERT_EQ(Numbers(ports), (std::vector<std::uint32_t>{3, 5}));
    EXPECT_EQ(ports[0].Name, "COM3");
    EXPECT_EQ(ports[0].DevicePath, "Ports/COM3");
    EXPECT_EQ(ports[0].State, TSioPortState::Free);
    EXPECT_FALSE(ports[0].InUse());
    EXPECT_EQ(ports[1].Name, "COM5");
    EXPECT_TRUE(IsPortAvailable(3, system));
    EXPECT_FALSE(IsPortAvailable(4, system));
    // Probing sends nothing, and closes the port again: it can be opened and held at once.
    EXPECT_EQ(com3.Receive(1, 20), "");
    PortHolder holder("Ports/COM3");
}

TEST_F(PortChoice, APortHeldByAnotherProgramIsAvailableAndInUse) {
    Pty held, free;
    held.LinkAsCom(work.path(), 2);
    free.LinkAsCom(work.path(), 7);
    PortHolder holder(held.SlavePath());
    const auto ports = ListAvailablePorts(1, 49, system);
    ASSERT_EQ(Numbers(ports), (std::vector<std::uint32_t>{2, 7}));
    EXPECT_TRUE(ports[0].InUse());
    EXPECT_EQ(ports[0].State, TSioPortState::InUse);
    EXPECT_EQ(ports[0].Error, 5);
    EXPECT_THAT(ports[0].ErrorText, HasSubstr("in use"));
    EXPECT_FALSE(ports[1].InUse());
    EXPECT_TRUE(IsPortAvailable(2, system));
}

TEST_F(PortChoice, MissingPortsAndPortZeroAreNotAvailable) {
    Pty line;
    line.LinkAsCom(work.path(), 0);  // a link cannot make a port 0
    std::filesystem::create_directories(work.path() / "Ports");
    std::filesystem::create_symlink("/dev/pts/no-such-pty", work.path() / "Ports" / "COM6");
    for (std::uint32_t n : {0u, 6u, 8u, 49u, 50u}) {
        SCOPED_TRACE(n);
        const TSioPortProbe probe = ProbePort(n, system);
        EXPECT_FALSE(probe.Available());
        EXPECT_EQ(probe.State, TSioPortState::Missing);
        EXPECT_FALSE(IsPortAvailable(n, system));
    }
    EXPECT_EQ(ProbePort(6, system).Error, 2);  // the engine's "no such port"
    EXPECT_TRUE(ListAvailablePorts(0, 50, system).empty());
}

TEST_F(PortChoice, Com50OnlyThroughPortsAndOnlyInTheWiderRange) {
    Pty line;
    line.LinkAsCom(work.path(), 50);
    EXPECT_TRUE(ListAvailablePorts(kScanFirstPort, kScanLastPort, system).empty());
    EXPECT_EQ(Numbers(ListAvailablePorts(kScanFirstPort, kReselectLastPort, system)),
              (std::vector<std::uint32_t>{50}));
}

// The fixed table finds devices in /dev; the console and a ttyS without UART are skipped, and
// the console is not even opened (its settings stay as its users left them).
TEST_F(PortChoice, FixedTableSkipsTheConsoleAndUartLessPorts) {
    Pty console, empty, uart, usb;
    fake.AddTty(console.SlavePath(), "ttyS0");
    fake.AddTty(empty.SlavePath(), "ttyS1");
    fake.AddTty(uart.SlavePath(), "ttyS2");
    fake.AddUsbTty(usb.SlavePath(), "ttyUSB0", {"0403", "6001", "FTDI", "FT232R", "A1"});
    fake.SetConsole("tty0 ttyS0");
    fake.LinkDev("ttyS0", console.SlavePath());
    fake.LinkDev("ttyS1", empty.SlavePath());
    fake.LinkDev("ttyS2", uart.SlavePath());
    fake.LinkDev("ttyUSB0", usb.SlavePath());
    system.ProbeUart = [&](const std::string& path) {
        return path == fake.DevRoot() + "/ttyS1" ? TSioUartPresence::Absent : TSioUartPresence::Present;
    };
    const int consoleFd = ::open(console.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(consoleFd, 0);
    termios before{};
    ASSERT_EQ(::tcgetattr(consoleFd, &before), 0);
    ASSERT_TRUE(before.c_lflag & ECHO);  // a fresh pty is cooked; an open as a port makes it raw

    const auto ports = ListAvailablePorts(1, 49, system);
    ASSERT_EQ(Numbers(ports), (std::vector<std::uint32_t>{3, 17}));
    EXPECT_EQ(ports[0].DevicePath, fake.DevRoot() + "/ttyS2");
    EXPECT_EQ(ports[1].DevicePath, fake.DevRoot() + "/ttyUSB0");
    EXPECT_EQ(ProbePort(1, system).Refusal, TSioPortRefusal::Console);
    EXPECT_EQ(ProbePort(2, system).Refusal, TSioPortRefusal::NoUart);

    termios after{};
    ASSERT_EQ(::tcgetattr(consoleFd, &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    ::close(consoleFd);
}

// Denied for want of permission: not available (it cannot be opened), and the reason, with
// the group to join, reaches whoever lists the ports.
class DeniedSys : public SysCalls {
public:
    int Open(const char* path, int flags) override {
        if (std::string(path) != "Ports/COM9") return SysCalls::Open(path, flags);
        errno = EACCES;
        return -1;
    }
    int Stat(const char* path, struct stat* info) override { return SysCalls::Stat(path, info); }
    std::string GroupName(unsigned int) override { return "dialout"; }
};

TEST_F(PortChoice, PermissionDeniedIsAFailureThatNamesTheGroup) {
    Pty line;
    line.LinkAsCom(work.path(), 9);
    DeniedSys denied;
    system.Sys = &denied;
    std::vector<TSioPortProbe> failures;
    EXPECT_TRUE(ListAvailablePorts(1, 49, system, &failures).empty());
    ASSERT_EQ(Numbers(failures), (std::vector<std::uint32_t>{9}));
    EXPECT_EQ(failures[0].State, TSioPortState::Failed);
    EXPECT_EQ(failures[0].Error, 13);
    EXPECT_THAT(failures[0].ErrorText, HasSubstr("Permission denied"));
    EXPECT_THAT(failures[0].ErrorText, HasSubstr("group \"dialout\""));
    EXPECT_THAT(failures[0].ErrorText, HasSubstr("Ports/COM9"));
    EXPECT_FALSE(IsPortAvailable(9, system));
}

}  // namespace
}  // namespace sio
