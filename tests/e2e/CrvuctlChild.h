#pragma once
// The built crvuctl started in the background, for what a test does while it runs
// (an interrupt) and for what it cost (its resource usage).
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tools/CrvuctlRunner.h"

namespace crvu::test {

class CrvuctlChild {
public:
    // stdout and stderr go to files in scratch, as RunCrvuctl does.
    CrvuctlChild(const std::filesystem::path& work, const std::filesystem::path& scratch,
                 std::vector<std::string> arguments)
        : out_(scratch / "stdout"), err_(scratch / "stderr") {
        // What an earlier run said must not pass for this one's.
        std::filesystem::remove(out_);
        std::filesystem::remove(err_);
        pid_ = ::fork();
        if (pid_ == 0) {
            if (::chdir(work.c_str()) != 0) ::_exit(127);
            if (!std::freopen(out_.c_str(), "w", stdout) || !std::freopen(err_.c_str(), "w", stderr)) ::_exit(127);
            std::vector<char*> argv{const_cast<char*>(kCrvuctl)};
            for (auto& a : arguments) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(kCrvuctl, argv.data());
            ::_exit(127);
        }
        pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    }
    CrvuctlChild(const CrvuctlChild&) = delete;
    CrvuctlChild& operator=(const CrvuctlChild&) = delete;
    ~CrvuctlChild() {
        if (!ended_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (pidfd_ >= 0) ::close(pidfd_);
    }

    void Signal(int signal) const { ::kill(pid_, signal); }

    // Waits until its standard error holds text (true) or timeout_ms pass or it ends.
    bool WaitForErr(const std::string& text, int timeout_ms) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (ReadAll(err_).find(text) == std::string::npos) {
            // Nothing to wait on but the file: look again shortly, or stop when it ended.
            pollfd p{pidfd_, POLLIN, 0};
            if (std::chrono::steady_clock::now() >= deadline || ::poll(&p, 1, 5) > 0) return false;
        }
        return true;
    }

    struct Ended {
        CrvuctlOutcome outcome;
        rusage usage{};
        bool inTime = false;  // it ended within the time given
    };
    // Waits for its end (killing it when timeout_ms pass) and collects what it said and cost.
    Ended Wait(int timeout_ms) {
        Ended ended;
        pollfd p{pidfd_, POLLIN, 0};
        ended.inTime = ::poll(&p, 1, timeout_ms) > 0;
        if (!ended.inTime) ::kill(pid_, SIGKILL);
        int status = 0;
        ::wait4(pid_, &status, 0, &ended.usage);
        ended_ = true;
        ended.outcome = {WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadAll(out_), ReadAll(err_)};
        return ended;
    }

private:
    std::filesystem::path out_, err_;
    pid_t pid_ = -1;
    int pidfd_ = -1;
    bool ended_ = false;
};

}  // namespace crvu::test
