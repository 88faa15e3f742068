// crvu: the desktop tool for preparing a KV550/M.
#include <QApplication>
#include <QMessageBox>

#include <exception>

#include "app/DeviceIcons.h"
#include "app/ProgrammerForm.h"
#include "app/QtUiServices.h"
#include "app/Startup.h"

int main(int argc, char* argv[]) {
    QApplication application(argc, argv);
    QApplication::setApplicationName(crvu::app::kApplicationTitle);
    QApplication::setApplicationVersion(QStringLiteral("1.1.1"));
    QApplication::setWindowIcon(crvu::app::ProgramIcon());

    crvu::app::QtUiServices ui;
    crvu::app::TApplicationWindows windows;
    try {
        windows = crvu::app::CreateApplicationWindows(ui);
    } catch (const std::exception& e) {
        // Without all its windows the program cannot work: say why and stop.
        QMessageBox::critical(nullptr, crvu::app::kApplicationTitle, QString::fromStdString(e.what()));
        return 1;
    }
    windows.mainForm->showMaximized();
    return QApplication::exec();
}
