// The main window's programming and report commands, with the programming dialog played
// by a recorder: what it is asked, what the window shows for each result.
#include <QAction>
#include <QPlainTextEdit>
#include <QProcess>
#include <QTabWidget>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "AppFixture.h"
#include "RecordingFileDialogs.h"

namespace crvu::app::test {
namespace {

namespace fs = std::filesystem;
using crvu::test::RecordedMessage;

// Plays the programming dialog: each execute call records the mode, a copy of the image lines
// (empty when the request has none) and the source path, then returns the preset result.
struct RecordingProgrammingDialog : ProgrammingDialog {
    struct Call {
        ExchangeMode mode;
        std::vector<std::string> image;
        QString sourcePath;
    };
    std::vector<Call> calls;
    ModalResult result = ModalResult::Cancel;
    std::vector<std::string> reportLines;  // given to the window during a report transfer

    ModalResult execute(const ExchangeRequest& request) override {
        calls.push_back({request.mode, request.image ? request.image->toVector() : std::vector<std::string>{},
                         request.sourcePath});
        // Only report requests carry addReportLine. For them the preset lines go to the window in
        // order before the result is returned, so even a Cancel result has delivered its lines.
        if (request.addReportLine)
            for (const std::string& line : reportLines) request.addReportLine(line);
        return result;
    }
};

// Reads in binary so that CR LF line ends are compared exactly as written.
std::string ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class ProgrammingCommandsTest : public MainFormTest {
protected:
    // Starts the window with the files of device 1, then plugs in the recorders. Start-up messages
    // are cleared so that each test sees only what its commands cause.
    void StartWith(const std::string& extraXml = "") {
        Start(DevicesWithFiles({1}), extraXml);
        form->setFileDialogs(&dialogs);
        form->setProgrammingDialog(&programming);
        ui.messages.clear();
    }
    // Fires the window's action of that object name, as a menu click would.
    void Trigger(const char* action) { form->action(action)->trigger(); }

    RecordingFileDialogs dialogs;
    RecordingProgrammingDialog programming;
};

TEST_F(ProgrammingCommandsTest, EachResultGetsItsMessage) {
    struct Case {
        ModalResult result;
        std::vector<RecordedMessage> messages;
    } cases[] = {
        {ModalResult::Ok, {{MessageKind::Information, "KV550/M successfully programmed !"}}},
        {ModalResult::Abort, {{MessageKind::Error, "Programming procedure aborted !"}}},
        {ModalResult::Cancel, {}},
    };
    StartWith("<CRC>00000000</CRC><password>QM-RHOW-TKLN-ZPV</password>");  // service mode: no gate
    // The same file is opened on each pass. Ok gives an information message, Abort an error, and
    // Cancel no message at all.
    for (const Case& c : cases) {
        ui.messages.clear();
        // openAnswer is the path the recording open dialog hands back.
        dialogs.openAnswer = QString::fromStdString((dir.path() / "Files" / "D0_0.hex").string());
        programming.result = c.result;
        Trigger("ProgramFromFile");
        EXPECT_EQ(ui.messages, c.messages) << static_cast<int>(c.result);
    }
}

TEST_F(ProgrammingCommandsTest, FromFileSendsTheFileAsItStandsAndShowsItsName) {
    StartWith();
    // One line is not a record and the line ends are mixed. The image must still arrive split into
    // lines without their ends, with nothing checked or changed.
    dir.WriteFile("saved.hex", "not a record\r\n:00000001FF\n");
    // A configuration is loaded first so that the test can show that programming from a file
    // discards it.
    AddDevices({0});
    dialogs.openAnswer = QString::fromStdString((dir.path() / "saved.hex").string());
    Trigger("ProgramFromFile");
    ASSERT_EQ(programming.calls.size(), 1u);
    EXPECT_EQ(programming.calls[0].mode, ExchangeMode::ProgramFile);
    EXPECT_EQ(programming.calls[0].image, (std::vector<std::string>{"not a record", ":00000001FF"}));
    EXPECT_EQ(programming.calls[0].sourcePath, QString::fromStdString((dir.path() / "saved.hex").string()));
    EXPECT_TRUE(form->configuration().count == 0);  // the configuration was discarded
}

TEST_F(ProgrammingCommandsTest, CancelledOpenDialogLeavesAnEmptyConfigurationAndNoDialog) {
    StartWith();
    AddDevices({0});
    // No answer means the user cancelled the open dialog.
    dialogs.openAnswer.reset();
    Trigger("ProgramFromFile");
    EXPECT_EQ(dialogs.openRequests, 1);
    EXPECT_TRUE(programming.calls.empty());
    EXPECT_EQ(form->configuration().count, 0);
    EXPECT_TRUE(form->imageView()->toPlainText().isEmpty());
    EXPECT_TRUE(ui.messages.empty());
    // With the configuration cleared, programming from the configuration is disabled.
    EXPECT_FALSE(Enabled("ProgramFromConfiguration"));
}

TEST_F(ProgrammingCommandsTest, ServiceModeBringsTheLoadedFileToTheFront) {
    StartWith("<CRC>00000000</CRC><password>QM-RHOW-TKLN-ZPV</password>");
    dir.WriteFile("saved.hex", ":00000001FF\r\n");
    dialogs.openAnswer = QString::fromStdString((dir.path() / "saved.hex").string());
    Trigger("ProgramFromFile");
    // In service mode the file's text is shown on the output file page, and that page becomes
    // current.
    EXPECT_EQ(form->pageControl()->currentIndex(), static_cast<int>(Page::OutputFile));
    EXPECT_EQ(form->imageView()->toPlainText(), QStringLiteral(":00000001FF"));
}

TEST_F(ProgrammingCommandsTest, FromConfigurationSendsTheBuiltImage) {
    StartWith("<CRC>00000000</CRC><password>QM-RHOW-TKLN-ZPV</password>");
    AddDevices({0});
    programming.result = ModalResult::Ok;
    Trigger("ProgramFromConfiguration");
    ASSERT_EQ(programming.calls.size(), 1u);
    EXPECT_EQ(programming.calls[0].mode, ExchangeMode::ProgramConfiguration);
    EXPECT_EQ(programming.calls[0].image, form->configurationImage().toVector());
    // Rules out the case where both sides are empty, which would let the equality above pass with
    // nothing sent.
    EXPECT_FALSE(programming.calls[0].image.empty());
}

TEST_F(ProgrammingCommandsTest, RefusedBuildShowsNoProgrammingDialog) {
    // A CRC that does not match the device file makes the build refuse, so only the error message
    // appears.
    StartWith("<CRC>0BADF00D</CRC>");
    AddDevices({0});
    Trigger("ProgramFromConfiguration");
    EXPECT_TRUE(programming.calls.empty());
    EXPECT_EQ(ui.messages, (std::vector<RecordedMessage>{{MessageKind::Error, "Device file CRC error !"}}));
}

TEST_F(ProgrammingCommandsTest, ReportIsShownSavedAndPrinted) {
    StartWith();
    programming.reportLines = {"KV550/M TEST REPORT", "", "Trip time   0.123 s"};
    programming.result = ModalResult::Ok;
    // Saving stays disabled until a report has been received.
    EXPECT_FALSE(Enabled("SaveReportfile1"));
    Trigger("GetReport1");
    EXPECT_TRUE(form->isPageVisible(Page::Report));
    EXPECT_EQ(form->pageControl()->currentIndex(), static_cast<int>(Page::Report));
    EXPECT_EQ(form->reportLines(), programming.reportLines);
    EXPECT_TRUE(Enabled("SaveReportfile1"));
    EXPECT_TRUE(Enabled("PrintReport1"));

    // answers queues the replies of the save dialog in order.
    dialogs.answers.push_back(QString::fromStdString((dir.path() / "Report.txt").string()));
    Trigger("SaveReportfile1");
    ASSERT_EQ(dialogs.saveRequests.size(), 1u);
    EXPECT_EQ(dialogs.saveRequests[0].fileName, QStringLiteral("Report"));
    EXPECT_EQ(dialogs.saveRequests[0].defaultSuffix, QStringLiteral("txt"));
    // Every line, the empty one and the last included, is written with CR LF.
    EXPECT_EQ(ReadAll(dir.path() / "Report.txt"), "KV550/M TEST REPORT\r\n\r\nTrip time   0.123 s\r\n");

    const fs::path pdf = dir.path() / "report.pdf";
    dialogs.printToPdf = QString::fromStdString(pdf.string());
    Trigger("PrintReport1");
    ASSERT_TRUE(fs::exists(pdf));
    QProcess text;
    text.start(QStringLiteral("pdftotext"), {QString::fromStdString(pdf.string()), QStringLiteral("-")});
    // If pdftotext is missing or fails, only the PDF's existence is checked and the text check is
    // skipped.
    if (text.waitForFinished(20000) && text.exitCode() == 0) {
        const QString printed = QString::fromLatin1(text.readAllStandardOutput());
        EXPECT_TRUE(printed.contains(QStringLiteral("KV550/M TEST REPORT")));
        EXPECT_TRUE(printed.contains(QStringLiteral("Trip time")));
    }
}

TEST_F(ProgrammingCommandsTest, FailedSecondReportKeepsItsLinesAndTheCommands) {
    StartWith();
    programming.result = ModalResult::Ok;
    programming.reportLines = {"first"};
    Trigger("GetReport1");
    // Cancel after lines have arrived is the failed second transfer.
    programming.result = ModalResult::Cancel;
    programming.reportLines = {"partial"};
    Trigger("GetReport1");
    // The lines of the failed transfer replace the first report, and the save command stays
    // enabled.
    EXPECT_EQ(form->reportLines(), (std::vector<std::string>{"partial"}));
    EXPECT_TRUE(Enabled("SaveReportfile1"));

    dialogs.answers.push_back(QString::fromStdString((dir.path() / "empty.txt").string()));
    programming.result = ModalResult::Ok;
    programming.reportLines = {};
    // An empty report received with Ok leaves no lines.
    Trigger("GetReport1");
    EXPECT_TRUE(form->reportLines().empty());
    Trigger("SaveReportfile1");
    // An empty report is saved as an empty file, without even one line end.
    EXPECT_EQ(ReadAll(dir.path() / "empty.txt"), "");
}

}  // namespace
}  // namespace crvu::app::test
