// The main window at start-up: commands, menu, pages, tree, hints, service mode.
#include <QAction>
#include <QMenu>
#include <QMenuBar>
#include <QRegularExpression>
#include <QStatusTipEvent>
#include <QTabWidget>

#include <functional>

#include "AppFixture.h"
#include "app/DeviceViews.h"
#include "app/StatusPanels.h"

namespace crvu::app::test {
namespace {

using crvu::test::RecordedMessage;

// Only New, Quit, Program from file, Get report, Contents and About start enabled. Every command
// that needs a configuration or a report starts off.
TEST_F(MainFormTest, AfterStartUpOnlyTheAlwaysAvailableCommandsAreEnabled) {
    Start(DevicesWithFiles({1, 2}));
    const struct {
        const char* name;
        bool enabled;
    } commands[] = {
        {"ClearImagefile1", true},   {"AddtoImagefile1", false}, {"SaveOutputfile1", false},
        {"SaveReportfile1", false},  {"PrintReport1", false},    {"Quit1", true},
        {"ProgramFromConfiguration", false}, {"ProgramFromFile", true}, {"GetReport1", true},
        {"Content1", true},          {"About1", true},
    };
    for (const auto& c : commands) EXPECT_EQ(Enabled(c.name), c.enabled) << c.name;

    // N3 and CRCItem belong to service mode and stay hidden until a correct password is read.
    EXPECT_FALSE(form->action("N3")->isVisible());
    EXPECT_FALSE(form->action("CRCItem")->isVisible());
    EXPECT_EQ(form->action("CRCItem")->text(), "CRC: unknown");
    // Only the device selection page is visible at start, and it is the current page.
    for (Page page : {Page::OutputFile, Page::Report, Page::WorkFile, Page::WorkFile2}) {
        EXPECT_FALSE(form->isPageVisible(page)) << static_cast<int>(page);
    }
    EXPECT_TRUE(form->isPageVisible(Page::DeviceSelection));
    EXPECT_EQ(form->pageControl()->currentIndex(), static_cast<int>(Page::DeviceSelection));
    EXPECT_EQ(form->statusPanelText(1), "Files : 0");
    EXPECT_EQ(form->statusPanelText(2), "");
    EXPECT_TRUE(ui.messages.empty());
    EXPECT_EQ(form->size(), QSize(675, 444));
}

// Item names in menu order, separators included, for a menu and its submenus.
std::vector<std::string> MenuLayout(const QMenu* menu) {
    // Each menu adds its object name with a colon, then its items. Submenu lines gain two spaces
    // at each level, because every recursion prefixes its own result again.
    std::vector<std::string> names{menu->objectName().toStdString() + ":"};
    for (const QAction* item : menu->actions()) {
        names.push_back(item->objectName().toStdString());
        if (item->menu() != nullptr) {
            for (auto& sub : MenuLayout(item->menu())) names.push_back("  " + sub);
        }
    }
    return names;
}

TEST_F(MainFormTest, MenuHoldsEveryCommandInOrder) {
    Start({});
    std::vector<std::string> layout;
    std::vector<std::string> titles;
    // Titles come from the menu bar entries, and the layout comes from walking each of their menus
    // in bar order.
    for (const QAction* top : form->menuBar()->actions()) {
        titles.push_back(top->text().toStdString());
        for (auto& line : MenuLayout(top->menu())) layout.push_back(line);
    }
    EXPECT_EQ(titles, (std::vector<std::string>{"&File", "&KV550/M", "&Help"}));
    EXPECT_EQ(layout, (std::vector<std::string>{
                          "File1:", "ClearImagefile1", "AddtoImagefile1", "SaveOutputfile1", "N1", "SaveReportfile1",
                          "PrintReport1", "N6", "Quit1",
                          "KV550M1:", "Program1", "  Program1Menu:", "  ProgramFromConfiguration", "  ProgramFromFile",
                          "N2", "GetReport1",
                          "Help1:", "Content1", "N5", "About1", "N3", "CRCItem"}));

    const struct {
        const char* name;
        const char* caption;
        const char* shortcut;
        const char* hint;
    } items[] = {
        {"ClearImagefile1", "&New configuration", "Ctrl+N", "Start a new KV550/M configuration"},
        {"AddtoImagefile1", "&Add device to configuration", "Ctrl+A", "Add a new device to KV550/M configuration"},
        {"SaveOutputfile1", "&Save executable file...", "Ctrl+S", "Save the KV550/M configuration executable file"},
        {"SaveReportfile1", "Save Report file...", "", "Save the report to a file"},
        {"PrintReport1", "&Print Report file...", "", "Print the Report"},
        {"Quit1", "&Quit", "Ctrl+F4", "Terminate the application"},
        {"Program1", "&Program", "", ""},
        {"ProgramFromConfiguration", "From &configuration", "Ctrl+P",
         "Program KV550/M with an executable file generated from present configuration"},
        {"ProgramFromFile", "From saved &file...", "Ctrl+F", "Program KV550/M from a saved file"},
        {"GetReport1", "Get &Report", "Ctrl+R", "Get the report from the last test executed"},
        {"Content1", "Table of &Contents", "F1", ""},
        {"About1", "&About...", "", "Information about Corvel Unit Interface"},
    };
    // An empty expected shortcut or hint means none is set. The ASSERT stops at a missing action
    // before it is dereferenced.
    for (const auto& item : items) {
        const QAction* action = form->action(QString::fromLatin1(item.name));
        ASSERT_NE(action, nullptr) << item.name;
        EXPECT_EQ(action->text().toStdString(), item.caption);
        EXPECT_EQ(action->shortcut().toString().toStdString(), item.shortcut) << item.name;
        EXPECT_EQ(action->statusTip().toStdString(), item.hint);
    }
}

// The fields are name, file count and image number. The tree holds one expanded root with the
// devices in catalogue order. Device icons are 16 by 16, and device names cannot be edited.
TEST_F(MainFormTest, TreeShowsTheCatalogueUnderAnExpandedRoot) {
    Start({{"Trip unit", 1, 3}, {"Relay", 2, 8}});
    QTreeWidget* tree = form->deviceTree();
    ASSERT_EQ(tree->topLevelItemCount(), 1);
    QTreeWidgetItem* root = TreeRoot();
    EXPECT_EQ(root->text(0), "Veltro Serra Devices");
    EXPECT_TRUE(root->isExpanded());
    ASSERT_EQ(root->childCount(), 2);
    EXPECT_EQ(root->child(0)->text(0), "Trip unit");
    EXPECT_EQ(root->child(1)->text(0), "Relay");
    EXPECT_FALSE(root->icon(0).isNull());
    EXPECT_FALSE(root->child(1)->icon(0).isNull());
    EXPECT_EQ(root->child(1)->icon(0).availableSizes().value(0), QSize(16, 16));
    EXPECT_FALSE(root->child(0)->flags() & Qt::ItemIsEditable);

    EXPECT_EQ(tree->toolTip(), "Drag and drop to add..");
    EXPECT_EQ(tree->statusTip(), "Drag and drop a device to add to the image file..");
}

// Hints from actions and from status-tip events both land in panel 0. DisplayHint shows only the
// part after the bar, and an empty hint empties the panel.
TEST_F(MainFormTest, HintsGoToStatusPanelZero) {
    Start({});
    form->action("AddtoImagefile1")->showStatusText(form.get());
    EXPECT_EQ(form->statusPanelText(0), "Add a new device to KV550/M configuration");

    QStatusTipEvent overTree(form->deviceTree()->statusTip());
    QCoreApplication::sendEvent(form->deviceTree(), &overTree);
    EXPECT_EQ(form->statusPanelText(0), "Drag and drop a device to add to the image file..");

    form->DisplayHint("short | long part");
    EXPECT_EQ(form->statusPanelText(0), "long part");
    form->DisplayHint("");
    EXPECT_EQ(form->statusPanelText(0), "");
}

// Panel 0 takes what the fixed panels of 150 and 50 leave, so at width 1000 it is 800.
// processEvents lets each resize reach the status bar before it is measured.
TEST_F(MainFormTest, StatusPanelsKeepTheirWidthsOnResize) {
    Start({});
    form->show();
    for (int width : {675, 1000, 420}) {
        form->resize(width, 444);
        QCoreApplication::processEvents();
        const TStatusPanels* bar = form->statusPanels();
        ASSERT_EQ(bar->width(), width);
        EXPECT_EQ(bar->panelWidth(0), width - 200) << width;
        EXPECT_EQ(bar->panelWidth(1), 150);
        EXPECT_EQ(bar->panelWidth(2), 50);
    }
}

// Records, with each box, what the window showed behind it.
class ObservingUi : public crvu::test::RecordingUi {
public:
    // Called whenever an error or information box appears, to capture what the window showed at
    // that moment. It must be set before FormActivate.
    std::function<QString()> observe;
    std::vector<QString> observed;
    // The observation is taken before the base class records the box.
    void showError(const std::string& text) override {
        observed.push_back(observe());
        RecordingUi::showError(text);
    }
    void showInformation(const std::string& text) override {
        observed.push_back(observe());
        RecordingUi::showInformation(text);
    }
};

// Runs twice: once with a stored CRC equal to the catalogue's checksum, and once with a different
// one. The probe load has its own RecordingUi, so its messages stay out of the ui under test.
TEST(MainFormServiceMode, RightPasswordShowsImagePageChecksumAndPwd) {
    Application();
    const char* password = "<password>QM-RHOW-TKLN-ZPV</password>";
    for (bool storedMatches : {true, false}) {
        SCOPED_TRACE(storedMatches ? "stored checksum matches" : "stored checksum differs");
        TempWorkingDirectory dir;
        // The CRC text is not part of the checksum, so a first load tells the right one.
        WriteCatalogue(dir, DevicesWithFiles({1}), std::string(password) + "<CRC>0</CRC>");
        crvu::test::RecordingUi probeUi;
        CatalogueState probe;
        LoadCatalogue(probe, CatalogueHooks{probeUi, nullptr, {}, nullptr});
        const std::string digits = ChecksumText(probe.checksum);
        // The rewrite keeps the same devices and password, so only the CRC element differs from
        // the probed catalogue.
        WriteCatalogue(dir, DevicesWithFiles({1}),
                       std::string(password) + "<CRC>" + (storedMatches ? digits : "0BADF00D") + "</CRC>");

        ObservingUi ui;
        TMainForm form(ui);
        // Panel 2 is read when the box appears, which tells whether service mode was already on
        // screen.
        ui.observe = [&form] { return form.statusPanelText(2); };
        form.FormActivate();

        EXPECT_TRUE(form.serviceMode());
        EXPECT_TRUE(form.isPageVisible(Page::OutputFile));
        EXPECT_EQ(form.pageControl()->currentIndex(), static_cast<int>(Page::DeviceSelection));
        EXPECT_TRUE(form.action("N3")->isVisible());
        QAction* crc = form.action("CRCItem");
        EXPECT_TRUE(crc->isVisible());
        EXPECT_EQ(crc->text().toStdString(), "CRC: " + digits);
        EXPECT_TRUE(QRegularExpression("^CRC: [0-9A-F]{8}$").match(crc->text()).hasMatch());
        // The CRC item is ticked only when the stored CRC equals the computed checksum. The output
        // page becomes visible, but device selection stays current.
        EXPECT_EQ(crc->isChecked(), storedMatches);
        crc->trigger();  // has no command: the tick stays
        EXPECT_EQ(crc->isChecked(), storedMatches);
        EXPECT_EQ(form.statusPanelText(2), "PWD");
        EXPECT_EQ(ui.messages,
                  (std::vector<RecordedMessage>{{MessageKind::Information, "Password Correct!"}}));
        // The box appears over the window that already shows the service mode.
        EXPECT_EQ(ui.observed, std::vector<QString>{"PWD"});
    }
}

// The same password in lower case counts as wrong. It gives one error box, no service mode and
// nothing in panel 2.
TEST_F(MainFormTest, WrongPasswordOnlySaysSo) {
    Start(DevicesWithFiles({1}), "<password>qm-rhow-tkln-zpv</password>");
    EXPECT_FALSE(form->serviceMode());
    EXPECT_FALSE(form->isPageVisible(Page::OutputFile));
    EXPECT_FALSE(form->action("CRCItem")->isVisible());
    EXPECT_EQ(form->statusPanelText(2), "");
    EXPECT_EQ(ui.messages, (std::vector<RecordedMessage>{{MessageKind::Error, "Wrong Password !"}}));
}

// A second FormActivate neither reloads the catalogue nor repeats the wrong-password box, and the
// configuration survives it.
TEST_F(MainFormTest, CatalogueLoadsOnlyOnTheFirstActivation) {
    Start(DevicesWithFiles({1}), "<password>wrong</password>");
    AddDevices({0});
    form->FormActivate();
    EXPECT_EQ(ui.messages.size(), 1u);
    EXPECT_EQ(Rows(), std::vector<std::string>{"1: D0"});
}

// Without Start there is no devices.xml in the temporary folder. The error names the file, the
// tree stays empty and New configuration still works.
TEST_F(MainFormTest, MissingCatalogueIsAnErrorBoxAndTheWindowGoesOn) {
    form = std::make_unique<TMainForm>(ui);
    form->FormActivate();
    ASSERT_EQ(ui.messages.size(), 1u);
    EXPECT_EQ(ui.messages[0].kind, MessageKind::Error);
    EXPECT_NE(ui.messages[0].text.find("devices.xml"), std::string::npos) << ui.messages[0].text;
    EXPECT_EQ(form->deviceTree()->topLevelItemCount(), 0);
    EXPECT_FALSE(Enabled("AddtoImagefile1"));
    EXPECT_TRUE(Enabled("ClearImagefile1"));
    form->action("ClearImagefile1")->trigger();
    EXPECT_EQ(form->statusPanelText(1), "Files : 0");
}

// The error box comes while only D0 is in the tree. The bad device is left out, and loading goes
// on with the next one, which reuses D0's file.
TEST(MainFormLoading, MessagesAreShownOverTheDevicesReadSoFar) {
    Application();
    TempWorkingDirectory dir;
    // The second device names a file that is not there.
    WriteCatalogue(dir, DevicesWithFiles({1}),
                   "<device><name>Lost</name><code>7</code><file>lost.hex</file><image>2</image></device>"
                   "<device><name>Last</name><code>8</code><file>D0_0.hex</file><image>2</image></device>");
    ObservingUi ui;
    TMainForm form(ui);
    ui.observe = [&form] {
        const QTreeWidgetItem* root = form.deviceTree()->topLevelItem(0);
        return root == nullptr ? QString() : QString::number(root->childCount());
    };
    form.FormActivate();
    // The message writes the path with a backslash, although the files were written with slashes.
    EXPECT_EQ(ui.messages, (std::vector<RecordedMessage>{{MessageKind::Error, "Device file Files\\lost.hex error ! (missing)"}}));
    EXPECT_EQ(ui.observed, std::vector<QString>{"1"});
    const QTreeWidgetItem* root = form.deviceTree()->topLevelItem(0);
    ASSERT_EQ(root->childCount(), 2);
    EXPECT_EQ(root->child(0)->text(0), "D0");
    EXPECT_EQ(root->child(1)->text(0), "Last");
}

// Closing with a configuration that was never saved is accepted without any question box.
TEST_F(MainFormTest, ClosingAsksNothing) {
    Start(DevicesWithFiles({1}));
    AddDevices({0});
    form->show();
    EXPECT_TRUE(form->close());
    EXPECT_TRUE(ui.messages.empty());
}

}  // namespace
}  // namespace crvu::app::test
