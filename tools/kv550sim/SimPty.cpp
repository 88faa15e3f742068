#include "tools/kv550sim/SimPty.h"

#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace crvu::sim {
namespace {

[[noreturn]] void ThrowErrno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

SimPty SimPty::Open() {
    SimPty pty;
    pty.master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (pty.master_ < 0) ThrowErrno("cannot open a pseudo-terminal (posix_openpt)");
    char name[128] = {};
    if (::grantpt(pty.master_) != 0 || ::unlockpt(pty.master_) != 0 || ::ptsname_r(pty.master_, name, sizeof name) != 0)
        ThrowErrno("cannot unlock the pseudo-terminal");
    pty.slavePath_ = name;
    pty.slave_ = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (pty.slave_ < 0) ThrowErrno(std::string("cannot open ") + name);
    // A new slave is in cooked mode (echo, CR to LF); the settings belong to the terminal,
    // so the tool finds it raw even before it sets its own.
    termios raw{};
    if (::tcgetattr(pty.slave_, &raw) != 0) ThrowErrno(std::string("tcgetattr ") + name);
    ::cfmakeraw(&raw);
    raw.c_cflag |= CLOCAL | CREAD;
    if (::tcsetattr(pty.slave_, TCSANOW, &raw) != 0) ThrowErrno(std::string("tcsetattr ") + name);
    int flags = ::fcntl(pty.master_, F_GETFL);
    if (flags < 0 || ::fcntl(pty.master_, F_SETFL, flags | O_NONBLOCK) != 0) ThrowErrno("fcntl O_NONBLOCK");
    return pty;
}

SimPty::SimPty(SimPty&& other) noexcept
    : master_(std::exchange(other.master_, -1)),
      slave_(std::exchange(other.slave_, -1)),
      slavePath_(std::move(other.slavePath_)) {}

SimPty& SimPty::operator=(SimPty&& other) noexcept {
    if (this != &other) {
        Close();
        master_ = std::exchange(other.master_, -1);
        slave_ = std::exchange(other.slave_, -1);
        slavePath_ = std::move(other.slavePath_);
    }
    return *this;
}

void SimPty::Close() {
    // Never retry close on EINTR: the descriptor is gone either way.
    if (slave_ >= 0) ::close(slave_);
    if (master_ >= 0) ::close(master_);
    slave_ = master_ = -1;
}

void LinkPort(const std::filesystem::path& link, const std::string& target) {
    namespace fs = std::filesystem;
    std::error_code error;
    fs::create_directory(link.parent_path(), error);  // only Ports/: a mistyped --dir is an error
    if (error) throw std::runtime_error("cannot make folder " + link.parent_path().string() + ": " + error.message());
    auto status = fs::symlink_status(link, error);
    if (!error && fs::exists(status) && !fs::is_symlink(status))
        throw std::runtime_error(link.string() + " exists and is not a symbolic link; not replacing it");
    fs::path temporary = link;
    temporary += ".kv550sim-" + std::to_string(::getpid());
    fs::remove(temporary, error);
    fs::create_symlink(target, temporary, error);
    if (error) throw std::runtime_error("cannot link " + link.string() + ": " + error.message());
    // rename replaces a link in place, so the name never goes missing for a port scan.
    if (::rename(temporary.c_str(), link.c_str()) != 0) {
        int errnum = errno;
        fs::remove(temporary, error);
        throw std::runtime_error("cannot link " + link.string() + ": " + std::strerror(errnum));
    }
}

void UnlinkPort(const std::filesystem::path& link, const std::string& target) noexcept {
    std::error_code error;
    if (!std::filesystem::is_symlink(link, error)) return;
    if (std::filesystem::read_symlink(link, error) != target || error) return;
    std::filesystem::remove(link, error);
}

}  // namespace crvu::sim
