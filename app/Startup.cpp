#include "app/Startup.h"

#include "app/AboutBox.h"
#include "app/ProgrammerForm.h"
#include "app/ProgrammingStatusForm.h"
#include "app/SettingsForm.h"

namespace crvu::app {

TApplicationWindows CreateApplicationWindows(UiServices& ui) {
    TApplicationWindows windows;
    windows.mainForm = std::make_unique<TMainForm>(ui);
    TMainForm* main = windows.mainForm.get();
    windows.aboutBox = new TAboutBox(main);
    windows.settingsForm = new TSettingsForm(main);
    windows.programmingStatusForm = new TProgrammingStatusForm(main);
    main->setAboutBox(windows.aboutBox);
    main->setLinkSettingsSink(windows.programmingStatusForm);
    return windows;
}

}  // namespace crvu::app
