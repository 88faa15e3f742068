/*
 * Puts a scripted device under the dispatcher core. Each device-layer override either records what
 * the core asked for (applied line settings, escapes, flushes, breaks) or answers from a public
 * field the test sets. Incoming bytes sit in a mutex-guarded deque: Arrive fills it, and ReadCom
 * or an input flush empties it. Outgoing bytes stay in the base class's output ring until
 * DrainOutput takes them, playing the writing thread. Start and stop only flip the running flag,
 * so no thread ever runs, and TRecordingSink keeps every log and trace entry so the tests can
 * compare them.
 */
#pragma once
// A dispatcher whose device is a script: the test puts bytes "on the line" with Arrive(),
// takes what was written with DrainOutput() (standing in for the writing thread), and reads
// what the core asked of the device from the recorded fields. No threads, no port.
#include <algorithm>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "serial/SioDispatch.h"

namespace sio::test {

class TScriptedDispatcher : public TSioBaseDispatcher {
public:
    // The device starts at 19200, the rate Open asks for by default. A default open therefore
    // finds the rate already set, and WaitTxSent's 19200 case relies on that.
    TScriptedDispatcher() { Device.BaudRate = 19200; }
    // The base class aborts when destroyed with its port open (see the death test). The port is
    // therefore closed here, while this class's device overrides can still be called.
    ~TScriptedDispatcher() override { CloseBeforeDestruction(); }

    // ---- the device, as the test plays it --------------------------------------------
    TLineSettings Device;
    std::vector<TLineSettings> Applied;   // every SetComState
    std::vector<int> Escapes;             // every EscapeComFunction
    std::vector<int> Flushes;             // every FlushCom
    std::vector<bool> Breaks;             // every SetComBreak
    // Returned by every EscapeComFunction; a negative value makes the core's DTR and RTS calls
    // fail.
    int EscapeResult = 0;
    std::uint8_t ModemLines = 0;
    std::uint32_t PendingLineErrors = 0;  // reported once by the next GetComError
    std::uint32_t HoldFlags = 0;
    // A non-negative value becomes the device handle (the open test expects 3). A negative one
    // fails OpenCom, which then sets OpenError as the last device error.
    int OpenResult = 3;
    int OpenError = 0;                    // the "last error" of a failed open
    bool SetupSucceeds = true;
    int SetupError = 0;
    // A negative value is returned as is and leaves Device unchanged, though the call is still
    // recorded in Applied.
    int SetComStateResult = 0;
    // When set, WriteCom reports that no byte was taken.
    bool RefuseWrites = false;
    bool SupportsRs485 = false;
    bool AutoToggle = true;
    std::uint16_t UartAddress = 0;
    // Bytes the writing thread takes away at each status query (for waits on the output).
    std::uint32_t DrainPerStatus = 0;
    // Counters the tests use to check how often the core closed, started and stopped the device.
    int CloseCalls = 0;
    int StartCalls = 0;
    int StopCalls = 0;

    // Appends bytes the device has received but the core has not read yet. The mutex lets a test
    // add bytes while the core reads.
    void Arrive(std::string_view bytes) {
        std::lock_guard lock(LineMutex_);
        Arrived_.insert(Arrived_.end(), bytes.begin(), bytes.end());
    }
    std::size_t ArrivedCount() {
        std::lock_guard lock(LineMutex_);
        return Arrived_.size();
    }
    // What the writing thread sends next; returns the bytes taken out of the output ring.
    std::string DrainOutput(std::uint32_t max = UINT32_MAX) {
        std::string out;
        while (out.size() < max) {
            const std::uint8_t* data = nullptr;
            // Zero means the output ring is empty.
            std::uint32_t n = TakeOutputPiece(data);
            if (n == 0) break;
            // Cut the piece so no more than max bytes are consumed; whatever is cut off stays in
            // the ring for a later drain.
            n = std::min<std::uint32_t>(n, max - static_cast<std::uint32_t>(out.size()));
            out.append(reinterpret_cast<const char*>(data), n);
            ConsumeOutput(n);
        }
        return out;
    }

    int Open(std::int32_t baud = 19200, std::uint32_t parity = 0, std::uint32_t dataBits = 8,
             std::int8_t stopBits = 1, std::uint32_t outSize = 4096,
             std::uint32_t options = ipAssertDtr | ipAssertRts) {
        // The port name and the 4096-byte input size are fixed; only the line and output settings
        // vary per test.
        return InitPort("COM1", baud, parity, dataBits, stopBits, 4096, outSize, options);
    }

    using TSioBaseDispatcher::DispatcherRunning_;
    using TSioBaseDispatcher::LiveThreadCount_;
    using TSioBaseDispatcher::RingSeen;

    // ---- device layer ----------------------------------------------------------------
    int EscapeComFunction(int function) override {
        Escapes.push_back(function);
        return EscapeResult;
    }
    // The output queue empties the base's output ring; any other queue value drops the received
    // bytes not yet read.
    int FlushCom(int queue) override {
        Flushes.push_back(queue);
        if (queue == OutputQueue) {
            ClearOutputRing();
        } else {
            std::lock_guard lock(LineMutex_);
            Arrived_.clear();
        }
        return 0;
    }
    // Draining DrainPerStatus bytes first models the writing thread making progress between status
    // polls, which WaitTxSent's polling test depends on. Pending line errors are reported once and
    // then cleared.
    int GetComError(TDeviceStatus& status) override {
        if (DrainPerStatus != 0) DrainOutput(DrainPerStatus);
        {
            std::lock_guard lock(LineMutex_);
            status.InQueued = static_cast<std::uint32_t>(Arrived_.size());
        }
        status.OutQueued = OutputRingUsed();
        status.HoldFlags = HoldFlags;
        const std::uint32_t errors = PendingLineErrors;
        PendingLineErrors = 0;
        return static_cast<int>(errors);
    }
    int GetComEventMask(int) override { return 0; }
    int GetComState(TLineSettings& settings) override {
        settings = Device;
        return 0;
    }
    // Copies up to count bytes, oldest first, and removes them; it returns 0 when nothing has
    // arrived.
    int ReadCom(std::uint8_t* buffer, int count) override {
        std::lock_guard lock(LineMutex_);
        const auto n = std::min<std::size_t>(static_cast<std::size_t>(count), Arrived_.size());
        std::copy_n(Arrived_.begin(), n, buffer);
        Arrived_.erase(Arrived_.begin(), Arrived_.begin() + static_cast<std::ptrdiff_t>(n));
        return static_cast<int>(n);
    }
    int SetComState(const TLineSettings& settings) override {
        Applied.push_back(settings);
        if (SetComStateResult < 0) return SetComStateResult;
        Device = settings;
        return 0;
    }
    // Returns the count AppendOutput accepted into the output ring.
    int WriteCom(const std::uint8_t* buffer, int count) override {
        if (RefuseWrites) return 0;
        return static_cast<int>(AppendOutput(buffer, static_cast<std::uint32_t>(count)));
    }
    // Never reports an event; in these tests only explicit calls move data.
    bool WaitComEvent(std::uint32_t&, void*) override { return false; }
    // A failure sets SetupError as the last device error, so the open reports its negative (12
    // gives -12 in the open test).
    bool SetupCom(std::uint32_t, std::uint32_t) override {
        if (!SetupSucceeds) SetLastDeviceError(SetupError);
        return SetupSucceeds;
    }
    void StartDispatcher() override {
        ++StartCalls;
        DispatcherRunning_.store(true);
    }
    void StopDispatcher() override {
        ++StopCalls;
        DispatcherRunning_.store(false);
    }
    int OpenCom(const std::string&, std::uint32_t, std::uint32_t) override {
        if (OpenResult < 0) SetLastDeviceError(OpenError);
        return OpenResult;
    }
    int CloseCom() override {
        ++CloseCalls;
        return 0;
    }
    int ProcessCommunications() override { return 0; }
    std::uint8_t GetComModemLines() override { return ModemLines; }
    int SetComBreak(bool on) override {
        Breaks.push_back(on);
        return 0;
    }
    bool Rs485Supported() const override { return SupportsRs485; }
    bool AutoRtsToggle() const override { return AutoToggle; }
    std::uint16_t QueryBaseAddress() override { return UartAddress; }

private:
    // Guards Arrived_, which Arrive, ArrivedCount, FlushCom, GetComError and ReadCom all touch.
    std::mutex LineMutex_;
    std::deque<std::uint8_t> Arrived_;
};

// A log sink that keeps what it is given.
class TRecordingSink : public TSioLogSink {
public:
    // The defaulted equality compares all five fields, payload included, so tests can match whole
    // entries.
    struct Entry {
        TDispatchType Type;
        TDispatchSubType SubType;
        std::uint32_t TimeMs;
        std::uint32_t Data;
        std::string Payload;
        bool operator==(const Entry&) const = default;
    };
    std::vector<Entry> Entries;
    std::string Trace;  // kind and byte, one pair after the other
    bool Logging = true;
    bool Tracing = true;

    // The payload is copied as length bytes; a null payload gives an empty string whatever the
    // length.
    void AddDispatchEntry(TDispatchType type, TDispatchSubType subType, std::uint32_t timeMs,
                          std::uint32_t data, const void* payload, std::uint32_t length) override {
        Entries.push_back({type, subType, timeMs, data,
                           std::string(static_cast<const char*>(payload), payload ? length : 0)});
    }
    void AddTraceEntry(char kind, std::uint8_t byte) override {
        Trace.push_back(kind);
        Trace.push_back(static_cast<char>(byte));
    }
    bool LoggingOn() const override { return Logging; }
    bool TracingOn() const override { return Tracing; }

    // Returns copies of the entries of one type, in the order they were logged.
    std::vector<Entry> OfType(TDispatchType type) const {
        std::vector<Entry> out;
        for (const auto& e : Entries)
            if (e.Type == type) out.push_back(e);
        return out;
    }
};

}  // namespace sio::test
