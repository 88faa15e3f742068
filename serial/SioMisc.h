#pragma once
// The serial engine's clock and tick timers. A tick is 55 ms of the millisecond clock;
// tick counts are that clock divided by 55 and compared as signed numbers.
//
// The clock is process-wide and can be replaced (TSioClockOverride) so that tests move
// time instead of sleeping. Every timer, the dispatch log's times and every wait of the
// engine that is measured in ticks go through it.
#include <atomic>
#include <cstdint>

namespace sio {

inline constexpr std::int32_t TickMs = 55;
// The longest interval and the amount by which the tick count is taken to wrap (2^31 div 55).
inline constexpr std::int32_t MaxTicks = 39045157;
// What the base component reports as its version.
inline constexpr const char* SioVersionText = "v1.00";

class TSioClock {
public:
    virtual ~TSioClock() = default;
    // Milliseconds; wraps at 2^31 so that tick counts stay positive signed numbers.
    virtual std::uint32_t NowMs() const = 0;
    virtual void SleepMs(std::uint32_t ms) = 0;
};

// steady_clock, counted from the first use in this process.
class TSioSystemClock final : public TSioClock {
public:
    std::uint32_t NowMs() const override;
    void SleepMs(std::uint32_t ms) override;
};

// A clock that only moves when told to; sleeping moves it by the time slept. Safe to move
// from one thread while others read it.
class TSioManualClock final : public TSioClock {
public:
    explicit TSioManualClock(std::uint32_t startMs = 0) : Now_(startMs) {}
    std::uint32_t NowMs() const override { return Now_.load(); }
    void SleepMs(std::uint32_t ms) override;
    void SetMs(std::uint32_t ms) { Now_.store(ms & 0x7FFFFFFFu); }
    void AdvanceMs(std::uint32_t ms) { SetMs(Now_.load() + ms); }

    // What was slept so far, for tests that check a wait without waiting.
    std::uint32_t SleepCount() const { return SleepCount_.load(); }
    std::uint32_t LastSleepMs() const { return LastSleepMs_.load(); }
    std::uint64_t TotalSleptMs() const { return TotalSleptMs_.load(); }

private:
    std::atomic<std::uint32_t> Now_;
    std::atomic<std::uint32_t> SleepCount_{0};
    std::atomic<std::uint32_t> LastSleepMs_{0};
    std::atomic<std::uint64_t> TotalSleptMs_{0};
};

// The clock in use: the system clock unless an override is in force.
TSioClock& SioClock();
bool SioClockOverridden();

// Puts a clock in force for its lifetime and restores the previous one afterwards.
// Overrides nest; they must end in the reverse order of their start.
class TSioClockOverride {
public:
    explicit TSioClockOverride(TSioClock& clock);
    ~TSioClockOverride();
    TSioClockOverride(const TSioClockOverride&) = delete;
    TSioClockOverride& operator=(const TSioClockOverride&) = delete;

private:
    TSioClock* Previous_;
};

std::uint32_t SioTimeGetTime();
// SioTimeGetTime div 55.
std::int32_t SioTicksNow();

struct EventTimer {
    std::int32_t StartTicks = 0;
    std::int32_t ExpireTicks = 0;
};

void NewTimer(EventTimer& timer, std::int32_t ticks);
void NewTimerSecs(EventTimer& timer, std::int32_t seconds);
bool TimerExpired(const EventTimer& timer);
std::int32_t ElapsedTime(const EventTimer& timer);
std::int32_t RemainingTime(const EventTimer& timer);
std::int32_t ElapsedTimeInSecs(const EventTimer& timer);
std::int32_t RemainingTimeInSecs(const EventTimer& timer);

std::int32_t Ticks2Secs(std::int32_t ticks);
std::int32_t Secs2Ticks(std::int32_t seconds);
std::int32_t MSecs2Ticks(std::int32_t ms);

// Waits until a timer of that many ticks expires (at most MaxTicks). With yield set the
// notifications that other threads send to this thread's queues are run meanwhile, so a
// dispatch thread that waits for this thread never deadlocks. Returns 0 at once for
// ticks <= 0. This platform has no quit message, so the result is always 0.
std::int32_t DelayTicks(std::int32_t ticks, bool yield);

}  // namespace sio
