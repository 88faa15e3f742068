// TSioBaseDispatcher: the process-wide port list, construction, opening and closing, and the
// state readers. The other parts of the class live in SioDispatchLine, SioDispatchRings,
// SioDispatchTriggers and SioDispatchLog.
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
