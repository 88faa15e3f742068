#pragma once
// The link to the unit: the one serial port of the tool, its choice, its line settings and
// the four triggers of the exchange. It owns the port component for the whole run; the
// programming dialog and crvuctl drive a UnitExchange over it.
//
// The port is chosen at start-up (the first available of COM1 to COM49) and opened then.
// When it cannot be opened (no port found and none chosen, or the port is held by another
// program) the tool goes on without an open port: ensureOpen() opens it when an exchange
// starts or the user picks a port, asking for one when none is chosen. A port whose device
// hung up (a USB adapter pulled, the simulator gone) is closed and opened again there too.
//
// Threads: everything here runs on the thread that made the link; the port's events arrive
// on it through its notification queue, which the owner's main loop runs.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "catalogue/Catalogue.h"
#include "core/UiServices.h"
#include "link/ExchangePort.h"
#include "link/PortChoice.h"
#include "serial/SioPort.h"

namespace crvu {

class UnitExchange;

// Shows an error that a handler of the port's events raised (a write to a port that hung
// up, say) through ui, as the tool shows any other error; process-wide. ui must outlive
// every port.
void ShowPortEventErrors(UiServices& ui);

class UnitLink : public LinkSettingsSink, public ExchangePort {
public:
    // Scans the ports with probe (COM0 to COM49; the first available becomes the port) and
    // sets the port up as the exchange wants it (AutoOpen off, a 50000-byte log named
    // SIO.LOG); nothing is opened yet. queue: the owner thread's notification queue (null:
    // the port makes its own).
    explicit UnitLink(const PortProbe& probe, sio::TSioNotifyQueue* queue = nullptr);
    ~UnitLink() override;
    UnitLink(const UnitLink&) = delete;
    UnitLink& operator=(const UnitLink&) = delete;

    // Opens the port at start-up: none, or the message of the failure (the tool then goes
    // on without an open port).
    std::optional<std::string> openAtStartup();
    // Opens the port if it is not open, or reopens it after a hang-up; registers the
    // exchange's triggers the first time. Throws the engine's exception (ENoPortSelected
    // when no port is chosen, -2008 when another program holds it, ...).
    void ensureOpen();
    bool isOpen() const;

    // The ports found at start-up ("COMn"), the present port's name, and the port the user
    // typed or picked in the COM settings: the first COM0..COM49 whose name is exactly text
    // becomes the port (an open port is closed and the new one opened, triggers and log
    // state kept); an unmatched text changes nothing. Returns whether the port changed.
    // Throws like ensureOpen() when the new port cannot be opened.
    const std::vector<std::string>& portNames() const { return portNames_; }
    std::string portName() const;
    bool choosePort(const std::string& text);

    // Where the port's answer, time-out and avail events go; null: received bytes are read
    // and dropped. The exchange must outlive its attachment.
    void attach(UnitExchange* exchange) { exchange_ = exchange; }

    sio::TSioComPort& port() { return port_; }

    // Line settings from the catalogue, applied at once (also to an open port).
    void setBaud(std::int32_t baud) override;
    void setParity(Parity parity) override;
    void setStopBits(std::uint16_t stopBits) override;

    // ExchangePort over the component.
    void putString(std::string_view text) override;
    void armAnswerTimer(std::int32_t ticks) override;
    void disarmAnswerTimer() override;
    void startLog() override;
    void dumpLog(const std::string& fileName) override;
    std::string readBytes(std::size_t count) override;

private:
    void addTriggers();
    bool portHungUp() const;
    void onData(std::uint16_t handle);
    void onTimer();
    void onAvail(std::uint16_t count);

    sio::TSioComPort port_;
    std::vector<std::string> portNames_;
    UnitExchange* exchange_ = nullptr;
    bool triggersAdded_ = false;
    std::uint16_t timerHandle_ = 0;
    std::uint16_t answerHandles_[3] = {0, 0, 0};  // in the order of kAnswerPatterns
};

}  // namespace crvu
