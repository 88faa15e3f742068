// Fetching the report: lines stored and acknowledged, what is report text and what is
// not, "err" and "~" inside lines, the final acknowledgement, failures and stopping.
#include <gtest/gtest.h>

#include "ExchangeFixture.h"
#include "link/UnitExchange.h"

namespace crvu::test {
namespace {

// Adds one helper over the shared fixture, whose line, view, ui and count are used throughout.
class ReportTransferTest : public ExchangeFixture {
protected:
    // showForReport puts the exchange in report mode before start, so start sends the report
    // request "U\r" instead of a length command.
    void startReport() {
        exchange.showForReport();
        exchange.start();
    }
};

TEST_F(ReportTransferTest, StoresAndAcknowledgesEachLineAndAcknowledgesTheEndLineAfterClosing) {
    startReport();
    EXPECT_EQ(line.takeSent(), "U\r");
    EXPECT_EQ(view.view.status, "Contacting KV550/M..");
    EXPECT_FALSE(view.view.startEnabled);
    // Each start clears the view's report once, before any line arrives.
    EXPECT_EQ(view.reportClears, 1);

    line.receive("First line\r");
    EXPECT_EQ(line.takeSent(), "OK\r");
    EXPECT_EQ(view.view.status, "Getting report");
    line.receive("Second line\r");
    EXPECT_EQ(line.takeSent(), "OK\r");
    // Two lines are counted with one CR each, 10 + 1 + 11 + 1 = 23 bytes. The report has no known
    // line or byte total, so both stay 0.
    EXPECT_EQ(view.progress.back(), (ExchangeProgress{2, 0, 23, 0}));

    // The FakeLine matches "~" as an answer the moment it arrives, so the dialog closes with Ok
    // before the end line's CR has come.
    line.receive("~");
    EXPECT_EQ(view.closes, std::vector{ModalResult::Ok});
    EXPECT_EQ(view.view.status, "KV550/M report successfully received !");
    EXPECT_TRUE(view.view.startEnabled);
    EXPECT_EQ(line.calls.back(), "arm 54") << "the end line is awaited for one answer time-out";
    EXPECT_EQ(count("dump"), 1);
    EXPECT_TRUE(exchange.finalAckPending());
    EXPECT_EQ(line.takeSent(), "");

    // The end line's CR gets the last OK, which clears the pending acknowledgement and its timer.
    line.receive("\r");
    EXPECT_EQ(line.takeSent(), "OK\r");
    EXPECT_FALSE(exchange.finalAckPending());
    EXPECT_FALSE(line.timerArmed);
    EXPECT_EQ(exchange.report(), (std::vector<std::string>{"First line", "Second line"}));
    EXPECT_EQ(view.reportLines, exchange.report());
    EXPECT_TRUE(ui.messages.empty());
    EXPECT_EQ(line.calls.front(), "log on");
}

// One run of the table below: the arrivals are fed in order and everything the exchange stored,
// sent, closed with and showed is compared.
struct ReportCase {
    const char* name;
    std::vector<std::string> arrivals;  // what the unit sends, one arrival each, after "U"
    std::vector<std::string> lines;     // the report as stored
    std::string sent;                   // everything the tool sends, the "U" included
    ModalResult closed;                 // None: still open
    const char* message;                // the failure box, or none
};

class ReportContentTest : public ReportTransferTest, public ::testing::WithParamInterface<ReportCase> {};

// Each arrival is one receive call, so a line split across calls tests that the exchange joins the
// pieces.
TEST_P(ReportContentTest, StoresTheReportAsItArrives) {
    const ReportCase& c = GetParam();
    startReport();
    for (const std::string& a : c.arrivals) line.receive(a);
    EXPECT_EQ(exchange.report(), c.lines);
    EXPECT_EQ(view.reportLines, c.lines);
    EXPECT_EQ(line.sent, c.sent);
    if (c.closed == ModalResult::None) EXPECT_TRUE(view.closes.empty());
    else EXPECT_EQ(view.closes, std::vector{c.closed});
    if (c.message) EXPECT_EQ(ui.texts(), std::vector<std::string>{c.message});
    else EXPECT_TRUE(ui.messages.empty());
}

// Traced "EachLineStartsAFreshCount": "Err 1" matches ERR, so "U" goes again; its CR then gets OK.
// "err 2" resends that OK and its CR gets a new one, and likewise for "eRR 3". The "~" line gets
// the last OK, eight texts in all. In "ThreeErrsInOneLineFail" the acknowledgement of L1 is sent a
// third time and the third ERR ends the exchange, so that line is never stored.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReportContentTest,
    ::testing::Values(
        ReportCase{"CrLfEndsOneLine", {"Line A\r\nLine B\r\n", "~\r\n"}, {"Line A", "Line B"},
                   "U\rOK\rOK\rOK\r", ModalResult::Ok, nullptr},
        ReportCase{"EmptyLinesAreKept", {"\r\r\nX\r", "~\r"}, {"", "", "X"}, "U\rOK\rOK\rOK\rOK\r",
                   ModalResult::Ok, nullptr},
        ReportCase{"ControlBytesAreDropped", {"a\x01" "b\tc\x1b[0md\x7f\r", "~\r"}, {"abc[0md\x7f"},
                   "U\rOK\rOK\r", ModalResult::Ok, nullptr},
        ReportCase{"BytesFrom0x80AreDropped", {"Temp 25\xb0" "C \x80\xff\xe9t\xe9\r", "~\r"}, {"Temp 25C t"},
                   "U\rOK\rOK\r", ModalResult::Ok, nullptr},
        ReportCase{"ALineInPieces", {"Par", "tial", "\r", "~", "\r"}, {"Partial"}, "U\rOK\rOK\r",
                   ModalResult::Ok, nullptr},
        ReportCase{"AnOkInALineIsText", {"Result OK\rok\r", "~\r"}, {"Result OK", "ok"}, "U\rOK\rOK\rOK\r",
                   ModalResult::Ok, nullptr},
        // "err" in any case resends the last text and counts as a failed send; the line
        // is still stored whole.
        ReportCase{"ErrInTheFirstLineResendsTheRequest", {"Trip error 3%\r", "~\r"}, {"Trip error 3%"},
                   "U\rU\rOK\rOK\r", ModalResult::Ok, nullptr},
        ReportCase{"ErrInALaterLineResendsTheAcknowledgement", {"L1\r", "Ground fault ERR\r", "~\r"},
                   {"L1", "Ground fault ERR"}, "U\rOK\rOK\rOK\rOK\r", ModalResult::Ok, nullptr},
        ReportCase{"EachLineStartsAFreshCount", {"Err 1\r", "err 2\r", "eRR 3\r", "~\r"},
                   {"Err 1", "err 2", "eRR 3"}, "U\rU\rOK\rOK\rOK\rOK\rOK\rOK\r", ModalResult::Ok, nullptr},
        ReportCase{"ThreeErrsInOneLineFail", {"L1\r", "err, err, err\r", "~\r"}, {"L1"}, "U\rOK\rOK\rOK\r",
                   ModalResult::None, "KV550/M error"},
        // A "~" ends the report: the line that holds it is not stored, its CR gets the last OK.
        ReportCase{"ATildeInALineEndsTheReport", {"L1\r", "ab~cd\r", "more\r"}, {"L1"}, "U\rOK\rOK\r",
                   ModalResult::Ok, nullptr},
        ReportCase{"AnEmptyReport", {"~\r"}, {}, "U\rOK\r", ModalResult::Ok, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ReportTransferTest, TimeOutsResendTheLastTextAndALateLineIsStillCollected) {
    startReport();
    line.takeSent();
    // A time-out before any line has come sends the request "U" again.
    line.timeOut();
    EXPECT_EQ(line.takeSent(), "U\r");
    line.receive("L1\r");
    EXPECT_EQ(line.takeSent(), "OK\r");
    line.receive("L2 begins");
    // The half line stays buffered across the time-out, and only the acknowledgement it was owed
    // goes out again.
    line.timeOut();  // the line did not end in time: its request goes again
    EXPECT_EQ(line.takeSent(), "OK\r");
    line.receive(" and ends\r~\r");
    EXPECT_EQ(exchange.report(), (std::vector<std::string>{"L1", "L2 begins and ends"}));
    // One OK for the finished L2 line and one for the "~" end line.
    EXPECT_EQ(line.takeSent(), "OK\rOK\r");
    EXPECT_EQ(view.closes, std::vector{ModalResult::Ok});
}

TEST_F(ReportTransferTest, AFailedTransferTakesNothingMoreAndAStartAgainBeginsAFreshReport) {
    startReport();
    line.receive("L1\r");
    // The first time-out comes after L1's OK, and the next two resends make three sends of that
    // OK, which ends the exchange.
    for (int i = 0; i < 3; ++i) line.timeOut();
    EXPECT_EQ(line.sent, "U\rOK\rOK\rOK\r");
    EXPECT_EQ(ui.texts(), std::vector<std::string>{"Time Out error : cannot contact KV550/M"});
    EXPECT_EQ(view.view.status, "Failed (Time Out)");
    EXPECT_TRUE(view.view.startEnabled);
    EXPECT_EQ(exchange.failure()->describe(),
              "No answer to the acknowledgement \"OK\" of report line 1 within 2970 ms, sent 3 times");
    // A failed transfer writes the log once, as a success does.
    EXPECT_EQ(count("dump"), 1);
    line.takeSent();

    // Late lines are neither stored nor acknowledged, and a late "~" is no success.
    line.receive("L2\r~\r");
    EXPECT_EQ(line.takeSent(), "");
    EXPECT_EQ(exchange.report(), std::vector<std::string>{"L1"});
    EXPECT_TRUE(view.closes.empty());

    // Starting again clears the stored report, so nothing of the failed run carries over.
    exchange.start();
    EXPECT_EQ(line.takeSent(), "U\r");
    EXPECT_EQ(view.reportClears, 2);
    line.receive("L1\rL2\r~\r");
    EXPECT_EQ(exchange.report(), (std::vector<std::string>{"L1", "L2"}));
    EXPECT_EQ(view.reportLines, exchange.report());
    EXPECT_EQ(view.closes, std::vector{ModalResult::Ok});
}

// In report mode cancel closes the dialog at once, unlike programming, where it waits for the
// answer of the line on the wire.
TEST_F(ReportTransferTest, CancelEndsTheTransferAtOnceAndKeepsTheLinesReceived) {
    startReport();
    line.receive("L1\r");
    line.receive("L2 half");
    line.takeSent();
    exchange.cancel();
    EXPECT_EQ(view.closes, std::vector{ModalResult::Cancel});
    EXPECT_FALSE(line.timerArmed);
    line.receive(" done\rL3\r~\r");
    // The timer was disarmed, so ten seconds without answers bring no resend.
    line.waitMs(10000);
    EXPECT_EQ(line.takeSent(), "");
    EXPECT_EQ(exchange.report(), std::vector<std::string>{"L1"});
    // A cancelled report writes no log.
    EXPECT_EQ(count("dump"), 0);
}

TEST_F(ReportTransferTest, StopEndsTheTransferWithCancel) {
    startReport();
    line.receive("L1\r");
    line.takeSent();
    // In report mode stop closes with Cancel, where programming closes with Abort.
    exchange.stop();
    EXPECT_EQ(view.closes, std::vector{ModalResult::Cancel});
    line.receive("L2\r");
    EXPECT_EQ(line.takeSent(), "");
}

// An end line whose CR never comes waits through one time-out only and is then dropped, so a later
// CR gets no OK.
TEST_F(ReportTransferTest, AnEndLineThatNeverEndsIsGivenUpAfterOneTimeOut) {
    startReport();
    line.receive("~ no CR");
    line.takeSent();
    line.timeOut();
    EXPECT_FALSE(exchange.finalAckPending());
    line.receive("\r");
    EXPECT_EQ(line.takeSent(), "");
}

// Starting any new exchange drops the owed final acknowledgement.
TEST_F(ReportTransferTest, ANewExchangeOwesTheLastReportNothing) {
    startReport();
    line.receive("~");
    ASSERT_TRUE(exchange.finalAckPending());
    exchange.showForProgramming(TextLines{"A"});
    exchange.start();
    EXPECT_FALSE(exchange.finalAckPending());
    line.takeSent();
    line.receive("\r");  // the old end line's CR: not a line to acknowledge in programming
    EXPECT_EQ(line.takeSent(), "");
    // This OK answers the length command, so the first image line follows.
    line.receive("OK");
    EXPECT_EQ(line.takeSent(), "A\r");
}

// Showing the dialog again clears the status, and the second fetch replaces the report instead of
// adding to it.
TEST_F(ReportTransferTest, TheDialogShownAgainFetchesAFreshReport) {
    startReport();
    line.receive("Old\r~\r");
    exchange.showForReport();
    EXPECT_EQ(view.view.status, "");
    exchange.start();
    line.receive("New\r~\r");
    EXPECT_EQ(exchange.report(), std::vector<std::string>{"New"});
    EXPECT_EQ(view.reportLines, std::vector<std::string>{"New"});
    EXPECT_EQ(view.closes, (std::vector{ModalResult::Ok, ModalResult::Ok}));
}

}  // namespace
}  // namespace crvu::test
