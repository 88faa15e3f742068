// Programming the unit: the length command, the lines in order, retries, failures,
// cancelling, and the dialog's texts per mode.
#include "link/UnitExchange.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "ExchangeFixture.h"

namespace crvu::test {
namespace {

using ProgrammingTest = ExchangeFixture;

// Joins the lines with a CR after each, the way the exchange writes them one by one.
std::string Joined(const TextLines& image) {
    std::string out;
    for (std::string_view l : image) (out += l) += '\r';
    return out;
}

TEST_F(ProgrammingTest, SendsTheLengthThenEveryLineInOrderAndSucceedsOnTheLastOk) {
    const TextLines image = Image(7);
    exchange.showForProgramming(image);
    exchange.start();
    // 7 lines of 9 characters, each counted with CR LF: 77 = 0x4D.
    EXPECT_EQ(line.takeSent(), "D00004D\r");
    EXPECT_EQ(view.view.status, "Contacting KV550/M..");
    EXPECT_FALSE(view.view.progressVisible);
    EXPECT_FALSE(view.view.startEnabled);
    EXPECT_FALSE(view.view.comSettingsEnabled);
    EXPECT_TRUE(view.view.cancelEnabled);

    // Each OK answers the text on the wire and brings the next line: the first OK answers the
    // length command, the last answers the last line.
    std::string body;
    for (std::size_t i = 0; i < image.size(); ++i) {
        line.receive("OK\r");
        const std::string expected = std::string(image[i]) + "\r";
        ASSERT_EQ(line.takeSent(), expected) << "line " << i;
        body += expected;
        EXPECT_TRUE(view.view.progressVisible);
        // Integer percent of lines sent: with 7 lines, the first gives 100 / 7 = 14.
        EXPECT_EQ(view.view.progressPercent, static_cast<int>((i + 1) * 100 / image.size()));
        EXPECT_TRUE(view.closes.empty());
    }
    EXPECT_EQ(body, Joined(image));
    // This OK answers the last line, and nothing is left to send.
    line.receive("OK\r");

    EXPECT_EQ(view.closes, std::vector{ModalResult::Ok});
    EXPECT_EQ(view.view.status, "KV550/M successfully programmed !");
    EXPECT_FALSE(view.view.progressVisible);
    EXPECT_TRUE(view.view.startEnabled);
    EXPECT_TRUE(ui.messages.empty());  // the main window says it
    EXPECT_EQ(line.takeSent(), "");
    EXPECT_FALSE(line.timerArmed);
    // Log on before the first text; written once, at the end.
    EXPECT_EQ(line.calls.front(), "log on");
    EXPECT_EQ(line.calls.back(), "dump SIO.LOG");
    EXPECT_EQ(count("dump"), 1);
    // The answer timer runs from just before each text is written.
    for (std::size_t i = 0; i < line.calls.size(); ++i)
        if (line.calls[i].rfind("put", 0) == 0) {
            // calls.front() is "log on", so a put is never first and i - 1 is always valid here.
            EXPECT_EQ(line.calls[i - 1], "arm 54");
        }
}

TEST_F(ProgrammingTest, ReportsProgressOncePerLineWithBytesAsSent) {
    // Lines of 2, 0 and 4 characters are sent as 3, 1 and 5 bytes with their CR, 9 in all.
    TextLines image{"ab", "", "cdef"};
    exchange.showForProgramming(image);
    exchange.start();
    for (int i = 0; i < 4; ++i) line.receive("OK");
    ASSERT_EQ(view.progress.size(), 4u);
    // The fields run as lines sent, line count, bytes sent and byte total; the percent comes from
    // the lines, 1 * 100 / 3 = 33.
    EXPECT_EQ(view.progress[0], (ExchangeProgress{0, 3, 0, 9}));
    EXPECT_EQ(view.progress[1], (ExchangeProgress{1, 3, 3, 9}));
    EXPECT_EQ(view.progress[2], (ExchangeProgress{2, 3, 4, 9}));
    EXPECT_EQ(view.progress[3], (ExchangeProgress{3, 3, 9, 9}));
    EXPECT_EQ(view.progress[1].percent(), 33);
}

TEST_F(ProgrammingTest, AnEmptyImageIsAnnouncedAsZeroAndSucceedsOnItsOk) {
    exchange.showForProgramming({});
    exchange.start();
    // Zero lines make a length of 0, and the OK to that command alone ends the exchange.
    EXPECT_EQ(line.takeSent(), "D000000\r");
    line.receive("OK\r");
    EXPECT_EQ(view.closes, std::vector{ModalResult::Ok});
    EXPECT_EQ(line.takeSent(), "");
}

TEST_F(ProgrammingTest, AnOkInAnyLetterCaseAndAmidOtherBytesIsAccepted) {
    // "O" and "K" arrive in separate calls and still make one answer, because the FakeLine keeps
    // the latest bytes between calls; the 7 arrivals give 6 answers and so 6 lines.
    const char* answers[] = {"OK\r", "ok\r", "Ok\r", "oK", "\x01noise OK more\r\n", "O", "K"};
    exchange.showForProgramming(Image(6));
    exchange.start();
    line.takeSent();
    std::size_t lines = 0;
    for (const char* a : answers) {
        SCOPED_TRACE(a);
        line.receive(a);
        if (std::string_view(a) == "O") continue;  // half an answer: nothing yet
        ++lines;
        EXPECT_EQ(line.takeSent(), std::string(Image(6)[lines - 1]) + "\r");
    }
    EXPECT_EQ(lines, 6u);
}

TEST_F(ProgrammingTest, TwoTimeOutsThenOkGoOnAndTheNextLineStartsAFreshCount) {
    exchange.showForProgramming(Image(2));
    exchange.start();
    line.takeSent();
    line.receive("OK");
    EXPECT_EQ(line.takeSent(), ":LINE0001\r");
    for (const char* expected : {":LINE0001\r", ":LINE0002\r"}) {
        SCOPED_TRACE(expected);
        for (int t = 0; t < 2; ++t) {
            const std::uint32_t waited = line.timeOut();
            // 54 ticks: more than 2970 ms, noticed within the dispatcher's next 50 ms.
            EXPECT_GT(waited, 2970u);
            EXPECT_LE(waited, 3025u + 50u);
            EXPECT_EQ(line.takeSent(), expected);
        }
        line.receive("OK");
        if (std::string(expected) == ":LINE0001\r") {
            EXPECT_EQ(line.takeSent(), ":LINE0002\r");
        }
    }
    EXPECT_EQ(view.closes, std::vector{ModalResult::Ok});
    EXPECT_TRUE(ui.messages.empty());
}

struct FailureCase {
    // One failing run: okBefore OKs advance to the text that will fail, then each entry in answers
    // is an ERR or a time-out for that text.
    const char* name;
    std::vector<char> answers;  // per send: 'E' an ERR answer, 'T' no answer
    std::size_t okBefore;       // lines accepted before the failing text (0: the length command fails)
    const char* message;
    const char* status;
    const char* described;
};

class ProgrammingFailureTest : public ExchangeFixture, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(ProgrammingFailureTest, ThreeFailedSendsEndTheExchangeAndTheDialogStaysOpen) {
    const FailureCase& c = GetParam();
    exchange.showForProgramming(Image(4));
    exchange.start();
    // failing always holds the last text sent, the one the answers refuse.
    std::string failing = line.takeSent();
    for (std::size_t i = 0; i < c.okBefore; ++i) {
        line.receive("OK\r");
        failing = line.takeSent();
    }
    std::string resent;
    for (char a : c.answers) {
        if (a == 'E') line.receive("ERR\r");
        else line.timeOut();
        resent += line.takeSent();
    }
    // The same text twice more, then nothing.
    EXPECT_EQ(resent, failing + failing);
    EXPECT_EQ(ui.messages, (std::vector<RecordedMessage>{{MessageKind::Error, c.message}}));
    EXPECT_EQ(view.view.status, c.status);
    EXPECT_FALSE(view.view.progressVisible);  // the status is not hidden beneath the bar
    EXPECT_TRUE(view.view.startEnabled);
    EXPECT_TRUE(view.view.comSettingsEnabled);
    EXPECT_TRUE(view.closes.empty());
    EXPECT_EQ(line.calls.back(), "dump SIO.LOG");
    ASSERT_TRUE(exchange.failure());
    EXPECT_EQ(exchange.failure()->describe(), c.described);
    // The failure description also ends the detail lines.
    EXPECT_EQ(view.view.detail.back(), c.described);

    // Late answers find no exchange to resume.
    line.receive("OK\rERR\r");
    line.waitMs(10000);
    EXPECT_EQ(line.takeSent(), "");
    EXPECT_EQ(ui.messages.size(), 1u);

    // A new start is a whole new exchange; Cancel then closes.
    exchange.start();
    // Four image lines of 9 characters, each counted with CR LF, give 44 = 0x2C.
    EXPECT_EQ(line.takeSent(), "D00002C\r");
    EXPECT_FALSE(exchange.failure());
    // Five OKs answer the length command and the four lines.
    for (int i = 0; i < 5; ++i) line.receive("OK\r");
    EXPECT_EQ(view.closes, std::vector{ModalResult::Ok});
}

// In the mixed cases ERRs and time-outs count together toward three, and the last one picks the
// message, status and description; LengthRefused fails with okBefore 0, at the length command.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProgrammingFailureTest,
    ::testing::Values(
        FailureCase{"ErrThrice", {'E', 'E', 'E'}, 2, "KV550/M error", "Failed (ERR answer)",
                    "ERR answer to image line 2 of 4 \":LINE0002\", sent 3 times"},
        FailureCase{"SilenceThrice", {'T', 'T', 'T'}, 3, "Time Out error : cannot contact KV550/M",
                    "Failed (Time Out)", "No answer to image line 3 of 4 \":LINE0003\" within 2970 ms, sent 3 times"},
        FailureCase{"LengthRefused", {'E', 'E', 'E'}, 0, "KV550/M error", "Failed (ERR answer)",
                    "ERR answer to the length command \"D00002C\", sent 3 times"},
        // The last failure names the reason.
        FailureCase{"MixedEndingInErr", {'T', 'E', 'E'}, 1, "KV550/M error", "Failed (ERR answer)",
                    "ERR answer to image line 1 of 4 \":LINE0001\", sent 3 times"},
        FailureCase{"MixedEndingInTimeOut", {'E', 'E', 'T'}, 1, "Time Out error : cannot contact KV550/M",
                    "Failed (Time Out)", "No answer to image line 1 of 4 \":LINE0001\" within 2970 ms, sent 3 times"}),
    [](const auto& info) { return std::string(info.param.name); });

// Three time-outs of more than 2970 ms each, so the failure comes after more than 8910 ms.
TEST_F(ProgrammingTest, AUnitThatNeverAnswersFailsAboutNineSecondsAfterTheStart) {
    exchange.showForProgramming(Image(3));
    exchange.start();
    std::uint32_t waited = 0;
    for (int i = 0; i < 3; ++i) waited += line.timeOut();
    EXPECT_GT(waited, 3u * 2970u);
    EXPECT_LE(waited, 3u * (3025u + 50u));
    EXPECT_EQ(ui.texts(), std::vector<std::string>{"Time Out error : cannot contact KV550/M"});
    // Three lines of 11 counted bytes give 33 = 0x21, and the length command is the only text ever
    // sent.
    EXPECT_EQ(line.sent, "D000021\rD000021\rD000021\r");
    EXPECT_FALSE(line.timerArmed);
    EXPECT_EQ(exchange.failure()->sends, 3);
}

struct CancelCase {
    const char* name;
    std::size_t linesAcceptedBeforeCancel;
    char nextAnswer;  // 'O' OK, 'E' ERR, 'T' none
    ModalResult result;
};

class ProgrammingCancelTest : public ExchangeFixture, public ::testing::WithParamInterface<CancelCase> {};

// Cancel only sets a request; the exchange ends at the next answer to the text already on the
// wire, and sends nothing after that answer.
TEST_P(ProgrammingCancelTest, CancelEndsTheExchangeAtTheNextAnswerOfTheLineOnTheWire) {
    const CancelCase& c = GetParam();
    exchange.showForProgramming(Image(3));
    exchange.start();
    // Each OK moves one text on, so with 3 OKs the last image line is on the wire.
    for (std::size_t i = 0; i < c.linesAcceptedBeforeCancel; ++i) line.receive("OK\r");
    line.takeSent();
    exchange.cancel();
    exchange.cancel();  // pressed twice, or the close box after the button
    EXPECT_TRUE(view.closes.empty()) << "the line on the wire is answered first";
    EXPECT_EQ(line.takeSent(), "");

    if (c.nextAnswer == 'O') line.receive("OK\r");
    else if (c.nextAnswer == 'E') line.receive("ERR\r");
    else line.timeOut();

    EXPECT_EQ(view.closes, std::vector{c.result});
    EXPECT_EQ(line.takeSent(), "");  // nothing more, not even a resend
    EXPECT_FALSE(line.timerArmed);
    EXPECT_TRUE(ui.messages.empty());
    EXPECT_EQ(count("dump"), c.result == ModalResult::Ok ? 1 : 0);  // an abort keeps the log recording

    // Whatever still comes is not answered.
    line.receive("OK\rOK\r");
    line.waitMs(10000);
    EXPECT_EQ(line.takeSent(), "");
    EXPECT_EQ(view.closes.size(), 1u);
}

// AtTheLastLine closes with Ok because the OK on the wire completes the image; in every other case
// the answer ends it with Abort.
INSTANTIATE_TEST_SUITE_P(Cases, ProgrammingCancelTest,
                         ::testing::Values(CancelCase{"DuringTheLengthCommand", 0, 'O', ModalResult::Abort},
                                           CancelCase{"MidImage", 1, 'O', ModalResult::Abort},
                                           CancelCase{"AtTheLastLine", 3, 'O', ModalResult::Ok},
                                           CancelCase{"ThenRefused", 2, 'E', ModalResult::Abort},
                                           CancelCase{"ThenSilence", 2, 'T', ModalResult::Abort}),
                         [](const auto& info) { return std::string(info.param.name); });

// With nothing running, before a start or after the third ERR has ended one, cancel closes at once
// with Cancel.
TEST_F(ProgrammingTest, CancelBeforeTheStartOrAfterAFailureClosesWithCancel) {
    exchange.showForProgramming(Image(1));
    exchange.cancel();
    EXPECT_EQ(view.closes, std::vector{ModalResult::Cancel});

    exchange.showForProgramming(Image(1));
    exchange.start();
    for (int i = 0; i < 3; ++i) line.receive("ERR");
    exchange.cancel();
    EXPECT_EQ(view.closes, (std::vector{ModalResult::Cancel, ModalResult::Cancel}));
    // result() gives the latest close.
    EXPECT_EQ(exchange.result(), ModalResult::Cancel);
}

// Stop does not wait for the answer on the wire as cancel does: it closes at once with Abort and
// disarms the timer.
TEST_F(ProgrammingTest, StopEndsAtOnceWithAbortAndNothingMoreIsSent) {
    exchange.showForProgramming(Image(3));
    exchange.start();
    line.receive("OK");
    line.takeSent();
    exchange.stop();
    EXPECT_EQ(view.closes, std::vector{ModalResult::Abort});
    EXPECT_FALSE(line.timerArmed);
    line.receive("OK\rOK\rOK\r");
    EXPECT_EQ(line.takeSent(), "");
}

// The first run is cancelled mid-image and closes with Abort at its next OK.
TEST_F(ProgrammingTest, TheDialogShownAgainStartsAFreshExchange) {
    exchange.showForProgramming(Image(3));
    exchange.start();
    line.receive("OK");
    exchange.cancel();
    line.receive("OK");
    ASSERT_EQ(view.closes, std::vector{ModalResult::Abort});
    line.takeSent();

    // Showing again clears the status, the detail and the cancel request.
    exchange.showForProgrammingFile(TextLines{"A", "B"}, "/home/u/KV550M.hex");
    EXPECT_EQ(view.view.status, "");
    EXPECT_TRUE(view.view.detail.empty());
    EXPECT_TRUE(view.view.startEnabled);
    EXPECT_FALSE(exchange.cancelRequested());
    exchange.start();
    // Lines "A" and "B" with CR LF are 3 bytes each, 6 in all.
    EXPECT_EQ(line.takeSent(), "D000006\r");
    line.receive("OK");
    EXPECT_EQ(line.takeSent(), "A\r");  // from the first line again, and no abort pending
    line.receive("OK");
    line.receive("OK");
    EXPECT_EQ(line.takeSent(), "B\r");
    EXPECT_EQ(view.closes, (std::vector{ModalResult::Abort, ModalResult::Ok}));
}

TEST_F(ProgrammingTest, TheDetailShowsTheLastTextAndItsAnswer) {
    exchange.showForProgramming(TextLines{":00000001FF"});
    exchange.start();
    // The length command for one 11-character line is 13 = 0x0D bytes.
    EXPECT_EQ(view.view.detail, std::vector<std::string>{"Tx: D00000D"});
    line.receive("OK");
    // Each send replaces the detail with the text just written.
    EXPECT_EQ(view.view.detail, std::vector<std::string>{"Tx: :00000001FF"});
    line.receive("ERR");
    EXPECT_EQ(view.view.detail, (std::vector<std::string>{"Tx: :00000001FF"}));  // resent
    line.receive("OK");
    // An OK that ends the exchange is added as "Rx: OK" under the last text.
    EXPECT_EQ(view.view.detail, (std::vector<std::string>{"Tx: :00000001FF", "Rx: OK"}));
}

TEST_F(ProgrammingTest, AWriteThatFailsIsReportedAndTheTimeOutSendsTheTextAgain) {
    exchange.showForProgramming(Image(1));
    exchange.start();
    // The timer is armed before each put, so a write that throws still leaves the answer timer
    // running.
    line.failNextPut = [] { throw std::runtime_error("Write error"); };
    EXPECT_THROW(line.receive("OK"), std::runtime_error);
    // The exception passes up through receive, and the exchange keeps going.
    EXPECT_TRUE(exchange.running());
    line.takeSent();
    // The time-out sends the line again.
    line.timeOut();
    EXPECT_EQ(line.takeSent(), ":LINE0001\r");
    line.receive("OK");
    EXPECT_EQ(view.closes, std::vector{ModalResult::Ok});
}

TEST_F(ProgrammingTest, APortThatCannotStartLeavesTheDialogReadyForAnotherStart) {
    exchange.showForProgramming(Image(1));
    // A start whose log cannot be switched on leaves nothing running and Start enabled.
    line.failNextStartLog = [] { throw std::runtime_error("Port not open"); };
    EXPECT_THROW(exchange.start(), std::runtime_error);
    EXPECT_FALSE(exchange.running());
    EXPECT_TRUE(exchange.view().startEnabled);

    line.failNextArm = [] { throw std::runtime_error("Port not open"); };
    EXPECT_THROW(exchange.start(), std::runtime_error);
    // A failing arm also ends the start before anything is written, so the put never happens.
    EXPECT_FALSE(exchange.running()) << "without an answer timer the exchange could never end";
    EXPECT_TRUE(view.view.startEnabled);
    EXPECT_EQ(line.sent, "");

    exchange.start();
    // One 9-character line with CR LF gives 11 = 0x0B.
    EXPECT_EQ(line.takeSent(), "D00000B\r");
}

TEST_F(ProgrammingTest, ALogThatCannotBeWrittenIsReportedAfterTheDialogClosed) {
    exchange.showForProgramming({});
    exchange.start();
    // The dump comes after the close and the success status, so a failing log write loses neither.
    line.failNextDump = [] { throw std::runtime_error("Cannot write file \"SIO.LOG\": No space left on device"); };
    EXPECT_THROW(line.receive("OK"), std::runtime_error);
    EXPECT_EQ(view.closes, std::vector{ModalResult::Ok});
    EXPECT_EQ(view.view.status, "KV550/M successfully programmed !");
}

struct ModeTextsCase {
    const char* name;
    // mode is compared with the integer value of exchange.mode().
    int mode;
    const char* caption;
    const char* source;
    const char* sourceCaption;
    const char* statusCaption;
    const char* start;
};

class DialogTextsTest : public ExchangeFixture, public ::testing::WithParamInterface<ModeTextsCase> {};

TEST_P(DialogTextsTest, EachModeHasItsTexts) {
    const ModeTextsCase& c = GetParam();
    // Expanding before the show checks that every show collapses the details again.
    exchange.toggleDetails();  // expanded before: every show collapses
    if (c.mode == 0) exchange.showForProgramming(Image(1));
    // The source shows only the file name, without its directory.
    if (c.mode == 1) exchange.showForProgrammingFile(Image(1), "/home/u/images/My image.hex");
    if (c.mode == 2) exchange.showForReport();
    EXPECT_EQ(static_cast<int>(exchange.mode()), c.mode);
    const ExchangeView& v = view.view;
    EXPECT_EQ(v.caption, c.caption);
    EXPECT_EQ(v.source, c.source);
    EXPECT_EQ(v.sourceCaption, c.sourceCaption);
    EXPECT_EQ(v.statusCaption, c.statusCaption);
    EXPECT_EQ(v.startCaption, c.start);
    EXPECT_EQ(v.status, "");
    EXPECT_FALSE(v.progressVisible);
    EXPECT_TRUE(v.startEnabled && v.comSettingsEnabled && v.cancelEnabled && v.detailsEnabled);
    EXPECT_FALSE(v.detailsExpanded);
    EXPECT_EQ(v.detailsCaption, "Details..");

    exchange.toggleDetails();
    EXPECT_TRUE(view.view.detailsExpanded);
    EXPECT_EQ(view.view.detailsCaption, "Close details");
    exchange.toggleDetails();
    EXPECT_EQ(view.view.detailsCaption, "Details..");
}

INSTANTIATE_TEST_SUITE_P(
    Modes, DialogTextsTest,
    ::testing::Values(ModeTextsCase{"Configuration", 0, "Program KV550/M", "Program Configuration",
                                    "Programming source:", "Programming status:", "&Program"},
                      ModeTextsCase{"SavedFile", 1, "Program KV550/M from file", "My image.hex", "Programming source:",
                                    "Programming status:", "&Program"},
                      ModeTextsCase{"Report", 2, "Get report from KV550/M", "KV550/M", "Report source:",
                                    "Report status:", "&Get report"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace crvu::test
