/*
 * Checks the notification layer: a TSioNotifyQueue belongs to the thread that creates it and runs
 * its notifications only when that thread pumps, and a TSioNotifyWindow delivers messages through
 * such a queue to a handler. The Receiver helper owns a queue and a window on its own thread and
 * pumps until it is stopped, so the tests can send and post from the test thread. Send waits until
 * the owner has run the message or the timeout passes, while PostMessage returns at once.
 * Notifications to a destroyed window or queue are dropped, and WaitPumping runs notifications
 * while waiting for a condition.
 */
#include "serial/SioNotify.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

namespace sio {
namespace {

// A receiving thread of the test's own: it owns a queue and a window and pumps until stopped.
class Receiver {
public:
    // The constructor waits on Ready, so Window has been set before any test uses it.
    Receiver() {
        Thread_ = std::thread([this] {
            TSioNotifyQueue queue;
            // Runs on the receiving thread. For BlockMsg it signals Entered and then stays inside
            // the handler until Unblock is set, which holds up every later message. Each promise
            // can be set only once, so one Receiver can take BlockMsg only once.
            TSioNotifyWindow window(queue, [this](std::uint32_t msg, std::uint32_t w, std::uint32_t l) {
                Messages.push_back({msg, w, l});
                Ids.push_back(std::this_thread::get_id());
                if (msg == BlockMsg) {
                    Entered.set_value();
                    Unblock.get_future().wait();
                }
            });
            Window = window.Ref();
            Ready.set_value();
            // The queue and window are locals of this thread, so both are destroyed when pumping
            // stops and the lambda returns.
            WaitPumping([this] { return Stop.load(); }, SioNotifyWaitForever);
        });
        Ready.get_future().wait();
    }
    ~Receiver() {
        Stop.store(true);  // seen within the 10 ms slice of WaitPumping
        Thread_.join();
    }
    std::thread::id Id() const { return Thread_.get_id(); }

    struct Message {
        std::uint32_t Msg, W, L;
        // The defaulted comparison lets a whole vector of messages be compared with EXPECT_EQ.
        bool operator==(const Message&) const = default;
    };
    static constexpr std::uint32_t BlockMsg = 99;
    // Written by the receiving thread only; read after Send returned or after the join.
    std::vector<Message> Messages;
    std::vector<std::thread::id> Ids;
    std::promise<void> Entered;
    std::promise<void> Unblock;
    TSioWindowRef Window;
    std::atomic<bool> Stop{false};

private:
    std::promise<void> Ready;
    std::thread Thread_;
};

// Each Send returns true only after the handler has run on the receiving thread, so Messages and
// Ids can be read without further synchronization.
TEST(NotifyQueue, SendWaitsUntilTheOwnerHasRunIt) {
    Receiver receiver;
    EXPECT_TRUE(receiver.Window.SendMessageTimeout(0x7E01, 5, 0x10000));
    EXPECT_TRUE(receiver.Window.SendMessageTimeout(0x7E02, 8, 0x10002));
    const std::vector<Receiver::Message> expected = {{0x7E01, 5, 0x10000}, {0x7E02, 8, 0x10002}};
    EXPECT_EQ(receiver.Messages, expected);
    EXPECT_EQ(receiver.Ids[0], receiver.Id());
    EXPECT_EQ(receiver.Ids[1], receiver.Id());
}

TEST(NotifyQueue, PostsRunInOrderOnTheOwner) {
    Receiver receiver;
    // Posts do not wait. The Send that follows is queued behind them, so its return shows that all
    // 50 posts have already run, in their posting order.
    for (std::uint32_t i = 0; i < 50; ++i) receiver.Window.PostMessage(1, i, 0);
    // A Send after the posts returns once everything before it has run.
    ASSERT_TRUE(receiver.Window.SendMessageTimeout(2, 0, 0));
    ASSERT_EQ(receiver.Messages.size(), 51u);
    for (std::uint32_t i = 0; i < 50; ++i) EXPECT_EQ(receiver.Messages[i].W, i);
}

// The blocker holds the receiver inside BlockMsg, so message 7 cannot start within its 20 ms. A
// timed-out Send that never started is removed from the queue rather than run later.
TEST(NotifyQueue, ATimedOutSendThatHasNotStartedIsDropped) {
    Receiver receiver;
    // The receiver is held inside one message, so the next one cannot start in time.
    std::thread blocker([&] { receiver.Window.SendMessageTimeout(Receiver::BlockMsg, 0, 0, SioNotifyWaitForever); });
    receiver.Entered.get_future().wait();
    EXPECT_FALSE(receiver.Window.SendMessageTimeout(7, 0, 0, 20));
    receiver.Unblock.set_value();
    blocker.join();
    ASSERT_TRUE(receiver.Window.SendMessageTimeout(8, 0, 0));
    ASSERT_EQ(receiver.Messages.size(), 2u);
    EXPECT_EQ(receiver.Messages[0].Msg, Receiver::BlockMsg);
    EXPECT_EQ(receiver.Messages[1].Msg, 8u);  // 7 never ran
}

// On the owning thread, Send runs the callback directly and queues nothing.
TEST(NotifyQueue, SendFromTheOwnerRunsAtOnce) {
    TSioNotifyQueue queue;
    int ran = 0;
    EXPECT_TRUE(queue.Send([&] { ++ran; }));
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(queue.PendingCount(), 0u);
}

// The wake-up callback is called once for each Post, whichever thread posts, and Pump returns the
// number of notifications it ran.
TEST(NotifyQueue, WakeUpIsCalledForEveryNotificationFromAnyThread) {
    TSioNotifyQueue queue;
    std::atomic<int> wakeUps{0};
    queue.SetWakeUp([&] { ++wakeUps; });
    std::thread other([&] { queue.Post([] {}); });
    other.join();
    queue.Post([] {});
    EXPECT_EQ(wakeUps.load(), 2);
    EXPECT_EQ(queue.Pump(), 2u);
}

// The test yields until the sender's notification is queued, then destroys the queue; the waiting
// Send then returns false instead of blocking forever.
TEST(NotifyQueue, DestroyingTheQueueReleasesWaitingSenders) {
    auto queue = std::make_unique<TSioNotifyQueue>();
    std::promise<bool> result;
    std::thread sender([&] { result.set_value(queue->Send([] {}, SioNotifyWaitForever)); });
    while (queue->PendingCount() == 0) std::this_thread::yield();
    queue.reset();
    EXPECT_FALSE(result.get_future().get());
    sender.join();
}

// The window handle is nonzero while the window exists. After it is destroyed, its pending post, a
// later post and a Send all reach no handler, and the Send reports false.
TEST(NotifyQueue, MessagesToADestroyedWindowGoNowhere) {
    TSioNotifyQueue queue;
    int calls = 0;
    TSioWindowRef ref;
    {
        TSioNotifyWindow window(queue, [&](std::uint32_t, std::uint32_t, std::uint32_t) { ++calls; });
        ref = window.Ref();
        EXPECT_NE(window.Handle(), 0u);
        window.PostMessage(1, 0, 0);
    }
    ref.PostMessage(2, 0, 0);
    EXPECT_FALSE(ref.SendMessageTimeout(3, 0, 0));
    queue.Pump();
    EXPECT_EQ(calls, 0);
}

// The worker's Send blocks until this thread pumps. Kick wakes WaitPumping so that it rechecks the
// condition after done has been set. With a condition that never holds, WaitPumping returns false
// after its 5 ms.
TEST(NotifyQueue, WaitPumpingRunsNotificationsUntilTheConditionHolds) {
    TSioNotifyQueue queue;
    std::atomic<bool> done{false};
    bool handled = false;
    std::thread worker([&] {
        // The worker needs the owner to handle a notification before it can finish.
        queue.Send([&] { handled = true; }, SioNotifyWaitForever);
        done.store(true);
        queue.Kick();
    });
    EXPECT_TRUE(WaitPumping([&] { return done.load(); }, SioNotifyWaitForever));
    worker.join();
    EXPECT_TRUE(handled);
    EXPECT_FALSE(WaitPumping([] { return false; }, 5));
}

}  // namespace
}  // namespace sio
