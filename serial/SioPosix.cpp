#include "serial/SioPosix.h"

#include <linux/futex.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <exception>
#include <system_error>

namespace sio {

// The device reports modem lines, line errors and parity in the dispatcher's own numbers, so
// that nothing between them translates; these tie the two sets of names together.
static_assert(TSioPosixDevice::kCts == msCts && TSioPosixDevice::kDsr == msDsr &&
              TSioPosixDevice::kRi == msRi && TSioPosixDevice::kDcd == msDcd);
static_assert(TSioPosixDevice::kRxOverflow == leRxOverflow &&
              TSioPosixDevice::kOverrun == leOverrun && TSioPosixDevice::kParity == leParity &&
              TSioPosixDevice::kFraming == leFraming && TSioPosixDevice::kBreak == leBreak);
static_assert(ppNone == 0 && ppOdd == 1 && ppEven == 2 && ppMark == 3 && ppSpace == 4,
              "TLineSettings::Parity numbers parity the same way");

namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

constexpr int kStartAckMs = 3000;
constexpr std::int64_t kFlushAckMs = 5000;
constexpr int kPassIntervalMs = 50;
// How long a stop waits for the dispatching thread, twice, before it leaves it behind.
constexpr std::uint32_t kDispStopWaitMs = 36 * TickMs;

std::size_t Index(TSioThreadRole role) { return static_cast<std::size_t>(role); }

// The dispatcher whose pass runs on this thread, if any.
thread_local const TSioPosixDispatcher* PassOnThisThread = nullptr;

}  // namespace

// Marks a pass on the dispatching thread; as it ends (however it ends) the output that the
// pass held back is handed to the writer, the last thing before the thread blocks again.
class TPassScope {
public:
    explicit TPassScope(TSioPosixDispatcher& d) : D_(d) { PassOnThisThread = &d; }
    ~TPassScope() {
        D_.ReleaseHeldOutput();
        PassOnThisThread = nullptr;
    }
    TPassScope(const TPassScope&) = delete;
    TPassScope& operator=(const TPassScope&) = delete;

private:
    TSioPosixDispatcher& D_;
};

namespace {

TPosixLineSettings ToPosix(const TLineSettings& s) {
    TPosixLineSettings p;
    p.baud = s.BaudRate;
    p.dataBits = s.ByteSize;
    p.parity = static_cast<TPosixParity>(s.Parity);
    p.stopBits = s.StopBits == 0 ? 1 : 2;  // a UART sends one and a half with 5 data bits
    p.rtsCts = s.OutxCtsFlow || s.RtsControl == 2;
    p.xonXoffOutput = s.OutX;
    p.xonXoffInput = s.InX;
    p.xonChar = s.XonChar;
    p.xoffChar = s.XoffChar;
    return p;
}

}  // namespace

// ---- Events ------------------------------------------------------------------------------

namespace {

long Futex(std::atomic<int>& word, int op, int value, const timespec* timeout) {
    return ::syscall(SYS_futex, reinterpret_cast<int*>(&word), op, value, timeout, nullptr,
                     FUTEX_BITSET_MATCH_ANY);
}

}  // namespace

void TSioThreadEvent::Set() {
    if (State_.load(std::memory_order_relaxed) == kSet) return;
    // Every sleeper is woken: an auto-reset event's other waiters find it taken and sleep again.
    if (State_.exchange(kSet, std::memory_order_acq_rel) == kWaiting)
        Futex(State_, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr);
}

void TSioThreadEvent::Reset() {
    int set = kSet;
    State_.compare_exchange_strong(set, kClear, std::memory_order_acq_rel);
}

bool TSioThreadEvent::Wait(int timeout_ms) {
    timespec deadline{};
    if (timeout_ms >= 0) {
        ::clock_gettime(CLOCK_MONOTONIC, &deadline);
        deadline.tv_sec += timeout_ms / 1000;
        deadline.tv_nsec += static_cast<long>(timeout_ms % 1000) * 1000000L;
        if (deadline.tv_nsec >= 1000000000L) {
            ++deadline.tv_sec;
            deadline.tv_nsec -= 1000000000L;
        }
    }
    for (;;) {
        int state = State_.load(std::memory_order_acquire);
        if (state == kSet) {
            if (ManualReset_) return true;
            if (State_.compare_exchange_weak(state, kClear, std::memory_order_acquire)) return true;
            continue;
        }
        if (state == kClear &&
            !State_.compare_exchange_weak(state, kWaiting, std::memory_order_relaxed))
            continue;
        // Sleeps only while the word still says kWaiting; a Set in between makes it return.
        const long rc = Futex(State_, FUTEX_WAIT_BITSET_PRIVATE, kWaiting,
                              timeout_ms >= 0 ? &deadline : nullptr);
        if (rc != 0 && errno == ETIMEDOUT) {
            // A Set that came with the time-out still counts.
            state = State_.load(std::memory_order_acquire);
            if (state != kSet) return false;
            if (ManualReset_) return true;
            if (State_.compare_exchange_strong(state, kClear, std::memory_order_acquire)) return true;
            return false;
        }
    }
}

// ---- Threads -----------------------------------------------------------------------------

TSioDispatcherThread::~TSioDispatcherThread() {
    if (!Thread_.joinable()) return;
    if (Thread_.get_id() == std::this_thread::get_id()) Thread_.detach();
    else Thread_.join();
}

void TSioDispatcherThread::Start() { Thread_ = std::thread([this] { Run(); }); }

void TSioDispatcherThread::Run() {
    Tid_.store(static_cast<int>(::gettid()));
    if (Dispatcher.ThreadBoost.load() != 0) Dispatcher.ApplyPriority(*this);
    try {
        Execute();
    } catch (...) {
        // Nothing on this thread can show it; the log keeps a note and the thread ends, the
        // others go on.
        try {
            Dispatcher.AddDispatchEntry(dtError, dstThreadExit, static_cast<std::uint32_t>(Role_));
        } catch (...) {
        }
    }
    Dispatcher.ThreadGone(Role_);
}

void TComThread::Execute() {
    TSioPosixDispatcher& d = Dispatcher;
    d.StartAck_.Set();
    do {
        std::uint32_t events = 0;
        // A failed wait ends this thread; the dispatcher goes on with its 50 ms passes.
        if (!d.WaitComEvent(events, nullptr)) return;
        if (d.StopThreads.load()) return;
        d.LastEventMask.fetch_or(events);
        d.ComEvent_.Set();
        d.ReadyEvent_.Wait(-1);  // the next wait starts once these events were processed
    } while (!d.StopThreads.load());
}

void TDispThread::Execute() {
    TSioPosixDispatcher& d = Dispatcher;
    d.StartAck_.Set();
    const int lines = d.Device_.ModemStatus();
    std::uint8_t lastLines = lines > 0 ? static_cast<std::uint8_t>(lines) : 0;
    for (;;) {
        const bool news = d.ComEvent_.Wait(kPassIntervalMs);
        if (d.StopThreads.load()) break;
        std::uint32_t events = news ? d.LastEventMask.exchange(0) : 0;
        // poll() does not report modem-line changes: each pass looks at the lines instead.
        events |= d.ModemLineEvents(lastLines);
        {
            TPassScope pass(d);
            d.DispatchPass(events);
            d.PassCount_.fetch_add(1);
            d.WakeComThreadIfRoom();
        }
        if (d.StopThreads.load() || d.ClosePending()) break;
    }
    d.DonePortOnExit.store(d.ClosePending() || d.StopThreads.load());
}

void TOutThread::Execute() {
    TSioPosixDispatcher& d = Dispatcher;
    d.StartAck_.Set();
    for (;;) {
        const bool flush = d.OutputFlushRequested();
        const bool output = d.OutputQueued_.exchange(false);
        if (!flush && !output) {
            d.OutputEvent_.Wait(-1);
            continue;
        }
        if (flush) d.AcknowledgeOutputFlush();
        if (output) {
            if (d.StopThreads.load()) break;
            WriteLoop();
        }
        if (d.StopThreads.load() || d.ClosePending()) break;
    }
}

// Writes the ring in contiguous pieces. OutputLock is held from taking a piece to consuming
// what was written (the write never blocks), so a flush or a producer never meets a piece
// half written.
void TOutThread::WriteLoop() {
    TSioPosixDispatcher& d = Dispatcher;
    for (;;) {
        if (d.OutputFlushRequested()) return;  // abandoned: the caller acknowledges the flush
        int written;
        {
            Lock lock(d.OutputLock);
            const std::uint8_t* piece = nullptr;
            const std::uint32_t size = d.TakeOutputPiece(piece);
            if (size == 0) return;
            written = d.Device_.Write(piece, size);
            if (written > 0) d.ConsumeOutput(static_cast<std::uint32_t>(written));
            else if (written < 0) d.ConsumeOutput(size);  // failed at once: the piece is dropped
        }
        // The device takes nothing now: wait until it does, or until told to flush or stop.
        if (written == 0) {
            d.OutWaitsForRoom_.store(true);
            d.Device_.Wait(pwWritable, -1, *d.OutWaker_);
            d.OutWaitsForRoom_.store(false);
        }
    }
}

// ---- Construction ------------------------------------------------------------------------

TSioPosixDispatcher::TSioPosixDispatcher(void* ownerComponent, SysCalls& sys)
    : TSioBaseDispatcher(ownerComponent), Sys_(&sys) {}

TSioPosixDispatcher::~TSioPosixDispatcher() {
    CloseBeforeDestruction();
    // Every thread has left its run by now, a dispatching thread once given up on included.
    std::vector<std::unique_ptr<TSioDispatcherThread>> threads;
    {
        std::lock_guard lock(ThreadsMutex_);
        for (auto& slot : Slots_)
            if (slot.Thread) threads.push_back(std::move(slot.Thread));
    }
    threads.clear();  // joins
}

// ---- Device layer ------------------------------------------------------------------------

int TSioPosixDispatcher::EscapeComFunction(int function) {
    switch (function) {
    case efSetRts: Device_.SetRts(true); break;
    case efClrRts: Device_.SetRts(false); break;
    case efSetDtr: Device_.SetDtr(true); break;
    case efClrDtr: Device_.SetDtr(false); break;
    default: break;
    }
    return 0;
}

int TSioPosixDispatcher::FlushCom(int queue) {
    if (queue != OutputQueue) return Device_.Flush(TPosixQueue::Input);
    if (ThreadPresent(TSioThreadRole::Out) && !OnThread(TSioThreadRole::Out)) {
        const std::uint64_t request = FlushRequests_.fetch_add(1) + 1;
        WakeOutThread();
        std::unique_lock lock(FlushMutex_);
        FlushCv_.wait_for(lock, std::chrono::milliseconds(kFlushAckMs), [&] {
            return FlushAcks_.load() >= request || !ThreadPresent(TSioThreadRole::Out);
        });
    }
    ClearOutputRing();
    return Device_.Flush(TPosixQueue::Output);
}

void TSioPosixDispatcher::AcknowledgeOutputFlush() {
    const std::uint64_t request = FlushRequests_.load();
    ClearOutputRing();
    {
        std::lock_guard lock(FlushMutex_);
        FlushAcks_.store(request);
    }
    FlushCv_.notify_all();
}

int TSioPosixDispatcher::GetComError(TDeviceStatus& status) {
    // A handler that watches its output drain must see it go: hand it over now.
    ReleaseHeldOutput();
    status.HoldFlags = 0;
    const int queued = Device_.InputQueued();
    status.InQueued = queued > 0 ? static_cast<std::uint32_t>(queued) : 0;
    status.OutQueued = OutputRingUsed();
    return static_cast<int>(Device_.TakeLineErrors());
}

int TSioPosixDispatcher::GetComEventMask(int) { return 0; }

int TSioPosixDispatcher::GetComState(TLineSettings& settings) {
    TPosixLineSettings p;
    if (Device_.GetLineSettings(p) < 0) return -1;
    std::lock_guard lock(SettingsMutex_);
    TLineSettings s = Applied_;
    s.BaudRate = p.baud;
    s.ByteSize = p.dataBits;
    s.Parity = p.parity;
    if (p.stopBits == 1) s.StopBits = 0;
    else s.StopBits = Applied_.StopBits == 1 && p.dataBits == 5 ? 1 : 2;
    if (p.rtsCts) {
        if (!s.OutxCtsFlow && s.RtsControl != 2) {  // set by someone else: both directions
            s.OutxCtsFlow = true;
            s.RtsControl = 2;
        }
    } else {
        s.OutxCtsFlow = false;
        if (s.RtsControl == 2) s.RtsControl = 1;
    }
    s.OutX = p.xonXoffOutput;
    s.InX = p.xonXoffInput;
    s.XonChar = p.xonChar;
    s.XoffChar = p.xoffChar;
    settings = s;
    return 0;
}

int TSioPosixDispatcher::ReadCom(std::uint8_t* buffer, int count) {
    if (count <= 0) return 0;
    return Device_.Read(buffer, static_cast<std::size_t>(count));
}

int TSioPosixDispatcher::SetComState(const TLineSettings& settings) {
    const TPosixLineSettings p = ToPosix(settings);
    const int r = Device_.SetLineSettings(p);
    if (r < 0) return r;
    {
        std::lock_guard lock(SettingsMutex_);
        Applied_ = settings;
    }
    if (settings.DtrControl <= 1) Device_.SetDtr(settings.DtrControl == 1);
    if (settings.RtsControl <= 1 && !p.rtsCts) Device_.SetRts(settings.RtsControl == 1);
    return 0;
}

int TSioPosixDispatcher::WriteCom(const std::uint8_t* buffer, int count) {
    if (count <= 0) return 0;
    const std::uint32_t taken = AppendOutput(buffer, static_cast<std::uint32_t>(count));
    if (taken != 0) {
        OutputQueued_.store(true);
        if (PassOnThisThread == this) OutputWakeHeld_ = true;
        else WakeWriterForOutput();
    }
    return static_cast<int>(taken);
}

bool TSioPosixDispatcher::WaitComEvent(std::uint32_t& eventMask, void*) {
    eventMask = 0;
    if (!Device_.IsOpen() || !ComWaker_) return false;
    // poll() reports unread input for as long as it stays unread. With the input ring full
    // the pass cannot take it, so waiting for it would only spin: wait without read interest
    // until a pass finds room again (WakeComThreadIfRoom).
    ComWaitsBlind_.store(true);
    const bool full = InputFull();
    if (!full) ComWaitsBlind_.store(false);
    const unsigned happened = Device_.Wait(full ? 0u : unsigned{pwReadable}, -1, *ComWaker_);
    ComWaitsBlind_.store(false);
    if (happened & pwReadable) eventMask |= evRxChar;
    return true;
}

void TSioPosixDispatcher::WakeOutThread() {
    OutputEvent_.Set();
    if (OutWaker_) OutWaker_->Signal();  // it may wait for room in the device instead
}

void TSioPosixDispatcher::WakeComThreadIfRoom() {
    if (ComWaitsBlind_.load() && !InputFull()) ComWaker_->Signal();
}

bool TSioPosixDispatcher::SetupCom(std::uint32_t, std::uint32_t) { return true; }

int TSioPosixDispatcher::OpenCom(const std::string& portName, std::uint32_t, std::uint32_t) {
    try {
        Device_ = TSioPosixDevice::Open(portName, *Sys_);
    } catch (const ESioPosixError& e) {
        SetLastDeviceError(e.EngineCode());
        std::lock_guard lock(ErrorTextMutex_);
        LastErrorText_ = e.what();
        return -1;
    }
    try {
        if (!ComWaker_) ComWaker_ = std::make_unique<TSioEventFd>(*Sys_);
        if (!OutWaker_) OutWaker_ = std::make_unique<TSioEventFd>(*Sys_);
    } catch (const ESioPosixError& e) {
        Device_.Close();
        std::lock_guard lock(ErrorTextMutex_);
        LastErrorText_ = e.what();
        return ecOutOfMemory;
    }
    {
        std::lock_guard lock(SettingsMutex_);
        Applied_ = TLineSettings{};
    }
    return Device_.Handle();
}

int TSioPosixDispatcher::CloseCom() {
    if (DispatcherRunning_.load()) {
        StopThreads.store(true);
        ComWaker_->Signal();  // ends the device-event wait
        ReadyEvent_.Set();    // in case that thread waits for a pass instead
    }
    return Device_.Close() == 0 ? 0 : -1;
}

int TSioPosixDispatcher::ProcessCommunications() {
    std::this_thread::yield();
    return 0;
}

std::uint8_t TSioPosixDispatcher::GetComModemLines() {
    const int lines = Device_.ModemStatus();
    return lines > 0 ? static_cast<std::uint8_t>(lines & 0xF0) : 0;
}

int TSioPosixDispatcher::SetComBreak(bool on) { return Device_.SetBreak(on); }

std::string TSioPosixDispatcher::LastDeviceErrorText() {
    std::lock_guard lock(ErrorTextMutex_);
    return LastErrorText_;
}

void TSioPosixDispatcher::PassChecksDone() { ReadyEvent_.Set(); }

void TSioPosixDispatcher::ReleaseHeldOutput() {
    if (PassOnThisThread != this || !OutputWakeHeld_) return;
    OutputWakeHeld_ = false;
    WakeWriterForOutput();
}

void TSioPosixDispatcher::WakeWriterForOutput() {
    OutputEvent_.Set();
    // A writer that waits for room tries again: the device may take the new bytes.
    if (OutWaitsForRoom_.load() && OutWaker_) OutWaker_->Signal();
}

std::uint32_t TSioPosixDispatcher::ModemLineEvents(std::uint8_t& lastLines) {
    const int status = Device_.ModemStatus();
    if (status < 0) return 0;
    const auto lines = static_cast<std::uint8_t>(status & 0xF0);
    const std::uint8_t changed = lines ^ lastLines;
    std::uint32_t events = 0;
    if (changed & msCts) events |= evCts;
    if (changed & msDsr) events |= evDsr;
    if (changed & msDcd) events |= evRlsd;
    if (changed & msRi) {
        events |= evRing;
        if (lastLines & msRi) RingSeen.store(true);  // the ring has ended
    }
    lastLines = lines;
    return events;
}

// ---- Starting and stopping ---------------------------------------------------------------

void TSioPosixDispatcher::StartDispatcher() {
    std::exception_ptr failure;
    {
        Lock lock(GeneralLock);
        if (DispatcherRunning_.load()) throw Exception("Dispatcher already started");
        JoinEndedThreads();  // what is left of an earlier run
        DispatcherRunning_.store(true);
        StopThreads.store(false);
        {
            std::lock_guard threads(ThreadsMutex_);
            Starting_ = true;
        }
        try {
            // Each start is acknowledged; one that is not within 3000 ms is not waited for.
            StartThread(std::make_unique<TComThread>(*this));
            StartAck_.Wait(kStartAckMs);
            StartThread(std::make_unique<TDispThread>(*this));
            StartAck_.Wait(kStartAckMs);
            StartThread(std::make_unique<TOutThread>(*this));
            StartAck_.Wait(kStartAckMs);
        } catch (...) {
            failure = std::current_exception();
        }
        std::lock_guard threads(ThreadsMutex_);
        Starting_ = false;
        if (LiveThreadCount_.load() == 0) DispatcherRunning_.store(false);
    }
    if (!failure) return;
    StopDispatcher();  // without GeneralLock: the threads that did start may need it
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        throw Exception(std::string("Cannot start the dispatcher threads: ") + e.what());
    }
}

void TSioPosixDispatcher::StartThread(std::unique_ptr<TSioDispatcherThread> thread) {
    std::unique_ptr<TSioDispatcherThread> previous;
    std::lock_guard lock(ThreadsMutex_);
    ThreadSlot& slot = Slots_[Index(thread->Role())];
    previous = std::move(slot.Thread);  // an ended thread of an earlier run: joined on return
    slot.Thread = std::move(thread);
    slot.Present = true;
    LiveThreadCount_.fetch_add(1);
    try {
        slot.Thread->Start();
    } catch (...) {
        slot.Present = false;
        LiveThreadCount_.fetch_sub(1);
        slot.Thread.reset();
        throw;
    }
}

void TSioPosixDispatcher::StopDispatcher() {
    if (!DispatcherRunning_.load()) return;
    {
        Lock lock(GeneralLock);
        StopThreads.store(true);
    }
    // No lock is held while waiting, and this thread's notifications run meanwhile: the
    // dispatching thread may need GeneralLock or be delivering a notification to this thread.
    if (ThreadPresent(TSioThreadRole::Out) && !OnThread(TSioThreadRole::Out)) {
        FlushRequests_.fetch_add(1);
        WakeOutThread();
        WaitThreadGone(TSioThreadRole::Out, SioNotifyWaitForever);
    }
    if (ThreadPresent(TSioThreadRole::Com) && !OnThread(TSioThreadRole::Com)) {
        ComWaker_->Signal();
        ReadyEvent_.Set();
        WaitThreadGone(TSioThreadRole::Com, SioNotifyWaitForever);
    }
    if (ThreadPresent(TSioThreadRole::Disp) && !OnThread(TSioThreadRole::Disp)) {
        ComEvent_.Set();  // it leaves at its next wake-up: no need to wait for the 50 ms one
        if (!WaitThreadGone(TSioThreadRole::Disp, kDispStopWaitMs)) {
            ComEvent_.Set();
            // Still busy (a handler that does not return): it is left to end on its own. It
            // is not joined here, and the dispatcher waits for it before it is freed.
            WaitThreadGone(TSioThreadRole::Disp, kDispStopWaitMs);
        }
    }
    JoinEndedThreads();
}

void TSioPosixDispatcher::ThreadGone(TSioThreadRole role) {
    {
        std::lock_guard lock(ThreadsMutex_);
        Slots_[Index(role)].Present = false;
        for (TSioNotifyQueue* waiter : StopWaiters_) waiter->Kick();
    }
    if (role == TSioThreadRole::Out) {
        { std::lock_guard lock(FlushMutex_); }  // a flush waiting for this thread gives up now
        FlushCv_.notify_all();
    }
    // The reference is cleared first, so that the stop that DonePortPrim makes here does not
    // wait for this thread.
    if (role == TSioThreadRole::Disp && DonePortOnExit.load()) DonePortPrim();
    std::lock_guard lock(ThreadsMutex_);
    if (LiveThreadCount_.fetch_sub(1) == 1 && !Starting_) DispatcherRunning_.store(false);
    for (TSioNotifyQueue* waiter : StopWaiters_) waiter->Kick();
}

bool TSioPosixDispatcher::ThreadPresent(TSioThreadRole role) {
    std::lock_guard lock(ThreadsMutex_);
    return Slots_[Index(role)].Present;
}

bool TSioPosixDispatcher::OnThread(TSioThreadRole role) {
    std::lock_guard lock(ThreadsMutex_);
    const ThreadSlot& slot = Slots_[Index(role)];
    return slot.Thread && slot.Thread->Id() == std::this_thread::get_id();
}

bool TSioPosixDispatcher::WaitThreadGone(TSioThreadRole role, std::uint32_t timeout_ms) {
    // A queue of this thread's own, kicked by ThreadGone, so that the wait ends at once.
    TSioNotifyQueue kicker;
    {
        std::lock_guard lock(ThreadsMutex_);
        StopWaiters_.push_back(&kicker);
    }
    const bool gone = WaitPumping([&] { return !ThreadPresent(role); }, timeout_ms);
    std::lock_guard lock(ThreadsMutex_);
    StopWaiters_.erase(std::find(StopWaiters_.begin(), StopWaiters_.end(), &kicker));
    return gone;
}

void TSioPosixDispatcher::JoinEndedThreads() {
    std::vector<std::unique_ptr<TSioDispatcherThread>> ended;
    {
        std::lock_guard lock(ThreadsMutex_);
        for (auto& slot : Slots_)
            if (slot.Thread && !slot.Present && slot.Thread->Id() != std::this_thread::get_id())
                ended.push_back(std::move(slot.Thread));
    }
    ended.clear();  // joins: each has only its last steps left
}

void TSioPosixDispatcher::SetThreadBoost(std::uint8_t boost) {
    ThreadBoost.store(std::min<std::uint8_t>(boost, 2));
    std::lock_guard lock(ThreadsMutex_);
    for (auto& slot : Slots_)
        if (slot.Thread && slot.Present) ApplyPriority(*slot.Thread);
}

void TSioPosixDispatcher::ApplyPriority(TSioDispatcherThread& thread) {
    const int tid = thread.Tid();
    if (tid == 0) return;  // not running yet: it applies the boost itself as it starts
    int boost = ThreadBoost.load();
    if (thread.Role() == TSioThreadRole::Out && Rs485Active()) ++boost;
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), -boost);  // refused without privilege
}

}  // namespace sio
