// crvuctl ports, end to end: the built program in a temporary working directory whose
// Ports/ links lead to pseudo-terminals, with --system-root pointing it at a fake /dev and
// sysfs so that it never probes a tty of this machine.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "support/FakeSystem.h"
#include "support/Pty.h"
#include "support/TempDir.h"
#include "tools/CrvuctlRunner.h"

namespace {

namespace fs = std::filesystem;
using crvu::test::FakeSystem;
using crvu::test::PortHolder;
using crvu::test::Pty;
using testing::HasSubstr;
using testing::Not;

class CrvuctlPorts : public ::testing::Test {
protected:
    // The work folder is made in the constructor, after dir exists, so every test starts with an
    // empty work folder inside its own TempDir.
    CrvuctlPorts() { fs::create_directories(work()); }

    fs::path work() const { return dir.path() / "work"; }

    crvu::test::CrvuctlOutcome run(std::vector<std::string> arguments,
                                   std::optional<crvu::test::RunAs> user = std::nullopt) const {
        // Every run is prefixed with ports and --system-root, so the program looks at the fake
        // /dev and sysfs. Help runs call RunCrvuctl directly to leave the prefix out.
        arguments.insert(arguments.begin(), {"ports", "--system-root", fake.Root().string()});
        return crvu::test::RunCrvuctl(work(), dir.path(), std::move(arguments), user);
    }

    static QJsonObject Json(const std::string& text) {
        return QJsonDocument::fromJson(QByteArray::fromStdString(text)).object();
    }

    crvu::test::TempDir dir;
    // fake's root is built from dir.path(), which only works because dir is declared, and so
    // constructed, first.
    FakeSystem fake{dir.path() / "machine"};
};

TEST_F(CrvuctlPorts, ListsAvailablePortsInOrderWithUseAndAdapterDetails) {
    Pty com5, com3;
    // Only com3 is registered with the fake system as a USB tty with a by-id link, so only it
    // carries adapter details.
    fake.AddUsbTty(com3.SlavePath(), "ttyUSB0", {"0403", "6001", "FTDI", "FT232R USB UART", "A1B2C3"});
    const std::string byId = fake.AddById("usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0", "ttyUSB0", com3.SlavePath());
    com5.LinkAsCom(work(), 5);
    com3.LinkAsCom(work(), 3);
    // COM4 is a dangling link; the expected output and the empty unavailable list show it is
    // skipped without any message.
    fs::create_symlink("/dev/pts/no-such-pty", work() / "Ports" / "COM4");
    // Holding com5's slave makes the program report COM5 as in use, with no adapter details.
    PortHolder holder(com5.SlavePath());

    const auto text = run({});
    EXPECT_EQ(text.exitCode, 0);
    EXPECT_EQ(text.err, "");
    // Lines come sorted by number (3, 5, 17) as tab-separated fields: name and path, then the
    // adapter description and by-id link when known.
    EXPECT_EQ(text.out, "COM3\tPorts/COM3\tFTDI FT232R USB UART, serial A1B2C3\t" + byId + "\n" +
                            "COM5\tPorts/COM5\tin use\n" +
                            // the same adapter again, as the fixed table names it
                            "COM17\t" + fake.DevRoot() + "/ttyUSB0\tFTDI FT232R USB UART, serial A1B2C3\t" +
                            byId + "\n");

    const auto json = run({"--json"});
    EXPECT_EQ(json.exitCode, 0);
    EXPECT_EQ(json.err, "");
    const QJsonArray ports = Json(json.out)["ports"].toArray();
    ASSERT_EQ(ports.size(), 3);
    const QJsonObject com3Json = ports[0].toObject();
    EXPECT_EQ(com3Json["number"].toInt(), 3);
    EXPECT_EQ(com3Json["name"].toString(), "COM3");
    EXPECT_EQ(com3Json["path"].toString(), "Ports/COM3");
    EXPECT_FALSE(com3Json["inUse"].toBool());
    const QJsonObject usb = com3Json["usb"].toObject();
    EXPECT_EQ(usb["manufacturer"].toString(), "FTDI");
    EXPECT_EQ(usb["product"].toString(), "FT232R USB UART");
    EXPECT_EQ(usb["serialNumber"].toString(), "A1B2C3");
    EXPECT_EQ(usb["vendorId"].toString(), "0403");
    EXPECT_EQ(usb["productId"].toString(), "6001");
    EXPECT_EQ(usb["byId"].toString().toStdString(), byId);
    EXPECT_EQ(ports[1].toObject()["name"].toString(), "COM5");
    EXPECT_TRUE(ports[1].toObject()["inUse"].toBool());
    EXPECT_FALSE(ports[1].toObject().contains("usb"));
    EXPECT_EQ(ports[2].toObject()["number"].toInt(), 17);
    EXPECT_TRUE(Json(json.out)["unavailable"].toArray().isEmpty());
}

TEST_F(CrvuctlPorts, NoPortIsNoFailureAndSaysHowToLinkOne) {
    Pty com50;
    com50.LinkAsCom(work(), 50);  // beyond the scan
    // Both output forms are checked. With no port found the program still exits 0, and stderr
    // carries exactly one line with an ln -s hint naming Ports/COM1. stdout is empty in text mode
    // and holds an empty ports array in JSON.
    for (const auto& arguments : {std::vector<std::string>{}, std::vector<std::string>{"--json"}}) {
        const auto outcome = run(arguments);
        EXPECT_EQ(outcome.exitCode, 0);
        EXPECT_THAT(outcome.err, HasSubstr("no available serial port found"));
        EXPECT_THAT(outcome.err, HasSubstr("ln -s "));
        EXPECT_THAT(outcome.err, HasSubstr(" Ports/COM1\n"));
        EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1);
        if (arguments.empty()) EXPECT_EQ(outcome.out, "");
        else EXPECT_TRUE(Json(outcome.out)["ports"].toArray().isEmpty());
    }
}

// A plain user who may not open the device learns which port, why, and which group to join.
TEST_F(CrvuctlPorts, PermissionDeniedNamesThePortAndTheGroup) {
    // Only root can switch to another user in RunCrvuctl, so elsewhere the test is skipped.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the program as another user";
    Pty line;  // the slave belongs to root, mode 0620: no one else may open it
    line.LinkAsCom(work(), 2);
    // The scratch folder is opened to others so the other user can reach the copy of the program
    // that RunCrvuctl places there.
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
    struct stat info {};
    ASSERT_EQ(::stat(line.SlavePath().c_str(), &info), 0);

    // A refused port is not a failure: the run exits 0, and the message names the port, path,
    // reason and owning group. The usual no-port line still follows.
    const auto text = run({}, crvu::test::RunAs{65534, 65534});
    EXPECT_EQ(text.exitCode, 0);
    EXPECT_EQ(text.out, "");
    EXPECT_THAT(text.err, HasSubstr("crvuctl ports: COM2: Cannot open Ports/COM2: Permission denied"));
    EXPECT_THAT(text.err, HasSubstr("the device belongs to group \""));
    EXPECT_THAT(text.err, HasSubstr("no available serial port found"));

    const auto json = run({"--json"}, crvu::test::RunAs{65534, 65534});
    // JSON lists the refused port under unavailable, with its name and message.
    const QJsonArray unavailable = Json(json.out)["unavailable"].toArray();
    ASSERT_EQ(unavailable.size(), 1);
    EXPECT_EQ(unavailable[0].toObject()["name"].toString(), "COM2");
    EXPECT_THAT(unavailable[0].toObject()["message"].toString().toStdString(), HasSubstr("Permission denied"));
}

TEST_F(CrvuctlPorts, HelpAndUsage) {
    // ports --help is run without the fixture's prefix. Its text shows the output format and an ln
    // -s example, and keeps --system-root out of sight.
    const auto help = crvu::test::RunCrvuctl(work(), dir.path(), {"ports", "--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_THAT(help.out, HasSubstr("COMn<TAB>device path"));
    EXPECT_THAT(help.out, HasSubstr("ln -s /dev/serial/by-id/"));
    EXPECT_THAT(help.out, HasSubstr("--json"));
    EXPECT_THAT(help.out, Not(HasSubstr("system-root")));

    // Through run, COM1 comes after the prefix, and ports takes no positional argument, so it is a
    // usage error with exit 2.
    const auto extra = run({"COM1"});
    EXPECT_EQ(extra.exitCode, 2);
    EXPECT_THAT(extra.err, HasSubstr("unexpected argument 'COM1'"));

    const auto list = crvu::test::RunCrvuctl(work(), dir.path(), {"--help"});
    EXPECT_THAT(list.out, HasSubstr("ports"));
}

}  // namespace
