#pragma once
// A byte ring with head (next write), tail (next read) and a full flag: head equal to tail
// means empty unless Full is set. The owner does the locking.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

namespace sio {

class TSioRing {
public:
    // Zero-filled and empty. Allocates; everything else here does not.
    void Allocate(std::uint32_t size) {
        Data_ = size != 0 ? std::make_unique<std::uint8_t[]>(size) : nullptr;
        Size_ = Data_ ? size : 0;
        Clear();
    }
    void Release() {
        Data_.reset();
        Size_ = 0;
        Clear();
    }
    bool Allocated() const { return Data_ != nullptr; }
    std::uint32_t Size() const { return Size_; }
    std::uint8_t* Data() { return Data_.get(); }
    const std::uint8_t* Data() const { return Data_.get(); }

    std::uint32_t Head = 0;
    std::uint32_t Tail = 0;
    bool Full = false;

    void Clear() {
        Head = Tail = 0;
        Full = false;
    }

    std::uint32_t Used() const {
        if (Head == Tail) return Full ? Size_ : 0;
        if (Tail < Head) return Head - Tail;
        return Head + Size_ - Tail;
    }
    std::uint32_t Room() const { return Size_ - Used(); }

    // The index n places after index, wrapping at the end.
    std::uint32_t Advance(std::uint32_t index, std::uint64_t n) const {
        return Size_ == 0 ? 0 : static_cast<std::uint32_t>((index + n) % Size_);
    }

    // The byte offset places after Tail (0 = the next to read). Caller checks offset < Used().
    std::uint8_t At(std::uint32_t offset) const { return Data_[Advance(Tail, offset)]; }

    // Copies n bytes starting offset places after Tail, in two pieces across the end.
    void Peek(std::uint32_t offset, std::uint8_t* dst, std::uint32_t n) const {
        const std::uint32_t start = Advance(Tail, offset);
        const std::uint32_t first = std::min(n, Size_ - start);
        std::memcpy(dst, Data_.get() + start, first);
        std::memcpy(dst + first, Data_.get(), n - first);
    }

    // Appends at Head, in two pieces across the end; Full when the ring ends up exactly full.
    // Never more than Room(); returns the count appended.
    std::uint32_t Append(const std::uint8_t* src, std::uint32_t n) {
        n = std::min(n, Room());
        if (n == 0) return 0;
        const std::uint32_t first = std::min(n, Size_ - Head);
        std::memcpy(Data_.get() + Head, src, first);
        std::memcpy(Data_.get(), src + first, n - first);
        Head = Advance(Head, n);
        Full = Head == Tail;
        return n;
    }

    // Moves Tail past n read bytes.
    void Consume(std::uint32_t n) {
        n = std::min(n, Used());
        if (n == 0) return;
        Tail = Advance(Tail, n);
        Full = false;
    }

    // Output side: the unread bytes as one piece starting at Tail. When they wrap, the ring
    // is rotated in place so that they start at 0; returns the piece's length.
    std::uint32_t MakeContiguous() {
        const std::uint32_t used = Used();
        if (used == 0) return 0;
        if (Tail + used <= Size_) return used;
        std::rotate(Data_.get(), Data_.get() + Tail, Data_.get() + Size_);
        Tail = 0;
        Head = Advance(0, used);
        return used;
    }

    // Output side: n bytes of the piece were written; an emptied ring starts again at 0.
    void ConsumeWritten(std::uint32_t n) {
        Consume(n);
        if (Head == Tail && !Full) Head = Tail = 0;
    }

private:
    std::unique_ptr<std::uint8_t[]> Data_;
    std::uint32_t Size_ = 0;
};

}  // namespace sio
