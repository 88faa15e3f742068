/*
 * These tests check the text-file writers declared in core/AtomicFile.h: lines are written with CR
 * LF ends, short and EINTR-interrupted writes lose no byte, and a failure at any step keeps the
 * old file, leaves no temporary behind and throws an OutputFileError that names the path and
 * errno. FaultyCalls wraps the real FileSystemCalls, and a test picks the failing step by setting
 * its public fields before passing it in; other tests use the overloads without it. Further cases
 * cover kept modes, the umask, symlinks, append mode, uncommitted writers, pipes, terminals,
 * devices, folders and long names.
 */
#include "core/AtomicFile.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "support/Pty.h"
#include "support/TempDir.h"

namespace crvu {
namespace {

using test::WorkDir;

// The system call that FaultyCalls makes fail; None leaves every call real.
enum class Step { None, Open, Write, Fsync, Close, Rename };

// Real system calls, except that one chosen step fails with a chosen errno, writes
// may be cut short, and every other write call may be interrupted first.
class FaultyCalls : public FileSystemCalls {
public:
    Step failAt = Step::None;
    int errnum = 0;
    std::size_t diskSpace = 0;               // with failAt Write: bytes that fit before ENOSPC-like failure
    // The largest size_t by default, so no write is cut short; a test sets 7 to force many partial
    // writes.
    std::size_t maxChunk = static_cast<std::size_t>(-1);
    // When set, write alternates: the first call fails with EINTR, the second goes through, the
    // third fails, and so on.
    bool interrupt = false;

    int open(const char* path, int flags, mode_t mode) override {
        if (failAt == Step::Open) return fail();
        return FileSystemCalls::open(path, flags, mode);
    }
    ssize_t write(int fd, const void* data, std::size_t size) override {
        // The flag is flipped before it is tested, so an interrupted call sends no byte and the
        // next call always proceeds; a writer that retries on EINTR loses one call per chunk but
        // no data.
        if (interrupt && (interrupted_ = !interrupted_)) {
            errno = EINTR;
            return -1;
        }
        // Example: diskSpace 100000 with written_ 99995 and a 7-byte request gives n = 5; the next
        // call finds written_ at 100000 and fails with errnum.
        std::size_t n = std::min(size, maxChunk);
        if (failAt == Step::Write) {
            if (written_ >= diskSpace) return fail();
            n = std::min(n, diskSpace - written_);
        }
        ssize_t done = FileSystemCalls::write(fd, data, n);
        // Only bytes really written count toward diskSpace, so a zero or negative result leaves
        // the count alone.
        if (done > 0) written_ += static_cast<std::size_t>(done);
        return done;
    }
    int fsync(int fd) override { return failAt == Step::Fsync ? fail() : FileSystemCalls::fsync(fd); }
    int close(int fd) override {
        int r = FileSystemCalls::close(fd);  // the descriptor is gone even when close reports an error
        // The failure comes after the real close, so the descriptor is released either way and the
        // caller still sees the chosen errno.
        return failAt == Step::Close ? fail() : r;
    }
    int rename(const char* from, const char* to) override {
        return failAt == Step::Rename ? fail() : FileSystemCalls::rename(from, to);
    }

private:
    // Sets errno before returning -1, as a real failing call does; errnum is 0 unless a test sets
    // it.
    int fail() {
        errno = errnum;
        return -1;
    }
    // Bytes written so far through this object, across every file it is used for.
    std::size_t written_ = 0;
    bool interrupted_ = false;
};

// Twenty thousand short lines, one 600000-byte line, an empty line and a closing line: far more
// than the 100000 bytes the disk_full case allows, so that write always fails partway.
std::vector<std::string> ManyLines() {
    std::vector<std::string> lines;
    for (int i = 0; i < 20000; ++i) lines.push_back(":10" + std::to_string(i) + "00000102030405060708090A0B0C0D0E0F10");
    lines.push_back(std::string(600000, 'L'));  // longer than any write buffer
    lines.push_back("");
    lines.push_back(":00000001FF");
    return lines;
}

// The expected file content: every line, the last included, followed by CR LF; an empty vector
// gives an empty string.
std::string Joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& l : lines) out += l + "\r\n";
    return out;
}

TEST(AtomicFileTest, EveryLineEndsWithCrLf) {
    WorkDir dir;
    WriteTextLines("KV550M.hex", {"a", "", ":00000001FF"});
    EXPECT_EQ(dir.read("KV550M.hex"), "a\r\n\r\n:00000001FF\r\n");
    // No lines give a file of zero bytes, not a lone CR LF.
    WriteTextLines("empty.hex", {});
    EXPECT_EQ(dir.read("empty.hex"), "");
    const std::vector<std::string> many = ManyLines();
    WriteTextLines("many.hex", many);
    EXPECT_EQ(dir.read("many.hex"), Joined(many));
    // Apart from the three files written, the folder holds only its Files entry, so no temporary
    // file is left behind.
    EXPECT_EQ(dir.list(), (std::vector<std::string>{"Files", "KV550M.hex", "empty.hex", "many.hex"}));
}

TEST(AtomicFileTest, ShortAndInterruptedWritesLoseNothing) {
    WorkDir dir;
    FaultyCalls calls;
    calls.maxChunk = 7;
    calls.interrupt = true;
    // Each line is 19 characters plus CR LF, 21 bytes, so 5000 lines are 105000 bytes; at 7 bytes
    // a call that is at least 15000 successful writes, each preceded by an EINTR.
    const std::vector<std::string> lines(5000, ":0400000001020304F2");
    WriteTextLines("KV550M.hex", lines, calls);
    EXPECT_EQ(dir.read("KV550M.hex"), Joined(lines));
    WriteTextFile("Report.txt", "line 1\r\nline 2", calls);
    EXPECT_EQ(dir.read("Report.txt"), "line 1\r\nline 2");
}

// Whatever step fails, the old file stays as it was, no temporary file is left,
// and the error names the file and the reason.
TEST(AtomicFileTest, FailedWriteLeavesOldFileAndNothingElse) {
    struct Case {
        const char* behaviour;
        Step step;
        int errnum;
    };
    // One case for each step FaultyCalls can fail, each with the errno a real failure of that kind
    // would report.
    const Case cases[] = {
        {"no_permission", Step::Open, EACCES},  {"disk_full", Step::Write, ENOSPC},
        {"flush_fails", Step::Fsync, EIO},      {"close_reports_lost_data", Step::Close, EIO},
        {"rename_refused", Step::Rename, EPERM},
    };
    const std::vector<std::string> lines = ManyLines();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.behaviour);
        // A fresh folder and a fresh FaultyCalls for each case, so written_ starts at zero and
        // earlier leftovers cannot hide.
        WorkDir dir;
        dir.write("KV550M.hex", "old image\r\n");
        FaultyCalls calls;
        calls.failAt = c.step;
        calls.errnum = c.errnum;
        // Only read when the Write step fails.
        calls.diskSpace = 100000;
        try {
            WriteTextLines("KV550M.hex", lines, calls);
            // Reached only when no exception was thrown.
            ADD_FAILURE() << "no error";
        } catch (const OutputFileError& e) {
            EXPECT_EQ(e.path(), "KV550M.hex");
            EXPECT_EQ(e.errnum(), c.errnum);
            EXPECT_EQ(std::string(e.what()), "Cannot write file \"KV550M.hex\": " + std::string(std::strerror(c.errnum)));
        }
        EXPECT_EQ(dir.read("KV550M.hex"), "old image\r\n");
        // Only the old file and Files remain: any temporary file was removed after the failure.
        EXPECT_EQ(dir.list(), (std::vector<std::string>{"Files", "KV550M.hex"}));
    }
}

TEST(AtomicFileTest, FolderThatCannotTakeTheFileIsReported) {
    WorkDir dir;
    std::vector<std::string> folders = {"missing", "/sys"};  // sysfs takes no new file, even from root
    // Root ignores directory permission bits, so the read-only folder is tested only for other
    // users.
    if (::geteuid() != 0) {
        std::filesystem::create_directory(dir.path() / "readonly");
        std::filesystem::permissions(dir.path() / "readonly", std::filesystem::perms::owner_read |
                                                                   std::filesystem::perms::owner_exec);
        folders.push_back("readonly");
    }
    for (const std::string& folder : folders) {
        SCOPED_TRACE(folder);
        const std::string path = folder + "/KV550M.hex";
        try {
            WriteTextLines(path, {":00000001FF"});
            ADD_FAILURE() << "no error";
        } catch (const OutputFileError& e) {
            EXPECT_NE(std::string(e.what()).find("\"" + path + "\""), std::string::npos) << e.what();
        }
        // No entry containing the target name, so neither the file nor a temporary copy was
        // created; a missing folder is skipped.
        if (std::filesystem::exists(folder)) {
            for (const auto& entry : std::filesystem::directory_iterator(folder))
                EXPECT_EQ(entry.path().filename().string().find("KV550M.hex"), std::string::npos);
        }
    }
    // The writer must not create a missing folder.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing"));
}

TEST(AtomicFileTest, ReplacedFileKeepsItsModeAndALinkKeepsPointing) {
    WorkDir dir;
    dir.write("KV550M.hex", "old\r\n");
    ::chmod("KV550M.hex", 0640);
    WriteTextLines("KV550M.hex", {"new"});
    struct stat st {};
    ASSERT_EQ(::stat("KV550M.hex", &st), 0);
    // Masking with 07777 keeps the permission and special bits and drops the file type bits.
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    std::filesystem::create_symlink("KV550M.hex", dir.path() / "current.hex");
    WriteTextLines("current.hex", {"through the link"});
    EXPECT_TRUE(std::filesystem::is_symlink(dir.path() / "current.hex"));
    EXPECT_EQ(dir.read("KV550M.hex"), "through the link\r\n");
}

TEST(AtomicFileTest, NewFileModeFollowsTheUmask) {
    WorkDir dir;
    // Example: a creation mode of 0666 less umask 027 gives 0640. The old umask is put back before
    // the ASSERT, so a failing check cannot leave 027 set for later tests.
    mode_t previous = ::umask(027);
    WriteTextLines("Report.txt", {"x"});
    ::umask(previous);
    struct stat st {};
    ASSERT_EQ(::stat("Report.txt", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST(AtomicFileTest, AppendKeepsTheOldTextAndCreatesAMissingFile) {
    WorkDir dir;
    {
        // SIO.LOG does not exist yet, so append mode creates it.
        AtomicFileWriter log("SIO.LOG", AtomicFileWriter::Mode::Append);
        log.write("first\r\n");
        log.commit();
    }
    dir.write("Files/old.log", "old\r\n");
    ::chmod("Files/old.log", 0600);
    std::filesystem::create_symlink("Files/old.log", dir.path() / "link.log");
    // Appending through a symlink writes to its target, keeps the target's mode 0600, and leaves
    // the link a link.
    AtomicFileWriter log("link.log", AtomicFileWriter::Mode::Append);
    log.write("second\r\n");
    EXPECT_EQ(dir.read("Files/old.log"), "old\r\n");  // untouched until the commit
    log.commit();
    EXPECT_EQ(dir.read("SIO.LOG"), "first\r\n");
    EXPECT_EQ(dir.read("Files/old.log"), "old\r\nsecond\r\n");
    struct stat st {};
    ASSERT_EQ(::stat("Files/old.log", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(AtomicFileTest, AnUncommittedWriterLeavesNothing) {
    WorkDir dir;
    dir.write("Report.txt", "kept");
    {
        // Destroyed without commit: the write is dropped and Report.txt keeps its old text.
        AtomicFileWriter file("Report.txt");
        file.write("lost");
    }
    EXPECT_EQ(dir.read("Report.txt"), "kept");
    EXPECT_EQ(dir.list(), (std::vector<std::string>{"Files", "Report.txt"}));
}

// What is not a regular file is never renamed over: a pipe, a terminal or the null device
// is written through, a folder or another device is refused, and each keeps its kind.
TEST(AtomicFileTest, ANonRegularTargetIsWrittenThroughOrRefusedNeverReplaced) {
    WorkDir dir;
    ::mkfifo("unread.fifo", 0600);
    std::filesystem::create_symlink("/dev/null", dir.path() / "null.link");
    std::filesystem::create_symlink("/dev/zero", dir.path() / "zero.link");
    std::filesystem::create_directory(dir.path() / "out");
    struct Case {
        const char* target;
        const char* refusal;  // nullptr: written through
    } cases[] = {
        {"/dev/null", nullptr},
        {"null.link", nullptr},
        {"zero.link", "it is a device or special file, not a regular file"},
        {"unread.fifo", "it is a pipe that no program reads"},
        {".", "it is a folder, not a file"},
        {"out", "it is a folder, not a file"},
        {"out/", "it is a folder, not a file"},
        {"new/", "it is a folder, not a file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        // For "new/", stat fails and before stays zeroed; the after stat fails too, so the
        // comparison is skipped.
        struct stat before {};
        ::stat(c.target, &before);
        try {
            WriteTextLines(c.target, {":00000001FF"});
            // Reached only without an exception, so the case must be one that is written through.
            EXPECT_EQ(c.refusal, nullptr);
        } catch (const OutputFileError& e) {
            ASSERT_NE(c.refusal, nullptr) << e.what();
            EXPECT_EQ(std::string(e.what()), "Cannot write file \"" + std::string(c.target) + "\": " + c.refusal);
        }
        struct stat after {};
        if (::stat(c.target, &after) == 0) {
            EXPECT_EQ(after.st_mode & S_IFMT, before.st_mode & S_IFMT);
            // An equal inode shows the target was written in place or left alone, not renamed
            // over.
            EXPECT_EQ(after.st_ino, before.st_ino);
        }
    }
    EXPECT_TRUE(std::filesystem::is_symlink(dir.path() / "null.link"));
    // No "new" folder and no temporary file were made; the null.link check above shows the link
    // was written through, not replaced.
    EXPECT_EQ(dir.list(), (std::vector<std::string>{"Files", "null.link", "out", "unread.fifo", "zero.link"}));
}

TEST(AtomicFileTest, APipeWithAReaderAndATerminalGetTheText) {
    WorkDir dir;
    ::mkfifo("image.fifo", 0600);
    std::string received;
    std::thread reader([&] {
        int fd = ::open("image.fifo", O_RDONLY);
        char buffer[4096];
        // The loop ends only after every writer of the pipe, the probe included, has closed it.
        for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) received.append(buffer, static_cast<std::size_t>(n));
        ::close(fd);
    });
    // The writer refuses a pipe nobody has opened yet: wait until the reader is there.
    for (;;) {
        // A non-blocking write-only open of a FIFO fails until a reader has it open, so success
        // means the reader thread is in place.
        int probe = ::open("image.fifo", O_WRONLY | O_NONBLOCK);
        if (probe >= 0) {
            // The probe stays open during the write, so the reader cannot see the end of data
            // before the text arrives.
            WriteTextLines("image.fifo", {":00000001FF"});
            ::close(probe);
            break;
        }
        std::this_thread::yield();
    }
    reader.join();
    EXPECT_EQ(received, ":00000001FF\r\n");

    test::Pty pty;
    std::filesystem::create_symlink(pty.SlavePath(), dir.path() / "tty.link");
    // A terminal reached through a symlink is written through: commit succeeds and the link stays
    // a link.
    AtomicFileWriter terminal("tty.link");
    terminal.write("on the terminal");
    terminal.commit();
    EXPECT_TRUE(std::filesystem::is_symlink(dir.path() / "tty.link"));
}

TEST(AtomicFileTest, ANameNearTheLimitGetsATemporaryNameThatFits) {
    WorkDir dir;
    // Linux file systems commonly cap a name at 255 bytes, so a temporary name made by adding more
    // than five characters to this one would not fit.
    const std::string name(250, 'k');
    WriteTextLines(name, {"long"});
    EXPECT_EQ(dir.read(name), "long\r\n");
    WriteTextLines(name, {"again"});
    EXPECT_EQ(dir.read(name), "again\r\n");
    // Both writes leave only the file itself, so the temporary copy was renamed or removed each
    // time.
    EXPECT_EQ(dir.list(), (std::vector<std::string>{"Files", name}));
}

}  // namespace
}  // namespace crvu
