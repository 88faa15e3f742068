// The windows made at start-up, the about box and the help window.
#include <QDialog>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QPushButton>
#include <QTextBrowser>
#include <QTimer>

#include "AppFixture.h"
#include "app/AboutBox.h"
#include "app/HelpWindow.h"
#include "app/ProgrammingStatusForm.h"
#include "app/SettingsForm.h"
#include "app/Startup.h"
#include "support/Pty.h"

#include <QComboBox>

namespace crvu::app::test {
namespace {

TEST_F(MainFormTest, StartUpMakesTheWindowsInOrderAndHandsTheLineSettingsOn) {
    // The port element asks for 9600 baud, even parity and two stop bits, which are all different
    // from the port's own settings.
    WriteCatalogue(dir, DevicesWithFiles({1}), "<port><baud>9600</baud><parity>even</parity><stopbit>2</stopbit></port>");
    crvu::test::Pty unit;
    // The pseudo terminal stands in for COM2 inside the test folder. Holding its slave end open
    // lets the port open.
    unit.LinkAsCom(dir.path(), 2);
    unit.HoldSlaveOpen();
    // The predicate says only port number 2 exists, so start-up finds and opens COM2.
    TApplicationWindows windows = CreateApplicationWindows(ui, [](std::uint32_t n) { return n == 2; });
    std::vector<QString> order;
    // A parent lists its children in creation order, so the dialog children give the order in
    // which the windows were made.
    for (QObject* child : windows.mainForm->children()) {
        if (qobject_cast<QDialog*>(child) != nullptr) order.push_back(child->objectName());
    }
    EXPECT_EQ(order, (std::vector<QString>{"AboutBox", "SettingsForm", "ProgrammingStatusForm"}));

    sio::TSioComPort& port = windows.programmingStatusForm->link().port();
    EXPECT_EQ(port.ComNumber(), 2);
    EXPECT_TRUE(port.Open());
    EXPECT_EQ(port.Baud(), 19200);  // the port's own until the catalogue is read
    // Only the one port accepted by the predicate is offered in the settings list.
    EXPECT_EQ(windows.settingsForm->comComboBox()->count(), 1);
    // Activating the main form reads the catalogue and only then pushes its line settings to the
    // open port.
    windows.mainForm->FormActivate();
    EXPECT_EQ(port.Baud(), 9600);
    EXPECT_EQ(port.Parity(), sio::pEven);
    EXPECT_EQ(port.StopBits(), 2);
    EXPECT_TRUE(ui.messages.empty()) << ::testing::PrintToString(ui.texts());
}

TEST_F(MainFormTest, WithoutAPortTheToolStartsAndSaysWhy) {
    WriteCatalogue(dir, DevicesWithFiles({1}));
    // No port number exists, so the link stays closed and start-up goes on with an error.
    TApplicationWindows windows = CreateApplicationWindows(ui, [](std::uint32_t) { return false; });
    EXPECT_FALSE(windows.programmingStatusForm->link().isOpen());
    ASSERT_EQ(ui.messages.size(), 1u);
    EXPECT_EQ(ui.messages[0].kind, MessageKind::Error);
    // Checking rfind at position 0 is a prefix test: the message must begin with this text.
    EXPECT_EQ(ui.messages[0].text.rfind("No serial port was found", 0), 0u) << ui.messages[0].text;
    EXPECT_NE(ui.messages[0].text.find("COM settings..."), std::string::npos) << ui.messages[0].text;
}

TEST(AboutBox, ShowsProductAndVersion) {
    Application();
    TAboutBox about;
    EXPECT_EQ(about.windowTitle(), "About");
    EXPECT_EQ(about.size(), QSize(240, 237));
    // Equal minimum and maximum sizes mean the about box cannot be resized.
    EXPECT_EQ(about.minimumSize(), about.maximumSize());
    EXPECT_EQ(about.findChild<QLabel*>("ProductName")->text(), "Corvel Unit Interface");
    EXPECT_TRUE(about.findChild<QLabel*>("ProductName")->font().bold());
    EXPECT_EQ(about.findChild<QLabel*>("Version")->text(), "Version 1.1.1");
    const QLabel* picture = about.findChild<QLabel*>("ProgramIcon");
    EXPECT_EQ(picture->size(), QSize(85, 55));
    EXPECT_FALSE(picture->pixmap().isNull());
    const QPushButton* ok = about.findChild<QPushButton*>("OKButton");
    EXPECT_EQ(ok->text(), "OK");
    EXPECT_TRUE(ok->isDefault());
}

TEST_F(MainFormTest, AboutCommandShowsTheAboutBoxModally) {
    Start({});
    TAboutBox about(form.get());
    form->setAboutBox(&about);
    bool shownModal = false;
    // A zero-delay timer fires once the About command's modal loop runs. It records whether the
    // box is visible and modal, then presses OK.
    QTimer::singleShot(0, &about, [&] {
        shownModal = about.isVisible() && about.isModal();
        about.findChild<QPushButton*>("OKButton")->click();
    });
    form->action("About1")->trigger();
    EXPECT_TRUE(shownModal);
    // Pressing OK leaves the box with an Accepted result.
    EXPECT_EQ(about.result(), QDialog::Accepted);
}

TEST_F(MainFormTest, FileDialogsFilterIntelHexFiles) {
    Start({});
    const QStringList filters{"Intel Hex files (*.hex)", "All files (*)"};
    QFileDialog& save = form->saveDialog();
    EXPECT_EQ(save.acceptMode(), QFileDialog::AcceptSave);
    EXPECT_EQ(save.nameFilters(), filters);
    // The overwrite confirmation is left on, so choosing an existing file asks before replacing
    // it.
    EXPECT_FALSE(save.testOption(QFileDialog::DontConfirmOverwrite));
    QFileDialog& open = form->openDialog();
    EXPECT_EQ(open.windowTitle(), "Open file to program KV550/M");
    EXPECT_EQ(open.fileMode(), QFileDialog::ExistingFile);
    EXPECT_EQ(open.nameFilters(), filters);
    // Asking again returns the same dialog object, so settings made on it, such as the directory,
    // persist between commands.
    EXPECT_EQ(&form->saveDialog(), &save);  // one of each, kept
}

TEST_F(MainFormTest, HelpFileIsLookedForBesideTheProgram) {
    Start({});
    // The help file is looked for in a WinHelp folder beside the executable, not in the working
    // folder.
    EXPECT_EQ(form->helpFile(), QCoreApplication::applicationDirPath() + "/WinHelp/CRVU Interface.HLP");
}

TEST_F(MainFormTest, HelpShowsTheBuiltHelpFile) {
    Start({});
    // The copy that the build puts beside crvu.
    form->setHelpFile(QStringLiteral(CRVU_BINARY_DIR "/app/WinHelp/CRVU Interface.HLP"));
    form->action("Content1")->trigger();
    EXPECT_TRUE(ui.messages.empty()) << ui.messages.front().text;
    ASSERT_NE(form->helpWindow(), nullptr);
    EXPECT_TRUE(form->helpWindow()->isVisible());
    const QString text = form->helpWindow()->browser()->toPlainText();
    // The opening text and the chosen phrases show the help file was decoded and shown, not just
    // opened.
    EXPECT_TRUE(text.startsWith("Corvel Unit Interface")) << text.left(80).toStdString();
    EXPECT_TRUE(text.contains("Contents"));
    EXPECT_TRUE(text.contains("KV550/M memory completely filled !!"));
}

TEST_F(MainFormTest, MissingHelpFileIsAClearError) {
    Start({});
    // The path lies in the test folder, where no help file was written.
    const QString missing = QString::fromStdString((dir.path() / "WinHelp" / "CRVU Interface.HLP").string());
    form->setHelpFile(missing);
    form->action("Content1")->trigger();
    ASSERT_EQ(ui.messages.size(), 1u);
    EXPECT_EQ(ui.messages[0].kind, MessageKind::Error);
    // The error names the full path that was looked for.
    EXPECT_NE(ui.messages[0].text.find(missing.toStdString()), std::string::npos) << ui.messages[0].text;
}

}  // namespace
}  // namespace crvu::app::test
