#include "app/QtUiServices.h"

#include <QApplication>
#include <QMessageBox>

namespace crvu::app {
namespace {

QWidget* BoxParent() { return QApplication::activeWindow(); }

}  // namespace

void QtUiServices::showError(const std::string& text) {
    QMessageBox::critical(BoxParent(), kApplicationTitle, QString::fromStdString(text));
}

void QtUiServices::showInformation(const std::string& text) {
    QMessageBox::information(BoxParent(), kApplicationTitle, QString::fromStdString(text));
}

bool QtUiServices::askQuestion(const std::string& text) {
    return QMessageBox::question(BoxParent(), kApplicationTitle, QString::fromStdString(text),
                                 QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes) == QMessageBox::Yes;
}

}  // namespace crvu::app
