#pragma once
// A serial line without a port or threads, for driving UnitExchange: it records what the
// exchange sends and does to the port, runs the answer timer on the injected clock, and
// hands the unit's bytes over in the order the serial engine does: the bytes before a
// matched answer (avail), then the match (answer, "OK" / "ERR" / "~" with letter case
// ignored), then the matched text and what follows (a later avail).
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "link/ExchangePort.h"
#include "link/ExchangeProtocol.h"
#include "link/UnitExchange.h"
#include "serial/SioMisc.h"

namespace crvu::test {

class FakeLine : public ExchangePort {
public:
    UnitExchange* exchange = nullptr;

    std::string sent;                 // every byte put, in order
    std::vector<std::string> calls;   // "arm 54", "disarm", "put D000028\r", "log on", "dump SIO.LOG"
    int dumps = 0;
    bool timerArmed = false;
    int timeouts = 0;                 // answer timers that ran out
    // Make the next call of that kind throw (once).
    std::function<void()> failNextPut, failNextArm, failNextDump, failNextStartLog;

    void putString(std::string_view text) override {
        if (auto f = std::exchange(failNextPut, nullptr)) f();
        calls.push_back("put " + std::string(text));
        sent += text;
    }
    void armAnswerTimer(std::int32_t ticks) override {
        if (auto f = std::exchange(failNextArm, nullptr)) f();
        calls.push_back("arm " + std::to_string(ticks));
        sio::NewTimer(timer_, ticks);
        timerArmed = true;
    }
    void disarmAnswerTimer() override {
        calls.push_back("disarm");
        timerArmed = false;
    }
    void startLog() override {
        if (auto f = std::exchange(failNextStartLog, nullptr)) f();
        calls.push_back("log on");
    }
    void dumpLog(const std::string& fileName) override {
        calls.push_back("dump " + fileName);
        ++dumps;
        if (auto f = std::exchange(failNextDump, nullptr)) f();
    }
    std::string readBytes(std::size_t count) override {
        count = std::min(count, unread_.size());
        std::string out = unread_.substr(0, count);
        unread_.erase(0, count);
        return out;
    }

    // What was sent since the last call.
    std::string takeSent() { return std::exchange(sent, {}); }

    // The unit sends these bytes; they arrive at once.
    void receive(std::string_view bytes) {
        for (const char c : bytes) {
            unread_ += c;
            recent_ += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            if (recent_.size() > 8) recent_.erase(0, recent_.size() - 8);
            std::vector<UnitAnswer> matched;
            std::size_t longest = 0;
            for (const auto& p : kAnswerPatterns) {
                if (recent_.size() >= p.text.size() &&
                    std::string_view(recent_).substr(recent_.size() - p.text.size()) == p.text) {
                    matched.push_back(p.answer);
                    longest = std::max(longest, p.text.size());
                }
            }
            if (matched.empty()) continue;
            recent_.clear();  // a complete match starts every pattern afresh
            const auto before = static_cast<std::ptrdiff_t>(unread_.size()) - static_cast<std::ptrdiff_t>(longest);
            if (before > 0) exchange->onAvail(static_cast<std::size_t>(before));
            // Answers that complete on the same byte: the last registered first.
            for (auto it = matched.rbegin(); it != matched.rend(); ++it) exchange->onAnswer(*it);
        }
        if (!unread_.empty()) exchange->onAvail(unread_.size());
    }

    // Lets time pass in the dispatcher's steps of 50 ms, firing the timer when it expires.
    void waitMs(std::uint32_t ms) {
        for (std::uint32_t waited = 0; waited < ms; waited += 50) {
            clock_->AdvanceMs(50);
            if (timerArmed && sio::TimerExpired(timer_)) {
                timerArmed = false;
                ++timeouts;
                exchange->onAnswerTimeout();
            }
        }
    }
    // Waits until the armed timer fires; returns how long that took.
    std::uint32_t timeOut() {
        if (!timerArmed) throw std::logic_error("no answer timer armed");
        const std::uint32_t from = clock_->NowMs();
        const int before = timeouts;
        while (timeouts == before) waitMs(50);
        return clock_->NowMs() - from;
    }

    explicit FakeLine(sio::TSioManualClock& clock) : clock_(&clock) {}

private:
    sio::TSioManualClock* clock_;
    sio::EventTimer timer_;
    std::string unread_;
    std::string recent_;
};

// Records what the exchange tells its view.
class RecordingListener : public ExchangeListener {
public:
    ExchangeView view;
    int viewChanges = 0;
    std::vector<ExchangeProgress> progress;
    std::vector<std::string> reportLines;
    int reportClears = 0;
    std::vector<ModalResult> closes;

    void viewChanged(const ExchangeView& v) override {
        view = v;
        ++viewChanges;
    }
    void progressed(const ExchangeProgress& p) override { progress.push_back(p); }
    void reportCleared() override {
        ++reportClears;
        reportLines.clear();
    }
    void reportLineReceived(const std::string& line) override { reportLines.push_back(line); }
    void closeDialog(ModalResult result) override { closes.push_back(result); }
};

}  // namespace crvu::test
