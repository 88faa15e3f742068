#pragma once
// A POSIX dispatcher on a pseudo-terminal, with the test thread in the role of the component's
// user-interface thread: it owns the notification queue and its window, and pumps them while
// it waits for a condition (with a time-out, never a sleep). The test plays the unit on the
// pty's master.
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "serial/SioDispatch.h"
#include "serial/SioNotify.h"
#include "serial/SioPosix.h"
#include "support/Pty.h"

namespace sio::test {

struct TNote {
    std::uint32_t Msg;
    std::uint32_t First;
    std::uint32_t Second;
};

// The real system calls, except that writes to one descriptor (the port) can be held back:
// while no allowance is left they fail with EAGAIN and a poll does not report the port
// writable, as a device whose transmitter is busy. Every write attempt's size is recorded.
class TGatedSys : public SysCalls {
public:
    std::atomic<int> GatedFd{-1};
    std::atomic<long> Allowance{-1};  // bytes the port takes before EAGAIN; -1: no limit

    long Write(int fd, const void* buffer, std::size_t count) override {
        if (fd != GatedFd.load()) return SysCalls::Write(fd, buffer, count);
        Record(count);
        const long allowed = Allowance.load();
        if (allowed == 0) {
            errno = EAGAIN;
            return -1;
        }
        const std::size_t n = allowed < 0 ? count : std::min<std::size_t>(count, static_cast<std::size_t>(allowed));
        const long written = SysCalls::Write(fd, buffer, n);
        if (written > 0 && allowed > 0) Allowance.fetch_sub(written);
        return written;
    }
    int Poll(pollfd* fds, unsigned long count, int timeout_ms) override {
        std::vector<short> asked(count);
        for (unsigned long i = 0; i < count; ++i) {
            asked[i] = fds[i].events;
            if (fds[i].fd == GatedFd.load() && Allowance.load() == 0) fds[i].events &= ~POLLOUT;
        }
        const int rc = SysCalls::Poll(fds, count, timeout_ms);
        for (unsigned long i = 0; i < count; ++i) fds[i].events = asked[i];
        return rc;
    }
    std::vector<std::size_t> WriteSizes() {
        std::lock_guard lock(Mutex_);
        return Sizes_;
    }

private:
    void Record(std::size_t count) {
        std::lock_guard lock(Mutex_);
        Sizes_.push_back(count);
    }
    std::mutex Mutex_;
    std::vector<std::size_t> Sizes_;
};

class TDispatcherHarness {
public:
    explicit TDispatcherHarness(SysCalls& sys = SysCalls::System())
        : Window(Queue, [this](std::uint32_t msg, std::uint32_t first, std::uint32_t second) {
              Notes.push_back({msg, first, second});
              if (OnNote) OnNote(msg, first, second);
              if (msg == MsgTriggerAvail && ReadAnnounced) {
                  std::uint8_t c;
                  for (std::uint32_t i = 0; i < first && D.GetChar(c) == 0; ++i)
                      Received.push_back(static_cast<char>(c));
              }
          }),
          D(nullptr, sys) {}

    // Opens the slave at 19200 8N1 with the given output ring, registers the window and sets
    // the avail threshold to 1.
    int Open(std::uint32_t outSize = 4096) {
        const int r = D.InitPort(Line.SlavePath(), 19200, 0, 8, 1, 4096, outSize, ipAssertDtr | ipAssertRts);
        if (r != 0) return r;
        D.SetDeviceName("COM7");
        D.RegisterWndTriggerHandler(Window.Ref());
        D.UpdateHandlerFlags(fuEnablePort);
        D.ChangeLengthTrigger(1);
        return 0;
    }

    bool WaitFor(const std::function<bool()>& done, std::uint32_t timeout_ms = 10000) {
        return WaitPumping(done, timeout_ms);
    }
    std::size_t Count(std::uint32_t msg) const {
        std::size_t n = 0;
        for (const TNote& note : Notes) n += note.Msg == msg;
        return n;
    }

    crvu::test::Pty Line;
    TSioNotifyQueue Queue;
    std::vector<TNote> Notes;
    std::string Received;      // what the avail handler read
    bool ReadAnnounced = true;  // the avail handler reads every announced byte
    std::function<void(std::uint32_t, std::uint32_t, std::uint32_t)> OnNote;
    TSioNotifyWindow Window;
    TSioPosixDispatcher D;     // last: closed before the window and queue go
};

inline std::size_t CountEntries(const char* dir) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir)) ++n;
    return n;
}

inline std::size_t OpenDescriptors() { return CountEntries("/proc/self/fd"); }
inline std::size_t ProcessThreads() { return CountEntries("/proc/self/task"); }
// The count to compare with later: a sanitizer's runtime starts a thread of its own at the
// first thread the process makes, so one is made and ended before counting.
inline std::size_t ThreadBaseline() {
    std::thread([] {}).join();
    return ProcessThreads();
}

}  // namespace sio::test
