#pragma once
// TSioComPort: the serial port as the rest of the tool sees it. Its properties are the
// port's settings, its events are the engine's triggers. While the port is open it owns a
// dispatcher (TSioPosixDispatcher unless a factory is installed), which does the buffering,
// the trigger matching and the logging on threads of its own; the component keeps every
// setting while the port is closed and hands it over when the port opens, or at once when it
// is open.
//
// Threads. A component belongs to the thread that creates it (the owner): every operation is
// called there. The dispatcher's threads reach it only through its hidden notification
// window, a TSioNotifyWindow on the owner's notification queue (NotifyQueue()); the owner
// runs that queue in its main loop: a desktop loop installs a wake-up with
// NotifyQueue().SetWakeUp() and pumps when woken, a plain program pumps it itself
// (sio::WaitPumping, TSioNotifyQueue::Pump). Every trigger event then runs on the owner, one
// notification at a time, with the port-list lock held; a notification that the owner does
// not run within 3000 ms is given up by the engine, which goes on meanwhile.
//
// Errors. A negative code of the dispatcher is raised as the exception that belongs to it
// (CheckException), except while the component is loading. An exception thrown by an event
// handler never reaches the engine: it goes to the event-exception hook.
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "serial/SioDispatch.h"
#include "serial/SioLogTypes.h"
#include "serial/SioNotify.h"
#include "serial/SioTrigger.h"

namespace sio {

// The base of the engine's components: a version that always reads "v1.00", and the loading
// state. A component being loaded only stores what it is given and raises nothing; the owner
// ends loading with Loaded(), which then acts on what was stored (opening the port, say).
class TSioBaseComponent {
public:
    TSioBaseComponent() = default;
    virtual ~TSioBaseComponent() = default;
    TSioBaseComponent(const TSioBaseComponent&) = delete;
    TSioBaseComponent& operator=(const TSioBaseComponent&) = delete;

    std::string Version() const { return SioVersionText; }
    void SetVersion(const std::string&) {}  // read-only in effect

    void BeginLoading() { Loading_ = true; }
    bool Loading() const { return Loading_; }
    virtual void Loaded() { Loading_ = false; }

    std::string Name;
    std::int32_t Tag = 0;

protected:
    bool Loading_ = false;
};

enum TParity : std::uint8_t { pNone, pOdd, pEven, pMark, pSpace };
// Hardware flow options as bits of a set; each bit is also the dispatcher's mask bit.
enum THWFlowOption : std::uint8_t {
    hwfUseDTR = 1, hwfUseRTS = 2, hwfRequireDSR = 4, hwfRequireCTS = 8
};
using THWFlowOptions = std::uint8_t;  // an OR of THWFlowOption
enum TSWFlowOptions : std::uint8_t { swfNone, swfReceive, swfTransmit, swfBoth };
enum TTapiMode : std::uint8_t { tmNone, tmAuto, tmOn, tmOff };
enum class TPortState : std::uint8_t { Closed, Closing, Open };
// How an Ex-kind user is told of a port's open and close.
enum TSioCallbackType : std::uint8_t { ctOpen, ctClosing, ctClosed };

// Messages of the component's window: the open and close notices sent to registered windows,
// and the one that finishes a close the dispatcher had to defer.
inline constexpr std::uint32_t MsgPortOpen = 0x7E08;
inline constexpr std::uint32_t MsgPortClose = 0x7E09;
inline constexpr std::uint32_t MsgPortClosing = 0x7E0A;  // also: finish a deferred close

inline constexpr std::uint32_t MaxLogSize = 16000000;
inline constexpr std::uint32_t MaxTraceSize = 4000000;

class TSioCustomComPort;

using TNotifyEvent = std::function<void(TSioCustomComPort& cp)>;
using TTriggerEvent = std::function<void(TSioCustomComPort& cp, std::uint16_t msg,
                                         std::uint16_t triggerHandle, std::uint16_t data)>;
using TTriggerAvailEvent = std::function<void(TSioCustomComPort& cp, std::uint16_t count)>;
using TTriggerHandleEvent = std::function<void(TSioCustomComPort& cp, std::uint16_t triggerHandle)>;
using TTriggerDataEvent = TTriggerHandleEvent;
using TTriggerStatusEvent = TTriggerHandleEvent;
using TTriggerTimerEvent = TTriggerHandleEvent;
using TTriggerLineErrorEvent =
    std::function<void(TSioCustomComPort& cp, std::uint16_t error, bool lineBreak)>;

using TPortCallback = std::function<void(TSioCustomComPort& cp, bool opening)>;
using TPortCallbackEx = std::function<void(TSioCustomComPort& cp, TSioCallbackType type)>;

// Makes the dispatcher of a port that opens (tests give a scripted one); the component owns
// what it returns.
using TDispatcherFactory = std::function<std::unique_ptr<TSioBaseDispatcher>(TSioCustomComPort& cp)>;

// Asked when a port must open and none is chosen (ComNumber 0 with PromptForPort): the
// user's choice of port, or nothing when the user made none. The desktop tool installs one
// that shows its port selection dialog; without one no port is chosen.
using TComSelectHook = std::function<std::optional<std::uint16_t>()>;
void SetComSelectHook(TComSelectHook hook);  // process-wide; empty removes it
TComSelectHook ComSelectHook();

// Receives an exception that an event handler threw (or that opening raised while loading
// ended): the desktop tool shows it in a message box. Without one it is dropped; when the
// port is open the dispatch log keeps a note of it.
using TSioEventExceptionHook = std::function<void(TSioCustomComPort& cp, std::exception_ptr error)>;
void SetEventExceptionHook(TSioEventExceptionHook hook);  // process-wide; empty removes it
TSioEventExceptionHook EventExceptionHook();

class TSioCustomComPort : public TSioBaseComponent {
public:
    // queue: the owner's notification queue for the hidden window; it must outlive the
    // component. Null: the component makes one of its own, owned by the creating thread.
    explicit TSioCustomComPort(TSioNotifyQueue* queue = nullptr);
    // Closes the port if it is open (a running log is written) and finishes a close under
    // way, waiting for the dispatcher's threads; nothing is raised.
    ~TSioCustomComPort() override;

    TSioNotifyQueue& NotifyQueue() { return *Queue_; }
    void SetDispatcherFactory(TDispatcherFactory factory) { Factory_ = std::move(factory); }

    // ---- Properties ---------------------------------------------------------------------
    TDeviceLayer DeviceLayer() const { return DeviceLayer_; }
    void SetDeviceLayer(TDeviceLayer layer);  // only dlPosix, only while closed
    std::uint16_t ComNumber() const { return ComNumber_; }
    // On an open port: closes it, keeps the triggers and the trace and log states, and opens
    // the new one.
    void SetComNumber(std::uint16_t number);
    std::int32_t Baud() const { return Baud_; }
    void SetBaud(std::int32_t baud);
    bool PromptForPort() const { return PromptForPort_; }
    void SetPromptForPort(bool prompt) { PromptForPort_ = prompt; }
    TParity Parity() const { return Parity_; }
    void SetParity(TParity parity);
    std::uint16_t DataBits() const { return DataBits_; }
    void SetDataBits(std::uint16_t bits);
    std::uint16_t StopBits() const { return StopBits_; }
    void SetStopBits(std::uint16_t bits);
    std::uint16_t InSize() const { return InSize_; }
    void SetInSize(std::uint16_t size);
    std::uint16_t OutSize() const { return OutSize_; }
    void SetOutSize(std::uint16_t size);
    bool AutoOpen() const { return AutoOpen_; }
    void SetAutoOpen(bool autoOpen) { AutoOpen_ = autoOpen; }
    // Reads false while a close is under way.
    bool Open() const { return Open_ && PortState_ != TPortState::Closing; }
    void SetOpen(bool open);
    bool DTR() const { return DTR_; }
    void SetDTR(bool on);
    bool RTS() const { return RTS_; }
    void SetRTS(bool on);
    THWFlowOptions HWFlowOptions() const { return HWFlowOptions_; }
    void SetHWFlowOptions(THWFlowOptions options);
    TSWFlowOptions SWFlowOptions() const { return SWFlowOptions_; }
    void SetSWFlowOptions(TSWFlowOptions options);
    char XOnChar() const { return XOnChar_; }
    void SetXOnChar(char c);
    char XOffChar() const { return XOffChar_; }
    void SetXOffChar(char c);
    std::uint16_t BufferFull() const { return BufferFull_; }
    void SetBufferFull(std::uint16_t level);
    std::uint16_t BufferResume() const { return BufferResume_; }
    void SetBufferResume(std::uint16_t level);
    TTraceLogState Tracing() const { return Tracing_; }
    void SetTracing(TTraceLogState state);
    std::uint32_t TraceSize() const { return TraceSize_; }
    void SetTraceSize(std::uint32_t size);  // at most MaxTraceSize
    const std::string& TraceName() const { return TraceName_; }
    void SetTraceName(const std::string& name) { TraceName_ = name; }
    bool TraceHex() const { return TraceHex_; }
    void SetTraceHex(bool hex) { TraceHex_ = hex; }
    bool TraceAllHex() const { return TraceAllHex_; }
    void SetTraceAllHex(bool hex) { TraceAllHex_ = hex; }
    TTraceLogState Logging() const { return Logging_; }
    void SetLogging(TTraceLogState state);
    std::uint32_t LogSize() const { return LogSize_; }
    void SetLogSize(std::uint32_t size);  // at most MaxLogSize
    const std::string& LogName() const { return LogName_; }
    void SetLogName(const std::string& name) { LogName_ = name; }
    bool LogHex() const { return LogHex_; }
    void SetLogHex(bool hex) { LogHex_ = hex; }
    bool LogAllHex() const { return LogAllHex_; }
    void SetLogAllHex(bool hex) { LogAllHex_ = hex; }
    bool UseMSRShadow() const { return UseMSRShadow_; }
    virtual void SetUseMSRShadow(bool use);
    bool UseEventWord() const { return UseEventWord_; }
    void SetUseEventWord(bool use);
    std::uint16_t CommNotificationLevel() const { return CommNotificationLevel_; }
    void SetCommNotificationLevel(std::uint16_t level) { CommNotificationLevel_ = level; }
    TTapiMode TapiMode() const { return TapiMode_; }
    void SetTapiMode(TTapiMode mode) { TapiMode_ = mode; }
    bool RS485Mode() const { return RS485Mode_; }
    void SetRS485Mode(bool on);
    std::uint8_t ThreadBoost() const { return ThreadBoost_; }
    void SetThreadBoost(std::uint8_t boost);
    // The avail threshold: an avail notification comes once this many bytes wait.
    std::uint16_t TriggerLength() const { return TriggerLength_; }
    void SetTriggerLength(std::uint16_t length);

    // ---- Events -------------------------------------------------------------------------
    // Setting a trigger event on an open port tells the dispatcher whether this port has
    // handlers at all.
    const TNotifyEvent& OnPortOpen() const { return OnPortOpen_; }
    void SetOnPortOpen(TNotifyEvent e) { OnPortOpen_ = std::move(e); }
    const TNotifyEvent& OnPortClose() const { return OnPortClose_; }
    void SetOnPortClose(TNotifyEvent e) { OnPortClose_ = std::move(e); }
    const TTriggerEvent& OnTrigger() const { return OnTrigger_; }
    void SetOnTrigger(TTriggerEvent e);
    const TTriggerAvailEvent& OnTriggerAvail() const { return OnTriggerAvail_; }
    void SetOnTriggerAvail(TTriggerAvailEvent e);
    const TTriggerDataEvent& OnTriggerData() const { return OnTriggerData_; }
    void SetOnTriggerData(TTriggerDataEvent e);
    const TTriggerStatusEvent& OnTriggerStatus() const { return OnTriggerStatus_; }
    void SetOnTriggerStatus(TTriggerStatusEvent e);
    const TTriggerTimerEvent& OnTriggerTimer() const { return OnTriggerTimer_; }
    void SetOnTriggerTimer(TTriggerTimerEvent e);
    const TTriggerLineErrorEvent& OnTriggerLineError() const { return OnTriggerLineError_; }
    void SetOnTriggerLineError(TTriggerLineErrorEvent e);
    const TNotifyEvent& OnTriggerModemStatus() const { return OnTriggerModemStatus_; }
    void SetOnTriggerModemStatus(TNotifyEvent e);
    const TNotifyEvent& OnTriggerOutbuffFree() const { return OnTriggerOutbuffFree_; }
    void SetOnTriggerOutbuffFree(TNotifyEvent e);
    const TNotifyEvent& OnTriggerOutbuffUsed() const { return OnTriggerOutbuffUsed_; }
    void SetOnTriggerOutbuffUsed(TNotifyEvent e);
    const TNotifyEvent& OnTriggerOutSent() const { return OnTriggerOutSent_; }
    void SetOnTriggerOutSent(TNotifyEvent e);

    // ---- State --------------------------------------------------------------------------
    TPortState PortState() const { return PortState_; }
    bool ReopenRequested() const { return ReopenRequested_; }
    // The dispatcher while the port is open or closing, else null.
    TSioBaseDispatcher* GetDispatcher() const { return Dispatcher_.get(); }
    // The dispatcher, opening the port first when there is none and AutoOpen is set;
    // ECommNotOpen when there is still none. Null only while loading.
    TSioBaseDispatcher* ValidDispatcher();

    // ---- Triggers -----------------------------------------------------------------------
    // Operations below return a neutral result (0, false, the character 0) while the port is
    // closing, and go through ValidDispatcher otherwise.
    std::uint16_t AddDataTrigger(const std::string& data, bool ignoreCase);
    std::uint16_t AddTimerTrigger();
    std::uint16_t AddStatusTrigger(std::uint16_t kind);
    // ticks: 55 ms each; 0 keeps the interval given before. Activating restarts the interval.
    void SetTimerTrigger(std::uint16_t handle, std::int32_t ticks, bool activate);
    void SetStatusTrigger(std::uint16_t handle, std::uint16_t value, bool activate);
    void RemoveTrigger(std::uint16_t handle);  // only while open
    void RemoveAllTriggers();                  // only while open; TriggerLength becomes 0

    // ---- Input and output ---------------------------------------------------------------
    bool CharReady();
    char PeekChar(std::uint16_t index);  // index 1 = the next byte
    char GetChar();
    void PeekBlock(void* buffer, std::uint16_t length);
    void GetBlock(void* buffer, std::uint16_t length);
    void PutChar(char c);
    void PutString(const std::string& s);
    void PutBlock(const void* buffer, std::uint16_t length);
    void FlushInBuffer();
    void FlushOutBuffer();
    // While the port is not open: 0, 8192, 0 and OutSize.
    std::uint16_t InBuffUsed();
    std::uint16_t InBuffFree();
    std::uint16_t OutBuffUsed();
    std::uint16_t OutBuffFree();
    void SendBreak(std::uint16_t ticks, bool yield);
    void SetBreak(bool on);
    // Blocking waits on the owner thread, which runs its notifications meanwhile: received
    // bytes are read (each handed to WaitChar) until the text has come, ticks (55 ms each)
    // have passed or the port has closed. True when the text came.
    bool WaitForString(const std::string& text, std::int32_t ticks, bool ignoreCase);
    // The same for several texts: the number (from 1) of the first one that came, else 0.
    std::uint16_t WaitForMultiString(const std::vector<std::string>& texts, std::int32_t ticks,
                                     bool ignoreCase);
    // Advances a match of text by one received character; matched counts the characters
    // matched so far (start with 0). True when the text is complete (matched then restarts).
    static bool CheckForString(std::uint16_t& matched, char c, const std::string& text,
                               bool ignoreCase);

    // ---- Line and modem status (false or 0 unless the port is open) ----------------------
    bool DSR();
    bool CTS();
    bool RI();
    bool DCD();
    bool DeltaDSR();
    bool DeltaCTS();
    bool DeltaRI();
    bool DeltaDCD();
    std::uint16_t LineError();
    bool LineBreak();
    std::uint8_t ModemStatus();
    std::int32_t FlowState();

    // ---- Trace and dispatch log ---------------------------------------------------------
    // Init and Start set the state tlOn, Stop tlPause, Abort, Dump and Append tlOff. A size
    // of 0 given to Init keeps the current size.
    void InitTracing(std::uint32_t size);
    void StartTracing();
    void StopTracing();
    void ClearTracing();
    void AbortTracing();
    void DumpTrace(const std::string& name, bool inHex);
    void AppendTrace(const std::string& name, bool inHex);
    void AddTraceEntry(char kind, char c);
    void InitLogging(std::uint32_t size);
    void StartLogging();
    void StopLogging();
    void ClearLogging();
    void AbortLogging();
    void DumpLog(const std::string& name, bool inHex);
    void AppendLog(const std::string& name, bool inHex);
    void AddStringToLog(const std::string& text);

    // ---- Open and close notices of other users --------------------------------------------
    // Windows get MsgPortOpen and MsgPortClose (Ex kind also MsgPortClosing as a close
    // starts); callbacks get (cp, true/false), Ex callbacks ctOpen, ctClosing, ctClosed.
    // Users are told from the last registered to the first. Callbacks are named by the
    // number their registration returns.
    void RegisterUser(const TSioWindowRef& window);
    void RegisterUserEx(const TSioWindowRef& window);
    std::uint32_t RegisterUserCallback(TPortCallback callback);
    std::uint32_t RegisterUserCallbackEx(TPortCallbackEx callback);
    void DeregisterUser(const TSioWindowRef& window);
    void DeregisterUserCallback(std::uint32_t id);
    void DeregisterUserCallbackEx(std::uint32_t id);
    std::size_t UserCount() const { return UserList_.size(); }

    // ---- Component ------------------------------------------------------------------------
    // Copies the settings, the events and the users of source; this port stays closed. The
    // triggers of an open source are kept for this port's next open.
    virtual void Assign(const TSioCustomComPort& source);
    // Ends loading; opens the port if Open was set meanwhile. A failure to open goes to the
    // event-exception hook and leaves the port closed.
    void Loaded() override;

protected:
    virtual void ActivateDeviceLayer();
    virtual void DeviceLayerChanged() {}
    virtual void InitializePort();
    virtual void RegisterComPort(bool enable);
    virtual void ValidateComport();
    virtual void Trigger(std::uint16_t msg, std::uint16_t triggerHandle, std::uint16_t data);
    virtual void TriggerAvail(std::uint16_t count);
    virtual void TriggerData(std::uint16_t triggerHandle);
    virtual void TriggerStatus(std::uint16_t triggerHandle);
    virtual void TriggerTimer(std::uint16_t triggerHandle);
    virtual void UpdateHandlerFlag();
    virtual void TriggerLineError(std::uint16_t error, bool lineBreak);
    virtual void TriggerModemStatus();
    virtual void TriggerOutbuffFree();
    virtual void TriggerOutbuffUsed();
    virtual void TriggerOutSent();
    // Every character that a string wait reads.
    virtual void WaitChar(char c);
    virtual void DonePort();
    virtual int ProcessCommunications();
    virtual void PortOpen();
    virtual void PortClose();
    virtual void PortClosing();
    virtual void InitPort();

    // The window procedure of the hidden window (owner thread).
    void NotifyWindowProc(std::uint32_t msg, std::uint32_t wParam, std::uint32_t lParam);

private:
    struct TUserEntry {
        enum Kind : std::uint8_t { WindowUser, WindowExUser, CallbackUser, CallbackExUser } Type;
        TSioWindowRef Window;
        TPortCallback Call;
        TPortCallbackEx CallEx;
        std::uint32_t Id = 0;
    };

    bool Closing() const { return PortState_ == TPortState::Closing; }
    bool IsOpen() const { return PortState_ == TPortState::Open && Dispatcher_ != nullptr; }
    std::int32_t Check(std::int32_t code);
    void SendLine();
    void SendFlowThresholds();
    // Sets both thresholds from fractions of InSize where they are unset or out of range.
    void DefaultThresholds(unsigned fullNum, unsigned fullDen, unsigned resumeNum, unsigned resumeDen);
    bool AnyTriggerEvent() const;
    void SetLogState(bool trace, TTraceLogState& field, TTraceLogState state);
    void ResizeLog(bool trace);
    void FinishClose();
    void FinishDeferredClose(std::uint32_t lParam);
    void ReportEventException(std::exception_ptr error);

    std::unique_ptr<TSioNotifyQueue> OwnQueue_;
    TSioNotifyQueue* Queue_;
    TDispatcherFactory Factory_;
    std::unique_ptr<TSioBaseDispatcher> Dispatcher_;
    std::unique_ptr<TSioNotifyWindow> NotifyWindow_;

    TDeviceLayer DeviceLayer_ = dlPosix;
    std::uint16_t ComNumber_ = 0;
    std::int32_t Baud_ = 19200;
    bool PromptForPort_ = true;
    TParity Parity_ = pNone;
    std::uint16_t DataBits_ = 8;
    std::uint16_t StopBits_ = 1;
    std::uint16_t InSize_ = 4096;
    std::uint16_t OutSize_ = 4096;
    bool AutoOpen_ = true;
    bool Open_ = false;
    bool DTR_ = true;
    bool RTS_ = true;
    THWFlowOptions HWFlowOptions_ = 0;
    TSWFlowOptions SWFlowOptions_ = swfNone;
    char XOnChar_ = 17;
    char XOffChar_ = 19;
    std::uint16_t BufferFull_ = 0;
    std::uint16_t BufferResume_ = 0;
    TTraceLogState Tracing_ = tlOff;
    std::uint32_t TraceSize_ = 10000;
    std::string TraceName_ = "SIO.TRC";
    bool TraceHex_ = true;
    bool TraceAllHex_ = false;
    TTraceLogState Logging_ = tlOff;
    std::uint32_t LogSize_ = 10000;
    std::string LogName_ = "SIO.LOG";
    bool LogHex_ = true;
    bool LogAllHex_ = false;
    bool UseMSRShadow_ = true;
    bool UseEventWord_ = true;
    std::uint16_t CommNotificationLevel_ = 10;
    TTapiMode TapiMode_ = tmAuto;
    bool RS485Mode_ = false;
    std::uint8_t ThreadBoost_ = 0;
    std::uint16_t TriggerLength_ = 1;

    TNotifyEvent OnPortOpen_;
    TNotifyEvent OnPortClose_;
    TTriggerEvent OnTrigger_;
    TTriggerAvailEvent OnTriggerAvail_;
    TTriggerDataEvent OnTriggerData_;
    TTriggerStatusEvent OnTriggerStatus_;
    TTriggerTimerEvent OnTriggerTimer_;
    TTriggerLineErrorEvent OnTriggerLineError_;
    TNotifyEvent OnTriggerModemStatus_;
    TNotifyEvent OnTriggerOutbuffFree_;
    TNotifyEvent OnTriggerOutbuffUsed_;
    TNotifyEvent OnTriggerOutSent_;

    TPortState PortState_ = TPortState::Closed;
    TTriggerSave SavedTriggers_;
    bool TriggersSaved_ = false;
    bool OpenAfterLoad_ = false;
    bool ReopenRequested_ = false;
    bool ForceUpdate_ = false;
    bool Destroying_ = false;
    std::vector<TUserEntry> UserList_;
    std::uint32_t NextUserId_ = 1;
};

// The published port: all of TSioCustomComPort, nothing added.
class TSioComPort : public TSioCustomComPort {
public:
    using TSioCustomComPort::TSioCustomComPort;
};

}  // namespace sio
