#pragma once
// The one way this program writes a file (images, reports, the serial logs), so that a
// failure never leaves half a file: the text goes to a temporary file in the same folder,
// is flushed to disk, is renamed into place, and the folder is flushed too.
// Only a regular file (or a name that is free) is ever replaced: a pipe, a terminal or the
// null device is written through as it stands, and a folder or any other device is refused.
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace crvu {

// A file could not be written. what() is "Cannot write file "<path>": <reason>";
// the file named by path is then as it was before the write.
class OutputFileError : public std::runtime_error {
public:
    // The reason is the system's text for errnum.
    OutputFileError(const std::string& path, int errnum);
    // A reason of our own ("it is a folder, not a file"); errnum says what it stands for.
    OutputFileError(const std::string& path, int errnum, const std::string& reason);
    const std::string& path() const { return path_; }
    int errnum() const { return errnum_; }

private:
    std::string path_;
    int errnum_;
};

// The system calls the writer makes, behind one point so that tests can make them
// fail (disk full, no permission) without a real full disk. Same contracts as POSIX:
// -1 and errno on failure.
class FileSystemCalls {
public:
    virtual ~FileSystemCalls() = default;
    virtual int open(const char* path, int flags, mode_t mode);
    virtual ssize_t read(int fd, void* data, std::size_t size);
    virtual ssize_t write(int fd, const void* data, std::size_t size);
    virtual int fsync(int fd);
    virtual int close(int fd);
    virtual int rename(const char* from, const char* to);
    virtual int unlink(const char* path);
};

// The real system calls.
FileSystemCalls& SystemFileCalls();

// A file being written. Until commit() the target is untouched; destroying an uncommitted
// writer removes its temporary file. A new file gets 0666 less the umask, a replaced one
// keeps its mode; a symbolic link is written through, not replaced. A target that is a
// pipe, a terminal or the null device (after following links) is written directly, with
// no temporary file; one that is a folder or another kind of device is refused at
// construction. A pipe that no program reads is refused rather than waited for.
class AtomicFileWriter {
public:
    enum class Mode { Replace, Append };
    // Append starts from a copy of the existing file (none: an empty start).
    // Throws OutputFileError.
    explicit AtomicFileWriter(const std::string& path, Mode mode = Mode::Replace,
                              FileSystemCalls& sys = SystemFileCalls());
    ~AtomicFileWriter();
    AtomicFileWriter(const AtomicFileWriter&) = delete;
    AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;

    // Throws OutputFileError.
    void write(std::string_view text);
    // Flushes, renames into place and flushes the folder. Throws OutputFileError.
    void commit();

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

// Writes every line followed by CR LF to path, replacing the file atomically.
// A new file gets the usual mode (0666 less the umask); a replaced file keeps its mode.
// Throws OutputFileError and leaves no temporary file behind.
void WriteTextLines(const std::string& path, const std::vector<std::string>& lines,
                    FileSystemCalls& sys = SystemFileCalls());

// Writes text as it stands to path, replacing the file atomically. Same contract.
// An image is saved as WriteTextFile(path, image.text()): its lines already end in CR LF.
void WriteTextFile(const std::string& path, std::string_view text,
                   FileSystemCalls& sys = SystemFileCalls());

// Writes all of text to a descriptor that is already open (standard output), retrying
// short and interrupted writes. name stands for it in the error. Throws OutputFileError.
void WriteToDescriptor(int fd, std::string_view text, const std::string& name,
                       FileSystemCalls& sys = SystemFileCalls());

}  // namespace crvu
