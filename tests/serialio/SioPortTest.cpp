// The port component on pseudo-terminals linked as Ports/COMn: opening and closing, a port
// change, the dispatch log at close, closing from inside a handler and opening again, a port
// held by another program, and how events reach the owning thread.
#include "serial/SioPort.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "serial/SioPosix.h"
#include "serialio/DispatcherHarness.h"
#include "support/Pty.h"
#include "support/TempDir.h"

namespace sio {
namespace {

using Clock = std::chrono::steady_clock;
using testing::HasSubstr;

// Two units on COM3 and COM5 of a working directory; the test thread owns the port.
class PortPtyTest : public ::testing::Test {
protected:
    // Links the two pseudo-terminals as Ports/COM3 and Ports/COM5 in the directory, and picks COM3
    // before any open.
    PortPtyTest() {
        Com3.LinkAsCom(Dir.path(), 3);
        Com5.LinkAsCom(Dir.path(), 5);
        Com3.HoldSlaveOpen();
        Com5.HoldSlaveOpen();
        Port.SetComNumber(3);
    }
    // The hooks are global, so they are cleared to keep them from reaching the next test.
    ~PortPtyTest() override {
        SetComSelectHook(nullptr);
        SetEventExceptionHook(nullptr);
    }
    // Waits up to timeout_ms, 10 s by default, for done to hold.
    bool WaitFor(const std::function<bool()>& done, std::uint32_t timeout_ms = 10000) {
        return WaitPumping(done, timeout_ms);
    }

    crvu::test::WorkDir Dir;
    crvu::test::Pty Com3;
    crvu::test::Pty Com5;
    TSioComPort Port;  // last: closed before the lines go
};

TEST_F(PortPtyTest, OpensTheLinkedDeviceUnderItsComName) {
    Port.SetOpen(true);
    ASSERT_TRUE(Port.Open());
    // The dispatcher is named after the COM number, not after the linked path.
    EXPECT_EQ(Port.GetDispatcher()->DeviceName(), "COM3");
    Port.PutString("hello");
    EXPECT_EQ(Com3.Receive(5), "hello");
    std::string got;
    // Each avail event reads exactly the count of characters reported.
    Port.SetOnTriggerAvail([&](TSioCustomComPort& cp, std::uint16_t count) {
        for (std::uint16_t i = 0; i < count; ++i) got.push_back(cp.GetChar());
    });
    Com3.Send("world");
    // The handler runs on this thread while WaitFor is waiting.
    EXPECT_TRUE(WaitFor([&] { return got == "world"; }));
    Port.SetOpen(false);
    EXPECT_FALSE(Port.Open());
    // The dispatching thread may still be finishing that delivery: the close then ends
    // through the owner's queue.
    EXPECT_TRUE(WaitFor([&] { return Port.PortState() == TPortState::Closed; }));
    // The dispatcher is gone once the close has ended.
    EXPECT_EQ(Port.GetDispatcher(), nullptr);
}

TEST_F(PortPtyTest, APortChangeKeepsEveryTriggerHandleAndTheLogState) {
    Port.SetOpen(true);
    // Logging is switched on before the change, so the close of COM3 has a log to write.
    Port.SetLogging(tlOn);
    const std::uint16_t ok = Port.AddDataTrigger("OK", false);
    const std::uint16_t timer = Port.AddTimerTrigger();
    const std::uint16_t status = Port.AddStatusTrigger(stOutSent);
    std::vector<std::uint16_t> data;
    Port.SetOnTriggerData([&](TSioCustomComPort&, std::uint16_t h) { data.push_back(h); });

    // Changing the number of an open port closes COM3 and opens COM5.
    Port.SetComNumber(5);
    ASSERT_TRUE(Port.Open());
    EXPECT_EQ(Port.GetDispatcher()->DeviceName(), "COM5");
    EXPECT_EQ(Port.Logging(), tlOn);
    EXPECT_TRUE(Port.GetDispatcher()->LoggingOn());
    EXPECT_FALSE(Dir.read("SIO.LOG").empty());  // the close wrote the log of COM3
    for (std::uint16_t h : {ok, timer, status}) {
        TTriggerType type = ttNone;
        // Each handle is still found after the change, which shows the triggers were carried over.
        EXPECT_EQ(Port.GetDispatcher()->FindTriggerFromHandle(h, false, type), 0) << h;
    }
    EXPECT_NO_THROW(Port.SetTimerTrigger(timer, 100, true));
    EXPECT_NO_THROW(Port.SetStatusTrigger(status, 0, true));
    // The "OK" trigger fires on COM5 under its old handle.
    Com5.Send("OK");
    EXPECT_TRUE(WaitFor([&] { return !data.empty(); }));
    EXPECT_EQ(data, std::vector<std::uint16_t>{ok});
}

TEST_F(PortPtyTest, ClosingWritesTheDispatchLogOnlyWhenItRecords) {
    for (const TTraceLogState state : {tlOn, tlOff}) {
        SCOPED_TRACE(state);
        // Removes the log left by the previous round.
        std::filesystem::remove(Dir.path() / "SIO.LOG");
        Port.SetLogging(state);
        Port.SetOpen(true);
        Port.PutString("ping");
        EXPECT_EQ(Com3.Receive(4), "ping");
        Port.SetOpen(false);
        // A close always leaves logging off.
        EXPECT_EQ(Port.Logging(), tlOff);
        const std::string log = Dir.read("SIO.LOG");
        // The written log names COM3 in its header.
        if (state == tlOn) EXPECT_THAT(log, HasSubstr("COM3"));
        else EXPECT_FALSE(std::filesystem::exists(Dir.path() / "SIO.LOG"));
    }
}

TEST_F(PortPtyTest, ClosingInsideAHandlerGivesNeutralResultsAndAReopenFollowsTheClose) {
    Port.SetOpen(true);
    const std::uint16_t ok = Port.AddDataTrigger("OK", false);
    int calls = 0;
    char read = 'x';
    bool closingSeen = false;
    bool reopenRequested = false;
    Port.SetOnTriggerData([&](TSioCustomComPort& cp, std::uint16_t) {
        // Only the first call acts; later calls return at once.
        if (++calls > 1) return;
        cp.SetOpen(false);
        // Inside the handler, the requested close is still pending.
        closingSeen = cp.PortState() == TPortState::Closing;
        read = cp.GetChar();  // no exception, the character 0
        cp.SetOpen(true);     // opens once the close has finished
        reopenRequested = cp.ReopenRequested();
    });
    Com3.Send("OK");
    ASSERT_TRUE(WaitFor([&] { return calls == 1; }));
    EXPECT_TRUE(closingSeen);
    EXPECT_EQ(read, '\0');
    EXPECT_TRUE(reopenRequested);
    // The close ends and the requested open follows.
    ASSERT_TRUE(WaitFor([&] { return Port.PortState() == TPortState::Open; }));
    EXPECT_TRUE(Port.Open());
    // The reopen request is cleared once the port is open again.
    EXPECT_FALSE(Port.ReopenRequested());
    Com3.Send("OK");  // the trigger came back with the reopen
    EXPECT_TRUE(WaitFor([&] { return calls == 2; }));
    (void)ok;
}

TEST_F(PortPtyTest, APortHeldByAnotherProgramRaisesAlreadyOpen) {
    const int other = ::open(Com3.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    // An exclusive flock on another descriptor for the same device makes the port's open fail with
    // EAlreadyOpen.
    ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
    try {
        Port.SetOpen(true);
        ADD_FAILURE() << "opened";
    } catch (const EAlreadyOpen& e) {
        EXPECT_EQ(e.ErrorCode(), ecAlreadyOpen);
    }
    // A failed open leaves the port closed and without a dispatcher.
    EXPECT_FALSE(Port.Open());
    EXPECT_EQ(Port.GetDispatcher(), nullptr);
    ::close(other);
    // Once the other descriptor is closed, the open succeeds.
    Port.SetOpen(true);
    EXPECT_TRUE(Port.Open());
}

TEST_F(PortPtyTest, AMissingPortRaisesBadIdAndNoPortAsksTheSelectHook) {
    Port.SetComNumber(49);  // only through Ports/, and not linked
    try {
        Port.SetOpen(true);
        ADD_FAILURE() << "opened";
    } catch (const EBadId& e) {
        EXPECT_EQ(e.ErrorCode(), ecBadId);
    }
    // Number 0 means no port: the open asks the select hook once and uses its answer as the
    // number.
    Port.SetComNumber(0);
    int asked = 0;
    SetComSelectHook([&]() -> std::optional<std::uint16_t> {
        ++asked;
        return 5;
    });
    Port.SetOpen(true);
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(Port.ComNumber(), 5);
    Port.PutChar('!');
    EXPECT_EQ(Com5.Receive(1), "!");
}

TEST_F(PortPtyTest, AStringWaitReadsUntilOneOfItsTextsHasCome) {
    Port.SetOpen(true);
    Com3.Send("noise ERR\r");
    // Returns 2, the position counted from 1 of the text that came.
    EXPECT_EQ(Port.WaitForMultiString({"OK", "ERR"}, 36, false), 2);
    EXPECT_FALSE(Port.WaitForString("OK", 2, false));  // nothing more comes: a time-out
    Com3.Send("ok");
    // The last argument set ignores case, so "ok" matches "OK".
    EXPECT_TRUE(Port.WaitForString("OK", 36, true));
}

// Refuses to open every device with EACCES, as a device of a group the user is not in.
class TDeniedSys : public SysCalls {
public:
    // Every open fails with EACCES.
    int Open(const char*, int) override {
        errno = EACCES;
        return -1;
    }
    // Gives a fixed group name, so the error message can name it.
    std::string GroupName(unsigned int) override { return "dialout"; }
};

TEST_F(PortPtyTest, PermissionDeniedNamesTheDeviceAndItsGroup) {
    TDeniedSys denied;
    // The factory makes the port build its dispatcher on the denied system calls.
    Port.SetDispatcherFactory([&](TSioCustomComPort& cp) {
        return std::make_unique<TSioPosixDispatcher>(&cp, denied);
    });
    try {
        Port.SetOpen(true);
        ADD_FAILURE() << "opened";
    } catch (const EInOutError& e) {
        // 13 is EACCES on Linux.
        EXPECT_EQ(e.ErrorCode(), 13);
        EXPECT_THAT(e.what(), HasSubstr("Ports/COM3"));
        EXPECT_THAT(e.what(), HasSubstr("dialout"));
    }
    EXPECT_FALSE(Port.Open());
}

TEST_F(PortPtyTest, EventsArriveOnTheOwningThreadInOrderOneAtATime) {
    Port.SetOpen(true);
    const std::uint16_t a = Port.AddDataTrigger("<a>", false);
    const std::uint16_t b = Port.AddDataTrigger("<b>", false);
    const std::uint16_t c = Port.AddDataTrigger("<c>", false);
    const auto owner = std::this_thread::get_id();
    std::vector<std::uint16_t> order;
    int inside = 0;
    int mostInside = 0;
    bool foreignThread = false;
    Port.SetOnTriggerData([&](TSioCustomComPort& cp, std::uint16_t h) {
        // inside counts how deep handlers are nested; a value above 1 would mean a handler started
        // inside another.
        mostInside = std::max(mostInside, ++inside);
        foreignThread = foreignThread || std::this_thread::get_id() != owner;
        order.push_back(h);
        cp.CharReady();  // handlers use the port meanwhile
        --inside;
    });
    std::vector<std::uint16_t> expected;
    std::string sent;
    for (int i = 0; i < 50; ++i) {
        // The handles cycle a, b, c across the 50 events.
        const std::uint16_t h = i % 3 == 0 ? a : i % 3 == 1 ? b : c;
        sent += h == a ? "<a>" : h == b ? "<b>" : "<c>";
        expected.push_back(h);
    }
    std::thread unit([&] {
        // Sends from another thread in 9-byte pieces, three whole markers each, while the test
        // thread waits.
        for (std::size_t i = 0; i < sent.size(); i += 9) Com3.Send(sent.substr(i, 9));
    });
    EXPECT_TRUE(WaitFor([&] { return order.size() >= expected.size(); }));
    unit.join();
    // The events come in the order the markers were sent, none nested and none on another thread.
    EXPECT_EQ(order, expected);
    EXPECT_EQ(mostInside, 1);
    EXPECT_FALSE(foreignThread);
}

TEST_F(PortPtyTest, AHandlerThatBlocksStallsTheEngineNoLongerThanTheSendLimit) {
    Port.SetOpen(true);
    Port.AddDataTrigger("OK", false);
    // The engine is cast down so its pass count can be read.
    auto* engine = dynamic_cast<TSioPosixDispatcher*>(Port.GetDispatcher());
    ASSERT_NE(engine, nullptr);
    std::mutex m;
    std::condition_variable cv;
    bool entered = false;
    bool release = false;
    long long stalledMs = -1;
    // Waits for the handler to block, then measures how long the pass count stays the same, up to
    // 8 s, and then lets the handler go.
    std::thread observer([&] {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return entered; });
        const auto start = Clock::now();
        // The count of passes at the moment the handler blocked.
        const std::uint64_t passes = engine->DispatchPassCount();
        lock.unlock();
        // The dispatching thread ends its stuck pass once the send has timed out.
        while (engine->DispatchPassCount() == passes &&
               Clock::now() - start < std::chrono::seconds(8))
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        lock.lock();
        stalledMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        release = true;
        cv.notify_all();
    });
    int handled = 0;
    // Only the first call blocks; it holds the dispatch until the observer releases it.
    Port.SetOnTriggerData([&](TSioCustomComPort&, std::uint16_t) {
        std::unique_lock lock(m);
        ++handled;
        if (handled > 1) return;
        entered = true;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });  // the owner is busy elsewhere
    });
    Com3.Send("OK");
    ASSERT_TRUE(WaitFor([&] { return handled == 1; }));
    observer.join();
    // The stuck pass ended between 2.8 s and 4.5 s after the handler blocked.
    EXPECT_GE(stalledMs, 2800);
    EXPECT_LT(stalledMs, 3000 + 1500);
    Com3.Send("OK");  // the engine goes on
    EXPECT_TRUE(WaitFor([&] { return handled == 2; }));
}

}  // namespace
}  // namespace sio
