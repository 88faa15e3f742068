// The serial device against scripted system calls: failures, EINTR, EAGAIN, short writes
// and hang-ups that a real port cannot be made to produce on demand.
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "serial/SioPosixDevice.h"

namespace {

using sio::TSioPosixDevice;
using testing::HasSubstr;

// One device and any number of eventfds, with failures queued per call.
class FakeSys : public sio::SysCalls {
public:
    // The only descriptor Open returns. Eventfds are numbered from 100, so they never collide with
    // it.
    static constexpr int kDevice = 40;

    enum Op { opOpen, opClose, opRead, opWrite, opTcGetAttr, opTcSetAttr, opFlock, opPoll, opEventFd };
    // Each call of an op pops the front of its queue: a nonzero errno makes that call fail, and 0
    // lets it succeed. For example, {0, EIO} lets the first write through and fails the second. An
    // empty queue always succeeds.
    std::map<Op, std::deque<int>> fail;             // per call in turn: an errno, or 0 to succeed
    // Like fail, but keyed by ioctl request. Every queued entry fails one call of that request,
    // whatever its value.
    std::map<unsigned long, std::deque<int>> ioctlFail;

    // device
    std::set<int> openFds;
    // Eventfd reads and writes are not recorded, and close is recorded only for the device. Ioctls
    // appear under the names IoctlName gives them.
    std::vector<std::string> calls;                 // device calls in order
    int openFlags = 0;
    termios tty{};
    bool hasSerialInfo = false;
    serial_struct serialInfo{};
    bool hasCounters = false;
    serial_icounter_struct counters{};
    bool hasModemLines = false;
    int modemLines = 0;
    std::string rx;                                 // bytes that have arrived
    std::string tx;                                 // bytes the device took
    // Each write takes min(count, writeChunk, writeRoom), and writeRoom shrinks by what was taken.
    std::size_t writeChunk = 1 << 20;               // most bytes one write takes
    std::size_t writeRoom = 1 << 20;                // bytes the device takes before EAGAIN
    bool hungUp = false;
    unsigned gid = 20;
    // Filled only by polls that get past injection. PolledDevice reads it to tell whether a given
    // poll watched the device.
    std::vector<std::vector<int>> polled;           // descriptors of each poll

    // A write adds to the counter. A read returns it and sets it back to 0, so two signals before
    // a read are taken as one.
    std::map<int, std::uint64_t> events;            // eventfd counters

    // The call is recorded before the injection, so every retry of an interrupted open is counted.
    int Open(const char*, int flags) override {
        calls.push_back("open");
        if (Inject(opOpen)) return -1;
        openFlags = flags;
        openFds.insert(kDevice);
        return kDevice;
    }
    int Close(int fd) override {
        if (fd == kDevice) calls.push_back("close");
        openFds.erase(fd);
        events.erase(fd);
        return Inject(opClose) ? -1 : 0;
    }
    long Read(int fd, void* buffer, std::size_t count) override {
        if (events.count(fd)) {
            // An eventfd with nothing signalled fails with EAGAIN rather than returning 0.
            if (events[fd] == 0) return Error(EAGAIN);
            std::memcpy(buffer, &events[fd], sizeof(std::uint64_t));
            events[fd] = 0;
            return sizeof(std::uint64_t);
        }
        if (Inject(opRead)) return -1;
        // A hang-up also reads 0. The device can tell it from an idle line only through poll's
        // POLLHUP or its own state.
        if (hungUp || rx.empty()) return 0;  // raw mode with VMIN=0 reads 0 when idle
        std::size_t n = std::min(count, rx.size());
        std::memcpy(buffer, rx.data(), n);
        rx.erase(0, n);
        return static_cast<long>(n);
    }
    long Write(int fd, const void* buffer, std::size_t count) override {
        if (events.count(fd)) {
            events[fd] += *static_cast<const std::uint64_t*>(buffer);
            return sizeof(std::uint64_t);
        }
        calls.push_back("write");
        if (Inject(opWrite)) return -1;
        if (hungUp) return Error(EIO);
        // With a count of 10, writeChunk 3 and plenty of room, this call takes 3 bytes.
        std::size_t n = std::min({count, writeChunk, writeRoom});
        // Once writeRoom reaches 0, every device write fails with EAGAIN until a test raises it.
        if (n == 0) return Error(EAGAIN);
        tx.append(static_cast<const char*>(buffer), n);
        writeRoom -= n;
        return static_cast<long>(n);
    }
    int Ioctl(int, unsigned long request, void* argument) override {
        calls.push_back(IoctlName(request));
        // Queued ioctl failures are checked before the support flags, so they fail even on
        // requests that would otherwise succeed.
        auto& queue = ioctlFail[request];
        if (!queue.empty()) {
            errno = queue.front();
            queue.pop_front();
            return -1;
        }
        switch (request) {
        // Exclusive use is always granted unless a failure is queued for it.
        case TIOCEXCL: case TIOCNXCL: return 0;
        case TIOCGSERIAL:
            if (!hasSerialInfo) return Error(ENOTTY);
            *static_cast<serial_struct*>(argument) = serialInfo;
            return 0;
        case TIOCSSERIAL:
            if (!hasSerialInfo) return Error(ENOTTY);
            serialInfo = *static_cast<serial_struct*>(argument);
            return 0;
        case TIOCGICOUNT:
            if (!hasCounters) return Error(ENOTTY);
            *static_cast<serial_icounter_struct*>(argument) = counters;
            return 0;
        case TIOCMGET:
            if (!hasModemLines) return Error(ENOTTY);
            *static_cast<int*>(argument) = modemLines;
            return 0;
        case TIOCMBIS: case TIOCMBIC:
            if (!hasModemLines) return Error(ENOTTY);
            if (request == TIOCMBIS) modemLines |= *static_cast<int*>(argument);
            else modemLines &= ~*static_cast<int*>(argument);
            return 0;
        case TIOCSBRK: case TIOCCBRK: return hasModemLines ? 0 : Error(ENOTTY);
        // FIONREAD reports the bytes in rx. TIOCOUTQ always reports an empty output queue.
        case FIONREAD: *static_cast<int*>(argument) = static_cast<int>(rx.size()); return 0;
        case TIOCOUTQ: *static_cast<int*>(argument) = 0; return 0;
        default: return Error(EINVAL);
        }
    }
    int TcGetAttr(int, termios* settings) override {
        calls.push_back("tcgetattr");
        if (Inject(opTcGetAttr)) return -1;
        *settings = tty;
        return 0;
    }
    int TcSetAttr(int, int, const termios* settings) override {
        calls.push_back("tcsetattr");
        if (Inject(opTcSetAttr)) return -1;
        tty = *settings;
        return 0;
    }
    int TcFlush(int, int queue) override {
        calls.push_back("tcflush " + std::to_string(queue));
        return 0;
    }
    // The time-out is ignored: every poll returns at once, with 0 when nothing is ready.
    int Poll(pollfd* fds, unsigned long count, int) override {
        if (Inject(opPoll)) return -1;
        std::vector<int> seen;
        int ready = 0;
        for (unsigned long i = 0; i < count; ++i) {
            pollfd& p = fds[i];
            seen.push_back(p.fd);
            p.revents = 0;
            if (p.fd == kDevice) {
                // A hung-up device reports POLLIN, POLLHUP and POLLERR even if those events were
                // not asked for.
                if (hungUp) p.revents |= POLLIN | POLLHUP | POLLERR;
                if ((p.events & POLLIN) && !rx.empty()) p.revents |= POLLIN;
                // The device is reported writable whenever writeRoom is above 0. This is why Wait
                // sees pwWritable in the tests.
                if ((p.events & POLLOUT) && writeRoom > 0) p.revents |= POLLOUT;
            } else if (events.count(p.fd) && events[p.fd] > 0) {
                p.revents |= POLLIN;
            }
            if (p.revents) ++ready;
        }
        polled.push_back(seen);
        return ready;  // nothing ready: the time-out has passed at once
    }
    int Flock(int, int operation) override {
        // Only a non-blocking exclusive lock is recorded as "flock". Any other operation is
        // recorded as "flock?", so Count("flock") does not count it.
        calls.push_back(operation == (LOCK_EX | LOCK_NB) ? "flock" : "flock?");
        return Inject(opFlock) ? -1 : 0;
    }
    // Always succeeds, filling in only the group id. GroupName turns that id into the name used in
    // the permission-denied message.
    int Stat(const char*, struct stat* info) override {
        *info = {};
        info->st_gid = gid;
        return 0;
    }
    int EventFd(unsigned, int) override {
        if (Inject(opEventFd)) return -1;
        // Successive eventfds get 100, 101, and so on. They are never reused within one FakeSys.
        int fd = 100 + nextEvent_++;
        events[fd] = 0;
        openFds.insert(fd);
        return fd;
    }
    std::string GroupName(unsigned g) override { return g == 20 ? "dialout" : "other"; }

    bool PolledDevice(std::size_t index) const {
        const auto& fds = polled.at(index);
        return std::find(fds.begin(), fds.end(), kDevice) != fds.end();
    }
    int Count(const std::string& call) const {
        return static_cast<int>(std::count(calls.begin(), calls.end(), call));
    }

private:
    // errno is set even when the popped value is 0, and the call then goes on to succeed.
    bool Inject(Op op) {
        auto& queue = fail[op];
        if (queue.empty()) return false;
        int errnum = queue.front();
        queue.pop_front();
        errno = errnum;
        return errnum != 0;
    }
    static int Error(int errnum) {
        errno = errnum;
        return -1;
    }
    static std::string IoctlName(unsigned long request) {
        switch (request) {
        case TIOCEXCL: return "TIOCEXCL";
        case TIOCNXCL: return "TIOCNXCL";
        case TIOCGSERIAL: return "TIOCGSERIAL";
        case TIOCSSERIAL: return "TIOCSSERIAL";
        case TIOCGICOUNT: return "TIOCGICOUNT";
        case TIOCMBIS: return "TIOCMBIS";
        case TIOCMBIC: return "TIOCMBIC";
        case TIOCMGET: return "TIOCMGET";
        default: return "ioctl";
        }
    }
    int nextEvent_ = 0;
};

class PosixDeviceMock : public testing::Test {
protected:
    // Open throws ESioPosixError when it fails, so a test expecting success lets the exception end
    // the test.
    TSioPosixDevice OpenDevice() { return TSioPosixDevice::Open("/dev/ttyUSB0", sys); }
    FakeSys sys;
};

TEST_F(PosixDeviceMock, OpenClaimsTheDeviceExclusivelyInRawMode) {
    // Cooked-mode values are set first, so the checks below prove that the open clears them.
    sys.tty.c_lflag = ICANON | ECHO | ISIG;
    sys.tty.c_iflag = ICRNL | IXON;
    sys.tty.c_oflag = OPOST | ONLCR;
    sys.tty.c_cc[VMIN] = 1;
    // With serial info supported, TIOCGSERIAL and TIOCSSERIAL succeed, so the low-latency flag the
    // open sets can be seen.
    sys.hasSerialInfo = true;
    {
        TSioPosixDevice device = OpenDevice();
        EXPECT_TRUE(device.IsOpen());
        EXPECT_EQ(device.Handle(), FakeSys::kDevice);
        EXPECT_EQ(sys.openFlags, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        EXPECT_THAT(sys.calls, testing::IsSupersetOf({"open", "flock", "TIOCEXCL", "tcsetattr"}));
        EXPECT_EQ(sys.tty.c_lflag & (ICANON | ECHO | ISIG), 0u);
        EXPECT_EQ(sys.tty.c_iflag & (ICRNL | IXON), 0u);
        EXPECT_EQ(sys.tty.c_oflag & OPOST, 0u);
        EXPECT_EQ(sys.tty.c_cflag & (CLOCAL | CREAD), tcflag_t(CLOCAL | CREAD));
        EXPECT_EQ(sys.tty.c_cc[VMIN], 0);
        EXPECT_EQ(sys.tty.c_cc[VTIME], 0);
        EXPECT_TRUE(sys.serialInfo.flags & ASYNC_LOW_LATENCY);
    }
    // the destructor gives up exclusive use, then closes; every descriptor is gone
    auto nxcl = std::find(sys.calls.begin(), sys.calls.end(), "TIOCNXCL");
    auto close = std::find(sys.calls.begin(), sys.calls.end(), "close");
    // Compares positions in calls: exclusive use is released before the descriptor is closed.
    EXPECT_LT(nxcl, close);
    EXPECT_TRUE(sys.openFds.empty());
}

// Each queued EINTR costs one extra call. One EINTR on open gives two opens, and two on flock give
// three flocks.
TEST_F(PosixDeviceMock, OpenRetriesInterruptedCalls) {
    sys.fail[FakeSys::opOpen] = {EINTR};
    sys.fail[FakeSys::opFlock] = {EINTR, EINTR};
    sys.fail[FakeSys::opTcSetAttr] = {EINTR};
    TSioPosixDevice device = OpenDevice();
    EXPECT_TRUE(device.IsOpen());
    EXPECT_EQ(sys.Count("open"), 2);
    EXPECT_EQ(sys.Count("flock"), 3);
}

// Each failing step of the open: its error in the engine's terms, and no descriptor left.
TEST_F(PosixDeviceMock, EveryFailedOpenClosesWhatItOpened) {
    struct Case {
        const char* name;
        FakeSys::Op op;
        // Nonzero selects a failing ioctl instead of a failing op. op is then ignored.
        unsigned long ioctl;  // when op is not used
        int errnum;
        int engineCode;
        // True for steps that come after TIOCEXCL succeeded, whose failure must release exclusive
        // use once.
        bool releasesExclusive;
    };
    // The expected engine codes follow EngineErrorNumber: ENOENT and ENXIO give 2, EBUSY and
    // EWOULDBLOCK give 5, EIO gives 162, and ENOTTY and EMFILE pass through unchanged.
    const Case cases[] = {
        {"missing", FakeSys::opOpen, 0, ENOENT, 2, false},
        {"busy", FakeSys::opOpen, 0, EBUSY, 5, false},
        {"no device behind the node", FakeSys::opOpen, 0, ENXIO, 2, false},
        {"locked by another program", FakeSys::opFlock, 0, EWOULDBLOCK, 5, false},
        {"exclusive use refused", FakeSys::opOpen, TIOCEXCL, EIO, 162, false},
        {"not a tty", FakeSys::opTcGetAttr, 0, ENOTTY, ENOTTY, true},
        {"raw mode refused", FakeSys::opTcSetAttr, 0, EIO, 162, true},
        {"no wake-up event", FakeSys::opEventFd, 0, EMFILE, EMFILE, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh FakeSys for each case, so queues, calls and open descriptors do not carry over.
        FakeSys fresh;
        if (c.ioctl != 0)
            fresh.ioctlFail[c.ioctl] = {c.errnum};
        else
            fresh.fail[c.op] = {c.errnum};
        try {
            TSioPosixDevice::Open("/dev/ttyUSB0", fresh);
            // Reached only if Open returned instead of throwing.
            ADD_FAILURE() << "opened";
        } catch (const sio::ESioPosixError& e) {
            EXPECT_EQ(e.Errno(), c.errnum);
            EXPECT_EQ(e.EngineCode(), c.engineCode);
            EXPECT_EQ(e.Path(), "/dev/ttyUSB0");
            EXPECT_THAT(e.what(), HasSubstr("/dev/ttyUSB0"));
        }
        // Covers the eventfds as well as the device, since both go into openFds.
        EXPECT_TRUE(fresh.openFds.empty());
        EXPECT_EQ(fresh.Count("TIOCNXCL"), c.releasesExclusive ? 1 : 0);
    }
}

TEST_F(PosixDeviceMock, SecondWakeUpEventFailingClosesTheFirst) {
    // The first eventfd succeeds and the second fails. The device descriptor and the first eventfd
    // must both be closed.
    sys.fail[FakeSys::opEventFd] = {0, ENFILE};
    EXPECT_THROW(OpenDevice(), sio::ESioPosixError);
    EXPECT_TRUE(sys.openFds.empty());
}

// EACCES keeps its own number in the engine's terms. The message names the group that Stat and
// GroupName report for the node, here gid 20.
TEST_F(PosixDeviceMock, PermissionDeniedNamesTheOwningGroup) {
    sys.fail[FakeSys::opOpen] = {EACCES};
    try {
        OpenDevice();
        FAIL() << "opened";
    } catch (const sio::ESioPosixError& e) {
        EXPECT_EQ(e.Errno(), EACCES);
        EXPECT_EQ(e.EngineCode(), EACCES);
        EXPECT_EQ(e.Operation(), "open");
        EXPECT_THAT(e.what(), HasSubstr("Permission denied"));
        EXPECT_THAT(e.what(), HasSubstr("group \"dialout\""));
    }
}

TEST_F(PosixDeviceMock, PortInUseSaysSo) {
    sys.fail[FakeSys::opFlock] = {EWOULDBLOCK};
    try {
        OpenDevice();
        FAIL() << "opened";
    } catch (const sio::ESioPosixError& e) {
        EXPECT_THAT(e.what(), HasSubstr("in use"));
    }
}

// EngineErrorNumber maps missing devices to 2, busy ones to 5, and EIO, ENOBUFS, EINTR and 0 to
// 162. EPERM becomes EACCES, and other errnos are passed through unchanged.
TEST(EngineErrorNumber, MapsSystemErrorsToTheEnginesTerms) {
    struct Case {
        int errnum;
        int engine;
    };
    const Case cases[] = {
        {ENOENT, 2}, {ENOTDIR, 2}, {ENODEV, 2}, {ENXIO, 2},   // no such port
        {EBUSY, 5}, {EWOULDBLOCK, 5},                         // in use
        {EIO, 162}, {ENOBUFS, 162}, {EINTR, 162}, {0, 162},   // table texts would misname them
        {EPERM, EACCES}, {EACCES, EACCES},                    // -1 is reserved by the engine
        {EINVAL, EINVAL}, {ENOTTY, ENOTTY}, {EBADF, EBADF},   // the system's own text
    };
    for (const Case& c : cases) EXPECT_EQ(sio::EngineErrorNumber(c.errnum), c.engine) << c.errnum;
}

// Read returns the byte count, or 0 when idle or on EAGAIN. An interrupted read is retried, and
// any other failure comes back as a negative errno.
TEST_F(PosixDeviceMock, ReadTakesWhatHasArrived) {
    TSioPosixDevice device = OpenDevice();
    char buffer[16];
    EXPECT_EQ(device.Read(buffer, sizeof buffer), 0);  // idle: nothing, and not a hang-up
    EXPECT_FALSE(device.HungUp());

    sys.rx = "OK\r";
    sys.fail[FakeSys::opRead] = {EINTR};
    // Answered through FIONREAD, which counts the bytes waiting in rx.
    EXPECT_EQ(device.InputQueued(), 3);
    ASSERT_EQ(device.Read(buffer, sizeof buffer), 3);
    EXPECT_EQ(std::string(buffer, 3), "OK\r");

    sys.fail[FakeSys::opRead] = {EAGAIN};
    EXPECT_EQ(device.Read(buffer, sizeof buffer), 0);
    sys.fail[FakeSys::opRead] = {EFAULT};
    EXPECT_EQ(device.Read(buffer, sizeof buffer), -EFAULT);
}

TEST_F(PosixDeviceMock, ReadSeesAHangUp) {
    {
        TSioPosixDevice device = OpenDevice();
        sys.hungUp = true;  // read gives 0, poll POLLHUP
        char buffer[4];
        EXPECT_EQ(device.Read(buffer, sizeof buffer), 0);
        EXPECT_TRUE(device.HungUp());
    }
    FakeSys eio;
    TSioPosixDevice device = TSioPosixDevice::Open("/dev/ttyUSB0", eio);
    // A read failing with EIO also counts as a hang-up: it returns 0, not an error.
    eio.fail[FakeSys::opRead] = {EIO};
    char buffer[4];
    EXPECT_EQ(device.Read(buffer, sizeof buffer), 0);
    EXPECT_TRUE(device.HungUp());
}

TEST_F(PosixDeviceMock, WriteGivesTheDeviceAllItTakes) {
    TSioPosixDevice device = OpenDevice();
    sys.writeChunk = 3;  // short writes
    sys.fail[FakeSys::opWrite] = {EINTR};
    EXPECT_EQ(device.Write("0123456789", 10), 10);
    EXPECT_EQ(sys.tx, "0123456789");
    // Ten bytes with writeChunk 3 take writes of 3, 3, 3 and 1, plus the one interrupted call:
    // five calls in all.
    EXPECT_EQ(sys.Count("write"), 5);  // one interrupted, four short

    sys.tx.clear();
    sys.writeRoom = 4;  // then EAGAIN
    // With writeRoom 4, the fifth byte meets EAGAIN. Write stops there and returns the 4 bytes
    // taken. A full device then gives 0, not an error.
    EXPECT_EQ(device.Write("abcdefgh", 8), 4);
    EXPECT_EQ(sys.tx, "abcd");
    EXPECT_EQ(device.Write("efgh", 4), 0);
    EXPECT_FALSE(device.HungUp());
}

TEST_F(PosixDeviceMock, WriteAfterHangUpFailsAndSaysSo) {
    TSioPosixDevice device = OpenDevice();
    sys.hungUp = true;
    // The device's EIO comes back as -162, the engine's code for EIO, and the device is marked
    // hung up.
    EXPECT_EQ(device.Write("x", 1), -162);
    EXPECT_TRUE(device.HungUp());
}

TEST_F(PosixDeviceMock, WriteKeepsTheCountTakenBeforeAnError) {
    TSioPosixDevice device = OpenDevice();
    sys.writeChunk = 2;
    // The first write call takes 2 bytes and the second fails with EIO. Write returns the 2
    // already taken rather than the error.
    sys.fail[FakeSys::opWrite] = {0, EIO};  // two bytes go, then the device hangs up
    EXPECT_EQ(device.Write("abcd", 4), 2);
    EXPECT_EQ(sys.tx, "ab");
    EXPECT_TRUE(device.HungUp());
}

TEST_F(PosixDeviceMock, WakeEndsTheWaitOnce) {
    TSioPosixDevice device = OpenDevice();
    device.Wake();
    device.Wake();  // wakes before the wait are not lost, and count as one
    EXPECT_EQ(device.Wait(sio::pwReadable, -1), unsigned(sio::pwWoken));
    // The single wake was used up by the first wait, so a wait with no time-out to spare finds
    // nothing.
    EXPECT_EQ(device.Wait(sio::pwReadable, 0), 0u);

    sys.rx = "x";
    EXPECT_EQ(device.Wait(sio::pwReadable, 0), unsigned(sio::pwReadable));
    // Writable too, because the fake reports POLLOUT while writeRoom is above 0.
    EXPECT_EQ(device.Wait(sio::pwReadable | sio::pwWritable, 0),
              unsigned(sio::pwReadable | sio::pwWritable));
}

TEST_F(PosixDeviceMock, AnEventWaitTakesItsSignalOnceAndOutlastsInterruptions) {
    sio::TSioEventFd event(sys);
    EXPECT_FALSE(event.Wait(0));
    event.Signal();
    event.Signal();  // signals before the wait count as one
    // The interrupted poll is retried within the same Wait, which still sees the pending signal.
    sys.fail[FakeSys::opPoll] = {EINTR};
    EXPECT_TRUE(event.Wait(-1));
    EXPECT_FALSE(event.Wait(0));
}

TEST_F(PosixDeviceMock, WaitWithItsOwnWaker) {
    TSioPosixDevice device = OpenDevice();
    sio::TSioEventFd flush(sys);
    device.Wake();  // the device's own waker is not watched by this wait
    flush.Signal();
    // The given waker ends this wait. The device's own wake stays pending and ends the later wait
    // made without a waker.
    EXPECT_EQ(device.Wait(sio::pwReadable, 0, flush), unsigned(sio::pwWoken));
    EXPECT_EQ(device.Wait(sio::pwReadable, 0, flush), 0u);
    EXPECT_EQ(device.Wait(sio::pwReadable, 0), unsigned(sio::pwWoken));
}

TEST_F(PosixDeviceMock, HangUpIsReportedOnceAndTheDeviceIsNoLongerWatched) {
    TSioPosixDevice device = OpenDevice();
    sys.hungUp = true;
    unsigned first = device.Wait(sio::pwReadable, -1);
    EXPECT_TRUE(first & sio::pwHangUp);
    EXPECT_TRUE(device.HungUp());
    EXPECT_TRUE(sys.PolledDevice(0));

    // After the hang-up, the device is left out of the poll. Only its waker can end a wait now,
    // and here nothing is signalled.
    EXPECT_EQ(device.Wait(sio::pwReadable, 50), 0u);  // the time-out, not the device again
    EXPECT_FALSE(sys.PolledDevice(1));
    device.Wake();
    EXPECT_EQ(device.Wait(sio::pwReadable, -1), unsigned(sio::pwWoken));
}

TEST_F(PosixDeviceMock, CloseIsNotRetriedAndLeavesTheDeviceInert) {
    TSioPosixDevice device = OpenDevice();
    sys.fail[FakeSys::opClose] = {EINTR};
    // An interrupted close is not retried and is reported as success. The descriptor counts as
    // closed either way.
    EXPECT_EQ(device.Close(), 0);
    EXPECT_EQ(sys.Count("close"), 1);
    EXPECT_FALSE(device.IsOpen());
    EXPECT_EQ(device.Close(), 0);
    EXPECT_EQ(sys.Count("close"), 1);

    char buffer[4];
    EXPECT_EQ(device.Read(buffer, sizeof buffer), -EBADF);
    EXPECT_EQ(device.Write("x", 1), -EBADF);
    EXPECT_EQ(device.SetDtr(true), -EBADF);
    std::size_t polls = sys.polled.size();
    // Close signals the device's waker, so the first wait after it returns pwWoken. Neither wait
    // polls the device.
    EXPECT_EQ(device.Wait(sio::pwReadable, 0), unsigned(sio::pwWoken));  // the close's own wake
    EXPECT_EQ(device.Wait(sio::pwReadable, 0), 0u);
    ASSERT_EQ(sys.polled.size(), polls + 2);
    EXPECT_FALSE(sys.PolledDevice(polls));
    EXPECT_FALSE(sys.PolledDevice(polls + 1));
}

TEST_F(PosixDeviceMock, CloseReportsAFailedClose) {
    TSioPosixDevice device = OpenDevice();
    sys.fail[FakeSys::opClose] = {ENOSPC};
    // Any other close failure comes back as a negative errno, yet the device is still closed.
    EXPECT_EQ(device.Close(), -ENOSPC);
    EXPECT_FALSE(device.IsOpen());
}

TEST_F(PosixDeviceMock, MovedDeviceKeepsTheDescriptor) {
    TSioPosixDevice first = OpenDevice();
    TSioPosixDevice second = std::move(first);
    EXPECT_FALSE(first.IsOpen());
    EXPECT_EQ(second.Handle(), FakeSys::kDevice);
    // The moved-from device holds no descriptor, so its Close does nothing.
    EXPECT_EQ(first.Close(), 0);
    EXPECT_EQ(sys.Count("close"), 0);
    // Assigning an empty device closes the descriptor the target held.
    second = TSioPosixDevice();
    EXPECT_EQ(sys.Count("close"), 1);
    EXPECT_TRUE(sys.openFds.empty());
}

TEST_F(PosixDeviceMock, ModemLinesWithoutSupportReadClearAndSetWithoutError) {
    TSioPosixDevice device = OpenDevice();
    // The driver answers TIOCMGET with ENOTTY. The status reads as 0, and setters and line errors
    // succeed doing nothing.
    EXPECT_EQ(device.ModemStatus(), 0);
    EXPECT_EQ(device.ModemStatus(), 0);  // read on every dispatching pass: the driver is asked once
    EXPECT_EQ(sys.Count("TIOCMGET"), 1);
    EXPECT_EQ(device.SetDtr(true), 0);
    EXPECT_EQ(device.SetRts(false), 0);
    EXPECT_EQ(device.SetBreak(true), 0);
    EXPECT_EQ(device.TakeLineErrors(), 0u);
}

TEST_F(PosixDeviceMock, ModemLinesOfAUart) {
    sys.hasModemLines = true;
    TSioPosixDevice device = OpenDevice();
    sys.modemLines = TIOCM_CTS | TIOCM_CD;
    // TIOCM bits are translated into the device's own flags: CTS to kCts, CD to kDcd, DSR to kDsr
    // and RI to kRi.
    EXPECT_EQ(device.ModemStatus(), TSioPosixDevice::kCts | TSioPosixDevice::kDcd);
    sys.modemLines = TIOCM_DSR | TIOCM_RI;
    EXPECT_EQ(device.ModemStatus(), TSioPosixDevice::kDsr | TSioPosixDevice::kRi);
    sys.ioctlFail[TIOCMGET] = {EIO};  // a real failure is reported, and the lines stay readable
    // The EIO comes back as -162. The next call asks the driver again and gets the lines.
    EXPECT_EQ(device.ModemStatus(), -162);
    EXPECT_EQ(device.ModemStatus(), TSioPosixDevice::kDsr | TSioPosixDevice::kRi);

    sys.modemLines = 0;
    EXPECT_EQ(device.SetDtr(true), 0);
    EXPECT_EQ(device.SetRts(true), 0);
    // Raising a line goes through TIOCMBIS and dropping it through TIOCMBIC, each touching only
    // its own bit.
    EXPECT_EQ(sys.modemLines, TIOCM_DTR | TIOCM_RTS);
    EXPECT_EQ(device.SetDtr(false), 0);
    EXPECT_EQ(sys.modemLines, TIOCM_RTS);

    sys.ioctlFail[TIOCMBIS] = {EIO};
    EXPECT_EQ(device.SetRts(true), -162);
}

TEST_F(PosixDeviceMock, LineErrorsAreTheCountersThatGrewSinceTheLastLook) {
    sys.hasCounters = true;
    // The open takes these counters as its baseline, so the 7 framing errors already counted are
    // never reported.
    sys.counters.frame = 7;  // before the open: not ours
    TSioPosixDevice device = OpenDevice();
    EXPECT_EQ(device.TakeLineErrors(), 0u);
    sys.counters.frame = 8;
    sys.counters.overrun = 1;
    sys.counters.buf_overrun = 2;
    // Each counter that grew sets its flag: frame sets kFraming, overrun sets kOverrun and
    // buf_overrun sets kRxOverflow. The next call compares against these new values.
    EXPECT_EQ(device.TakeLineErrors(), TSioPosixDevice::kFraming | TSioPosixDevice::kOverrun | TSioPosixDevice::kRxOverflow);
    EXPECT_EQ(device.TakeLineErrors(), 0u);
    sys.counters.parity = 1;
    sys.counters.brk = 3;
    // parity sets kParity and brk sets kBreak.
    EXPECT_EQ(device.TakeLineErrors(), TSioPosixDevice::kParity | TSioPosixDevice::kBreak);
}

TEST_F(PosixDeviceMock, FlushChoosesTheQueue) {
    TSioPosixDevice device = OpenDevice();
    EXPECT_EQ(device.Flush(sio::TPosixQueue::Input), 0);
    EXPECT_EQ(device.Flush(sio::TPosixQueue::Output), 0);
    EXPECT_EQ(device.Flush(sio::TPosixQueue::Both), 0);
    // Input, Output and Both are passed to tcflush as TCIFLUSH, TCOFLUSH and TCIOFLUSH.
    EXPECT_THAT(sys.calls, testing::IsSupersetOf({"tcflush " + std::to_string(TCIFLUSH),
                                                  "tcflush " + std::to_string(TCOFLUSH),
                                                  "tcflush " + std::to_string(TCIOFLUSH)}));
}

TEST_F(PosixDeviceMock, LineSettingsBecomeTermiosFlags) {
    struct Case {
        sio::TPosixLineSettings settings;
        tcflag_t cflag;  // of CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS
        tcflag_t iflag;  // of IXON | IXOFF
        speed_t speed;
    };
    // Mark parity sets CMSPAR together with PARODD. Space parity sets CMSPAR without PARODD.
    const Case cases[] = {
        {{9600, 8, sio::ppNone, 1, false, false, false, 17, 19}, CS8, 0, B9600},
        {{19200, 7, sio::ppEven, 1, false, false, false, 17, 19}, CS7 | PARENB, 0, B19200},
        {{115200, 7, sio::ppOdd, 2, false, false, false, 17, 19}, CS7 | PARENB | PARODD | CSTOPB, 0, B115200},
        {{1200, 5, sio::ppMark, 2, false, false, false, 17, 19}, CS5 | PARENB | PARODD | CMSPAR | CSTOPB, 0, B1200},
        {{2400, 6, sio::ppSpace, 1, false, false, false, 17, 19}, CS6 | PARENB | CMSPAR, 0, B2400},
        {{57600, 8, sio::ppNone, 1, true, true, true, 0x11, 0x13}, CS8 | CRTSCTS, IXON | IXOFF, B57600},
        {{4000000, 8, sio::ppNone, 1, false, true, false, 'q', 's'}, CS8, IXON, B4000000},
    };
    const tcflag_t kCflags = CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS;
    TSioPosixDevice device = OpenDevice();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings.baud);
        ASSERT_EQ(device.SetLineSettings(c.settings), 0);
        EXPECT_EQ(sys.tty.c_cflag & kCflags, c.cflag);
        EXPECT_EQ(sys.tty.c_cflag & (CLOCAL | CREAD), tcflag_t(CLOCAL | CREAD));  // raw mode stays
        EXPECT_EQ(sys.tty.c_iflag & (IXON | IXOFF | IXANY), c.iflag);
        EXPECT_EQ(cfgetospeed(&sys.tty), c.speed);
        EXPECT_EQ(cfgetispeed(&sys.tty), c.speed);
        EXPECT_EQ(sys.tty.c_cc[VSTART], c.settings.xonChar);
        EXPECT_EQ(sys.tty.c_cc[VSTOP], c.settings.xoffChar);
        sio::TPosixLineSettings back;
        ASSERT_EQ(device.GetLineSettings(back), 0);
        // Reading the settings back gives exactly what was set, so the mapping goes both ways.
        EXPECT_EQ(back, c.settings);
    }
}

TEST_F(PosixDeviceMock, UnsupportedLineSettingsAreRefusedAndChangeNothing) {
    TSioPosixDevice device = OpenDevice();
    // Default settings are accepted. They give a known termios to compare against after the
    // refusals.
    ASSERT_EQ(device.SetLineSettings({}), 0);
    const termios before = sys.tty;
    sio::TPosixLineSettings bad[5] = {};
    bad[0].baud = 12345;   // termios names no such rate
    bad[1].baud = 0;       // would hang the line up
    bad[2].dataBits = 9;
    bad[3].stopBits = 3;
    bad[4].parity = static_cast<sio::TPosixParity>(7);
    // Each unsupported setting is refused with -EINVAL. The memcmp below shows nothing reached the
    // device before the refusal.
    for (const auto& settings : bad) EXPECT_EQ(device.SetLineSettings(settings), -EINVAL);
    EXPECT_EQ(std::memcmp(&before, &sys.tty, sizeof before), 0);

    sys.fail[FakeSys::opTcSetAttr] = {EIO};
    // A failed tcsetattr comes back as the engine's code for EIO.
    EXPECT_EQ(device.SetLineSettings({}), -162);
}

}  // namespace
