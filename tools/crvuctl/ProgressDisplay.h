#pragma once
// How far an exchange has come, on standard error: a one-line bar redrawn in place with
// lines sent, bytes, rate and time left when standard error is a terminal; otherwise a few
// plain lines (the start, every quarter, the end), so that a log file stays short.
#include <chrono>
#include <cstdio>
#include <string>

#include "link/UnitExchange.h"

namespace crvuctl {

class ProgressDisplay {
public:
    using Clock = std::chrono::steady_clock;

    // terminal: draw the bar; what: "Programming" or "Receiving the report".
    ProgressDisplay(std::FILE* stream, bool terminal, std::string what);

    // Called for every line: cheap unless something is to be drawn.
    void update(const crvu::ExchangeProgress& progress);
    // The exchange ended: the bar is drawn a last time and its line ended, so that the
    // messages that follow start on a line of their own.
    void finish();

    // The text of the bar at elapsed time, without the leading CR (for tests and drawing).
    static std::string BarText(const crvu::ExchangeProgress& progress, double elapsedSeconds);

private:
    void draw(const crvu::ExchangeProgress& progress);

    std::FILE* stream_;
    bool terminal_;
    std::string what_;
    Clock::time_point started_;
    Clock::time_point lastDrawn_{};
    crvu::ExchangeProgress last_;
    bool drawn_ = false;   // the bar is on the screen and its line not yet ended
    int quarter_ = -1;     // the last quarter printed as a plain line
};

}  // namespace crvuctl
