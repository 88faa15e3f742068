// "Save executable file...": build, show the image, ask for a file, write it.
#include <QAction>
#include <QFileDialog>
#include <QPrintDialog>
#include <QPlainTextEdit>
#include <QTabWidget>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include "AppFixture.h"
#include "RecordingFileDialogs.h"
#include "app/ImageText.h"
#include "image/ImageBuilder.h"

namespace crvu::app::test {
namespace {

namespace fs = std::filesystem;
using crvu::test::RecordedMessage;

// Text of the password element that the service password check accepts. The ServicePassword case
// answers it with "Password Correct!" and service mode, so catalogues that carry it start in
// service mode.
const std::string kAccess = "<password>QM-RHOW-TKLN-ZPV</password>";

// Reads the file in binary mode, so CR LF pairs reach the comparison unchanged. A file that cannot
// be opened inserts nothing, so the result is an empty string.
std::string ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Adds the recording file dialogs to the main-form fixture, along with helpers that start on a
// catalogue, build the expected image and trigger the save command.
class SaveExecutableFileTest : public MainFormTest {
protected:
    // Starts on a catalogue whose stored checksum is right, or the text given.
    void StartCatalogue(const std::vector<TestDevice>& devices, const std::string& extraXml,
                        const std::string& storedChecksum = "") {
        // An empty storedChecksum means the right checksum is found and stored. Any other text is
        // stored as given, so a test can make the stored value disagree with the computed one.
        std::string crc = storedChecksum;
        if (crc.empty()) {
            // The CRC element is not part of the checksum: a first load tells the right text.
            WriteCatalogue(dir, devices, extraXml);
            // The probe load uses its own UI, with no link-settings sink and no password hook. Its
            // messages, port settings and password checks therefore never reach the fixture's ui
            // or form.
            crvu::test::RecordingUi probeUi;
            CatalogueState probe;
            LoadCatalogue(probe, CatalogueHooks{probeUi, nullptr, {}, nullptr});
            // ChecksumText renders the computed checksum in the same text form that the loader
            // compares against the <CRC> element.
            crc = ChecksumText(probe.checksum);
        }
        // The <CRC> element is appended after extraXml, so it is the last element of the catalogue
        // whether or not extraXml holds a password.
        Start(devices, extraXml + "<CRC>" + crc + "</CRC>");
        // The form exists only once Start has run, so the dialogs can only be handed over after
        // it.
        form->setFileDialogs(&dialogs);
        // Drops the start-up messages, so each test sees only what its own commands report.
        ui.messages.clear();
    }

    // What the builder makes of the present configuration, as a file.
    std::string ExpectedImage() const {
        // Builds the image again straight from the form's catalogue and configuration. The saved
        // file and the page are then checked against the builder's output, not against the form's
        // own copy.
        return std::string(AssembleConfigurationImage(form->catalogueState().catalogue, form->configuration()).text());
    }

    // The command is found by the action's object name, the same way the menu reaches it.
    void Save() { form->action("SaveOutputfile1")->trigger(); }

    std::string PageText() const { return form->imageView()->toPlainText().toStdString(); }

    RecordingFileDialogs dialogs;
};

// With a stored checksum that does not match, the CRC error is shown first and the dialog is still
// asked. Nothing is written, and a second error names the chosen path.
TEST_F(SaveExecutableFileTest, WrongChecksumShowsTheErrorThenTheDialogAndWritesNothing) {
    StartCatalogue(DevicesWithFiles({1}), "", "0BADF00D");
    AddDevices({0});
    form->imageView()->setPlainText("previous image");
    std::size_t boxesBeforeDialog = 0;
    // Counts the message boxes at the moment the dialog would be on screen. A count of one proves
    // the CRC error comes before the dialog, not after it.
    dialogs.whileShown = [&] { boxesBeforeDialog = ui.messages.size(); };
    // An answer is queued so the refusal message can name a real chosen path.
    dialogs.answers.push_back(QString::fromStdString((dir.path() / "KV550M.hex").string()));
    Save();

    const std::string path = (dir.path() / "KV550M.hex").string();
    EXPECT_EQ(ui.messages,
              (std::vector<RecordedMessage>{
                  {MessageKind::Error, "Device file CRC error !"},
                  {MessageKind::Error,
                   "Nothing was saved to \"" + path + "\": the executable image could not be built."}}));
    EXPECT_EQ(boxesBeforeDialog, 1u);
    ASSERT_EQ(dialogs.saveRequests.size(), 1u);
    EXPECT_FALSE(fs::exists(dir.path() / "KV550M.hex"));
    // The page keeps the text it had before the command.
    EXPECT_EQ(PageText(), "previous image");  // a refused build leaves the image text alone
}

TEST_F(SaveExecutableFileTest, GoodBuildIsSavedAsTheDialogAsksWithCrLf) {
    StartCatalogue(DevicesWithFiles({1, 2}), "");
    AddDevices({0, 1});
    const fs::path target = dir.path() / "out" / "image.hex";
    fs::create_directories(target.parent_path());
    // The dialog is made to leave the process in the temporary folder. The later check on the
    // current path proves the command puts the working folder back after the dialog.
    const fs::path elsewhere = fs::temp_directory_path();
    // The dialog may leave another current folder behind.
    dialogs.whileShown = [&] { fs::current_path(elsewhere); };
    dialogs.answers.push_back(QString::fromStdString(target.string()));
    Save();

    EXPECT_TRUE(ui.messages.empty()) << ::testing::PrintToString(ui.texts());
    ASSERT_EQ(dialogs.saveRequests.size(), 1u);
    const SaveFileRequest& request = dialogs.saveRequests[0];
    // The request proposes the name without a suffix and leaves adding "hex" to the dialog's
    // default suffix.
    EXPECT_EQ(request.fileName, "KV550M");
    EXPECT_EQ(request.defaultSuffix, "hex");
    EXPECT_EQ(request.nameFilters, (QStringList{"Intel Hex files (*.hex)", "All files (*)"}));

    const std::string saved = ReadAll(target);
    EXPECT_EQ(saved, ExpectedImage());
    // A data line standing between two CR LF pairs shows that lines are joined with CR LF, not
    // with a bare LF.
    EXPECT_NE(saved.find("\r\n:01800000017E\r\n"), std::string::npos);
    // The last 13 characters are the 11-character Intel HEX end-of-file record plus CR LF, so the
    // file ends with exactly one line break.
    EXPECT_EQ(saved.substr(saved.size() - 13), ":00000001FF\r\n");
    EXPECT_TRUE(form->statusPanelText(0).startsWith("Executable file saved: " + QString::fromStdString(target.string())))
        << form->statusPanelText(0).toStdString();
    // The page holds the same image, so that programming sends what was saved.
    EXPECT_EQ(ImageFromPageText(form->imageView()->toPlainText()).text(), saved);
    // Relative catalogue paths such as Files\... would break if the folder the dialog left behind
    // stayed current.
    EXPECT_EQ(fs::current_path(), dir.path());
    // After a successful save the window goes back to device selection and hides the output page.
    EXPECT_EQ(form->pageControl()->currentIndex(), static_cast<int>(Page::DeviceSelection));
    EXPECT_FALSE(form->isPageVisible(Page::OutputFile));
}

// A Cancel still leaves the built image on the page. Only the writing step is skipped.
TEST_F(SaveExecutableFileTest, CancelAfterAGoodBuildKeepsTheImageTextOnly) {
    StartCatalogue(DevicesWithFiles({1}), "");
    AddDevices({0});
    // The answers queue is empty, so the recording dialog returns nullopt, just as Cancel would.
    Save();  // no answer: Cancel

    EXPECT_TRUE(ui.messages.empty()) << ::testing::PrintToString(ui.texts());
    EXPECT_EQ(dialogs.saveRequests.size(), 1u);
    EXPECT_EQ(ImageFromPageText(form->imageView()->toPlainText()).text(), ExpectedImage());
    // The test folder holds only the Device and Files folders, so any regular file at its top
    // level would be a saved image.
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        EXPECT_TRUE(entry.is_directory()) << "written: " << entry.path();
    }
}

// In service mode the checksum mismatch neither stops the build nor produces a message.
TEST_F(SaveExecutableFileTest, ServiceModeShowsTheImagePageWhileTheDialogIsOpen) {
    // A wrong stored checksum does not stop the build in the service mode.
    StartCatalogue(DevicesWithFiles({3}), kAccess, "0BADF00D");
    AddDevices({0});
    int pageDuringDialog = -1;
    std::string textDuringDialog;
    // Captures the page index and text while the dialog is open. This shows that the output page,
    // holding the image, is visible during the dialog in this mode.
    dialogs.whileShown = [&] {
        pageDuringDialog = form->pageControl()->currentIndex();
        textDuringDialog = PageText();
    };
    const fs::path target = dir.path() / "KV550M.hex";
    dialogs.answers.push_back(QString::fromStdString(target.string()));
    Save();

    EXPECT_TRUE(ui.messages.empty()) << ::testing::PrintToString(ui.texts());
    EXPECT_EQ(pageDuringDialog, static_cast<int>(Page::OutputFile));
    EXPECT_EQ(ImageFromPageText(QString::fromStdString(textDuringDialog)).text(), ExpectedImage());
    EXPECT_EQ(ReadAll(target), ExpectedImage());
}

// The target's parent folder does not exist. The error carries the system's reason text, and the
// command does not create the folder.
TEST_F(SaveExecutableFileTest, FileThatCannotBeWrittenIsAnErrorNamingIt) {
    StartCatalogue(DevicesWithFiles({1}), "");
    AddDevices({0});
    const fs::path target = dir.path() / "no-such-folder" / "KV550M.hex";
    dialogs.answers.push_back(QString::fromStdString(target.string()));
    Save();
    EXPECT_EQ(ui.messages, (std::vector<RecordedMessage>{
                               {MessageKind::Error,
                                "Cannot write file \"" + target.string() + "\": No such file or directory"}}));
    EXPECT_FALSE(fs::exists(target.parent_path()));
}

TEST_F(SaveExecutableFileTest, ReadOnlyFileIsRefusedAndTheDialogAsksAgain) {
    StartCatalogue(DevicesWithFiles({1}), "");
    AddDevices({0});
    const fs::path locked = dir.path() / "locked.hex";
    dir.WriteFile("locked.hex", "kept");
    // Leaves only the read bits set, so the owner can no longer write to the file.
    fs::permissions(locked, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    const fs::path other = dir.path() / "other.hex";
    // Two answers are queued: the read-only file first, then a writable one. The command has to
    // ask again after refusing the first.
    dialogs.answers = {QString::fromStdString(locked.string()), QString::fromStdString(other.string())};
    Save();

    EXPECT_EQ(ui.messages, (std::vector<RecordedMessage>{
                               {MessageKind::Error, "\"" + locked.string() + "\" is read-only: choose another file."}}));
    // One request for each answer shows that the refusal led to a second dialog, not to the end of
    // the command.
    EXPECT_EQ(dialogs.saveRequests.size(), 2u);
    // The read-only file still holds its old content.
    EXPECT_EQ(ReadAll(locked), "kept");
    EXPECT_EQ(ReadAll(other), ExpectedImage());
}

TEST_F(SaveExecutableFileTest, UnreadableDeviceFileEndsTheCommandBeforeTheDialog) {
    StartCatalogue(DevicesWithFiles({1}), "");
    AddDevices({0});
    form->imageView()->setPlainText("previous image");
    // The file is removed only after the catalogue loaded, so loading succeeds and the failure
    // comes when the build reads the file.
    fs::remove(dir.path() / "Files" / "D0_0.hex");  // gone after loading
    Save();
    ASSERT_EQ(ui.messages.size(), 1u);
    EXPECT_EQ(ui.messages[0].kind, MessageKind::Error);
    // The message names the file in the catalogue's backslash form, not in the host's path form.
    EXPECT_NE(ui.messages[0].text.find("Files\\D0_0.hex"), std::string::npos) << ui.messages[0].text;
    // The command ends before any dialog is asked, and the page text is left alone.
    EXPECT_TRUE(dialogs.saveRequests.empty());
    EXPECT_EQ(PageText(), "previous image");
}

TEST_F(SaveExecutableFileTest, ImageToProgramIsTheSavedOneUntilThePageIsEdited) {
    StartCatalogue(DevicesWithFiles({1}), kAccess);
    // Lower-case digits: the page holds the lines as the file has them.
    dir.WriteFile("Files/D0_0.hex", ":0100000000FF\r\n:02000100abcd85\r\n:00000001FF\r\n");
    AddDevices({0});
    const fs::path target = dir.path() / "KV550M.hex";
    dialogs.answers.push_back(QString::fromStdString(target.string()));
    Save();
    const std::string saved = ReadAll(target);
    // The record keeps its lower-case digits in the saved file; the digits are not upper-cased.
    EXPECT_NE(saved.find("\r\n:02000100abcd85\r\n"), std::string::npos);
    // What the programming step would send is exactly the saved file.
    EXPECT_EQ(form->configurationImage().text(), saved);

    // Editing the page replaces the image. The trailing newline reads back as an empty last line.
    form->imageView()->setPlainText(":00000001FF\n");
    EXPECT_EQ(form->configurationImage(), (TextLines{":00000001FF", ""}));
    // The clear command empties the image entirely, leaving not even one empty line.
    form->action("ClearImagefile1")->trigger();
    EXPECT_TRUE(form->configurationImage().empty());
}

// The Qt side: the window's own save dialog, shown modally with the request's name,
// suffix and filters; OK gives the chosen path, Cancel nothing.
TEST_F(SaveExecutableFileTest, QtDialogAsksWithTheWindowsSaveDialog) {
    // An empty device list is enough here; only the window's dialogs are used.
    Start({});
    QFileDialog& dialog = form->saveDialog();
    // A non-native dialog is a Qt widget, so the queued call below can inspect it and close it
    // in-process.
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setDirectory(QString::fromStdString(dir.path().string()));
    // The three getters hand back the form's own save, open and print dialogs, so the window's
    // configured dialog is the one that is shown.
    QtFileDialogs dialogs([&]() -> QFileDialog& { return dialog; }, [&]() -> QFileDialog& { return form->openDialog(); },
                          [&]() -> QPrintDialog& { return form->printDialog(); });
    const SaveFileRequest request{"KV550M", "hex", {"Intel Hex files (*.hex)", "All files (*)"}};
    for (bool confirm : {true, false}) {
        SCOPED_TRACE(confirm ? "OK" : "Cancel");
        bool shownModal = false;
        // The queued call runs only once control returns to an event loop. That happens inside the
        // modal loop started by askSaveFileName, while the dialog is open.
        QMetaObject::invokeMethod(
            &dialog,
            [&] {
                shownModal = dialog.isVisible() && dialog.isModal();
                EXPECT_EQ(dialog.defaultSuffix(), "hex");
                EXPECT_EQ(dialog.nameFilters(), request.nameFilters);
                if (confirm) {
                    static_cast<QDialog&>(dialog).accept();  // as the Save button does
                } else {
                    dialog.reject();
                }
            },
            Qt::QueuedConnection);
        // Blocks in the dialog's modal loop until the queued call accepts or rejects it.
        const std::optional<QString> path = dialogs.askSaveFileName(request);
        EXPECT_TRUE(shownModal);
        if (confirm) {
            // With no name typed, the result is the request's file name plus the default suffix,
            // placed in the directory set above.
            EXPECT_EQ(path, QString::fromStdString((dir.path() / "KV550M.hex").string()));
        } else {
            EXPECT_EQ(path, std::nullopt);
        }
    }
}

// The page gives back the lines that were built. It cannot hold every byte (a CR alone
// splits a line, a no-break space reads back as a blank): configurationImage() covers those.
TEST(ImagePageText, GivesBackTheBuiltLines) {
    // A QApplication must exist before a QPlainTextEdit can be made.
    Application();
    const TextLines cases[] = {
        {":01800000017E", ":00000001FF"},
        {":00000001FF", ""},                     // an empty last line stays a line
        {"", "", "x"},
        {"caf\xE9 \x80\xFF\t\x01", ":00000001FF"},  // bytes beyond ASCII, one character each
        {},
    };
    QPlainTextEdit page;
    for (const TextLines& image : cases) {
        // Round-trips each image through a real QPlainTextEdit, so any change the widget makes to
        // the text shows up as a mismatch.
        page.setPlainText(ImagePageText(image));
        EXPECT_EQ(ImageFromPageText(page.toPlainText()), image) << image.text();
    }
}

}  // namespace
}  // namespace crvu::app::test
