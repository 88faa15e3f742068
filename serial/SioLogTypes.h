#pragma once
// Kinds of dispatch-log entries and the states of the log and the trace,
// shared by the dispatcher (which writes entries) and the log (which keeps them).
#include <cstdint>

namespace sio {

enum TDispatchType : std::uint8_t {
    dtNone = 0, dtDispatch, dtTrigger, dtError, dtThread, dtTriggerAlloc, dtTriggerDispose,
    dtTriggerHandlerAlloc, dtTriggerHandlerDispose, dtTriggerDataChange, dtTelnet, dtFax,
    dtXModem, dtYModem, dtZModem, dtKermit, dtAscii, dtBPlus, dtPacket, dtUser, dtScript
};

// Only the subtypes this system writes or names; the others belong to protocol layers it lacks.
enum TDispatchSubType : std::uint8_t {
    dstNone = 0, dstReadCom = 1, dstWriteCom = 2, dstLineStatus = 3, dstModemStatus = 4,
    dstAvail = 5, dstTimer = 6, dstData = 7, dstStatus = 8, dstThreadStart = 9,
    dstThreadExit = 10, dstThreadSleep = 11, dstThreadWake = 12, dstDataTrigger = 13,
    dstTimerTrigger = 14, dstStatusTrigger = 15, dstAvailTrigger = 16, dstWndHandler = 17,
    dstProcHandler = 18, dstEventHandler = 19
};

enum TTraceLogState { tlOff, tlOn, tlDump, tlAppend, tlClear, tlPause };

// Where the dispatcher records what it does. The dispatcher calls every member with its
// GeneralLock held, so an implementation needs no lock of its own as long as only one
// dispatcher writes to it. entryTimeMs is the time since the dispatcher's TimeBase.
class TSioLogSink {
public:
    virtual ~TSioLogSink() = default;
    virtual void AddDispatchEntry(TDispatchType type, TDispatchSubType subType,
                                  std::uint32_t entryTimeMs, std::uint32_t data,
                                  const void* payload, std::uint32_t length) = 0;
    virtual void AddTraceEntry(char kind, std::uint8_t byte) = 0;
    virtual bool LoggingOn() const = 0;
    virtual bool TracingOn() const = 0;
};

}  // namespace sio
