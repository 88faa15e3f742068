// What the window adds for comfort beside its fixed commands: activation adds a device, the
// list's context menu, the selection after a delete, full names, focus and shortcuts.
#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QPlainTextEdit>
#include <QTest>

#include "AppFixture.h"
#include "app/DeviceViews.h"

namespace crvu::app::test {
namespace {

// Activation, from Enter or a double-click, is emitted here directly and adds the activated
// device. Activating the root adds nothing, so the count stays 1.
TEST_F(MainFormTest, EnterOrDoubleClickOnADeviceAddsIt) {
    Start(DevicesWithFiles({1, 1}));
    form->deviceTree()->setCurrentItem(TreeRoot()->child(1));
    emit form->deviceTree()->itemActivated(TreeRoot()->child(1), 0);
    EXPECT_EQ(Rows(), (std::vector<std::string>{"1: D1"}));

    SelectNode(-1);  // the root is no device: nothing happens
    emit form->deviceTree()->itemActivated(TreeRoot(), 0);
    EXPECT_EQ(form->configuration().count, 1);
}

// A fresh menu is built for each selection and owned by the test. Moving up is disabled on the
// first row and moving down on the last. Deleting still asks, so one yes answer is queued.
TEST_F(MainFormTest, ContextMenuMovesAndDeletesRows) {
    Start(DevicesWithFiles({1, 1, 1}));
    AddDevices({0, 1, 2});
    SelectRows({0});
    std::unique_ptr<QMenu> menu(form->ConfigurationMenu());
    EXPECT_FALSE(menu->findChild<QAction*>("MoveRowUp")->isEnabled());
    menu->findChild<QAction*>("MoveRowDown")->trigger();
    EXPECT_EQ(Rows(), (std::vector<std::string>{"1: D1", "2: D0", "3: D2"}));

    SelectRows({2});
    menu.reset(form->ConfigurationMenu());
    EXPECT_FALSE(menu->findChild<QAction*>("MoveRowDown")->isEnabled());
    menu->findChild<QAction*>("MoveRowUp")->trigger();
    EXPECT_EQ(Rows(), (std::vector<std::string>{"1: D1", "2: D2", "3: D0"}));

    SelectRows({1});
    ui.answers.push_back(true);
    menu.reset(form->ConfigurationMenu());
    menu->findChild<QAction*>("DeleteRows")->trigger();
    EXPECT_EQ(Rows(), (std::vector<std::string>{"1: D1", "2: D0"}));
    // The row that took the deleted one's place is selected.
    ASSERT_NE(form->configurationList()->currentItem(), nullptr);
    EXPECT_EQ(form->configurationList()->indexOfTopLevelItem(form->configurationList()->currentItem()), 1);
}

// Long names stay whole in the tooltips of both the tree and the list, while the tree elides text
// on the right. Focus starts in the tree, both text views use fixed-pitch fonts, and Quit has two
// shortcuts.
TEST_F(MainFormTest, FullNamesFocusFontsAndQuitShortcuts) {
    const std::string longName = "Electronic trip unit with earth-fault protection, long-time curves";
    Start({{longName, 1, 1}});
    EXPECT_EQ(TreeRoot()->child(0)->toolTip(0).toStdString(), longName);
    EXPECT_EQ(form->deviceTree()->textElideMode(), Qt::ElideRight);
    AddDevices({0});
    EXPECT_EQ(form->configurationList()->topLevelItem(0)->toolTip(0).toStdString(), longName);
    EXPECT_EQ(form->focusWidget(), form->deviceTree());
    EXPECT_TRUE(QFontInfo(form->imageView()->font()).fixedPitch());
    EXPECT_TRUE(QFontInfo(form->reportView()->font()).fixedPitch());
    EXPECT_EQ(form->action("Quit1")->shortcuts(),
              (QList<QKeySequence>{QKeySequence(Qt::CTRL | Qt::Key_F4), QKeySequence(Qt::CTRL | Qt::Key_Q)}));
}

}  // namespace
}  // namespace crvu::app::test
