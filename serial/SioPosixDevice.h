#pragma once
// The serial device on Linux: one open tty (a UART, a USB adapter or a pseudo-terminal)
// owned by a move-only object, and the wait for its events that another thread can end.
//
// This unit and its .cpp are the only part of the engine that knows termios and the
// serial ioctls: the dispatcher above speaks in line settings, byte counts and the
// engine's error numbers, so the platform stays at this one edge. Every system call goes
// through SysCalls, so tests inject EINTR, EAGAIN, short writes and hang-ups.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

struct termios;
struct pollfd;
struct stat;

namespace sio {

// The system calls the device makes. Each behaves as its POSIX namesake: on failure it
// returns -1 with errno set. Tests derive from it; System() is the process's own.
class SysCalls {
public:
    virtual ~SysCalls() = default;
    virtual int Open(const char* path, int flags);
    virtual int Close(int fd);
    virtual long Read(int fd, void* buffer, std::size_t count);
    virtual long Write(int fd, const void* buffer, std::size_t count);
    // argument: the ioctl's pointer argument, nullptr for requests that take none
    virtual int Ioctl(int fd, unsigned long request, void* argument);
    virtual int TcGetAttr(int fd, termios* settings);
    virtual int TcSetAttr(int fd, int action, const termios* settings);
    virtual int TcFlush(int fd, int queue);
    virtual int Poll(pollfd* fds, unsigned long count, int timeout_ms);
    virtual int Flock(int fd, int operation);
    virtual int Stat(const char* path, struct stat* info);
    virtual int EventFd(unsigned int initial, int flags);
    // Name of a group, or its number as text when the group database does not know it.
    virtual std::string GroupName(unsigned int gid);

    static SysCalls& System();
};

// The engine's number for a system error: 2 for a port that does not exist, 5 for a port
// in use, and the errno itself otherwise, so that the engine shows the system's own text
// for it. An errno whose number the engine's message table holds for an unrelated text
// (Linux EIO is 5, the engine's "in use") becomes 162, a general failure; EPERM becomes
// EACCES (the engine reserves -1). The exception below keeps the original errno and text.
int EngineErrorNumber(int errnum);

// A failed device operation: errno, what was being done, on which path, and a message that
// says it in the system's own words (and, for a permission problem, which group owns the
// device).
class ESioPosixError : public std::runtime_error {
public:
    ESioPosixError(int errnum, std::string operation, std::string path, const std::string& message);
    int Errno() const { return errno_; }
    int EngineCode() const { return EngineErrorNumber(errno_); }
    const std::string& Operation() const { return operation_; }
    const std::string& Path() const { return path_; }

private:
    int errno_;
    std::string operation_;
    std::string path_;
};

// Whether a UART stands behind a tty, as its serial driver reports it (TIOCGSERIAL).
enum class TSioUartPresence : std::uint8_t {
    Present,  // the driver names a UART type
    Absent,   // a serial-core port with type unknown: the kernel made the node, no chip answers
    Unknown,  // not a serial-core driver (a pseudo-terminal), or the tty could not be opened
};

// Opens the tty at path without taking it (non-blocking, no controlling terminal, no lock,
// settings untouched), asks its driver for the UART type and closes it again.
TSioUartPresence ProbeSerialUart(const std::string& path, SysCalls& sys = SysCalls::System());

// Parity as the engine numbers it.
enum TPosixParity : std::uint8_t { ppNone = 0, ppOdd = 1, ppEven = 2, ppMark = 3, ppSpace = 4 };

// What termios can express of the line. XON/XOFF limits are not settable on Linux (the
// kernel uses its own thresholds); DSR and DTR handshakes do not exist there.
struct TPosixLineSettings {
    std::uint32_t baud = 9600;
    std::uint8_t dataBits = 8;        // 5 to 8
    TPosixParity parity = ppNone;
    std::uint8_t stopBits = 1;        // 1 or 2 (a UART sends one and a half with 5 data bits)
    bool rtsCts = false;              // hardware flow control, both directions
    bool xonXoffOutput = false;       // stop sending on a received XOFF
    bool xonXoffInput = false;        // send XOFF/XON as the input fills and drains
    std::uint8_t xonChar = 17;
    std::uint8_t xoffChar = 19;
    bool operator==(const TPosixLineSettings&) const = default;
};

enum class TPosixQueue { Input, Output, Both };

// Results of TSioPosixDevice::Wait, and the interest given to it.
enum : unsigned { pwReadable = 1, pwWritable = 2, pwHangUp = 4, pwWoken = 8 };

// An eventfd used as an auto-reset event that a poll can wait on: Signal() from any thread;
// a wait that sees it consumes it. Move-only; throws ESioPosixError when it cannot be made.
class TSioEventFd {
public:
    explicit TSioEventFd(SysCalls& sys = SysCalls::System());
    TSioEventFd(TSioEventFd&& other) noexcept;
    TSioEventFd& operator=(TSioEventFd&& other) noexcept;
    TSioEventFd(const TSioEventFd&) = delete;
    TSioEventFd& operator=(const TSioEventFd&) = delete;
    ~TSioEventFd();

    void Signal();
    bool Consume();   // true when it had been signalled since the last Consume
    // Waits at most timeout_ms (-1: no limit) for a signal and consumes it; false on time-out.
    bool Wait(int timeout_ms);
    int Fd() const { return fd_; }

private:
    void Release();
    SysCalls* sys_;
    int fd_ = -1;
};

// One open serial device. Open() takes it for exclusive use (TIOCEXCL and an flock, which
// also stops root) and puts it in raw mode. Every operation may run on any thread while
// others run; Close() ends every Wait in progress, waits for the calls in progress and leaves
// the object closed: later calls fail with EBADF, and Wait then watches only its waker and
// time-out (the own waker is signalled once by Close). Moving is not thread-safe: move a
// device before other threads use it.
//
// Operations return 0 (or a count) on success and minus EngineErrorNumber on failure.
// A line or modem ioctl that the driver lacks (a pseudo-terminal answers ENOTTY) is not a
// failure: modem lines then read clear, setting them does nothing, line errors read none.
class TSioPosixDevice {
public:
    // Modem lines as a UART's modem status register holds them (the dispatcher's msCts..msDcd).
    static constexpr std::uint8_t kCts = 0x10, kDsr = 0x20, kRi = 0x40, kDcd = 0x80;
    // Line errors in the bits the dispatcher accumulates (its leRxOverflow..leBreak).
    static constexpr std::uint32_t kRxOverflow = 1, kOverrun = 2, kParity = 4, kFraming = 8,
                                   kBreak = 16;

    TSioPosixDevice();  // closed
    TSioPosixDevice(TSioPosixDevice&&) noexcept;
    TSioPosixDevice& operator=(TSioPosixDevice&&) noexcept;
    TSioPosixDevice(const TSioPosixDevice&) = delete;
    TSioPosixDevice& operator=(const TSioPosixDevice&) = delete;
    ~TSioPosixDevice();

    // Opens the device at path exclusively, non-blocking, in raw mode (8N1 as the driver had
    // it, VMIN=0, VTIME=0, CLOCAL|CREAD), with low latency where the driver allows it.
    // Throws ESioPosixError; no descriptor stays open after a failure.
    static TSioPosixDevice Open(const std::string& path, SysCalls& sys = SysCalls::System());

    bool IsOpen() const;
    int Handle() const;              // the descriptor, -1 when closed
    const std::string& Path() const;
    int Close();                     // 0, or minus the engine's number of the close's error

    int GetLineSettings(TPosixLineSettings& settings);
    // Applies baud, framing and flow control; the rest of raw mode stays. A baud rate that
    // termios does not name, or data bits outside 5 to 8, fail with -EINVAL and change nothing.
    int SetLineSettings(const TPosixLineSettings& settings);

    int SetDtr(bool on);
    int SetRts(bool on);
    int SetBreak(bool on);
    int ModemStatus();               // kCts..kDcd, 0 when the device has no modem lines
    std::uint32_t TakeLineErrors();  // kRxOverflow..kBreak seen since the previous call (or open)
    int InputQueued();               // bytes received and not yet read
    int OutputQueued();              // bytes written and not yet sent
    int Flush(TPosixQueue queue);

    // Copies what has arrived, up to count bytes, without waiting: the count, 0 when nothing
    // has arrived or the device has hung up.
    int Read(void* buffer, std::size_t count);
    // Writes as much as the device takes now: the count taken (0 when it takes nothing).
    // A hang-up gives the count written before it, or a negative result when none was.
    int Write(const void* buffer, std::size_t count);

    // Waits at most timeout_ms (-1: no limit) for what interest asks (pwReadable,
    // pwWritable) or for the waker; returns the pw* bits that happened, 0 on time-out.
    // A hang-up is returned once as pwHangUp and is then the state HungUp(); from then on
    // (and once closed) the wait watches only the waker and the time-out, so no caller spins.
    unsigned Wait(unsigned interest, int timeout_ms);             // the device's own waker
    unsigned Wait(unsigned interest, int timeout_ms, TSioEventFd& waker);
    void Wake();                     // ends the current or next Wait with the own waker
    bool HungUp() const;

private:
    struct State;
    explicit TSioPosixDevice(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace sio
