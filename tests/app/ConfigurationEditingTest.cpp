// Building the configuration in the real window: adding, dragging, deleting.
#include <QAction>
#include <QHeaderView>
#include <QPlainTextEdit>
#include <QTest>
#include <QTimer>

#include "AppFixture.h"
#include "app/DeviceViews.h"

namespace crvu::app::test {
namespace {

using crvu::test::RecordedMessage;

// The tree reports a new current node only after a 50 ms timer, so adding stays off until
// FlushTreeChange. ListView1DragOver accepts the tree only while a device node is current. It
// accepts the configuration list even with the root current, and it refuses the form itself.
TEST_F(MainFormTest, TreeSelectionSwitchesAddingAfterTheDelay) {
    Start(DevicesWithFiles({1, 2}));
    QTimer* timer = form->findChild<QTimer*>("TreeChangeTimer");
    ASSERT_NE(timer, nullptr);
    EXPECT_EQ(timer->interval(), 50);

    form->deviceTree()->setCurrentItem(TreeRoot()->child(1));
    EXPECT_TRUE(timer->isActive());
    EXPECT_FALSE(Enabled("AddtoImagefile1"));  // not yet reported
    form->FlushTreeChange();
    EXPECT_TRUE(Enabled("AddtoImagefile1"));
    EXPECT_TRUE(form->ListView1DragOver(form->deviceTree()));

    SelectNode(-1);
    EXPECT_FALSE(Enabled("AddtoImagefile1"));
    EXPECT_FALSE(form->ListView1DragOver(form->deviceTree()));
    EXPECT_TRUE(form->ListView1DragOver(form->configurationList()));
    EXPECT_FALSE(form->ListView1DragOver(form.get()));
}

// The three devices hold 3 + 3 + 1 = 7 files, which fill the memory. The third add gives the
// single full message, and the count shows 3 devices at 100%. Adding then stays off even with a
// device selected.
TEST_F(MainFormTest, ThreeThreeAndOneFileFillTheMemoryWithOneMessage) {
    Start(DevicesWithFiles({3, 3, 1}));
    AddDevices({0, 1, 2});
    EXPECT_EQ(ui.messages,
              (std::vector<RecordedMessage>{{MessageKind::Information, "KV550/M memory completely filled !!"}}));
    EXPECT_EQ(form->statusPanelText(1), "Files : 3 ( 100% )");
    EXPECT_EQ(Rows(), (std::vector<std::string>{"1: D0", "2: D1", "3: D2"}));
    // Version byte 12, written by WriteCatalogue, is shown as ver. 1.2.
    EXPECT_EQ(Rows(1), (std::vector<std::string>(3, "ver. 1.2")));
    EXPECT_FALSE(form->configurationList()->topLevelItem(0)->icon(0).isNull());
    EXPECT_FALSE(Enabled("AddtoImagefile1"));
    EXPECT_TRUE(Enabled("SaveOutputfile1"));
    EXPECT_TRUE(Enabled("ProgramFromConfiguration"));
    // With all slots used, selecting another device keeps adding off.
    SelectNode(2);
    EXPECT_FALSE(Enabled("AddtoImagefile1"));
}

// The percentages in these tests fit a capacity of seven files, truncated. After the clear, D0 and
// D1 use 5 files, which is 71%, and D2's 3 files would exceed 7, so it is refused. Adding stays on
// because the memory is not full.
TEST_F(MainFormTest, DeviceTooBigIsRefusedButSavingIsOn) {
    Start(DevicesWithFiles({3, 2, 3}));
    AddDevices({0, 1});
    form->action("ClearImagefile1")->trigger();
    AddDevices({0, 1, 2});
    EXPECT_EQ(ui.messages,
              (std::vector<RecordedMessage>{{MessageKind::Information, "Device size too big to be added!!"}}));
    EXPECT_EQ(Rows(), (std::vector<std::string>{"1: D0", "2: D1"}));
    EXPECT_EQ(form->statusPanelText(1), "Files : 2 ( 71% )");
    EXPECT_TRUE(Enabled("SaveOutputfile1"));
    EXPECT_TRUE(Enabled("ProgramFromConfiguration"));
    EXPECT_TRUE(Enabled("AddtoImagefile1"));
}

TEST_F(MainFormTest, DropFromTheTreeAddsTheSelectedDevice) {
    Start(DevicesWithFiles({1, 2}));
    SelectNode(1);
    // A drop from the tree adds the current node, D1. Its 2 files give 2 of 7, which is 28% after
    // truncation.
    form->ListView1DragDrop(form->deviceTree(), 5);
    EXPECT_EQ(Rows(), std::vector<std::string>{"1: D1"});
    EXPECT_EQ(form->statusPanelText(1), "Files : 1 ( 28% )");
}

TEST_F(MainFormTest, NewConfigurationEmptiesListAndImage) {
    Start(DevicesWithFiles({1}));
    // The same device may be added twice.
    AddDevices({0, 0});
    form->imageView()->setPlainText(":00000001FF");
    form->action("ClearImagefile1")->trigger();
    EXPECT_TRUE(Rows().empty());
    EXPECT_TRUE(form->imageView()->toPlainText().isEmpty());
    EXPECT_EQ(form->statusPanelText(1), "Files : 0");
    EXPECT_FALSE(Enabled("SaveOutputfile1"));
    EXPECT_FALSE(Enabled("ProgramFromConfiguration"));
    EXPECT_TRUE(Enabled("AddtoImagefile1"));  // a device is still selected
}

// The first Delete is answered no and keeps all three rows, and the second is answered yes. Both
// questions name the one selected device. With no row selected, neither Delete nor Insert shows
// any box.
TEST_F(MainFormTest, DeleteKeyRemovesOneRowAfterAskingByName) {
    Start(DevicesWithFiles({1, 2, 1}));
    AddDevices({0, 1, 2});
    form->imageView()->setPlainText(":00000001FF");
    SelectRows({1});

    ui.answers = {false};
    QTest::keyClick(form->configurationList(), Qt::Key_Delete);
    EXPECT_EQ(Rows().size(), 3u);

    ui.answers = {true};
    QTest::keyClick(form->configurationList(), Qt::Key_Delete);
    EXPECT_EQ(Rows(), (std::vector<std::string>{"1: D0", "2: D2"}));
    EXPECT_EQ(ui.texts(), (std::vector<std::string>(2, "Delete 'D1' from configuration ?")));
    EXPECT_EQ(ui.messages[0].kind, MessageKind::Question);
    EXPECT_EQ(form->statusPanelText(1), "Files : 2 ( 28% )");
    EXPECT_TRUE(Enabled("AddtoImagefile1"));
    EXPECT_TRUE(Enabled("SaveOutputfile1"));
    EXPECT_EQ(form->imageView()->toPlainText(), ":00000001FF");  // only a new configuration clears it

    ui.messages.clear();
    form->configurationList()->clearSelection();
    QTest::keyClick(form->configurationList(), Qt::Key_Delete);
    QTest::keyClick(form->configurationList(), Qt::Key_Insert);
    EXPECT_TRUE(ui.messages.empty());
}

// With several rows selected, one general question covers them all. The remaining rows are
// renumbered 1 to 3, and three one-file devices give 3 of 7, which is 42%.
TEST_F(MainFormTest, DeleteKeyRemovesSeveralRowsWithOneQuestion) {
    Start(DevicesWithFiles({1, 1, 1, 1, 1}));
    AddDevices({0, 1, 2, 3, 4});
    SelectRows({1, 3});
    ui.answers = {true};
    QTest::keyClick(form->configurationList(), Qt::Key_Delete);
    EXPECT_EQ(Rows(), (std::vector<std::string>{"1: D0", "2: D2", "3: D4"}));
    EXPECT_EQ(ui.texts(), std::vector<std::string>{"Delete all selected devices from configuration ?"});
    EXPECT_EQ(form->statusPanelText(1), "Files : 3 ( 42% )");
}

// Start runs twice in one test, replacing form each time. ui is shared by both passes, so its
// messages are cleared by hand. Removing every row acts like New configuration and empties the
// image view too, which a partial delete does not do.
TEST_F(MainFormTest, DeletingEveryRowIsANewConfiguration) {
    for (bool severalRows : {false, true}) {
        SCOPED_TRACE(severalRows ? "all rows at once" : "the only row");
        ui.messages.clear();
        Start(DevicesWithFiles({1, 1}));
        AddDevices(severalRows ? std::vector<int>{0, 1} : std::vector<int>{0});
        SelectNode(-1);
        form->imageView()->setPlainText(":00000001FF");
        SelectRows(severalRows ? std::vector<int>{0, 1} : std::vector<int>{0});
        ui.answers = {true};
        QTest::keyClick(form->configurationList(), Qt::Key_Delete);
        EXPECT_TRUE(Rows().empty());
        EXPECT_TRUE(form->imageView()->toPlainText().isEmpty());
        EXPECT_EQ(form->statusPanelText(1), "Files : 0");
        EXPECT_FALSE(Enabled("SaveOutputfile1"));
        EXPECT_FALSE(Enabled("ProgramFromConfiguration"));
        EXPECT_TRUE(Enabled("AddtoImagefile1"));
    }
}

class DragRowTest : public MainFormTest {
protected:
    void SetUp() override {
        MainFormTest::SetUp();
        Start(DevicesWithFiles({1, 1, 1, 1}));
        AddDevices({0, 1, 2, 3});
        // Showing the window and processing events gives the rows real geometry, which RowTop
        // measures the drop positions against.
        form->show();
        QCoreApplication::processEvents();
    }
    int RowTop(int row) const {
        QTreeWidget* list = form->configurationList();
        return list->visualItemRect(list->topLevelItem(row)).top();
    }
    // The moved row is the one selected when ListView1StartDrag is called. The drop places it at
    // the row under dropY.
    void Drag(int row, int dropY) {
        SelectRows({row});
        form->ListView1StartDrag();
        form->ListView1DragDrop(form->configurationList(), dropY);
    }
    std::vector<std::string> Order() const {
        std::vector<std::string> names;
        // Strips the "N: " prefix so order checks ignore the renumbering.
        for (const auto& row : Rows()) names.push_back(row.substr(row.find(' ') + 1));
        return names;
    }
};

TEST_F(DragRowTest, RowFourOntoRowTwo) {
    // Two pixels into row 1 is a drop on D1, so D3 takes its place. Every row is renumbered, and
    // D2 ends as row 4.
    Drag(3, RowTop(1) + 2);
    EXPECT_EQ(Order(), (std::vector<std::string>{"D0", "D3", "D1", "D2"}));
    EXPECT_EQ(Rows().front(), "1: D0");
    EXPECT_EQ(Rows().back(), "4: D2");
}

TEST_F(DragRowTest, RowOneOntoRowThree) {
    // D0 dropped on the third row lands after D2, at index 2 of the list without D0.
    Drag(0, RowTop(2) + 2);
    EXPECT_EQ(Order(), (std::vector<std::string>{"D1", "D2", "D0", "D3"}));
}

TEST_F(DragRowTest, BelowTheLastRowMovesToTheEnd) {
    // A y far below the last row moves D1 to the end. The file total stays at 4 of 7, which is
    // 57%.
    Drag(1, RowTop(3) + 200);
    EXPECT_EQ(Order(), (std::vector<std::string>{"D0", "D2", "D3", "D1"}));
    EXPECT_EQ(form->statusPanelText(1), "Files : 4 ( 57% )");
}

// A row selected after the drag began does not count: nothing was picked at the start, so the drop
// changes nothing.
TEST_F(DragRowTest, DragWithoutSelectedRowMovesNothing) {
    form->configurationList()->clearSelection();
    form->ListView1StartDrag();
    SelectRows({3});  // selected after the drag started
    form->ListView1DragDrop(form->configurationList(), RowTop(0));
    EXPECT_EQ(Order(), (std::vector<std::string>{"D0", "D1", "D2", "D3"}));
}

// Both columns get the same width. The cases fit half of the list width less 4, rounded down, so
// 306 gives 151, and a width of 3 gives 0.
TEST_F(MainFormTest, ColumnsShareTheListWidth) {
    Start({});
    form->show();
    QTreeWidget* list = form->configurationList();
    const struct {
        int listWidth, column;
    } cases[] = {{304, 150}, {305, 150}, {306, 151}, {400, 198}, {3, 0}};
    for (const auto& c : cases) {
        list->resize(c.listWidth, 200);
        EXPECT_EQ(list->header()->sectionSize(0), c.column) << c.listWidth;
        EXPECT_EQ(list->header()->sectionSize(1), c.column) << c.listWidth;
    }
    EXPECT_EQ(list->headerItem()->text(0), "Device");
    EXPECT_EQ(list->headerItem()->text(1), "Software version");
}

// Ctrl+A must reach the add action while the configuration list has the focus. The window is shown
// and made active so the shortcut is delivered.
TEST_F(MainFormTest, AddShortcutWorksWithTheFocusInTheList) {
    Start(DevicesWithFiles({1}));
    form->show();
    QApplication::setActiveWindow(form.get());
    SelectNode(0);
    form->configurationList()->setFocus();
    QTest::keyClick(form->configurationList(), Qt::Key_A, Qt::ControlModifier);
    EXPECT_EQ(Rows(), std::vector<std::string>{"1: D0"});
}

}  // namespace
}  // namespace crvu::app::test
