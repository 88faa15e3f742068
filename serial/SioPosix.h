#pragma once
// TSioPosixDispatcher: the dispatcher's device layer on a Linux tty, and the three threads
// that every open dispatcher runs:
//
//   TComThread   waits for device events (poll on the tty and a wake-up eventfd), hands
//                each one to the dispatching thread (ComEvent) and waits until that pass is
//                done (ReadyEvent) before it waits on the device again;
//   TDispThread  makes the dispatching pass (extraction, trigger checks, notifications)
//                after every device event and at least every 50 ms;
//   TOutThread   drains the output ring to the device.
//
// They start in that order, each acknowledged within 3000 ms, and stop in the order output,
// device events, dispatching. No thread polls: each blocks in poll or on a condition, and a
// device that has hung up (the other end of a pseudo-terminal closed, a USB adapter pulled)
// is no longer waited on, so nothing spins; the port stays open and quiet until it is closed.
//
// The device itself is TSioPosixDevice, the only unit that knows termios.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "serial/SioDispatch.h"
#include "serial/SioPosixDevice.h"

namespace sio {

// An event as the threads use it: Set wakes one waiter (auto-reset, consumed by the wait
// that sees it) or every waiter until Reset (manual-reset). It is a single word waited on
// with a futex: a Set while nobody waits, and a Wait on an event already set, make no system
// call, and a Set hands the waiter no lock to fight over on its way out.
class TSioThreadEvent {
public:
    explicit TSioThreadEvent(bool manualReset = false) : ManualReset_(manualReset) {}
    void Set();
    void Reset();
    // Waits at most timeout_ms (-1: no limit); true when the event was set.
    bool Wait(int timeout_ms);
    // Whether a thread is blocked in Wait (or about to block) on the event now.
    bool HasWaiter() const { return State_.load(std::memory_order_relaxed) == kWaiting; }

private:
    enum : int { kClear = 0, kSet = 1, kWaiting = 2 };  // kWaiting: clear, and someone sleeps
    std::atomic<int> State_{kClear};
    const bool ManualReset_;
};

class TSioPosixDispatcher;

enum class TSioThreadRole { Com = 0, Disp = 1, Out = 2 };

// One dispatcher thread. It runs Execute() once; it is started after construction (so that
// Execute is never called on a half-made object) and joined when destroyed.
class TSioDispatcherThread {
public:
    virtual ~TSioDispatcherThread();
    TSioDispatcherThread(const TSioDispatcherThread&) = delete;
    TSioDispatcherThread& operator=(const TSioDispatcherThread&) = delete;

    TSioThreadRole Role() const { return Role_; }
    std::thread::id Id() const { return Thread_.get_id(); }
    int Tid() const { return Tid_.load(); }  // the kernel's thread id, 0 until it runs
    // Throws std::system_error when no thread can be made.
    void Start();

protected:
    TSioDispatcherThread(TSioPosixDispatcher& dispatcher, TSioThreadRole role)
        : Dispatcher(dispatcher), Role_(role) {}
    virtual void Execute() = 0;
    TSioPosixDispatcher& Dispatcher;

private:
    void Run();
    const TSioThreadRole Role_;
    std::atomic<int> Tid_{0};
    std::thread Thread_;
};

class TComThread final : public TSioDispatcherThread {
public:
    explicit TComThread(TSioPosixDispatcher& d) : TSioDispatcherThread(d, TSioThreadRole::Com) {}

private:
    void Execute() override;
};

class TDispThread final : public TSioDispatcherThread {
public:
    explicit TDispThread(TSioPosixDispatcher& d) : TSioDispatcherThread(d, TSioThreadRole::Disp) {}

private:
    void Execute() override;
};

class TOutThread final : public TSioDispatcherThread {
public:
    explicit TOutThread(TSioPosixDispatcher& d) : TSioDispatcherThread(d, TSioThreadRole::Out) {}

private:
    void Execute() override;
    void WriteLoop();
};

class TSioPosixDispatcher : public TSioBaseDispatcher {
public:
    static constexpr TDeviceLayer DeviceLayer = dlPosix;

    // sys: where the device's system calls go (tests inject failures); the process's own
    // by default. It must outlive the dispatcher.
    explicit TSioPosixDispatcher(void* ownerComponent = nullptr, SysCalls& sys = SysCalls::System());
    // Closes the port if it is open and waits for every thread, running this thread's
    // notifications meanwhile.
    ~TSioPosixDispatcher() override;

    // ---- Device layer ----------------------------------------------------------------------
    // Raises or lowers RTS (3, 4) or DTR (5, 6); a device without modem lines ignores it.
    // Always 0.
    int EscapeComFunction(int function) override;
    // Output: the writing thread abandons its write (acknowledged within 5000 ms), the ring is
    // emptied and the device's transmit queue purged. Input: the device's receive queue is
    // purged. 0, or minus the engine's number of the purge's error.
    int FlushCom(int queue) override;
    // Line errors since the last call; InQueued from the device, OutQueued = the output ring.
    // Hold flags are not known on this platform and read clear.
    int GetComError(TDeviceStatus& status) override;
    int GetComEventMask(int eventMask) override;
    // 0, or -1 when the device's settings cannot be read.
    int GetComState(TLineSettings& settings) override;
    int ReadCom(std::uint8_t* buffer, int count) override;
    // Baud rate, framing and flow control; DTR and RTS levels where they are not handshakes.
    // XON/XOFF limits are kept but not applied (the kernel uses its own), as are DSR flow
    // and the DTR handshake, which termios cannot express. 0, or minus the engine's number.
    int SetComState(const TLineSettings& settings) override;
    // Appends to the output ring and wakes the writing thread: the count taken.
    int WriteCom(const std::uint8_t* buffer, int count) override;
    // Blocks until the device has news (received bytes, a hang-up) or the wait is ended from
    // another thread: true and the events (evRxChar), false when there is no open device.
    bool WaitComEvent(std::uint32_t& eventMask, void* waitRecord) override;
    // Linux sizes its tty queues itself: always true.
    bool SetupCom(std::uint32_t inSize, std::uint32_t outSize) override;
    // Raises Exception("Dispatcher already started") when the threads run.
    void StartDispatcher() override;
    void StopDispatcher() override;
    // Opens the tty at portName (a path; "Ports/COMn" links included) exclusively: the
    // descriptor, -8 when its wake-up events cannot be made, or -1 with LastDeviceError() the
    // engine's number (2 no such port, 5 in use, 13 permission denied, ...) and
    // LastDeviceErrorText() the system's own words.
    int OpenCom(const std::string& portName, std::uint32_t inSize, std::uint32_t outSize) override;
    // Tells the threads to stop and closes the device: 0, or -1 when the close failed.
    int CloseCom() override;
    int ProcessCommunications() override;
    // Niceness of the threads: normal - boost (the writing thread one more in RS-485 mode).
    // Linux lets only privileged processes raise it; a refusal is ignored.
    void SetThreadBoost(std::uint8_t boost) override;
    std::uint8_t GetComModemLines() override;
    int SetComBreak(bool on) override;

    // The message of the last failed open, as the system words it (with the owning group of
    // the device when permission was denied).
    std::string LastDeviceErrorText() override;
    // Dispatching passes made since the threads started (for tests that wait for passes).
    std::uint64_t DispatchPassCount() const { return PassCount_.load(); }
    // Whether the device has hung up (the other end went away).
    bool DeviceHungUp() const { return Device_.HungUp(); }

protected:
    void PassChecksDone() override;
    void ReleaseHeldOutput() override;

private:
    friend class TComThread;
    friend class TDispThread;
    friend class TOutThread;
    friend class TSioDispatcherThread;
    friend class TPassScope;

    struct ThreadSlot {
        std::unique_ptr<TSioDispatcherThread> Thread;  // owned until joined
        bool Present = false;  // the dispatcher's reference: from start until ThreadGone
    };

    // Called by each thread as its run ends: clears its reference, finishes a deferred close
    // (the dispatching thread with DonePortOnExit), then leaves the live count.
    void ThreadGone(TSioThreadRole role);
    bool ThreadPresent(TSioThreadRole role);
    bool OnThread(TSioThreadRole role);
    void StartThread(std::unique_ptr<TSioDispatcherThread> thread);
    // Waits, running this thread's notifications, until the thread has gone or timeout_ms
    // passed (SioNotifyWaitForever: no limit).
    bool WaitThreadGone(TSioThreadRole role, std::uint32_t timeout_ms);
    // Joins every thread that has gone, except the calling one.
    void JoinEndedThreads();
    void ApplyPriority(TSioDispatcherThread& thread);

    std::uint32_t ModemLineEvents(std::uint8_t& lastLines);
    void WakeComThreadIfRoom();
    // A flush or a stop: ends the writer's wait for output or for room in the device.
    void WakeOutThread();
    // Output was queued: wakes the idle writer (no system call when it is busy writing).
    void WakeWriterForOutput();
    bool OutputFlushRequested() const { return FlushAcks_.load() < FlushRequests_.load(); }
    void AcknowledgeOutputFlush();

    SysCalls* Sys_;
    TSioPosixDevice Device_;
    std::mutex ErrorTextMutex_;
    std::string LastErrorText_;

    std::mutex SettingsMutex_;
    TLineSettings Applied_;  // what termios cannot report back (limits, DTR/RTS control)

    // Thread state.
    std::mutex ThreadsMutex_;
    ThreadSlot Slots_[3];
    bool Starting_ = false;
    std::vector<TSioNotifyQueue*> StopWaiters_;  // kicked when a thread reports gone

    TSioThreadEvent ComEvent_;    // device news for the dispatching thread
    TSioThreadEvent ReadyEvent_;  // the pass is done: wait on the device again
    TSioThreadEvent StartAck_;    // a thread has started
    TSioThreadEvent OutputEvent_; // output queued, a flush asked or a stop: wakes the idle writer
    // Made by the first open and kept: the threads may still be woken after a close.
    std::unique_ptr<TSioEventFd> ComWaker_;  // ends the device-event wait
    std::unique_ptr<TSioEventFd> OutWaker_;  // a flush or a stop: ends the writer's wait for room
    std::atomic<bool> OutputQueued_{false};
    std::atomic<bool> OutWaitsForRoom_{false};  // the writer waits until the device takes more
    // Output written by a handler on the dispatching thread during a pass: the writer is woken
    // as the pass ends, when the dispatching thread is about to block, so that each hand-over
    // wakes one thread while the other sleeps (and the writer does not race the rest of the
    // pass for OutputLock). Dispatching thread only.
    bool OutputWakeHeld_ = false;
    std::atomic<bool> ComWaitsBlind_{false};  // waiting without read interest: the ring is full
    std::atomic<std::uint64_t> PassCount_{0};

    // A flush is acknowledged by the writing thread when FlushAcks_ reaches the request.
    std::mutex FlushMutex_;
    std::condition_variable FlushCv_;
    std::atomic<std::uint64_t> FlushRequests_{0};
    std::atomic<std::uint64_t> FlushAcks_{0};
};

}  // namespace sio
