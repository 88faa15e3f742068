#pragma once
// TSioBaseDispatcher: the engine under a serial port component. One exists per open port.
// It owns the input ring (8192 bytes) and the output ring, applies line settings, drives the
// modem lines, matches triggers and delivers their notifications to the registered handlers.
//
// The device itself is reached through the abstract device-layer operations below, which a
// platform layer implements; that layer also runs the dispatcher's threads and calls
// DispatchPass() from its dispatching thread after every device event and at least every
// 50 ms.
//
// Locks. GeneralLock guards the line settings, the modem and line status, the trigger and
// handler tables, the notification flags and the log sink; OutputLock guards the output
// ring and DeviceStatus; InputLock guards the input ring and the read counts of a
// notification. Where two are held at once the order is InputLock before OutputLock or
// GeneralLock, and GeneralLock before OutputLock; OutputLock is never held while another
// lock is taken, and InputLock is never taken while another lock is held. No lock is held
// while a handler runs, so handlers may call every operation here.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "serial/SioExcept.h"
#include "serial/SioLog.h"
#include "serial/SioLogTypes.h"
#include "serial/SioMisc.h"
#include "serial/SioNotify.h"
#include "serial/SioRing.h"
#include "serial/SioTrigger.h"

namespace sio {

inline constexpr std::uint32_t InputRingSize = 8192;

// Notification messages; the second parameter is PortIndex * 65536 + a value.
inline constexpr std::uint32_t MsgTriggerAvail = 0x7E01;
inline constexpr std::uint32_t MsgTriggerData = 0x7E02;
inline constexpr std::uint32_t MsgTriggerTimer = 0x7E03;
inline constexpr std::uint32_t MsgTriggerStatus = 0x7E04;

// Device events, as the device layer reports them to DispatchPass().
inline constexpr std::uint32_t evRxChar = 0x0001;
inline constexpr std::uint32_t evCts = 0x0008;
inline constexpr std::uint32_t evDsr = 0x0010;
inline constexpr std::uint32_t evRlsd = 0x0020;  // DCD
inline constexpr std::uint32_t evBreak = 0x0040;
inline constexpr std::uint32_t evErr = 0x0080;
inline constexpr std::uint32_t evRing = 0x0100;

// Line error bits (GetComError's result, LineErrorFlags).
inline constexpr std::uint32_t leRxOverflow = 1;
inline constexpr std::uint32_t leOverrun = 2;
inline constexpr std::uint32_t leParity = 4;
inline constexpr std::uint32_t leFraming = 8;
inline constexpr std::uint32_t leBreak = 16;

// Hold flags of TDeviceStatus.
inline constexpr std::uint32_t hfCtsHold = 1;
inline constexpr std::uint32_t hfDsrHold = 2;
inline constexpr std::uint32_t hfDcdHold = 4;
inline constexpr std::uint32_t hfXoffHold = 8;  // waiting because XOFF was received
inline constexpr std::uint32_t hfXoffSent = 16;

// Modem status byte, in the layout of a UART's modem status register.
inline constexpr std::uint8_t msDeltaCts = 0x01;
inline constexpr std::uint8_t msDeltaDsr = 0x02;
inline constexpr std::uint8_t msTrailingRi = 0x04;
inline constexpr std::uint8_t msDeltaDcd = 0x08;
inline constexpr std::uint8_t msCts = 0x10;
inline constexpr std::uint8_t msDsr = 0x20;
inline constexpr std::uint8_t msRi = 0x40;
inline constexpr std::uint8_t msDcd = 0x80;

// Modem-control functions of EscapeComFunction.
inline constexpr int efSetRts = 3;
inline constexpr int efClrRts = 4;
inline constexpr int efSetDtr = 5;
inline constexpr int efClrDtr = 6;

// InitPort flow options.
inline constexpr std::uint32_t ipAssertDtr = 1;
inline constexpr std::uint32_t ipAssertRts = 2;
inline constexpr std::uint32_t ipUseEventWord = 4;
inline constexpr std::uint32_t ipHwfUseDtr = 16;  // DTR driven by hardware flow control
inline constexpr std::uint32_t ipHwfUseRts = 32;  // RTS driven by hardware flow control

// HWFlowOptions / SWFlowEnable options.
inline constexpr std::uint32_t hfUseDtr = 1;
inline constexpr std::uint32_t hfUseRts = 2;
inline constexpr std::uint32_t hfRequireDsr = 4;
inline constexpr std::uint32_t hfRequireCts = 8;
inline constexpr std::uint32_t sfTransmitFlow = 1;
inline constexpr std::uint32_t sfReceiveFlow = 2;

// Queues of FlushCom.
inline constexpr int OutputQueue = 0;
inline constexpr int InputQueue = 1;

// Line-setting arguments that keep the current value.
inline constexpr std::uint32_t KeepParity = 5;
inline constexpr std::uint32_t KeepDataBits = 9;
inline constexpr std::int32_t KeepStopBits = 3;

enum TSioHandlerFlagUpdate { fuKeepPort, fuEnablePort, fuDisablePort };

// The device layers a component can ask for; this platform's serial layer is dlPosix.
enum TDeviceLayer : std::uint8_t { dlPosix, dlWinsock };

// Line settings of the device, as far as a termios device can express them.
struct TLineSettings {
    std::uint32_t BaudRate = 0;
    std::uint8_t ByteSize = 8;   // 5 to 8
    std::uint8_t Parity = 0;     // 0 none, 1 odd, 2 even, 3 mark, 4 space
    std::uint8_t StopBits = 0;   // 0 one, 1 one and a half, 2 two
    bool OutxCtsFlow = false;    // output waits for CTS
    bool OutxDsrFlow = false;    // output waits for DSR
    std::uint8_t DtrControl = 0; // 0 off, 1 on, 2 handshake
    std::uint8_t RtsControl = 0; // 0 off, 1 on, 2 handshake, 3 toggle
    bool OutX = false;           // XON/XOFF on output
    bool InX = false;            // XON/XOFF on input
    std::uint16_t XonLim = 0;
    std::uint16_t XoffLim = 0;
    std::uint8_t XonChar = 17;
    std::uint8_t XoffChar = 19;

    bool operator==(const TLineSettings&) const = default;
};

struct TDeviceStatus {
    std::uint32_t HoldFlags = 0;
    std::uint32_t InQueued = 0;   // bytes waiting in the device
    std::uint32_t OutQueued = 0;  // bytes accepted for output and not yet written
};

// Handlers of trigger notifications.
using TSioTriggerProc = void (*)(std::uint32_t msg, std::uint32_t wParam, std::uint32_t lParam);

// A method handler: an object and a function to call on it. Make one with
// MakeTriggerMethod<&T::Member>(object).
struct TSioTriggerMethod {
    void* Object = nullptr;
    void (*Code)(void* object, std::uint32_t msg, std::uint32_t wParam, std::uint32_t lParam) =
        nullptr;
    bool operator==(const TSioTriggerMethod&) const = default;
};

template <auto Member, class T>
TSioTriggerMethod MakeTriggerMethod(T* object) {
    return {object, [](void* o, std::uint32_t msg, std::uint32_t w, std::uint32_t l) {
                (static_cast<T*>(o)->*Member)(msg, w, l);
            }};
}

class TSioBaseDispatcher {
public:
    explicit TSioBaseDispatcher(void* ownerComponent = nullptr);
    // A concrete device layer must call CloseBeforeDestruction() in its own destructor: the
    // device operations are gone by the time this one runs. Destroying a dispatcher whose port
    // was not closed that way, or while one of its threads still runs, is a fault of the
    // layer: it is reported on standard error and the process aborts rather than let that
    // thread use freed memory.
    virtual ~TSioBaseDispatcher();
    TSioBaseDispatcher(const TSioBaseDispatcher&) = delete;
    TSioBaseDispatcher& operator=(const TSioBaseDispatcher&) = delete;

    // ---- Device layer (implemented by a platform layer) ------------------------------------
    // Each returns 0 (or a count) on success and a negative value on failure unless noted.
    // The core calls them with its own locks held: GeneralLock around the line, modem and
    // break operations, OutputLock around GetComError and WriteCom, InputLock around
    // ReadCom and FlushCom(InputQueue); FlushCom(OutputQueue) with none. An implementation
    // may take OutputLock (for the output ring) and no other.

    // Performs one modem-control function (efSetRts .. efClrDtr).
    virtual int EscapeComFunction(int function) = 0;
    // Discards pending data of one direction (OutputQueue, InputQueue) in the layer and device.
    virtual int FlushCom(int queue) = 0;
    // Fills status (OutQueued = bytes waiting in the output ring) and returns the line error
    // bits seen since the last call. May take OutputLock, no other lock.
    virtual int GetComError(TDeviceStatus& status) = 0;
    // Called with -1 after a failed read.
    virtual int GetComEventMask(int eventMask) = 0;
    virtual int GetComState(TLineSettings& settings) = 0;
    // Copies up to count bytes that have already arrived; never waits.
    virtual int ReadCom(std::uint8_t* buffer, int count) = 0;
    virtual int SetComState(const TLineSettings& settings) = 0;
    // Accepts count bytes for transmission (normally AppendOutput() and a wake-up of the
    // writing thread); returns the count accepted, 0 or negative when none.
    virtual int WriteCom(const std::uint8_t* buffer, int count) = 0;
    // Starts or performs a wait for device events; the platform layer's own business.
    virtual bool WaitComEvent(std::uint32_t& eventMask, void* waitRecord) = 0;
    // Sizes the device's queues; false on failure with the reason in LastDeviceError().
    virtual bool SetupCom(std::uint32_t inSize, std::uint32_t outSize) = 0;
    // Releases the run-time resources: stops the threads (when DispatcherRunning), then frees
    // the rings. Runs on the closing thread and once more as the dispatching thread ends;
    // the second run finds nothing left to do.
    virtual void DonePortPrim();
    // Starts the device-event, dispatching and writing threads, in that order; sets
    // DispatcherRunning_.
    virtual void StartDispatcher() = 0;
    // Stops them (writing, device-event, dispatching). Must not return while the dispatching
    // thread may still run a pass (the rings are freed right after), unless it has not ended
    // within twice 36 ticks: it is then left to end on its own, and the dispatcher is not
    // freed before it has. Called from the dispatching thread itself as it ends, where it
    // must not wait for that thread.
    virtual void StopDispatcher() = 0;
    // Opens the device: the descriptor (>= 0); -8 when the layer's own wait objects cannot be
    // made; any other negative value with the reason in LastDeviceError().
    virtual int OpenCom(const std::string& portName, std::uint32_t inSize, std::uint32_t outSize) = 0;
    // Tells the threads to stop and closes the device; 0 or -1.
    virtual int CloseCom() = 0;
    virtual int ProcessCommunications() = 0;
    virtual void SetThreadBoost(std::uint8_t boost);
    virtual void UpdateHandlerFlags(TSioHandlerFlagUpdate update);

    // Platform calls of the core that have no slot of their own.
    // The four modem input lines in bits 4 to 7 (msCts .. msDcd); 0 when the device has none.
    virtual std::uint8_t GetComModemLines() = 0;
    virtual int SetComBreak(bool on) = 0;
    // Whether RS-485 mode may be switched on with this layer; refused by default.
    virtual bool Rs485Supported() const { return false; }
    // Whether the device drives RTS itself in RS-485 mode (else each write raises it first).
    virtual bool AutoRtsToggle() const { return true; }
    // The UART's I/O address, for RS-485 mode without automatic RTS toggling; 0 when unknown.
    virtual std::uint16_t QueryBaseAddress() { return 0; }

    // ---- Opening and closing --------------------------------------------------------------
    // Opens the device and starts the threads: 0 or a negative code. Refused with
    // ecAlreadyOpen, touching nothing, while the port is open and while the previous run is
    // not over: a close deferred by a handler that has not finished yet, or a thread of that
    // run still alive (one that a stop gave up on). A fresh dispatcher has neither.
    int InitPort(const std::string& portName, std::int32_t baud, std::uint32_t parity,
                 std::uint32_t dataBits, std::int8_t stopBits, std::uint32_t inSize,
                 std::uint32_t outSize, std::uint32_t flowOptions);
    int SetCommBuffers(std::uint32_t inSize, std::uint32_t outSize);
    // Closes the device; frees the rings now, or after the notification being delivered.
    void DonePort();
    // Whether the previous run still holds this dispatcher: a deferred close not yet
    // finished, or a thread still alive. InitPort is refused meanwhile.
    bool RunStillEnding();
    // The system's words for the last failed open (naming the device and, when permission
    // was denied, the group that owns it); empty when the layer has none.
    virtual std::string LastDeviceErrorText() { return {}; }

    // ---- Line and modem -------------------------------------------------------------------
    // Parity 5, data bits 9, stop bits 3 and baud 0 keep the current value.
    int SetLine(std::uint32_t baud, std::uint32_t parity, std::uint32_t dataBits, std::int32_t stopBits);
    int ChangeBaud(std::uint32_t baud);
    int GetLine(std::uint32_t& baud, std::uint32_t& parity, std::uint32_t& dataBits,
                std::uint32_t& stopBits);
    int SetCommStateFix(const TLineSettings& settings);
    void WaitTxSent();
    int SetDtr(bool on);
    int SetRts(bool on);
    int SetModem(bool dtr, bool rts);
    int SendBreak(std::int32_t ticks, bool yield);
    int SetBreak(bool on);
    std::uint8_t GetModemStatus();
    std::uint8_t GetModemStatusPrim(std::uint8_t keepMask);
    bool CheckCTS();
    bool CheckDSR();
    bool CheckRI();
    bool CheckDCD();
    bool CheckDeltaCTS();
    bool CheckDeltaDSR();
    bool CheckDeltaRI();
    bool CheckDeltaDCD();
    int GetLineError();
    bool CheckLineBreak();
    void RefreshStatus();
    // Adds the modem lines that changed since the last read to the change bits.
    void MapEventsToMS();
    int SetRS485Mode(bool on);
    void SetBaseAddress(std::uint16_t address);
    std::uint16_t GetBaseAddress() const;

    // ---- Input, output and flow -----------------------------------------------------------
    bool CharReady();
    int PeekChar(std::uint8_t& c, std::uint32_t position);  // position 1 = the next byte
    int GetChar(std::uint8_t& c);
    int PeekBlock(void* buffer, std::uint32_t count);
    int GetBlock(void* buffer, std::uint32_t count);
    int PutChar(std::uint8_t c);
    int PutString(const std::string& text);
    int PutBlock(const void* buffer, std::uint32_t count);
    std::uint32_t InBuffUsed();
    std::uint32_t InBuffFree();
    std::uint32_t OutBuffUsed();
    std::uint32_t OutBuffFree();
    int FlushInBuffer();
    int FlushOutBuffer();
    void BufferSizes(std::uint32_t& inSize, std::uint32_t& outSize) const;
    // Moves bytes that have arrived into the input ring; false when none were waiting.
    bool ExtractData();
    int HWFlowOptions(std::uint32_t bufferFull, std::uint32_t bufferResume, std::uint32_t options);
    int HWFlowState();
    int SWFlowEnable(std::uint32_t bufferFull, std::uint32_t bufferResume, std::uint32_t options);
    int SWFlowDisable();
    int SWFlowState();
    int SWFlowChars(std::uint8_t xon, std::uint8_t xoff);
    int GetFlowOptions(std::uint32_t& hwOptions, std::uint32_t& swOptions, std::uint8_t& xon,
                       std::uint8_t& xoff);
    void OptionsOn(std::uint32_t bits);
    void OptionsOff(std::uint32_t bits);
    bool OptionsAreOn(std::uint32_t bits) const;
    int SetDataPointer(void* pointer, std::uint32_t index);  // index 1 to 3
    int GetDataPointer(void*& pointer, std::uint32_t index) const;

    // ---- Triggers ---------------------------------------------------------------------------
    // Add operations return the new handle or a negative code.
    int ChangeLengthTrigger(std::uint32_t count);
    int AddTimerTrigger();
    int AddDataTriggerLen(const void* bytes, bool ignoreCase, std::uint32_t length);
    int AddDataTrigger(const char* text, bool ignoreCase);
    int AddStatusTrigger(std::uint32_t kind);
    int RemoveTrigger(std::uint32_t handle);
    void RemoveAllTriggers();
    int SetTimerTrigger(std::uint32_t handle, std::int32_t ticks, bool activate);
    int ExtendTimer(std::uint32_t handle, std::int32_t ticks);
    int TimerTicksRemaining(std::uint32_t handle, std::int32_t& ticks);
    int SetStatusTrigger(std::uint32_t handle, std::uint16_t value, bool activate);
    static std::uint32_t ClassifyStatusTrigger(std::uint32_t handle) { return handle & 7; }
    int FindTriggerFromHandle(std::uint32_t handle, bool remove, TTriggerType& type,
                              TTriggerCopy* record = nullptr);
    void SaveTriggers(TTriggerSave& save);
    void RestoreTriggers(const TTriggerSave& save);
    void ResetStatusHits();
    void ResetDataTriggers();
    std::uint32_t AvailThreshold();

    // ---- Handlers ---------------------------------------------------------------------------
    int RegisterWndTriggerHandler(const TSioWindowRef& window);
    int RegisterProcTriggerHandler(TSioTriggerProc proc);
    int RegisterEventTriggerHandler(TSioTriggerMethod method);
    int RegisterSyncEventTriggerHandler(TSioTriggerMethod method);
    int DeregisterWndTriggerHandler(const TSioWindowRef& window);
    int DeregisterProcTriggerHandler(TSioTriggerProc proc);
    int DeregisterEventTriggerHandler(TSioTriggerMethod method);
    void SetEventBusy(bool& previous, bool busy);

    // ---- Checks and delivery (dispatching thread) -----------------------------------------
    bool CheckTimerTriggers();
    bool CheckStatusTriggers();
    bool CheckReceiveTriggers();
    bool CheckTriggers();
    bool SendNotify(std::uint32_t msg, std::uint32_t first, std::uint32_t data);
    // One pass after a wake-up with the device events of the last wait (0 after a time-out):
    // modem and line events, extraction, status and receive checks, PassChecksDone(), then
    // the timer checks. False when it stopped because a close was requested by a handler
    // (ClosePending): the dispatching thread then ends and runs DonePortPrim(). Only one
    // thread, the dispatching thread, makes passes and runs the checks.
    bool DispatchPass(std::uint32_t eventMask);

    // ---- Log and trace --------------------------------------------------------------------
    // Each dispatcher keeps its own dispatch log and trace (both off and absent after open).
    // Every operation below holds GeneralLock, dumps included, so a dump sees a consistent
    // ring and new entries wait until it has ended.
    //
    // Dispatch log: Init allocates a ring of capacity bytes and switches recording on (an
    // existing ring is only emptied); Dump and Append write it (header with DeviceName) and
    // free it: 0, or minus the file error number with the entries kept and recording off.
    void InitDispatchLogging(std::uint32_t capacity);
    void ClearDispatchLogging();
    void StartDispatchLogging();
    void StopDispatchLogging();
    void AbortDispatchLogging();
    int DumpDispatchLog(const std::string& fileName, bool inHex, bool allHex);
    int AppendDispatchLog(const std::string& fileName, bool inHex, bool allHex);
    int DumpDispatchLogPrim(const std::string& fileName, bool append, bool inHex, bool allHex);
    bool LoggingOn();
    // Trace: Init allocates entries pairs (or empties the existing trace) and switches it on:
    // 0, or -1002 for more than 4000000 entries. Dump and Append free it in every case.
    int InitTracing(std::uint32_t entries);
    int ClearTracing();
    void StartTracing();
    void StopTracing();
    void AbortTracing();
    int DumpTrace(const std::string& fileName, bool inHex, bool allHex);
    int AppendTrace(const std::string& fileName, bool inHex, bool allHex);
    int DumpTracePrim(const std::string& fileName, bool append, bool inHex, bool allHex);
    bool TracingOn();
    // Where the header's platform texts and date come from (tests fix them).
    void SetLogHeaderSource(std::function<TSioLogHeaderInfo()> source);

    // Entries go to the dispatcher's own log unless another sink is installed (tests record
    // them); the sink is not owned, and null returns to the own log.
    void SetLogSink(TSioLogSink* sink);
    TSioLogSink* LogSink();
    void AddDispatchEntry(TDispatchType type, TDispatchSubType subType, std::uint32_t data,
                          const void* payload = nullptr, std::uint32_t length = 0);
    // A user entry with the text as payload, when logging is on.
    void AddStringToLog(const std::string& text);
    // Stores the pair whenever a trace exists, recording or not.
    void AddTraceEntry(char kind, std::uint8_t byte);
    std::uint32_t GetDispatchTime() const;

    // ---- State ------------------------------------------------------------------------------
    void* OwnerComponent() const { return OwnerComponent_; }
    std::int32_t PortIndex() const { return PortIndex_; }
    int DeviceHandle() const { return DeviceHandle_.load(); }
    void SetDeviceName(const std::string& name);
    std::string DeviceName() const;
    TLineSettings LineSettings();
    std::uint32_t CurrentBaud();
    std::uint32_t LineErrorFlags() const { return LineErrorFlags_.load(); }
    std::uint8_t ModemStatusBits();
    TDeviceStatus DeviceStatus();
    bool DtrLevel();
    bool RtsLevel();
    bool Rs485Active();
    bool NotifyBusy() const { return NotifyBusy_.load(); }
    bool ClosePending() const { return ClosePending_.load(); }
    bool HandlerServiceNeeded() const { return HandlerServiceNeeded_.load(); }
    bool PortHandlerInstalled() const { return PortHandlerInstalled_.load(); }
    bool DispatcherRunning() const { return DispatcherRunning_.load(); }
    int LiveThreadCount() const { return LiveThreadCount_.load(); }
    bool RingsAllocated();
    std::uint32_t InHead();
    std::uint32_t InTail();
    bool InputFull();
    std::uint32_t ScanIndex() const;
    std::uint32_t HandlerReadCount();

    // Where synchronized method handlers run (normally the component's queue); null runs
    // them on the dispatching thread. The queue must outlive the dispatcher.
    void SetSyncQueue(TSioNotifyQueue* queue);
    // How long a window handler may take before delivery goes on without it. Until the
    // owner has left the handler that overran, later notifications for that window are
    // dropped without waiting, so a blocked owner stalls the dispatching thread only once.
    void SetWindowSendTimeout(std::uint32_t ms) { WindowSendTimeoutMs_.store(ms); }

protected:
    // Closes the port (deferred close finished, else a full close) and waits, running this
    // thread's notifications, until every dispatcher thread has ended.
    void CloseBeforeDestruction();
    // Called by DispatchPass() once the receive checks are done and before the timer checks:
    // the point where the device-event thread may start its next wait.
    virtual void PassChecksDone() {}
    // Called before this thread may wait on another (a window or synchronized handler, a
    // break's delay): output that the layer holds back until the pass ends goes out now, so
    // that nothing written waits on that other thread.
    virtual void ReleaseHeldOutput() {}
    // Runs a synchronized method handler; by default on the sync queue, waiting for it.
    virtual void CallSynchronized(const TSioTriggerMethod& method, std::uint32_t msg,
                                  std::uint32_t wParam, std::uint32_t lParam);

    // For the layer's WriteCom and writing thread (each takes OutputLock itself).
    std::uint32_t AppendOutput(const std::uint8_t* bytes, std::uint32_t count);
    std::uint32_t OutputRingUsed();
    // The next contiguous piece to write (rotating a wrapped ring); 0 when empty. The piece
    // stays valid until ConsumeOutput() or ClearOutputRing(): producers only append after it.
    std::uint32_t TakeOutputPiece(const std::uint8_t*& data);
    void ConsumeOutput(std::uint32_t count);
    void ClearOutputRing();

    void SetLastDeviceError(int error) { LastDeviceError_.store(error); }
    // For tests that stand in for the layer: whether CloseBeforeDestruction() has run.
    bool ClosedForDestruction() const { return ClosedForDestruction_; }
    int LastDeviceError() const { return LastDeviceError_.load(); }

    mutable std::recursive_mutex GeneralLock;
    mutable std::recursive_mutex OutputLock;
    mutable std::recursive_mutex InputLock;

    // Thread state, kept by the platform layer. LiveThreadCount_ counts threads inside their
    // run; the destructor's close waits for it to reach 0.
    std::atomic<bool> StopThreads{false};
    std::atomic<bool> DispatcherRunning_{false};
    std::atomic<int> LiveThreadCount_{0};
    std::atomic<bool> DonePortOnExit{false};
    std::atomic<std::uint8_t> ThreadBoost{0};
    std::atomic<bool> RingSeen{false};
    std::atomic<std::uint32_t> LastEventMask{0};

private:
    struct WindowHandler {
        TSioWindowRef Window;
        bool Deleted = false;
    };
    struct ProcHandler {
        TSioTriggerProc Proc = nullptr;
        bool Deleted = false;
    };
    struct MethodHandler {
        TSioTriggerMethod Method;
        bool Deleted = false;
        bool Synchronized = false;
    };

    bool AnyHandlers() const;  // GeneralLock held
    void PurgeDeletedHandlers();
    void TraceBytes(char kind, const std::uint8_t* bytes, std::uint32_t count);
    int ReadIntoInputRing(std::uint32_t count);
    std::uint32_t UnreadForReader() const;  // InputLock held
    std::uint32_t ReadOffset() const;       // InputLock held
    void StatusChecksWhileFiring();

    void* OwnerComponent_;
    std::int32_t PortIndex_ = -1;
    std::atomic<int> DeviceHandle_{-1};
    std::string DeviceName_;
    bool ClosedForDestruction_ = false;  // owner thread
    void* DataPointers_[3] = {nullptr, nullptr, nullptr};
    std::atomic<int> LastDeviceError_{0};

    // Line (GeneralLock).
    TLineSettings LineSettings_;
    std::uint32_t CurrentBaud_ = 115200;
    bool DtrLevel_ = false;
    bool RtsLevel_ = false;
    bool DtrByFlowControl_ = false;
    bool RtsByFlowControl_ = false;
    std::atomic<bool> Rs485Active_{false};
    std::atomic<std::uint16_t> BaseAddress_{0};
    std::atomic<std::uint32_t> OptionWord_{0};

    // Status.
    std::atomic<std::uint32_t> LineErrorFlags_{0};
    std::uint8_t ModemStatusBits_ = 0;  // GeneralLock
    TDeviceStatus DeviceStatus_;        // OutputLock

    // Sizes and rings.
    std::uint32_t InQueueSize_ = 0;
    std::uint32_t OutQueueSize_ = 0;
    TSioRing InputRing_;   // InputLock
    TSioRing OutputRing_;  // OutputLock
    std::atomic<bool> OutputSentPending_{false};
    // Bytes ever put into the input ring, and how far the data triggers have seen them;
    // counted without wrapping so that a ring filled in one read is still scanned.
    std::uint64_t InTotal_ = 0;        // InputLock
    std::atomic<std::uint64_t> ScanPosition_{0};  // dispatching thread
    std::atomic<std::uint64_t> AvailNotifiedAt_{0};

    // Notification state.
    bool InDataNotification_ = false;      // InputLock
    std::uint32_t HandlerReadCount_ = 0;     // InputLock
    std::uint32_t MaxHandlerReadCount_ = 0;  // InputLock
    std::atomic<bool> NotifyBusy_{false};
    std::atomic<bool> HandlerDeletePending_{false};
    std::atomic<bool> ClosePending_{false};
    std::atomic<bool> StatusHitPending_{false};

    // Triggers and handlers (GeneralLock).
    TSioTriggerTable Triggers_;
    std::vector<WindowHandler> WindowHandlers_;
    std::vector<ProcHandler> ProcHandlers_;
    std::vector<MethodHandler> MethodHandlers_;
    std::atomic<bool> PortHandlerInstalled_{false};
    std::atomic<bool> HandlerServiceNeeded_{false};
    std::atomic<TSioNotifyQueue*> SyncQueue_{nullptr};
    // The window whose owner was still running a notification when its send timed out
    // (dispatching thread only).
    TSioWindowRef StalledWindow_;
    std::atomic<std::uint32_t> WindowSendTimeoutMs_{3000};

    // Log (GeneralLock).
    TSioLog OwnLog_;
    std::atomic<TSioLogSink*> LogSink_{&OwnLog_};  // changed under GeneralLock
    std::atomic<std::uint32_t> TimeBase_{0};
};

// ---- The process-wide list of dispatchers ------------------------------------------------
void LockPortList();
void UnlockPortList();

class TPortListLock {
public:
    TPortListLock() { LockPortList(); }
    ~TPortListLock() { UnlockPortList(); }
    TPortListLock(const TPortListLock&) = delete;
    TPortListLock& operator=(const TPortListLock&) = delete;
};

// Entries are dispatchers or empty (null); a dispatcher's PortIndex is its entry's index.
// Hold the port-list lock while using what these return.
std::size_t PortListCount();
TSioBaseDispatcher* PortListEntry(std::int32_t index);

// The dispatcher whose PortIndex is handle, or null; remembers the last answer.
TSioBaseDispatcher* GetTComRecPtr(std::int32_t handle);

// The same, only if it is of class T or derived from it.
template <class T>
T* GetTComRecPtr(std::int32_t handle) {
    return dynamic_cast<T*>(GetTComRecPtr(handle));
}

}  // namespace sio
