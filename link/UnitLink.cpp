/*
 * Sets up the one serial port, opens it on demand and turns its events into calls on the attached
 * UnitExchange. The constructor scans the ports, configures the component without opening it and
 * binds the data, timer and avail events to three private handlers. Each handler checks exchange_
 * first, so clearing it in the destructor stops events from reaching an exchange. ensureOpen()
 * reopens a hung-up port and registers the triggers only after the first successful open.
 */
#include "link/UnitLink.h"

#include <algorithm>

#include "link/ExchangeProtocol.h"
#include "link/UnitExchange.h"
#include "serial/SioExcept.h"
#include "serial/SioPortNames.h"
#include "serial/SioPosix.h"

namespace crvu {

// The hook receives only an exception_ptr, so rethrowing it is how the message is recovered; an
// exception that is not a std::exception gets a fixed text instead.
void ShowPortEventErrors(UiServices& ui) {
    sio::SetEventExceptionHook([&ui](sio::TSioCustomComPort&, std::exception_ptr error) {
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            ui.showError(e.what());
        } catch (...) {
            ui.showError("Unknown error in a serial port event.");
        }
    });
}

// Every lambda captures this, so the component must not raise events after the link is gone.
UnitLink::UnitLink(const PortProbe& probe, sio::TSioNotifyQueue* queue) : port_(queue) {
    PortScan scan = ScanPorts(probe);
    portNames_ = std::move(scan.names);
    port_.SetAutoOpen(false);
    port_.SetLogSize(kDispatchLogSize);
    port_.SetLogName(kDispatchLogName);
    port_.SetComNumber(scan.firstPort);
    port_.SetOnTriggerData([this](sio::TSioCustomComPort&, std::uint16_t handle) { onData(handle); });
    port_.SetOnTriggerTimer([this](sio::TSioCustomComPort&, std::uint16_t) { onTimer(); });
    port_.SetOnTriggerAvail([this](sio::TSioCustomComPort&, std::uint16_t count) { onAvail(count); });
}

UnitLink::~UnitLink() {
    // Events of a closing port must not reach an exchange that is going away.
    exchange_ = nullptr;
}

// Only std::exception is caught here; anything else thrown by the open still propagates.
std::optional<std::string> UnitLink::openAtStartup() {
    try {
        ensureOpen();
        return std::nullopt;
    } catch (const std::exception& e) {
        return std::string(e.what());
    }
}

bool UnitLink::isOpen() const { return port_.Open(); }

// Only the POSIX dispatcher can report a hang-up; any other dispatcher, or none, counts as not
// hung up.
bool UnitLink::portHungUp() const {
    const auto* posix = dynamic_cast<const sio::TSioPosixDispatcher*>(port_.GetDispatcher());
    return posix != nullptr && posix->DeviceHungUp();
}

// The order matters: a hung-up port is closed first so that the next line opens it again. If
// SetOpen throws, triggersAdded_ stays false and a later call retries the registration.
void UnitLink::ensureOpen() {
    if (port_.Open() && portHungUp()) port_.SetOpen(false);
    if (!port_.Open()) port_.SetOpen(true);
    if (!triggersAdded_) addTriggers();
}

// onData relies on this order: answerHandles_[i] belongs to kAnswerPatterns[i].
void UnitLink::addTriggers() {
    timerHandle_ = port_.AddTimerTrigger();
    for (std::size_t i = 0; i < kAnswerPatterns.size(); ++i)
        answerHandles_[i] = port_.AddDataTrigger(std::string(kAnswerPatterns[i].text), true);
    triggersAdded_ = true;
}

std::string UnitLink::portName() const { return sio::ComName(port_.ComNumber()); }

bool UnitLink::choosePort(const std::string& text) {
    const std::optional<std::uint16_t> number = MatchComName(text);
    if (!number) return false;
    const bool changed = *number != port_.ComNumber();
    // A new number on an open port closes it and opens the new one; a port not open yet is
    // opened now, as the user expects from a choice of port.
    if (changed) port_.SetComNumber(*number);
    // A match of COM0 stores the number but opens nothing.
    if (*number != 0) ensureOpen();
    return changed;
}

void UnitLink::setBaud(std::int32_t baud) { port_.SetBaud(baud); }

void UnitLink::setParity(Parity parity) {
    // Any value other than Odd or Even maps to no parity.
    port_.SetParity(parity == Parity::Odd ? sio::pOdd : parity == Parity::Even ? sio::pEven : sio::pNone);
}

void UnitLink::setStopBits(std::uint16_t stopBits) { port_.SetStopBits(stopBits); }

void UnitLink::putString(std::string_view text) { port_.PutString(std::string(text)); }

void UnitLink::armAnswerTimer(std::int32_t ticks) { port_.SetTimerTrigger(timerHandle_, ticks, true); }

void UnitLink::disarmAnswerTimer() { port_.SetTimerTrigger(timerHandle_, 0, false); }

void UnitLink::startLog() { port_.SetLogging(sio::tlOn); }

void UnitLink::dumpLog(const std::string& fileName) {
    port_.SetLogName(fileName);
    port_.SetLogging(sio::tlDump);
}

std::string UnitLink::readBytes(std::size_t count) {
    // Never more than is waiting: an avail count can be stale once the port has reopened.
    const std::size_t waiting = port_.Open() ? port_.InBuffUsed() : 0;
    // For example, a count of 100 with 40 bytes waiting reads 40. A closed port reads nothing, and
    // GetBlock is skipped.
    std::string bytes(std::min(count, waiting), '\0');
    if (!bytes.empty()) port_.GetBlock(bytes.data(), static_cast<std::uint16_t>(bytes.size()));
    return bytes;
}

// A handle that matches none of the stored ones is ignored.
void UnitLink::onData(std::uint16_t handle) {
    if (exchange_ == nullptr) return;
    for (std::size_t i = 0; i < kAnswerPatterns.size(); ++i)
        if (handle == answerHandles_[i]) exchange_->onAnswer(kAnswerPatterns[i].answer);
}

void UnitLink::onTimer() {
    if (exchange_ != nullptr) exchange_->onAnswerTimeout();
}

void UnitLink::onAvail(std::uint16_t count) {
    if (exchange_ != nullptr) {
        exchange_->onAvail(count);
        return;
    }
    // Reading them empties the input buffer, so a later exchange does not receive these leftover
    // bytes.
    readBytes(count);  // nobody listens: the bytes are read and dropped
}

}  // namespace crvu
