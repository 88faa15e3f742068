#include "link/UnitExchange.h"

#include <exception>
#include <filesystem>
#include <utility>

namespace crvu {
namespace {

constexpr const char* kTimeOutMessage = "Time Out error : cannot contact KV550/M";
constexpr const char* kErrMessage = "KV550/M error";
constexpr const char* kTimeOutStatus = "Failed (Time Out)";
constexpr const char* kErrStatus = "Failed (ERR answer)";
constexpr const char* kContactingStatus = "Contacting KV550/M..";
constexpr const char* kGettingReportStatus = "Getting report";
constexpr const char* kProgrammedStatus = "KV550/M successfully programmed !";
constexpr const char* kReportReceivedStatus = "KV550/M report successfully received !";
constexpr const char* kDetailsCollapsed = "Details..";
constexpr const char* kDetailsExpanded = "Close details";

struct ModeTexts {
    const char* caption;
    const char* sourceCaption;
    const char* statusCaption;
    const char* startCaption;
};

ModeTexts TextsOf(ExchangeMode mode) {
    switch (mode) {
    case ExchangeMode::ProgramConfiguration:
        return {"Program KV550/M", "Programming source:", "Programming status:", "&Program"};
    case ExchangeMode::ProgramFile:
        return {"Program KV550/M from file", "Programming source:", "Programming status:", "&Program"};
    case ExchangeMode::Report:
        break;
    }
    return {"Get report from KV550/M", "Report source:", "Report status:", "&Get report"};
}

// The text as the detail view shows it: without the CR that ends it on the wire.
std::string_view WithoutLineEnd(std::string_view text) {
    if (!text.empty() && text.back() == kLineEnd) text.remove_suffix(1);
    return text;
}

std::string Quoted(std::string_view text) {
    std::string out = "\"";
    out += WithoutLineEnd(text);
    out += '"';
    return out;
}

// Runs the port's log dump and hands back what it threw, so that the exchange first
// reaches its end state and the error is reported afterwards.
std::exception_ptr DumpLog(ExchangePort& port) {
    try {
        port.dumpLog(kDispatchLogName);
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

void RethrowIf(const std::exception_ptr& error) {
    if (error) std::rethrow_exception(error);
}

}  // namespace

int ExchangeProgress::percent() const {
    if (linesTotal == 0) return 0;
    return static_cast<int>(static_cast<std::uint64_t>(lines) * 100 / linesTotal);
}

std::string ExchangeFailure::describe() const {
    std::string text = reason == FailureReason::TimeOut ? "No answer to " : "ERR answer to ";
    text += what;
    if (reason == FailureReason::TimeOut) text += " within " + std::to_string(kAnswerTimeoutMs) + " ms";
    text += ", sent " + std::to_string(sends) + (sends == 1 ? " time" : " times");
    return text;
}

// Tells the listener about a changed view once, when a handler ends, however it ends.
class UnitExchange::ViewFlush {
public:
    explicit ViewFlush(UnitExchange& exchange)
        : exchange_(exchange), exceptions_(std::uncaught_exceptions()) {}
    ~ViewFlush() noexcept(false) {
        if (std::uncaught_exceptions() == exceptions_) {
            exchange_.flushView();
            return;
        }
        try {
            exchange_.flushView();
        } catch (...) {
            // The exception on its way out is the one to report.
        }
    }
    ViewFlush(const ViewFlush&) = delete;
    ViewFlush& operator=(const ViewFlush&) = delete;

private:
    UnitExchange& exchange_;
    int exceptions_;
};

UnitExchange::UnitExchange(ExchangePort& port, UiServices& ui, ExchangeListener& listener)
    : port_(port), ui_(ui), listener_(listener) {
    view_.detailsCaption = kDetailsCollapsed;
}

void UnitExchange::flushView() {
    if (!viewDirty_) return;
    viewDirty_ = false;
    listener_.viewChanged(view_);
}

void UnitExchange::setDetail(std::string line) {
    view_.detail.clear();
    view_.detail.push_back(std::move(line));
    changed();
}

void UnitExchange::addDetail(std::string line) {
    view_.detail.push_back(std::move(line));
    changed();
}

// ---- showing ----------------------------------------------------------------------

void UnitExchange::showForProgramming(TextLines image) {
    ViewFlush flush(*this);
    image_ = std::move(image);
    show(ExchangeMode::ProgramConfiguration);
    view_.source = "Program Configuration";
}

void UnitExchange::showForProgrammingFile(TextLines image, std::string_view filePath) {
    ViewFlush flush(*this);
    image_ = std::move(image);
    show(ExchangeMode::ProgramFile);
    view_.source = std::filesystem::path(filePath).filename().string();
}

void UnitExchange::showForReport() {
    ViewFlush flush(*this);
    image_.clear();
    show(ExchangeMode::Report);
    view_.source = "KV550/M";
}

void UnitExchange::show(ExchangeMode mode) {
    // A dialog shown again never carries an exchange over: whatever ran is dropped
    // without sending anything more.
    if (running()) port_.disarmAnswerTimer();
    phase_ = Phase::Ready;
    mode_ = mode;
    result_ = ModalResult::None;
    cancelRequested_ = false;
    view_.status.clear();
    view_.progressVisible = false;
    view_.progressPercent = 0;
    view_.startEnabled = view_.comSettingsEnabled = view_.cancelEnabled = view_.detailsEnabled = true;
    view_.detailsExpanded = false;
    view_.detailsCaption = kDetailsCollapsed;
    view_.detail.clear();
    const ModeTexts texts = TextsOf(mode);
    view_.caption = texts.caption;
    view_.sourceCaption = texts.sourceCaption;
    view_.statusCaption = texts.statusCaption;
    view_.startCaption = texts.startCaption;
    imageLength_ = mode == ExchangeMode::Report ? 0 : image_.text().size();
    changed();
}

void UnitExchange::toggleDetails() {
    ViewFlush flush(*this);
    view_.detailsExpanded = !view_.detailsExpanded;
    view_.detailsCaption = view_.detailsExpanded ? kDetailsExpanded : kDetailsCollapsed;
    changed();
}

// ---- starting and stopping --------------------------------------------------------

void UnitExchange::start() {
    if (phase_ != Phase::Ready) return;
    ViewFlush flush(*this);
    // First, so that a port that cannot log (not open) leaves the dialog as it was.
    port_.startLog();
    view_.startEnabled = false;
    view_.comSettingsEnabled = false;
    lineIndex_ = 0;
    retryCount_ = 0;
    reportLine_.clear();
    finalAckPending_ = false;  // a new exchange owes the last report nothing more
    failure_.reset();
    progress_ = {};
    if (mode_ == ExchangeMode::Report) {
        phase_ = Phase::Report;
        report_.clear();
        listener_.reportCleared();
        outgoing_ = kReportRequest;
    } else {
        phase_ = Phase::Programming;
        outgoing_ = LengthCommand(imageLength_);
        progress_.linesTotal = image_.size();
        progress_.bytesTotal = image_.text().size() - image_.size();  // CR LF sent as CR
    }
    view_.progressVisible = false;
    view_.status = kContactingStatus;
    changed();
    if (phase_ == Phase::Programming) listener_.progressed(progress_);
    sendLine();
}

void UnitExchange::cancel() {
    ViewFlush flush(*this);
    switch (phase_) {
    case Phase::Hidden:
        return;
    case Phase::Ready:
        close(ModalResult::Cancel);
        return;
    case Phase::Programming:
        // The line on the wire is answered first; the next answer ends the exchange.
        cancelRequested_ = true;
        return;
    case Phase::Report:
        // Nothing of ours is half sent: stop acknowledging, and the unit stops sending.
        port_.disarmAnswerTimer();
        reportLine_.clear();
        close(ModalResult::Cancel);
        return;
    }
}

void UnitExchange::stop() {
    ViewFlush flush(*this);
    if (phase_ == Phase::Hidden) {
        if (finalAckPending_) port_.disarmAnswerTimer();
        finalAckPending_ = false;
        return;
    }
    const bool programming = phase_ == Phase::Programming;
    if (running()) port_.disarmAnswerTimer();
    reportLine_.clear();
    finalAckPending_ = false;
    close(programming ? ModalResult::Abort : ModalResult::Cancel);
}

void UnitExchange::close(ModalResult result) {
    phase_ = Phase::Hidden;
    result_ = result;
    flushView();
    listener_.closeDialog(result);
}

// ---- sending ----------------------------------------------------------------------

void UnitExchange::sendLine() {
    // The timer runs from just before the write, so a write that fails still ends in a
    // time-out and a resend. Without a timer the exchange could never end: give up.
    try {
        port_.armAnswerTimer(kAnswerTimeoutTicks);
    } catch (...) {
        phase_ = Phase::Ready;
        view_.startEnabled = view_.comSettingsEnabled = true;
        changed();
        throw;
    }
    setDetail("Tx: " + std::string(WithoutLineEnd(outgoing_)));
    port_.putString(outgoing_);
}

void UnitExchange::retryOrFail(FailureReason reason) {
    ++retryCount_;
    if (phase_ == Phase::Programming && cancelRequested_) {
        // The user asked to stop: sending the line again would only delay that.
        close(ModalResult::Abort);
        return;
    }
    if (retryCount_ < kSendsPerText) {
        sendLine();
        return;
    }
    fail(reason);
}

std::string UnitExchange::failedText() const {
    if (phase_ == Phase::Programming) {
        if (lineIndex_ == 0) return "the length command " + Quoted(outgoing_);
        return "image line " + std::to_string(lineIndex_) + " of " + std::to_string(image_.size()) + " " +
               Quoted(outgoing_);
    }
    if (outgoing_ == kReportRequest) return "the report request " + Quoted(outgoing_);
    return "the acknowledgement " + Quoted(outgoing_) + " of report line " + std::to_string(report_.size());
}

void UnitExchange::fail(FailureReason reason) {
    // Ended before the box is shown: the box runs its own event loop, and a late answer
    // that arrives meanwhile must find no exchange to resume.
    failure_ = ExchangeFailure{reason, failedText(), retryCount_};
    phase_ = Phase::Ready;
    reportLine_.clear();
    view_.startEnabled = view_.comSettingsEnabled = true;
    view_.progressVisible = false;  // the bar would hide the failure status beneath it
    addDetail(failure_->describe());
    flushView();
    const bool timeOut = reason == FailureReason::TimeOut;
    ui_.showError(timeOut ? kTimeOutMessage : kErrMessage);
    view_.status = timeOut ? kTimeOutStatus : kErrStatus;
    changed();
    RethrowIf(DumpLog(port_));
}

// ---- answers ----------------------------------------------------------------------

void UnitExchange::onAnswer(UnitAnswer answer) {
    ViewFlush flush(*this);
    switch (answer) {
    case UnitAnswer::Ok:
        // A report line may hold "OK"; it is report text then, not an answer.
        if (phase_ != Phase::Programming) return;
        port_.disarmAnswerTimer();
        addDetail("Rx: OK");
        if (lineIndex_ < image_.size()) {
            if (cancelRequested_) {
                close(ModalResult::Abort);
                return;
            }
            sendNextImageLine();
        } else {
            finishProgramming();
        }
        return;
    case UnitAnswer::Err:
        if (!running()) return;
        port_.disarmAnswerTimer();
        addDetail("Rx: ERR");
        retryOrFail(FailureReason::ErrAnswer);
        return;
    case UnitAnswer::End:
        if (phase_ == Phase::Report) finishReport();
        return;
    }
}

void UnitExchange::onAnswerTimeout() {
    ViewFlush flush(*this);
    if (running()) {
        retryOrFail(FailureReason::TimeOut);
        return;
    }
    // The end line of a report never came: nothing is owed any more.
    finalAckPending_ = false;
}

void UnitExchange::sendNextImageLine() {
    retryCount_ = 0;
    const std::string_view line = image_[lineIndex_];
    outgoing_.assign(line);
    outgoing_ += kLineEnd;
    ++lineIndex_;
    progress_.lines = lineIndex_;
    progress_.bytes += outgoing_.size();
    view_.progressVisible = true;
    view_.progressPercent = progress_.percent();
    changed();
    listener_.progressed(progress_);
    sendLine();
}

void UnitExchange::finishProgramming() {
    view_.progressVisible = false;
    view_.status = kProgrammedStatus;
    view_.startEnabled = view_.comSettingsEnabled = true;
    changed();
    const std::exception_ptr logError = DumpLog(port_);
    close(ModalResult::Ok);
    RethrowIf(logError);
}

void UnitExchange::finishReport() {
    view_.status = kReportReceivedStatus;
    view_.startEnabled = view_.comSettingsEnabled = true;
    changed();
    const std::exception_ptr logError = DumpLog(port_);
    // The "~" and what follows it up to the next CR still come, and that CR is answered
    // with a last "OK"; the answer timer bounds the wait for it.
    reportLine_.clear();
    finalAckPending_ = true;
    close(ModalResult::Ok);
    try {
        port_.armAnswerTimer(kAnswerTimeoutTicks);
    } catch (...) {
        finalAckPending_ = false;
        throw;
    }
    RethrowIf(logError);
}

// ---- received bytes ---------------------------------------------------------------

void UnitExchange::onAvail(std::size_t count) {
    ViewFlush flush(*this);
    // Read in every state: bytes left unread would stall the port's receive checks.
    const std::string bytes = port_.readBytes(count);
    if (phase_ == Phase::Report) {
        progress_.bytes += bytes.size();
        collectReportBytes(bytes);
    } else if (finalAckPending_) {
        takeEndLineBytes(bytes);
    }
}

void UnitExchange::collectReportBytes(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        if (b == static_cast<unsigned char>(kLineEnd)) {
            storeReportLine();
            // Sending may have failed the exchange's timer set-up; then stop collecting.
            if (phase_ != Phase::Report) return;
        } else if (b >= 0x20 && b < 0x80) {
            reportLine_ += static_cast<char>(b);
        }
        // Line feeds, other control bytes and bytes from 0x80 up are not report text.
    }
}

void UnitExchange::storeReportLine() {
    report_.push_back(reportLine_);
    reportLine_.clear();
    listener_.reportLineReceived(report_.back());
    progress_.lines = report_.size();
    listener_.progressed(progress_);
    retryCount_ = 0;
    outgoing_ = kAcknowledgement;
    port_.disarmAnswerTimer();
    view_.status = kGettingReportStatus;
    changed();
    sendLine();
}

void UnitExchange::takeEndLineBytes(std::string_view bytes) {
    for (const char c : bytes) {
        if (c != kLineEnd) continue;  // the rest of the end line is never stored
        finalAckPending_ = false;
        port_.disarmAnswerTimer();
        port_.putString(kAcknowledgement);
        return;
    }
}

}  // namespace crvu
