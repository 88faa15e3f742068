#include "core/AtomicFile.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <random>
#include <string_view>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace crvu {

OutputFileError::OutputFileError(const std::string& path, int errnum)
    : OutputFileError(path, errnum, std::strerror(errnum)) {}

OutputFileError::OutputFileError(const std::string& path, int errnum, const std::string& reason)
    : std::runtime_error("Cannot write file \"" + path + "\": " + reason), path_(path), errnum_(errnum) {}

int FileSystemCalls::open(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
ssize_t FileSystemCalls::read(int fd, void* data, std::size_t size) { return ::read(fd, data, size); }
ssize_t FileSystemCalls::write(int fd, const void* data, std::size_t size) { return ::write(fd, data, size); }
int FileSystemCalls::fsync(int fd) { return ::fsync(fd); }
int FileSystemCalls::close(int fd) { return ::close(fd); }
int FileSystemCalls::rename(const char* from, const char* to) { return ::rename(from, to); }
int FileSystemCalls::unlink(const char* path) { return ::unlink(path); }

FileSystemCalls& SystemFileCalls() {
    static FileSystemCalls calls;
    return calls;
}

namespace {

const char* const kFolderReason = "it is a folder, not a file";
const char* const kNotAFileReason = "it is a device or special file, not a regular file";

void WriteAll(int fd, const char* data, std::size_t size, const std::string& display, FileSystemCalls& sys) {
    while (size > 0) {
        ssize_t n = sys.write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw OutputFileError(display, errno);
        }
        if (n == 0) throw OutputFileError(display, EIO);  // no progress and no reason: do not spin
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

// Where the text goes: a temporary file renamed into place, or straight into the target.
class Sink {
public:
    virtual ~Sink() = default;
    virtual void Write(const char* data, std::size_t size) = 0;
    virtual void Commit() = 0;
    virtual void CopyFrom(const std::string& path) = 0;
};

// A replaced symbolic link would lose the file it points to; write through it instead.
std::string ResolveTarget(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    char* real = ::realpath(path.c_str(), nullptr);
    if (!real) return path;  // a dangling link: the rename replaces the link itself
    std::string resolved(real);
    std::free(real);
    return resolved;
}

std::string RandomSuffix() {
    static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    thread_local std::mt19937 gen{std::random_device{}()};
    std::uniform_int_distribution<std::size_t> pick(0, sizeof kChars - 2);
    std::string s(6, ' ');
    for (char& c : s) c = kChars[pick(gen)];
    return s;
}

// The temporary file beside the target. Until it is committed, destruction closes
// and removes it, so every failure path leaves the folder as it was.
class TempFile : public Sink {
public:
    TempFile(const std::string& displayPath, const std::string& target, FileSystemCalls& sys)
        : display_(displayPath), target_(target), sys_(sys) {
        std::size_t slash = target.rfind('/');
        std::string folder = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
        std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
        // The temporary name must stay a legal name when the target's name is near the limit.
        constexpr std::size_t kAdded = std::char_traits<char>::length("..tmp-XXXXXX");
        if (base.size() + kAdded > NAME_MAX) base.resize(NAME_MAX - kAdded);
        for (int attempt = 0;; ++attempt) {
            name_ = folder + "." + base + ".tmp-" + RandomSuffix();
            // 0666 lets the umask decide, as for any newly created file.
            fd_ = sys_.open(name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd_ >= 0) break;
            if (errno == EINTR || (errno == EEXIST && attempt < 100)) continue;
            Fail();
        }
        struct stat st {};
        if (::stat(target_.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            ::fchmod(fd_, st.st_mode & 07777) != 0) {
            int err = errno;
            sys_.close(fd_);  // no destructor runs for a half-built object
            sys_.unlink(name_.c_str());
            throw OutputFileError(display_, err);
        }
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile() {
        if (fd_ >= 0) sys_.close(fd_);
        if (!committed_) sys_.unlink(name_.c_str());
    }

    void Write(const char* data, std::size_t size) override { WriteAll(fd_, data, size, display_, sys_); }

    void Commit() override {
        if (sys_.fsync(fd_) != 0) Fail();
        int fd = fd_;
        fd_ = -1;
        // Don't retry close on EINTR: the descriptor is gone either way; an error
        // here (a network file system) means the data may not have been written.
        if (sys_.close(fd) != 0 && errno != EINTR) Fail();
        // The target may have become something else since it was looked at: never
        // rename over anything but a file or a link.
        struct stat st {};
        if (::lstat(target_.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode))
            throw OutputFileError(display_, 0, S_ISDIR(st.st_mode) ? kFolderReason : kNotAFileReason);
        if (sys_.rename(name_.c_str(), target_.c_str()) != 0) Fail();
        committed_ = true;
        SyncFolder();
    }

    // Starts the file with the bytes of an existing one; a missing one gives nothing.
    void CopyFrom(const std::string& path) override {
        int in = sys_.open(path.c_str(), O_RDONLY | O_CLOEXEC, 0);
        if (in < 0) {
            if (errno == ENOENT) return;
            Fail();
        }
        char buffer[65536];
        for (;;) {
            ssize_t n = sys_.read(in, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                int err = n < 0 ? errno : 0;
                sys_.close(in);
                if (err) Fail(err);
                return;
            }
            try {
                Write(buffer, static_cast<std::size_t>(n));
            } catch (...) {
                sys_.close(in);
                throw;
            }
        }
    }

private:
    [[noreturn]] void Fail(int errnum = 0) { throw OutputFileError(display_, errnum ? errnum : errno); }

    // Makes the rename itself durable. The new file is complete whatever happens here.
    void SyncFolder() {
        std::size_t slash = target_.rfind('/');
        std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : target_.substr(0, slash);
        int dfd = sys_.open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
        if (dfd < 0) return;
        sys_.fsync(dfd);
        sys_.close(dfd);
    }

    std::string display_;
    std::string target_;
    FileSystemCalls& sys_;
    std::string name_;
    int fd_ = -1;
    bool committed_ = false;
};

// A pipe, a terminal or the null device: there is no file to replace, and renaming a
// file over it would take the device's name away (for /dev/null, from the whole system).
class ThroughFile : public Sink {
public:
    ThroughFile(const std::string& displayPath, int fd, FileSystemCalls& sys)
        : display_(displayPath), fd_(fd), sys_(sys) {}
    ThroughFile(const ThroughFile&) = delete;
    ThroughFile& operator=(const ThroughFile&) = delete;
    ~ThroughFile() override {
        if (fd_ >= 0) sys_.close(fd_);
    }
    void Write(const char* data, std::size_t size) override { WriteAll(fd_, data, size, display_, sys_); }
    void Commit() override {
        int fd = fd_;
        fd_ = -1;
        if (sys_.close(fd) != 0 && errno != EINTR) throw OutputFileError(display_, errno);
    }
    // What came before in a pipe or on a terminal is gone: there is nothing to copy.
    void CopyFrom(const std::string&) override {}

private:
    std::string display_;
    int fd_;
    FileSystemCalls& sys_;
};

// A device is told apart before it is opened: opening some devices acts (a watchdog
// starts counting, a tape rewinds), so only the null device and terminals are opened.
bool IsNullDevice(const struct stat& st) { return S_ISCHR(st.st_mode) && st.st_rdev == makedev(1, 3); }

bool IsTerminalDevice(const struct stat& st) {
    if (!S_ISCHR(st.st_mode)) return false;
    const unsigned major = ::major(st.st_rdev);
    if (major >= 136 && major <= 143) return true;  // pseudo-terminal slaves, which sysfs does not list
    const std::string link = "/sys/dev/char/" + std::to_string(major) + ":" + std::to_string(::minor(st.st_rdev)) +
                             "/subsystem";
    char target[PATH_MAX];
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) return false;
    const std::string_view subsystem(target, static_cast<std::size_t>(n));
    return subsystem.size() >= 4 && subsystem.substr(subsystem.size() - 4) == "/tty";
}

// Opens path as a pipe, terminal or null device to write through; throws for every
// other kind of thing that is not a regular file.
std::unique_ptr<Sink> OpenThrough(const std::string& path, const struct stat& st, FileSystemCalls& sys) {
    if (S_ISDIR(st.st_mode)) throw OutputFileError(path, EISDIR, kFolderReason);
    if (!S_ISFIFO(st.st_mode) && !IsNullDevice(st) && !IsTerminalDevice(st))
        throw OutputFileError(path, 0, kNotAFileReason);
    // Non-blocking, so that a pipe without a reader is an error and not a wait for ever.
    int fd;
    do {
        fd = sys.open(path.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC, 0);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        if (errno == ENXIO && S_ISFIFO(st.st_mode))
            throw OutputFileError(path, ENXIO, "it is a pipe that no program reads");
        throw OutputFileError(path, errno);
    }
    // Written as any output is: a full pipe waits for its reader.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return std::make_unique<ThroughFile>(path, fd, sys);
}

std::unique_ptr<Sink> OpenSink(const std::string& path, FileSystemCalls& sys) {
    if (path.empty()) throw OutputFileError(path, ENOENT);
    if (path.back() == '/') throw OutputFileError(path, EISDIR, kFolderReason);
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return OpenThrough(path, st, sys);
    return std::make_unique<TempFile>(path, ResolveTarget(path), sys);
}

}  // namespace

class AtomicFileWriter::Impl {
public:
    std::unique_ptr<Sink> sink;
};

AtomicFileWriter::AtomicFileWriter(const std::string& path, Mode mode, FileSystemCalls& sys)
    : impl_(std::make_unique<Impl>()) {
    impl_->sink = OpenSink(path, sys);
    if (mode == Mode::Append) impl_->sink->CopyFrom(ResolveTarget(path));
}

AtomicFileWriter::~AtomicFileWriter() = default;

void AtomicFileWriter::write(std::string_view text) { impl_->sink->Write(text.data(), text.size()); }

void AtomicFileWriter::commit() { impl_->sink->Commit(); }

void WriteToDescriptor(int fd, std::string_view text, const std::string& name, FileSystemCalls& sys) {
    WriteAll(fd, text.data(), text.size(), name, sys);
}

void WriteTextLines(const std::string& path, const std::vector<std::string>& lines, FileSystemCalls& sys) {
    std::unique_ptr<Sink> sink = OpenSink(path, sys);
    Sink& file = *sink;
    constexpr std::size_t kChunk = 1 << 18;
    std::string buffer;
    buffer.reserve(kChunk);
    for (const std::string& line : lines) {
        if (buffer.size() + line.size() + 2 > kChunk && !buffer.empty()) {
            file.Write(buffer.data(), buffer.size());
            buffer.clear();
        }
        if (line.size() + 2 > kChunk) {
            file.Write(line.data(), line.size());
            file.Write("\r\n", 2);
            continue;
        }
        buffer += line;
        buffer += "\r\n";
    }
    file.Write(buffer.data(), buffer.size());
    file.Commit();
}

void WriteTextFile(const std::string& path, std::string_view text, FileSystemCalls& sys) {
    AtomicFileWriter file(path, AtomicFileWriter::Mode::Replace, sys);
    file.write(text);
    file.commit();
}

}  // namespace crvu
