#pragma once
// What the exchange with the unit needs of the serial port. The desktop tool and crvuctl
// implement it over TSioComPort; tests implement it with a fake line and no threads.
//
// The port also owns the answer detection: it watches the received bytes for the
// patterns of kAnswerPatterns (ExchangeProtocol.h) and runs the answer timer, and its
// owner passes each firing to UnitExchange (onAnswer, onAnswerTimeout, onAvail). The
// exchange relies on the order in which the serial engine reports a match: first the
// bytes received before the matched text (onAvail), then the match (onAnswer), then the
// matched text itself and what follows it (a later onAvail).
//
// Every member may throw the engine's exceptions (ESioException family, OutputFileError
// from the log); UnitExchange keeps a consistent state and lets them through to its owner.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace crvu {

class ExchangePort {
public:
    virtual ~ExchangePort() = default;

    // Queues the bytes for sending (PutString).
    virtual void putString(std::string_view text) = 0;

    // Starts the one-shot answer timer anew for ticks of 55 ms (SetTimerTrigger with the
    // answer timer's handle, ticks, enabled). It fires once, as onAnswerTimeout.
    virtual void armAnswerTimer(std::int32_t ticks) = 0;
    // Stops it (SetTimerTrigger with the handle, 0 ticks, disabled); no-op when stopped.
    virtual void disarmAnswerTimer() = 0;

    // Dispatch log on (Logging = tlOn): a fresh log unless one is being recorded already.
    virtual void startLog() = 0;
    // Writes the log being recorded to fileName and switches it off (LogName = fileName,
    // Logging = tlDump); writes nothing when none is recorded.
    virtual void dumpLog(const std::string& fileName) = 0;

    // Takes up to count received bytes, oldest first (GetChar count times, or GetBlock).
    virtual std::string readBytes(std::size_t count) = 0;
};

}  // namespace crvu
