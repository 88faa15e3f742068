#pragma once
// A pseudo-terminal whose master plays the unit's end of the serial line in tests: the
// code under test opens the slave by its path (or through a Ports/COMn link), the test
// sends and receives on the master. Waits use poll with a time-out, never a sleep.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace crvu::test {

class Pty {
public:
    Pty() {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0) Fail("posix_openpt");
        char name[128] = {};
        if (::grantpt(master_) != 0 || ::unlockpt(master_) != 0 ||
            ::ptsname_r(master_, name, sizeof name) != 0) {
            int errnum = errno;
            ::close(master_);
            throw std::system_error(errnum, std::generic_category(), "pseudo-terminal slave");
        }
        slavePath_ = name;
        ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
    }
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;
    ~Pty() {
        CloseMaster();
        if (heldSlave_ >= 0) ::close(heldSlave_);
    }

    const std::string& SlavePath() const { return slavePath_; }
    int MasterFd() const { return master_; }

    // Links the slave as <dir>/Ports/COM<number> and returns the link's path.
    std::filesystem::path LinkAsCom(const std::filesystem::path& dir, int number) const {
        std::filesystem::create_directories(dir / "Ports");
        auto link = dir / "Ports" / ("COM" + std::to_string(number));
        std::filesystem::remove(link);
        std::filesystem::create_symlink(slavePath_, link);
        return link;
    }

    // Keeps a raw slave descriptor open, as a simulator does, so that the master does not
    // see a hang-up while the code under test has the port closed.
    void HoldSlaveOpen() {
        if (heldSlave_ >= 0) return;
        heldSlave_ = ::open(slavePath_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (heldSlave_ < 0) Fail("open slave");
        termios raw{};
        ::tcgetattr(heldSlave_, &raw);
        ::cfmakeraw(&raw);
        ::tcsetattr(heldSlave_, TCSANOW, &raw);
    }

    // Sends the bytes from the unit's end; throws when they cannot all go within timeout_ms.
    void Send(std::string_view bytes, int timeout_ms = 2000) {
        auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
        while (!bytes.empty()) {
            ssize_t n = ::write(master_, bytes.data(), bytes.size());
            if (n > 0) {
                bytes.remove_prefix(static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EINTR) Fail("write master");
            if (!PollFor(POLLOUT, deadline)) throw std::runtime_error("pty: send timed out");
        }
    }

    // Receives until count bytes have come, the time-out passes or the slave side is gone;
    // returns what came.
    std::string Receive(std::size_t count, int timeout_ms = 2000) {
        auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
        std::string got;
        while (got.size() < count) {
            char buffer[512];
            std::size_t want = count - got.size() < sizeof buffer ? count - got.size() : sizeof buffer;
            ssize_t n = ::read(master_, buffer, want);
            if (n > 0) {
                got.append(buffer, static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n == 0 || errno != EAGAIN) break;  // EIO: no slave open any more
            if (!PollFor(POLLIN, deadline)) break;
        }
        return got;
    }

    // The unit goes away: the slave sees a hang-up and its path disappears.
    void CloseMaster() {
        if (master_ >= 0) ::close(master_);
        master_ = -1;
    }

private:
    using Clock = std::chrono::steady_clock;

    bool PollFor(short events, Clock::time_point deadline) {
        for (;;) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return false;
            pollfd p{master_, events, 0};
            int rc = ::poll(&p, 1, static_cast<int>(left));
            if (rc > 0) return true;
            if (rc < 0 && errno != EINTR) return false;
        }
    }

    [[noreturn]] static void Fail(const char* what) {
        throw std::system_error(errno, std::generic_category(), std::string("pty: ") + what);
    }

    int master_ = -1;
    int heldSlave_ = -1;
    std::string slavePath_;
};

}  // namespace crvu::test
