#include "hex/TextLines.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace crvu {

FileReadError::FileReadError(const std::string& path, int errnum)
    : FileReadError(path, std::string(std::strerror(errnum))) {
    errnum_ = errnum;
}

FileReadError::FileReadError(const std::string& path, const std::string& reason)
    : std::runtime_error("Cannot read file \"" + path + "\": " + reason), path_(path), errnum_(0), reason_(reason) {}

namespace {

// An open file for one read from start to end; close is never retried.
class InputFile {
public:
    explicit InputFile(const std::string& path) : path_(path) {
        // Non-blocking, so that opening a pipe does not wait for a writer; it changes
        // nothing for a regular file.
        do {
            fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        } while (fd_ < 0 && errno == EINTR);
        if (fd_ < 0) throw FileReadError(path_, errno);
        struct stat st {};
        if (::fstat(fd_, &st) != 0) Fail(FileReadError(path_, errno));
        if (S_ISDIR(st.st_mode)) Fail(FileReadError(path_, EISDIR));
        // A device or a pipe may never end.
        if (!S_ISREG(st.st_mode)) Fail(FileReadError(path_, "not a regular file"));
        sizeHint_ = st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0;
    }
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;
    ~InputFile() {
        if (fd_ >= 0) ::close(fd_);
    }

    // The size at opening; the file may still grow or shrink while it is read.
    std::size_t sizeHint() const { return sizeHint_; }

    // Reads up to size bytes; 0 at the end of the file.
    std::size_t read(char* into, std::size_t size) {
        for (;;) {
            ssize_t n = ::read(fd_, into, size);
            if (n >= 0) return static_cast<std::size_t>(n);
            if (errno != EINTR) Fail(FileReadError(path_, errno));
        }
    }

private:
    [[noreturn]] void Fail(const FileReadError& error) {
        ::close(fd_);  // no destructor runs when the constructor throws
        fd_ = -1;
        throw error;
    }
    std::string path_;
    int fd_ = -1;
    std::size_t sizeHint_ = 0;
};

// Calls onLf(offset) for every LF in data[begin, end), in order, until it returns false.
// Looks at many bytes at a time: on records of some 45 bytes a call of memchr per line
// costs more than the scan itself, and this scan is much of the time a build takes.
template <class OnLf>
void ForEachLf(const char* data, std::size_t begin, std::size_t end, OnLf&& onLf) {
    std::size_t i = begin;
#if defined(__SSE2__)
    const __m128i lf = _mm_set1_epi8('\n');
    for (; i + 16 <= end; i += 16) {
        const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
        auto lfs = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, lf)));
        for (; lfs != 0; lfs &= lfs - 1) {
            if (!onLf(i + static_cast<std::size_t>(std::countr_zero(lfs)))) return;
        }
    }
#else
    if constexpr (std::endian::native == std::endian::little) {
        constexpr std::uint64_t kLf = 0x0A0A0A0A0A0A0A0Aull;
        constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full;
        for (; i + 8 <= end; i += 8) {
            std::uint64_t word;
            std::memcpy(&word, data + i, 8);
            const std::uint64_t x = word ^ kLf;
            // The high bit of each byte that was an LF, and of no other byte.
            std::uint64_t lfs = ~(((x & kLow7) + kLow7) | x | kLow7);
            for (; lfs != 0; lfs &= lfs - 1) {
                if (!onLf(i + static_cast<std::size_t>(std::countr_zero(lfs) >> 3))) return;
            }
        }
    }
#endif
    for (; i < end; ++i) {
        if (data[i] == '\n' && !onLf(i)) return;
    }
}

}  // namespace

TextLines::TextLines(std::initializer_list<std::string_view> lines) {
    for (std::string_view line : lines) push_back(line);
}

TextLines::TextLines(const TextLines& other) : starts_(other.starts_) {
    reserveMore(other.size_);
    if (other.size_) std::memcpy(data_.get(), other.data_.get(), other.size_);
    size_ = other.size_;
}

TextLines::TextLines(TextLines&& other) noexcept
    : data_(std::move(other.data_)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      starts_(std::move(other.starts_)) {
    other.starts_.clear();
}

TextLines& TextLines::operator=(TextLines&& other) noexcept {
    if (this != &other) {
        data_ = std::move(other.data_);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
        starts_ = std::move(other.starts_);
        other.starts_.clear();
    }
    return *this;
}

TextLines& TextLines::operator=(const TextLines& other) {
    if (this != &other) {
        TextLines copy(other);
        *this = std::move(copy);
    }
    return *this;
}

std::string_view TextLines::operator[](std::size_t i) const {
    const std::size_t start = starts_[i];
    const std::size_t next = i + 1 < starts_.size() ? starts_[i + 1] : size_;
    return {data_.get() + start, next - 2 - start};
}

void TextLines::reserveMore(std::size_t extra) {
    if (capacity_ - size_ >= extra) return;
    const std::size_t want = std::max({size_ + extra, capacity_ * 2, std::size_t{256}});
    char* grown = static_cast<char*>(std::realloc(data_.get(), want));
    if (!grown) throw std::bad_alloc();
    (void)data_.release();  // realloc has taken over the old block
    data_.reset(grown);
    capacity_ = want;
}

void TextLines::push_back(std::string_view line) {
    reserveMore(line.size() + 2);
    starts_.push_back(size_);
    if (!line.empty()) std::memcpy(data_.get() + size_, line.data(), line.size());
    size_ += line.size();
    data_.get()[size_++] = '\r';
    data_.get()[size_++] = '\n';
}

void TextLines::pop_back() {
    size_ = starts_.back();
    starts_.pop_back();
}

void TextLines::clear() {
    size_ = 0;
    starts_.clear();
}

std::vector<std::string> TextLines::toVector() const {
    std::vector<std::string> out;
    out.reserve(size());
    for (std::string_view line : *this) out.emplace_back(line);
    return out;
}

std::size_t TextLines::appendText(std::string_view text) {
    reserveMore(text.size());
    if (!text.empty()) std::memcpy(data_.get() + size_, text.data(), text.size());
    const std::size_t from = size_;
    size_ += text.size();
    return indexFrom(from);
}

std::size_t TextLines::appendFile(const std::string& path) {
    // Read a piece at a time and indexed while it is still in the cache: a second pass
    // over a whole image costs as much as reading it.
    constexpr std::size_t kPiece = 256 * 1024;
    InputFile file(path);
    const std::size_t from = size_;
    const std::size_t linesBefore = starts_.size();
    std::size_t next = from;  // start of the first line not yet indexed
    try {
        // One byte more than the size, so that the end of the file is seen without growing.
        reserveMore(file.sizeHint() + 1);
        for (;;) {
            if (size_ == capacity_) reserveMore(capacity_);
            std::size_t n = file.read(data_.get() + size_, std::min(capacity_ - size_, kPiece));
            if (n == 0) break;
            size_ += n;
            next = indexCrLfLines(next, size_);
        }
        next = completeFinalCr(next);
        if (next < size_) normalizeFrom(next);
    } catch (...) {
        size_ = from;
        starts_.resize(linesBefore);
        throw;
    }
    return starts_.size() - linesBefore;
}

std::size_t TextLines::indexFrom(std::size_t from) {
    const std::size_t linesBefore = starts_.size();
    try {
        const std::size_t next = completeFinalCr(indexCrLfLines(from, size_));
        if (next < size_) normalizeFrom(next);
    } catch (...) {  // out of memory: the text is as it was
        size_ = from;
        starts_.resize(linesBefore);
        throw;
    }
    return starts_.size() - linesBefore;
}

std::size_t TextLines::completeFinalCr(std::size_t next) {
    // Text that ends in CR alone lost the LF of its last CR LF: the CR is a line end,
    // not part of the line (it would reach the unit as a stray character).
    if (next == size_ || data_.get()[size_ - 1] != '\r') return next;
    reserveMore(1);
    data_.get()[size_++] = '\n';
    return indexCrLfLines(next, size_);
}

std::size_t TextLines::indexCrLfLines(std::size_t pos, std::size_t end) {
    // Files written on the original platform already end every line in CR LF: then the
    // bytes stand as they are and only the line starts are noted.
    const char* const data = data_.get();
    ForEachLf(data, pos, end, [&](std::size_t at) {
        if (at == pos || data[at - 1] != '\r') return false;
        starts_.push_back(pos);
        pos = at + 1;
        return true;
    });
    return pos;
}

void TextLines::normalizeFrom(std::size_t pos) {
    const std::size_t end = size_;
    char* const data = data_.get();
    // Give the rest CR LF ends (LF alone, or no end on the last line) in place, from the
    // back, so that the text is moved once and never copied out and back.
    std::vector<std::size_t> lfs;  // the LF of every line from pos
    std::size_t crsMissing = 0;
    std::size_t lineStart = pos;
    ForEachLf(data, pos, end, [&](std::size_t at) {
        if (at == lineStart || data[at - 1] != '\r') ++crsMissing;
        lfs.push_back(at);
        lineStart = at + 1;
        return true;
    });
    const bool unterminated = lineStart < end;
    const std::size_t grown = crsMissing + (unterminated ? 2 : 0);
    // Everything that may fail comes before the first byte moves.
    reserveMore(grown);
    starts_.reserve(starts_.size() + lfs.size() + 1);
    std::vector<std::size_t> starts;  // in reverse order
    starts.reserve(lfs.size() + 1);
    char* const text = data_.get();  // reserveMore may have moved it

    std::size_t write = end + grown;  // the new end; never before the bytes still to move
    auto moveLine = [&](std::size_t start, std::size_t stop, bool addEnd) {
        if (addEnd) {
            write -= 2;
            text[write] = '\r';
            text[write + 1] = '\n';
        }
        write -= stop - start;
        std::memmove(text + write, text + start, stop - start);
    };
    if (unterminated) {
        moveLine(lineStart, end, true);
        starts.push_back(write);
    }
    for (std::size_t k = lfs.size(); k-- > 0;) {
        const std::size_t at = lfs[k];
        const std::size_t start = k == 0 ? pos : lfs[k - 1] + 1;
        const bool hasCr = at > start && text[at - 1] == '\r';
        if (hasCr) {
            moveLine(start, at + 1, false);
        } else {
            moveLine(start, at, true);
        }
        starts.push_back(write);
    }
    size_ = end + grown;
    starts_.insert(starts_.end(), starts.rbegin(), starts.rend());
}

}  // namespace crvu
