// The POSIX dispatcher with its three threads on real pseudo-terminals: the test thread owns
// the notification window and plays the unit on the master.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>

#include "serialio/DispatcherHarness.h"

namespace sio {
namespace {

using test::OpenDescriptors;
using test::ProcessThreads;
using test::ThreadBaseline;
using test::TDispatcherHarness;
using test::TGatedSys;
using testing::HasSubstr;
using Clock = std::chrono::steady_clock;

// ---- Opening ---------------------------------------------------------------------------

// A device whose open is refused for want of permission; it belongs to group 20.
class DeniedSys : public SysCalls {
public:
    int Open(const char*, int) override {
        errno = EACCES;
        return -1;
    }
    int Stat(const char*, struct stat* info) override {
        *info = {};
        info->st_gid = 20;
        return 0;
    }
    std::string GroupName(unsigned int) override { return "dialout"; }
};

TEST(PosixDispatcherOpen, FailuresSpeakTheEnginesTermsAndStartNoThread) {
    crvu::test::Pty line;
    const int holder = ::open(line.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);  // another program has the port
    DeniedSys denied;
    struct Case {
        const char* what;
        std::string path;
        SysCalls* sys;
        int code;
        const char* text;
    } cases[] = {
        {"no such port", "/dev/pts/no-such-port", &SysCalls::System(), -2, "No such file"},
        {"in use", line.SlavePath(), &SysCalls::System(), -5, "in use"},
        {"permission denied", "/dev/ttyUSB9", &denied, -13, "group \"dialout\""},
    };
    const std::size_t threads = ThreadBaseline();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TSioPosixDispatcher d(nullptr, *c.sys);
        EXPECT_EQ(d.InitPort(c.path, 19200, 0, 8, 1, 4096, 4096, 0), c.code);
        EXPECT_THAT(d.LastDeviceErrorText(), HasSubstr(c.text));
        EXPECT_EQ(d.DeviceHandle(), -1);
        EXPECT_FALSE(d.DispatcherRunning());
        EXPECT_EQ(d.LiveThreadCount(), 0);
        EXPECT_EQ(ProcessThreads(), threads);
        EXPECT_FALSE(d.RingsAllocated());
    }
    EXPECT_THAT(SioLoadStr(-13), HasSubstr("Permission denied"));
    ::close(holder);
}

TEST(PosixDispatcherOpen, RunsThreeThreadsWithTheLineSettingsApplied) {
    TDispatcherHarness h;
    const std::size_t threads = ThreadBaseline();
    ASSERT_EQ(h.Open(), 0);
    EXPECT_TRUE(h.D.DispatcherRunning());
    EXPECT_EQ(h.D.LiveThreadCount(), 3);
    EXPECT_EQ(ProcessThreads(), threads + 3);
    std::uint32_t baud = 0, parity = 9, dataBits = 0, stopBits = 0;
    ASSERT_EQ(h.D.GetLine(baud, parity, dataBits, stopBits), 0);
    EXPECT_EQ(baud, 19200u);
    EXPECT_EQ(parity, 0u);
    EXPECT_EQ(dataBits, 8u);
    EXPECT_EQ(stopBits, 1u);
    EXPECT_EQ(TSioPosixDispatcher::DeviceLayer, dlPosix);
    try {
        h.D.StartDispatcher();
        ADD_FAILURE() << "a second start must be refused";
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "Dispatcher already started");
    }
    EXPECT_EQ(h.D.LiveThreadCount(), 3);
    h.D.DonePort();
    EXPECT_EQ(h.D.LiveThreadCount(), 0);
    EXPECT_FALSE(h.D.DispatcherRunning());
    EXPECT_EQ(ProcessThreads(), threads);
}

// ---- Traffic ---------------------------------------------------------------------------

TEST(PosixDispatcherTraffic, ReceivedBytesReachTheAvailAndDataTriggers) {
    TDispatcherHarness h;
    ASSERT_EQ(h.Open(), 0);
    const int ok = h.D.AddDataTrigger("OK", false);
    ASSERT_GT(ok, 0);

    h.Line.Send("xxOK");
    ASSERT_TRUE(h.WaitFor([&] { return h.Received.size() == 4; }));
    ASSERT_EQ(h.Notes.size(), 3u);
    EXPECT_EQ(h.Notes[0].Msg, MsgTriggerAvail);  // the bytes before the match first
    EXPECT_EQ(h.Notes[0].First, 2u);
    EXPECT_EQ(h.Notes[1].Msg, MsgTriggerData);
    EXPECT_EQ(h.Notes[1].First, static_cast<std::uint32_t>(ok));
    EXPECT_EQ(h.Notes[1].Second, static_cast<std::uint32_t>(h.D.PortIndex()) * 65536u + 2u);
    EXPECT_EQ(h.Notes[2].Msg, MsgTriggerAvail);
    EXPECT_EQ(h.Notes[2].First, 2u);
    EXPECT_EQ(h.Received, "xxOK");

    // A longer stream, in pieces as the line delivers them: nothing lost, every match seen.
    std::string stream;
    for (int i = 0; i < 200; ++i) stream += "line " + std::to_string(i) + " OK\r";
    h.Line.Send(stream);
    ASSERT_TRUE(h.WaitFor([&] { return h.Received.size() == 4 + stream.size(); }));
    EXPECT_EQ(h.Received, "xxOK" + stream);
    EXPECT_EQ(h.Count(MsgTriggerData), 201u);
    EXPECT_EQ(h.D.InBuffUsed(), 0u);
}

TEST(PosixDispatcherTraffic, WrittenBytesArriveInOrder) {
    TDispatcherHarness h;
    ASSERT_EQ(h.Open(256), 0);
    std::string sent;
    for (int i = 0; i < 300; ++i) {
        const std::string line = ":10" + std::to_string(1000 + i) + "00000102030405060708090A0B0C0D0E0F\r";
        // The ring is small: wait for the writing thread to make room, as a caller must.
        ASSERT_TRUE(h.WaitFor([&] { return h.D.OutBuffFree() >= line.size(); }));
        ASSERT_EQ(h.D.PutString(line), 0);
        sent += line;
    }
    EXPECT_EQ(h.Line.Receive(sent.size()), sent);
    EXPECT_TRUE(h.WaitFor([&] { return h.D.OutBuffUsed() == 0; }));
}

TEST(PosixDispatcherTraffic, AWrappedBlockIsWrittenInOnePieceAfterTheRingIsRearranged) {
    TGatedSys sys;
    TDispatcherHarness h(sys);
    ASSERT_EQ(h.Open(100), 0);
    sys.Allowance = 0;  // the transmitter is busy
    sys.GatedFd = h.D.DeviceHandle();

    ASSERT_EQ(h.D.PutString(std::string(60, 'A')), 0);
    ASSERT_TRUE(h.WaitFor([&] { return !sys.WriteSizes().empty(); }));  // tried, and refused
    sys.Allowance = 40;
    ASSERT_EQ(h.D.PutString(std::string(20, 'B')), 0);  // wakes the writer: 40 bytes go
    ASSERT_TRUE(h.WaitFor([&] { return h.D.OutBuffUsed() == 40; }));
    ASSERT_TRUE(h.WaitFor([&] { return sys.Allowance.load() == 0 && sys.WriteSizes().back() == 40u; }));

    // 50 more: 20 fit before the ring's end, 30 go to its start.
    ASSERT_EQ(h.D.PutString(std::string(50, 'C')), 0);
    ASSERT_TRUE(h.WaitFor([&] { return sys.WriteSizes().back() == 90u; }));  // one piece
    sys.Allowance = -1;
    ASSERT_EQ(h.D.PutString("D"), 0);
    const std::string expected = std::string(60, 'A') + std::string(20, 'B') + std::string(50, 'C') + "D";
    EXPECT_EQ(h.Line.Receive(expected.size()), expected);
}

TEST(PosixDispatcherTraffic, ATimerFiresOnAPassWithoutAnyTraffic) {
    TSioManualClock clock(55 * 1000);
    TSioClockOverride override(clock);
    TDispatcherHarness h;
    ASSERT_EQ(h.Open(), 0);
    const int timer = h.D.AddTimerTrigger();
    ASSERT_GT(timer, 0);
    ASSERT_EQ(h.D.SetTimerTrigger(static_cast<std::uint32_t>(timer), 2, true), 0);

    const std::uint64_t passes = h.D.DispatchPassCount();
    ASSERT_TRUE(h.WaitFor([&] { return h.D.DispatchPassCount() >= passes + 3; }));
    EXPECT_EQ(h.Count(MsgTriggerTimer), 0u);  // not expired: nothing yet

    clock.AdvanceMs(3 * 55);
    const auto advanced = Clock::now();
    ASSERT_TRUE(h.WaitFor([&] { return h.Count(MsgTriggerTimer) == 1; }));
    // The next pass comes within 50 ms; the bound leaves room for a loaded machine.
    EXPECT_LT(Clock::now() - advanced, std::chrono::milliseconds(1000));
    EXPECT_EQ(h.Notes.back().First, static_cast<std::uint32_t>(timer));
    const std::uint64_t later = h.D.DispatchPassCount();
    ASSERT_TRUE(h.WaitFor([&] { return h.D.DispatchPassCount() >= later + 3; }));
    EXPECT_EQ(h.Count(MsgTriggerTimer), 1u);  // one-shot
}

// ---- Closing ---------------------------------------------------------------------------

TEST(PosixDispatcherClose, FromInsideAnAvailHandler) {
    TDispatcherHarness h;
    ASSERT_EQ(h.Open(), 0);
    h.D.AddDataTrigger("OK", false);
    h.ReadAnnounced = false;
    int handleInHandler = 0;
    bool ringsInHandler = false;
    h.OnNote = [&](std::uint32_t msg, std::uint32_t, std::uint32_t) {
        if (msg != MsgTriggerAvail) return;
        h.D.DonePort();
        handleInHandler = h.D.DeviceHandle();
        ringsInHandler = h.D.RingsAllocated();
    };
    h.Line.Send("abcOK");
    ASSERT_TRUE(h.WaitFor([&] { return !h.Notes.empty(); }));
    EXPECT_EQ(handleInHandler, -1);  // the device is closed at once
    EXPECT_TRUE(ringsInHandler);     // the rings go when the handler has returned
    ASSERT_TRUE(h.WaitFor([&] { return h.D.LiveThreadCount() == 0; }));
    EXPECT_FALSE(h.D.RingsAllocated());
    EXPECT_FALSE(h.D.DispatcherRunning());
    ASSERT_EQ(h.Notes.size(), 1u);  // the data match of the same bytes is not delivered
    pollfd master{h.Line.MasterFd(), POLLIN, 0};
    EXPECT_EQ(::poll(&master, 1, 0), 1);
    EXPECT_TRUE(master.revents & POLLHUP);  // nobody has the slave open any more
}

TEST(PosixDispatcherClose, AReopenWaitsUntilACloseFromAHandlerHasFinished) {
    TDispatcherHarness h;
    h.Line.HoldSlaveOpen();
    ASSERT_EQ(h.Open(), 0);
    h.ReadAnnounced = false;
    int reopenInHandler = 0;
    h.OnNote = [&](std::uint32_t msg, std::uint32_t, std::uint32_t) {
        if (msg != MsgTriggerAvail) return;
        h.D.DonePort();
        // The dispatching thread is still in this delivery: opening now would start a second
        // set of threads beside it.
        reopenInHandler = h.D.InitPort(h.Line.SlavePath(), 19200, 0, 8, 1, 4096, 4096, 0);
    };
    h.Line.Send("x");
    ASSERT_TRUE(h.WaitFor([&] { return !h.Notes.empty(); }));
    EXPECT_EQ(reopenInHandler, ecAlreadyOpen);
    ASSERT_TRUE(h.WaitFor([&] { return !h.D.RunStillEnding(); }));
    h.OnNote = nullptr;
    h.ReadAnnounced = true;
    ASSERT_EQ(h.D.InitPort(h.Line.SlavePath(), 19200, 0, 8, 1, 4096, 4096, 0), 0);
    EXPECT_EQ(h.D.LiveThreadCount(), 3);
    h.D.ChangeLengthTrigger(1);  // an open starts with no triggers
    h.Line.Send("again");
    EXPECT_TRUE(h.WaitFor([&] { return h.Received == "again"; }));
}

TEST(PosixDispatcherClose, AbandonsQueuedOutputWithoutWaitingForIt) {
    TGatedSys sys;
    TDispatcherHarness h(sys);
    ASSERT_EQ(h.Open(), 0);
    sys.Allowance = 0;
    sys.GatedFd = h.D.DeviceHandle();
    ASSERT_EQ(h.D.PutString(std::string(100, 'Q')), 0);
    ASSERT_TRUE(h.WaitFor([&] { return !sys.WriteSizes().empty(); }));
    EXPECT_EQ(h.D.OutBuffUsed(), 100u);

    const auto start = Clock::now();
    h.D.DonePort();
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(2500));  // acknowledged, not timed out
    const std::size_t attempts = sys.WriteSizes().size();
    sys.Allowance = -1;
    EXPECT_EQ(h.D.LiveThreadCount(), 0);
    EXPECT_FALSE(h.D.RingsAllocated());
    EXPECT_EQ(sys.WriteSizes().size(), attempts);
    EXPECT_EQ(h.Line.Receive(1, 100), "");
}

TEST(PosixDispatcherClose, ThousandOpenCloseCyclesLeaveNoDescriptorAndNoThread) {
    crvu::test::Pty line;
    line.HoldSlaveOpen();
    const std::size_t fds = OpenDescriptors();
    const std::size_t threads = ThreadBaseline();
    for (int i = 0; i < 1000; ++i) {
        TSioPosixDispatcher d;
        ASSERT_EQ(d.InitPort(line.SlavePath(), 19200, 0, 8, 1, 4096, 4096, 0), 0) << "cycle " << i;
        if (i % 2 == 0) d.PutString("x");
        if (i % 3 == 0) d.DonePort();  // the others close as they are destroyed
    }
    EXPECT_EQ(OpenDescriptors(), fds);
    EXPECT_EQ(ProcessThreads(), threads);
}

TEST(PosixDispatcherClose, DestroyingWhileADeliveryWaitsForTheOwnerDoesNotDeadlock) {
    crvu::test::Pty line;
    TSioNotifyQueue queue;
    int delivered = 0;
    TSioNotifyWindow window(queue, [&](std::uint32_t, std::uint32_t, std::uint32_t) { ++delivered; });
    auto d = std::make_unique<TSioPosixDispatcher>();
    ASSERT_EQ(d->InitPort(line.SlavePath(), 19200, 0, 8, 1, 4096, 4096, 0), 0);
    d->RegisterWndTriggerHandler(window.Ref());
    d->UpdateHandlerFlags(fuEnablePort);
    d->ChangeLengthTrigger(1);
    line.Send("z");
    // Without running it: the dispatching thread now waits for this thread.
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (queue.PendingCount() == 0 && Clock::now() < deadline) WaitForCurrentThreadWork(100);
    ASSERT_EQ(queue.PendingCount(), 1u);

    d.reset();  // runs the pending notification while it waits for the threads
    EXPECT_EQ(delivered, 1);
}

// A handler on the dispatching thread that, while the stop is under way, needs GeneralLock.
struct TLockingHandler {
    TSioPosixDispatcher* D = nullptr;
    std::atomic<bool> Entered{false};
    std::atomic<bool> Done{false};
    void OnTrigger(std::uint32_t msg, std::uint32_t, std::uint32_t) {
        if (msg != MsgTriggerAvail || Entered.exchange(true)) return;
        WaitPumping([this] { return D->LiveThreadCount() <= 2; }, 10000);  // the stop has begun
        D->ChangeLengthTrigger(1);
        Done.store(true);
    }
};

TEST(PosixDispatcherClose, AStopDoesNotHoldTheLockThatTheDispatchingThreadNeeds) {
    crvu::test::Pty line;
    TSioPosixDispatcher d;
    TLockingHandler handler{&d};
    ASSERT_EQ(d.InitPort(line.SlavePath(), 19200, 0, 8, 1, 4096, 4096, 0), 0);
    d.RegisterEventTriggerHandler(MakeTriggerMethod<&TLockingHandler::OnTrigger>(&handler));
    d.ChangeLengthTrigger(1);
    line.Send("x");
    ASSERT_TRUE(WaitPumping([&] { return handler.Entered.load(); }, 10000));

    const auto start = Clock::now();
    d.StopDispatcher();
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1500));  // not given up on after 2 s
    EXPECT_TRUE(handler.Done.load());
    EXPECT_EQ(d.LiveThreadCount(), 0);
    d.DonePort();
    EXPECT_EQ(d.DeviceHandle(), -1);
}

}  // namespace
}  // namespace sio
