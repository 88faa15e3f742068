#pragma once
// Notifications from the engine's threads to the thread that owns a port component.
//
// A TSioNotifyQueue belongs to the thread that created it. Any thread may Post to it (no
// wait) or Send (wait, with a limit, until it has run); only the owner runs what is pending,
// with Pump(). A Send from the owner runs at once, so the owner never waits for itself.
// A Send whose wait ran out is dropped if it has not started yet, and left to finish if it
// has. The owner can register a wake-up callback (a desktop event loop uses it to schedule a
// Pump); programs without such a loop pump themselves, or wait with WaitPumping().
//
// A TSioNotifyWindow is a receiver on a queue: a procedure that takes a message number and
// two parameters, with a handle by which the engine knows it. Senders hold a TSioWindowRef,
// which stays safe to use after the window or its queue is gone (messages then go nowhere).
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

namespace sio {

namespace detail {
struct TSioQueueCore;
struct TSioWindowCore;
}  // namespace detail

inline constexpr std::uint32_t SioNotifyWaitForever = 0xFFFFFFFFu;
inline constexpr std::uint32_t SioSendTimeoutMs = 3000;

class TSioNotifyQueue {
public:
    TSioNotifyQueue();
    // On the owner thread. Pending notifications are dropped; their senders are told they
    // were not handled, and later ones are refused.
    ~TSioNotifyQueue();
    TSioNotifyQueue(const TSioNotifyQueue&) = delete;
    TSioNotifyQueue& operator=(const TSioNotifyQueue&) = delete;

    void Post(std::function<void()> notification);
    // True when the notification ran within timeoutMs (SioNotifyWaitForever: no limit).
    bool Send(std::function<void()> notification, std::uint32_t timeoutMs = SioSendTimeoutMs);

    // Owner thread only: runs the notifications that are pending now, in order, and returns
    // how many ran. An exception from a notification ends the pump and goes to the caller;
    // the rest stays pending.
    std::size_t Pump();
    // Owner thread only: runs the oldest pending notification, if any.
    bool PumpOne();

    // Called on the posting thread after every Post and Send, outside the queue's lock.
    void SetWakeUp(std::function<void()> wakeUp);
    // Wakes the owner if it waits in WaitPumping() or WaitForCurrentThreadWork(), so that it
    // tests its condition again at once. Any thread.
    void Kick();

    bool IsOwnerThread() const;
    std::size_t PendingCount() const;

    const std::shared_ptr<detail::TSioQueueCore>& Core() const { return Core_; }

private:
    std::shared_ptr<detail::TSioQueueCore> Core_;
};

// Runs what is pending in every queue that the calling thread owns.
std::size_t PumpCurrentThread();
// Waits until something is posted to one of the calling thread's queues, or timeoutMs of
// real time pass; true when something is pending.
bool WaitForCurrentThreadWork(std::uint32_t timeoutMs);
// Waits, running the calling thread's notifications meanwhile, until done() holds or
// timeoutMs of real time have passed (SioNotifyWaitForever: no limit). Returns done().
// done() is tested after every pump and at least every 10 ms.
bool WaitPumping(const std::function<bool()>& done, std::uint32_t timeoutMs);

using TSioWindowProc = std::function<void(std::uint32_t msg, std::uint32_t wParam,
                                          std::uint32_t lParam)>;

// What a sender keeps of a window. Copying it allocates nothing.
class TSioWindowRef {
public:
    TSioWindowRef() = default;
    explicit operator bool() const { return Core_ != nullptr; }
    std::uint32_t Handle() const;
    void PostMessage(std::uint32_t msg, std::uint32_t wParam, std::uint32_t lParam) const;
    // True when the window procedure ran within timeoutMs.
    bool SendMessageTimeout(std::uint32_t msg, std::uint32_t wParam, std::uint32_t lParam,
                            std::uint32_t timeoutMs = SioSendTimeoutMs) const;
    // Whether the window procedure is running now (on the owner thread). Any thread.
    bool Busy() const;
    bool operator==(const TSioWindowRef& other) const { return Core_ == other.Core_; }

private:
    friend class TSioNotifyWindow;
    explicit TSioWindowRef(std::shared_ptr<detail::TSioWindowCore> core) : Core_(std::move(core)) {}
    std::shared_ptr<detail::TSioWindowCore> Core_;
};

class TSioNotifyWindow {
public:
    // Made and destroyed on the queue's owner thread. Messages still pending for a
    // destroyed window are dropped.
    TSioNotifyWindow(TSioNotifyQueue& queue, TSioWindowProc proc);
    ~TSioNotifyWindow();
    TSioNotifyWindow(const TSioNotifyWindow&) = delete;
    TSioNotifyWindow& operator=(const TSioNotifyWindow&) = delete;

    // Process-unique, never 0.
    std::uint32_t Handle() const { return Ref_.Handle(); }
    const TSioWindowRef& Ref() const { return Ref_; }

    void PostMessage(std::uint32_t msg, std::uint32_t wParam, std::uint32_t lParam) const {
        Ref_.PostMessage(msg, wParam, lParam);
    }
    bool SendMessageTimeout(std::uint32_t msg, std::uint32_t wParam, std::uint32_t lParam,
                            std::uint32_t timeoutMs = SioSendTimeoutMs) const {
        return Ref_.SendMessageTimeout(msg, wParam, lParam, timeoutMs);
    }

private:
    TSioWindowRef Ref_;
};

}  // namespace sio
