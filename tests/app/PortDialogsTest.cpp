// The two port dialogs hand back the user's answer as a value.
#include <QComboBox>
#include <QPushButton>
#include <QTimer>

#include "AppFixture.h"
#include "app/ComSelectForm.h"
#include "app/SettingsForm.h"

namespace crvu::app::test {
namespace {

// Clicks the named button of the active modal dialog as soon as it shows.
void ClickWhenShown(QDialog& dialog, const char* button, const std::function<void()>& before = {}) {
    // The zero-delay single shot first fires once the event loop runs, which happens inside the
    // dialog's exec(), so the click reaches the dialog while it is shown modally. Parenting the
    // timer to the dialog drops it together with the dialog.
    QTimer::singleShot(0, &dialog, [&dialog, button, before] {
        // before runs ahead of the click, so a test can change the dialog's controls while the
        // dialog is open.
        if (before) before();
        dialog.findChild<QPushButton*>(button)->click();
    });
}

TEST(PortDialogs, SelectPortListsThePortsAndCancelIsAbort) {
    Application();
    TComSelectForm form({"COM3", "COM50"});
    EXPECT_EQ(form.windowTitle(), "Select Port");
    EXPECT_FALSE(form.portsComboBox()->isEditable());
    EXPECT_EQ(form.selectedCom(), "COM3");  // the first entry is selected
    ClickWhenShown(form, "AbortBtn");
    // Abort makes exec() return 3, a code apart from QDialog::Accepted (1) and QDialog::Rejected
    // (0).
    EXPECT_EQ(form.exec(), 3);

    TComSelectForm second({"COM3", "COM50"});
    // Picking index 1 before OK shows that the answer follows the combo box and not the first
    // entry.
    ClickWhenShown(second, "OkBtn", [&] { second.portsComboBox()->setCurrentIndex(1); });
    EXPECT_EQ(second.exec(), QDialog::Accepted);
    EXPECT_EQ(second.selectedCom(), "COM50");
}

TEST(PortDialogs, OkOnAnEmptyListIsNoChoice) {
    Application();
    // AskForPort builds its own dialog, so the click finds that dialog among the top-level widgets
    // once the modal loop runs.
    QTimer::singleShot(0, [] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* form = qobject_cast<TComSelectForm*>(w)) form->findChild<QPushButton*>("OkBtn")->click();
    });
    // With no ports, OK still yields no choice: std::nullopt, not an empty name.
    EXPECT_EQ(AskForPort({}), std::nullopt);
}

TEST(PortDialogs, SettingsShowTheCurrentPortAndHandBackTheText) {
    Application();
    TSettingsForm form;
    EXPECT_EQ(form.windowTitle(), "COM settings");
    form.setPortNames({"COM3", "COM5"});
    EXPECT_EQ(form.comComboBox()->count(), 2);
    ClickWhenShown(form, "Button1", [&] {
        // The box opens on the current port passed to choosePortName.
        EXPECT_EQ(form.comComboBox()->currentText(), "COM3");
        form.comComboBox()->setEditText("com7");
    });
    // The edited text comes back exactly as typed, lower case included.
    EXPECT_EQ(form.choosePortName("COM3"), std::optional<std::string>("com7"));
    ClickWhenShown(form, "Button2");
    // Button2 declines, and the result is std::nullopt whatever the current port.
    EXPECT_EQ(form.choosePortName("COM5"), std::nullopt);
}

}  // namespace
}  // namespace crvu::app::test
