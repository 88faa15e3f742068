#pragma once
// The exchanges with the KV550/M, as a state machine without a toolkit: programming an
// executable image (line by line, each line acknowledged) and fetching the report of
// the unit's last test. The programming dialog and crvuctl both drive it; it reaches the
// line only through an ExchangePort and tells its owner what to show through an
// ExchangeListener (values, not widgets) and UiServices (the failure boxes).
//
// The owner feeds in, all on one thread:
//   showFor...()     the dialog is shown (a fresh exchange each time)
//   start()          "&Program" / "&Get report"
//   cancel()         "&Cancel", and also the title-bar close and Escape (see below)
//   toggleDetails()  "Details.." / "Close details"
//   onAnswer()       the port matched "OK", "ERR" or "~"
//   onAnswerTimeout() the answer timer ran out
//   onAvail(count)   count received bytes are waiting; the exchange reads exactly those
// and reads back view(), the progress and report lines as they come, and the modal
// result through ExchangeListener::closeDialog. The owner opens the port before start().
//
// Rules of the line (numbers in ExchangeProtocol.h): every text waits kAnswerTimeoutTicks
// for its answer; a time-out or "ERR" sends the same text again, at most kSendsPerText
// sends in all, and the count starts afresh with each new text. The third failure ends
// the exchange: an error box, a failure status, the dispatch log written to SIO.LOG, and
// the dialog stays open for another start. Success writes the log too and closes with OK.
//
// Stopping, and nothing sent into a closed dialog:
// - Programming: cancel() asks to stop. The line on the wire is still answered: at its
//   "OK" the exchange ends with Abort when lines are left and with OK when that was the
//   last; a time-out or "ERR" of that line ends it with Abort instead of sending it again.
//   The view must therefore not close itself on a cancel or a close request: it calls
//   cancel() and closes when closeDialog() says so, at most one answer time-out later.
// - Report: cancel() ends the transfer at once with Cancel; the lines stored so far stay.
//   No acknowledgement follows, so the unit sends nothing more.
// - Before a start or after a failure, cancel() closes with Cancel.
// - stop() ends any of them at once without waiting for the line (crvuctl's interrupt, the
//   owner going away): Abort for a running programming, Cancel otherwise.
// Once closeDialog() has been called nothing more is sent, with one exception that the
// protocol requires: the report's end line (the "~" and the bytes up to its CR) is still
// acknowledged with "OK" + CR when its CR arrives, within one answer time-out;
// finalAckPending() tells an owner that wants to wait for it. A new start drops it.
// A cancelled or stopped exchange leaves the dispatch log recording: the next exchange
// goes on in it, and closing the port writes it.
// Answers and time-outs that arrive while no exchange runs (late ones, after a failure or
// a stop) are ignored: they never resume an ended exchange.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/UiServices.h"
#include "hex/TextLines.h"
#include "link/ExchangePort.h"
#include "link/ExchangeProtocol.h"
#include "link/ModalResult.h"

namespace crvu {

// What the dialog was shown for (the dialog's Tag).
enum class ExchangeMode { ProgramConfiguration = 0, ProgramFile = 1, Report = 2 };

// What the programming dialog shows, by control.
struct ExchangeView {
    std::string caption;            // the dialog's title
    std::string sourceCaption;      // Label2
    std::string source;             // SourceLabel
    std::string statusCaption;      // Label1
    std::string status;             // ProgressLabel, visible only while the bar is hidden
    bool progressVisible = false;   // ProgressBar1, placed over ProgressLabel
    int progressPercent = 0;        // its position, 0 to 100
    std::string startCaption;       // Button1
    bool startEnabled = true;       // Button1
    bool comSettingsEnabled = true; // Button3
    bool cancelEnabled = true;      // Button2: enabled during an exchange too
    bool detailsEnabled = true;     // DetailButton
    bool detailsExpanded = false;   // DetailMemo shown, the dialog at its taller height
    std::string detailsCaption;     // DetailButton: "Details.." or "Close details"
    std::vector<std::string> detail;  // DetailMemo: the last text sent ("Tx: ...", without
                                      // its CR) and its answer ("Rx: OK"); after a failure,
                                      // what failed and why
    bool operator==(const ExchangeView&) const = default;
};

// How far an exchange has come.
struct ExchangeProgress {
    std::size_t lines = 0;          // programming: image lines sent; report: lines received
    std::size_t linesTotal = 0;     // programming: lines of the image; report: 0 (not known)
    std::uint64_t bytes = 0;        // programming: bytes of the lines sent, each with its CR;
                                    // report: bytes received
    std::uint64_t bytesTotal = 0;   // programming: bytes of the whole image as sent; report: 0
    // lines * 100 / linesTotal in whole percent; 0 without a total.
    int percent() const;
    bool operator==(const ExchangeProgress&) const = default;
};

enum class FailureReason { TimeOut, ErrAnswer };

// Why the last exchange failed, for the detail view and crvuctl.
struct ExchangeFailure {
    FailureReason reason = FailureReason::TimeOut;
    std::string what;   // the text that failed: "image line 12 of 40 \":10...\"", ...
    int sends = 0;      // how often it was sent
    // "No answer to image line 12 of 40 ":10..." within 2970 ms, sent 3 times", or
    // "ERR answer to the length command "D0004D2", sent 3 times".
    std::string describe() const;
};

// What the exchange tells the view. Every member has an empty default.
class ExchangeListener {
public:
    virtual ~ExchangeListener() = default;
    // The view changed; called before a message box and before closeDialog too.
    virtual void viewChanged(const ExchangeView& /*view*/) {}
    // Called at the start of a programming exchange (0 lines) and for each line sent the
    // first time; in a report transfer for each line stored.
    virtual void progressed(const ExchangeProgress& /*progress*/) {}
    // A report transfer starts: the report received so far is void.
    virtual void reportCleared() {}
    // One report line, as stored: the printable characters 0x20 to 0x7F of one line.
    virtual void reportLineReceived(const std::string& /*line*/) {}
    // Close the dialog with this result.
    virtual void closeDialog(ModalResult /*result*/) {}
};

class UnitExchange {
public:
    UnitExchange(ExchangePort& port, UiServices& ui, ExchangeListener& listener);
    UnitExchange(const UnitExchange&) = delete;
    UnitExchange& operator=(const UnitExchange&) = delete;

    // The dialog is shown: controls reset, the texts of the mode set. For programming the
    // image is kept until the next show; its length (every line with CR LF, as the image
    // is saved) is what the "D" command announces. filePath is shown without its folder.
    void showForProgramming(TextLines image);
    void showForProgrammingFile(TextLines image, std::string_view filePath);
    void showForReport();

    void start();
    void cancel();
    void stop();
    void toggleDetails();

    void onAnswer(UnitAnswer answer);
    void onAnswerTimeout();
    void onAvail(std::size_t count);

    const ExchangeView& view() const { return view_; }
    ExchangeMode mode() const { return mode_; }
    // An exchange is under way (started, not yet ended).
    bool running() const { return phase_ == Phase::Programming || phase_ == Phase::Report; }
    // The dialog is shown (showFor... called, closeDialog not yet).
    bool shown() const { return phase_ != Phase::Hidden; }
    bool cancelRequested() const { return cancelRequested_; }
    bool finalAckPending() const { return finalAckPending_; }
    const ExchangeProgress& progress() const { return progress_; }
    // The report lines of the current or last transfer.
    const std::vector<std::string>& report() const { return report_; }
    // Why the last exchange failed; empty once another starts.
    const std::optional<ExchangeFailure>& failure() const { return failure_; }
    // The result given to closeDialog; None while shown.
    ModalResult result() const { return result_; }

private:
    enum class Phase { Hidden, Ready, Programming, Report };
    class ViewFlush;

    void show(ExchangeMode mode);
    void setModeTexts();
    void sendLine();
    void retryOrFail(FailureReason reason);
    void fail(FailureReason reason);
    void sendNextImageLine();
    void finishProgramming();
    void finishReport();
    void storeReportLine();
    void close(ModalResult result);
    void collectReportBytes(std::string_view bytes);
    void takeEndLineBytes(std::string_view bytes);
    void setDetail(std::string line);
    void addDetail(std::string line);
    void changed() { viewDirty_ = true; }
    void flushView();
    std::string failedText() const;

    ExchangePort& port_;
    UiServices& ui_;
    ExchangeListener& listener_;

    Phase phase_ = Phase::Hidden;
    ExchangeMode mode_ = ExchangeMode::ProgramConfiguration;
    ExchangeView view_;
    bool viewDirty_ = false;

    TextLines image_;
    std::uint64_t imageLength_ = 0;  // characters of the image with CR LF line ends
    std::size_t lineIndex_ = 0;      // image lines sent so far; the next has this index
    int retryCount_ = 0;             // failed sends of outgoing_
    std::string outgoing_;           // the text last sent, CR included; sent again on retry
    std::string reportLine_;         // printable bytes of the report line being received
    bool cancelRequested_ = false;
    bool finalAckPending_ = false;   // the report's end line still wants its "OK"
    ExchangeProgress progress_;
    std::vector<std::string> report_;
    std::optional<ExchangeFailure> failure_;
    ModalResult result_ = ModalResult::None;
};

}  // namespace crvu
