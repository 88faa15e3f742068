// TSioBaseDispatcher: triggers, their handlers, and the checks and delivery of notifications.
#include "serial/SioDispatch.h"

#include <algorithm>
#include <cstring>

namespace sio {

namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

// Writes the four bytes of v lowest first, so 0x00000012 becomes 12 00 00 00; the timer dispatch
// entries carry their tick counts in this order whatever the host's byte order.
void PutLittleEndian32(std::uint8_t* out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

// ---- Triggers ----------------------------------------------------------------------------

int TSioBaseDispatcher::ChangeLengthTrigger(std::uint32_t count) {
    // A count of 0 turns the length trigger off: the receive check returns early while the
    // threshold is 0, and removing AvailTriggerHandle stores exactly that value.
    Lock lock(GeneralLock);
    Triggers_.AvailThreshold = count;
    AddDispatchEntry(dtTriggerDataChange, dstAvailTrigger, count);
    return 0;
}

std::uint32_t TSioBaseDispatcher::AvailThreshold() {
    // Read under the same lock that ChangeLengthTrigger and the receive check use for this field.
    Lock lock(GeneralLock);
    return Triggers_.AvailThreshold;
}

int TSioBaseDispatcher::AddTimerTrigger() {
    Lock lock(GeneralLock);
    const std::uint32_t handle = Triggers_.AddTimer();
    // The table answers 0 when it has no room, which is why 0 never serves as a handle and the
    // check functions treat handle 0 as "nothing fired".
    if (handle == 0) return ecNoMoreTriggers;
    AddDispatchEntry(dtTriggerAlloc, dstTimerTrigger, handle);
    return static_cast<int>(handle);
}

int TSioBaseDispatcher::AddDataTriggerLen(const void* bytes, bool ignoreCase, std::uint32_t length) {
    // Checked before taking the lock. A null pointer passes only with length 0, and the receive
    // scan skips zero-length triggers, so such a trigger is allocated but never fires.
    if (length > MaxTriggerLen) return ecTriggerTooLong;
    if (bytes == nullptr && length != 0) return ecBadArgument;
    Lock lock(GeneralLock);
    const std::uint32_t handle =
        Triggers_.AddData(static_cast<const std::uint8_t*>(bytes), length, ignoreCase);
    if (handle == 0) return ecNoMoreTriggers;
    AddDispatchEntry(dtTriggerAlloc, dstDataTrigger, handle, bytes, length);
    return static_cast<int>(handle);
}

int TSioBaseDispatcher::AddDataTrigger(const char* text, bool ignoreCase) {
    // Null counts as the empty string; strlen stops at the first zero byte, so patterns that
    // contain zero bytes must go through AddDataTriggerLen.
    if (text == nullptr) text = "";
    return AddDataTriggerLen(text, ignoreCase, static_cast<std::uint32_t>(std::strlen(text)));
}

int TSioBaseDispatcher::AddStatusTrigger(std::uint32_t kind) {
    // Only kinds up to stOutSent are accepted; the kind travels in the dispatch entry as its
    // single low byte.
    if (kind > stOutSent) return ecBadArgument;
    Lock lock(GeneralLock);
    const std::uint32_t handle = Triggers_.AddStatus(kind);
    if (handle == 0) return ecNoMoreTriggers;
    const auto kindByte = static_cast<std::uint8_t>(kind);
    AddDispatchEntry(dtTriggerAlloc, dstStatusTrigger, handle, &kindByte, 1);
    return static_cast<int>(handle);
}

int TSioBaseDispatcher::RemoveTrigger(std::uint32_t handle) {
    // The length trigger has no table entry: its reserved handle only clears the threshold, with
    // no lookup and no dispose entry. Every other handle goes through the lookup, which answers
    // ecBadTriggerHandle when the handle is unknown.
    if (handle == AvailTriggerHandle) {
        Lock lock(GeneralLock);
        Triggers_.AvailThreshold = 0;
        return 0;
    }
    TTriggerType type;
    return FindTriggerFromHandle(handle, true, type);
}

void TSioBaseDispatcher::RemoveAllTriggers() {
    // Unlike RemoveTrigger, this writes no dispose entries.
    Lock lock(GeneralLock);
    Triggers_.RemoveAll();
}

int TSioBaseDispatcher::FindTriggerFromHandle(std::uint32_t handle, bool remove, TTriggerType& type,
                                              TTriggerCopy* record) {
    Lock lock(GeneralLock);
    std::size_t index = 0;
    type = Triggers_.Find(handle, index);
    if (type == ttNone) return ecBadTriggerHandle;
    // The copy is taken before any erase, so a caller asking for removal still gets the record.
    // The dispose entry is written before Erase because the status kind is read from the entry at
    // index while it still holds it. Any type other than timer or status is logged as data.
    if (record != nullptr) *record = Triggers_.Copy(type, index);
    if (remove) {
        if (type == ttTimer) {
            AddDispatchEntry(dtTriggerDispose, dstTimer, handle);
        } else if (type == ttStatus) {
            const auto kind = static_cast<std::uint8_t>(Triggers_.StatusTriggers[index].Kind);
            AddDispatchEntry(dtTriggerDispose, dstStatusTrigger, handle, &kind, 1);
        } else {
            AddDispatchEntry(dtTriggerDispose, dstData, handle);
        }
        Triggers_.Erase(type, index);
    }
    return 0;
}

int TSioBaseDispatcher::SetTimerTrigger(std::uint32_t handle, std::int32_t ticks, bool activate) {
    Lock lock(GeneralLock);
    TTimerTrigger* timer = Triggers_.FindTimer(handle);
    if (timer == nullptr) return ecBadTriggerHandle;
    if (activate) {
        // A ticks of 0 reuses the last stored count: after an earlier activation with 18,
        // activating with 0 restarts an 18-tick timer. The entry logs the ticks argument as
        // passed, so that case logs 0.
        if (ticks != 0) timer->Ticks = ticks;
        NewTimer(timer->Timer, timer->Ticks);
        std::uint8_t payload[4];
        PutLittleEndian32(payload, static_cast<std::uint32_t>(ticks));
        AddDispatchEntry(dtTriggerDataChange, dstTimerTrigger, handle, payload, 4);
    } else {
        // Deactivation leaves the timer itself as it is, because CheckTimerTriggers ignores
        // entries whose Active is false. The text is logged without its terminating zero.
        static const char deactivated[] = "Deactivated";
        AddDispatchEntry(dtTriggerDataChange, dstTimerTrigger, handle, deactivated,
                         sizeof(deactivated) - 1);
    }
    timer->Active = activate;
    return 0;
}

int TSioBaseDispatcher::ExtendTimer(std::uint32_t handle, std::int32_t ticks) {
    Lock lock(GeneralLock);
    TTimerTrigger* timer = Triggers_.FindTimer(handle);
    if (timer == nullptr) return ecBadTriggerHandle;
    // The sum is taken in 64 bits and clamped, so an expiry 5 below INT32_MAX extended by 10 stays
    // at INT32_MAX instead of wrapping to a negative tick. Negative ticks bring the expiry closer.
    // Active is neither checked nor changed.
    const std::int64_t expire = static_cast<std::int64_t>(timer->Timer.ExpireTicks) + ticks;
    timer->Timer.ExpireTicks = static_cast<std::int32_t>(
        std::clamp<std::int64_t>(expire, INT32_MIN, INT32_MAX));
    std::uint8_t payload[4];
    PutLittleEndian32(payload, static_cast<std::uint32_t>(ticks));
    AddDispatchEntry(dtTriggerDataChange, dstTimerTrigger, handle, payload, 4);
    return 0;
}

int TSioBaseDispatcher::TimerTicksRemaining(std::uint32_t handle, std::int32_t& ticks) {
    Lock lock(GeneralLock);
    TTimerTrigger* timer = Triggers_.FindTimer(handle);
    if (timer == nullptr) {
        // The out value is set on failure too, so callers never read an unset count.
        ticks = 0;
        return ecBadTriggerHandle;
    }
    ticks = RemainingTime(timer->Timer);
    return 0;
}

int TSioBaseDispatcher::SetStatusTrigger(std::uint32_t handle, std::uint16_t value, bool activate) {
    Lock lock(GeneralLock);
    TStatusTrigger* trigger = Triggers_.FindStatus(handle);
    if (trigger == nullptr) return ecBadTriggerHandle;
    if (activate) {
        switch (trigger->Kind) {
        // The low byte of value is the mask of modem bits to watch. Value keeps the mask in its
        // high byte and those bits as they are now in its low byte, the snapshot the status check
        // compares against: mask 0x30 with status 0xB0 stores 0x3030.
        case stModem: {
            const std::uint8_t mask = static_cast<std::uint8_t>(value & 0xFF);
            const std::uint8_t snapshot = mask & GetModemStatusPrim(0xFF);
            trigger->Value = static_cast<std::uint16_t>((mask << 8) | snapshot);
            break;
        }
        case stLine:  // option bits 1, 2, 4, 8 are the overrun, parity, framing and break errors
            // Shifted up one so the bits line up with LineErrorFlags_ in the status check: options
            // 0x05 become 0x0A.
            trigger->Value = static_cast<std::uint16_t>((value & 0x0F) << 1);
            break;
        // The output buffer kinds keep value as a byte threshold; stOutSent never reads it.
        default:
            trigger->Value = value;
            break;
        }
        // Armed in the payload is its value before this call, since Armed is updated only
        // afterwards.
        const std::uint8_t payload[4] = {static_cast<std::uint8_t>(trigger->Value & 0xFF),
                                         static_cast<std::uint8_t>(trigger->Value >> 8),
                                         static_cast<std::uint8_t>(trigger->Armed),
                                         static_cast<std::uint8_t>(trigger->Hit)};
        AddDispatchEntry(dtTriggerDataChange, dstStatusTrigger, handle, payload, 4);
    }
    // Deactivation keeps Value and Hit. The status check skips a trigger with Hit set until the
    // hits are reset, even when it is armed again.
    trigger->Armed = activate;
    return 0;
}

void TSioBaseDispatcher::SaveTriggers(TTriggerSave& save) {
    Lock lock(GeneralLock);
    // Save and restore go straight to the table and write no dispatch entries.
    Triggers_.Save(save);
}

void TSioBaseDispatcher::RestoreTriggers(const TTriggerSave& save) {
    Lock lock(GeneralLock);
    Triggers_.Restore(save);
}

void TSioBaseDispatcher::ResetStatusHits() {
    Lock lock(GeneralLock);
    Triggers_.ResetStatusHits();
    // Clears the flag that CheckStatusTriggers sets on every hit. The dispatch pass tests this
    // flag to decide whether hits need resetting.
    StatusHitPending_.store(false);
}

void TSioBaseDispatcher::ResetDataTriggers() {
    Lock lock(GeneralLock);
    Triggers_.ResetDataTriggers();
}

// ---- Handlers ----------------------------------------------------------------------------

bool TSioBaseDispatcher::AnyHandlers() const {
    // Only entries not marked Deleted count. One live window handler alone is not enough; this
    // mirrors SendNotify, which serves windows only when the window list holds more than one entry
    // or a port handler is installed.
    auto live = [](const auto& h) { return !h.Deleted; };
    return std::count_if(WindowHandlers_.begin(), WindowHandlers_.end(), live) > 1 ||
           std::any_of(ProcHandlers_.begin(), ProcHandlers_.end(), live) ||
           std::any_of(MethodHandlers_.begin(), MethodHandlers_.end(), live);
}

void TSioBaseDispatcher::UpdateHandlerFlags(TSioHandlerFlagUpdate update) {
    Lock lock(GeneralLock);
    // HandlerServiceNeeded_ is the flag SendNotify tests first. fuKeepPort recomputes it from the
    // port flag and the live handlers; fuEnablePort sets both flags; fuDisablePort clears the port
    // flag and recomputes from the live handlers.
    switch (update) {
    case fuKeepPort:
        HandlerServiceNeeded_.store(PortHandlerInstalled_.load() || AnyHandlers());
        break;
    case fuEnablePort:
        PortHandlerInstalled_.store(true);
        HandlerServiceNeeded_.store(true);
        break;
    case fuDisablePort:
        PortHandlerInstalled_.store(false);
        HandlerServiceNeeded_.store(AnyHandlers());
        break;
    }
}

int TSioBaseDispatcher::RegisterWndTriggerHandler(const TSioWindowRef& window) {
    // Duplicates are allowed: each registration appends an entry, and each deregistration removes
    // one. The service flag is set at once, even for a single window that AnyHandlers would not
    // count.
    if (!window) return ecBadArgument;
    Lock lock(GeneralLock);
    WindowHandlers_.push_back({window, false});
    HandlerServiceNeeded_.store(true);
    AddDispatchEntry(dtTriggerHandlerAlloc, dstWndHandler, window.Handle());
    return 0;
}

int TSioBaseDispatcher::RegisterProcTriggerHandler(TSioTriggerProc proc) {
    if (proc == nullptr) return ecBadArgument;
    Lock lock(GeneralLock);
    ProcHandlers_.push_back({proc, false});
    HandlerServiceNeeded_.store(true);
    // The proc itself is not logged; the entry carries 0.
    AddDispatchEntry(dtTriggerHandlerAlloc, dstProcHandler, 0);
    return 0;
}

int TSioBaseDispatcher::RegisterEventTriggerHandler(TSioTriggerMethod method) {
    if (method.Code == nullptr) return ecBadArgument;
    Lock lock(GeneralLock);
    MethodHandlers_.push_back({method, false, false});
    HandlerServiceNeeded_.store(true);
    // The entry data tells the method kinds apart: 0 here, 1 for a synchronized method.
    AddDispatchEntry(dtTriggerHandlerAlloc, dstEventHandler, 0);
    return 0;
}

int TSioBaseDispatcher::RegisterSyncEventTriggerHandler(TSioTriggerMethod method) {
    if (method.Code == nullptr) return ecBadArgument;
    Lock lock(GeneralLock);
    // The third field routes this handler through CallSynchronized.
    MethodHandlers_.push_back({method, false, true});
    HandlerServiceNeeded_.store(true);
    AddDispatchEntry(dtTriggerHandlerAlloc, dstEventHandler, 1);
    return 0;
}

namespace {

// Removes the first live handler that matches, or only marks it while a notification walks
// the lists. True when one matched.
template <class List, class Match>
bool RemoveHandler(List& list, Match match, bool defer, std::atomic<bool>& deletePending) {
    // Entries already marked are passed over, so deregistering a duplicated handler twice during a
    // notification marks two entries. Erasing while SendNotify walks the lists would shift the
    // positions it reads by index and leave fewer entries than the counts it took. Removal is
    // therefore only marked then, and the marked entries are purged when the notification ends.
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (it->Deleted || !match(*it)) continue;
        if (defer) {
            it->Deleted = true;
            deletePending.store(true);
        } else {
            list.erase(it);
        }
        return true;
    }
    return false;
}

}  // namespace

int TSioBaseDispatcher::DeregisterWndTriggerHandler(const TSioWindowRef& window) {
    Lock lock(GeneralLock);
    // A dispose entry is written only when something matched; 0 is returned either way. The flags
    // are recomputed even for a deferred removal, because AnyHandlers already ignores marked
    // entries.
    if (RemoveHandler(WindowHandlers_, [&](const WindowHandler& h) { return h.Window == window; },
                      NotifyBusy_.load(), HandlerDeletePending_))
        AddDispatchEntry(dtTriggerHandlerDispose, dstWndHandler, window.Handle());
    UpdateHandlerFlags(fuKeepPort);
    return 0;
}

int TSioBaseDispatcher::DeregisterProcTriggerHandler(TSioTriggerProc proc) {
    Lock lock(GeneralLock);
    if (RemoveHandler(ProcHandlers_, [&](const ProcHandler& h) { return h.Proc == proc; },
                      NotifyBusy_.load(), HandlerDeletePending_))
        AddDispatchEntry(dtTriggerHandlerDispose, dstProcHandler, 0);
    UpdateHandlerFlags(fuKeepPort);
    return 0;
}

int TSioBaseDispatcher::DeregisterEventTriggerHandler(TSioTriggerMethod method) {
    Lock lock(GeneralLock);
    if (RemoveHandler(MethodHandlers_, [&](const MethodHandler& h) { return h.Method == method; },
                      NotifyBusy_.load(), HandlerDeletePending_))
        AddDispatchEntry(dtTriggerHandlerDispose, dstEventHandler, 0);
    UpdateHandlerFlags(fuKeepPort);
    return 0;
}

void TSioBaseDispatcher::PurgeDeletedHandlers() {
    // Takes no lock of its own; SendNotify calls it while holding GeneralLock.
    auto deleted = [](const auto& h) { return h.Deleted; };
    std::erase_if(WindowHandlers_, deleted);
    std::erase_if(ProcHandlers_, deleted);
    std::erase_if(MethodHandlers_, deleted);
}

void TSioBaseDispatcher::SetEventBusy(bool& previous, bool busy) {
    // The earlier busy state comes back through previous, so the caller can put it back
    // afterwards.
    previous = NotifyBusy_.exchange(busy);
}

// While no queue is set, synchronized handlers run directly on the dispatching thread.
void TSioBaseDispatcher::SetSyncQueue(TSioNotifyQueue* queue) { SyncQueue_.store(queue); }

void TSioBaseDispatcher::CallSynchronized(const TSioTriggerMethod& method, std::uint32_t msg,
                                          std::uint32_t wParam, std::uint32_t lParam) {
    // The queue pointer is read once, so a change during the call affects only later
    // notifications. With a queue, held output is released first, as before each window send, and
    // the call is handed over with SioNotifyWaitForever. The lambda captures the method and its
    // arguments by value.
    TSioNotifyQueue* queue = SyncQueue_.load();
    if (queue == nullptr) {
        method.Code(method.Object, msg, wParam, lParam);
        return;
    }
    ReleaseHeldOutput();
    queue->Send([method, msg, wParam, lParam] { method.Code(method.Object, msg, wParam, lParam); },
                SioNotifyWaitForever);
}

// ---- Delivery ----------------------------------------------------------------------------

bool TSioBaseDispatcher::SendNotify(std::uint32_t msg, std::uint32_t first, std::uint32_t data) {
    // After a handler closed the port nothing more is delivered, not even the other
    // notifications of the same byte.
    if (ClosePending_.load()) return false;
    // With nobody to notify, the notification still counts as delivered.
    if (!HandlerServiceNeeded_.load()) return true;
    // The handlers present now are notified. The lists cannot shrink meanwhile (removals are
    // only marked while NotifyBusy is set), and handlers added by a handler wait for the
    // next notification.
    std::size_t methodCount;
    std::size_t procCount;
    std::size_t windowCount;
    {
        Lock lock(GeneralLock);
        // Busy is set under GeneralLock together with the counts, so any deregistration after this
        // point only marks its entry. With a single window entry and no port handler, windows get
        // nothing.
        NotifyBusy_.store(true);
        methodCount = MethodHandlers_.size();
        procCount = ProcHandlers_.size();
        windowCount = WindowHandlers_.size() > 1 || PortHandlerInstalled_.load() ? WindowHandlers_.size() : 0;
    }
    {
        Lock lock(InputLock);
        // The read counters start at zero for this notification. Only for data and length
        // notifications is the input tail moved afterwards.
        MaxHandlerReadCount_ = 0;
        HandlerReadCount_ = 0;
        InDataNotification_ = msg == MsgTriggerAvail || msg == MsgTriggerData;
    }
    // The port index goes in the upper 16 bits and data in the lower: port 2 with data 5 gives
    // 131077. A data value of 65536 or more carries into the port half.
    const std::uint32_t second = static_cast<std::uint32_t>(PortIndex_) * 65536u + data;
    bool closing = false;

    // Each handler starts with nothing read; its reads count towards what the notification
    // consumes.
    auto deliver = [&](auto&& call) {
        // A handler's exception must not leave the dispatcher busy for good, and has nowhere
        // else to go on the dispatching thread: it is logged and delivery goes on.
        try {
            call();
        } catch (...) {
            AddDispatchEntry(dtError, dstNone, msg);
        }
        // A close requested by a handler stops the remaining handlers in every list, and this
        // handler's reads are not counted.
        if (ClosePending_.load()) {
            closing = true;
            return;
        }
        Lock lock(InputLock);
        // The tail moves only after the last handler, by the largest single read: handlers that
        // read 3, 0 and 5 bytes consume 5, not 8.
        MaxHandlerReadCount_ = std::max(MaxHandlerReadCount_, HandlerReadCount_);
        HandlerReadCount_ = 0;
    };

    // Method handlers go first, then procs, then windows. Each entry is copied under the lock and
    // called without it, so other threads can take GeneralLock while a handler runs.
    for (std::size_t i = 0; i < methodCount && !closing; ++i) {
        MethodHandler h;
        {
            Lock lock(GeneralLock);
            h = MethodHandlers_[i];
        }
        // Entries that a deregistration marked during this pass are skipped.
        if (h.Deleted) continue;
        deliver([&] {
            if (h.Synchronized) CallSynchronized(h.Method, msg, first, second);
            else h.Method.Code(h.Method.Object, msg, first, second);
        });
    }
    for (std::size_t i = 0; i < procCount && !closing; ++i) {
        ProcHandler h;
        {
            Lock lock(GeneralLock);
            h = ProcHandlers_[i];
        }
        if (h.Deleted || h.Proc == nullptr) continue;
        deliver([&] { h.Proc(msg, first, second); });
    }
    for (std::size_t i = 0; i < windowCount && !closing; ++i) {
        WindowHandler h;
        {
            Lock lock(GeneralLock);
            h = WindowHandlers_[i];
        }
        if (h.Deleted) continue;
        // A window that does not answer in time is left behind; the others still get theirs.
        // While its owner is still inside the notification that timed out, it cannot take
        // another: that one is dropped at once rather than stall the pass once more.
        if (StalledWindow_ && h.Window == StalledWindow_) {
            // The stalled window is skipped for as long as it is still busy. Once it is free
            // again, the mark is cleared and the window is served normally.
            if (h.Window.Busy()) continue;
            StalledWindow_ = TSioWindowRef();
        }
        ReleaseHeldOutput();
        deliver([&] {
            // A window is marked as stalled only when the send failed and the window is still
            // busy; a send that finishes in time leaves no mark.
            if (!h.Window.SendMessageTimeout(msg, first, second, WindowSendTimeoutMs_.load()) &&
                h.Window.Busy())
                StalledWindow_ = h.Window;
        });
    }

    bool result = true;
    {
        Lock lock(InputLock);
        if (InDataNotification_ && !closing) {
            // Input advances by the largest single handler read. When a length notification for 10
            // unread bytes sees at most 4 bytes read, false is returned, which ends the receive
            // loop in DispatchPass.
            InputRing_.Tail = InputRing_.Advance(InputRing_.Tail, MaxHandlerReadCount_);
            // Any consumed byte means the ring has room again.
            if (MaxHandlerReadCount_ != 0) InputRing_.Full = false;
            if (msg == MsgTriggerAvail && MaxHandlerReadCount_ != first) result = false;
        }
        InDataNotification_ = false;
    }
    {
        Lock lock(GeneralLock);
        // Busy is cleared before the purge so the marked entries can now be erased; the flags are
        // then recomputed without them.
        NotifyBusy_.store(false);
        if (HandlerDeletePending_.load()) {
            PurgeDeletedHandlers();
            HandlerDeletePending_.store(false);
            UpdateHandlerFlags(fuKeepPort);
        }
    }
    // A close during delivery also returns false, so callers stop their loops.
    return closing ? false : result;
}

// Fires at most one timer per call: the first expired active one in list order. DispatchPass calls
// again while this returns true, to handle the remaining timers.
bool TSioBaseDispatcher::CheckTimerTriggers() {
    std::uint32_t handle = 0;
    {
        Lock lock(GeneralLock);
        for (auto& t : Triggers_.TimerTriggers) {
            if (t.Active && TimerExpired(t.Timer)) {
                t.Active = false;  // one-shot: the owner activates it again
                handle = t.Handle;
                break;
            }
        }
    }
    if (handle == 0) return false;
    // The entry and the notification happen outside GeneralLock, so handlers can add or remove
    // triggers.
    AddDispatchEntry(dtTrigger, dstTimer, handle);
    return SendNotify(MsgTriggerTimer, handle, 0);
}

// Like the timer check, this fires at most one trigger per call, the first armed and not yet hit
// one whose condition holds, and returns the delivery result.
bool TSioBaseDispatcher::CheckStatusTriggers() {
    std::uint32_t handle = 0;
    std::uint32_t value = 0;
    {
        Lock lock(GeneralLock);
        for (auto& t : Triggers_.StatusTriggers) {
            if (!t.Armed || t.Hit) continue;
            bool fires = false;
            switch (t.Kind) {
            case stModem: {
                const std::uint8_t snapshot = static_cast<std::uint8_t>(t.Value & 0xFF);
                const std::uint8_t mask = static_cast<std::uint8_t>(t.Value >> 8);
                // Fires when any watched bit differs from the snapshot: snapshot 0x30, mask 0x30
                // and bits now at 0x10 give 0x20, so it fires.
                fires = ((snapshot ^ ModemStatusBits_) & mask) != 0;
                break;
            }
            case stLine: {
                const std::uint32_t errors = LineErrorFlags_.load();
                fires = (t.Value & errors) != 0;
                // On firing, Value is replaced by all current error flags instead of the option
                // bits; arming the trigger again recomputes it from the options.
                if (fires) t.Value = static_cast<std::uint16_t>(errors);
                break;
            }
            case stOutBuffFree:
                value = OutBuffFree();
                // Free space at or above the threshold fires, as does used space at or below it;
                // the measured count is what the notification reports.
                fires = value >= t.Value;
                break;
            case stOutBuffUsed:
                value = OutBuffUsed();
                fires = value <= t.Value;
                break;
            case stOutSent:
                // The exchange consumes the pending flag, so one completed send fires only one
                // stOutSent trigger.
                fires = OutputSentPending_.exchange(false);
                break;
            default:
                break;
            }
            if (!fires) continue;
            // Disarmed and marked hit at once: the trigger stays silent until it is armed again
            // and its hit is reset.
            t.Armed = false;
            t.Hit = true;
            StatusHitPending_.store(true);
            handle = t.Handle;
            // Only the buffer kinds report a count; the others send 0.
            if (t.Kind != stOutBuffFree && t.Kind != stOutBuffUsed) value = 0;
            break;
        }
    }
    if (handle == 0) return false;
    AddDispatchEntry(dtTrigger, dstStatus, handle);
    return SendNotify(MsgTriggerStatus, handle, value);
}

// Scans received bytes from ScanPosition_ up to InTotal_, both absolute counts of received bytes,
// reading ring slot pos % InputRingSize. The scan stops at the first byte that completes any data
// pattern. It then may send a length notification for the unread bytes before the match, followed
// by one data notification per matched trigger. Without a match, only the length threshold is
// checked.
bool TSioBaseDispatcher::CheckReceiveTriggers() {
    const std::uint8_t* ring;
    std::uint64_t total;
    {
        Lock lock(InputLock);
        // No ring allocated yet means nothing to scan.
        if (!InputRing_.Allocated()) return false;
        ring = InputRing_.Data();
        total = InTotal_;
    }
    // Only this thread writes the ring, so the bytes up to total can be read without the lock.
    std::uint64_t pos = ScanPosition_.load();
    std::uint32_t threshold;
    std::uint32_t maxLen = 0;
    bool matched = false;
    std::size_t triggerCount;
    {
        Lock lock(GeneralLock);
        threshold = Triggers_.AvailThreshold;
        auto& triggers = Triggers_.DataTriggers;
        const auto& startBytes = Triggers_.StartBytes;
        // While no partial match is under way, a byte that starts no pattern changes nothing.
        bool busy = std::any_of(triggers.begin(), triggers.end(),
                                [](const TDataTrigger& t) { return t.InProgress || t.Matched; });
        for (; pos < total; ++pos) {
            const std::uint8_t b = ring[pos % InputRingSize];
            // A byte that starts no pattern is skipped only while no trigger is mid-match. After
            // each examined byte, busy is recomputed from the triggers' InProgress.
            if (!busy && !startBytes[b]) continue;
            busy = false;
            for (auto& t : triggers) {
                if (t.Length == 0) continue;
                // Matched stays set until the delivery loop below clears it, so a trigger that is
                // already complete is not fed more bytes.
                if (!t.Matched) t.Matched = MatchDataTriggerByte(t, b);
                if (t.Matched) {
                    matched = true;
                    maxLen = std::max(maxLen, t.Length);
                }
                busy = busy || t.InProgress;
            }
            // Several triggers may complete on the same byte; the scan stops there, and maxLen
            // keeps the longest pattern.
            if (matched) break;
        }
        // The count is taken now, so the delivery walk starts from the list as it was scanned.
        triggerCount = triggers.size();
    }

    if (!matched) {
        // Without a match, everything up to total counts as scanned. AvailNotifiedAt_ allows one
        // length notification per end position: with threshold 8, 10 unread bytes notify once with
        // 10, and the next call with no new bytes returns false.
        ScanPosition_.store(pos);
        if (threshold == 0 || AvailNotifiedAt_.load() == pos) return false;
        const std::uint32_t unread = InBuffUsed();
        if (unread < threshold) return false;
        AddDispatchEntry(dtTrigger, dstAvail, unread);
        AvailNotifiedAt_.store(pos);
        return SendNotify(MsgTriggerAvail, unread, 0);
    }

    bool result = true;
    if (threshold != 0 && AvailNotifiedAt_.load() != pos) {
        // The unread bytes that come before the matched string.
        std::int64_t upToMatch;
        {
            Lock lock(InputLock);
            // tailPos is the absolute position of the oldest unread byte: with InTotal_ at 100 and
            // 20 bytes unread it is 80, and a match ending at 89 gives 10 bytes up to and
            // including the match.
            const std::uint64_t tailPos = InTotal_ - InputRing_.Used();
            upToMatch = pos >= tailPos ? static_cast<std::int64_t>(pos - tailPos + 1) : 0;
        }
        // Subtracting the longest matched length leaves the bytes before the match: 10 - 4 gives
        // 6, so a threshold of 5 sends a length notification of 6 ahead of the data notifications.
        const std::int64_t before = upToMatch - static_cast<std::int64_t>(maxLen);
        if (before >= static_cast<std::int64_t>(threshold)) {
            AddDispatchEntry(dtTrigger, dstAvail, static_cast<std::uint32_t>(before));
            result = SendNotify(MsgTriggerAvail, static_cast<std::uint32_t>(before), 0);
            // Recording pos keeps the same length notification from repeating on a later call.
            ScanPosition_.store(pos);
            AvailNotifiedAt_.store(pos);
        }
    }
    // Latest addition first. A handler may remove triggers meanwhile: the walk stops when the
    // list has become shorter than the position reached.
    for (std::size_t i = triggerCount; i-- > 0;) {
        std::uint32_t handle = 0;
        std::uint32_t length = 0;
        {
            Lock lock(GeneralLock);
            auto& triggers = Triggers_.DataTriggers;
            // The condition i < size ends the walk once handlers have shrunk the list below i. The
            // break at 0 keeps the unsigned index from wrapping, and the outer decrement then
            // moves past the trigger just found.
            for (; i < triggers.size(); --i) {  // down to the next matched one
                if (triggers[i].Matched) {
                    // Cleared before delivery, which lets the trigger match again on later bytes.
                    triggers[i].Matched = false;
                    handle = triggers[i].Handle;
                    length = triggers[i].Length;
                    break;
                }
                if (i == 0) break;
            }
        }
        if (handle == 0) break;
        AddDispatchEntry(dtTrigger, dstData, handle);
        // The result of the last data notification is what the caller sees.
        result = SendNotify(MsgTriggerData, handle, length);
    }
    // The scan resumes after the matching byte; other triggers' partial matches carry over in
    // their own state.
    ScanPosition_.store(pos + 1);
    return result;
}

bool TSioBaseDispatcher::CheckTriggers() {
    // The || operator short-circuits: the status check runs only when no timer fired or the
    // timer's delivery returned false, and the receive check runs only when the status check also
    // returned false.
    return CheckTimerTriggers() || CheckStatusTriggers() || CheckReceiveTriggers();
}

void TSioBaseDispatcher::StatusChecksWhileFiring() {
    // Skipped while a notification is running, so a pass entered from inside a handler delivers no
    // nested notifications. Otherwise status triggers are checked until none fires or the port is
    // closing.
    if (!NotifyBusy_.load())
        while (!ClosePending_.load() && CheckStatusTriggers()) {
        }
    // Hits recorded in this round are reset afterwards, whether or not the checks ran.
    if (StatusHitPending_.load()) ResetStatusHits();
}

// Handles one set of device events in a single pass. Modem and line events first refresh status
// and check status triggers. Then input is extracted, and status and receive triggers run until
// none fires. After PassChecksDone, status and timer triggers run once more. Returns false as soon
// as the port is closing; a pass nested inside a notification skips the checks.
bool TSioBaseDispatcher::DispatchPass(std::uint32_t eventMask) {
    if (eventMask & (evCts | evDsr | evRlsd | evRing)) {
        MapEventsToMS();
        StatusChecksWhileFiring();
    }
    if (eventMask & (evBreak | evErr)) {
        RefreshStatus();
        StatusChecksWhileFiring();
    }
    if (ClosePending_.load()) return false;
    ExtractData();
    if (!NotifyBusy_.load()) {
        // Modem status is queried for all bits before the status checks.
        GetModemStatusPrim(0xFF);
        while (!ClosePending_.load() && CheckStatusTriggers()) {
        }
        while (!ClosePending_.load() && CheckReceiveTriggers()) {
        }
    }
    if (ClosePending_.load()) return false;
    if (StatusHitPending_.load()) ResetStatusHits();
    PassChecksDone();
    if (!NotifyBusy_.load()) {
        // Cleared here so the reset below reacts only to hits from this last loop.
        StatusHitPending_.store(false);
        while (!ClosePending_.load() && (CheckStatusTriggers() || CheckTimerTriggers())) {
        }
        if (StatusHitPending_.load()) ResetStatusHits();
    }
    return !ClosePending_.load();
}

}  // namespace sio
