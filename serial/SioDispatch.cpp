#include "serial/SioDispatch.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace sio {

namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

struct PortListState {
    std::recursive_mutex Mutex;
    std::vector<TSioBaseDispatcher*> Entries;
    std::int32_t CachedHandle = -1;
    TSioBaseDispatcher* Cached = nullptr;
};

PortListState& PortList() {
    static PortListState state;
    return state;
}

// The last system error of the device layer as an engine code; never 0 for a failure.
int FailureCode(int lastError, int result) {
    if (lastError > 0) return -lastError;
    return result < 0 ? result : -1;
}

void PutLittleEndian32(std::uint8_t* out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

// ---- Port list ---------------------------------------------------------------------------

void LockPortList() { PortList().Mutex.lock(); }

void UnlockPortList() { PortList().Mutex.unlock(); }

std::size_t PortListCount() {
    auto& list = PortList();
    Lock lock(list.Mutex);
    return list.Entries.size();
}

TSioBaseDispatcher* PortListEntry(std::int32_t index) {
    auto& list = PortList();
    Lock lock(list.Mutex);
    if (index < 0 || static_cast<std::size_t>(index) >= list.Entries.size()) return nullptr;
    return list.Entries[static_cast<std::size_t>(index)];
}

TSioBaseDispatcher* GetTComRecPtr(std::int32_t handle) {
    auto& list = PortList();
    Lock lock(list.Mutex);
    if (list.Cached != nullptr && list.CachedHandle == handle) return list.Cached;
    TSioBaseDispatcher* found = PortListEntry(handle);
    if (found != nullptr) {
        list.CachedHandle = handle;
        list.Cached = found;
    }
    return found;
}

// ---- Construction ------------------------------------------------------------------------

TSioBaseDispatcher::TSioBaseDispatcher(void* ownerComponent) : OwnerComponent_(ownerComponent) {
    auto& list = PortList();
    Lock lock(list.Mutex);
    auto free = std::find(list.Entries.begin(), list.Entries.end(), nullptr);
    if (free == list.Entries.end()) {
        list.Entries.push_back(this);
        PortIndex_ = static_cast<std::int32_t>(list.Entries.size() - 1);
    } else {
        *free = this;
        PortIndex_ = static_cast<std::int32_t>(free - list.Entries.begin());
    }
}

TSioBaseDispatcher::~TSioBaseDispatcher() {
    // The device layer has closed the port (CloseBeforeDestruction); only memory is left.
    // Anything else means a thread of this dispatcher, or the device, would outlive it.
    const bool portOpen = DeviceHandle_.load() >= 0 && !ClosedForDestruction_;
    const int liveThreads = LiveThreadCount_.load();
    if (portOpen || liveThreads > 0) {
        std::fprintf(stderr, "sio: dispatcher of %s destroyed with %s\n", DeviceName_.c_str(),
                     liveThreads > 0 ? "a thread still running" : "its port open");
        std::abort();
    }
    {
        Lock lock(OutputLock);
        OutputRing_.Release();
    }
    {
        Lock lock(InputLock);
        InputRing_.Release();
    }
    auto& list = PortList();
    Lock lock(list.Mutex);
    list.Entries[static_cast<std::size_t>(PortIndex_)] = nullptr;
    while (!list.Entries.empty() && list.Entries.back() == nullptr) list.Entries.pop_back();
    if (list.Cached == this) {
        list.Cached = nullptr;
        list.CachedHandle = -1;
    }
}

void TSioBaseDispatcher::CloseBeforeDestruction() {
    if (ClosePending_.load()) DonePortPrim();
    else DonePort();
    // A thread that is still running uses this object: wait for it, however long it takes.
    if (LiveThreadCount_.load() > 0)
        WaitPumping([this] { return LiveThreadCount_.load() <= 0; }, SioNotifyWaitForever);
    ClosedForDestruction_ = true;
}

bool TSioBaseDispatcher::RunStillEnding() {
    // A deferred close ends with DonePortPrim, which frees the rings; ClosePending itself
    // stays set until the next open, so that a late pass of that run delivers nothing.
    return (ClosePending_.load() && RingsAllocated()) || LiveThreadCount_.load() > 0 ||
           DispatcherRunning_.load();
}

// ---- Opening and closing -----------------------------------------------------------------

int TSioBaseDispatcher::InitPort(const std::string& portName, std::int32_t baud,
                                 std::uint32_t parity, std::uint32_t dataBits,
                                 std::int8_t stopBits, std::uint32_t inSize,
                                 std::uint32_t outSize, std::uint32_t flowOptions) {
    // Reopening under threads of the previous run would hand them the new rings and device.
    if (DeviceHandle_.load() >= 0 || RunStillEnding()) return ecAlreadyOpen;
    if (baud < 0) return ecBadArgument;

    RingSeen.store(false);
    NotifyBusy_.store(false);
    HandlerDeletePending_.store(false);

    const int opened = OpenCom(portName, inSize, outSize);
    if (opened < 0) {
        const int code = opened == ecOutOfMemory ? ecOutOfMemory : FailureCode(LastDeviceError(), opened);
        DonePort();
        return code;
    }
    DeviceHandle_.store(opened);

    int result = SetCommBuffers(inSize, outSize);
    if (result != 0) {
        DonePort();
        return result;
    }

    {
        Lock lock(InputLock);
        InputRing_.Allocate(InputRingSize);
        InQueueSize_ = inSize;
        InTotal_ = 0;
        HandlerReadCount_ = 0;
        MaxHandlerReadCount_ = 0;
        InDataNotification_ = false;
    }
    {
        Lock lock(OutputLock);
        OutputRing_.Allocate(outSize);
        OutQueueSize_ = outSize;
        DeviceStatus_ = TDeviceStatus{};
    }
    LineErrorFlags_.store(0);
    OutputSentPending_.store(false);
    ClosePending_.store(false);
    Rs485Active_.store(false);
    BaseAddress_.store(0);

    {
        Lock lock(GeneralLock);
        GetComState(LineSettings_);
        if ((flowOptions & ipHwfUseDtr) != 0) {
            DtrByFlowControl_ = true;
        } else {
            DtrByFlowControl_ = false;
            SetDtr((flowOptions & ipAssertDtr) != 0);
        }
        if ((flowOptions & ipHwfUseRts) != 0) {
            RtsByFlowControl_ = true;
        } else {
            RtsByFlowControl_ = false;
            SetRts((flowOptions & ipAssertRts) != 0);
        }

        ScanPosition_.store(0);
        Triggers_.RemoveAll();
        AvailNotifiedAt_.store(0);
        Triggers_.ResetStatusHits();
        StatusHitPending_.store(false);
        ModemStatusBits_ = 0;
        GetModemStatusPrim(0xF0);
        // The rate the device runs at now; SetLine below keeps it when nothing changes, and
        // the transmission-time waits must not assume a faster one.
        CurrentBaud_ = LineSettings_.BaudRate != 0 ? LineSettings_.BaudRate : 115200;
    }

    result = SetLine(static_cast<std::uint32_t>(baud), parity, dataBits, stopBits);
    if (result < 0) {
        DonePort();
        return result;
    }

    RefreshStatus();
    {
        Lock lock(GeneralLock);
        OwnLog_.AbortTracing();
        TimeBase_.store(SioTimeGetTime());
        OwnLog_.AbortDispatchLogging();
    }
    try {
        StartDispatcher();
    } catch (...) {
        DonePort();  // no half-open port behind an exception
        throw;
    }
    return 0;
}

int TSioBaseDispatcher::SetCommBuffers(std::uint32_t inSize, std::uint32_t outSize) {
    if (SetupCom(inSize, outSize)) return 0;
    return FailureCode(LastDeviceError(), -1);
}

void TSioBaseDispatcher::DonePort() {
    if (DeviceHandle_.load() >= 0) {
        FlushOutBuffer();
        FlushInBuffer();
        if (CloseCom() == 0) DeviceHandle_.store(-1);
    }
    if (NotifyBusy_.load()) {
        // The dispatching thread finishes the close when the notification is over.
        ClosePending_.store(true);
        return;
    }
    DonePortPrim();
}

void TSioBaseDispatcher::DonePortPrim() {
    {
        Lock lock(GeneralLock);
        DonePortOnExit.store(false);
    }
    if (DispatcherRunning_.load()) StopDispatcher();
    {
        Lock lock(OutputLock);
        OutputRing_.Release();
    }
    {
        Lock lock(InputLock);
        InputRing_.Release();
    }
}

void TSioBaseDispatcher::SetThreadBoost(std::uint8_t boost) { ThreadBoost.store(boost); }

// ---- Line and modem ----------------------------------------------------------------------

int TSioBaseDispatcher::SetLine(std::uint32_t baud, std::uint32_t parity, std::uint32_t dataBits,
                                std::int32_t stopBits) {
    if (parity > KeepParity || dataBits < 5 || dataBits > KeepDataBits) return ecBadArgument;
    TLineSettings wanted;
    {
        Lock lock(GeneralLock);
        TLineSettings current;
        const int r = GetComState(current);
        if (r < 0) return r;
        wanted = current;
        if (baud != 0) wanted.BaudRate = baud;
        if (parity != KeepParity) wanted.Parity = static_cast<std::uint8_t>(parity);
        if (dataBits != KeepDataBits) wanted.ByteSize = static_cast<std::uint8_t>(dataBits);
        if (wanted.ByteSize == 5) wanted.StopBits = 1;  // five data bits go with one and a half
        else if (stopBits != KeepStopBits) wanted.StopBits = stopBits >= 2 ? 2 : 0;
        if (wanted.BaudRate == current.BaudRate && wanted.Parity == current.Parity &&
            wanted.ByteSize == current.ByteSize && wanted.StopBits == current.StopBits)
            return 0;
    }
    WaitTxSent();
    Lock lock(GeneralLock);
    TLineSettings settings;
    const int r = GetComState(settings);
    if (r < 0) return r;
    settings.BaudRate = wanted.BaudRate;
    settings.Parity = wanted.Parity;
    settings.ByteSize = wanted.ByteSize;
    settings.StopBits = wanted.StopBits;
    return SetCommStateFix(settings);
}

int TSioBaseDispatcher::ChangeBaud(std::uint32_t baud) {
    return SetLine(baud, KeepParity, KeepDataBits, KeepStopBits);
}

int TSioBaseDispatcher::GetLine(std::uint32_t& baud, std::uint32_t& parity, std::uint32_t& dataBits,
                                std::uint32_t& stopBits) {
    Lock lock(GeneralLock);
    TLineSettings s;
    const int r = GetComState(s);
    if (r < 0) return r;
    baud = s.BaudRate;
    parity = s.Parity;
    dataBits = s.ByteSize;
    stopBits = s.StopBits == 0 ? 1 : 2;
    return 0;
}

int TSioBaseDispatcher::SetCommStateFix(const TLineSettings& settings) {
    Lock lock(GeneralLock);
    TLineSettings s = settings;
    if (!DtrByFlowControl_) s.DtrControl = DtrLevel_ ? 1 : 0;
    if (!RtsByFlowControl_) s.RtsControl = RtsLevel_ ? 1 : 0;
    const int r = SetComState(s);
    if (r >= 0) {
        CurrentBaud_ = s.BaudRate;
        LineSettings_ = s;
    }
    SetDtr(DtrLevel_);
    if (!Rs485Active_.load()) SetRts(RtsLevel_);
    return r;
}

void TSioBaseDispatcher::WaitTxSent() {
    for (int polls = 0; polls < 5000 && OutBuffUsed() > 0; ++polls) SioClock().SleepMs(2);
    TLineSettings s;
    std::uint64_t baud;
    {
        Lock lock(GeneralLock);
        if (GetComState(s) < 0) s = LineSettings_;
        baud = CurrentBaud_;
    }
    if (baud == 0) return;
    const std::uint64_t bits = s.ByteSize + 2u + (s.Parity != 0 ? 1u : 0u) + (s.StopBits != 0 ? 1u : 0u);
    // The time of 18 characters, in units of 100 ns.
    std::uint64_t t = (10000000 / baud) * bits * 18;
    if (t < 10000) t *= 2;
    SioClock().SleepMs(static_cast<std::uint32_t>((t + 9999) / 10000));
}

int TSioBaseDispatcher::SetDtr(bool on) {
    Lock lock(GeneralLock);
    if (DtrByFlowControl_) return 1;
    const int r = EscapeComFunction(on ? efSetDtr : efClrDtr);
    DtrLevel_ = on;
    return r < 0 ? ecBadArgument : r;
}

int TSioBaseDispatcher::SetRts(bool on) {
    Lock lock(GeneralLock);
    if (RtsByFlowControl_) return 1;
    const int r = EscapeComFunction(on ? efSetRts : efClrRts);
    RtsLevel_ = on;
    return r < 0 ? ecBadArgument : r;
}

int TSioBaseDispatcher::SetModem(bool dtr, bool rts) {
    const int r = SetDtr(dtr);
    return r == 0 ? SetRts(rts) : r;
}

int TSioBaseDispatcher::SendBreak(std::int32_t ticks, bool yield) {
    ReleaseHeldOutput();  // what was written before the break goes before it
    const bool rs485 = Rs485Active_.load();
    int r;
    {
        Lock lock(GeneralLock);
        if (rs485) EscapeComFunction(efSetRts);
        r = SetComBreak(true);
    }
    if (r >= 0) DelayTicks(ticks, yield);  // no lock held: handlers may run meanwhile
    Lock lock(GeneralLock);
    SetComBreak(false);
    if (rs485 && OutBuffUsed() == 0) EscapeComFunction(efClrRts);
    return r < 0 ? r : 0;
}

int TSioBaseDispatcher::SetBreak(bool on) {
    Lock lock(GeneralLock);
    const bool rs485 = Rs485Active_.load();
    if (rs485 && on) EscapeComFunction(efSetRts);
    const int r = SetComBreak(on);
    if (rs485 && !on && OutBuffUsed() == 0) EscapeComFunction(efClrRts);
    return r < 0 ? r : 0;
}

std::uint8_t TSioBaseDispatcher::GetModemStatusPrim(std::uint8_t keepMask) {
    Lock lock(GeneralLock);
    const std::uint8_t lines = GetComModemLines() & 0xF0;
    ModemStatusBits_ = static_cast<std::uint8_t>(lines | (ModemStatusBits_ & 0x0F));
    if (RingSeen.exchange(false)) ModemStatusBits_ |= msTrailingRi;
    const std::uint8_t result = ModemStatusBits_;
    ModemStatusBits_ &= keepMask;
    return result;
}

std::uint8_t TSioBaseDispatcher::GetModemStatus() { return GetModemStatusPrim(0xF0); }

bool TSioBaseDispatcher::CheckCTS() { return (GetModemStatusPrim(0xFE) & msCts) != 0; }
bool TSioBaseDispatcher::CheckDSR() { return (GetModemStatusPrim(0xFD) & msDsr) != 0; }
bool TSioBaseDispatcher::CheckRI() { return (GetModemStatusPrim(0xFB) & msRi) != 0; }
bool TSioBaseDispatcher::CheckDCD() { return (GetModemStatusPrim(0xF7) & msDcd) != 0; }
bool TSioBaseDispatcher::CheckDeltaCTS() { return (GetModemStatusPrim(0xFE) & msDeltaCts) != 0; }
bool TSioBaseDispatcher::CheckDeltaDSR() { return (GetModemStatusPrim(0xFD) & msDeltaDsr) != 0; }
bool TSioBaseDispatcher::CheckDeltaRI() { return (GetModemStatusPrim(0xFB) & msTrailingRi) != 0; }
bool TSioBaseDispatcher::CheckDeltaDCD() { return (GetModemStatusPrim(0xF7) & msDeltaDcd) != 0; }

void TSioBaseDispatcher::MapEventsToMS() {
    Lock lock(GeneralLock);
    const std::uint8_t before = ModemStatusBits_;
    GetModemStatusPrim(0xFF);
    ModemStatusBits_ |= static_cast<std::uint8_t>(((before ^ ModemStatusBits_) & 0xF0) >> 4);
}

int TSioBaseDispatcher::GetLineError() {
    const std::uint32_t flags = LineErrorFlags_.load();
    int error = 0;
    if (flags & leRxOverflow) error = 1;
    else if (flags & leOverrun) error = 2;
    else if (flags & leParity) error = 3;
    else if (flags & leFraming) error = 4;
    else if (flags & leBreak) error = 9;
    if (error != 0) LineErrorFlags_.fetch_and(~0x0Fu);
    return error;
}

bool TSioBaseDispatcher::CheckLineBreak() { return (LineErrorFlags_.fetch_and(~leBreak) & leBreak) != 0; }

void TSioBaseDispatcher::RefreshStatus() {
    Lock lock(OutputLock);
    const int bits = GetComError(DeviceStatus_);
    if (bits > 0) LineErrorFlags_.fetch_or(static_cast<std::uint32_t>(bits) & 0x1F);
}

int TSioBaseDispatcher::SetRS485Mode(bool on) {
    Lock lock(GeneralLock);
    if (on && !Rs485Supported()) return ecNotSupported;
    Rs485Active_.store(on);
    if (on && !AutoRtsToggle()) BaseAddress_.store(QueryBaseAddress());
    SetThreadBoost(ThreadBoost.load());  // the writing thread's priority depends on the mode
    return 0;
}

void TSioBaseDispatcher::SetBaseAddress(std::uint16_t address) { BaseAddress_.store(address); }

std::uint16_t TSioBaseDispatcher::GetBaseAddress() const { return BaseAddress_.load(); }

// ---- Input -------------------------------------------------------------------------------

// Inside a notification a handler reads from where its own earlier reads ended.
std::uint32_t TSioBaseDispatcher::ReadOffset() const {
    return InDataNotification_ ? HandlerReadCount_ : 0;
}

std::uint32_t TSioBaseDispatcher::UnreadForReader() const {
    const std::uint32_t used = InputRing_.Used();
    const std::uint32_t read = ReadOffset();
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

std::uint32_t TSioBaseDispatcher::InBuffFree() { return InputRingSize - InBuffUsed(); }

int TSioBaseDispatcher::PeekChar(std::uint8_t& c, std::uint32_t position) {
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
    TraceBytes('R', &c, 1);
    return 0;
}

int TSioBaseDispatcher::PeekBlock(void* buffer, std::uint32_t count) {
    Lock lock(InputLock);
    if (count > UnreadForReader()) return ecBufferIsEmpty;
    InputRing_.Peek(ReadOffset(), static_cast<std::uint8_t*>(buffer), count);
    return static_cast<int>(count);
}

int TSioBaseDispatcher::GetBlock(void* buffer, std::uint32_t count) {
    auto* bytes = static_cast<std::uint8_t*>(buffer);
    {
        Lock lock(InputLock);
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
    FlushCom(InputQueue);
    if (InDataNotification_) {
        MaxHandlerReadCount_ = InputRing_.Used();
    } else {
        InputRing_.Tail = InputRing_.Head;
        HandlerReadCount_ = 0;
    }
    InputRing_.Full = false;
    ResetDataTriggers();
    return 0;
}

int TSioBaseDispatcher::ReadIntoInputRing(std::uint32_t count) {
    std::uint8_t* at = InputRing_.Data() + InputRing_.Head;
    int got = ReadCom(at, static_cast<int>(count));
    if (got < 0) {
        got = 0;
        GetComEventMask(-1);
    }
    got = std::min(got, static_cast<int>(count));
    AddDispatchEntry(dtDispatch, dstReadCom, static_cast<std::uint32_t>(got), got > 0 ? at : nullptr,
                     static_cast<std::uint32_t>(got));
    InputRing_.Head = InputRing_.Advance(InputRing_.Head, static_cast<std::uint32_t>(got));
    InTotal_ += static_cast<std::uint32_t>(got);
    if (got > 0) InputRing_.Full = InputRing_.Head == InputRing_.Tail;
    return got;
}

bool TSioBaseDispatcher::ExtractData() {
    Lock lock(InputLock);
    if (!InputRing_.Allocated()) return false;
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
    if (static_cast<std::uint32_t>(got) == first && second != 0) ReadIntoInputRing(second);
    return true;
}

// ---- Output ------------------------------------------------------------------------------

int TSioBaseDispatcher::PutChar(std::uint8_t c) { return PutBlock(&c, 1); }

int TSioBaseDispatcher::PutString(const std::string& text) {
    return PutBlock(text.data(), static_cast<std::uint32_t>(text.size()));
}

int TSioBaseDispatcher::PutBlock(const void* buffer, std::uint32_t count) {
    if (count == 0) return 0;
    const auto* bytes = static_cast<const std::uint8_t*>(buffer);
    int result = 0;
    std::uint32_t written = 0;
    {
        Lock lock(OutputLock);
        if (!OutputRing_.Allocated()) return ecCommNotOpen;
        const int errors = GetComError(DeviceStatus_);
        LineErrorFlags_.store(errors > 0 ? static_cast<std::uint32_t>(errors) : 0);
        const std::uint32_t queued = std::min(DeviceStatus_.OutQueued, OutQueueSize_);
        if (count > OutQueueSize_ - queued) return ecOutputBufferTooSmall;  // nothing written
        if (Rs485Active_.load() && !AutoRtsToggle()) {
            if (BaseAddress_.load() == 0) return ecBaseAddressNotSet;
            EscapeComFunction(efSetRts);
        }
        const int r = WriteCom(bytes, static_cast<int>(count));
        if (r <= 0) {
            result = ecPutBlockFail;
            const int again = GetComError(DeviceStatus_);
            LineErrorFlags_.store(again > 0 ? static_cast<std::uint32_t>(again) : 0);
        } else {
            written = std::min(static_cast<std::uint32_t>(r), count);
        }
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
    const std::uint32_t used = OutBuffUsed();
    return OutQueueSize_ > used ? OutQueueSize_ - used : 0;
}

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

// ---- Flow control ------------------------------------------------------------------------

int TSioBaseDispatcher::HWFlowOptions(std::uint32_t bufferFull, std::uint32_t bufferResume,
                                      std::uint32_t options) {
    if (bufferFull < bufferResume || bufferFull > InQueueSize_) return ecBadArgument;
    Lock lock(GeneralLock);
    TLineSettings s;
    const int r = GetComState(s);
    if (r < 0) return r;
    s.OutxCtsFlow = false;
    s.OutxDsrFlow = false;
    s.DtrControl = 0;
    s.RtsControl = 0;
    DtrByFlowControl_ = false;
    RtsByFlowControl_ = false;
    if (options & hfUseDtr) {
        s.DtrControl = 2;
        DtrByFlowControl_ = true;
    } else if (DtrLevel_) {
        s.DtrControl = 1;
    }
    if (options & hfUseRts) {
        s.RtsControl = 2;
        RtsByFlowControl_ = true;
    } else if (RtsLevel_) {
        s.RtsControl = 1;
    }
    if (Rs485Active_.load() && AutoRtsToggle()) {
        s.RtsControl = 3;
        RtsByFlowControl_ = true;
    }
    s.XoffLim = static_cast<std::uint16_t>(InQueueSize_ - bufferFull);
    s.XonLim = static_cast<std::uint16_t>(bufferResume);
    if (options & hfRequireDsr) s.OutxDsrFlow = true;
    if (options & hfRequireCts) s.OutxCtsFlow = true;
    return SetCommStateFix(s);
}

int TSioBaseDispatcher::HWFlowState() {
    Lock lock(GeneralLock);
    TLineSettings s;
    if (GetComState(s) < 0) s = LineSettings_;
    const bool handshake = s.DtrControl == 2 || s.RtsControl == 2;
    if (!s.OutxCtsFlow && !s.OutxDsrFlow && !handshake) return 1;
    if (!handshake) return 2;
    RefreshStatus();
    const std::uint32_t hold = DeviceStatus().HoldFlags;
    if (s.OutxCtsFlow && (hold & hfCtsHold)) return 4;
    if (s.OutxDsrFlow && (hold & hfDsrHold)) return 3;
    return 2;
}

int TSioBaseDispatcher::SWFlowEnable(std::uint32_t bufferFull, std::uint32_t bufferResume,
                                     std::uint32_t options) {
    if (bufferFull < bufferResume || bufferFull > InQueueSize_) return ecBadArgument;
    Lock lock(GeneralLock);
    TLineSettings s;
    const int r = GetComState(s);
    if (r < 0) return r;
    if (options & sfReceiveFlow) {
        s.InX = true;
        s.XoffLim = static_cast<std::uint16_t>(InQueueSize_ - bufferFull);
        s.XonLim = static_cast<std::uint16_t>(bufferResume);
    }
    if (options & sfTransmitFlow) s.OutX = true;
    if (options & (sfReceiveFlow | sfTransmitFlow)) {
        s.XonChar = 17;
        s.XoffChar = 19;
    }
    return SetCommStateFix(s);
}

int TSioBaseDispatcher::SWFlowDisable() {
    Lock lock(GeneralLock);
    TLineSettings s;
    const int r = GetComState(s);
    if (r < 0) return r;
    s.OutX = false;
    s.InX = false;
    return SetCommStateFix(s);
}

int TSioBaseDispatcher::SWFlowState() {
    Lock lock(GeneralLock);
    TLineSettings s;
    if (GetComState(s) < 0) s = LineSettings_;
    if (!s.OutX && !s.InX) return 1;
    RefreshStatus();
    const std::uint32_t hold = DeviceStatus().HoldFlags;
    const bool received = (hold & hfXoffHold) != 0;
    const bool sent = (hold & hfXoffSent) != 0;
    if (received && sent) return 8;
    if (received) return 6;
    if (sent) return 7;
    return 2;
}

int TSioBaseDispatcher::SWFlowChars(std::uint8_t xon, std::uint8_t xoff) {
    Lock lock(GeneralLock);
    TLineSettings s;
    const int r = GetComState(s);
    if (r < 0) return r;
    s.XonChar = xon;
    s.XoffChar = xoff;
    return SetCommStateFix(s);
}

int TSioBaseDispatcher::GetFlowOptions(std::uint32_t& hwOptions, std::uint32_t& swOptions,
                                       std::uint8_t& xon, std::uint8_t& xoff) {
    Lock lock(GeneralLock);
    TLineSettings s;
    const int r = GetComState(s);
    if (r < 0) return r;
    hwOptions = (s.DtrControl == 2 ? hfUseDtr : 0) | (s.RtsControl == 2 ? hfUseRts : 0) |
                (s.OutxDsrFlow ? hfRequireDsr : 0) | (s.OutxCtsFlow ? hfRequireCts : 0);
    swOptions = (s.OutX ? sfTransmitFlow : 0) | (s.InX ? sfReceiveFlow : 0);
    xon = s.XonChar;
    xoff = s.XoffChar;
    return 0;
}

void TSioBaseDispatcher::OptionsOn(std::uint32_t bits) { OptionWord_.fetch_or(bits); }

void TSioBaseDispatcher::OptionsOff(std::uint32_t bits) { OptionWord_.fetch_and(~bits); }

bool TSioBaseDispatcher::OptionsAreOn(std::uint32_t bits) const {
    return (OptionWord_.load() & bits) == bits;
}

int TSioBaseDispatcher::SetDataPointer(void* pointer, std::uint32_t index) {
    if (index < 1 || index > 3) return ecBadArgument;
    Lock lock(GeneralLock);
    DataPointers_[index - 1] = pointer;
    return 0;
}

int TSioBaseDispatcher::GetDataPointer(void*& pointer, std::uint32_t index) const {
    if (index < 1 || index > 3) return ecBadArgument;
    Lock lock(GeneralLock);
    pointer = DataPointers_[index - 1];
    return 0;
}

// ---- Triggers ----------------------------------------------------------------------------

int TSioBaseDispatcher::ChangeLengthTrigger(std::uint32_t count) {
    Lock lock(GeneralLock);
    Triggers_.AvailThreshold = count;
    AddDispatchEntry(dtTriggerDataChange, dstAvailTrigger, count);
    return 0;
}

std::uint32_t TSioBaseDispatcher::AvailThreshold() {
    Lock lock(GeneralLock);
    return Triggers_.AvailThreshold;
}

int TSioBaseDispatcher::AddTimerTrigger() {
    Lock lock(GeneralLock);
    const std::uint32_t handle = Triggers_.AddTimer();
    if (handle == 0) return ecNoMoreTriggers;
    AddDispatchEntry(dtTriggerAlloc, dstTimerTrigger, handle);
    return static_cast<int>(handle);
}

int TSioBaseDispatcher::AddDataTriggerLen(const void* bytes, bool ignoreCase, std::uint32_t length) {
    if (length > MaxTriggerLen) return ecTriggerTooLong;
    if (bytes == nullptr && length != 0) return ecBadArgument;
    Lock lock(GeneralLock);
    const std::uint32_t handle =
        Triggers_.AddData(static_cast<const std::uint8_t*>(bytes), length, ignoreCase);
    if (handle == 0) return ecNoMoreTriggers;
    AddDispatchEntry(dtTriggerAlloc, dstDataTrigger, handle, bytes, length);
    return static_cast<int>(handle);
}

int TSioBaseDispatcher::AddDataTrigger(const char* text, bool ignoreCase) {
    if (text == nullptr) text = "";
    return AddDataTriggerLen(text, ignoreCase, static_cast<std::uint32_t>(std::strlen(text)));
}

int TSioBaseDispatcher::AddStatusTrigger(std::uint32_t kind) {
    if (kind > stOutSent) return ecBadArgument;
    Lock lock(GeneralLock);
    const std::uint32_t handle = Triggers_.AddStatus(kind);
    if (handle == 0) return ecNoMoreTriggers;
    const auto kindByte = static_cast<std::uint8_t>(kind);
    AddDispatchEntry(dtTriggerAlloc, dstStatusTrigger, handle, &kindByte, 1);
    return static_cast<int>(handle);
}

int TSioBaseDispatcher::RemoveTrigger(std::uint32_t handle) {
    if (handle == AvailTriggerHandle) {
        Lock lock(GeneralLock);
        Triggers_.AvailThreshold = 0;
        return 0;
    }
    TTriggerType type;
    return FindTriggerFromHandle(handle, true, type);
}

void TSioBaseDispatcher::RemoveAllTriggers() {
    Lock lock(GeneralLock);
    Triggers_.RemoveAll();
}

int TSioBaseDispatcher::FindTriggerFromHandle(std::uint32_t handle, bool remove, TTriggerType& type,
                                              TTriggerCopy* record) {
    Lock lock(GeneralLock);
    std::size_t index = 0;
    type = Triggers_.Find(handle, index);
    if (type == ttNone) return ecBadTriggerHandle;
    if (record != nullptr) *record = Triggers_.Copy(type, index);
    if (remove) {
        if (type == ttTimer) {
            AddDispatchEntry(dtTriggerDispose, dstTimer, handle);
        } else if (type == ttStatus) {
            const auto kind = static_cast<std::uint8_t>(Triggers_.StatusTriggers[index].Kind);
            AddDispatchEntry(dtTriggerDispose, dstStatusTrigger, handle, &kind, 1);
        } else {
            AddDispatchEntry(dtTriggerDispose, dstData, handle);
        }
        Triggers_.Erase(type, index);
    }
    return 0;
}

int TSioBaseDispatcher::SetTimerTrigger(std::uint32_t handle, std::int32_t ticks, bool activate) {
    Lock lock(GeneralLock);
    TTimerTrigger* timer = Triggers_.FindTimer(handle);
    if (timer == nullptr) return ecBadTriggerHandle;
    if (activate) {
        if (ticks != 0) timer->Ticks = ticks;
        NewTimer(timer->Timer, timer->Ticks);
        std::uint8_t payload[4];
        PutLittleEndian32(payload, static_cast<std::uint32_t>(ticks));
        AddDispatchEntry(dtTriggerDataChange, dstTimerTrigger, handle, payload, 4);
    } else {
        static const char deactivated[] = "Deactivated";
        AddDispatchEntry(dtTriggerDataChange, dstTimerTrigger, handle, deactivated,
                         sizeof(deactivated) - 1);
    }
    timer->Active = activate;
    return 0;
}

int TSioBaseDispatcher::ExtendTimer(std::uint32_t handle, std::int32_t ticks) {
    Lock lock(GeneralLock);
    TTimerTrigger* timer = Triggers_.FindTimer(handle);
    if (timer == nullptr) return ecBadTriggerHandle;
    const std::int64_t expire = static_cast<std::int64_t>(timer->Timer.ExpireTicks) + ticks;
    timer->Timer.ExpireTicks = static_cast<std::int32_t>(
        std::clamp<std::int64_t>(expire, INT32_MIN, INT32_MAX));
    std::uint8_t payload[4];
    PutLittleEndian32(payload, static_cast<std::uint32_t>(ticks));
    AddDispatchEntry(dtTriggerDataChange, dstTimerTrigger, handle, payload, 4);
    return 0;
}

int TSioBaseDispatcher::TimerTicksRemaining(std::uint32_t handle, std::int32_t& ticks) {
    Lock lock(GeneralLock);
    TTimerTrigger* timer = Triggers_.FindTimer(handle);
    if (timer == nullptr) {
        ticks = 0;
        return ecBadTriggerHandle;
    }
    ticks = RemainingTime(timer->Timer);
    return 0;
}

int TSioBaseDispatcher::SetStatusTrigger(std::uint32_t handle, std::uint16_t value, bool activate) {
    Lock lock(GeneralLock);
    TStatusTrigger* trigger = Triggers_.FindStatus(handle);
    if (trigger == nullptr) return ecBadTriggerHandle;
    if (activate) {
        switch (trigger->Kind) {
        case stModem: {
            const std::uint8_t mask = static_cast<std::uint8_t>(value & 0xFF);
            const std::uint8_t snapshot = mask & GetModemStatusPrim(0xFF);
            trigger->Value = static_cast<std::uint16_t>((mask << 8) | snapshot);
            break;
        }
        case stLine:  // option bits 1, 2, 4, 8 are the overrun, parity, framing and break errors
            trigger->Value = static_cast<std::uint16_t>((value & 0x0F) << 1);
            break;
        default:
            trigger->Value = value;
            break;
        }
        const std::uint8_t payload[4] = {static_cast<std::uint8_t>(trigger->Value & 0xFF),
                                         static_cast<std::uint8_t>(trigger->Value >> 8),
                                         static_cast<std::uint8_t>(trigger->Armed),
                                         static_cast<std::uint8_t>(trigger->Hit)};
        AddDispatchEntry(dtTriggerDataChange, dstStatusTrigger, handle, payload, 4);
    }
    trigger->Armed = activate;
    return 0;
}

void TSioBaseDispatcher::SaveTriggers(TTriggerSave& save) {
    Lock lock(GeneralLock);
    Triggers_.Save(save);
}

void TSioBaseDispatcher::RestoreTriggers(const TTriggerSave& save) {
    Lock lock(GeneralLock);
    Triggers_.Restore(save);
}

void TSioBaseDispatcher::ResetStatusHits() {
    Lock lock(GeneralLock);
    Triggers_.ResetStatusHits();
    StatusHitPending_.store(false);
}

void TSioBaseDispatcher::ResetDataTriggers() {
    Lock lock(GeneralLock);
    Triggers_.ResetDataTriggers();
}

// ---- Handlers ----------------------------------------------------------------------------

bool TSioBaseDispatcher::AnyHandlers() const {
    auto live = [](const auto& h) { return !h.Deleted; };
    return std::count_if(WindowHandlers_.begin(), WindowHandlers_.end(), live) > 1 ||
           std::any_of(ProcHandlers_.begin(), ProcHandlers_.end(), live) ||
           std::any_of(MethodHandlers_.begin(), MethodHandlers_.end(), live);
}

void TSioBaseDispatcher::UpdateHandlerFlags(TSioHandlerFlagUpdate update) {
    Lock lock(GeneralLock);
    switch (update) {
    case fuKeepPort:
        HandlerServiceNeeded_.store(PortHandlerInstalled_.load() || AnyHandlers());
        break;
    case fuEnablePort:
        PortHandlerInstalled_.store(true);
        HandlerServiceNeeded_.store(true);
        break;
    case fuDisablePort:
        PortHandlerInstalled_.store(false);
        HandlerServiceNeeded_.store(AnyHandlers());
        break;
    }
}

int TSioBaseDispatcher::RegisterWndTriggerHandler(const TSioWindowRef& window) {
    if (!window) return ecBadArgument;
    Lock lock(GeneralLock);
    WindowHandlers_.push_back({window, false});
    HandlerServiceNeeded_.store(true);
    AddDispatchEntry(dtTriggerHandlerAlloc, dstWndHandler, window.Handle());
    return 0;
}

int TSioBaseDispatcher::RegisterProcTriggerHandler(TSioTriggerProc proc) {
    if (proc == nullptr) return ecBadArgument;
    Lock lock(GeneralLock);
    ProcHandlers_.push_back({proc, false});
    HandlerServiceNeeded_.store(true);
    AddDispatchEntry(dtTriggerHandlerAlloc, dstProcHandler, 0);
    return 0;
}

int TSioBaseDispatcher::RegisterEventTriggerHandler(TSioTriggerMethod method) {
    if (method.Code == nullptr) return ecBadArgument;
    Lock lock(GeneralLock);
    MethodHandlers_.push_back({method, false, false});
    HandlerServiceNeeded_.store(true);
    AddDispatchEntry(dtTriggerHandlerAlloc, dstEventHandler, 0);
    return 0;
}

int TSioBaseDispatcher::RegisterSyncEventTriggerHandler(TSioTriggerMethod method) {
    if (method.Code == nullptr) return ecBadArgument;
    Lock lock(GeneralLock);
    MethodHandlers_.push_back({method, false, true});
    HandlerServiceNeeded_.store(true);
    AddDispatchEntry(dtTriggerHandlerAlloc, dstEventHandler, 1);
    return 0;
}

namespace {

// Removes the first live handler that matches, or only marks it while a notification walks
// the lists. True when one matched.
template <class List, class Match>
bool RemoveHandler(List& list, Match match, bool defer, std::atomic<bool>& deletePending) {
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (it->Deleted || !match(*it)) continue;
        if (defer) {
            it->Deleted = true;
            deletePending.store(true);
        } else {
            list.erase(it);
        }
        return true;
    }
    return false;
}

}  // namespace

int TSioBaseDispatcher::DeregisterWndTriggerHandler(const TSioWindowRef& window) {
    Lock lock(GeneralLock);
    if (RemoveHandler(WindowHandlers_, [&](const WindowHandler& h) { return h.Window == window; },
                      NotifyBusy_.load(), HandlerDeletePending_))
        AddDispatchEntry(dtTriggerHandlerDispose, dstWndHandler, window.Handle());
    UpdateHandlerFlags(fuKeepPort);
    return 0;
}

int TSioBaseDispatcher::DeregisterProcTriggerHandler(TSioTriggerProc proc) {
    Lock lock(GeneralLock);
    if (RemoveHandler(ProcHandlers_, [&](const ProcHandler& h) { return h.Proc == proc; },
                      NotifyBusy_.load(), HandlerDeletePending_))
        AddDispatchEntry(dtTriggerHandlerDispose, dstProcHandler, 0);
    UpdateHandlerFlags(fuKeepPort);
    return 0;
}

int TSioBaseDispatcher::DeregisterEventTriggerHandler(TSioTriggerMethod method) {
    Lock lock(GeneralLock);
    if (RemoveHandler(MethodHandlers_, [&](const MethodHandler& h) { return h.Method == method; },
                      NotifyBusy_.load(), HandlerDeletePending_))
        AddDispatchEntry(dtTriggerHandlerDispose, dstEventHandler, 0);
    UpdateHandlerFlags(fuKeepPort);
    return 0;
}

void TSioBaseDispatcher::PurgeDeletedHandlers() {
    auto deleted = [](const auto& h) { return h.Deleted; };
    std::erase_if(WindowHandlers_, deleted);
    std::erase_if(ProcHandlers_, deleted);
    std::erase_if(MethodHandlers_, deleted);
}

void TSioBaseDispatcher::SetEventBusy(bool& previous, bool busy) {
    previous = NotifyBusy_.exchange(busy);
}

void TSioBaseDispatcher::SetSyncQueue(TSioNotifyQueue* queue) { SyncQueue_.store(queue); }

void TSioBaseDispatcher::CallSynchronized(const TSioTriggerMethod& method, std::uint32_t msg,
                                          std::uint32_t wParam, std::uint32_t lParam) {
    TSioNotifyQueue* queue = SyncQueue_.load();
    if (queue == nullptr) {
        method.Code(method.Object, msg, wParam, lParam);
        return;
    }
    ReleaseHeldOutput();
    queue->Send([method, msg, wParam, lParam] { method.Code(method.Object, msg, wParam, lParam); },
                SioNotifyWaitForever);
}

// ---- Delivery ----------------------------------------------------------------------------

bool TSioBaseDispatcher::SendNotify(std::uint32_t msg, std::uint32_t first, std::uint32_t data) {
    // After a handler closed the port nothing more is delivered, not even the other
    // notifications of the same byte.
    if (ClosePending_.load()) return false;
    if (!HandlerServiceNeeded_.load()) return true;
    // The handlers present now are notified. The lists cannot shrink meanwhile (removals are
    // only marked while NotifyBusy is set), and handlers added by a handler wait for the
    // next notification.
    std::size_t methodCount;
    std::size_t procCount;
    std::size_t windowCount;
    {
        Lock lock(GeneralLock);
        NotifyBusy_.store(true);
        methodCount = MethodHandlers_.size();
        procCount = ProcHandlers_.size();
        windowCount = WindowHandlers_.size() > 1 || PortHandlerInstalled_.load() ? WindowHandlers_.size() : 0;
    }
    {
        Lock lock(InputLock);
        MaxHandlerReadCount_ = 0;
        HandlerReadCount_ = 0;
        InDataNotification_ = msg == MsgTriggerAvail || msg == MsgTriggerData;
    }
    const std::uint32_t second = static_cast<std::uint32_t>(PortIndex_) * 65536u + data;
    bool closing = false;

    // Each handler starts with nothing read; its reads count towards what the notification
    // consumes.
    auto deliver = [&](auto&& call) {
        // A handler's exception must not leave the dispatcher busy for good, and has nowhere
        // else to go on the dispatching thread: it is logged and delivery goes on.
        try {
            call();
        } catch (...) {
            AddDispatchEntry(dtError, dstNone, msg);
        }
        if (ClosePending_.load()) {
            closing = true;
            return;
        }
        Lock lock(InputLock);
        MaxHandlerReadCount_ = std::max(MaxHandlerReadCount_, HandlerReadCount_);
        HandlerReadCount_ = 0;
    };

    for (std::size_t i = 0; i < methodCount && !closing; ++i) {
        MethodHandler h;
        {
            Lock lock(GeneralLock);
            h = MethodHandlers_[i];
        }
        if (h.Deleted) continue;
        deliver([&] {
            if (h.Synchronized) CallSynchronized(h.Method, msg, first, second);
            else h.Method.Code(h.Method.Object, msg, first, second);
        });
    }
    for (std::size_t i = 0; i < procCount && !closing; ++i) {
        ProcHandler h;
        {
            Lock lock(GeneralLock);
            h = ProcHandlers_[i];
        }
        if (h.Deleted || h.Proc == nullptr) continue;
        deliver([&] { h.Proc(msg, first, second); });
    }
    for (std::size_t i = 0; i < windowCount && !closing; ++i) {
        WindowHandler h;
        {
            Lock lock(GeneralLock);
            h = WindowHandlers_[i];
        }
        if (h.Deleted) continue;
        // A window that does not answer in time is left behind; the others still get theirs.
        ReleaseHeldOutput();
        deliver([&] { h.Window.SendMessageTimeout(msg, first, second, WindowSendTimeoutMs_.load()); });
    }

    bool result = true;
    {
        Lock lock(InputLock);
        if (InDataNotification_ && !closing) {
            InputRing_.Tail = InputRing_.Advance(InputRing_.Tail, MaxHandlerReadCount_);
            if (MaxHandlerReadCount_ != 0) InputRing_.Full = false;
            if (msg == MsgTriggerAvail && MaxHandlerReadCount_ != first) result = false;
        }
        InDataNotification_ = false;
    }
    {
        Lock lock(GeneralLock);
        NotifyBusy_.store(false);
        if (HandlerDeletePending_.load()) {
            PurgeDeletedHandlers();
            HandlerDeletePending_.store(false);
            UpdateHandlerFlags(fuKeepPort);
        }
    }
    return closing ? false : result;
}

bool TSioBaseDispatcher::CheckTimerTriggers() {
    std::uint32_t handle = 0;
    {
        Lock lock(GeneralLock);
        for (auto& t : Triggers_.TimerTriggers) {
            if (t.Active && TimerExpired(t.Timer)) {
                t.Active = false;  // one-shot: the owner activates it again
                handle = t.Handle;
                break;
            }
        }
    }
    if (handle == 0) return false;
    AddDispatchEntry(dtTrigger, dstTimer, handle);
    return SendNotify(MsgTriggerTimer, handle, 0);
}

bool TSioBaseDispatcher::CheckStatusTriggers() {
    std::uint32_t handle = 0;
    std::uint32_t value = 0;
    {
        Lock lock(GeneralLock);
        for (auto& t : Triggers_.StatusTriggers) {
            if (!t.Armed || t.Hit) continue;
            bool fires = false;
            switch (t.Kind) {
            case stModem: {
                const std::uint8_t snapshot = static_cast<std::uint8_t>(t.Value & 0xFF);
                const std::uint8_t mask = static_cast<std::uint8_t>(t.Value >> 8);
                fires = ((snapshot ^ ModemStatusBits_) & mask) != 0;
                break;
            }
            case stLine: {
                const std::uint32_t errors = LineErrorFlags_.load();
                fires = (t.Value & errors) != 0;
                if (fires) t.Value = static_cast<std::uint16_t>(errors);
                break;
            }
            case stOutBuffFree:
                value = OutBuffFree();
                fires = value >= t.Value;
                break;
            case stOutBuffUsed:
                value = OutBuffUsed();
                fires = value <= t.Value;
                break;
            case stOutSent:
                fires = OutputSentPending_.exchange(false);
                break;
            default:
                break;
            }
            if (!fires) continue;
            t.Armed = false;
            t.Hit = true;
            StatusHitPending_.store(true);
            handle = t.Handle;
            if (t.Kind != stOutBuffFree && t.Kind != stOutBuffUsed) value = 0;
            break;
        }
    }
    if (handle == 0) return false;
    AddDispatchEntry(dtTrigger, dstStatus, handle);
    return SendNotify(MsgTriggerStatus, handle, value);
}

bool TSioBaseDispatcher::CheckReceiveTriggers() {
    const std::uint8_t* ring;
    std::uint64_t total;
    {
        Lock lock(InputLock);
        if (!InputRing_.Allocated()) return false;
        ring = InputRing_.Data();
        total = InTotal_;
    }
    // Only this thread writes the ring, so the bytes up to total can be read without the lock.
    std::uint64_t pos = ScanPosition_.load();
    std::uint32_t threshold;
    std::uint32_t maxLen = 0;
    bool matched = false;
    std::size_t triggerCount;
    {
        Lock lock(GeneralLock);
        threshold = Triggers_.AvailThreshold;
        auto& triggers = Triggers_.DataTriggers;
        const auto& startBytes = Triggers_.StartBytes;
        // While no partial match is under way, a byte that starts no pattern changes nothing.
        bool busy = std::any_of(triggers.begin(), triggers.end(),
                                [](const TDataTrigger& t) { return t.InProgress || t.Matched; });
        for (; pos < total; ++pos) {
            const std::uint8_t b = ring[pos % InputRingSize];
            if (!busy && !startBytes[b]) continue;
            busy = false;
            for (auto& t : triggers) {
                if (t.Length == 0) continue;
                if (!t.Matched) t.Matched = MatchDataTriggerByte(t, b);
                if (t.Matched) {
                    matched = true;
                    maxLen = std::max(maxLen, t.Length);
                }
                busy = busy || t.InProgress;
            }
            if (matched) break;
        }
        triggerCount = triggers.size();
    }

    if (!matched) {
        ScanPosition_.store(pos);
        if (threshold == 0 || AvailNotifiedAt_.load() == pos) return false;
        const std::uint32_t unread = InBuffUsed();
        if (unread < threshold) return false;
        AddDispatchEntry(dtTrigger, dstAvail, unread);
        AvailNotifiedAt_.store(pos);
        return SendNotify(MsgTriggerAvail, unread, 0);
    }

    bool result = true;
    if (threshold != 0 && AvailNotifiedAt_.load() != pos) {
        // The unread bytes that come before the matched string.
        std::int64_t upToMatch;
        {
            Lock lock(InputLock);
            const std::uint64_t tailPos = InTotal_ - InputRing_.Used();
            upToMatch = pos >= tailPos ? static_cast<std::int64_t>(pos - tailPos + 1) : 0;
        }
        const std::int64_t before = upToMatch - static_cast<std::int64_t>(maxLen);
        if (before >= static_cast<std::int64_t>(threshold)) {
            AddDispatchEntry(dtTrigger, dstAvail, static_cast<std::uint32_t>(before));
            result = SendNotify(MsgTriggerAvail, static_cast<std::uint32_t>(before), 0);
            ScanPosition_.store(pos);
            AvailNotifiedAt_.store(pos);
        }
    }
    // Latest addition first. A handler may remove triggers meanwhile: the walk stops when the
    // list has become shorter than the position reached.
    for (std::size_t i = triggerCount; i-- > 0;) {
        std::uint32_t handle = 0;
        std::uint32_t length = 0;
        {
            Lock lock(GeneralLock);
            auto& triggers = Triggers_.DataTriggers;
            for (; i < triggers.size(); --i) {  // down to the next matched one
                if (triggers[i].Matched) {
                    triggers[i].Matched = false;
                    handle = triggers[i].Handle;
                    length = triggers[i].Length;
                    break;
                }
                if (i == 0) break;
            }
        }
        if (handle == 0) break;
        AddDispatchEntry(dtTrigger, dstData, handle);
        result = SendNotify(MsgTriggerData, handle, length);
    }
    ScanPosition_.store(pos + 1);
    return result;
}

bool TSioBaseDispatcher::CheckTriggers() {
    return CheckTimerTriggers() || CheckStatusTriggers() || CheckReceiveTriggers();
}

void TSioBaseDispatcher::StatusChecksWhileFiring() {
    if (!NotifyBusy_.load())
        while (!ClosePending_.load() && CheckStatusTriggers()) {
        }
    if (StatusHitPending_.load()) ResetStatusHits();
}

bool TSioBaseDispatcher::DispatchPass(std::uint32_t eventMask) {
    if (eventMask & (evCts | evDsr | evRlsd | evRing)) {
        MapEventsToMS();
        StatusChecksWhileFiring();
    }
    if (eventMask & (evBreak | evErr)) {
        RefreshStatus();
        StatusChecksWhileFiring();
    }
    if (ClosePending_.load()) return false;
    ExtractData();
    if (!NotifyBusy_.load()) {
        GetModemStatusPrim(0xFF);
        while (!ClosePending_.load() && CheckStatusTriggers()) {
        }
        while (!ClosePending_.load() && CheckReceiveTriggers()) {
        }
    }
    if (ClosePending_.load()) return false;
    if (StatusHitPending_.load()) ResetStatusHits();
    PassChecksDone();
    if (!NotifyBusy_.load()) {
        StatusHitPending_.store(false);
        while (!ClosePending_.load() && (CheckStatusTriggers() || CheckTimerTriggers())) {
        }
        if (StatusHitPending_.load()) ResetStatusHits();
    }
    return !ClosePending_.load();
}

// ---- Log and trace -----------------------------------------------------------------------

void TSioBaseDispatcher::SetLogSink(TSioLogSink* sink) {
    Lock lock(GeneralLock);
    LogSink_.store(sink != nullptr ? sink : &OwnLog_);
}

TSioLogSink* TSioBaseDispatcher::LogSink() { return LogSink_.load(); }

void TSioBaseDispatcher::InitDispatchLogging(std::uint32_t capacity) {
    Lock lock(GeneralLock);
    OwnLog_.InitDispatchLogging(capacity);
}

void TSioBaseDispatcher::ClearDispatchLogging() {
    Lock lock(GeneralLock);
    OwnLog_.ClearDispatchLogging();
}

void TSioBaseDispatcher::StartDispatchLogging() {
    Lock lock(GeneralLock);
    OwnLog_.StartDispatchLogging();
}

void TSioBaseDispatcher::StopDispatchLogging() {
    Lock lock(GeneralLock);
    OwnLog_.StopDispatchLogging();
}

void TSioBaseDispatcher::AbortDispatchLogging() {
    Lock lock(GeneralLock);
    OwnLog_.AbortDispatchLogging();
}

int TSioBaseDispatcher::DumpDispatchLog(const std::string& fileName, bool inHex, bool allHex) {
    return DumpDispatchLogPrim(fileName, false, inHex, allHex);
}

int TSioBaseDispatcher::AppendDispatchLog(const std::string& fileName, bool inHex, bool allHex) {
    return DumpDispatchLogPrim(fileName, true, inHex, allHex);
}

int TSioBaseDispatcher::DumpDispatchLogPrim(const std::string& fileName, bool append, bool inHex,
                                            bool allHex) {
    Lock lock(GeneralLock);
    OwnLog_.SetDeviceName(DeviceName_);
    return OwnLog_.DumpDispatchLogPrim(fileName, append, inHex, allHex);
}

bool TSioBaseDispatcher::LoggingOn() {
    Lock lock(GeneralLock);
    return OwnLog_.LoggingOn();
}

int TSioBaseDispatcher::InitTracing(std::uint32_t entries) {
    Lock lock(GeneralLock);
    return OwnLog_.InitTracing(entries);
}

int TSioBaseDispatcher::ClearTracing() {
    Lock lock(GeneralLock);
    return OwnLog_.ClearTracing();
}

void TSioBaseDispatcher::StartTracing() {
    Lock lock(GeneralLock);
    OwnLog_.StartTracing();
}

void TSioBaseDispatcher::StopTracing() {
    Lock lock(GeneralLock);
    OwnLog_.StopTracing();
}

void TSioBaseDispatcher::AbortTracing() {
    Lock lock(GeneralLock);
    OwnLog_.AbortTracing();
}

int TSioBaseDispatcher::DumpTrace(const std::string& fileName, bool inHex, bool allHex) {
    return DumpTracePrim(fileName, false, inHex, allHex);
}

int TSioBaseDispatcher::AppendTrace(const std::string& fileName, bool inHex, bool allHex) {
    return DumpTracePrim(fileName, true, inHex, allHex);
}

int TSioBaseDispatcher::DumpTracePrim(const std::string& fileName, bool append, bool inHex,
                                      bool allHex) {
    Lock lock(GeneralLock);
    return OwnLog_.DumpTracePrim(fileName, append, inHex, allHex);
}

bool TSioBaseDispatcher::TracingOn() {
    Lock lock(GeneralLock);
    return OwnLog_.TracingOn();
}

void TSioBaseDispatcher::SetLogHeaderSource(std::function<TSioLogHeaderInfo()> source) {
    Lock lock(GeneralLock);
    OwnLog_.SetHeaderSource(std::move(source));
}

void TSioBaseDispatcher::AddDispatchEntry(TDispatchType type, TDispatchSubType subType,
                                          std::uint32_t data, const void* payload,
                                          std::uint32_t length) {
    Lock lock(GeneralLock);
    TSioLogSink* sink = LogSink_.load();
    if (!sink->LoggingOn()) return;
    sink->AddDispatchEntry(type, subType, GetDispatchTime(), data, payload, payload != nullptr ? length : 0);
}

void TSioBaseDispatcher::AddStringToLog(const std::string& text) {
    AddDispatchEntry(dtUser, dstNone, 0, text.data(), static_cast<std::uint32_t>(text.size()));
}

void TSioBaseDispatcher::AddTraceEntry(char kind, std::uint8_t byte) {
    Lock lock(GeneralLock);
    LogSink_.load()->AddTraceEntry(kind, byte);
}

void TSioBaseDispatcher::TraceBytes(char kind, const std::uint8_t* bytes, std::uint32_t count) {
    if (count == 0) return;
    Lock lock(GeneralLock);
    TSioLogSink* sink = LogSink_.load();
    if (!sink->TracingOn()) return;
    for (std::uint32_t i = 0; i < count; ++i) sink->AddTraceEntry(kind, bytes[i]);
}

std::uint32_t TSioBaseDispatcher::GetDispatchTime() const {
    return (SioTimeGetTime() - TimeBase_.load()) & 0x7FFFFFFFu;  // the clock wraps at 2^31
}

// ---- State -------------------------------------------------------------------------------

void TSioBaseDispatcher::SetDeviceName(const std::string& name) {
    Lock lock(GeneralLock);
    DeviceName_ = name;
}

std::string TSioBaseDispatcher::DeviceName() const {
    Lock lock(GeneralLock);
    return DeviceName_;
}

TLineSettings TSioBaseDispatcher::LineSettings() {
    Lock lock(GeneralLock);
    return LineSettings_;
}

std::uint32_t TSioBaseDispatcher::CurrentBaud() {
    Lock lock(GeneralLock);
    return CurrentBaud_;
}

std::uint8_t TSioBaseDispatcher::ModemStatusBits() {
    Lock lock(GeneralLock);
    return ModemStatusBits_;
}

TDeviceStatus TSioBaseDispatcher::DeviceStatus() {
    Lock lock(OutputLock);
    return DeviceStatus_;
}

bool TSioBaseDispatcher::DtrLevel() {
    Lock lock(GeneralLock);
    return DtrLevel_;
}

bool TSioBaseDispatcher::RtsLevel() {
    Lock lock(GeneralLock);
    return RtsLevel_;
}

bool TSioBaseDispatcher::Rs485Active() { return Rs485Active_.load(); }

bool TSioBaseDispatcher::RingsAllocated() {
    Lock input(InputLock);
    Lock output(OutputLock);
    return InputRing_.Allocated() && OutputRing_.Allocated();
}

std::uint32_t TSioBaseDispatcher::InHead() {
    Lock lock(InputLock);
    return InputRing_.Head;
}

std::uint32_t TSioBaseDispatcher::InTail() {
    Lock lock(InputLock);
    return InputRing_.Tail;
}

bool TSioBaseDispatcher::InputFull() {
    Lock lock(InputLock);
    return InputRing_.Full;
}

std::uint32_t TSioBaseDispatcher::ScanIndex() const {
    return static_cast<std::uint32_t>(ScanPosition_.load() % InputRingSize);
}

std::uint32_t TSioBaseDispatcher::HandlerReadCount() {
    Lock lock(InputLock);
    return HandlerReadCount_;
}

}  // namespace sio
