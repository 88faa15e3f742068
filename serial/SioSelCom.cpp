/*
 * Probes one COM number by mapping it to a device path, refusing paths that must not be opened,
 * and otherwise opening the device and closing it again at once. The open goes either through a
 * throwaway dispatcher or straight through the device layer, as UseDispatcherForAvail selects.
 * Both routes end in Classify, so IsPortAvailable and ListAvailablePorts read the same verdict
 * from the engine error number.
 */
#include "serial/SioSelCom.h"

#include "serial/SioPosix.h"

namespace sio {

namespace {

// The queue sizes an open is given; the device layer sizes its queues itself.
constexpr std::uint32_t kProbeQueueSize = 64;

// These are the numbers EngineErrorNumber gives for a missing port and for a port in use; any
// other number makes the probe Failed.
constexpr int kNoSuchPort = 2;
constexpr int kPortInUse = 5;

// The failed open's number, for the probe only.
class TProbeDispatcher : public TSioPosixDispatcher {
public:
    using TSioPosixDispatcher::TSioPosixDispatcher;
    using TSioBaseDispatcher::LastDeviceError;
};

void Classify(TSioPortProbe& probe, int error, std::string text) {
    probe.Error = error;
    probe.ErrorText = std::move(text);
    probe.State = error == kNoSuchPort  ? TSioPortState::Missing
                  : error == kPortInUse ? TSioPortState::InUse
                                        : TSioPortState::Failed;
}

void OpenThroughDispatcher(TSioPortProbe& probe, const TSioPortSystem& system) {
    TProbeDispatcher dispatcher(nullptr, system.Calls());
    const int handle = dispatcher.OpenCom(probe.DevicePath, kProbeQueueSize, kProbeQueueSize);
    if (handle >= 0) {
        dispatcher.CloseCom();
        probe.State = TSioPortState::Free;
        return;
    }
    // -1 leaves the reason in the device error; anything else (no wake-up events) is its own.
    Classify(probe, handle == -1 ? dispatcher.LastDeviceError() : -handle, dispatcher.LastDeviceErrorText());
}

void OpenDirectly(TSioPortProbe& probe, const TSioPortSystem& system) {
    try {
        TSioPosixDevice device = TSioPosixDevice::Open(probe.DevicePath, system.Calls());
        // The close's result is ignored, because only the open's success matters to the probe.
        device.Close();
        probe.State = TSioPortState::Free;
    } catch (const ESioPosixError& e) {
        Classify(probe, e.EngineCode(), e.what());
    }
}

}  // namespace

TSioPortProbe ProbePort(std::uint32_t comNumber, const TSioPortSystem& system) {
    TSioPortProbe probe;
    probe.Number = comNumber;
    probe.Name = ComName(comNumber);
    // Port 0 keeps the default State Missing, with no path and no error.
    if (comNumber == 0) return probe;
    probe.DevicePath = ComDevicePath(comNumber, system);
    // A number that maps to no device path also stays Missing.
    if (probe.DevicePath.empty()) return probe;

    // Judged before any open: opening the console as a port would put it in raw mode.
    probe.Refusal = PortRefusal(probe.DevicePath, system);
    if (probe.Refusal != TSioPortRefusal::None) {
        probe.State = TSioPortState::Refused;
        return probe;
    }
    if constexpr (UseDispatcherForAvail) OpenThroughDispatcher(probe, system);
    else OpenDirectly(probe, system);
    return probe;
}

bool IsPortAvailable(std::uint32_t comNumber) { return ProbePort(comNumber).Available(); }

bool IsPortAvailable(std::uint32_t comNumber, const TSioPortSystem& system) {
    return ProbePort(comNumber, system).Available();
}

std::vector<TSioPortProbe> ListAvailablePorts(std::uint32_t first, std::uint32_t last,
                                              const TSioPortSystem& system,
                                              std::vector<TSioPortProbe>* failures) {
    std::vector<TSioPortProbe> available;
    // The 64-bit counter keeps a last equal to the largest uint32 value from wrapping and looping
    // forever. When first is above last, the list is empty.
    for (std::uint64_t n = first; n <= last; ++n) {
        TSioPortProbe probe = ProbePort(static_cast<std::uint32_t>(n), system);
        // Refused and Missing ports are neither offered nor reported; only Failed ones reach the
        // failures list.
        if (probe.Available()) available.push_back(std::move(probe));
        else if (failures && probe.State == TSioPortState::Failed) failures->push_back(std::move(probe));
    }
    return available;
}

}  // namespace sio
