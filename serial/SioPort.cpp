/*
 * Implements a serial port component that keeps its settings in fields and hands them to a
 * dispatcher while the port is open. InitPort makes the dispatcher, opens the device and replays
 * every setting under ForceUpdate_. DonePort dumps the logs, tells users, saves the triggers, and
 * then either frees the dispatcher at once or leaves that to a MsgPortClosing message on the
 * component's notify window. Trigger notices reach NotifyWindowProc on the queue's owner thread
 * and are passed on to the On... handlers. Setters return early when nothing changes, and most
 * operations do nothing while a close is under way.
 */
#include "serial/SioPort.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include "serial/SioExcept.h"
#include "serial/SioPortNames.h"
#include "serial/SioPosix.h"

namespace sio {

// ---- Process-wide hooks ------------------------------------------------------------------

namespace {

// Guards both hooks. The getters hand out copies, so a hook runs without the lock held and may
// replace itself.
std::mutex HookMutex;
TComSelectHook SelectHook;
TSioEventExceptionHook ExceptionHook;

// Whole bytes of size * num / den, truncated.
std::uint16_t Fraction(std::uint16_t size, unsigned num, unsigned den) {
    // For example, Fraction(4096, 9, 10) = 36864 / 10 = 3686.
    return static_cast<std::uint16_t>(static_cast<unsigned>(size) * num / den);
}

std::uint32_t SwFlowMode(TSWFlowOptions options) {
    switch (options) {
    case swfBoth: return sfTransmitFlow | sfReceiveFlow;
    case swfTransmit: return sfTransmitFlow;
    case swfReceive: return sfReceiveFlow;
    case swfNone: break;
    }
    // swfNone, and any value outside the enum, select no software flow control.
    return 0;
}

// Sets a flag for the life of a scope, however it ends.
struct TFlagScope {
    bool& Flag;
    // Used with ForceUpdate_ so that setters push values that have not changed. The destructor
    // clears the flag even when a setter throws.
    explicit TFlagScope(bool& flag) : Flag(flag) { Flag = true; }
    ~TFlagScope() { Flag = false; }
    TFlagScope(const TFlagScope&) = delete;
    TFlagScope& operator=(const TFlagScope&) = delete;
};

}  // namespace

void SetComSelectHook(TComSelectHook hook) {
    std::lock_guard lock(HookMutex);
    SelectHook = std::move(hook);
}

TComSelectHook ComSelectHook() {
    std::lock_guard lock(HookMutex);
    return SelectHook;
}

void SetEventExceptionHook(TSioEventExceptionHook hook) {
    std::lock_guard lock(HookMutex);
    ExceptionHook = std::move(hook);
}

TSioEventExceptionHook EventExceptionHook() {
    std::lock_guard lock(HookMutex);
    return ExceptionHook;
}

// ---- Construction ------------------------------------------------------------------------

TSioCustomComPort::TSioCustomComPort(TSioNotifyQueue* queue) {
    // When the caller gives no queue, the port makes its own on the constructing thread, which
    // becomes the thread that must pump the port's notifications.
    if (queue == nullptr) {
        OwnQueue_ = std::make_unique<TSioNotifyQueue>();
        queue = OwnQueue_.get();
    }
    Queue_ = queue;
}

TSioCustomComPort::~TSioCustomComPort() {
    // Destroying_ makes DonePort finish the close at once instead of posting a deferred close, and
    // keeps DonePort from rethrowing. Clearing ReopenRequested_ keeps the close from opening the
    // port again.
    Destroying_ = true;
    ReopenRequested_ = false;
    try {
        if (PortState_ == TPortState::Open) DonePort();
    } catch (...) {
    }
    // A close still under way ends here: freeing the dispatcher waits for its threads.
    if (Dispatcher_) {
        try {
            FinishClose();
        } catch (...) {
        }
    }
    UserList_.clear();
}

// Passes Loading_ along with the code to CheckException; callers use the returned value, as
// AddDataTrigger does for a trigger handle.
std::int32_t TSioCustomComPort::Check(std::int32_t code) { return CheckException(Loading_, code); }

TSioBaseDispatcher* TSioCustomComPort::ValidDispatcher() {
    // With AutoOpen_ set, the first operation that needs the device opens the port, except while
    // loading.
    if (!Dispatcher_ && AutoOpen_ && !Loading_) SetOpen(true);
    if (!Dispatcher_) {
        // While loading, operations do nothing instead of failing.
        if (Loading_) return nullptr;
        throw ECommNotOpen(ecCommNotOpen, false);
    }
    return Dispatcher_.get();
}

// ---- Opening -----------------------------------------------------------------------------

void TSioCustomComPort::SetOpen(bool open) {
    // Closed again before a close under way has finished: the reopen asked for meanwhile
    // no longer stands.
    if (!open && Closing()) ReopenRequested_ = false;
    // Nothing to do when the state already matches. This test comes after ReopenRequested_ is
    // cleared, so a close asked for during a close still cancels a pending reopen.
    if (open == Open()) return;
    if (Loading_) {
        // While loading, only the wanted state is recorded; Loaded() opens the port afterwards.
        Open_ = open;
        if (open) OpenAfterLoad_ = true;
        return;
    }
    if (!open) {
        DonePort();
        return;
    }
    if (Closing()) {
        ReopenRequested_ = true;  // the end of the close opens the port again
        return;
    }
    InitPort();
}

void TSioCustomComPort::Loaded() {
    TSioBaseComponent::Loaded();
    // Either Open_ or an earlier SetOpen(true) during loading makes the port open now.
    if (!OpenAfterLoad_ && !Open_) return;
    OpenAfterLoad_ = false;
    // Open_ is cleared before InitPort, which sets it again only on success.
    Open_ = false;
    try {
        InitPort();
    } catch (...) {
        Open_ = false;
        // A failure to open after loading is not thrown out of Loaded(); it goes to the event
        // exception hook or to the dispatch log.
        ReportEventException(std::current_exception());
    }
}

void TSioCustomComPort::ValidateComport() {
    // Port number 0 means no port has been chosen yet.
    if (ComNumber_ != 0) return;
    if (!PromptForPort_) throw ENoPortSelected(ecNoPortSelected, false);
    const TComSelectHook hook = ComSelectHook();
    // With no hook installed, or with a hook that returns nothing or 0, no port is selected and
    // the open fails.
    const std::optional<std::uint16_t> choice = hook ? hook() : std::nullopt;
    if (!choice || *choice == 0) throw ENoPortSelected(ecNoPortSelected, false);
    ComNumber_ = *choice;
}

void TSioCustomComPort::ActivateDeviceLayer() {
    // A factory, when set, supplies the dispatcher whatever the device layer or telephony mode.
    if (Factory_) Dispatcher_ = Factory_(*this);
    else if (DeviceLayer_ == dlPosix && TapiMode_ != tmOn)
        Dispatcher_ = std::make_unique<TSioPosixDispatcher>(this);
    // No telephony variant and no socket layer on this platform.
    if (!Dispatcher_) throw ENullApi(ecNullApi, false);
}

void TSioCustomComPort::InitializePort() {
    const std::string path = ComDevicePath(ComNumber_);
    std::uint32_t options = 0;
    // The initial DTR and RTS levels and the hardware flow lines reach the device open as option
    // bits.
    if (DTR_) options |= ipAssertDtr;
    if (RTS_) options |= ipAssertRts;
    if (HWFlowOptions_ & hwfUseDTR) options |= ipHwfUseDtr;
    if (HWFlowOptions_ & hwfUseRTS) options |= ipHwfUseRts;
    // The kernel console and a ttyS without a UART are no ports: opening one would put the
    // console in raw mode under whoever uses it. They read as missing, as in the port lists.
    const bool refused = !path.empty() && PortRefusal(path) != TSioPortRefusal::None;
    int result = path.empty() || refused ? ecBadId
                              : Dispatcher_->InitPort(path, Baud_, Parity_, DataBits_,
                                                      static_cast<std::int8_t>(StopBits_),
                                                      InSize_, OutSize_, options);
    // Access denied is reported as the port already being open, and a missing device as a bad port
    // number.
    if (result == ecAccessDenied) result = ecAlreadyOpen;
    else if (result == ecPathNotFound || result == ecFileNotFound) result = ecBadId;
    if (result == 0) return;
    // A system error keeps the device layer's own words: they name the device and, when
    // permission was denied, the group to join.
    if (result <= ecFileNotFound && result >= ecHardwareFailure) {
        const std::string text = Dispatcher_->LastDeviceErrorText();
        if (!text.empty()) {
            if (result == ecOutOfMemory) throw EOutOfMemory(text);
            throw EInOutError(text, -result);
        }
    }
    // If CheckException does not throw for this code, a plain ESioException is thrown, so a
    // nonzero result never returns from here.
    CheckException(false, result);
    throw ESioException(result, false);
}

void TSioCustomComPort::InitPort() {
    // With telephony mode on, no port number is required.
    if (TapiMode_ != tmOn) ValidateComport();
    try {
        ActivateDeviceLayer();
        Dispatcher_->SetDeviceName(ComName(ComNumber_));
        Dispatcher_->SetSyncQueue(Queue_);
        InitializePort();
        // PortState_ is set before the settings are replayed, since the setters below reach the
        // dispatcher only while IsOpen() holds.
        PortState_ = TPortState::Open;
        UpdateHandlerFlag();
        {
            // Each setter skips an unchanged value unless ForceUpdate_ is set. This block
            // therefore replays every stored setting onto the new device, and restarts a log whose
            // state is tlOn.
            TFlagScope force(ForceUpdate_);
            SetTracing(Tracing_);
            SetLogging(Logging_);
            SetHWFlowOptions(HWFlowOptions_);
            SetSWFlowOptions(SWFlowOptions_);
            SetXOnChar(XOnChar_);
            SetXOffChar(XOffChar_);
            SetTriggerLength(TriggerLength_);
            SetDTR(DTR_);
            SetRTS(RTS_);
            SetUseEventWord(UseEventWord_);
            SetRS485Mode(RS485Mode_);
            SetThreadBoost(ThreadBoost_);
        }
        Open_ = true;
        // The notify window is registered before the triggers are restored and before users hear
        // of the open.
        RegisterComPort(true);
        if (TriggersSaved_) {
            TriggersSaved_ = false;
            // Triggers saved by the last DonePort, or by Assign, come back on the new dispatcher.
            Dispatcher_->RestoreTriggers(SavedTriggers_);
        }
        PortOpen();
    } catch (...) {
        // Any failure after the dispatcher exists undoes the open: the window is unregistered and
        // freed, and the error is rethrown.
        Open_ = false;
        PortState_ = TPortState::Closed;
        RegisterComPort(false);
        Dispatcher_.reset();  // closes what was opened
        throw;
    }
}

void TSioCustomComPort::RegisterComPort(bool enable) {
    if (enable) {
        // The window is made once and kept until RegisterComPort(false); its procedure calls back
        // into this port.
        if (!NotifyWindow_)
            NotifyWindow_ = std::make_unique<TSioNotifyWindow>(
                *Queue_, [this](std::uint32_t msg, std::uint32_t w, std::uint32_t l) {
                    NotifyWindowProc(msg, w, l);
                });
        // If the dispatcher refuses, this throws, and InitPort turns that into a full rollback.
        CheckException(false, Dispatcher_->RegisterWndTriggerHandler(NotifyWindow_->Ref()));
        return;
    }
    if (!NotifyWindow_) return;
    // Deregistered only while a dispatcher still exists to know it.
    if (Dispatcher_) Dispatcher_->DeregisterWndTriggerHandler(NotifyWindow_->Ref());
    NotifyWindow_.reset();
}

// ---- Closing -----------------------------------------------------------------------------

void TSioCustomComPort::DonePort() {
    // Only an open port is closed. Closing and Closed return at once, so a second DonePort during
    // a deferred close does nothing.
    if (PortState_ != TPortState::Open) return;
    // A log that cannot be written does not stop the close; its error is raised once the
    // port is shut.
    std::exception_ptr failure;
    // Runs a step and keeps only the first exception, so the later steps still run.
    auto keep = [&](auto&& step) {
        try {
            step();
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
    };
    // tlDump writes the running trace and log to their files and stops them. The fields are then
    // forced off in case a dump failed.
    keep([&] { SetTracing(tlDump); });
    keep([&] { SetLogging(tlDump); });
    Tracing_ = tlOff;
    Logging_ = tlOff;
    // Set before users are told, so they see the port as closing.
    PortState_ = TPortState::Closing;
    keep([&] { PortClosing(); });
    // Saved so that a reopen of this component puts the same triggers back.
    Dispatcher_->SaveTriggers(SavedTriggers_);
    TriggersSaved_ = true;
    Dispatcher_->DonePort();
    // The port index goes in the upper 16 bits of lParam, where FinishDeferredClose and
    // NotifyWindowProc look for it.
    if ((Dispatcher_->ClosePending() || Dispatcher_->RunStillEnding()) && NotifyWindow_ &&
        !Destroying_) {
        // Closed from inside a notification, or a thread of the run has not ended yet: the
        // window finishes the close once the dispatcher is idle.
        NotifyWindow_->PostMessage(MsgPortClosing, 0,
                                   static_cast<std::uint32_t>(Dispatcher_->PortIndex()) << 16);
    } else {
        FinishClose();
    }
    // Users hear of the close even when the dispatcher is freed only later by the deferred close.
    keep([&] { PortClose(); });
    // A port being destroyed swallows the error instead.
    if (failure && !Destroying_) std::rethrow_exception(failure);
}

void TSioCustomComPort::FinishClose() {
    // The window is deregistered while the dispatcher still exists, before the dispatcher is
    // freed.
    RegisterComPort(false);
    Dispatcher_.reset();
    PortState_ = TPortState::Closed;
    Open_ = false;
}

void TSioCustomComPort::FinishDeferredClose(std::uint32_t lParam) {
    // A MsgPortClosing left from an earlier dispatcher, or arriving after the port reopened, is
    // ignored because the port index or the state no longer matches.
    if (!Dispatcher_ || PortState_ != TPortState::Closing ||
        (lParam >> 16) != static_cast<std::uint32_t>(Dispatcher_->PortIndex()))
        return;
    if (Dispatcher_->RunStillEnding()) {
        // Its threads end within moments (one given up on, when its handler returns): look
        // again soon, without spinning the owner's loop meanwhile.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Reposting puts the message behind the other pending notices, so the owner keeps running
        // them between checks.
        NotifyWindow_->PostMessage(MsgPortClosing, 0, lParam);
        return;
    }
    FinishClose();
    // A SetOpen(true) made during the close is carried out now.
    if (ReopenRequested_) {
        ReopenRequested_ = false;
        InitPort();
    }
}

// ---- Open and close notices --------------------------------------------------------------

void TSioCustomComPort::PortOpen() {
    const auto users = UserList_;  // a user may deregister while it is told
    // Users are told newest first. Each window user is waited for up to the default send timeout.
    for (auto it = users.rbegin(); it != users.rend(); ++it) {
        switch (it->Type) {
        case TUserEntry::WindowUser:
        case TUserEntry::WindowExUser: it->Window.SendMessageTimeout(MsgPortOpen, 0, 0); break;
        case TUserEntry::CallbackUser: it->Call(*this, true); break;
        case TUserEntry::CallbackExUser: it->CallEx(*this, ctOpen); break;
        }
    }
    // Copied before the call, as the trigger events are.
    if (auto e = OnPortOpen_) e(*this);
}

void TSioCustomComPort::PortClosing() {
    // Only the extended kinds of user hear of the closing stage; plain users are told only of open
    // and close.
    const auto users = UserList_;
    for (auto it = users.rbegin(); it != users.rend(); ++it) {
        if (it->Type == TUserEntry::WindowExUser) it->Window.SendMessageTimeout(MsgPortClosing, 0, 0);
        else if (it->Type == TUserEntry::CallbackExUser) it->CallEx(*this, ctClosing);
    }
}

void TSioCustomComPort::PortClose() {
    const auto users = UserList_;
    for (auto it = users.rbegin(); it != users.rend(); ++it) {
        switch (it->Type) {
        case TUserEntry::WindowUser:
        case TUserEntry::WindowExUser: it->Window.SendMessageTimeout(MsgPortClose, 0, 0); break;
        case TUserEntry::CallbackUser: it->Call(*this, false); break;
        case TUserEntry::CallbackExUser: it->CallEx(*this, ctClosed); break;
        }
    }
    if (auto e = OnPortClose_) e(*this);
}

void TSioCustomComPort::RegisterUser(const TSioWindowRef& window) {
    // Window users carry id 0. A window registered twice gets two entries and so two notices.
    UserList_.push_back({TUserEntry::WindowUser, window, {}, {}, 0});
}

void TSioCustomComPort::RegisterUserEx(const TSioWindowRef& window) {
    UserList_.push_back({TUserEntry::WindowExUser, window, {}, {}, 0});
}

std::uint32_t TSioCustomComPort::RegisterUserCallback(TPortCallback callback) {
    UserList_.push_back({TUserEntry::CallbackUser, {}, std::move(callback), {}, NextUserId_});
    // Ids count up from NextUserId_ and are shared by both callback kinds, so one id names at most
    // one entry.
    return NextUserId_++;
}

std::uint32_t TSioCustomComPort::RegisterUserCallbackEx(TPortCallbackEx callback) {
    UserList_.push_back({TUserEntry::CallbackExUser, {}, {}, std::move(callback), NextUserId_});
    return NextUserId_++;
}

void TSioCustomComPort::DeregisterUser(const TSioWindowRef& window) {
    // Removes every entry for that window, of either window kind.
    std::erase_if(UserList_, [&](const TUserEntry& u) {
        return (u.Type == TUserEntry::WindowUser || u.Type == TUserEntry::WindowExUser) &&
               u.Window == window;
    });
}

void TSioCustomComPort::DeregisterUserCallback(std::uint32_t id) {
    std::erase_if(UserList_, [&](const TUserEntry& u) {
        return u.Type == TUserEntry::CallbackUser && u.Id == id;
    });
}

void TSioCustomComPort::DeregisterUserCallbackEx(std::uint32_t id) {
    std::erase_if(UserList_, [&](const TUserEntry& u) {
        return u.Type == TUserEntry::CallbackExUser && u.Id == id;
    });
}

// ---- Event delivery ----------------------------------------------------------------------

void TSioCustomComPort::NotifyWindowProc(std::uint32_t msg, std::uint32_t wParam,
                                         std::uint32_t lParam) {
    // Only trigger messages and the deferred close are handled. The test takes the trigger message
    // numbers as one range from MsgTriggerAvail to MsgTriggerStatus.
    if ((msg < MsgTriggerAvail || msg > MsgTriggerStatus) && msg != MsgPortClosing) return;
    TPortListLock lock;  // held through the handlers; the same thread may take it again
    // The port index rides in the upper 16 bits; a message for a port no longer in the list is
    // ignored.
    const std::uint32_t index = lParam >> 16;
    if (index >= PortListCount() || PortListEntry(static_cast<std::int32_t>(index)) == nullptr)
        return;
    try {
        if (msg == MsgPortClosing) {
            FinishDeferredClose(lParam);
            return;
        }
        const auto handle = static_cast<std::uint16_t>(wParam);
        // For an avail notice wParam carries the count, so it serves as both handle and data.
        // Other notices carry their data in the low 16 bits of lParam.
        const auto data = static_cast<std::uint16_t>(msg == MsgTriggerAvail ? wParam : lParam & 0xFFFF);
        // The general OnTrigger handler runs first, then the one for the message's kind.
        Trigger(static_cast<std::uint16_t>(msg), handle, data);
        switch (msg) {
        case MsgTriggerAvail: TriggerAvail(handle); break;
        case MsgTriggerData: TriggerData(handle); break;
        case MsgTriggerTimer: TriggerTimer(handle); break;
        case MsgTriggerStatus:
            TriggerStatus(handle);
            // A status trigger's handle also tells which status it watches, and that choice picks
            // the narrower event.
            switch (TSioBaseDispatcher::ClassifyStatusTrigger(handle)) {
            case stModem: TriggerModemStatus(); break;
            case stLine: TriggerLineError(LineError(), LineBreak()); break;
            case stOutBuffFree: TriggerOutbuffFree(); break;
            case stOutBuffUsed: TriggerOutbuffUsed(); break;
            case stOutSent: TriggerOutSent(); break;
            default: break;
            }
            break;
        default: break;
        }
    } catch (...) {
        // No exception escapes into the queue's pump.
        ReportEventException(std::current_exception());
    }
}

void TSioCustomComPort::ReportEventException(std::exception_ptr error) {
    // A hook takes over the reporting; anything the hook throws is swallowed.
    if (const TSioEventExceptionHook hook = EventExceptionHook()) {
        try {
            hook(*this, error);
        } catch (...) {
        }
        return;
    }
    // Without a hook, the exception is only noted as an error entry in the dispatch log, and it is
    // dropped when no dispatcher exists.
    if (Dispatcher_) Dispatcher_->AddDispatchEntry(dtError, dstNone, 0);
}

// Each event is copied before it runs: a handler may replace its own event.
void TSioCustomComPort::Trigger(std::uint16_t msg, std::uint16_t triggerHandle, std::uint16_t data) {
    if (auto e = OnTrigger_) e(*this, msg, triggerHandle, data);
}
void TSioCustomComPort::TriggerAvail(std::uint16_t count) {
    if (auto e = OnTriggerAvail_) e(*this, count);
}
void TSioCustomComPort::TriggerData(std::uint16_t triggerHandle) {
    if (auto e = OnTriggerData_) e(*this, triggerHandle);
}
void TSioCustomComPort::TriggerStatus(std::uint16_t triggerHandle) {
    if (auto e = OnTriggerStatus_) e(*this, triggerHandle);
}
void TSioCustomComPort::TriggerTimer(std::uint16_t triggerHandle) {
    if (auto e = OnTriggerTimer_) e(*this, triggerHandle);
}
void TSioCustomComPort::TriggerLineError(std::uint16_t error, bool lineBreak) {
    if (auto e = OnTriggerLineError_) e(*this, error, lineBreak);
}
void TSioCustomComPort::TriggerModemStatus() {
    if (auto e = OnTriggerModemStatus_) e(*this);
}
void TSioCustomComPort::TriggerOutbuffFree() {
    if (auto e = OnTriggerOutbuffFree_) e(*this);
}
void TSioCustomComPort::TriggerOutbuffUsed() {
    if (auto e = OnTriggerOutbuffUsed_) e(*this);
}
void TSioCustomComPort::TriggerOutSent() {
    if (auto e = OnTriggerOutSent_) e(*this);
}

bool TSioCustomComPort::AnyTriggerEvent() const {
    // True when any trigger handler is set.
    return OnTrigger_ || OnTriggerAvail_ || OnTriggerData_ || OnTriggerStatus_ ||
           OnTriggerTimer_ || OnTriggerLineError_ || OnTriggerModemStatus_ ||
           OnTriggerOutbuffFree_ || OnTriggerOutbuffUsed_ || OnTriggerOutSent_;
}

void TSioCustomComPort::UpdateHandlerFlag() {
    // The dispatcher delivers trigger notices to this port only while at least one handler wants
    // them; each On... setter below calls this.
    if (IsOpen())
        Dispatcher_->UpdateHandlerFlags(AnyTriggerEvent() ? fuEnablePort : fuDisablePort);
}

void TSioCustomComPort::SetOnTrigger(TTriggerEvent e) {
    OnTrigger_ = std::move(e);
    UpdateHandlerFlag();
}
void TSioCustomComPort::SetOnTriggerAvail(TTriggerAvailEvent e) {
    OnTriggerAvail_ = std::move(e);
    UpdateHandlerFlag();
}
void TSioCustomComPort::SetOnTriggerData(TTriggerDataEvent e) {
    OnTriggerData_ = std::move(e);
    UpdateHandlerFlag();
}
void TSioCustomComPort::SetOnTriggerStatus(TTriggerStatusEvent e) {
    OnTriggerStatus_ = std::move(e);
    UpdateHandlerFlag();
}
void TSioCustomComPort::SetOnTriggerTimer(TTriggerTimerEvent e) {
    OnTriggerTimer_ = std::move(e);
    UpdateHandlerFlag();
}
void TSioCustomComPort::SetOnTriggerLineError(TTriggerLineErrorEvent e) {
    OnTriggerLineError_ = std::move(e);
    UpdateHandlerFlag();
}
void TSioCustomComPort::SetOnTriggerModemStatus(TNotifyEvent e) {
    OnTriggerModemStatus_ = std::move(e);
    UpdateHandlerFlag();
}
void TSioCustomComPort::SetOnTriggerOutbuffFree(TNotifyEvent e) {
    OnTriggerOutbuffFree_ = std::move(e);
    UpdateHandlerFlag();
}
void TSioCustomComPort::SetOnTriggerOutbuffUsed(TNotifyEvent e) {
    OnTriggerOutbuffUsed_ = std::move(e);
    UpdateHandlerFlag();
}
void TSioCustomComPort::SetOnTriggerOutSent(TNotifyEvent e) {
    OnTriggerOutSent_ = std::move(e);
    UpdateHandlerFlag();
}

// ---- Properties --------------------------------------------------------------------------

void TSioCustomComPort::SetDeviceLayer(TDeviceLayer layer) {
    // The device layer changes only while the port is closed, and dlPosix is the only value
    // accepted.
    if (PortState_ != TPortState::Closed || layer != dlPosix || layer == DeviceLayer_) return;
    DeviceLayer_ = layer;
    DeviceLayerChanged();
}

void TSioCustomComPort::SetComNumber(std::uint16_t number) {
    if (number == ComNumber_) return;
    // While closed or loading, the number is only stored and is used at the next open.
    if (Loading_ || PortState_ != TPortState::Open) {
        ComNumber_ = number;
        return;
    }
    // The close saves the triggers and writes a running log; the open restores the triggers
    // and starts the logs afresh.
    const TTraceLogState tracing = Tracing_;
    const TTraceLogState logging = Logging_;
    std::exception_ptr failure;
    try {
        // A failed close is kept and rethrown only after the reopen has been tried.
        SetOpen(false);
    } catch (...) {
        failure = std::current_exception();
    }
    ComNumber_ = number;
    // While closed, these store only whether each log should run, and InitPort then replays that.
    SetTracing(tracing);
    SetLogging(logging);
    SetOpen(true);
    if (failure) std::rethrow_exception(failure);
}

void TSioCustomComPort::SendLine() {
    // Baud, parity, data bits and stop bits go to the dispatcher together, whichever one changed.
    if (IsOpen())
        Check(Dispatcher_->SetLine(static_cast<std::uint32_t>(Baud_), Parity_, DataBits_, StopBits_));
}

void TSioCustomComPort::SetBaud(std::int32_t baud) {
    if (baud == Baud_ && !ForceUpdate_) return;
    Baud_ = baud;
    SendLine();
}

void TSioCustomComPort::SetParity(TParity parity) {
    if (parity == Parity_ && !ForceUpdate_) return;
    Parity_ = parity;
    SendLine();
}

void TSioCustomComPort::SetDataBits(std::uint16_t bits) {
    if (bits == DataBits_ && !ForceUpdate_) return;
    DataBits_ = bits;
    SendLine();
}

void TSioCustomComPort::SetStopBits(std::uint16_t bits) {
    if (bits == StopBits_ && !ForceUpdate_) return;
    StopBits_ = bits;
    SendLine();
}

void TSioCustomComPort::SetInSize(std::uint16_t size) {
    if (size == InSize_ && !ForceUpdate_) return;
    InSize_ = size;
    // Both sizes are sent together.
    if (IsOpen()) Check(Dispatcher_->SetCommBuffers(InSize_, OutSize_));
}

void TSioCustomComPort::SetOutSize(std::uint16_t size) {
    if (size == OutSize_ && !ForceUpdate_) return;
    OutSize_ = size;
    if (IsOpen()) Check(Dispatcher_->SetCommBuffers(InSize_, OutSize_));
}

void TSioCustomComPort::SetDTR(bool on) {
    if (on == DTR_ && !ForceUpdate_) return;
    DTR_ = on;
    if (IsOpen()) Check(Dispatcher_->SetDtr(on));
}

void TSioCustomComPort::SetRTS(bool on) {
    if (on == RTS_ && !ForceUpdate_) return;
    RTS_ = on;
    if (IsOpen()) Check(Dispatcher_->SetRts(on));
}

void TSioCustomComPort::DefaultThresholds(unsigned fullNum, unsigned fullDen, unsigned resumeNum,
                                          unsigned resumeDen) {
    // A threshold of 0, or one beyond its bound, is replaced by a share of InSize_. With InSize_
    // 4096, hardware flow gets 3686 and 409, and software flow gets 3072 and 1024.
    if (BufferFull_ == 0 || BufferFull_ > InSize_) BufferFull_ = Fraction(InSize_, fullNum, fullDen);
    if (BufferResume_ == 0 || BufferResume_ > BufferFull_)
        BufferResume_ = Fraction(InSize_, resumeNum, resumeDen);
}

void TSioCustomComPort::SetHWFlowOptions(THWFlowOptions options) {
    // Only the four flow bits are kept.
    options &= hwfUseDTR | hwfUseRTS | hwfRequireDSR | hwfRequireCTS;
    if (options == HWFlowOptions_ && !ForceUpdate_) return;
    if (options != 0) DefaultThresholds(9, 10, 1, 10);
    // Sent before storing, so a refusal leaves HWFlowOptions_ unchanged.
    if (IsOpen()) Check(Dispatcher_->HWFlowOptions(BufferFull_, BufferResume_, options));
    HWFlowOptions_ = options;
    // RTS cannot both pace the input and switch an RS-485 transmitter.
    if (options & (hwfUseRTS | hwfRequireCTS)) SetRS485Mode(false);
}

void TSioCustomComPort::SetSWFlowOptions(TSWFlowOptions options) {
    if (options == SWFlowOptions_ && !ForceUpdate_) return;
    const std::uint32_t mode = SwFlowMode(options);
    // Thresholds are filled in only when some software flow is on.
    if (mode != 0) DefaultThresholds(3, 4, 1, 4);
    if (IsOpen()) {
        if (mode != 0) Check(Dispatcher_->SWFlowEnable(BufferFull_, BufferResume_, mode));
        else Check(Dispatcher_->SWFlowDisable());
    }
    // Stored only after the dispatcher has accepted it.
    SWFlowOptions_ = options;
}

void TSioCustomComPort::SetXOnChar(char c) {
    if (c == XOnChar_ && !ForceUpdate_) return;
    XOnChar_ = c;
    // Both characters are sent together, whichever one changed.
    if (IsOpen())
        Check(Dispatcher_->SWFlowChars(static_cast<std::uint8_t>(XOnChar_),
                                       static_cast<std::uint8_t>(XOffChar_)));
}

void TSioCustomComPort::SetXOffChar(char c) {
    if (c == XOffChar_ && !ForceUpdate_) return;
    XOffChar_ = c;
    if (IsOpen())
        Check(Dispatcher_->SWFlowChars(static_cast<std::uint8_t>(XOnChar_),
                                       static_cast<std::uint8_t>(XOffChar_)));
}

void TSioCustomComPort::SendFlowThresholds() {
    if (!IsOpen()) return;
    // The previous value is restored rather than cleared, so a call made inside InitPort's forced
    // replay leaves ForceUpdate_ set.
    const bool previous = ForceUpdate_;
    ForceUpdate_ = true;
    try {
        SetHWFlowOptions(HWFlowOptions_);
        SetSWFlowOptions(SWFlowOptions_);
    } catch (...) {
        ForceUpdate_ = previous;
        throw;
    }
    ForceUpdate_ = previous;
}

void TSioCustomComPort::SetBufferFull(std::uint16_t level) {
    // Beyond the input buffer the level would never be reached, and the dispatcher refuses it.
    if (level > InSize_) level = Fraction(InSize_, 9, 10);
    BufferFull_ = level;
    SendFlowThresholds();
}

void TSioCustomComPort::SetBufferResume(std::uint16_t level) {
    // A resume level above the full level falls back to a tenth of it; a full level of 3686 gives
    // 368.
    if (level > BufferFull_) level = Fraction(BufferFull_, 1, 10);
    BufferResume_ = level;
    SendFlowThresholds();
}

// Only stored; nothing is sent to the dispatcher.
void TSioCustomComPort::SetUseMSRShadow(bool use) { UseMSRShadow_ = use; }

void TSioCustomComPort::SetUseEventWord(bool use) {
    if (use == UseEventWord_ && !ForceUpdate_) return;
    UseEventWord_ = use;
    if (!IsOpen()) return;
    // Toggled as an option bit on the open dispatcher, with no error check.
    if (use) Dispatcher_->OptionsOn(ipUseEventWord);
    else Dispatcher_->OptionsOff(ipUseEventWord);
}

void TSioCustomComPort::SetRS485Mode(bool on) {
    if (on == RS485Mode_ && !ForceUpdate_) return;
    // Stored after the dispatcher accepts it. Turning the mode on then strips the RTS and CTS flow
    // options and drops RTS; this cannot call back here, because those options are already gone.
    if (IsOpen()) Check(Dispatcher_->SetRS485Mode(on));
    RS485Mode_ = on;
    if (on) {
        SetHWFlowOptions(HWFlowOptions_ & ~(hwfUseRTS | hwfRequireCTS));
        SetRTS(false);
    }
}

void TSioCustomComPort::SetThreadBoost(std::uint8_t boost) {
    if (boost == ThreadBoost_ && !ForceUpdate_) return;
    ThreadBoost_ = boost;
    if (IsOpen()) Dispatcher_->SetThreadBoost(boost);
}

void TSioCustomComPort::SetTriggerLength(std::uint16_t length) {
    if (length == TriggerLength_ && !ForceUpdate_) return;
    TriggerLength_ = length;
    if (IsOpen()) Check(Dispatcher_->ChangeLengthTrigger(length));
}

// ---- Trace and log states ----------------------------------------------------------------

void TSioCustomComPort::SetTracing(TTraceLogState state) { SetLogState(true, Tracing_, state); }

void TSioCustomComPort::SetLogging(TTraceLogState state) { SetLogState(false, Logging_, state); }

// Serves both the trace (trace true) and the dispatch log, with field being Tracing_ or Logging_.
void TSioCustomComPort::SetLogState(bool trace, TTraceLogState& field, TTraceLogState state) {
    if (state == field && !ForceUpdate_) return;
    if (!IsOpen()) {
        // A closed port keeps only whether the log should start at the next open.
        field = state == tlOn ? tlOn : tlOff;
        return;
    }
    TSioBaseDispatcher& d = *Dispatcher_;
    // on and paused describe the current state; state is the one wanted.
    const bool on = field == tlOn;
    const bool paused = field == tlPause;
    auto resume = [&] {
        if (trace) d.StartTracing();
        else d.StartDispatchLogging();
    };
    switch (state) {
    case tlOff:
        if (on || paused) {
            if (trace) d.AbortTracing();
            else d.AbortDispatchLogging();
        }
        field = tlOff;
        break;
    case tlOn:
        // From pause, the log resumes and keeps its contents; otherwise it is made afresh at the
        // configured size.
        if (paused) resume();
        else if (trace) Check(d.InitTracing(TraceSize_));
        else d.InitDispatchLogging(LogSize_);
        field = tlOn;
        break;
    case tlDump:
    case tlAppend:
        if (on || paused) {
            // A paused log is resumed first so that the dump finds it running. A log that is off
            // has nothing to dump and stays off.
            if (paused) resume();
            // The field is set off before the dump, so it stays off even when writing fails.
            field = tlOff;
            const bool append = state == tlAppend;
            Check(trace ? d.DumpTracePrim(TraceName_, append, TraceHex_, TraceAllHex_)
                        : d.DumpDispatchLogPrim(LogName_, append, LogHex_, LogAllHex_));
        }
        break;
    case tlClear:
        if (on || paused) {
            // Clearing keeps the current state.
            if (trace) Check(d.ClearTracing());
            else d.ClearDispatchLogging();
        }
        break;
    case tlPause:
        // Only a running log can pause; pausing a log that is off does nothing.
        if (on) {
            if (trace) d.StopTracing();
            else d.StopDispatchLogging();
            field = tlPause;
        }
        break;
    }
}

void TSioCustomComPort::ResizeLog(bool trace) {
    TTraceLogState& field = trace ? Tracing_ : Logging_;
    // Only a log that exists is rebuilt. Its contents are lost, since off aborts it before on
    // makes it at the new size.
    if (!IsOpen() || (field != tlOn && field != tlPause)) return;
    const TTraceLogState previous = field;
    SetLogState(trace, field, tlOff);
    SetLogState(trace, field, tlOn);
    // A paused log is paused again after the rebuild.
    if (previous == tlPause) SetLogState(trace, field, tlPause);
}

void TSioCustomComPort::SetTraceSize(std::uint32_t size) {
    // Capped at MaxTraceSize; an unchanged size does nothing.
    size = std::min(size, MaxTraceSize);
    if (size == TraceSize_) return;
    TraceSize_ = size;
    ResizeLog(true);
}

void TSioCustomComPort::SetLogSize(std::uint32_t size) {
    size = std::min(size, MaxLogSize);
    if (size == LogSize_) return;
    LogSize_ = size;
    ResizeLog(false);
}

// ---- Triggers ----------------------------------------------------------------------------

std::uint16_t TSioCustomComPort::AddDataTrigger(const std::string& data, bool ignoreCase) {
    // Nothing is added while a close is under way; the result 0 then stands for no trigger.
    if (Closing()) return 0;
    TSioBaseDispatcher* d = ValidDispatcher();
    if (!d) return 0;
    // At most 255 characters are matched.
    const std::string text = data.substr(0, 255);
    const int handle =
        Check(d->AddDataTriggerLen(text.data(), ignoreCase, static_cast<std::uint32_t>(text.size())));
    // A negative result that Check lets through becomes 0.
    return static_cast<std::uint16_t>(std::max(0, handle));
}

std::uint16_t TSioCustomComPort::AddTimerTrigger() {
    if (Closing()) return 0;
    TSioBaseDispatcher* d = ValidDispatcher();
    return d ? static_cast<std::uint16_t>(std::max(0, Check(d->AddTimerTrigger()))) : 0;
}

std::uint16_t TSioCustomComPort::AddStatusTrigger(std::uint16_t kind) {
    if (Closing()) return 0;
    TSioBaseDispatcher* d = ValidDispatcher();
    return d ? static_cast<std::uint16_t>(std::max(0, Check(d->AddStatusTrigger(kind)))) : 0;
}

void TSioCustomComPort::SetTimerTrigger(std::uint16_t handle, std::int32_t ticks, bool activate) {
    if (Closing()) return;
    if (TSioBaseDispatcher* d = ValidDispatcher()) Check(d->SetTimerTrigger(handle, ticks, activate));
}

void TSioCustomComPort::SetStatusTrigger(std::uint16_t handle, std::uint16_t value, bool activate) {
    if (Closing()) return;
    if (TSioBaseDispatcher* d = ValidDispatcher()) Check(d->SetStatusTrigger(handle, value, activate));
}

void TSioCustomComPort::RemoveTrigger(std::uint16_t handle) {
    if (IsOpen()) Check(Dispatcher_->RemoveTrigger(handle));
}

void TSioCustomComPort::RemoveAllTriggers() {
    if (!IsOpen()) return;
    Dispatcher_->RemoveAllTriggers();
    // Reset so that a later SetTriggerLength with the old length is not skipped as unchanged.
    TriggerLength_ = 0;
}

// ---- Input and output --------------------------------------------------------------------

bool TSioCustomComPort::CharReady() {
    // This call and those below do nothing while a close is under way, and may open the port
    // through ValidDispatcher().
    if (Closing()) return false;
    TSioBaseDispatcher* d = ValidDispatcher();
    return d && d->CharReady();
}

char TSioCustomComPort::PeekChar(std::uint16_t index) {
    if (Closing()) return 0;
    TSioBaseDispatcher* d = ValidDispatcher();
    // 0 is returned when the port is closing or still loading.
    std::uint8_t c = 0;
    if (d) Check(d->PeekChar(c, index));
    return static_cast<char>(c);
}

char TSioCustomComPort::GetChar() {
    if (Closing()) return 0;
    TSioBaseDispatcher* d = ValidDispatcher();
    std::uint8_t c = 0;
    if (d) Check(d->GetChar(c));
    return static_cast<char>(c);
}

void TSioCustomComPort::PeekBlock(void* buffer, std::uint16_t length) {
    if (Closing()) return;
    if (TSioBaseDispatcher* d = ValidDispatcher()) Check(d->PeekBlock(buffer, length));
}

void TSioCustomComPort::GetBlock(void* buffer, std::uint16_t length) {
    if (Closing()) return;
    if (TSioBaseDispatcher* d = ValidDispatcher()) Check(d->GetBlock(buffer, length));
}

void TSioCustomComPort::PutChar(char c) {
    if (Closing()) return;
    if (TSioBaseDispatcher* d = ValidDispatcher()) Check(d->PutChar(static_cast<std::uint8_t>(c)));
}

void TSioCustomComPort::PutString(const std::string& s) {
    if (Closing()) return;
    if (TSioBaseDispatcher* d = ValidDispatcher()) Check(d->PutString(s));
}

void TSioCustomComPort::PutBlock(const void* buffer, std::uint16_t length) {
    if (Closing()) return;
    if (TSioBaseDispatcher* d = ValidDispatcher()) Check(d->PutBlock(buffer, length));
}

void TSioCustomComPort::FlushInBuffer() {
    if (Closing()) return;
    if (TSioBaseDispatcher* d = ValidDispatcher()) Check(d->FlushInBuffer());
}

void TSioCustomComPort::FlushOutBuffer() {
    if (Closing()) return;
    if (TSioBaseDispatcher* d = ValidDispatcher()) Check(d->FlushOutBuffer());
}

std::uint16_t TSioCustomComPort::InBuffUsed() {
    // Counts are cut to 16 bits.
    return IsOpen() ? static_cast<std::uint16_t>(Dispatcher_->InBuffUsed()) : 0;
}

// A closed port reports InputRingSize free for input but OutSize_ free for output.
std::uint16_t TSioCustomComPort::InBuffFree() {
    return IsOpen() ? static_cast<std::uint16_t>(Dispatcher_->InBuffFree())
                    : static_cast<std::uint16_t>(InputRingSize);
}

std::uint16_t TSioCustomComPort::OutBuffUsed() {
    return IsOpen() ? static_cast<std::uint16_t>(Dispatcher_->OutBuffUsed()) : 0;
}

std::uint16_t TSioCustomComPort::OutBuffFree() {
    return IsOpen() ? static_cast<std::uint16_t>(Dispatcher_->OutBuffFree()) : OutSize_;
}

void TSioCustomComPort::SendBreak(std::uint16_t ticks, bool yield) {
    if (Closing()) return;
    if (TSioBaseDispatcher* d = ValidDispatcher()) Check(d->SendBreak(ticks, yield));
}

void TSioCustomComPort::SetBreak(bool on) {
    if (Closing()) return;
    if (TSioBaseDispatcher* d = ValidDispatcher()) Check(d->SetBreak(on));
}

// Called with each character that WaitForMultiString consumes; this version ignores it.
void TSioCustomComPort::WaitChar(char) {}

bool TSioCustomComPort::CheckForString(std::uint16_t& matched, char c, const std::string& text,
                                       bool ignoreCase) {
    // An empty text never matches.
    if (text.empty()) return false;
    auto same = [&](char a, char b) {
        if (!ignoreCase) return a == b;
        return SioUpCase(static_cast<std::uint8_t>(a)) == SioUpCase(static_cast<std::uint8_t>(b));
    };
    // Find the longest start of text that ends with what was matched plus c.
    std::string seen = text.substr(0, std::min<std::size_t>(matched, text.size())) + c;
    // Suffixes of seen are tried longest first. For text "abab" with matched 3 and c 'a', seen is
    // "abaa", and only its last "a" starts the text, so matched becomes 1. With c 'b' instead,
    // seen equals the text, so the match is reported and matched returns to 0.
    for (std::size_t from = 0; from < seen.size(); ++from) {
        const std::size_t len = seen.size() - from;
        if (len > text.size()) continue;
        bool ok = true;
        for (std::size_t i = 0; i < len && ok; ++i) ok = same(seen[from + i], text[i]);
        if (!ok) continue;
        if (len == text.size()) {
            matched = 0;
            return true;
        }
        matched = static_cast<std::uint16_t>(len);
        return false;
    }
    // Nothing matches, not even c alone.
    matched = 0;
    return false;
}

std::uint16_t TSioCustomComPort::WaitForMultiString(const std::vector<std::string>& texts,
                                                    std::int32_t ticks, bool ignoreCase) {
    // Returns the 1-based index of the first text completed, or 0 for an empty list, a closing
    // port, a timeout or a close.
    if (Closing() || texts.empty()) return 0;
    if (!ValidDispatcher()) return 0;
    std::vector<std::uint16_t> matched(texts.size(), 0);
    EventTimer timer;
    NewTimer(timer, ticks);
    for (;;) {
        // Every available character is consumed, and the texts are tested in order, so a character
        // that completes two texts reports the lower index.
        while (IsOpen() && Dispatcher_->CharReady()) {
            const char c = GetChar();
            WaitChar(c);
            for (std::size_t i = 0; i < texts.size(); ++i)
                if (CheckForString(matched[i], c, texts[i], ignoreCase))
                    return static_cast<std::uint16_t>(i + 1);
        }
        if (!IsOpen() || TimerExpired(timer)) return 0;
        // Notifications run meanwhile, so trigger handlers, and even a close, can happen during
        // the wait.
        PumpCurrentThread();
        if (!IsOpen() || Dispatcher_->CharReady()) continue;
        // Sleeps for at most one tick, or until a notification arrives, so new characters are
        // looked for at least every 55 ms.
        WaitForCurrentThreadWork(static_cast<std::uint32_t>(TickMs));
    }
}

bool TSioCustomComPort::WaitForString(const std::string& text, std::int32_t ticks, bool ignoreCase) {
    // True only when the single text was found before the timeout.
    return WaitForMultiString({text}, ticks, ignoreCase) == 1;
}

int TSioCustomComPort::ProcessCommunications() {
    return IsOpen() ? Dispatcher_->ProcessCommunications() : 0;
}

// ---- Line and modem status ---------------------------------------------------------------

bool TSioCustomComPort::DSR() { return IsOpen() && Dispatcher_->CheckDSR(); }
// This reader and the status readers around it report false or 0 while the port is closed.
bool TSioCustomComPort::CTS() { return IsOpen() && Dispatcher_->CheckCTS(); }
bool TSioCustomComPort::RI() { return IsOpen() && Dispatcher_->CheckRI(); }
bool TSioCustomComPort::DCD() { return IsOpen() && Dispatcher_->CheckDCD(); }
bool TSioCustomComPort::DeltaDSR() { return IsOpen() && Dispatcher_->CheckDeltaDSR(); }
bool TSioCustomComPort::DeltaCTS() { return IsOpen() && Dispatcher_->CheckDeltaCTS(); }
bool TSioCustomComPort::DeltaRI() { return IsOpen() && Dispatcher_->CheckDeltaRI(); }
bool TSioCustomComPort::DeltaDCD() { return IsOpen() && Dispatcher_->CheckDeltaDCD(); }

std::uint16_t TSioCustomComPort::LineError() {
    return IsOpen() ? static_cast<std::uint16_t>(std::max(0, Dispatcher_->GetLineError())) : 0;
}

bool TSioCustomComPort::LineBreak() { return IsOpen() && Dispatcher_->CheckLineBreak(); }

std::uint8_t TSioCustomComPort::ModemStatus() { return IsOpen() ? Dispatcher_->GetModemStatus() : 0; }

std::int32_t TSioCustomComPort::FlowState() {
    if (!IsOpen()) return 0;
    // The hardware flow state is reported when any hardware option is set, and the software state
    // otherwise; negative results become 0.
    const int state = HWFlowOptions_ != 0 ? Dispatcher_->HWFlowState() : Dispatcher_->SWFlowState();
    return std::max(0, state);
}

// ---- Trace and log operations ------------------------------------------------------------

void TSioCustomComPort::InitTracing(std::uint32_t size) {
    if (Closing()) return;
    TSioBaseDispatcher* d = ValidDispatcher();
    if (!d) return;
    // A size of 0 keeps TraceSize_; any other size is capped at MaxTraceSize.
    if (size != 0) TraceSize_ = std::min(size, MaxTraceSize);
    Check(d->InitTracing(TraceSize_));
    Tracing_ = tlOn;
}

void TSioCustomComPort::StartTracing() {
    if (Closing()) return;
    if (TSioBaseDispatcher* d = ValidDispatcher()) {
        d->StartTracing();
        Tracing_ = tlOn;
    }
}

void TSioCustomComPort::StopTracing() {
    if (Closing()) return;
    if (TSioBaseDispatcher* d = ValidDispatcher()) {
        d->StopTracing();
        // Paused: StartTracing or SetTracing(tlOn) resumes without losing the trace.
        Tracing_ = tlPause;
    }
}

void TSioCustomComPort::ClearTracing() {
    if (Closing()) return;
    if (TSioBaseDispatcher* d = ValidDispatcher()) Check(d->ClearTracing());
}

void TSioCustomComPort::AbortTracing() {
    if (Closing()) return;
    if (TSioBaseDispatcher* d = ValidDispatcher()) {
        d->AbortTracing();
        Tracing_ = tlOff;
    }
}

void TSioCustomComPort::DumpTrace(const std::string& name, bool inHex) {
    if (Closing()) return;
    if (TSioBaseDispatcher* d = ValidDispatcher()) {
        // Tracing_ is set off before the dump, so it stays off even if writing fails.
        Tracing_ = tlOff;
        // inHex comes from the caller, but the all-hex choice always comes from TraceAllHex_.
        Check(d->DumpTrace(name, inHex, TraceAllHex_));
    }
}

void TSioCustomComPort::AppendTrace(const std::string& name, bool inHex) {
    if (Closing()) return;
    if (TSioBaseDispatcher* d = ValidDispatcher()) {
        Tracing_ = tlOff;
        Check(d->AppendTrace(name, inHex, TraceAllHex_));
    }
}

void TSioCustomComPort::AddTraceEntry(char kind, char c) {
    if (Closing()) return;
    // Adds to the trace without looking at Tracing_.
    if (TSioBaseDispatcher* d = ValidDispatcher()) d->AddTraceEntry(kind, static_cast<std::uint8_t>(c));
}

void TSioCustomComPort::InitLogging(std::uint32_t size) {
    if (Closing()) return;
    TSioBaseDispatcher* d = ValidDispatcher();
    if (!d) return;
    if (size != 0) LogSize_ = std::min(size, MaxLogSize);
    d->InitDispatchLogging(LogSize_);
    Logging_ = tlOn;
}

void TSioCustomComPort::StartLogging() {
    if (Closing()) return;
    if (TSioBaseDispatcher* d = ValidDispatcher()) {
        d->StartDispatchLogging();
        Logging_ = tlOn;
    }
}

void TSioCustomComPort::StopLogging() {
    if (Closing()) return;
    if (TSioBaseDispatcher* d = ValidDispatcher()) {
        d->StopDispatchLogging();
        Logging_ = tlPause;
    }
}

void TSioCustomComPort::ClearLogging() {
    if (Closing()) return;
    if (TSioBaseDispatcher* d = ValidDispatcher()) d->ClearDispatchLogging();
}

void TSioCustomComPort::AbortLogging() {
    if (Closing()) return;
    if (TSioBaseDispatcher* d = ValidDispatcher()) {
        d->AbortDispatchLogging();
        Logging_ = tlOff;
    }
}

void TSioCustomComPort::DumpLog(const std::string& name, bool inHex) {
    if (Closing()) return;
    if (TSioBaseDispatcher* d = ValidDispatcher()) {
        Logging_ = tlOff;
        Check(d->DumpDispatchLog(name, inHex, LogAllHex_));
    }
}

void TSioCustomComPort::AppendLog(const std::string& name, bool inHex) {
    if (Closing()) return;
    if (TSioBaseDispatcher* d = ValidDispatcher()) {
        Logging_ = tlOff;
        Check(d->AppendDispatchLog(name, inHex, LogAllHex_));
    }
}

void TSioCustomComPort::AddStringToLog(const std::string& text) {
    if (Closing()) return;
    // The text goes into the dispatch log as an entry.
    if (TSioBaseDispatcher* d = ValidDispatcher()) d->AddStringToLog(text);
}

// ---- Assign ------------------------------------------------------------------------------

void TSioCustomComPort::Assign(const TSioCustomComPort& source) {
    if (&source == this) return;
    // The port is closed first, so the copied settings take effect at the next open.
    SetOpen(false);
    DeviceLayer_ = source.DeviceLayer_;
    ComNumber_ = source.ComNumber_;
    Baud_ = source.Baud_;
    Parity_ = source.Parity_;
    DataBits_ = source.DataBits_;
    StopBits_ = source.StopBits_;
    InSize_ = source.InSize_;
    OutSize_ = source.OutSize_;
    AutoOpen_ = source.AutoOpen_;
    PromptForPort_ = source.PromptForPort_;
    RS485Mode_ = source.RS485Mode_;
    ThreadBoost_ = source.ThreadBoost_;
    DTR_ = source.DTR_;
    RTS_ = source.RTS_;
    HWFlowOptions_ = source.HWFlowOptions_;
    SWFlowOptions_ = source.SWFlowOptions_;
    XOnChar_ = source.XOnChar_;
    XOffChar_ = source.XOffChar_;
    BufferFull_ = source.BufferFull_;
    BufferResume_ = source.BufferResume_;
    // A closed port keeps only whether a log is to run.
    Tracing_ = source.Tracing_ == tlOn ? tlOn : tlOff;
    TraceSize_ = source.TraceSize_;
    TraceName_ = source.TraceName_;
    TraceHex_ = source.TraceHex_;
    TraceAllHex_ = source.TraceAllHex_;
    Logging_ = source.Logging_ == tlOn ? tlOn : tlOff;
    LogSize_ = source.LogSize_;
    LogName_ = source.LogName_;
    LogHex_ = source.LogHex_;
    LogAllHex_ = source.LogAllHex_;
    TriggerLength_ = source.TriggerLength_;
    TapiMode_ = source.TapiMode_;
    OnPortOpen_ = source.OnPortOpen_;
    OnPortClose_ = source.OnPortClose_;
    OnTrigger_ = source.OnTrigger_;
    OnTriggerAvail_ = source.OnTriggerAvail_;
    OnTriggerData_ = source.OnTriggerData_;
    OnTriggerStatus_ = source.OnTriggerStatus_;
    OnTriggerTimer_ = source.OnTriggerTimer_;
    OnTriggerLineError_ = source.OnTriggerLineError_;
    OnTriggerModemStatus_ = source.OnTriggerModemStatus_;
    OnTriggerOutbuffFree_ = source.OnTriggerOutbuffFree_;
    OnTriggerOutbuffUsed_ = source.OnTriggerOutbuffUsed_;
    OnTriggerOutSent_ = source.OnTriggerOutSent_;
    // Users are copied, so the same windows and callbacks hear of this port too.
    UserList_ = source.UserList_;
    // The id counter never goes back, so new ids start past every id in the copied list.
    NextUserId_ = std::max(NextUserId_, source.NextUserId_);
    Open_ = false;
    if (source.IsOpen()) {
        // The source's triggers are saved into this port, and InitPort puts them back when this
        // port opens.
        source.Dispatcher_->SaveTriggers(SavedTriggers_);
        TriggersSaved_ = true;
    }
}

}  // namespace sio
