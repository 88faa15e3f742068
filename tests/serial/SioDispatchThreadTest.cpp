// Delivery across threads: a dispatching thread of the test's own makes the passes while the
// test thread owns the notification window, as the component's user-interface thread does.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "serial/ScriptedDispatcher.h"
#include "serial/SioDispatch.h"
#include "serial/SioNotify.h"

namespace sio {
namespace {

using test::TScriptedDispatcher;

// Passes until stopped or until a handler asks for a close; then finishes a deferred close
// the way the dispatching thread does as it ends.
class DispatchThread {
public:
    // Stop and Ended are declared before Thread_, so both are initialized before the thread starts
    // reading them. The loop yields between passes and ends when Stop is set or when DispatchPass
    // returns false, which the tests reach when a handler has asked for a close.
    explicit DispatchThread(TScriptedDispatcher& d)
        : Thread_([this, &d] {
              while (!Stop.load() && d.DispatchPass(evRxChar)) std::this_thread::yield();
              // A close that a handler asked for during a pass is left pending, so the thread
              // finishes it here, after its last pass and before it reports that it ended.
              if (d.ClosePending()) d.DonePortPrim();
              Ended.store(true);
          }) {}
    // Setting Stop ends the loop at its next check. If the thread has already ended on its own,
    // join returns at once.
    ~DispatchThread() {
        Stop.store(true);
        Thread_.join();
    }
    std::atomic<bool> Stop{false};
    std::atomic<bool> Ended{false};

private:
    std::thread Thread_;
};

// The handler runs only on this thread, inside WaitPumping, so received and answers need no
// atomics even though the dispatching thread raises the notifications.
TEST(ThreadedDelivery, TheOwnerReadsInsideItsHandlersWhileTheDispatchThreadWaits) {
    TScriptedDispatcher d;
    ASSERT_EQ(d.Open(), 0);
    TSioNotifyQueue queue;
    std::string received;
    int answers = 0;
    TSioNotifyWindow window(queue, [&](std::uint32_t msg, std::uint32_t first, std::uint32_t) {
        if (msg == MsgTriggerData) ++answers;
        if (msg != MsgTriggerAvail) return;
        std::uint8_t c;
        // Reads at most the count the notification carries and stops early when GetChar returns
        // nonzero, which means no byte was available.
        for (std::uint32_t i = 0; i < first && d.GetChar(c) == 0; ++i) received.push_back(static_cast<char>(c));
    });
    ASSERT_EQ(d.RegisterWndTriggerHandler(window.Ref()), 0);
    d.UpdateHandlerFlags(fuEnablePort);
    // A length trigger of 1 raises an availability notification as soon as any byte is waiting.
    // The case-insensitive "ok" matches the "OK" of each of the 300 lines, so 300 data
    // notifications are expected.
    d.ChangeLengthTrigger(1);
    d.AddDataTrigger("ok", true);

    std::string expected;
    {
        // The scope ends with the dispatcher object joined, so the checks after it never race with
        // a pass.
        DispatchThread dispatch(d);
        for (int i = 0; i < 300; ++i) {
            const std::string line = "line " + std::to_string(i) + " OK\r";
            expected += line;
            d.Arrive(line);
        }
        // Pumps this thread's notifications, running the window handler, until every arrived byte
        // has been read, for at most 60000 ms.
        EXPECT_TRUE(WaitPumping([&] { return received.size() == expected.size(); }, 60000));
    }
    EXPECT_EQ(received, expected);
    EXPECT_EQ(answers, 300);
    EXPECT_EQ(d.InBuffUsed(), 0u);
}

// The handler closes the port while a pass is delivering to it. The rings must stay allocated
// until the dispatching thread finishes the close, so the second "x" in "axbx" is never reported.
TEST(ThreadedDelivery, ACloseInsideAWindowHandlerIsFinishedByTheDispatchThread) {
    TScriptedDispatcher d;
    ASSERT_EQ(d.Open(), 0);
    TSioNotifyQueue queue;
    int notifications = 0;
    bool ringsDuringHandler = false;
    TSioNotifyWindow window(queue, [&](std::uint32_t, std::uint32_t, std::uint32_t) {
        ++notifications;
        d.DonePort();
        ringsDuringHandler = d.RingsAllocated();
    });
    d.RegisterWndTriggerHandler(window.Ref());
    d.UpdateHandlerFlags(fuEnablePort);
    d.ChangeLengthTrigger(1);
    d.AddDataTrigger("x", false);
    {
        DispatchThread dispatch(d);
        d.Arrive("axbx");
        // The thread's loop ends on the close request rather than on Stop, so Ended becomes true
        // without the destructor's help.
        EXPECT_TRUE(WaitPumping([&] { return dispatch.Ended.load(); }, 60000));
    }
    EXPECT_EQ(notifications, 1);
    EXPECT_TRUE(ringsDuringHandler);
    EXPECT_FALSE(d.RingsAllocated());
    // The deferred close reaches the device exactly once, and the handle is reset to -1
    // afterwards.
    EXPECT_EQ(d.CloseCalls, 1);
    EXPECT_EQ(d.DeviceHandle(), -1);
}

}  // namespace
}  // namespace sio
