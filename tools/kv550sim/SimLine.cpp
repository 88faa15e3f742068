/*
 * Paces the unit's traffic in simulated time: Received stamps each incoming byte with its wire end
 * before handing it to the unit, Send queues the unit's bytes with their arrival times, and the
 * caller polls NextDue, TakeDue and HangUpDue to release them. The line serves as the unit's
 * UnitEvents, so sends and hang-ups come back here while a byte is being received.
 */
#include "tools/kv550sim/SimLine.h"

#include <algorithm>

namespace crvu::sim {

SimLine::SimLine(UnitSettings unit, LineSettings line, LineListener& listener)
    : listener_(listener), unit_(std::move(unit), *this), replyDelay_(line.replyDelay) {
    // 10 bits a byte: start bit, 8 data bits, stop bit.
    if (line.baud > 0) byteTime_ = SimTime(10'000'000'000LL / line.baud);
}

void SimLine::Received(std::string_view bytes, SimTime now) {
    for (char byte : bytes) {
        if (hangUpAt_) return;
        // A byte starts no earlier than the previous one ends, so a burst read at once is spread
        // out, and an answer to it may start only the reply delay after its end.
        receivedUntil_ = std::max(receivedUntil_, now) + byteTime_;
        answerDue_ = receivedUntil_ + replyDelay_;
        unit_.Receive(byte);
    }
}

void SimLine::Send(std::string_view bytes) {
    for (char byte : bytes) {
        // A byte has arrived at the far end when its last bit has.
        sentUntil_ = std::max(sentUntil_, answerDue_) + byteTime_;
        outgoing_.emplace_back(sentUntil_, byte);
    }
}

void SimLine::HangUp() { hangUpAt_ = std::max(sentUntil_, answerDue_); }

std::optional<SimTime> SimLine::NextDue() const {
    if (!outgoing_.empty()) return outgoing_.front().first;
    return hangUpAt_;
}

void SimLine::TakeDue(SimTime now, std::string& out) {
    while (!outgoing_.empty() && outgoing_.front().first <= now) {
        out.push_back(outgoing_.front().second);
        outgoing_.pop_front();
    }
}

bool SimLine::HangUpDue(SimTime now) const { return hangUpAt_ && outgoing_.empty() && *hangUpAt_ <= now; }

void SimLine::Reconnected() {
    outgoing_.clear();
    hangUpAt_.reset();
    // Times restart at zero; the max with now in Received keeps new bytes from being stamped in
    // the past.
    receivedUntil_ = sentUntil_ = answerDue_ = SimTime{0};
    unit_.PowerCycle();
}

}  // namespace crvu::sim
