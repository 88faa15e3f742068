// crvu: the desktop tool for preparing a KV550/M.
#include <QApplication>
#include <QDir>
#include <QMessageBox>

#include <exception>

#include "app/DeviceIcons.h"
#include "app/ProgrammerForm.h"
#include "app/QtUiServices.h"
#include "app/Startup.h"
#include "link/UnitLink.h"
#include "serial/SioPort.h"
#include "serial/SioSelCom.h"

int main(int argc, char* argv[]) {
    QApplication application(argc, argv);
    QApplication::setApplicationName(crvu::app::kApplicationTitle);
    QApplication::setApplicationVersion(QStringLiteral("1.1.1"));
    QApplication::setWindowIcon(crvu::app::ProgramIcon());

    crvu::app::QtUiServices ui;
    // crvu [FOLDER]: the working folder (Device/devices.xml, Files/, Ports/) when it is not
    // the current one.
    const QStringList arguments = QCoreApplication::arguments();
    // More than one argument gives the usage box and exit status 2.
    if (arguments.size() > 2) {
        QMessageBox::critical(nullptr, crvu::app::kApplicationTitle,
                              QStringLiteral("Usage: crvu [FOLDER]\nFOLDER holds Device/devices.xml and Files/."));
        return 2;
    }
    // The folder is entered before any window is made, so the relative paths below it resolve
    // there.
    if (arguments.size() == 2 && !QDir::setCurrent(arguments[1])) {
        QMessageBox::critical(nullptr, crvu::app::kApplicationTitle,
                              QStringLiteral("Cannot work in the folder \"%1\": it does not exist or cannot be entered.")
                                  .arg(QDir(arguments[1]).absolutePath()));
        return 1;
    }
    crvu::app::TApplicationWindows windows;
    // The probe asks the serial engine whether port n is available.
    const crvu::PortProbe probe = [](std::uint32_t n) { return sio::IsPortAvailable(n); };
    crvu::app::InstallPortSelection(probe);
    crvu::ShowPortEventErrors(ui);
    try {
        // windows is declared outside the try so the windows outlive it and last until exec
        // returns.
        windows = crvu::app::CreateApplicationWindows(ui, probe);
    } catch (const std::exception& e) {
        // Without all its windows the program cannot work: say why and stop.
        QMessageBox::critical(nullptr, crvu::app::kApplicationTitle, QString::fromStdString(e.what()));
        return 1;
    }
    windows.mainForm->showMaximized();
    return QApplication::exec();
}
