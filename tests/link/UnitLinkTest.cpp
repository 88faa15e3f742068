// The link's port on pseudo-terminals linked as Ports/COMn: the start-up scan and open,
// going on without a port, choosing one later, and an exchange through the real engine.
#include "link/UnitLink.h"

#include <gtest/gtest.h>

#include "link/UnitExchange.h"
#include "serial/SioNotify.h"
#include "serial/SioSelCom.h"
#include "support/Pty.h"
#include "support/RecordingUi.h"
#include "support/TempDir.h"

namespace crvu {
namespace {

using test::WorkDir;

// Wraps the serial layer's port-availability check as the probe UnitLink scans with, so these
// tests see exactly the pseudo-terminals they linked into the work directory.
PortProbe RealProbe() {
    return [](std::uint32_t n) { return sio::IsPortAvailable(n); };
}

// Holds the result the exchange closed its dialog with; it stays None until closeDialog is called,
// and the transfer test polls for that change.
struct ClosingListener : ExchangeListener {
    ModalResult closed = ModalResult::None;
    void closeDialog(ModalResult result) override { closed = result; }
};

// The ports are linked out of order (5, then 3), yet the list comes back sorted and COM3 is the
// one taken. Nothing is open until openAtStartup runs, and choosing another listed port by its
// exact name leaves the link open on that port.
TEST(UnitLink, ScanOpensTheFirstPortAndListsThemAll) {
    WorkDir dir;
    test::Pty com5, com3;
    com5.LinkAsCom(dir.path(), 5);
    com3.LinkAsCom(dir.path(), 3);
    UnitLink link(RealProbe());
    EXPECT_EQ(link.portNames(), (std::vector<std::string>{"COM3", "COM5"}));
    EXPECT_EQ(link.portName(), "COM3");
    EXPECT_FALSE(link.isOpen());
    EXPECT_EQ(link.openAtStartup(), std::nullopt);
    EXPECT_TRUE(link.isOpen());

    EXPECT_FALSE(link.choosePort("com5"));  // letter case counts: nothing changes
    EXPECT_EQ(link.portName(), "COM3");
    EXPECT_TRUE(link.choosePort("COM5"));
    EXPECT_EQ(link.portName(), "COM5");
    EXPECT_TRUE(link.isOpen());
}

// With no port linked, openAtStartup returns a failure message instead of stopping the tool, and
// the link stays closed until choosePort opens a port that appeared afterwards.
TEST(UnitLink, WithoutAPortTheToolGoesOnAndOpensOneWhenChosen) {
    WorkDir dir;
    UnitLink link(RealProbe());
    EXPECT_TRUE(link.portNames().empty());
    const std::optional<std::string> failure = link.openAtStartup();  // no hook: no port chosen
    ASSERT_TRUE(failure.has_value());
    EXPECT_FALSE(link.isOpen());

    test::Pty pty;
    pty.LinkAsCom(dir.path(), 2);
    EXPECT_TRUE(link.choosePort("COM2"));  // a port not listed at start-up is accepted
    EXPECT_TRUE(link.isOpen());
}

// A whole report through the real engine: the exchange sends "U\r", the unit answers with one
// report line, the exchange acknowledges it with "OK\r", and the unit's "~\r" end line closes the
// dialog with Ok and is acknowledged in turn.
TEST(UnitLink, ReportTransferThroughTheEngine) {
    WorkDir dir;
    test::Pty unit;
    unit.LinkAsCom(dir.path(), 1);
    unit.HoldSlaveOpen();
    UnitLink link(RealProbe());
    ASSERT_EQ(link.openAtStartup(), std::nullopt);
    test::RecordingUi ui;
    ClosingListener listener;
    UnitExchange exchange(link, ui, listener);
    // The link is declared before the exchange, so it outlives it; the detach at the end keeps the
    // link from pointing at the destroyed exchange.
    link.attach(&exchange);

    exchange.showForReport();
    exchange.start();
    EXPECT_EQ(unit.Receive(2), "U\r");
    unit.Send("TEST REPORT\r");
    // Each wait pumps the serial layer until the condition holds or the 5000 limit runs out; a
    // false result fails the assertion instead of hanging the test.
    auto pumpUntil = [](const std::function<bool()>& done) { return sio::WaitPumping(done, 5000); };
    ASSERT_TRUE(pumpUntil([&] { return exchange.report().size() == 1; }));
    EXPECT_EQ(unit.Receive(3), "OK\r");
    unit.Send("~\r");
    // Waiting for finalAckPending to clear as well ensures the end line's acknowledgement has been
    // written before Receive looks for it below.
    ASSERT_TRUE(pumpUntil([&] { return listener.closed != ModalResult::None && !exchange.finalAckPending(); }));
    EXPECT_EQ(listener.closed, ModalResult::Ok);
    EXPECT_EQ(exchange.report(), (std::vector<std::string>{"TEST REPORT"}));
    EXPECT_EQ(unit.Receive(3), "OK\r");  // the end line's acknowledgement
    // The serial layer writes its log into the working directory the test set up.
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "SIO.LOG"));
    link.attach(nullptr);
}

}  // namespace
}  // namespace crvu
