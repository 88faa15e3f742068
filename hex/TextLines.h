#pragma once
// Text as an ordered list of lines, held as the file is written: one buffer in which
// every line is followed by CR LF. Files read into it may end their lines in CR LF or
// LF; the line ends are not part of the lines, and a final line end does not make an
// empty last line. Holding the image this way lets it be saved in one write.
#include <cstddef>
#include <cstdlib>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace crvu {

// A file could not be opened or read. what() is "Cannot read file "<path>": <reason>".
class FileReadError : public std::runtime_error {
public:
    // The reason is the system's text for errnum.
    FileReadError(const std::string& path, int errnum);
    // A file that is there but is no file to read (a device, a pipe): errnum is 0.
    FileReadError(const std::string& path, const std::string& reason);
    const std::string& path() const { return path_; }
    int errnum() const { return errnum_; }
    const std::string& reason() const { return reason_; }

private:
    std::string path_;
    int errnum_;
    std::string reason_;
};

class TextLines {
public:
    TextLines() = default;
    TextLines(std::initializer_list<std::string_view> lines);
    TextLines(const TextLines& other);
    TextLines& operator=(const TextLines& other);
    TextLines(TextLines&& other) noexcept;
    TextLines& operator=(TextLines&& other) noexcept;

    std::size_t size() const { return starts_.size(); }
    bool empty() const { return starts_.empty(); }
    // Line i without its line end.
    std::string_view operator[](std::size_t i) const;
    std::string_view back() const { return (*this)[size() - 1]; }

    // Appends one line. A line holds no LF: one that does would read back as two.
    void push_back(std::string_view line);
    // Removes the last line; the list must not be empty.
    void pop_back();
    void clear();
    // Room for text() to grow to at least bytes without moving.
    void reserve(std::size_t bytes) { reserveMore(bytes > size_ ? bytes - size_ : 0); }

    // Appends the lines of text, or of the regular file at path (a file-system path);
    // returns how many were appended. appendFile throws FileReadError and then appends
    // nothing; a folder, device or pipe is refused without waiting on it.
    std::size_t appendText(std::string_view text);
    std::size_t appendFile(const std::string& path);

    // Every line followed by CR LF: the bytes of the file the lines make.
    std::string_view text() const { return {data_.get(), size_}; }
    std::vector<std::string> toVector() const;

    bool operator==(const TextLines& other) const { return text() == other.text(); }

    class const_iterator {
    public:
        using iterator_category = std::random_access_iterator_tag;
        using value_type = std::string_view;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = std::string_view;
        const_iterator() = default;
        const_iterator(const TextLines* owner, std::size_t i) : owner_(owner), i_(i) {}
        std::string_view operator*() const { return (*owner_)[i_]; }
        const_iterator& operator++() { ++i_; return *this; }
        const_iterator operator++(int) { auto t = *this; ++i_; return t; }
        const_iterator& operator--() { --i_; return *this; }
        const_iterator& operator+=(difference_type n) { i_ += n; return *this; }
        const_iterator operator+(difference_type n) const { return {owner_, i_ + n}; }
        difference_type operator-(const_iterator o) const { return static_cast<difference_type>(i_ - o.i_); }
        std::string_view operator[](difference_type n) const { return (*owner_)[i_ + n]; }
        bool operator==(const const_iterator& o) const { return i_ == o.i_; }
        auto operator<=>(const const_iterator& o) const { return i_ <=> o.i_; }

    private:
        const TextLines* owner_ = nullptr;
        std::size_t i_ = 0;
    };
    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, size()}; }

private:
    struct Free {
        void operator()(char* p) const { std::free(p); }
    };
    // Room for at least extra more bytes; the content is kept.
    void reserveMore(std::size_t extra);
    // Records the lines of the raw bytes at [from, size_), making their ends CR LF.
    std::size_t indexFrom(std::size_t from);
    // Records the lines from pos that end in CR LF, up to the first that does not or the
    // last complete one before end; returns where the first line not recorded starts.
    std::size_t indexCrLfLines(std::size_t pos, std::size_t end);
    // Completes a final CR into CR LF and records that line; returns the new next.
    std::size_t completeFinalCr(std::size_t next);
    // Gives every line from pos to size_ a CR LF end, in place, and records them.
    void normalizeFrom(std::size_t pos);

    // Not a std::string: growing one fills the new room with zeros first, which costs
    // as much as reading a file into it.
    std::unique_ptr<char, Free> data_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
    std::vector<std::size_t> starts_;   // offset of each line in data_
};

}  // namespace crvu
