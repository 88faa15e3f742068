#pragma once
// The windows of the program, made at start-up in a fixed order and living
// until it ends: the main window, the about box, the COM settings dialog and
// the programming dialog. The dialogs belong to the main window.
#include <memory>

#include "core/UiServices.h"
#include "link/PortChoice.h"

namespace crvu::app {

class TAboutBox;
class TMainForm;
class TProgrammingStatusForm;
class TSettingsForm;

struct TApplicationWindows {
    std::unique_ptr<TMainForm> mainForm;
    TAboutBox* aboutBox = nullptr;
    TSettingsForm* settingsForm = nullptr;
    TProgrammingStatusForm* programmingStatusForm = nullptr;
};

// Makes the windows in order and connects the main window to the others. probe tells which
// ports exist (the start-up scan); the programming dialog opens the first one.
// An exception thrown here means the program cannot run.
TApplicationWindows CreateApplicationWindows(UiServices& ui, const PortProbe& probe);

// The port selection that the serial engine asks for when a port must open and none is
// chosen: the "Select Port" dialog over the ports that probe finds (COM1 to COM50).
void InstallPortSelection(const PortProbe& probe);

}  // namespace crvu::app
