// TSioBaseDispatcher: the input and output rings.
#include "serial/SioDispatch.h"

#include <algorithm>
#include <cstring>

namespace sio {

namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

}  // namespace

// ---- Input -------------------------------------------------------------------------------

// Inside a notification a handler reads from where its own earlier reads ended.
std::uint32_t TSioBaseDispatcher::ReadOffset() const {
    // Outside a notification every read starts at the ring tail.
    return InDataNotification_ ? HandlerReadCount_ : 0;
}

std::uint32_t TSioBaseDispatcher::UnreadForReader() const {
    const std::uint32_t used = InputRing_.Used();
    const std::uint32_t read = ReadOffset();
    // Clamped to 0 when the handler has read as much as or more than is currently buffered.
    return used > read ? used - read : 0;
}

bool TSioBaseDispatcher::CharReady() {
    Lock lock(InputLock);
    return UnreadForReader() > 0;
}

std::uint32_t TSioBaseDispatcher::InBuffUsed() {
    Lock lock(InputLock);
    return UnreadForReader();
}

// Inside a notification, bytes the handler has already read count as free here.
std::uint32_t TSioBaseDispatcher::InBuffFree() { return InputRingSize - InBuffUsed(); }

int TSioBaseDispatcher::PeekChar(std::uint8_t& c, std::uint32_t position) {
    // Positions are 1-based, and position 1 is the next unread byte.
    if (position == 0) return ecBadArgument;
    Lock lock(InputLock);
    if (position > UnreadForReader()) return ecBufferIsEmpty;
    c = InputRing_.At(ReadOffset() + position - 1);
    return 0;
}

int TSioBaseDispatcher::GetChar(std::uint8_t& c) {
    {
        Lock lock(InputLock);
        if (UnreadForReader() == 0) return ecBufferIsEmpty;
        c = InputRing_.At(ReadOffset());
        // Inside a notification every handler sees the same bytes; its end consumes them.
        if (InDataNotification_) ++HandlerReadCount_;
        else InputRing_.Consume(1);
    }
    // Tracing happens after InputLock is released, so TraceBytes never takes GeneralLock while
    // InputLock is held here.
    TraceBytes('R', &c, 1);
    return 0;
}

int TSioBaseDispatcher::PeekBlock(void* buffer, std::uint32_t count) {
    Lock lock(InputLock);
    // All or nothing: if fewer than count bytes are unread, nothing is copied. Nothing is consumed
    // either way.
    if (count > UnreadForReader()) return ecBufferIsEmpty;
    InputRing_.Peek(ReadOffset(), static_cast<std::uint8_t*>(buffer), count);
    return static_cast<int>(count);
}

int TSioBaseDispatcher::GetBlock(void* buffer, std::uint32_t count) {
    auto* bytes = static_cast<std::uint8_t*>(buffer);
    {
        Lock lock(InputLock);
        // Like PeekBlock, it fails without copying when fewer than count bytes are waiting. On
        // success it either consumes the bytes or advances the handler's offset.
        if (count > UnreadForReader()) return ecBufferIsEmpty;
        InputRing_.Peek(ReadOffset(), bytes, count);
        if (InDataNotification_) HandlerReadCount_ += count;
        else InputRing_.Consume(count);
    }
    TraceBytes('R', bytes, count);
    return static_cast<int>(count);
}

int TSioBaseDispatcher::FlushInBuffer() {
    Lock lock(InputLock);
    // The device input queue is flushed as well. Inside a notification the ring itself is left
    // intact, and only MaxHandlerReadCount_ records the current fill.
    FlushCom(InputQueue);
    if (InDataNotification_) {
        MaxHandlerReadCount_ = InputRing_.Used();
    } else {
        InputRing_.Tail = InputRing_.Head;
        HandlerReadCount_ = 0;
    }
    // Full is cleared in both branches. Outside a notification, Tail equal to Head then means
    // empty.
    InputRing_.Full = false;
    ResetDataTriggers();
    return 0;
}

int TSioBaseDispatcher::ReadIntoInputRing(std::uint32_t count) {
    // Bytes are read straight into the ring at Head, so count must not reach past the end of the
    // storage. ExtractData splits the read in two for this reason.
    std::uint8_t* at = InputRing_.Data() + InputRing_.Head;
    int got = ReadCom(at, static_cast<int>(count));
    // A failed read counts as zero bytes, and GetComEventMask(-1) is called.
    if (got < 0) {
        got = 0;
        GetComEventMask(-1);
    }
    // Clamped so Head never moves past the space that was asked for.
    got = std::min(got, static_cast<int>(count));
    AddDispatchEntry(dtDispatch, dstReadCom, static_cast<std::uint32_t>(got), got > 0 ? at : nullptr,
                     static_cast<std::uint32_t>(got));
    InputRing_.Head = InputRing_.Advance(InputRing_.Head, static_cast<std::uint32_t>(got));
    InTotal_ += static_cast<std::uint32_t>(got);
    // Head reaching Tail after a nonzero read means full, because Head equal to Tail otherwise
    // means empty.
    if (got > 0) InputRing_.Full = InputRing_.Head == InputRing_.Tail;
    return got;
}

bool TSioBaseDispatcher::ExtractData() {
    Lock lock(InputLock);
    if (!InputRing_.Allocated()) return false;
    // A full ring returns true without reading anything from the device.
    if (InputRing_.Full) return true;
    RefreshStatus();
    std::uint32_t queued;
    {
        Lock output(OutputLock);
        queued = DeviceStatus_.InQueued;
    }
    if (queued == 0) return false;

    const std::uint32_t head = InputRing_.Head;
    const std::uint32_t tail = InputRing_.Tail;
    std::uint32_t room;
    std::uint32_t first;
    // For example, with a size of 1024, head 1000, tail 100 and 50 bytes queued: room is 124 and
    // first is 24. room then drops to 50, and second is 26.
    if (tail == head) {
        room = InputRingSize;
        first = InputRingSize - head;
    } else if (tail < head) {
        room = tail + InputRingSize - head;
        first = InputRingSize - head;
    } else {
        room = first = tail - head;
    }
    // The read takes only what has arrived, so the first piece may ask for more than is queued.
    room = std::min(room, queued);
    const std::uint32_t second = first < room ? room - first : 0;
    const int got = ReadIntoInputRing(first);
    // The second piece, at the start of the storage, is read only if the first one was filled
    // completely.
    if (static_cast<std::uint32_t>(got) == first && second != 0) ReadIntoInputRing(second);
    return true;
}

// ---- Output ------------------------------------------------------------------------------

int TSioBaseDispatcher::PutChar(std::uint8_t c) { return PutBlock(&c, 1); }

int TSioBaseDispatcher::PutString(const std::string& text) {
    return PutBlock(text.data(), static_cast<std::uint32_t>(text.size()));
}

int TSioBaseDispatcher::PutBlock(const void* buffer, std::uint32_t count) {
    // An empty write returns 0 before the allocation check.
    if (count == 0) return 0;
    const auto* bytes = static_cast<const std::uint8_t*>(buffer);
    int result = 0;
    std::uint32_t written = 0;
    {
        Lock lock(OutputLock);
        if (!OutputRing_.Allocated()) return ecCommNotOpen;
        const int errors = GetComError(DeviceStatus_);
        // This replaces the line error flags, unlike RefreshStatus, which ORs bits in.
        LineErrorFlags_.store(errors > 0 ? static_cast<std::uint32_t>(errors) : 0);
        const std::uint32_t queued = std::min(DeviceStatus_.OutQueued, OutQueueSize_);
        // Queued is clamped to the queue size so the subtraction cannot underflow. For example,
        // with a 1024-byte queue holding 1000, only a write of 24 or fewer is accepted.
        if (count > OutQueueSize_ - queued) return ecOutputBufferTooSmall;  // nothing written
        // Without auto toggling, RS-485 needs a base address and raises RTS before writing.
        if (Rs485Active_.load() && !AutoRtsToggle()) {
            if (BaseAddress_.load() == 0) return ecBaseAddressNotSet;
            EscapeComFunction(efSetRts);
        }
        const int r = WriteCom(bytes, static_cast<int>(count));
        // A zero or negative write result gives ecPutBlockFail. written stays 0, so nothing is
        // logged or traced as sent.
        if (r <= 0) {
            result = ecPutBlockFail;
            const int again = GetComError(DeviceStatus_);
            LineErrorFlags_.store(again > 0 ? static_cast<std::uint32_t>(again) : 0);
        } else {
            written = std::min(static_cast<std::uint32_t>(r), count);
        }
        // Set even when the write failed.
        OutputSentPending_.store(true);
    }
    AddDispatchEntry(dtDispatch, dstWriteCom, written, written != 0 ? bytes : nullptr, written);
    TraceBytes('T', bytes, written);
    return result;
}

std::uint32_t TSioBaseDispatcher::OutBuffUsed() {
    Lock lock(OutputLock);
    RefreshStatus();
    return DeviceStatus_.OutQueued;
}

std::uint32_t TSioBaseDispatcher::OutBuffFree() {
    Lock lock(OutputLock);
    // The nested OutputLock in OutBuffUsed works because the mutex is recursive. The free count is
    // clamped at 0.
    const std::uint32_t used = OutBuffUsed();
    return OutQueueSize_ > used ? OutQueueSize_ - used : 0;
}

// Only the device output queue is flushed. The output ring is emptied separately by
// ClearOutputRing.
int TSioBaseDispatcher::FlushOutBuffer() { return FlushCom(OutputQueue); }

void TSioBaseDispatcher::BufferSizes(std::uint32_t& inSize, std::uint32_t& outSize) const {
    inSize = InQueueSize_;
    outSize = OutQueueSize_;
}

std::uint32_t TSioBaseDispatcher::AppendOutput(const std::uint8_t* bytes, std::uint32_t count) {
    Lock lock(OutputLock);
    return OutputRing_.Append(bytes, count);
}

std::uint32_t TSioBaseDispatcher::OutputRingUsed() {
    Lock lock(OutputLock);
    return OutputRing_.Used();
}

std::uint32_t TSioBaseDispatcher::TakeOutputPiece(const std::uint8_t*& data) {
    Lock lock(OutputLock);
    // Returns the contiguous length starting at Tail. The caller passes the number of bytes it
    // actually wrote to ConsumeOutput.
    const std::uint32_t n = OutputRing_.MakeContiguous();
    data = OutputRing_.Data() + OutputRing_.Tail;
    return n;
}

void TSioBaseDispatcher::ConsumeOutput(std::uint32_t count) {
    Lock lock(OutputLock);
    OutputRing_.ConsumeWritten(count);
}

void TSioBaseDispatcher::ClearOutputRing() {
    Lock lock(OutputLock);
    OutputRing_.Clear();
}

}  // namespace sio
