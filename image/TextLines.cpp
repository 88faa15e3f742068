#include "image/TextLines.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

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
    InputFile file(path);
    const std::size_t from = size_;
    try {
        // One byte more than the size, so that the end of the file is seen without growing.
        reserveMore(file.sizeHint() + 1);
        for (;;) {
            if (size_ == capacity_) reserveMore(capacity_);
            std::size_t n = file.read(data_.get() + size_, capacity_ - size_);
            if (n == 0) break;
            size_ += n;
        }
    } catch (...) {
        size_ = from;
        throw;
    }
    return indexFrom(from);
}

std::size_t TextLines::indexFrom(std::size_t from) {
    const std::size_t end = size_;
    const std::size_t linesBefore = starts_.size();
    char* const data = data_.get();

    // Files written on the original platform already end every line in CR LF: then the
    // bytes stand as they are and only the line starts are noted.
    std::size_t pos = from;
    while (pos < end) {
        const void* lf = std::memchr(data + pos, '\n', end - pos);
        if (!lf) break;
        const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(lf) - data);
        if (at == pos || data[at - 1] != '\r') break;
        starts_.push_back(pos);
        pos = at + 1;
    }
    if (pos == end) return starts_.size() - linesBefore;

    // Otherwise rewrite the rest with CR LF ends: LF alone, or no end on the last line.
    const std::string raw(data + pos, end - pos);
    size_ = pos;
    reserveMore(raw.size() + static_cast<std::size_t>(std::count(raw.begin(), raw.end(), '\n')) + 2);
    std::size_t start = 0;
    while (start < raw.size()) {
        std::size_t lf = raw.find('\n', start);
        std::size_t stop = lf == std::string::npos ? raw.size() : lf;
        const std::size_t next = lf == std::string::npos ? raw.size() : lf + 1;
        if (lf != std::string::npos && stop > start && raw[stop - 1] == '\r') --stop;
        push_back(std::string_view(raw).substr(start, stop - start));
        start = next;
    }
    return starts_.size() - linesBefore;
}

}  // namespace crvu
