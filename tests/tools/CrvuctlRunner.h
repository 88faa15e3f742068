#pragma once
// Runs the built crvuctl in a working directory and collects what it says.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <grp.h>
#include <optional>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace crvu::test {

inline const char* const kCrvuctl = CRVU_BINARY_DIR "/tools/crvuctl";

struct CrvuctlOutcome {
    int exitCode = -1;
    std::string out;
    std::string err;
};

inline std::string ReadAll(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A user to run the program as (the tests run as root; some behaviour is a plain user's).
struct RunAs {
    uid_t uid;
    gid_t gid;
};

// stdout and stderr go to files in scratch (not to pipes, which could fill up and
// stall the program); scratch must not be the working directory itself. With user, the
// program runs as that user, with no supplementary groups, from a copy in scratch: the build
// folder may lie where that user cannot reach it (a clone under a private temporary folder).
inline CrvuctlOutcome RunCrvuctl(const std::filesystem::path& work, const std::filesystem::path& scratch,
                                 std::vector<std::string> arguments, std::optional<RunAs> user = std::nullopt) {
    const std::filesystem::path out = scratch / "stdout", err = scratch / "stderr";
    std::string program = kCrvuctl;
    if (user) {
        const std::filesystem::path copy = scratch / "crvuctl";
        std::filesystem::copy_file(kCrvuctl, copy, std::filesystem::copy_options::overwrite_existing);
        std::filesystem::permissions(copy, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                               std::filesystem::perms::group_exec |
                                               std::filesystem::perms::others_read |
                                               std::filesystem::perms::others_exec);
        program = copy.string();
    }
    pid_t pid = ::fork();
    if (pid == 0) {
        if (::chdir(work.c_str()) != 0) ::_exit(127);
        std::FILE* o = std::freopen(out.c_str(), "w", stdout);
        std::FILE* e = std::freopen(err.c_str(), "w", stderr);
        if (!o || !e) ::_exit(127);
        if (user && (::setgroups(0, nullptr) != 0 || ::setgid(user->gid) != 0 || ::setuid(user->uid) != 0))
            ::_exit(126);
        std::vector<char*> argv{program.data()};
        for (auto& a : arguments) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadAll(out), ReadAll(err)};
}

}  // namespace crvu::test
