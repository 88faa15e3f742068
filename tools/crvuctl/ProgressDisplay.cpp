/*
 * Formats and throttles the progress output declared in ProgressDisplay.h. update records each
 * progress report and decides whether to draw. draw writes the text that BarText builds, and
 * finish ends the output. On a terminal the bar is rewritten in place at most every 100 ms;
 * otherwise a plain line appears each time the percentage enters a new quarter. A report without a
 * line total prints only its start and its end. finish must follow the last update, so that the
 * last state is shown and the terminal line is ended.
 */
#include "crvuctl/ProgressDisplay.h"

#include <cinttypes>

namespace crvuctl {
namespace {

// Redrawing the bar more often than this costs time and shows nothing more.
constexpr auto kRedrawInterval = std::chrono::milliseconds(100);
constexpr int kBarWidth = 24;

// Below 10 KiB the size is shown in whole bytes, below 10 MiB in KiB, and above that in MiB. For
// example, 9000 gives "9000 B" and 20480 gives "20.0 KiB".
std::string Bytes(std::uint64_t bytes) {
    char text[32];
    if (bytes < 10 * 1024) std::snprintf(text, sizeof text, "%" PRIu64 " B", bytes);
    else if (bytes < 10 * 1024 * 1024) std::snprintf(text, sizeof text, "%.1f KiB", bytes / 1024.0);
    else std::snprintf(text, sizeof text, "%.1f MiB", bytes / (1024.0 * 1024.0));
    return text;
}

std::string Duration(double seconds) {
    // Rounds to the nearest second. For example, 3725.4 gives "1:02:05" and 65 gives "1:05".
    const auto whole = static_cast<long>(seconds + 0.5);
    char text[32];
    if (whole >= 3600) std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", whole / 3600, whole / 60 % 60, whole % 60);
    else std::snprintf(text, sizeof text, "%ld:%02ld", whole / 60, whole % 60);
    return text;
}

}  // namespace

ProgressDisplay::ProgressDisplay(std::FILE* stream, bool terminal, std::string what)
    : stream_(stream), terminal_(terminal), what_(std::move(what)), started_(Clock::now()) {}

std::string ProgressDisplay::BarText(const crvu::ExchangeProgress& progress, double elapsedSeconds) {
    std::string text;
    // The rate is zero when no time has passed, which avoids dividing by zero.
    const double rate = elapsedSeconds > 0 ? static_cast<double>(progress.bytes) / elapsedSeconds : 0;
    if (progress.linesTotal > 0) {
        // The bar width scales with the percentage. For example, 50% gives 12 '#' and 12 '.'.
        const int filled = progress.percent() * kBarWidth / 100;
        text = "[" + std::string(static_cast<std::size_t>(filled), '#') +
               std::string(static_cast<std::size_t>(kBarWidth - filled), '.') + "] ";
        char numbers[64];
        std::snprintf(numbers, sizeof numbers, "%3d%% %zu/%zu lines", progress.percent(), progress.lines,
                      progress.linesTotal);
        text += numbers;
        text += "  " + Bytes(progress.bytes) + "/" + Bytes(progress.bytesTotal);
    } else {
        // Without a line total, only the count of lines and bytes can be shown.
        text = std::to_string(progress.lines) + (progress.lines == 1 ? " line" : " lines") + "  " + Bytes(progress.bytes);
    }
    // Rate and time appear only once both elapsed time and bytes are positive, which keeps rate
    // above zero for the division. For example, 3000 of 12000 bytes after 10 s gives 300 B/s and
    // "0:30 left". When nothing is left, or there is no total, the elapsed time is shown instead.
    if (elapsedSeconds > 0 && progress.bytes > 0) {
        text += "  " + Bytes(static_cast<std::uint64_t>(rate)) + "/s";
        if (progress.bytesTotal > progress.bytes)
            text += "  " + Duration(static_cast<double>(progress.bytesTotal - progress.bytes) / rate) + " left";
        else
            text += "  " + Duration(elapsedSeconds);
    }
    return text;
}

void ProgressDisplay::update(const crvu::ExchangeProgress& progress) {
    last_ = progress;
    if (terminal_) {
        const Clock::time_point now = Clock::now();
        // The first draw always happens; after that, updates within 100 ms are skipped but still
        // stored in last_ for finish.
        if (drawn_ && now - lastDrawn_ < kRedrawInterval) return;
        lastDrawn_ = now;
        draw(progress);
        return;
    }
    // Plain lines: programming says each quarter once; a report only its end.
    if (progress.linesTotal == 0 && progress.lines > 0) return;
    // For example, 60% is quarter 2. A line is printed only when the quarter changes.
    const int quarter = progress.linesTotal == 0 ? 0 : progress.percent() / 25;
    if (quarter == quarter_) return;
    quarter_ = quarter;
    draw(progress);
}

void ProgressDisplay::finish() {
    if (terminal_) {
        // Redraws the last state so throttled updates still end with the final numbers; the
        // newline is written only if a bar is actually on the line.
        if (drawn_ || last_.lines > 0) draw(last_);
        if (drawn_) std::fputc('\n', stream_);
        drawn_ = false;
    } else if (last_.lines > 0 && (last_.linesTotal == 0 || last_.percent() / 25 != quarter_)) {
        draw(last_);
    }
    std::fflush(stream_);
}

void ProgressDisplay::draw(const crvu::ExchangeProgress& progress) {
    // Elapsed time counts from construction, so the display should be made just before the
    // exchange starts.
    const double elapsed = std::chrono::duration<double>(Clock::now() - started_).count();
    const std::string bar = BarText(progress, elapsed);
    if (terminal_) {
        // CR and clear to the end of the line: a shorter text leaves nothing behind.
        std::fprintf(stream_, "\r%s: %s\x1b[K", what_.c_str(), bar.c_str());
        drawn_ = true;
    } else {
        std::fprintf(stream_, "%s: %s\n", what_.c_str(), bar.c_str());
    }
    std::fflush(stream_);
}

}  // namespace crvuctl
