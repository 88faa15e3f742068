#include "crvuctl/ExchangeSession.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

#include <atomic>
#include <cstdio>

#include "crvuctl/Command.h"
#include "crvuctl/DeviceImage.h"
#include "crvuctl/ProgressDisplay.h"
#include "link/ExchangeProtocol.h"
#include "link/PortChoice.h"
#include "link/ProgrammingOutcome.h"
#include "serial/SioExcept.h"
#include "serial/SioNotify.h"
#include "serial/SioPortNames.h"
#include "serial/SioSelCom.h"

namespace crvuctl {
namespace {

// The signal handler only sets the flag and writes a byte to the self-pipe; a watcher
// thread turns the byte into a wake-up of the pumping loop, which then sees the flag.
std::atomic<int> gInterrupt{0};
static_assert(std::atomic<int>::is_always_lock_free);
int gWakePipe[2] = {-1, -1};

extern "C" void OnInterrupt(int signal) {
    const int saved = errno;
    gInterrupt.store(signal, std::memory_order_relaxed);
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(gWakePipe[1], &byte, 1);
    errno = saved;
}

// Between two events the loop sleeps this long at most; every event and an interrupt wake
// it at once, so this only bounds how stale a missed wake-up could leave it.
constexpr std::uint32_t kIdleWaitMs = 1000;

struct sigaction gOldInt, gOldTerm;

QString NoPortText() {
    return QStringLiteral(
        "no serial port was found, so none could be opened. Connect the unit and name its port with "
        "--port COMn ('crvuctl ports' lists the ports that can be chosen); a device or a simulated unit "
        "linked as Ports/COMn in the working folder is found too.");
}

}  // namespace

// The error boxes of the exchange, on a line of their own below the progress bar.
class ExchangeSession::Ui : public crvu::UiServices {
public:
    Ui(StderrUi& ui, ProgressDisplay& progress) : ui_(ui), progress_(progress) {}
    void showError(const std::string& text) override {
        progress_.finish();
        ui_.showError(text);
    }
    void showInformation(const std::string& text) override {
        progress_.finish();
        ui_.showInformation(text);
    }
    bool askQuestion(const std::string& text) override {
        progress_.finish();
        return ui_.askQuestion(text);
    }

private:
    StderrUi& ui_;
    ProgressDisplay& progress_;
};

class ExchangeSession::Listener : public crvu::ExchangeListener {
public:
    explicit Listener(ProgressDisplay& progress) : progress_(progress) {}
    void progressed(const crvu::ExchangeProgress& progress) override { progress_.update(progress); }

private:
    ProgressDisplay& progress_;
};

QCommandLineOption ExchangeSession::SystemRootOption() {
    QCommandLineOption option("system-root", "Look for dev/ and sys/ under DIR when scanning the ports.", "DIR");
    option.setFlags(QCommandLineOption::HiddenFromHelp);
    return option;
}

void ExchangeSession::PortOptions::addTo(QCommandLineParser& parser) const {
    parser.addOption(port);
    parser.addOption(systemRoot);
}

QString ExchangeSession::PortOptions::portError(const QCommandLineParser& parser) const {
    const QString name = parser.value(port);
    if (parser.isSet(port) && crvu::MatchComName(name.toStdString()).value_or(0) == 0)
        return "'" + name + "' is no port name: write COM1 to COM49";
    return {};
}

ExchangeSession::ExchangeSession(QString command, StderrUi& ui, const QString& systemRoot)
    : command_(std::move(command)), ui_(ui) {
    gInterrupt.store(0);
    if (::pipe2(gWakePipe, O_CLOEXEC | O_NONBLOCK) != 0) gWakePipe[0] = gWakePipe[1] = -1;
    stopWatcher_ = ::eventfd(0, EFD_CLOEXEC);
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, &gOldInt);
    ::sigaction(SIGTERM, &action, &gOldTerm);
    // A port that must open with none chosen is not asked for: the engine then raises
    // ENoPortSelected and the command says how to name one.
    sio::SetComSelectHook([]() -> std::optional<std::uint16_t> { return std::nullopt; });
    // A handler's exception (a write to a port that hung up) is the user's to see; the
    // exchange itself goes on to its time-out.
    crvu::ShowPortEventErrors(ui);
    sio::TSioPortSystem system;
    if (!systemRoot.isEmpty()) {
        system.DevRoot = systemRoot.toStdString() + "/dev";
        system.SysRoot = systemRoot.toStdString() + "/sys";
    }
    link_ = std::make_unique<crvu::UnitLink>([system](std::uint32_t n) { return sio::IsPortAvailable(n, system); });
    watcher_ = std::thread([this, &queue = link_->port().NotifyQueue()] { watchInterrupts(queue); });
}

void ExchangeSession::watchInterrupts(sio::TSioNotifyQueue& queue) {
    for (;;) {
        pollfd fds[2] = {{gWakePipe[0], POLLIN, 0}, {stopWatcher_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents != 0) return;
        if (fds[0].revents != 0) {
            char drain[16];
            while (::read(gWakePipe[0], drain, sizeof drain) > 0) {
            }
            queue.Kick();
        }
    }
}

ExchangeSession::~ExchangeSession() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(stopWatcher_, &one, sizeof one);
    if (watcher_.joinable()) watcher_.join();
    link_.reset();  // closes the port, writing a dispatch log still being recorded
    sio::SetEventExceptionHook({});
    sio::SetComSelectHook({});
    ::sigaction(SIGINT, &gOldInt, nullptr);
    ::sigaction(SIGTERM, &gOldTerm, nullptr);
    for (int& fd : gWakePipe) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    ::close(stopWatcher_);
}

bool ExchangeSession::interrupted() const { return gInterrupt.load(std::memory_order_relaxed) != 0; }

bool ExchangeSession::openPort(const QString& portName) {
    try {
        if (!portName.isEmpty()) link_->choosePort(portName.toStdString());
        link_->ensureOpen();
        return true;
    } catch (const sio::ENoPortSelected&) {
        ui_.showError(NoPortText().toStdString());
    } catch (const sio::EAlreadyOpen& e) {
        // The engine's text names the code only; say what it means for this port.
        ui_.showError(e.what());
        Failure(command_, QString::fromStdString(link_->portName()) +
                              " is in use by another program: close that program or name another port with "
                              "--port COMn");
    } catch (const std::exception& e) {
        ui_.showError(e.what());
    }
    Failure(command_, "nothing was sent");
    return false;
}

int ExchangeSession::run(const QString& portName, const Job& job) {
    if (interrupted()) return Failure(command_, "interrupted; nothing was sent");
    if (!openPort(portName)) return kExitFailure;

    ProgressDisplay progress(stderr, ::isatty(STDERR_FILENO) == 1, job.what);
    Ui ui(ui_, progress);
    Listener listener(progress);
    crvu::UnitExchange exchange(*link_, ui, listener);
    link_->attach(&exchange);
    struct Detach {
        crvu::UnitLink& link;
        ~Detach() { link.attach(nullptr); }
    } detach{*link_};

    job.show(exchange);
    PrintErr(QString::fromStdString(job.what) + " on " + QString::fromStdString(link_->portName()) + "\n");
    try {
        exchange.start();
    } catch (const std::exception& e) {
        // A write that failed: the answer timer runs already, the time-out path follows.
        ui.showError(e.what());
    }
    const auto ended = [&] {
        return interrupted() || exchange.result() != crvu::ModalResult::None || exchange.failure().has_value();
    };
    // Not WaitPumping: it looks at its condition every 10 ms, which on a slow line are more
    // wake-ups than the line's own events. Here every event and an interrupt wake the loop.
    while (!ended()) {
        try {
            sio::PumpCurrentThread();
            if (!ended()) sio::WaitForCurrentThreadWork(kIdleWaitMs);
        } catch (const std::exception& e) {
            ui.showError(e.what());
        }
    }
    if (interrupted()) {
        progress.finish();
        return interruptedExit(exchange);
    }
    progress.finish();
    if (const auto& failure = exchange.failure()) {
        Failure(command_, QString::fromStdString(exchange.view().status) + ": " +
                              QString::fromStdString(failure->describe()) + "; the dispatch log is in " +
                              crvu::kDispatchLogName);
        return kExitFailure;
    }
    if (exchange.mode() == crvu::ExchangeMode::Report && exchange.result() == crvu::ModalResult::Ok)
        waitForFinalAcknowledgement(exchange);
    if (interrupted()) return interruptedExit(exchange);
    if (exchange.result() != crvu::ModalResult::Ok) return kExitFailure;
    return job.succeeded ? job.succeeded(exchange) : kExitSuccess;
}

void ExchangeSession::waitForFinalAcknowledgement(crvu::UnitExchange& exchange) {
    // The unit still sends its end line and wants it acknowledged; it has an answer
    // time-out to do so. Then the "OK" must leave the output ring before the port closes.
    sio::WaitPumping([&] { return interrupted() || !exchange.finalAckPending(); },
                     static_cast<std::uint32_t>(crvu::kAnswerTimeoutMs));
    sio::TSioComPort& port = link_->port();
    sio::WaitPumping([&] { return interrupted() || !port.Open() || port.OutBuffUsed() == 0; }, 1000);
}

int ExchangeSession::interruptedExit(crvu::UnitExchange& exchange) {
    const bool wasRunning = exchange.running();
    exchange.stop();
    QString closing;
    try {
        link_->port().SetOpen(false);  // writes the dispatch log still being recorded
        closing = QStringLiteral("the port is closed and the dispatch log written to ") + crvu::kDispatchLogName;
    } catch (const std::exception& e) {
        ui_.showError(e.what());
        closing = QStringLiteral("the port is closed");
    }
    Failure(command_, QStringLiteral("interrupted") + (wasRunning ? ": the exchange was stopped; " : "; ") + closing);
    return kExitFailure;
}

}  // namespace crvuctl
