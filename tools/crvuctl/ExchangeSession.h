#pragma once
// One exchange with the unit from the command line: the link made as the desktop tool
// makes it (the port scan, the first available port, or the one named by --port), the
// exchange driven by the port's events on this thread, progress on standard error, the
// tool's messages, and Ctrl+C (SIGINT, SIGTERM) ending it cleanly: the exchange stopped,
// the port closed, its dispatch log written.
#include <functional>
#include <memory>
#include <thread>

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QString>

#include "crvuctl/StderrUi.h"
#include "link/UnitExchange.h"
#include "link/UnitLink.h"

namespace crvuctl {

class ExchangeSession {
public:
    // Makes the link (the port is not opened yet) and takes over SIGINT and SIGTERM until
    // destroyed. command: "crvuctl program", for messages. systemRoot: where the port scan
    // looks for dev/ and sys/ (tests give a fake one); empty: the machine's own.
    ExchangeSession(QString command, StderrUi& ui, const QString& systemRoot = {});
    ~ExchangeSession();
    ExchangeSession(const ExchangeSession&) = delete;
    ExchangeSession& operator=(const ExchangeSession&) = delete;

    // Where the catalogue's line settings go.
    crvu::UnitLink& link() { return *link_; }

    // Whether an interrupt has arrived; it is kept until the session ends.
    bool interrupted() const;

    // The hidden option that sets systemRoot, as crvuctl ports has it.
    static QCommandLineOption SystemRootOption();

    // The options of every exchange command: --port COMn and the hidden --system-root.
    struct PortOptions {
        QCommandLineOption port{{"p", "port"}, "Use port COMn instead of the first available one.", "COMn"};
        QCommandLineOption systemRoot = SystemRootOption();
        void addTo(QCommandLineParser& parser) const;
        // The usage error of a --port that names no port of COM1 to COM49; empty when fine.
        QString portError(const QCommandLineParser& parser) const;
    };

    struct Job {
        // Sets the exchange up: showForProgramming(...), showForReport().
        std::function<void(crvu::UnitExchange&)> show;
        // What the progress line is about: "Programming", "Receiving the report".
        const char* what = "";
        // Runs once the exchange has ended with OK; returns the exit code.
        std::function<int(const crvu::UnitExchange&)> succeeded;
    };

    // Opens the port (portName, "COMn", when not empty; otherwise the scan's), runs the
    // exchange to its end and returns the exit code: 1 when the port cannot be opened, the
    // exchange fails or is interrupted.
    int run(const QString& portName, const Job& job);

private:
    class Listener;
    class Ui;

    bool openPort(const QString& portName);
    int interruptedExit(crvu::UnitExchange& exchange);
    void waitForFinalAcknowledgement(crvu::UnitExchange& exchange);
    void watchInterrupts(sio::TSioNotifyQueue& queue);

    QString command_;
    StderrUi& ui_;
    std::unique_ptr<crvu::UnitLink> link_;
    int stopWatcher_ = -1;  // eventfd that ends the watcher
    std::thread watcher_;   // wakes the pumping loop on an interrupt
};

}  // namespace crvuctl
