#pragma once
// The built kv550sim run as a child process, and the tool's end of its port.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace crvu::test {

inline const char* const kKv550sim = CRVU_BINARY_DIR "/tools/kv550sim/kv550sim";

using SteadyClock = std::chrono::steady_clock;

// Milliseconds left until deadline, at least 0.
inline int MsLeft(SteadyClock::time_point deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

class SimProcess {
public:
    // Starts kv550sim in work with the arguments; its standard error goes to errPath.
    SimProcess(const std::filesystem::path& work, std::vector<std::string> arguments,
               const std::filesystem::path& errPath) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (err < 0 || ::dup2(err, STDERR_FILENO) < 0 || ::chdir(work.c_str()) != 0) ::_exit(127);
            std::vector<char*> argv{const_cast<char*>(kKv550sim)};
            for (auto& a : arguments) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(kKv550sim, argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        out_ = out[0];
        pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    }
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;
    ~SimProcess() {
        if (pid_ > 0 && status_ < 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(out_);
        if (pidfd_ >= 0) ::close(pidfd_);
    }

    // The next line on its standard output, without the line end; empty when none came in time.
    std::string ReadLine(int timeout_ms = 5000) {
        auto deadline = SteadyClock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            auto end = stdout_.find('\n');
            if (end != std::string::npos) {
                std::string line = stdout_.substr(0, end);
                stdout_.erase(0, end + 1);
                return line;
            }
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, MsLeft(deadline)) <= 0) return {};
            char buffer[256];
            ssize_t n = ::read(out_, buffer, sizeof buffer);
            if (n <= 0) return {};
            stdout_.append(buffer, static_cast<std::size_t>(n));
        }
    }

    void Signal(int signal) { ::kill(pid_, signal); }

    // Its exit status once it has ended within the time, -1 otherwise (or killed by a signal).
    int Wait(int timeout_ms = 5000) {
        if (status_ >= 0) return status_;
        pollfd p{pidfd_, POLLIN, 0};
        if (pidfd_ >= 0 && ::poll(&p, 1, timeout_ms) <= 0) return -1;
        int status = 0;
        if (::waitpid(pid_, &status, 0) != pid_) return -1;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return status_;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    int pidfd_ = -1;
    int status_ = -1;
    std::string stdout_;
};

// The tool's end: the port opened raw through its Ports/COMn link.
class ToolPort {
public:
    explicit ToolPort(const std::filesystem::path& path) {
        fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "open " + path.string());
        termios raw{};
        ::tcgetattr(fd_, &raw);
        ::cfmakeraw(&raw);
        ::tcsetattr(fd_, TCSANOW, &raw);
    }
    ToolPort(const ToolPort&) = delete;
    ToolPort& operator=(const ToolPort&) = delete;
    ~ToolPort() { ::close(fd_); }

    void Send(std::string_view bytes) {
        while (!bytes.empty()) {
            ssize_t n = ::write(fd_, bytes.data(), bytes.size());
            if (n > 0) bytes.remove_prefix(static_cast<std::size_t>(n));
            else if (errno != EINTR && errno != EAGAIN) throw std::system_error(errno, std::generic_category(), "write");
        }
    }

    // Receives until the text ends with suffix, the time passes or the line hangs up.
    std::string ReceiveUntil(std::string_view suffix, int timeout_ms = 3000) {
        auto deadline = SteadyClock::now() + std::chrono::milliseconds(timeout_ms);
        std::string got;
        while (got.size() < suffix.size() || got.compare(got.size() - suffix.size(), suffix.size(), suffix) != 0) {
            char c;
            ssize_t n = ::read(fd_, &c, 1);
            if (n == 1) {
                got.push_back(c);
                continue;
            }
            if (n == 0 || (errno != EAGAIN && errno != EINTR)) break;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, MsLeft(deadline)) <= 0) break;
            if (p.revents & (POLLHUP | POLLERR)) hungUp_ = true;
        }
        return got;
    }

    // Sends text + CR and returns the answer up to and including answerEnd.
    std::string Ask(const std::string& text, std::string_view answerEnd = "OK", int timeout_ms = 3000) {
        Send(text + "\r");
        return ReceiveUntil(answerEnd, timeout_ms);
    }

    // True once the far end has hung up, waiting up to the time.
    bool WaitHangUp(int timeout_ms) {
        auto deadline = SteadyClock::now() + std::chrono::milliseconds(timeout_ms);
        while (!hungUp_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, MsLeft(deadline)) <= 0) return false;
            if (p.revents & (POLLHUP | POLLERR)) return hungUp_ = true;
            char buffer[64];
            if (::read(fd_, buffer, sizeof buffer) == 0) return hungUp_ = true;
        }
        return true;
    }

private:
    int fd_ = -1;
    bool hungUp_ = false;
};

}  // namespace crvu::test
