// Round trips of the programming exchange over a pseudo-terminal: a 44-byte line and CR go
// out, the peer on the master answers "OK" and CR, and the next line goes out when the answer
// is in. Measured in one run as
//   - a plain C loop of write and read on the slave (the floor of this machine);
//   - the engine: the data trigger "OK" fires through the dispatcher's three threads and its
//     handler writes the next line; the avail handler reads and discards the answer, as the
//     exchange does. The handler is a method that runs on the dispatching thread;
//   - the same with a window handler on this thread, as the component has it: each
//     notification then also crosses to this thread and back.
// They alternate in ten rounds of 2000 lines (20000 lines each in all), so that whatever else
// the machine does meanwhile weighs on all alike. Prints lines per second over all rounds,
// the time of the best round, the processor time per line, and the engine's time over the
// plain loop's (the mark is 3.0). Exit status 1 when the engine is above the mark.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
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

constexpr int kRounds = 10;
constexpr int kLinesPerRound = 2000;
constexpr int kLines = kRounds * kLinesPerRound;
const std::string kLine = ":10010000214601360121470136007EFE09D21901400\r";  // 44 bytes and CR
static_assert(sizeof(":10010000214601360121470136007EFE09D21901400") - 1 == 44);

double ProcessCpuSeconds() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The unit on the master: answers every CR with "OK" and CR until stopped.
class Peer {
public:
    explicit Peer(int master) : Master_(master), Stop_(::eventfd(0, EFD_CLOEXEC)), Thread_([this] { Run(); }) {}
    ~Peer() {
        std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(Stop_, &one, sizeof one);
        Thread_.join();
        ::close(Stop_);
    }

private:
    void Run() {
        char buffer[4096];
        for (;;) {
            pollfd fds[2] = {{Master_, POLLIN, 0}, {Stop_, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) continue;
            if (fds[1].revents) return;
            const ssize_t n = ::read(Master_, buffer, sizeof buffer);
            if (n <= 0) continue;
            for (ssize_t i = 0; i < n; ++i)
                if (buffer[i] == '\r') Answer();
        }
    }
    void Answer() {
        const char ok[] = "OK\r";
        std::size_t sent = 0;
        while (sent < 3) {
            const ssize_t n = ::write(Master_, ok + sent, 3 - sent);
            if (n > 0) sent += static_cast<std::size_t>(n);
            else {
                pollfd out{Master_, POLLOUT, 0};
                ::poll(&out, 1, -1);
            }
        }
    }
    int Master_;
    int Stop_;
    std::thread Thread_;
};

struct Figure {
    double Seconds = 0;
    double CpuSeconds = 0;
    double BestRoundSeconds = 0;
    int Lines = 0;

    void Add(double seconds, double cpuSeconds, int lines) {
        if (Lines == 0 || seconds < BestRoundSeconds) BestRoundSeconds = seconds;
        Seconds += seconds;
        CpuSeconds += cpuSeconds;
        Lines += lines;
    }
};

// write and read on the slave, nothing else.
void PlainRound(const std::string& slave, Figure& figure) {
    const int fd = ::open(slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return;
    termios raw{};
    ::tcgetattr(fd, &raw);
    ::cfmakeraw(&raw);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    ::tcsetattr(fd, TCSANOW, &raw);
    const double cpu = ProcessCpuSeconds();
    const auto start = Clock::now();
    int done = 0;
    for (; done < kLinesPerRound; ++done) {
        if (::write(fd, kLine.data(), kLine.size()) != static_cast<ssize_t>(kLine.size())) break;
        int seen = 0;
        char buffer[16];
        while (seen < 3) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n <= 0) break;
            seen += static_cast<int>(n);
        }
        if (seen < 3) break;
    }
    figure.Add(std::chrono::duration<double>(Clock::now() - start).count(), ProcessCpuSeconds() - cpu, done);
    ::close(fd);
}

// An open port with the exchange's triggers. Its handler is either a window on this thread,
// as the component has it (each notification crosses to this thread and back), or a method
// that runs on the dispatching thread itself.
class EngineRound {
public:
    EngineRound(const std::string& slave, bool onOwnerThread)
        : Window_(Queue_, [this](std::uint32_t msg, std::uint32_t first, std::uint32_t) { OnTrigger(msg, first); }) {
        Opened_ = D_.InitPort(slave, 115200, 0, 8, 1, 4096, 4096, ipAssertDtr | ipAssertRts) == 0;
        if (onOwnerThread) {
            D_.RegisterWndTriggerHandler(Window_.Ref());
            D_.UpdateHandlerFlags(fuEnablePort);
        } else {
            D_.RegisterEventTriggerHandler(MakeTriggerMethod<&EngineRound::OnMethod>(this));
        }
        D_.ChangeLengthTrigger(1);
        D_.AddDataTrigger("OK", true);
        D_.AddDataTrigger("ERR", true);
    }

    void Run(Figure& figure) {
        if (!Opened_) return;
        const double cpu = ProcessCpuSeconds();
        const auto start = Clock::now();
        Sent_ = 1;
        D_.PutString(kLine);
        WaitPumping([this] { return Answered_.load() == kLinesPerRound; }, 60000);
        figure.Add(std::chrono::duration<double>(Clock::now() - start).count(), ProcessCpuSeconds() - cpu,
                   Answered_);
    }

private:
    void OnMethod(std::uint32_t msg, std::uint32_t first, std::uint32_t) { OnTrigger(msg, first); }
    void OnTrigger(std::uint32_t msg, std::uint32_t first) {
        if (msg == MsgTriggerAvail) {
            std::uint8_t c;
            for (std::uint32_t i = 0; i < first; ++i) D_.GetChar(c);
        } else if (msg == MsgTriggerData) {
            ++Answered_;
            if (Sent_ < kLinesPerRound) {
                ++Sent_;
                D_.PutString(kLine);
            }
        }
    }

    TSioNotifyQueue Queue_;
    TSioNotifyWindow Window_;
    TSioPosixDispatcher D_;
    bool Opened_ = false;
    int Sent_ = 0;
    std::atomic<int> Answered_{0};
};

void Print(const char* name, const Figure& f) {
    std::printf("%-36s %8.0f lines/s  %6.1f us/line  cpu %5.1f us/line  best round %6.1f us/line%s\n", name,
                f.Lines / f.Seconds, f.Seconds / f.Lines * 1e6, f.CpuSeconds / f.Lines * 1e6,
                f.BestRoundSeconds / kLinesPerRound * 1e6, f.Lines == kLines ? "" : "  (INCOMPLETE)");
}

}  // namespace

int main() {
    crvu::test::Pty line;
    Peer peer(line.MasterFd());
    Figure plain;
    Figure engine;
    Figure engineOwner;
    for (int round = 0; round < kRounds; ++round) {
        PlainRound(line.SlavePath(), plain);
        {
            EngineRound port(line.SlavePath(), false);  // opened and closed outside the time taken
            port.Run(engine);
        }
        EngineRound port(line.SlavePath(), true);
        port.Run(engineOwner);
    }
    std::printf("round trips of a 44-byte line and CR answered by OK and CR, %d lines each in %d rounds\n",
                kLines, kRounds);
    Print("plain C write/read loop", plain);
    Print("engine, handler on dispatch thread", engine);
    Print("engine, window handler on owner", engineOwner);
    const double ratio = engine.Seconds / plain.Seconds;
    std::printf("ratio engine/plain time: %.2f (mark 3.00); best rounds: %.2f\n", ratio,
                engine.BestRoundSeconds / plain.BestRoundSeconds);
    std::printf("ratio engine with window handler/plain time: %.2f; best rounds: %.2f\n",
                engineOwner.Seconds / plain.Seconds, engineOwner.BestRoundSeconds / plain.BestRoundSeconds);
    return plain.Lines == kLines && engine.Lines == kLines && engineOwner.Lines == kLines && ratio <= 3.0 ? 0 : 1;
}
