// termios, the tty ioctls and the serial driver's structures stay in this file: the rest of
// the engine is free of them, so the platform's quirks (a pseudo-terminal's ENOTTY, EIO as
// a hang-up, VMIN/VTIME) are handled in one place.
#include "serial/SioPosixDevice.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

namespace sio {

// ---- system calls -------------------------------------------------------------------

int SysCalls::Open(const char* path, int flags) { return ::open(path, flags); }
int SysCalls::Close(int fd) { return ::close(fd); }
long SysCalls::Read(int fd, void* buffer, std::size_t count) { return ::read(fd, buffer, count); }
long SysCalls::Write(int fd, const void* buffer, std::size_t count) {
    return ::write(fd, buffer, count);
}
int SysCalls::Ioctl(int fd, unsigned long request, void* argument) {
    return ::ioctl(fd, request, argument);
}
int SysCalls::TcGetAttr(int fd, termios* settings) { return ::tcgetattr(fd, settings); }
int SysCalls::TcSetAttr(int fd, int action, const termios* settings) {
    return ::tcsetattr(fd, action, settings);
}
int SysCalls::TcFlush(int fd, int queue) { return ::tcflush(fd, queue); }
int SysCalls::Poll(pollfd* fds, unsigned long count, int timeout_ms) {
    return ::poll(fds, count, timeout_ms);
}
int SysCalls::Flock(int fd, int operation) { return ::flock(fd, operation); }
int SysCalls::Stat(const char* path, struct stat* info) { return ::stat(path, info); }
int SysCalls::EventFd(unsigned int initial, int flags) { return ::eventfd(initial, flags); }

// getgrgid_r answers ERANGE while the buffer is too small, so the buffer doubles from 1024 bytes
// until the lookup fits or the buffer reaches 1 MiB. A gid with no group entry, or a lookup that
// still fails, is shown as its decimal number: gid 20 with no entry gives "20".
std::string SysCalls::GroupName(unsigned int gid) {
    group entry{};
    group* found = nullptr;
    std::vector<char> buffer(1024);
    int rc;
    while ((rc = ::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
           buffer.size() < 1024 * 1024)
        buffer.resize(buffer.size() * 2);
    if (rc == 0 && found != nullptr) return found->gr_name;
    return std::to_string(gid);
}

// A function-local static, so there is one shared instance, built on first use. Wait falls back to
// it when the device has no state.
SysCalls& SysCalls::System() {
    static SysCalls calls;
    return calls;
}

// ---- errors -------------------------------------------------------------------------

namespace {

// errno values that the engine's message table shows with texts of its own (file and
// disk errors of the original platform), which would misname a Linux error.
bool NamedByEngineTable(int number) {
    // The listed numbers and the two ranges are the ones EngineErrorNumber turns into
    // kGeneralFailure rather than passing through.
    switch (number) {
    case 2: case 3: case 4: case 5: case 6: case 8: case 15: case 18:
        return true;
    default:
        return (number >= 100 && number <= 105) || (number >= 150 && number <= 162);
    }
}

// This value lies inside the reserved range 150 to 162 itself.
constexpr int kGeneralFailure = 162;

// The GNU and the XSI strerror_r differ in their result; take the text from either.
[[maybe_unused]] const char* PickText(int rc, const char* buffer) {
    // XSI form: a zero result means the buffer was filled; any other result gives a fixed text.
    return rc == 0 ? buffer : "Unknown error";
}
// GNU form: the returned pointer may be a static string rather than the buffer, so it is used as
// returned.
[[maybe_unused]] const char* PickText(const char* text, const char*) { return text; }

// The text is copied into the std::string before the stack buffer goes out of scope.
std::string SystemText(int errnum) {
    char buffer[256] = {};
    return PickText(::strerror_r(errnum, buffer, sizeof buffer), buffer);
}

// EBUSY is what opening a port held with TIOCEXCL gives. EWOULDBLOCK is what flock with LOCK_NB
// gives on a locked port. On Linux, EAGAIN has the same value as EWOULDBLOCK.
bool InUse(int errnum) { return errnum == EBUSY || errnum == EWOULDBLOCK || errnum == EAGAIN; }
// ENOTTY or EINVAL is how a driver answers an ioctl it does not implement. Callers treat these as
// "feature absent" rather than as a failure.
bool Unsupported(int errnum) { return errnum == ENOTTY || errnum == EINVAL; }

// Builds "Cannot <operation> <path>: <text>"; an empty path drops the space. Describe(EBUSY,
// "open", "/dev/ttyS0") gives "Cannot open /dev/ttyS0: the port is in use by another program".
std::string Describe(int errnum, const std::string& operation, const std::string& path) {
    std::string text = "Cannot " + operation + (path.empty() ? "" : " " + path) + ": ";
    if (InUse(errnum)) return text + "the port is in use by another program";
    text += SystemText(errnum);
    if (errnum == ENOTTY) text += " (not a serial device)";
    return text;
}

// A permission problem on a tty is nearly always a missing group membership: say which.
std::string DescribePermission(SysCalls& sys, int errnum, const std::string& operation,
                               const std::string& path) {
    // The group hint is added only when stat succeeds; otherwise the plain message stands.
    std::string text = Describe(errnum, operation, path);
    struct stat info {};
    if (sys.Stat(path.c_str(), &info) == 0)
        text += " (the device belongs to group \"" + sys.GroupName(info.st_gid) +
                "\"; the user must be a member of that group)";
    return text;
}

// Repeats call while it returns -1 with errno EINTR. Any other result, including -1 with another
// errno, is returned with errno left for the caller to read. Works for both the int and the long
// results of SysCalls.
template <class Call>
auto RetryOnEintr(Call call) {
    for (;;) {
        auto rc = call();
        if (rc != -1 || errno != EINTR) return rc;
    }
}

// Methods return the negated engine number on failure and zero or a count on success.
// Failure(ENOENT) gives -2, and Failure(EPERM) gives -EACCES.
int Failure(int errnum) { return -EngineErrorNumber(errnum); }

}  // namespace

// The no-such-device family collapses to 2, busy to 5, and EPERM is reported as EACCES.
// Non-positive numbers and numbers the engine table reserves become kGeneralFailure; every other
// errno passes through unchanged.
int EngineErrorNumber(int errnum) {
    switch (errnum) {
    case ENOENT: case ENOTDIR: case ENODEV: case ENXIO:
        return 2;
    case EBUSY: case EWOULDBLOCK:
        return 5;
    case EPERM:
        return EACCES;
    default:
        break;
    }
    if (errnum <= 0 || NamedByEngineTable(errnum)) return kGeneralFailure;
    return errnum;
}

// Keeps the raw Linux errno, not the engine number, together with the operation and path, apart
// from the formatted message.
ESioPosixError::ESioPosixError(int errnum, std::string operation, std::string path,
                               const std::string& message)
    : std::runtime_error(message),
      errno_(errnum),
      operation_(std::move(operation)),
      path_(std::move(path)) {}

namespace {

// The errno given here is the raw one. Permission errors get the group hint; all others get the
// plain description.
[[noreturn]] void Throw(SysCalls& sys, int errnum, const std::string& operation,
                        const std::string& path) {
    std::string message = (errnum == EACCES || errnum == EPERM)
                              ? DescribePermission(sys, errnum, operation, path)
                              : Describe(errnum, operation, path);
    throw ESioPosixError(errnum, operation, path, message);
}

}  // namespace

// ---- eventfd ------------------------------------------------------------------------

TSioEventFd::TSioEventFd(SysCalls& sys) : sys_(&sys) {
    // The counter starts at zero. EFD_NONBLOCK lets Consume return on an empty counter instead of
    // blocking, and a failure throws ESioPosixError, which Open relies on catching.
    fd_ = sys_->EventFd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd_ < 0) {
        int errnum = errno;
        throw ESioPosixError(errnum, "make a wake-up event", "",
                             Describe(errnum, "make a wake-up event", ""));
    }
}

// The source is left with -1, so its destructor closes nothing.
TSioEventFd::TSioEventFd(TSioEventFd&& other) noexcept
    : sys_(other.sys_), fd_(std::exchange(other.fd_, -1)) {}

TSioEventFd& TSioEventFd::operator=(TSioEventFd&& other) noexcept {
    if (this != &other) {
        // The descriptor held so far is closed before the other's is taken, so it does not leak.
        Release();
        sys_ = other.sys_;
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

TSioEventFd::~TSioEventFd() { Release(); }

void TSioEventFd::Release() {
    if (fd_ >= 0) sys_->Close(fd_);  // never retried: the descriptor is gone either way
    fd_ = -1;
}

void TSioEventFd::Signal() {
    // After Release or a move, Signal does nothing, and Consume and Wait return false.
    if (fd_ < 0) return;
    std::uint64_t one = 1;
    // EAGAIN means the counter is already at its limit: it is signalled anyway.
    RetryOnEintr([&] { return sys_->Write(fd_, &one, sizeof one); });
}

// Reading an eventfd returns the accumulated count and resets it to zero, so several Signals
// collapse into one true. An empty counter reads EAGAIN and gives false.
bool TSioEventFd::Consume() {
    if (fd_ < 0) return false;
    std::uint64_t count = 0;
    long rc = RetryOnEintr([&] { return sys_->Read(fd_, &count, sizeof count); });
    return rc == static_cast<long>(sizeof count) && count > 0;
}

// A negative timeout keeps wait_ms negative, so poll blocks until signalled. Otherwise the time
// left is recomputed on each pass, rounded up: with a 50 ms timeout and a signal taken by another
// waiter at 30 ms, the next poll waits 20 ms. An EINTR falls through to the same recomputation.
// Returns true only when this call consumed a signal.
bool TSioEventFd::Wait(int timeout_ms) {
    if (fd_ < 0) return false;
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
    int wait_ms = timeout_ms;
    for (;;) {
        pollfd fds{fd_, POLLIN, 0};
        int rc = sys_->Poll(&fds, 1, wait_ms);
        if (rc < 0 && errno != EINTR) return false;
        // Another waiter may have taken the signal between the poll and the read.
        if (rc > 0 && Consume()) return true;
        if (timeout_ms >= 0) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return false;
            wait_ms = static_cast<int>(left);
        }
    }
}

// ---- the device ---------------------------------------------------------------------

struct TSioPosixDevice::State {
    // State holds everything the device's calls share. A std::shared_mutex cannot be moved, so
    // keeping State behind a pointer is what lets TSioPosixDevice move. Building the two eventfds
    // may throw ESioPosixError, which Open catches.
    State(SysCalls& calls, std::string devicePath, int descriptor)
        : sys(&calls), path(std::move(devicePath)), fd(descriptor), wake(calls), closed(calls) {}

    SysCalls* sys;
    std::string path;
    std::atomic<int> fd;           // changed only under the exclusive use lock
    TSioEventFd wake;              // the own waker of Wait
    TSioEventFd closed;            // signalled once by Close, never consumed: ends every Wait
    std::shared_mutex use;         // shared by each call on fd, exclusive for the close
    // Set by Close before it takes the lock, so calls arriving meanwhile return -EBADF in WithFd
    // and Wait skips the descriptor.
    std::atomic<bool> closing{false};
    // Set on EIO through Failed, by Read on EIO or a hang-up poll result, and by Wait when poll
    // reports POLLHUP, POLLERR or POLLNVAL.
    std::atomic<bool> hungUp{false};

    // A driver without modem lines (a pseudo-terminal) keeps lacking them: once it said so,
    // the lines read clear without asking it again on every dispatching pass.
    std::atomic<bool> modemLinesSupported{true};

    std::mutex countersLock;       // guards the line-error counters
    // Becomes false when TIOCGICOUNT fails at Open or later answers ENOTTY or EINVAL;
    // TakeLineErrors then returns 0 without asking.
    bool countersSupported = true;
    // The snapshot taken at Open or at the last TakeLineErrors: the baseline that changes are
    // measured against.
    serial_icounter_struct counters{};

    // Runs call(fd) unless the device is closed or closing; the result of call, or -EBADF.
    template <class Call>
    int WithFd(Call call) {
        // Testing closing before locking lets a closing device answer at once. The shared lock
        // held across call keeps Close from closing the descriptor under a running call, and the
        // load after locking catches a Close that has already finished.
        if (closing.load()) return Failure(EBADF);
        std::shared_lock lock(use);
        int descriptor = fd.load();
        if (descriptor < 0) return Failure(EBADF);
        return call(descriptor);
    }

    // A failed call's result; EIO on a tty means the other end is gone.
    int Failed(int errnum) {
        if (errnum == EIO) hungUp.store(true);
        return Failure(errnum);
    }
};

namespace {

struct BaudCode {
    std::uint32_t rate;
    speed_t code;
};

// Maps numeric rates to termios speed codes both ways. SetLineSettings accepts only rates listed
// here.
constexpr BaudCode kBaudCodes[] = {
    {50, B50}, {75, B75}, {110, B110}, {134, B134}, {150, B150}, {200, B200}, {300, B300},
    {600, B600}, {1200, B1200}, {1800, B1800}, {2400, B2400}, {4800, B4800}, {9600, B9600},
    {19200, B19200}, {38400, B38400}, {57600, B57600}, {115200, B115200}, {230400, B230400},
    {460800, B460800}, {500000, B500000}, {576000, B576000}, {921600, B921600},
    {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000}, {2000000, B2000000},
    {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
};

// UNIX 98 pseudo-terminal slaves have the major numbers 136 to 143.
bool IsPseudoTerminal(int fd) {
    // Uses ::fstat directly, not SysCalls.
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
    const unsigned int major = ::major(st.st_rdev);
    return major >= 136 && major <= 143;
}

// A linear search: 9600 gives B9600 and true, while 14400 is not listed and gives false, leaving
// code untouched.
bool BaudToCode(std::uint32_t rate, speed_t& code) {
    for (const BaudCode& entry : kBaudCodes)
        if (entry.rate == rate) {
            code = entry.code;
            return true;
        }
    return false;
}

// A code not in the table, such as B0, gives 0.
std::uint32_t CodeToBaud(speed_t code) {
    for (const BaudCode& entry : kBaudCodes)
        if (entry.code == code) return entry.rate;
    return 0;
}

// Closes a descriptor whose open did not complete, giving up exclusive use first.
class OpenGuard {
public:
    // Owns the descriptor until Release. Its destructor runs while a Throw in Open unwinds, and it
    // restores errno around its own calls.
    OpenGuard(SysCalls& sys, int fd) : sys_(sys), fd_(fd) {}
    OpenGuard(const OpenGuard&) = delete;
    OpenGuard& operator=(const OpenGuard&) = delete;
    ~OpenGuard() {
        if (fd_ < 0) return;
        int saved = errno;
        // TIOCNXCL is sent only once TIOCEXCL has succeeded. A port whose claim failed is not
        // un-claimed here.
        if (exclusive_) sys_.Ioctl(fd_, TIOCNXCL, nullptr);
        sys_.Close(fd_);
        errno = saved;
    }
    void SetExclusive() { exclusive_ = true; }
    // Hands the descriptor on and turns the destructor into a no-op.
    int Release() { return std::exchange(fd_, -1); }

private:
    SysCalls& sys_;
    int fd_;
    bool exclusive_ = false;
};

// USB adapters hold received bytes up to 16 ms without it; a driver that refuses is fine.
void SetLowLatency(SysCalls& sys, int fd) {
    serial_struct info{};
    // A driver without TIOCGSERIAL, such as a pty, is left alone. A flag already set is not
    // written again, and the TIOCSSERIAL result is ignored.
    if (sys.Ioctl(fd, TIOCGSERIAL, &info) != 0) return;
    if (info.flags & ASYNC_LOW_LATENCY) return;
    info.flags |= ASYNC_LOW_LATENCY;
    sys.Ioctl(fd, TIOCSSERIAL, &info);
}

// Each counter is compared with its earlier snapshot. Any change sets the bit, including a counter
// that wrapped, since the values are compared as unsigned. Parity going from 3 to 5 sets kParity,
// and buf_overrun sets kRxOverflow.
std::uint32_t ErrorBits(const serial_icounter_struct& before, const serial_icounter_struct& now) {
    auto grew = [](int a, int b) { return static_cast<unsigned>(b) != static_cast<unsigned>(a); };
    std::uint32_t bits = 0;
    if (grew(before.buf_overrun, now.buf_overrun)) bits |= TSioPosixDevice::kRxOverflow;
    if (grew(before.overrun, now.overrun)) bits |= TSioPosixDevice::kOverrun;
    if (grew(before.parity, now.parity)) bits |= TSioPosixDevice::kParity;
    if (grew(before.frame, now.frame)) bits |= TSioPosixDevice::kFraming;
    if (grew(before.brk, now.brk)) bits |= TSioPosixDevice::kBreak;
    return bits;
}

// poll, restarted after a signal with the time that is left.
int PollRetrying(SysCalls& sys, pollfd* fds, unsigned long count, int timeout_ms) {
    using Clock = std::chrono::steady_clock;
    // Once the deadline has passed, a restart polls with 0 (one non-blocking pass) instead of
    // giving up. EINTR never reaches the caller; other errors and poll's own result are returned.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
    int wait_ms = timeout_ms;
    for (;;) {
        int rc = sys.Poll(fds, count, wait_ms);
        if (rc >= 0 || errno != EINTR) return rc;
        if (timeout_ms >= 0) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            wait_ms = left > 0 ? static_cast<int>(left) : 0;
        }
    }
}

}  // namespace

// A default-made device has no state. Each method then reports -EBADF, 0 or false.
TSioPosixDevice::TSioPosixDevice() = default;
TSioPosixDevice::TSioPosixDevice(std::unique_ptr<State> state) : state_(std::move(state)) {}
TSioPosixDevice::TSioPosixDevice(TSioPosixDevice&&) noexcept = default;

TSioPosixDevice& TSioPosixDevice::operator=(TSioPosixDevice&& other) noexcept {
    if (this != &other) {
        // The port held so far is closed before the other's state is taken.
        Close();
        state_ = std::move(other.state_);
    }
    return *this;
}

TSioPosixDevice::~TSioPosixDevice() { Close(); }

TSioPosixDevice TSioPosixDevice::Open(const std::string& path, SysCalls& sys) {
    // O_NOCTTY keeps the port from becoming the controlling terminal. O_NONBLOCK keeps the open
    // from waiting for carrier. From here on, each Throw closes the descriptor through the guard.
    int fd = RetryOnEintr(
        [&] { return sys.Open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC); });
    if (fd < 0) Throw(sys, errno, "open", path);
    OpenGuard guard(sys, fd);

    // flock first: claiming TIOCEXCL on a port that another program holds would leave it
    // set for that program after we close.
    if (RetryOnEintr([&] { return sys.Flock(fd, LOCK_EX | LOCK_NB); }) != 0)
        Throw(sys, errno, "open", path);
    // Once TIOCEXCL is set, further opens of the tty fail with EBUSY, which Describe reports as a
    // port in use.
    if (sys.Ioctl(fd, TIOCEXCL, nullptr) != 0) Throw(sys, errno, "claim", path);
    guard.SetExclusive();

    // cfmakeraw turns off echo, line editing and signal characters. CLOCAL makes the line ignore
    // the modem control lines, and CREAD enables the receiver.
    termios settings{};
    if (RetryOnEintr([&] { return sys.TcGetAttr(fd, &settings); }) != 0)
        Throw(sys, errno, "read the settings of", path);
    ::cfmakeraw(&settings);
    settings.c_cflag |= CLOCAL | CREAD;
    // VMIN and VTIME of zero make read return at once with whatever has arrived, possibly nothing,
    // which Read depends on.
    settings.c_cc[VMIN] = 0;
    settings.c_cc[VTIME] = 0;
    if (RetryOnEintr([&] { return sys.TcSetAttr(fd, TCSANOW, &settings); }) != 0)
        Throw(sys, errno, "set raw mode on", path);
    // Best effort: its failure never stops the open.
    SetLowLatency(sys, fd);

    std::unique_ptr<State> state;
    try {
        // Rethrown with the port's path so the message names the port. The guard still closes the
        // descriptor.
        state = std::make_unique<State>(sys, path, fd);
    } catch (const ESioPosixError& e) {  // no eventfd could be made
        Throw(sys, e.Errno(), "make a wake-up event for", path);
    }
    // The baseline is taken here, so errors counted before the open are never reported. A failure
    // here turns counting off for the device's life.
    if (sys.Ioctl(fd, TIOCGICOUNT, &state->counters) != 0) state->countersSupported = false;
    // Released only after the last step that can throw.
    guard.Release();
    return TSioPosixDevice(std::move(state));
}

// Opens the port briefly, without flock or TIOCEXCL. The result is Unknown when the open or
// TIOCGSERIAL fails, Absent when the driver reports type PORT_UNKNOWN, and Present otherwise.
TSioUartPresence ProbeSerialUart(const std::string& path, SysCalls& sys) {
    const int fd = RetryOnEintr(
        [&] { return sys.Open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC); });
    if (fd < 0) return TSioUartPresence::Unknown;
    serial_struct info{};
    const int rc = sys.Ioctl(fd, TIOCGSERIAL, &info);
    sys.Close(fd);
    if (rc != 0) return TSioUartPresence::Unknown;
    return info.type == PORT_UNKNOWN ? TSioUartPresence::Absent : TSioUartPresence::Present;
}

// Already false once Close has set closing, before the descriptor is cleared.
bool TSioPosixDevice::IsOpen() const { return state_ && state_->fd.load() >= 0 && !state_->closing; }

int TSioPosixDevice::Handle() const { return state_ ? state_->fd.load() : -1; }

// The static empty string gives a reference to return when there is no state.
const std::string& TSioPosixDevice::Path() const {
    static const std::string none;
    return state_ ? state_->path : none;
}

int TSioPosixDevice::Close() {
    if (!state_) return 0;
    state_->closing.store(true);
    state_->closed.Signal();  // a Wait in progress holds the use lock: end it
    state_->wake.Signal();    // and a thread about to wait on the own waker sees it once
    // Blocks until every WithFd call and Wait has dropped its shared lock. A Wait drops its lock
    // only after its poll returns, which the closed signal above brings about.
    std::unique_lock lock(state_->use);
    int fd = state_->fd.load();
    // A second Close finds -1 and returns 0.
    if (fd < 0) return 0;
    // Exclusivity is cleared before the close; the result is ignored.
    state_->sys->Ioctl(fd, TIOCNXCL, nullptr);
    // Never retried: Linux has released the descriptor even when close reports EINTR.
    int rc = state_->sys->Close(fd);
    int errnum = errno;
    state_->fd.store(-1);
    // The descriptor is marked gone whatever close reported. A failed close with EIO still stores
    // -1 and returns Failure(EIO).
    return rc == 0 || errnum == EINTR ? 0 : Failure(errnum);
}

// Only the output speed is read back, and a speed outside the table gives baud 0. Any character
// size other than CS5 to CS7 reads as 8 data bits. out is written only on success.
int TSioPosixDevice::GetLineSettings(TPosixLineSettings& out) {
    if (!state_) return Failure(EBADF);
    return state_->WithFd([&](int fd) {
        termios t{};
        if (RetryOnEintr([&] { return state_->sys->TcGetAttr(fd, &t); }) != 0)
            return state_->Failed(errno);
        TPosixLineSettings s;
        s.baud = CodeToBaud(::cfgetospeed(&t));
        switch (t.c_cflag & CSIZE) {
        case CS5: s.dataBits = 5; break;
        case CS6: s.dataBits = 6; break;
        case CS7: s.dataBits = 7; break;
        default: s.dataBits = 8; break;
        }
        // CMSPAR selects stick parity: with PARODD it is mark, without it space.
        // PARENB|CMSPAR|PARODD reads as ppMark.
        if (!(t.c_cflag & PARENB))
            s.parity = ppNone;
        else if (t.c_cflag & CMSPAR)
            s.parity = (t.c_cflag & PARODD) ? ppMark : ppSpace;
        else
            s.parity = (t.c_cflag & PARODD) ? ppOdd : ppEven;
        s.stopBits = (t.c_cflag & CSTOPB) ? 2 : 1;
        s.rtsCts = (t.c_cflag & CRTSCTS) != 0;
        s.xonXoffOutput = (t.c_iflag & IXON) != 0;
        s.xonXoffInput = (t.c_iflag & IXOFF) != 0;
        s.xonChar = t.c_cc[VSTART];
        s.xoffChar = t.c_cc[VSTOP];
        out = s;
        return 0;
    });
}

int TSioPosixDevice::SetLineSettings(const TPosixLineSettings& s) {
    if (!state_) return Failure(EBADF);
    speed_t speed{};
    // Checked before any lock or ioctl. A rate such as 14400, data bits outside 5 to 8, a parity
    // past ppSpace, or stop bits other than 1 or 2 gives -EINVAL and leaves the port untouched.
    if (!BaudToCode(s.baud, speed) || s.dataBits < 5 || s.dataBits > 8 || s.parity > ppSpace ||
        (s.stopBits != 1 && s.stopBits != 2))
        return Failure(EINVAL);
    return state_->WithFd([&](int fd) {
        termios t{};
        if (RetryOnEintr([&] { return state_->sys->TcGetAttr(fd, &t); }) != 0)
            return state_->Failed(errno);
        // Indexed by dataBits - 5, which the check above keeps within 0 to 3: 7 data bits take
        // index 2, which is CS7.
        static constexpr tcflag_t kSizes[] = {CS5, CS6, CS7, CS8};
        // Only the bits set below are cleared, so the raw-mode flags and CLOCAL|CREAD from Open
        // stay as they are.
        t.c_cflag &= ~(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
        t.c_cflag |= kSizes[s.dataBits - 5];
        switch (s.parity) {
        case ppOdd: t.c_cflag |= PARENB | PARODD; break;
        case ppEven: t.c_cflag |= PARENB; break;
        case ppMark: t.c_cflag |= PARENB | CMSPAR | PARODD; break;
        case ppSpace: t.c_cflag |= PARENB | CMSPAR; break;
        case ppNone: break;
        }
        if (s.stopBits == 2) t.c_cflag |= CSTOPB;
        if (s.rtsCts) t.c_cflag |= CRTSCTS;
        // IXANY is cleared as well, so only the configured start character restarts stopped
        // output.
        t.c_iflag &= ~(IXON | IXOFF | IXANY);
        if (s.xonXoffOutput) t.c_iflag |= IXON;
        if (s.xonXoffInput) t.c_iflag |= IXOFF;
        t.c_cc[VSTART] = s.xonChar;
        t.c_cc[VSTOP] = s.xoffChar;
        ::cfsetispeed(&t, speed);
        ::cfsetospeed(&t, speed);
        // Input and output are set to the same speed. TCSANOW applies the change at once, without
        // waiting for queued output.
        if (RetryOnEintr([&] { return state_->sys->TcSetAttr(fd, TCSANOW, &t); }) != 0) {
            // A pseudo-terminal has no line: the kernel keeps 8 data bits and no parity
            // whatever is asked, and the C library reports that as EINVAL although the rest
            // was applied. The unit's simulator and the tests stand on ptys.
            if (errno == EINVAL && IsPseudoTerminal(fd)) return 0;
            return state_->Failed(errno);
        }
        return 0;
    });
}

namespace {

// An ioctl on a line the driver may not have: ENOTTY/EINVAL count as done.
template <class State>
int OptionalIoctl(State& state, unsigned long request, void* argument) {
    // Runs under WithFd. Success and an unsupported request both give 0; any other errno goes
    // through Failed, so EIO marks a hang-up.
    return state.WithFd([&](int fd) {
        if (RetryOnEintr([&] { return state.sys->Ioctl(fd, request, argument); }) == 0) return 0;
        int errnum = errno;
        return Unsupported(errnum) ? 0 : state.Failed(errnum);
    });
}

}  // namespace

int TSioPosixDevice::SetDtr(bool on) {
    if (!state_) return Failure(EBADF);
    // TIOCMBIS sets and TIOCMBIC clears just the lines in the mask, so RTS and the others keep
    // their state.
    int bits = TIOCM_DTR;
    return OptionalIoctl(*state_, on ? TIOCMBIS : TIOCMBIC, &bits);
}

int TSioPosixDevice::SetRts(bool on) {
    if (!state_) return Failure(EBADF);
    int bits = TIOCM_RTS;
    return OptionalIoctl(*state_, on ? TIOCMBIS : TIOCMBIC, &bits);
}

int TSioPosixDevice::SetBreak(bool on) {
    if (!state_) return Failure(EBADF);
    // TIOCSBRK starts a break that lasts until TIOCCBRK; these requests take no argument.
    return OptionalIoctl(*state_, on ? TIOCSBRK : TIOCCBRK, nullptr);
}

// Returns a mask of kCts, kDsr, kRi and kDcd, or a negative failure.
int TSioPosixDevice::ModemStatus() {
    if (!state_) return Failure(EBADF);
    // Lines known to be absent read as all clear, with no lock and no ioctl. A device being closed
    // still answers -EBADF so that callers notice the close.
    if (!state_->modemLinesSupported.load(std::memory_order_relaxed))
        return state_->closing.load() ? Failure(EBADF) : 0;
    int lines = 0;
    const int rc = state_->WithFd([&](int fd) {
        if (RetryOnEintr([&] { return state_->sys->Ioctl(fd, TIOCMGET, &lines); }) == 0) return 0;
        const int errnum = errno;
        if (!Unsupported(errnum)) return state_->Failed(errnum);
        // Remembered for the device's life: later calls take the shortcut above.
        state_->modemLinesSupported.store(false, std::memory_order_relaxed);
        lines = 0;
        return 0;
    });
    if (rc < 0) return rc;
    int status = 0;
    if (lines & TIOCM_CTS) status |= kCts;
    if (lines & TIOCM_DSR) status |= kDsr;
    if (lines & TIOCM_RI) status |= kRi;
    if (lines & TIOCM_CD) status |= kDcd;
    return status;
}

// Returns the error kinds whose counters changed since the last call, and moves the baseline. The
// mutex keeps two callers from both reporting one change. A closed device or a transient ioctl
// failure gives 0 and keeps the old baseline, so the change is reported by a later call.
std::uint32_t TSioPosixDevice::TakeLineErrors() {
    if (!state_) return 0;
    std::lock_guard lock(state_->countersLock);
    if (!state_->countersSupported) return 0;
    std::uint32_t bits = 0;
    state_->WithFd([&](int fd) {
        serial_icounter_struct now{};
        if (state_->sys->Ioctl(fd, TIOCGICOUNT, &now) != 0) {
            if (Unsupported(errno)) state_->countersSupported = false;
            return 0;
        }
        bits = ErrorBits(state_->counters, now);
        state_->counters = now;
        return 0;
    });
    return bits;
}

// The number of received bytes waiting to be read.
int TSioPosixDevice::InputQueued() {
    if (!state_) return Failure(EBADF);
    return state_->WithFd([&](int fd) {
        int count = 0;
        if (state_->sys->Ioctl(fd, FIONREAD, &count) != 0) return state_->Failed(errno);
        return count;
    });
}

// The number of bytes written but not yet sent.
int TSioPosixDevice::OutputQueued() {
    if (!state_) return Failure(EBADF);
    return state_->WithFd([&](int fd) {
        int count = 0;
        if (state_->sys->Ioctl(fd, TIOCOUTQ, &count) != 0) return state_->Failed(errno);
        return count;
    });
}

int TSioPosixDevice::Flush(TPosixQueue queue) {
    if (!state_) return Failure(EBADF);
    // Input maps to TCIFLUSH, Output to TCOFLUSH, and any other value flushes both. The queued
    // bytes are discarded, not sent.
    int which = queue == TPosixQueue::Input ? TCIFLUSH : queue == TPosixQueue::Output ? TCOFLUSH
                                                                                      : TCIOFLUSH;
    return state_->WithFd([&](int fd) {
        if (RetryOnEintr([&] { return state_->sys->TcFlush(fd, which); }) != 0)
            return state_->Failed(errno);
        return 0;
    });
}

int TSioPosixDevice::Read(void* buffer, std::size_t count) {
    if (!state_) return Failure(EBADF);
    // Clamped so the count fits the int result. A zero count returns before the descriptor is
    // touched.
    if (count > INT_MAX) count = INT_MAX;
    if (count == 0) return 0;
    return state_->WithFd([&](int fd) {
        // Returns the bytes read, 0 when nothing has arrived or the line hung up (HungUp tells
        // which), or a negative failure. EIO sets hungUp directly and returns 0 rather than an
        // error.
        long n = RetryOnEintr([&] { return state_->sys->Read(fd, buffer, count); });
        if (n > 0) return static_cast<int>(n);
        if (n < 0) {
            int errnum = errno;
            if (errnum == EAGAIN || errnum == EWOULDBLOCK) return 0;
            if (errnum == EIO) {
                state_->hungUp.store(true);
                return 0;
            }
            return Failure(errnum);
        }
        // In raw mode with VMIN=0 an empty read is also what "nothing has arrived" gives;
        // only the poll tells a hung-up device from an idle one.
        pollfd probe{fd, POLLIN, 0};
        if (state_->sys->Poll(&probe, 1, 0) > 0 && (probe.revents & (POLLHUP | POLLERR | POLLNVAL)))
            state_->hungUp.store(true);
        return 0;
    });
}

// Keeps writing until every byte is taken or the driver stops accepting. With 100 bytes, of which
// 64 are taken before EAGAIN, it returns 64.
int TSioPosixDevice::Write(const void* buffer, std::size_t count) {
    if (!state_) return Failure(EBADF);
    if (count > INT_MAX) count = INT_MAX;
    const auto* bytes = static_cast<const std::uint8_t*>(buffer);
    return state_->WithFd([&](int fd) {
        std::size_t written = 0;
        while (written < count) {
            long n = RetryOnEintr(
                [&] { return state_->sys->Write(fd, bytes + written, count - written); });
            if (n > 0) {
                written += static_cast<std::size_t>(n);
                continue;
            }
            if (n == 0) break;
            int errnum = errno;
            if (errnum == EAGAIN || errnum == EWOULDBLOCK) break;
            int failure = state_->Failed(errnum);
            // An error after some bytes were written still returns their count. The error then
            // only shows through Failed, which sets hungUp on EIO.
            if (written == 0) return failure;
            break;
        }
        return static_cast<int>(written);
    });
}

// Waits with the device's own waker, which Wake and Close signal.
unsigned TSioPosixDevice::Wait(unsigned interest, int timeout_ms) {
    if (!state_) return 0;
    return Wait(interest, timeout_ms, state_->wake);
}

// The waker is always polled. The port and the closed event are added only while the device is
// open, not closing and not hung up; otherwise only the waker ends the wait. The shared lock is
// held across the poll, so Close cannot close the descriptor under it. With interest 0, poll still
// reports hang-up and error conditions.
unsigned TSioPosixDevice::Wait(unsigned interest, int timeout_ms, TSioEventFd& waker) {
    std::shared_lock<std::shared_mutex> lock;
    int fd = -1;
    if (state_ && !state_->closing.load() && !state_->hungUp.load()) {
        lock = std::shared_lock(state_->use);
        fd = state_->fd.load();
        // Close has already finished, so the lock is dropped and only the waker is polled.
        if (fd < 0) lock.unlock();
    }
    pollfd fds[3] = {};
    unsigned long count = 0;
    fds[count++] = {waker.Fd(), POLLIN, 0};
    if (fd >= 0) {
        short events = 0;
        if (interest & pwReadable) events |= POLLIN;
        if (interest & pwWritable) events |= POLLOUT;
        fds[count++] = {fd, events, 0};
        fds[count++] = {state_->closed.Fd(), POLLIN, 0};
    }
    // Without state, the shared System instance polls the waker alone.
    int rc = PollRetrying(*(state_ ? state_->sys : &SysCalls::System()), fds, count, timeout_ms);
    unsigned result = 0;
    // A zero result is a timeout and a negative one a poll error; both give 0. A poll ended only
    // by the closed event also returns 0, as that event sets no result bit.
    if (rc <= 0) return 0;
    // pwWoken is set only when this call consumed the signal, since another thread may have taken
    // it first.
    if ((fds[0].revents & POLLIN) && waker.Consume()) result |= pwWoken;
    if (fd >= 0) {
        short revents = fds[1].revents;
        if (revents & POLLIN) result |= pwReadable;
        if (revents & POLLOUT) result |= pwWritable;
        // The exchange lets only the first Wait that sees the condition report pwHangUp. Later
        // calls then skip the port, because hungUp is set.
        if ((revents & (POLLHUP | POLLERR | POLLNVAL)) && !state_->hungUp.exchange(true))
            result |= pwHangUp;
    }
    return result;
}

// A Wait in progress returns with pwWoken. With none in progress, the next Wait on the own waker
// returns at once.
void TSioPosixDevice::Wake() {
    if (state_) state_->wake.Signal();
}

bool TSioPosixDevice::HungUp() const { return state_ && state_->hungUp.load(); }

}  // namespace sio
