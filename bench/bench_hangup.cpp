// Processor time of an open port whose other end has gone away (the master of its
// pseudo-terminal closed, as when a USB adapter is pulled): the dispatcher's threads must
// neither spin nor stop; only the 50 ms dispatching passes run. Measures the process's CPU
// time over 5 s of real time in that state, and over 5 s of the same port idle with its peer
// present, for comparison. Prints both as a share of one processor (the mark for the hung-up
// port is 1 %). Exit status 1 above the mark.
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <thread>

#include "serial/SioNotify.h"
#include "serial/SioPosix.h"
#include "tests/support/Pty.h"

namespace {

using namespace sio;
using Clock = std::chrono::steady_clock;

constexpr int kWindowMs = 5000;

double ProcessCpuSeconds() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

struct Share {
    double Percent = 0;
    std::uint64_t Passes = 0;
};

// The share of one processor that the process uses while this thread only sleeps (no handler
// is registered, so there is nothing for it to run).
Share Measure(TSioPosixDispatcher& d) {
    const std::uint64_t passes = d.DispatchPassCount();
    const double cpu = ProcessCpuSeconds();
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(kWindowMs));
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    return {(ProcessCpuSeconds() - cpu) / wall * 100.0, d.DispatchPassCount() - passes};
}

}  // namespace

int main() {
    crvu::test::Pty line;
    TSioPosixDispatcher d;
    if (d.InitPort(line.SlavePath(), 19200, 0, 8, 1, 4096, 4096, ipAssertDtr | ipAssertRts) != 0) {
        std::fprintf(stderr, "cannot open %s: %s\n", line.SlavePath().c_str(), d.LastDeviceErrorText().c_str());
        return 1;
    }
    d.ChangeLengthTrigger(1);
    line.Send("hello");
    WaitPumping([&] { return d.InBuffUsed() == 5; }, 5000);

    const Share idle = Measure(d);

    line.CloseMaster();
    WaitPumping([&] { return d.DeviceHungUp(); }, 5000);
    d.PutString("ATZ\r");  // refused by the device and dropped
    const Share hungUp = Measure(d);
    const bool stillOpen = d.DeviceHandle() >= 0 && d.LiveThreadCount() == 3;
    d.DonePort();

    std::printf("CPU time of an open port over %d ms (share of one processor)\n", kWindowMs);
    std::printf("  peer present, idle : %6.3f %%  (%llu dispatching passes)\n", idle.Percent,
                static_cast<unsigned long long>(idle.Passes));
    std::printf("  peer gone (hang-up): %6.3f %%  (%llu dispatching passes)  mark 1 %%\n", hungUp.Percent,
                static_cast<unsigned long long>(hungUp.Passes));
    std::printf("  port still open with its three threads during the hang-up: %s\n", stillOpen ? "yes" : "NO");
    return hungUp.Percent < 1.0 && stillOpen ? 0 : 1;
}
