/*
 * Checks the tick timer helpers against a manual clock that the fixture installs for each test.
 * One tick is 55 ms of that clock. A timer records a start tick and an expiry tick and counts as
 * expired only once the expiry tick has passed. Elapsed and remaining counts, the limit on an
 * interval, wrap-around of the tick count, the conversion functions and DelayTicks are each
 * checked. The last test also shows that DelayTicks can run this thread's pending notifications.
 */
#include "serial/SioMisc.h"

#include <gtest/gtest.h>

#include "serial/SioNotify.h"

namespace sio {
namespace {

class TickTimerTest : public ::testing::Test {
protected:
    // Clock is declared before Override, so it exists when Override takes it and is destroyed
    // after Override.
    TSioManualClock Clock;
    TSioClockOverride Override{Clock};
};

// A 54-tick timer started in tick 0 expires once tick 55 begins, at 55 × 55 = 3025 ms. Starting at
// 100000 ms puts the start in tick 1818 and the expiry tick at 1872, so it expires at 1873 × 55 =
// 103015 ms.
TEST_F(TickTimerTest, FiftyFourTicksExpireAfterTheExpiryTickHasPassed) {
    // (activation time, last time not yet expired, first time expired), in ms.
    const struct {
        std::uint32_t Start, LastQuiet, FirstExpired;
    } cases[] = {
        {0, 3024, 3025},       // activated at the start of a tick: 3025 ms
        {54, 3024, 3025},      // at its end: 2971 ms, still more than 2970
        {100000, 103014, 103015},  // tick 1818: 3015 ms
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Start);
        Clock.SetMs(c.Start);
        EventTimer timer;
        NewTimer(timer, 54);
        EXPECT_GT(c.FirstExpired - c.Start, 2970u);
        EXPECT_LE(c.FirstExpired - c.Start, 3025u);
        Clock.SetMs(c.LastQuiet);
        EXPECT_FALSE(TimerExpired(timer));
        // In the expiry tick itself nothing remains, yet the timer has not expired.
        EXPECT_EQ(RemainingTime(timer), 0);
        Clock.SetMs(c.FirstExpired);
        EXPECT_TRUE(TimerExpired(timer));
        // 55 is the current tick count minus the start tick, for example 55 - 0 in the first case.
        EXPECT_EQ(ElapsedTime(timer), 55);
    }
}

// The timer starts in tick 100. After 5 more ticks, 5 have elapsed and 15 of its 20 remain.
TEST_F(TickTimerTest, ElapsedAndRemaining) {
    Clock.SetMs(55 * 100);
    EventTimer timer;
    NewTimer(timer, 20);
    Clock.AdvanceMs(55 * 5);
    EXPECT_EQ(ElapsedTime(timer), 5);
    EXPECT_EQ(RemainingTime(timer), 15);
    Clock.AdvanceMs(55 * 30);
    EXPECT_EQ(RemainingTime(timer), 0);  // never below 0
    NewTimerSecs(timer, 10);
    // Ten seconds make 182 ticks, and the remaining time reads back as 10 seconds.
    EXPECT_EQ(timer.ExpireTicks - timer.StartTicks, 182);
    EXPECT_EQ(RemainingTimeInSecs(timer), 10);
}

// An interval above MaxTicks is cut down to MaxTicks.
TEST_F(TickTimerTest, IntervalsAreLimitedAndTheCountWraps) {
    EventTimer timer;
    NewTimer(timer, MaxTicks + 1000);
    EXPECT_EQ(timer.ExpireTicks - timer.StartTicks, MaxTicks);

    // Started just before the millisecond clock wraps at 2^31.
    Clock.SetMs(0x7FFFFFFFu - 55 * 3);
    NewTimer(timer, 10);
    const std::int32_t start = timer.StartTicks;
    Clock.SetMs(55 * 2);  // wrapped: the tick count is now below StartTicks
    EXPECT_LT(SioTicksNow(), start);
    // After the wrap the elapsed count adds MaxTicks back, so it stays positive even though the
    // current tick count is below StartTicks.
    EXPECT_EQ(ElapsedTime(timer), SioTicksNow() + MaxTicks - start);
    EXPECT_FALSE(TimerExpired(timer));
    Clock.SetMs(55 * 20);
    EXPECT_TRUE(TimerExpired(timer));
}

// For example, MSecs2Ticks(3000) is 54, matching 3000 / 55 rounded down, and Secs2Ticks(1) is 18.
TEST(TickConversions, FollowTheirFormulas) {
    const struct {
        std::int32_t In, Ticks2Secs, Secs2Ticks, MSecs2Ticks;
    } cases[] = {
        {0, 0, 0, 0},
        {1, 0, 18, 0},
        {18, 1, 327, 0},
        {3000, 165, 54619, 54},
        {MaxTicks, 2144570, 710876499, 710876},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.In);
        EXPECT_EQ(Ticks2Secs(c.In), c.Ticks2Secs);
        EXPECT_EQ(Secs2Ticks(c.In), c.Secs2Ticks);
        EXPECT_EQ(MSecs2Ticks(c.In), c.MSecs2Ticks);
    }
}

// A zero or negative count returns 0 at once without sleeping on the clock.
TEST_F(TickTimerTest, DelayTicksMovesTheClockPastTheExpiryTick) {
    Clock.SetMs(1000);
    EXPECT_EQ(DelayTicks(0, false), 0);
    EXPECT_EQ(DelayTicks(-5, true), 0);
    EXPECT_EQ(Clock.SleepCount(), 0u);

    // 1000 ms is in tick 18 (18 × 55 = 990), so the expiry tick is 21 and the call returns only
    // once the clock reaches tick 22, at 1210 ms or later.
    EXPECT_EQ(DelayTicks(3, false), 0);
    // Started in tick 18, expires after tick 21: the clock is in tick 22 now.
    EXPECT_EQ(Clock.NowMs() / 55, 22u);
}

// With the yield flag true, the delay runs the notification already posted to this thread's queue.
// With the flag false, the second post stays queued until the final Pump runs it, so nothing is
// left pending when the test ends.
TEST_F(TickTimerTest, DelayTicksWithYieldRunsThisThreadsNotifications) {
    TSioNotifyQueue queue;
    int ran = 0;
    queue.Post([&] { ++ran; });
    DelayTicks(2, true);
    EXPECT_EQ(ran, 1);
    queue.Post([&] { ++ran; });
    DelayTicks(2, false);
    EXPECT_EQ(ran, 1);
    queue.Pump();
}

}  // namespace
}  // namespace sio
