// The serial device on real pseudo-terminals: the test plays the unit on the master.
#include <poll.h>
#include <termios.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/TempDir.h"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "serial/SioPosixDevice.h"
#include "support/Pty.h"

namespace {

using crvu::test::Pty;
using sio::TSioPosixDevice;

// Reads until count bytes have come, waiting on the device between reads.
std::string ReadDevice(TSioPosixDevice& device, std::size_t count) {
    std::string got;
    while (got.size() < count) {
        char buffer[64];
        int n = device.Read(buffer, sizeof buffer);
        if (n > 0) {
            got.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (device.Wait(sio::pwReadable, 5000) == 0) break;  // time-out: give up
    }
    return got;
}

int OpenError(const std::string& path) {
    try {
        TSioPosixDevice::Open(path);
    } catch (const sio::ESioPosixError& e) {
        return e.EngineCode();
    }
    return 0;
}

using crvu::test::TempDir;

TEST(PosixDevicePty, BytesGoBothWaysUntranslated) {
    Pty pty;
    TempDir dir;
    TSioPosixDevice device = TSioPosixDevice::Open(pty.LinkAsCom(dir.path(), 3));

    pty.Send(std::string_view("OK\r\n\x00\xff", 6));
    EXPECT_EQ(ReadDevice(device, 6), std::string("OK\r\n\x00\xff", 6));

    const std::string line = "D1F40\r";
    EXPECT_EQ(device.Write(line.data(), line.size()), static_cast<int>(line.size()));
    EXPECT_EQ(pty.Receive(line.size()), line);

    termios mode{};
    ASSERT_EQ(::tcgetattr(pty.MasterFd(), &mode), 0);
    EXPECT_EQ(mode.c_lflag & (ECHO | ICANON), 0u);
}

TEST(PosixDevicePty, LineSettingsOfAPseudoTerminal) {
    Pty pty;
    TSioPosixDevice device = TSioPosixDevice::Open(pty.SlavePath());
    sio::TPosixLineSettings settings;
    settings.baud = 19200;
    settings.xonXoffOutput = true;
    ASSERT_EQ(device.SetLineSettings(settings), 0);
    sio::TPosixLineSettings back;
    ASSERT_EQ(device.GetLineSettings(back), 0);
    EXPECT_EQ(back.baud, 19200u);
    EXPECT_TRUE(back.xonXoffOutput);

    // a pseudo-terminal has no modem lines, no break and no error counters: none of that fails
    EXPECT_EQ(device.ModemStatus(), 0);
    EXPECT_EQ(device.SetDtr(true), 0);
    EXPECT_EQ(device.SetRts(true), 0);
    EXPECT_EQ(device.SetBreak(false), 0);
    EXPECT_EQ(device.TakeLineErrors(), 0u);
    EXPECT_EQ(device.OutputQueued(), 0);
    EXPECT_EQ(device.Flush(sio::TPosixQueue::Both), 0);
}

TEST(PosixDevicePty, InputQueuedCountsArrivedBytes) {
    Pty pty;
    TSioPosixDevice device = TSioPosixDevice::Open(pty.SlavePath());
    pty.Send("abc");
    ASSERT_NE(device.Wait(sio::pwReadable, 5000) & sio::pwReadable, 0u);
    // the line discipline may still be moving bytes: wait until all three are counted
    int queued = 0;
    for (int tries = 0; (queued = device.InputQueued()) < 3 && tries < 1000; ++tries)
        device.Wait(sio::pwReadable, 50);
    EXPECT_EQ(queued, 3);
    EXPECT_EQ(device.Flush(sio::TPosixQueue::Input), 0);
    EXPECT_EQ(device.InputQueued(), 0);
}

TEST(PosixDevicePty, APortInUseIsRefusedUntilReleased) {
    Pty pty;
    {
        TSioPosixDevice first = TSioPosixDevice::Open(pty.SlavePath());
        EXPECT_EQ(OpenError(pty.SlavePath()), 5);  // root passes TIOCEXCL; the flock stops it
    }
    EXPECT_EQ(OpenError(pty.SlavePath()), 0);
}

TEST(PosixDevicePty, AMissingPortIsNumberTwo) {
    TempDir dir;
    EXPECT_EQ(OpenError((dir.path() / "Ports" / "COM9").string()), 2);

    auto link = [&] {
        Pty pty;
        return pty.LinkAsCom(dir.path(), 4);
    }();  // the pseudo-terminal is gone: its link dangles
    EXPECT_EQ(OpenError(link.string()), 2);
}

TEST(PosixDevicePty, AFileIsNoSerialDevice) {
    TempDir dir;
    std::string path = (dir.path() / "plain").string();
    std::fclose(std::fopen(path.c_str(), "w"));
    try {
        TSioPosixDevice::Open(path);
        FAIL() << "opened";
    } catch (const sio::ESioPosixError& e) {
        EXPECT_EQ(e.Errno(), ENOTTY);
        EXPECT_THAT(e.what(), testing::HasSubstr("not a serial device"));
    }
}

TEST(PosixDevicePty, HangUpEndsTheWaitWithoutSpinning) {
    Pty pty;
    TSioPosixDevice device = TSioPosixDevice::Open(pty.SlavePath());
    pty.CloseMaster();

    EXPECT_NE(device.Wait(sio::pwReadable, 5000) & sio::pwHangUp, 0u);
    EXPECT_TRUE(device.HungUp());
    // The device now reports POLLHUP on every poll; a wait that still watched it would
    // return at once with it. It waits out its time-out instead.
    EXPECT_EQ(device.Wait(sio::pwReadable, 20), 0u);
    char buffer[8];
    EXPECT_EQ(device.Read(buffer, sizeof buffer), 0);
    EXPECT_LT(device.Write("x", 1), 0);
    EXPECT_EQ(device.Close(), 0);
}

TEST(PosixDevicePty, WakeFromAnotherThreadEndsTheWait) {
    Pty pty;
    TSioPosixDevice device = TSioPosixDevice::Open(pty.SlavePath());
    std::thread waker([&] { device.Wake(); });
    EXPECT_EQ(device.Wait(sio::pwReadable, -1), unsigned(sio::pwWoken));
    waker.join();
}

// The system's calls, telling the test when a thread is about to block in poll.
class PollSignal : public sio::SysCalls {
public:
    int Poll(pollfd* fds, unsigned long count, int timeout_ms) override {
        {
            std::lock_guard lock(mutex_);
            ++entered_;
        }
        changed_.notify_all();
        return SysCalls::Poll(fds, count, timeout_ms);
    }
    void AwaitPolls(int count) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return entered_ >= count; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int entered_ = 0;
};

TEST(PosixDevicePty, CloseFromAnotherThreadEndsEveryWait) {
    Pty pty;
    PollSignal calls;
    TSioPosixDevice device = TSioPosixDevice::Open(pty.SlavePath(), calls);
    sio::TSioEventFd flush;
    unsigned reading = 99, writing = 99;
    std::thread reader([&] { reading = device.Wait(sio::pwReadable, -1); });
    std::thread writer([&] { writing = device.Wait(0, -1, flush); });  // only a hang-up
    calls.AwaitPolls(2);  // an eventfd signalled before poll blocks still ends it
    EXPECT_EQ(device.Close(), 0);
    reader.join();
    writer.join();
    EXPECT_EQ(reading & (sio::pwReadable | sio::pwHangUp), 0u);
    EXPECT_EQ(writing, 0u);
    EXPECT_FALSE(device.IsOpen());
    EXPECT_EQ(OpenError(pty.SlavePath()), 0);  // released: the port opens again
}

TEST(PosixDevicePty, CallsRacingACloseFailCleanly) {
    Pty pty;
    TSioPosixDevice device = TSioPosixDevice::Open(pty.SlavePath());
    std::atomic<int> calls{0};
    int lastRead = 0, lastWrite = 0;
    std::thread reader([&] {
        char buffer[16];
        while ((lastRead = device.Read(buffer, sizeof buffer)) >= 0) ++calls;
    });
    std::thread writer([&] {
        while ((lastWrite = device.Write("x", 1)) >= 0) ++calls;
    });
    while (calls.load() < 100) std::this_thread::yield();
    EXPECT_EQ(device.Close(), 0);
    reader.join();
    writer.join();
    EXPECT_EQ(lastRead, -EBADF);  // never a call on a descriptor number that may be reused
    EXPECT_EQ(lastWrite, -EBADF);
}

}  // namespace
