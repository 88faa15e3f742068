/*
 * Implements FileAccess on the file system. resolve turns catalogue paths into UTF-8 paths and
 * repairs letter case one component at a time. problem and readAll refuse anything but a regular
 * file, and sizeHint gives a size without reading. Matching that ignores case decodes UTF-8 and
 * folds only the letters Windows-1252 can hold, falling back to bytes where decoding fails.
 * SystemFileAccess returns one shared instance, which ResolvePath uses.
 */
#include "catalogue/FileAccess.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "catalogue/TextCodec.h"
#include "hex/TextLines.h"

namespace crvu {
namespace {

bool Exists(const std::string& path) {
    struct stat st {};
    // lstat counts a dangling symbolic link as existing, so such a name is kept and no case match
    // replaces it.
    return ::lstat(path.c_str(), &st) == 0;
}

// Case folding for the letters that Windows-1252 can hold: ASCII, Latin-1 and the
// few Latin Extended letters of the code page.
char32_t Fold(char32_t c) {
    if (c >= 'A' && c <= 'Z') return c + 0x20;
    // Latin-1 capitals are 0x20 below their lower case; 0xD7, the multiplication sign, sits among
    // them and is left alone.
    if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 0x20;
    switch (c) {
    case 0x0160: return 0x0161;  // Š
    case 0x0152: return 0x0153;  // Œ
    case 0x017D: return 0x017E;  // Ž
    // Ÿ has its lower case at 0xFF, not at the next code point.
    case 0x0178: return 0x00FF;  // Ÿ
    default: return c;
    }
}

bool EqualIgnoringCase(const std::string& a, const std::string& b) {
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        char32_t ca = 0, cb = 0;
        std::size_t na = DecodeUtf8(std::string_view(a).substr(i), ca);
        std::size_t nb = DecodeUtf8(std::string_view(b).substr(j), cb);
        // When either side fails to decode, a single byte is compared and both sides move on by
        // one.
        if (na == 0 || nb == 0) {  // not UTF-8: compare the bytes
            if (a[i] != b[j]) return false;
            ++i, ++j;
            continue;
        }
        if (Fold(ca) != Fold(cb)) return false;
        i += na, j += nb;
    }
    // Both strings must be used up, so a mere prefix is no match.
    return i == a.size() && j == b.size();
}

// The entry of folder that equals name but for letter case; the first in sorted
// order when several do, so that the choice does not depend on the folder's order.
std::string FindIgnoringCase(const std::string& folder, const std::string& name) {
    // An empty folder means the working directory. The unique_ptr closes the directory on every
    // return.
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.empty() ? "." : folder.c_str()), ::closedir);
    if (!dir) return {};
    std::string best;
    while (const dirent* entry = ::readdir(dir.get())) {
        std::string candidate = entry->d_name;
        // Candidates include "." and "..", but resolve never asks for those. Ties are broken by
        // byte order.
        if (EqualIgnoringCase(candidate, name) && (best.empty() || candidate < best)) best = candidate;
    }
    return best;
}

}  // namespace

std::string FileAccess::resolve(const std::string& backslashPath) {
    std::string path = Cp1252ToUtf8(backslashPath);
    for (char& c : path) {
        if (c == '\\') c = '/';
    }
    // An exact path that exists is returned without scanning any directory.
    if (path.empty() || Exists(path)) return path;

    std::string resolved;
    std::size_t start = 0;
    if (path[0] == '/') {
        resolved = "/";
        start = 1;
    }
    // The <= lets a trailing slash give a final empty component. For Files\Dev.HEX with
    // files/dev.hex on disk, "Files" is matched in "." to "files", then "Dev.HEX" in "files/" to
    // "dev.hex". A component with no match is kept as written, and the later ones then find
    // nothing under it.
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        std::string component = path.substr(start, end - start);
        std::string folder = resolved;
        if (!component.empty() && component != "." && component != ".." && !Exists(folder + component)) {
            std::string match = FindIgnoringCase(folder, component);
            if (!match.empty()) component = match;
        }
        resolved += component;
        if (end < path.size()) resolved += '/';
        start = end + 1;
    }
    return resolved;
}

std::string FileAccess::problem(const std::string& path) {
    struct stat st {};
    // stat follows symbolic links, unlike Exists, so a link reports on its target.
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return "missing";
        return std::string("unreadable: ") + std::strerror(errno);
    }
    if (S_ISDIR(st.st_mode)) return "a folder";
    if (!S_ISREG(st.st_mode)) return "not a regular file";
    int fd;
    do {
        // O_NONBLOCK keeps the open from waiting; the open is retried after a signal, and the file
        // is opened only to test that it can be read.
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::string("unreadable: ") + std::strerror(errno);
    ::close(fd);
    return {};
}

std::string FileAccess::readAll(const std::string& path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) throw FileReadError(path, errno);
    // Closes the descriptor before every throw, so no failure leaks it.
    auto fail = [&](const FileReadError& error) {
        ::close(fd);
        throw error;
    };
    struct stat st {};
    // The type is taken from the opened descriptor, so it describes the file that is actually
    // read.
    if (::fstat(fd, &st) != 0) fail(FileReadError(path, errno));
    if (S_ISDIR(st.st_mode)) fail(FileReadError(path, EISDIR));
    // A pipe or a device may never end.
    if (!S_ISREG(st.st_mode)) fail(FileReadError(path, "not a regular file"));
    std::string content;
    char buffer[65536];
    // Reads until end of file, appending each short read and retrying after a signal.
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            content.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            fail(FileReadError(path, errno));
        }
    }
    ::close(fd);
    return content;
}

std::size_t FileAccess::appendLines(const std::string& path, TextLines& lines) { return lines.appendFile(path); }

std::size_t FileAccess::sizeHint(const std::string& path) {
    struct stat st {};
    // A file that cannot be examined or is not regular gives 0.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    return static_cast<std::size_t>(st.st_size);
}

FileAccess& SystemFileAccess() {
    // A function-local static, built on the first call and shared by every caller.
    static FileAccess files;
    return files;
}

std::string ResolvePath(const std::string& backslashPath) { return SystemFileAccess().resolve(backslashPath); }

}  // namespace crvu
