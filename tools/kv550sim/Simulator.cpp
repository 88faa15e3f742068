/*
 * Runs the simulated unit. Report lines come from the file or the built-in sample, and a SimLine
 * is built with a Reporter as its listener. A pseudo-terminal is opened and Ports/COMn is linked
 * to its slave, then the loop writes the bytes the line has due. On a line hang-up it closes and
 * unlinks the port, then either ends or reconnects after the pause. Between steps it waits in
 * ppoll for input, room to write, the next due time or a stop signal, and every bytes-read is
 * passed to the line with the time.
 */
#include "tools/kv550sim/Simulator.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <exception>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "core/AtomicFile.h"
#include "tools/kv550sim/Report.h"
#include "tools/kv550sim/SimLine.h"
#include "tools/kv550sim/SimPty.h"

namespace crvu::sim {
namespace {

// The steady clock keeps pacing unaffected by changes to the wall clock.
SimTime Now() {
    return std::chrono::duration_cast<SimTime>(std::chrono::steady_clock::now().time_since_epoch());
}

// The line's listener: prints notices to err and saves each complete image to the same path.
class Reporter final : public LineListener {
public:
    Reporter(const SimOptions& options, std::FILE* err) : options_(options), err_(err) {}

    // A failed save does not stop the run; it is reported and turns the final exit status into 1
    // through finish.
    void ImageComplete(const ReceivedImage& image) override {
        if (!options_.saveImage) return;
        try {
            WriteTextLines(options_.saveImage->string(), image.lines);
            Say("image saved to " + options_.saveImage->string());
        } catch (const std::exception& e) {
            Say(e.what());
            failed_ = true;
        }
    }
    void Log(LogLevel level, std::string_view text) override {
        if (level == LogLevel::Notice || options_.verbose) Say(text);
    }
    bool LogsExchange() const override { return options_.verbose; }

    void Say(std::string_view text) {
        std::fprintf(err_, "kv550sim: %.*s\n", static_cast<int>(text.size()), text.data());
        std::fflush(err_);
    }
    bool Failed() const { return failed_; }

private:
    // Held by reference, so options must outlive the Reporter, as the parameter in RunSimulator
    // does.
    const SimOptions& options_;
    std::FILE* err_;
    bool failed_ = false;
};

// Returns nullopt, already reported, when the file cannot be opened or read. Binary mode passes
// the bytes to SplitReportLines unchanged.
std::optional<std::vector<std::string>> LoadReport(const std::filesystem::path& path, Reporter& reporter) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        reporter.Say("cannot read report file " + path.string());
        return std::nullopt;
    }
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        reporter.Say("cannot read report file " + path.string());
        return std::nullopt;
    }
    return SplitReportLines(bytes);
}

}  // namespace

int RunSimulator(const SimOptions& options, bool (*stopRequested)(), const sigset_t& waitMask, std::FILE* out,
                 std::FILE* err) {
    Reporter reporter(options, err);
    // A copy, so the report lines are filled in without touching the caller's options.
    UnitSettings unit = options.unit;
    if (options.reportFile) {
        auto lines = LoadReport(*options.reportFile, reporter);
        if (!lines) return 1;
        unit.reportLines = std::move(*lines);
    } else {
        unit.reportLines = SampleReport();
    }
    SimLine line(std::move(unit), options.line, reporter);

    const std::string portName = "COM" + std::to_string(options.port);
    const std::filesystem::path link = (options.dir / "Ports" / portName).lexically_normal();
    SimPty pty;
    std::string linkedTo;  // the slave path the link names, once made

    // linkedTo is set only after LinkPort succeeds, so finish never removes a link this run did
    // not make.
    auto connect = [&]() -> bool {
        try {
            pty = SimPty::Open();
            LinkPort(link, pty.SlavePath());
            linkedTo = pty.SlavePath();
        } catch (const std::exception& e) {
            reporter.Say(e.what());
            return false;
        }
        std::fprintf(out, "kv550sim: %s -> %s (%s)\n", portName.c_str(), pty.SlavePath().c_str(), link.c_str());
        std::fflush(out);
        return true;
    };
    // A failed image save overrides a status of 0.
    auto finish = [&](int status) {
        pty.Close();
        if (!linkedTo.empty()) UnlinkPort(link, linkedTo);
        return reporter.Failed() ? 1 : status;
    };

    if (!connect()) return finish(1);

    std::string pending;  // due bytes the terminal would not take yet
    // Set only while the pty is closed, which makes the dereference below valid.
    std::optional<SimTime> reconnectAt;
    char buffer[4096];
    while (!stopRequested()) {
        SimTime now = Now();
        if (!pty.IsOpen()) {
            if (now >= *reconnectAt) {
                if (!connect()) return finish(1);
                reconnectAt.reset();
                continue;
            }
        } else {
            line.TakeDue(now, pending);
            // Partial writes drop the written prefix; a would-block leaves the rest for the next
            // POLLOUT.
            while (!pending.empty()) {
                ssize_t n = ::write(pty.Master(), pending.data(), pending.size());
                if (n > 0) {
                    pending.erase(0, static_cast<std::size_t>(n));
                } else if (n < 0 && errno == EINTR) {
                    continue;
                } else {
                    break;  // full: the tool is not reading; wait for POLLOUT
                }
            }
            // Pending bytes are discarded with the hang-up, since they were meant for the old
            // connection.
            if (line.HangUpDue(now)) {
                // Like an unplugged adapter, the port's name goes too: a terminal that the
                // system gives the old number meanwhile must not be taken for the unit.
                pty.Close();
                UnlinkPort(link, linkedTo);
                linkedTo.clear();
                pending.clear();
                line.Reconnected();
                if (!options.reconnectAfter) return finish(0);
                reconnectAt = now + *options.reconnectAfter;
                reporter.Say("back in " + std::to_string(options.reconnectAfter->count()) + " ms");
                continue;
            }
        }

        // A timeout is set only when nothing is pending. For example, 2,500,000,000 counts left
        // gives tv_sec 2 and tv_nsec 500,000,000.
        std::optional<SimTime> due = pty.IsOpen() ? line.NextDue() : reconnectAt;
        timespec timeout{};
        timespec* timeoutPointer = nullptr;
        if (due && pending.empty()) {
            auto left = std::max(SimTime{0}, *due - Now());
            timeout.tv_sec = static_cast<time_t>(left.count() / 1'000'000'000);
            timeout.tv_nsec = static_cast<long>(left.count() % 1'000'000'000);
            timeoutPointer = &timeout;
        }
        // While closed the descriptor is -1, which ppoll ignores, so it only sleeps until the
        // reconnect time or a signal.
        pollfd fd{pty.IsOpen() ? pty.Master() : -1, static_cast<short>(POLLIN | (pending.empty() ? 0 : POLLOUT)), 0};
        // The stop signals are unblocked only here, so a signal ends the wait with EINTR and the
        // loop rechecks stopRequested.
        int ready = ::ppoll(&fd, 1, timeoutPointer, &waitMask);
        if (ready < 0) {
            if (errno == EINTR) continue;
            reporter.Say(std::string("ppoll: ") + std::strerror(errno));
            return finish(1);
        }
        // A read of 0 or a hard error falls through to the failure below.
        if (ready > 0 && (fd.revents & POLLIN)) {
            ssize_t n = ::read(pty.Master(), buffer, sizeof buffer);
            if (n > 0) {
                line.Received(std::string_view(buffer, static_cast<std::size_t>(n)), Now());
                continue;
            }
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        } else if (ready == 0 || !(fd.revents & (POLLHUP | POLLERR | POLLNVAL))) {
            continue;
        }
        // The held slave keeps the master from hanging up; a master that fails anyway
        // would wake this loop at once forever.
        reporter.Say("the pseudo-terminal " + pty.SlavePath() + " failed");
        return finish(1);
    }
    // Reached only on a stop request; a hang-up without reconnect returns earlier.
    line.Unit().Finish();
    return finish(0);
}

}  // namespace crvu::sim
