/*
 * Implements the engine's replaceable millisecond clock and the tick timers built on it.
 * SioClock() returns the clock of the newest live TSioClockOverride, or else a steady_clock-based
 * system clock. Every timer function reads the tick count through SioTicksNow(), so an override
 * moves all timers at once. A timer stores its start and expiry in ticks, and a current tick below
 * the start is taken as a wrap of the count.
 */
#include "serial/SioMisc.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <thread>

#include "serial/SioNotify.h"

namespace sio {

namespace {

TSioSystemClock& SystemClock() {
    static TSioSystemClock clock;
    return clock;
}

// Null while no override is in force. It is swapped atomically, so a thread reading the clock sees
// either the old clock or the new one.
std::atomic<TSioClock*> CurrentClock{nullptr};

std::int32_t ClampToInt32(std::int64_t v) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(
        v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

std::uint32_t TSioSystemClock::NowMs() const {
    static const auto origin = std::chrono::steady_clock::now();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - origin)
                        .count();
    // Masking to 31 bits keeps NowMs()/55 a positive int32, so the tick count wraps after MaxTicks
    // ticks.
    return static_cast<std::uint32_t>(ms) & 0x7FFFFFFFu;
}

void TSioSystemClock::SleepMs(std::uint32_t ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void TSioManualClock::SleepMs(std::uint32_t ms) {
    SleepCount_.fetch_add(1);
    LastSleepMs_.store(ms);
    TotalSleptMs_.fetch_add(ms);
    // Advancing by the time slept lets a loop that sleeps until a timer expires finish under a
    // manual clock.
    AdvanceMs(ms);
}

TSioClock& SioClock() {
    TSioClock* clock = CurrentClock.load();
    return clock != nullptr ? *clock : SystemClock();
}

bool SioClockOverridden() { return CurrentClock.load() != nullptr; }

// exchange installs the new clock and returns the one it replaces, which the destructor puts back.
TSioClockOverride::TSioClockOverride(TSioClock& clock) : Previous_(CurrentClock.exchange(&clock)) {}

TSioClockOverride::~TSioClockOverride() { CurrentClock.store(Previous_); }

std::uint32_t SioTimeGetTime() { return SioClock().NowMs(); }

std::int32_t SioTicksNow() { return static_cast<std::int32_t>(SioTimeGetTime() / TickMs); }

void NewTimer(EventTimer& timer, std::int32_t ticks) {
    ticks = std::min(ticks, MaxTicks);
    const std::int32_t now = SioTicksNow();
    timer.StartTicks = now;
    // Widened to 64 bits and clamped, so a start near the top of int32 cannot overflow. A count of
    // zero gives a timer that expires at the next tick, since TimerExpired needs the current tick
    // to pass ExpireTicks.
    timer.ExpireTicks = ClampToInt32(static_cast<std::int64_t>(now) + ticks);
}

void NewTimerSecs(EventTimer& timer, std::int32_t seconds) { NewTimer(timer, Secs2Ticks(seconds)); }

bool TimerExpired(const EventTimer& timer) {
    const std::int64_t now = SioTicksNow();
    if (now < timer.StartTicks) return now + MaxTicks > timer.ExpireTicks;  // the count wrapped
    return now > timer.ExpireTicks;
}

std::int32_t ElapsedTime(const EventTimer& timer) {
    const std::int64_t now = SioTicksNow();
    if (now < timer.StartTicks) return ClampToInt32(now + MaxTicks - timer.StartTicks);
    return ClampToInt32(now - timer.StartTicks);
}

std::int32_t RemainingTime(const EventTimer& timer) {
    const std::int64_t now = SioTicksNow();
    const std::int64_t remaining = now < timer.StartTicks
                                       ? static_cast<std::int64_t>(timer.ExpireTicks) - MaxTicks - now
                                       : timer.ExpireTicks - now;
    return ClampToInt32(std::max<std::int64_t>(remaining, 0));
}

std::int32_t ElapsedTimeInSecs(const EventTimer& timer) { return Ticks2Secs(ElapsedTime(timer)); }

std::int32_t RemainingTimeInSecs(const EventTimer& timer) {
    return Ticks2Secs(RemainingTime(timer));
}

std::int32_t Ticks2Secs(std::int32_t ticks) {
    // Adding 9 before scaling rounds up slightly: 182 ticks give (191*92)/1675 = 10 seconds, and
    // Secs2Ticks(10) gives 16750/92 = 182.
    return ClampToInt32((static_cast<std::int64_t>(ticks) + 9) * 92 / 1675);
}

std::int32_t Secs2Ticks(std::int32_t seconds) {
    return ClampToInt32(static_cast<std::int64_t>(seconds) * 1675 / 92);
}

std::int32_t MSecs2Ticks(std::int32_t ms) {
    // For example, 1000 ms give 1675000/92000 = 18 ticks.
    return ClampToInt32(static_cast<std::int64_t>(ms) * 1675 / 92000);
}

std::int32_t DelayTicks(std::int32_t ticks, bool yield) {
    if (ticks <= 0) return 0;
    EventTimer timer;
    NewTimer(timer, ticks);
    for (;;) {
        if (yield) PumpCurrentThread();
        if (TimerExpired(timer)) return 0;
        // The expiry tick must be passed, so wait until the first millisecond of the next one.
        const std::int64_t nowMs = SioTimeGetTime();
        const std::int64_t dueMs = (static_cast<std::int64_t>(timer.ExpireTicks) + 1) * TickMs;
        // With ExpireTicks 100 at 5520 ms, the wait is 5555 - 5520 = 35 ms. The clamp keeps each
        // sleep between 1 ms and one tick, so the timer is tested again at least once a tick.
        const auto waitMs = static_cast<std::uint32_t>(std::clamp<std::int64_t>(dueMs - nowMs, 1, TickMs));
        // Waiting on the thread signal wakes early for posted notifications but measures real
        // time. Under an overridden clock the clock's own SleepMs is used instead, so a manual
        // clock advances.
        if (yield && !SioClockOverridden()) WaitForCurrentThreadWork(waitMs);
        else SioClock().SleepMs(waitMs);
    }
}

}  // namespace sio
