/*
 * Carries callables from any thread to the thread that owns a queue and runs them there. Post and
 * Send wrap a callable in a TSioQueueItem; TSioQueueCore::Enqueue appends it under the queue's
 * mutex, bumps the owner thread's TSioThreadSignal and calls the wake-up callback. The owner
 * drains its queues with PumpCurrentThread or Pump, moving each item from Queued through Running
 * to Done and waking any sender waiting on the item's condition variable. A window is a
 * TSioWindowCore on a queue; each message holds the core, which checks Alive when the message
 * runs.
 */
#include "serial/SioNotify.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

namespace sio {
namespace detail {

// One per thread that owns queues: lets the thread sleep until any of its queues gets work.
struct TSioThreadSignal {
    std::mutex Mutex;
    std::condition_variable Cv;
    std::uint64_t Posted = 0;  // bumped by every enqueue and Kick
    std::uint64_t Seen = 0;    // Posted as of the owner's last pump
    // Every live queue made on this thread, held shared so that a pump can work on a copy while
    // queues are added or removed.
    std::vector<std::shared_ptr<TSioQueueCore>> Queues;

    void Notify() {
        {
            std::lock_guard lock(Mutex);
            ++Posted;
        }
        // Notified after the mutex is released, so a woken waiter does not block on it again at
        // once.
        Cv.notify_all();
    }
};

struct TSioQueueItem {
    enum class State { Queued, Running, Done, Dropped };
    explicit TSioQueueItem(std::function<void()> fn) : Fn(std::move(fn)) {}
    std::function<void()> Fn;
    std::mutex Mutex;
    std::condition_variable Cv;
    State Status = State::Queued;

    // Running -> Done or Queued -> Dropped; wakes the sender.
    void Settle(State to) {
        {
            std::lock_guard lock(Mutex);
            // A Dropped request is ignored once the item has left Queued, so an item that has
            // started always ends as Done.
            if (to == State::Done || Status == State::Queued) Status = to;
        }
        Cv.notify_all();
    }
};

struct TSioQueueCore {
    // Set on the thread that makes the core, which is the thread running the TSioNotifyQueue
    // constructor. Only that thread may pump the queue.
    std::thread::id Owner = std::this_thread::get_id();
    std::shared_ptr<TSioThreadSignal> Signal;
    std::mutex Mutex;
    std::deque<std::shared_ptr<TSioQueueItem>> Pending;
    // Optional callback from SetWakeUp. It is copied out under the lock and run by the thread that
    // enqueues.
    std::function<void()> WakeUp;
    bool Closed = false;

    // False when the queue is gone; the item is then dropped.
    bool Enqueue(const std::shared_ptr<TSioQueueItem>& item) {
        std::function<void()> wakeUp;
        {
            std::lock_guard lock(Mutex);
            if (Closed) return false;
            Pending.push_back(item);
            wakeUp = WakeUp;
        }
        // Both wake-ups run without the queue's mutex held, so a wake-up callback may itself use
        // the queue.
        Signal->Notify();
        if (wakeUp) wakeUp();
        return true;
    }

    bool Send(std::function<void()> fn, std::uint32_t timeoutMs) {
        if (std::this_thread::get_id() == Owner) {
            {
                std::lock_guard lock(Mutex);
                // A closed queue refuses even the owner's own Send, so the callable is not run.
                if (Closed) return false;
            }
            fn();
            return true;
        }
        auto item = std::make_shared<TSioQueueItem>(std::move(fn));
        if (!Enqueue(item)) return false;
        std::unique_lock lock(item->Mutex);
        auto settled = [&] {
            return item->Status == TSioQueueItem::State::Done ||
                   item->Status == TSioQueueItem::State::Dropped;
        };
        if (timeoutMs == SioNotifyWaitForever) item->Cv.wait(lock, settled);
        else item->Cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), settled);
        // Marked Dropped under the item's lock so that PumpOne skips it later. An item already
        // Running is left to finish, and this call still reports false.
        if (item->Status == TSioQueueItem::State::Queued) item->Status = TSioQueueItem::State::Dropped;
        return item->Status == TSioQueueItem::State::Done;
    }

    bool PumpOne() {
        if (std::this_thread::get_id() != Owner) return false;
        for (;;) {
            std::shared_ptr<TSioQueueItem> item;
            {
                std::lock_guard lock(Mutex);
                if (Pending.empty()) return false;
                item = std::move(Pending.front());
                Pending.pop_front();
            }
            {
                std::lock_guard lock(item->Mutex);
                if (item->Status != TSioQueueItem::State::Queued) continue;  // its sender gave up
                item->Status = TSioQueueItem::State::Running;
            }
            // The destructor marks the item Done even when Fn throws, so a waiting sender is
            // always released; the exception then leaves PumpOne.
            struct Settler {
                TSioQueueItem& Item;
                ~Settler() { Item.Settle(TSioQueueItem::State::Done); }
            } settler{*item};
            item->Fn();
            return true;
        }
    }

    std::size_t Pump() {
        std::size_t budget;  // what arrives meanwhile waits for the next pump
        {
            std::lock_guard lock(Mutex);
            budget = Pending.size();
        }
        std::size_t ran = 0;
        while (budget-- > 0 && PumpOne()) ++ran;
        return ran;
    }

    void Close() {
        std::deque<std::shared_ptr<TSioQueueItem>> pending;
        {
            std::lock_guard lock(Mutex);
            Closed = true;
            // Pending items are taken out under the lock and settled after it, so their waiting
            // senders return false without the queue's mutex held.
            pending.swap(Pending);
            WakeUp = nullptr;
        }
        for (auto& item : pending) item->Settle(TSioQueueItem::State::Dropped);
    }
};

struct TSioWindowCore {
    std::shared_ptr<TSioQueueCore> Queue;
    TSioWindowProc Proc;
    std::uint32_t Handle = 0;
    std::atomic<bool> Alive{true};
    std::atomic<int> Running{0};  // procedures in progress (nested ones included)

    static void Deliver(const std::shared_ptr<TSioWindowCore>& self, std::uint32_t msg,
                        std::uint32_t wParam, std::uint32_t lParam) {
        // A message posted or sent before the window was destroyed arrives here and is dropped.
        if (!self->Alive.load()) return;
        // The counter falls again even if Proc throws, so Busy() stays accurate.
        struct Count {
            std::atomic<int>& N;
            explicit Count(std::atomic<int>& n) : N(n) { N.fetch_add(1); }
            ~Count() { N.fetch_sub(1); }
        } running(self->Running);
        self->Proc(msg, wParam, lParam);
    }
};

}  // namespace detail

namespace {

using detail::TSioQueueCore;
using detail::TSioThreadSignal;

// The calling thread's signal, made on first use and kept for the thread's life.
const std::shared_ptr<TSioThreadSignal>& CurrentSignal() {
    // The signal is shared with each queue core made on this thread, so it lives as long as any of
    // them still refers to it.
    thread_local std::shared_ptr<TSioThreadSignal> signal = std::make_shared<TSioThreadSignal>();
    return signal;
}

// Starts at 1 so that handles are never 0; the constructor also skips 0 if the counter wraps.
std::atomic<std::uint32_t> NextWindowHandle{1};

}  // namespace

TSioNotifyQueue::TSioNotifyQueue() : Core_(std::make_shared<TSioQueueCore>()) {
    Core_->Signal = CurrentSignal();
    std::lock_guard lock(Core_->Signal->Mutex);
    // Registering with the thread's signal is what lets PumpCurrentThread and
    // WaitForCurrentThreadWork see this queue.
    Core_->Signal->Queues.push_back(Core_);
}

TSioNotifyQueue::~TSioNotifyQueue() {
    {
        auto& signal = *Core_->Signal;
        std::lock_guard lock(signal.Mutex);
        signal.Queues.erase(std::remove(signal.Queues.begin(), signal.Queues.end(), Core_),
                            signal.Queues.end());
    }
    // Unregistered before closing, so later pumps of this thread no longer visit it; Close then
    // drops whatever is still pending.
    Core_->Close();
}

void TSioNotifyQueue::Post(std::function<void()> notification) {
    // The result of Enqueue is not used, so a post to a closed queue is lost without notice.
    Core_->Enqueue(std::make_shared<detail::TSioQueueItem>(std::move(notification)));
}

bool TSioNotifyQueue::Send(std::function<void()> notification, std::uint32_t timeoutMs) {
    return Core_->Send(std::move(notification), timeoutMs);
}

std::size_t TSioNotifyQueue::Pump() { return Core_->Pump(); }

bool TSioNotifyQueue::PumpOne() { return Core_->PumpOne(); }

void TSioNotifyQueue::SetWakeUp(std::function<void()> wakeUp) {
    std::lock_guard lock(Core_->Mutex);
    Core_->WakeUp = std::move(wakeUp);
}

// Bumps Posted without adding work, so a waiter returns with nothing to run.
void TSioNotifyQueue::Kick() { Core_->Signal->Notify(); }

bool TSioNotifyQueue::IsOwnerThread() const { return std::this_thread::get_id() == Core_->Owner; }

std::size_t TSioNotifyQueue::PendingCount() const {
    std::lock_guard lock(Core_->Mutex);
    return Core_->Pending.size();
}

std::size_t PumpCurrentThread() {
    const auto& signal = CurrentSignal();
    std::vector<std::shared_ptr<TSioQueueCore>> queues;
    {
        std::lock_guard lock(signal->Mutex);
        // Seen is brought up to Posted before pumping, so anything posted during the pump makes
        // the next wait return at once instead of sleeping.
        signal->Seen = signal->Posted;
        queues = signal->Queues;  // a notification may make or destroy queues
    }
    std::size_t ran = 0;
    for (auto& queue : queues) ran += queue->Pump();
    return ran;
}

bool WaitForCurrentThreadWork(std::uint32_t timeoutMs) {
    const auto& signal = CurrentSignal();
    std::unique_lock lock(signal->Mutex);
    // Returns as soon as Posted differs from Seen. A post or Kick made after the last pump but
    // before this call counts too.
    return signal->Cv.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                               [&] { return signal->Posted != signal->Seen; });
}

bool WaitPumping(const std::function<bool()>& done, std::uint32_t timeoutMs) {
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    for (;;) {
        PumpCurrentThread();
        if (done()) return true;
        // Each sleep is capped at 10 ms so that done() is tested regularly even when nothing is
        // posted. With 25 ms allowed and 20 ms elapsed, the last slice is 5 ms.
        std::uint32_t slice = 10;
        if (timeoutMs != SioNotifyWaitForever) {
            const auto elapsed =
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
            // Measured with steady_clock rather than SioClock, so an overridden clock neither
            // shortens nor lengthens this wait.
            if (elapsed >= timeoutMs) return done();
            slice = static_cast<std::uint32_t>(std::min<std::int64_t>(slice, timeoutMs - elapsed));
        }
        WaitForCurrentThreadWork(slice);
    }
}

std::uint32_t TSioWindowRef::Handle() const { return Core_ ? Core_->Handle : 0; }

bool TSioWindowRef::Busy() const { return Core_ && Core_->Running.load() > 0; }

void TSioWindowRef::PostMessage(std::uint32_t msg, std::uint32_t wParam, std::uint32_t lParam) const {
    if (!Core_) return;
    // The lambda holds the core, so the core lives until the message runs or is dropped, and
    // Deliver checks Alive only at that point.
    Core_->Queue->Enqueue(std::make_shared<detail::TSioQueueItem>(
        [core = Core_, msg, wParam, lParam] { detail::TSioWindowCore::Deliver(core, msg, wParam, lParam); }));
}

bool TSioWindowRef::SendMessageTimeout(std::uint32_t msg, std::uint32_t wParam, std::uint32_t lParam,
                                       std::uint32_t timeoutMs) const {
    // A window already destroyed is refused here. One destroyed while the send waits still has the
    // message dropped in Deliver.
    if (!Core_ || !Core_->Alive.load()) return false;
    return Core_->Queue->Send(
        [core = Core_, msg, wParam, lParam] { detail::TSioWindowCore::Deliver(core, msg, wParam, lParam); },
        timeoutMs);
}

TSioNotifyWindow::TSioNotifyWindow(TSioNotifyQueue& queue, TSioWindowProc proc) {
    auto core = std::make_shared<detail::TSioWindowCore>();
    core->Queue = queue.Core();
    core->Proc = std::move(proc);
    do core->Handle = NextWindowHandle.fetch_add(1);
    while (core->Handle == 0);
    Ref_ = TSioWindowRef(std::move(core));
}

// Only marks the core dead; refs and queued messages keep the core itself alive.
TSioNotifyWindow::~TSioNotifyWindow() { Ref_.Core_->Alive.store(false); }

}  // namespace sio
