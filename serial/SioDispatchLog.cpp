// TSioBaseDispatcher: the dispatch log and the trace.
#include "serial/SioDispatch.h"

#include <algorithm>
#include <cstring>

namespace sio {

namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

}  // namespace

// ---- Log and trace -----------------------------------------------------------------------

void TSioBaseDispatcher::SetLogSink(TSioLogSink* sink) {
    Lock lock(GeneralLock);
    // A null sink brings back the internal log, so LogSink_ is never null. AddDispatchEntry and
    // AddTraceEntry rely on this because they dereference it without a check.
    LogSink_.store(sink != nullptr ? sink : &OwnLog_);
}

TSioLogSink* TSioBaseDispatcher::LogSink() { return LogSink_.load(); }

void TSioBaseDispatcher::InitDispatchLogging(std::uint32_t capacity) {
    Lock lock(GeneralLock);
    // This call and the Clear, Start, Stop and Abort calls below act on OwnLog_ even when another
    // sink is installed. They do not control an external sink.
    OwnLog_.InitDispatchLogging(capacity);
}

void TSioBaseDispatcher::ClearDispatchLogging() {
    Lock lock(GeneralLock);
    OwnLog_.ClearDispatchLogging();
}

void TSioBaseDispatcher::StartDispatchLogging() {
    Lock lock(GeneralLock);
    OwnLog_.StartDispatchLogging();
}

void TSioBaseDispatcher::StopDispatchLogging() {
    Lock lock(GeneralLock);
    OwnLog_.StopDispatchLogging();
}

void TSioBaseDispatcher::AbortDispatchLogging() {
    Lock lock(GeneralLock);
    OwnLog_.AbortDispatchLogging();
}

int TSioBaseDispatcher::DumpDispatchLog(const std::string& fileName, bool inHex, bool allHex) {
    // Dump overwrites the file and Append adds to it. Both go through DumpDispatchLogPrim with a
    // different append flag.
    return DumpDispatchLogPrim(fileName, false, inHex, allHex);
}

int TSioBaseDispatcher::AppendDispatchLog(const std::string& fileName, bool inHex, bool allHex) {
    return DumpDispatchLogPrim(fileName, true, inHex, allHex);
}

int TSioBaseDispatcher::DumpDispatchLogPrim(const std::string& fileName, bool append, bool inHex,
                                            bool allHex) {
    Lock lock(GeneralLock);
    // The device name is copied in before each dump so the output carries the current name.
    OwnLog_.SetDeviceName(DeviceName_);
    return OwnLog_.DumpDispatchLogPrim(fileName, append, inHex, allHex);
}

bool TSioBaseDispatcher::LoggingOn() {
    Lock lock(GeneralLock);
    return OwnLog_.LoggingOn();
}

int TSioBaseDispatcher::InitTracing(std::uint32_t entries) {
    Lock lock(GeneralLock);
    return OwnLog_.InitTracing(entries);
}

int TSioBaseDispatcher::ClearTracing() {
    Lock lock(GeneralLock);
    return OwnLog_.ClearTracing();
}

void TSioBaseDispatcher::StartTracing() {
    Lock lock(GeneralLock);
    OwnLog_.StartTracing();
}

void TSioBaseDispatcher::StopTracing() {
    Lock lock(GeneralLock);
    OwnLog_.StopTracing();
}

void TSioBaseDispatcher::AbortTracing() {
    Lock lock(GeneralLock);
    OwnLog_.AbortTracing();
}

int TSioBaseDispatcher::DumpTrace(const std::string& fileName, bool inHex, bool allHex) {
    return DumpTracePrim(fileName, false, inHex, allHex);
}

int TSioBaseDispatcher::AppendTrace(const std::string& fileName, bool inHex, bool allHex) {
    // Same as DumpTrace except that the file is appended to rather than overwritten.
    return DumpTracePrim(fileName, true, inHex, allHex);
}

int TSioBaseDispatcher::DumpTracePrim(const std::string& fileName, bool append, bool inHex,
                                      bool allHex) {
    Lock lock(GeneralLock);
    return OwnLog_.DumpTracePrim(fileName, append, inHex, allHex);
}

bool TSioBaseDispatcher::TracingOn() {
    Lock lock(GeneralLock);
    return OwnLog_.TracingOn();
}

void TSioBaseDispatcher::SetLogHeaderSource(std::function<TSioLogHeaderInfo()> source) {
    Lock lock(GeneralLock);
    OwnLog_.SetHeaderSource(std::move(source));
}

void TSioBaseDispatcher::AddDispatchEntry(TDispatchType type, TDispatchSubType subType,
                                          std::uint32_t data, const void* payload,
                                          std::uint32_t length) {
    Lock lock(GeneralLock);
    TSioLogSink* sink = LogSink_.load();
    // The sink's LoggingOn is checked first, so no time is read while logging is off. A null
    // payload forces the length to 0.
    if (!sink->LoggingOn()) return;
    sink->AddDispatchEntry(type, subType, GetDispatchTime(), data, payload, payload != nullptr ? length : 0);
}

void TSioBaseDispatcher::AddStringToLog(const std::string& text) {
    // User text goes in as a dtUser entry with data 0, and its bytes become the payload.
    AddDispatchEntry(dtUser, dstNone, 0, text.data(), static_cast<std::uint32_t>(text.size()));
}

void TSioBaseDispatcher::AddTraceEntry(char kind, std::uint8_t byte) {
    Lock lock(GeneralLock);
    // No TracingOn check is made here, unlike TraceBytes. The sink receives every entry.
    LogSink_.load()->AddTraceEntry(kind, byte);
}

void TSioBaseDispatcher::TraceBytes(char kind, const std::uint8_t* bytes, std::uint32_t count) {
    // An empty span returns before any lock is taken.
    if (count == 0) return;
    Lock lock(GeneralLock);
    TSioLogSink* sink = LogSink_.load();
    if (!sink->TracingOn()) return;
    for (std::uint32_t i = 0; i < count; ++i) sink->AddTraceEntry(kind, bytes[i]);
}

std::uint32_t TSioBaseDispatcher::GetDispatchTime() const {
    // Unsigned subtraction still gives the right elapsed count across a wrap of SioTimeGetTime,
    // and the mask keeps it in 31 bits.
    return (SioTimeGetTime() - TimeBase_.load()) & 0x7FFFFFFFu;  // the clock wraps at 2^31
}

}  // namespace sio
