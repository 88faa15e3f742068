// Programming the unit end to end: `crvuctl program --file` into kv550sim, against loops that
// do the same exchange by hand on the same simulated unit ("D" and the length, then each
// image line and CR, each answered "OK"), every one a child process measured from fork to
// exit (wall time, and from wait4 its voluntary context switches and processor time).
//   paced         kv550sim --baud 115200 and --baud 19200: the time the user waits, against
//                 a plain C write/read loop (marks: at most 4% and 1% longer);
//   zero-latency  kv550sim without delay or pacing, 20000 lines: the engine's overhead laid
//                 bare, against the plain C loop (mark: at most 7 times) and a plain pyserial
//                 loop where python3-serial is installed;
//   fixed         a one-line image: what a run costs whatever its length.
// The runs of one set alternate over several rounds, so that whatever else the machine does
// weighs on all alike; the figures are the sums over the rounds, and the ratio of the best
// runs beside them (on a loaded machine every wake-up of the engine may wait for a
// processor, which the plain loop with one wake-up a line hardly feels). Prints figures and
// ratios, never a pass or fail. Usage: bench_program [paced|fixed|zero|all] (default all).
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const char* const kCrvuctl = CRVU_BINARY_DIR "/tools/crvuctl";
const char* const kKv550sim = CRVU_BINARY_DIR "/tools/kv550sim/kv550sim";

// N data records of 16 bytes (43 characters each), as an image holds them.
std::vector<std::string> ImageLines(int count) {
    std::vector<std::string> lines;
    for (int i = 0; i < count; ++i) {
        const unsigned address = static_cast<unsigned>(i * 16) & 0xFFFF;
        unsigned sum = 0x10 + (address >> 8) + (address & 0xFF);
        char line[64];
        int at = std::snprintf(line, sizeof line, ":10%04X00", address);
        for (int b = 0; b < 16; ++b) {
            const unsigned byte = static_cast<unsigned>(i * 7 + b * 13) & 0xFF;
            sum += byte;
            at += std::snprintf(line + at, sizeof line - static_cast<std::size_t>(at), "%02X", byte);
        }
        std::snprintf(line + at, sizeof line - static_cast<std::size_t>(at), "%02X", (0x100 - (sum & 0xFF)) & 0xFF);
        lines.emplace_back(line);
    }
    return lines;
}

struct Usage {
    double seconds = 0;
    double cpuSeconds = 0;
    long voluntarySwitches = 0;
    double bestSeconds = 0;  // the quickest run: the least disturbed by the rest of the machine
    int runs = 0;
    bool failed = false;
    void add(const Usage& u) {
        if (runs == 0 || u.seconds < bestSeconds) bestSeconds = u.seconds;
        seconds += u.seconds;
        cpuSeconds += u.cpuSeconds;
        voluntarySwitches += u.voluntarySwitches;
        ++runs;
        failed = failed || u.failed;
    }
};

// Runs child() in a forked process (its exit status is its result) and measures it.
Usage Measure(const std::function<int()>& child) {
    std::fflush(nullptr);
    const auto start = Clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(child());
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    Usage u;
    u.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    u.cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                   static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    u.voluntarySwitches = usage.ru_nvcsw;
    u.failed = !WIFEXITED(status) || WEXITSTATUS(status) != 0;
    return u;
}

int Exec(const fs::path& work, std::vector<std::string> arguments, bool quiet) {
    if (::chdir(work.c_str()) != 0) return 127;
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    if (quiet) ::dup2(null, STDERR_FILENO);
    std::vector<char*> argv;
    for (auto& a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    return 127;
}

// The simulated unit as COM1 of work, until destroyed.
class Sim {
public:
    Sim(const fs::path& work, std::vector<std::string> arguments) {
        int out[2];
        if (::pipe(out) != 0) std::exit(1);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, STDERR_FILENO);
            if (::chdir(work.c_str()) != 0) ::_exit(127);
            arguments.insert(arguments.begin(), kKv550sim);
            std::vector<char*> argv;
            for (auto& a : arguments) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(kKv550sim, argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        char c = 0;
        pollfd p{out[0], POLLIN, 0};
        while (::poll(&p, 1, 5000) > 0 && ::read(out[0], &c, 1) == 1 && c != '\n') {
        }
        ::close(out[0]);
    }
    ~Sim() {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }

private:
    pid_t pid_ = -1;
};

// The plain C loop: write a text, read until "OK", next text.
int PlainLoop(const fs::path& port, const std::vector<std::string>& lines) {
    const int fd = ::open(port.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return 1;
    termios raw{};
    ::tcgetattr(fd, &raw);
    ::cfmakeraw(&raw);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    ::tcsetattr(fd, TCSANOW, &raw);
    std::size_t length = 0;
    for (const auto& line : lines) length += line.size() + 2;
    char command[32];
    std::snprintf(command, sizeof command, "D%06zX\r", length);
    const auto exchange = [fd](const std::string& text) {
        if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return false;
        char previous = 0;
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 3000) <= 0) return false;
            char buffer[64];
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n <= 0) return false;
            for (ssize_t i = 0; i < n; ++i) {
                if (previous == 'O' && buffer[i] == 'K') return true;
                previous = buffer[i];
            }
        }
    };
    if (!exchange(command)) return 1;
    for (const auto& line : lines)
        if (!exchange(line + "\r")) return 1;
    ::close(fd);
    return 0;
}

const char* const kPyserialLoop = R"(
import sys, serial
lines = open(sys.argv[2], 'rb').read().split(b'\r\n')[:-1]
port = serial.Serial(sys.argv[1], timeout=3)
def exchange(text):
    port.write(text)
    got = b''
    while b'OK' not in got:
        more = port.read(port.in_waiting or 1)
        if not more: sys.exit(1)
        got += more
exchange(b'D%06X\r' % sum(len(l) + 2 for l in lines))
for line in lines:
    exchange(line + b'\r')
)";

// The Python that has pyserial: Debian's python3-serial is in the system's interpreter,
// which a python3 earlier on PATH (pyenv) may not be. Empty when none has it.
std::string PythonWithPyserial(const fs::path& work) {
    for (const char* python : {"/usr/bin/python3", "python3"}) {
        const Usage u = Measure([&] { return Exec(work, {python, "-c", "import serial; serial.Serial"}, true); });
        if (!u.failed) return python;
    }
    return {};
}

void Print(const char* name, const Usage& u, int lines, const Usage* baseline) {
    const double perLine = static_cast<double>(lines) * u.runs;
    std::printf("  %-26s %8.3f s  %7.1f us/line  cpu %6.1f us/line  %5.2f voluntary switches/line", name,
                u.seconds / u.runs, u.seconds / perLine * 1e6, u.cpuSeconds / perLine * 1e6,
                static_cast<double>(u.voluntarySwitches) / perLine);
    if (baseline) std::printf("  x%.3f", u.seconds / baseline->seconds);
    std::printf("%s\n", u.failed ? "  (A RUN FAILED)" : "");
}

struct Set {
    Usage crvuctl, plain, pyserial;
};

// Rounds of crvuctl, the C loop and (with python) the pyserial loop, alternating.
Set RunSet(const fs::path& work, const std::vector<std::string>& lines, int rounds, const std::string& python) {
    const fs::path root = work / "machine";
    fs::create_directories(root / "dev");
    fs::create_directories(root / "sys");
    Set set;
    for (int r = 0; r < rounds; ++r) {
        set.crvuctl.add(Measure([&] {
            return Exec(work, {kCrvuctl, "program", "--system-root", root.string(), "--file", "image.hex"}, true);
        }));
        set.plain.add(Measure([&] { return PlainLoop(work / "Ports" / "COM1", lines); }));
        if (!python.empty())
            set.pyserial.add(Measure([&] {
                return Exec(work, {python, "-c", kPyserialLoop, "Ports/COM1", "image.hex"}, true);
            }));
    }
    return set;
}

void WriteImage(const fs::path& work, const std::vector<std::string>& lines) {
    std::ofstream out(work / "image.hex", std::ios::binary);
    for (const auto& line : lines) out << line << "\r\n";
}

}  // namespace

int main(int argc, char** argv) {
    const std::string which = argc > 1 ? argv[1] : "all";
    char pattern[] = "/tmp/bench-program-XXXXXX";
    if (!::mkdtemp(pattern)) return 1;
    const fs::path work = pattern;

    if (which == "paced" || which == "all") {
        const struct {
            int baud, lines, rounds;
            double mark;
        } speeds[] = {{115200, 600, 4, 1.04}, {19200, 150, 6, 1.01}};
        for (const auto& s : speeds) {
            const auto lines = ImageLines(s.lines);
            WriteImage(work, lines);
            Sim sim(work, {"--baud", std::to_string(s.baud)});
            const Set set = RunSet(work, lines, s.rounds, {});
            std::printf("paced at %d baud: %d lines of 43 characters, %d rounds\n", s.baud, s.lines, s.rounds);
            Print("plain C write/read loop", set.plain, s.lines, nullptr);
            Print("crvuctl program", set.crvuctl, s.lines, &set.plain);
            std::printf("  ratio crvuctl/plain: %.4f (mark %.2f), overhead %.0f us/line; best runs: %.4f, %.0f us/line\n",
                        set.crvuctl.seconds / set.plain.seconds, s.mark,
                        (set.crvuctl.seconds - set.plain.seconds) / set.crvuctl.runs / s.lines * 1e6,
                        set.crvuctl.bestSeconds / set.plain.bestSeconds,
                        (set.crvuctl.bestSeconds - set.plain.bestSeconds) / s.lines * 1e6);
        }
    }
    if (which == "fixed" || which == "all") {
        // What a run costs whatever its length (start, port scan and open, the engine's
        // threads, close, and SIO.LOG written through the atomic writer: its two fsyncs are
        // most of it): one line into the unit without delay.
        const int rounds = 10;
        const auto lines = ImageLines(1);
        WriteImage(work, lines);
        Sim sim(work, {});
        const Set set = RunSet(work, lines, rounds, {});
        std::printf("fixed cost of a run: 1 line, %d rounds\n", rounds);
        Print("plain C write/read loop", set.plain, 1, nullptr);
        Print("crvuctl program", set.crvuctl, 1, &set.plain);
    }
    if (which == "zero" || which == "all") {
        const int count = 20000, rounds = 3;
        const auto lines = ImageLines(count);
        WriteImage(work, lines);
        Sim sim(work, {});
        const std::string python = PythonWithPyserial(work);
        const Set set = RunSet(work, lines, rounds, python);
        std::printf("zero-latency unit: %d lines of 43 characters, %d rounds (whole processes, start-up included)\n",
                    count, rounds);
        Print("plain C write/read loop", set.plain, count, nullptr);
        if (!python.empty()) Print("plain pyserial loop", set.pyserial, count, &set.plain);
        else std::printf("  plain pyserial loop: python3-serial is not installed\n");
        Print("crvuctl program", set.crvuctl, count, &set.plain);
        std::printf("  ratio crvuctl/plain C: %.2f (mark 7.00), best runs %.2f", set.crvuctl.seconds / set.plain.seconds,
                    set.crvuctl.bestSeconds / set.plain.bestSeconds);
        if (!python.empty()) std::printf("; crvuctl/pyserial: %.2f", set.crvuctl.seconds / set.pyserial.seconds);
        std::printf("\n");
    }
    fs::remove_all(work);
    return 0;
}
