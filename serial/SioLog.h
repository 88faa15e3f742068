#pragma once
// The dispatch log and the trace: two fixed-size rings that record what happens on the line,
// written on request to text files with CR LF line ends (SIO.LOG, SIO.TRC).
//
// Nothing here takes a lock. The dispatcher calls every member with its GeneralLock held,
// so a dump sees a consistent ring and new entries wait until it has ended.
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "serial/SioLogTypes.h"

namespace sio {

// The header of a dispatch-log entry, as it is kept in the ring before its payload.
struct TDispatchRecord {
    TDispatchType EntryType = dtNone;
    TDispatchSubType EntrySubType = dstNone;
    std::uint16_t Unused = 0;
    std::uint32_t EntryTime = 0;      // milliseconds since the dispatcher's TimeBase
    std::uint32_t EntryData = 0;      // count, handle, ... as the entry's kind says
    std::uint32_t PayloadLength = 0;  // payload bytes that follow in the ring
};
static_assert(sizeof(TDispatchRecord) == 16, "every entry header takes 16 bytes of the ring");

// The platform texts of the log file's header.
struct TSioLogHeaderInfo {
    std::string compiler;         // the toolchain that built the program
    std::string operatingSystem;  // name, major.minor version, build
    std::tm localTime{};          // now
};
TSioLogHeaderInfo SystemLogHeaderInfo();

// Column texts of an entry's type and subtype; empty for values without one.
const char* DispatchTypeText(unsigned type);
const char* DispatchSubTypeText(unsigned subType);

// The log file's seven header lines, each ended by CR LF.
std::string FormatLogHeader(const TSioLogHeaderInfo& info, const std::string& deviceName);
// One entry: its line and continuation lines, each ended by CR LF.
std::string FormatDispatchEntry(const TDispatchRecord& header, std::span<const std::uint8_t> payload,
                                bool inHex, bool allHex);

// The ring of typed, time-stamped entries. When full, the oldest whole entries make room.
class TSioDispatchLog {
public:
    // Allocates a ring of capacity bytes and switches recording on; a ring that exists is
    // only emptied. The payload scratch is sized for the largest entry the ring can hold,
    // so reading entries back never truncates one.
    void Init(std::uint32_t capacity);
    void Clear();
    void Start();                      // on again, when a ring exists
    void Stop();
    void Abort();                      // off, and the ring freed
    bool On() const { return on_; }
    bool Exists() const { return ring_ != nullptr; }
    std::uint32_t Capacity() const { return capacity_; }
    std::uint32_t Free() const { return free_; }

    // Stores an entry when recording; one larger than the whole ring is dropped.
    void Add(TDispatchType type, TDispatchSubType subType, std::uint32_t entryTimeMs,
             std::uint32_t data, const void* payload, std::uint32_t length);
    // Takes out the oldest entry; its payload stays valid until the next call. False when empty.
    bool PopLastDLEntry(TDispatchRecord& header, std::span<const std::uint8_t>& payload);

    void SetDeviceName(std::string name) { deviceName_ = std::move(name); }
    void SetHeaderSource(std::function<TSioLogHeaderInfo()> source) { headerSource_ = std::move(source); }

    // Writes the entries, oldest first, after the header, to a new file or appended to an
    // existing one (a missing one is made). 0, or minus the file error number. An empty or
    // absent log writes no file and is freed. When the file cannot be opened the entries stay
    // (recording stays off); otherwise the log is freed.
    int Dump(const std::string& fileName, bool append, bool inHex, bool allHex);

private:
    void PushDLEntry(const void* bytes, std::uint32_t count);
    void CopyOut(std::uint32_t from, void* to, std::uint32_t count) const;

    std::unique_ptr<std::uint8_t[]> ring_;
    std::unique_ptr<std::uint8_t[]> scratch_;
    std::uint32_t capacity_ = 0;
    std::uint32_t head_ = 0;           // next write
    std::uint32_t tail_ = 0;           // oldest entry
    std::uint32_t free_ = 0;           // free_ == capacity_: empty
    bool on_ = false;
    std::string deviceName_;
    std::function<TSioLogHeaderInfo()> headerSource_ = SystemLogHeaderInfo;
};

// The ring of (kind, byte) pairs: 'T' sent, 'R' received, other kinds from the owner.
class TSioTrace {
public:
    static constexpr std::uint32_t kMaxEntries = 4000000;
    // Allocates the ring (or empties the one that exists) and switches tracing on: 0, or
    // -1002 (bad argument) for 0 or more than kMaxEntries entries, allocating nothing.
    int Init(std::uint32_t entries);
    int Clear();
    void Start();
    void Stop();
    void Abort();
    bool On() const { return on_; }
    bool Exists() const { return ring_ != nullptr; }

    // Stores the pair whenever a ring exists, recording or not; the caller checks On().
    void Add(char kind, std::uint8_t byte);
    std::uint32_t TraceIndex() const { return index_; }
    bool TraceWrapped() const { return wrapped_; }

    // Writes the pairs, oldest first, grouped under a heading per kind; 0 or minus the file
    // error number. An empty trace writes no file; the trace is freed in every case.
    int Dump(const std::string& fileName, bool append, bool inHex, bool allHex);

private:
    std::unique_ptr<std::uint8_t[]> ring_;  // 2 bytes per entry: kind, byte
    std::uint32_t capacity_ = 0;
    std::uint32_t index_ = 0;
    bool wrapped_ = false;
    bool on_ = false;
};

// Both records behind the sink the dispatcher writes to, with the operations by the names
// the dispatcher offers them.
class TSioLog final : public TSioLogSink {
public:
    void AddDispatchEntry(TDispatchType type, TDispatchSubType subType, std::uint32_t entryTimeMs,
                          std::uint32_t data, const void* payload, std::uint32_t length) override {
        log_.Add(type, subType, entryTimeMs, data, payload, length);
    }
    void AddTraceEntry(char kind, std::uint8_t byte) override { trace_.Add(kind, byte); }
    bool LoggingOn() const override { return log_.On(); }
    bool TracingOn() const override { return trace_.On(); }

    void InitDispatchLogging(std::uint32_t capacity) { log_.Init(capacity); }
    void ClearDispatchLogging() { log_.Clear(); }
    void StartDispatchLogging() { log_.Start(); }
    void StopDispatchLogging() { log_.Stop(); }
    void AbortDispatchLogging() { log_.Abort(); }
    int DumpDispatchLog(const std::string& name, bool inHex, bool allHex) {
        return DumpDispatchLogPrim(name, false, inHex, allHex);
    }
    int AppendDispatchLog(const std::string& name, bool inHex, bool allHex) {
        return DumpDispatchLogPrim(name, true, inHex, allHex);
    }
    int DumpDispatchLogPrim(const std::string& name, bool append, bool inHex, bool allHex) {
        return log_.Dump(name, append, inHex, allHex);
    }

    int InitTracing(std::uint32_t entries) { return trace_.Init(entries); }
    int ClearTracing() { return trace_.Clear(); }
    void StartTracing() { trace_.Start(); }
    void StopTracing() { trace_.Stop(); }
    void AbortTracing() { trace_.Abort(); }
    int DumpTrace(const std::string& name, bool inHex, bool allHex) {
        return DumpTracePrim(name, false, inHex, allHex);
    }
    int AppendTrace(const std::string& name, bool inHex, bool allHex) {
        return DumpTracePrim(name, true, inHex, allHex);
    }
    int DumpTracePrim(const std::string& name, bool append, bool inHex, bool allHex) {
        return trace_.Dump(name, append, inHex, allHex);
    }

    void SetDeviceName(std::string name) { log_.SetDeviceName(std::move(name)); }
    void SetHeaderSource(std::function<TSioLogHeaderInfo()> source) {
        log_.SetHeaderSource(std::move(source));
    }

    TSioDispatchLog& DispatchLog() { return log_; }
    TSioTrace& Trace() { return trace_; }

private:
    TSioDispatchLog log_;
    TSioTrace trace_;
};

}  // namespace sio
