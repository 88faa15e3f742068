#pragma once
// The unit on a simulated serial line. A pseudo-terminal moves bytes at once, so the line's
// speed is made here: each received byte takes its wire time (10 bits a byte) before the
// unit sees it, each answer waits the reply delay after the byte that asked for it, and
// what the unit sends leaves byte by byte at the line's speed. Times are passed in as
// nanoseconds on any steady clock, so tests move time by hand.
#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tools/kv550sim/Kv550Unit.h"

namespace crvu::sim {

using SimTime = std::chrono::nanoseconds;

struct LineSettings {
    unsigned baud = 0;  // 0: no pacing
    std::chrono::milliseconds replyDelay{0};
};

// What the line passes on from the unit.
class LineListener {
public:
    virtual ~LineListener() = default;
    virtual void ImageComplete(const ReceivedImage&) {}
    virtual void Log(LogLevel, std::string_view) {}
    virtual bool LogsExchange() const { return false; }
};

class SimLine : private UnitEvents {
public:
    SimLine(UnitSettings unit, LineSettings line, LineListener& listener);
    SimLine(const SimLine&) = delete;
    SimLine& operator=(const SimLine&) = delete;

    // Bytes read from the line at now. Ignored once a hang-up is pending.
    void Received(std::string_view bytes, SimTime now);
    // When the next byte or the hang-up is due; nothing when all is quiet.
    std::optional<SimTime> NextDue() const;
    // Appends to out the bytes whose time has come.
    void TakeDue(SimTime now, std::string& out);
    // True when the unit has hung up and every byte it sent before that has been taken.
    bool HangUpDue(SimTime now) const;
    // A new line after a hang-up: nothing pending, the unit idle.
    void Reconnected();

    Kv550Unit& Unit() { return unit_; }
    // Wire time of one byte: 10 bits at the line's speed; zero when not paced.
    SimTime ByteTime() const { return byteTime_; }

private:
    void Send(std::string_view bytes) override;
    void HangUp() override;
    void ImageComplete(const ReceivedImage& image) override { listener_.ImageComplete(image); }
    void Log(LogLevel level, std::string_view text) override { listener_.Log(level, text); }
    bool LogsExchange() const override { return listener_.LogsExchange(); }

    LineListener& listener_;
    Kv550Unit unit_;
    SimTime byteTime_{0};
    std::chrono::nanoseconds replyDelay_{0};
    SimTime receivedUntil_{0};  // wire end of the last byte received
    SimTime sentUntil_{0};      // wire end of the last byte queued to send
    SimTime answerDue_{0};      // earliest start of what the byte being handled causes
    std::deque<std::pair<SimTime, char>> outgoing_;  // each byte with the time it has arrived
    std::optional<SimTime> hangUpAt_;
};

}  // namespace crvu::sim
