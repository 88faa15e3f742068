// How the dispatcher's threads hand work to each other: the events they block on, and the
// output that a handler on the dispatching thread writes (its writer is woken when the pass
// ends, and never left waiting behind another thread).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "serialio/DispatcherHarness.h"

namespace sio {
namespace {

using test::TDispatcherHarness;

TEST(SioThreadEvent, AutoResetIsConsumedByTheWaitThatSeesIt) {
    TSioThreadEvent event;
    EXPECT_FALSE(event.Wait(0));
    event.Set();
    event.Set();  // not counted: still one signal
    EXPECT_TRUE(event.Wait(0));
    EXPECT_FALSE(event.Wait(0));
    EXPECT_FALSE(event.Wait(20));  // a limited wait ends unsignalled

    event.Set();
    event.Reset();
    EXPECT_FALSE(event.Wait(0));
}

TEST(SioThreadEvent, ManualResetStaysSetUntilReset) {
    TSioThreadEvent event(true);
    event.Set();
    EXPECT_TRUE(event.Wait(0));
    EXPECT_TRUE(event.Wait(-1));
    event.Reset();
    EXPECT_FALSE(event.Wait(0));
}

TEST(SioThreadEvent, WakesBlockedWaitersAndLosesNoSignal) {
    // Two threads block without limit on one auto-reset event; two signals release both,
    // whichever of them wakes for which signal.
    TSioThreadEvent event;
    std::atomic<int> woken{0};
    std::thread first([&] { woken += event.Wait(-1); });
    std::thread second([&] { woken += event.Wait(-1); });
    while (!event.HasWaiter()) std::this_thread::yield();
    event.Set();
    while (woken.load() == 0) std::this_thread::yield();
    event.Set();
    first.join();
    second.join();
    EXPECT_EQ(woken.load(), 2);
    EXPECT_FALSE(event.Wait(0));

    // Many hand-overs back and forth, as the device-event and dispatching threads make them.
    TSioThreadEvent ping;
    TSioThreadEvent pong;
    constexpr int kRounds = 2000;
    std::thread peer([&] {
        for (int i = 0; i < kRounds; ++i) {
            ping.Wait(-1);
            pong.Set();
        }
    });
    for (int i = 0; i < kRounds; ++i) {
        ping.Set();
        ASSERT_TRUE(pong.Wait(10000));
    }
    peer.join();
}

// A method handler on the dispatching thread acknowledges what arrives.
struct TAcknowledger {
    TSioPosixDispatcher* D = nullptr;
    void OnTrigger(std::uint32_t msg, std::uint32_t count, std::uint32_t) {
        if (msg != MsgTriggerAvail) return;
        std::uint8_t c;
        for (std::uint32_t i = 0; i < count; ++i) D->GetChar(c);
        D->PutString("ACK\r");
    }
};

TEST(PosixHandOver, HandlerOutputGoesOutAsThePassEnds) {
    crvu::test::Pty line;
    TSioPosixDispatcher d;
    TAcknowledger ack{&d};
    ASSERT_EQ(d.InitPort(line.SlavePath(), 19200, 0, 8, 1, 4096, 4096, 0), 0);
    d.RegisterEventTriggerHandler(MakeTriggerMethod<&TAcknowledger::OnTrigger>(&ack));
    d.ChangeLengthTrigger(1);
    for (int i = 0; i < 50; ++i) {
        line.Send("x");
        ASSERT_EQ(line.Receive(4), "ACK\r") << "round " << i;
    }
    d.DonePort();
}

// A method handler that writes and then waits, on the dispatching thread, until its output
// has left the ring.
struct TDrainWatcher {
    TSioPosixDispatcher* D = nullptr;
    std::atomic<bool> Drained{false};
    void OnTrigger(std::uint32_t msg, std::uint32_t, std::uint32_t) {
        if (msg != MsgTriggerAvail || Drained.load()) return;
        D->PutString("ACK\r");
        Drained.store(WaitPumping([this] { return D->OutBuffUsed() == 0; }, 5000));
    }
};

TEST(PosixHandOver, AHandlerThatWaitsForItsOutputToDrainSeesItGo) {
    crvu::test::Pty line;
    TSioPosixDispatcher d;
    TDrainWatcher watcher{&d};
    ASSERT_EQ(d.InitPort(line.SlavePath(), 19200, 0, 8, 1, 4096, 4096, 0), 0);
    d.RegisterEventTriggerHandler(MakeTriggerMethod<&TDrainWatcher::OnTrigger>(&watcher));
    d.ChangeLengthTrigger(1);
    line.Send("x");
    EXPECT_EQ(line.Receive(4), "ACK\r");
    EXPECT_TRUE(WaitPumping([&] { return watcher.Drained.load(); }, 10000));
    d.DonePort();
}

TEST(PosixHandOver, HandlerOutputDoesNotWaitForAWindowHandlerOfTheSameEvent) {
    TDispatcherHarness h;
    ASSERT_EQ(h.Open(), 0);  // the window handler runs on this thread
    TAcknowledger ack{&h.D};
    h.D.RegisterEventTriggerHandler(MakeTriggerMethod<&TAcknowledger::OnTrigger>(&ack));
    h.Line.Send("x");
    // This thread does not pump: the dispatching thread waits for the window meanwhile, and
    // the acknowledgement is on the line all the same.
    EXPECT_EQ(h.Line.Receive(4), "ACK\r");
    // The output was released just before the window notification was queued: wait for it
    // without pumping (pumping would take it off the queue).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (h.Queue.PendingCount() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_EQ(h.Queue.PendingCount(), 1u);
    EXPECT_TRUE(h.WaitFor([&] { return h.Received == "x"; }));
}

}  // namespace
}  // namespace sio
