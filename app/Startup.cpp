/*
 * Builds the program's windows and wires the main window to the about box, the link settings and
 * the programming dialog. Also installs the engine's port-selection hook, which asks the user
 * through the port selection dialog.
 */
#include "app/Startup.h"

#include <QApplication>

#include "app/ComSelectForm.h"
#include "serial/SioPort.h"

#include "app/AboutBox.h"
#include "app/ProgrammerForm.h"
#include "app/ProgrammingStatusForm.h"
#include "app/SettingsForm.h"

namespace crvu::app {

TApplicationWindows CreateApplicationWindows(UiServices& ui, const PortProbe& probe) {
    TApplicationWindows windows;
    // The main window is owned by the unique_ptr. The other windows are parented to it, so Qt
    // deletes them along with it.
    windows.mainForm = std::make_unique<TMainForm>(ui);
    TMainForm* main = windows.mainForm.get();
    windows.aboutBox = new TAboutBox(main);
    windows.settingsForm = new TSettingsForm(main);
    // The settings form is made first because the programming dialog fills its port list in its
    // constructor.
    windows.programmingStatusForm = new TProgrammingStatusForm(ui, windows.settingsForm, probe, main);
    main->setAboutBox(windows.aboutBox);
    // The sink lives inside the programming dialog and stays valid as long as the dialog does.
    main->setLinkSettingsSink(&windows.programmingStatusForm->linkSettings());
    main->setProgrammingDialog(windows.programmingStatusForm);
    return windows;
}

void InstallPortSelection(const PortProbe& probe) {
    // The probe is copied into the hook. A cancelled dialog gives no port; otherwise the chosen
    // entry is turned into a COM number.
    sio::SetComSelectHook([probe]() -> std::optional<std::uint16_t> {
        const std::optional<std::string> entry = AskForPort(SelectablePortNames(probe), QApplication::activeWindow());
        if (!entry) return std::nullopt;
        return SelectedComNum(*entry);
    });
}

}  // namespace crvu::app
