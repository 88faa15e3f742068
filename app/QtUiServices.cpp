/*
 * Message boxes made with QMessageBox, parented to the active window. Each is widened by a spacer
 * so its title is not cut. askQuestion turns the Yes/No answer into a bool.
 */
#include "app/QtUiServices.h"

#include <QApplication>
#include <QGridLayout>
#include <QMessageBox>
#include <QSpacerItem>

namespace crvu::app {
namespace {

int ShowBox(QMessageBox::Icon icon, const std::string& text, QMessageBox::StandardButtons buttons) {
    QMessageBox box(icon, kApplicationTitle, QString::fromStdString(text), buttons, QApplication::activeWindow());
    // A short text makes a box narrower than its title, which window managers then cut.
    if (auto* grid = qobject_cast<QGridLayout*>(box.layout())) {
        QFont titleFont = box.font();
        titleFont.setBold(true);
        // The bold title's width plus a 100-pixel margin for the frame and buttons.
        const int width = QFontMetrics(titleFont).horizontalAdvance(kApplicationTitle) + 100;
        // An empty spacer row at the bottom, spanning every column, holds the box at least that
        // wide.
        grid->addItem(new QSpacerItem(width, 0, QSizePolicy::Minimum, QSizePolicy::Minimum), grid->rowCount(), 0, 1,
                      grid->columnCount());
    }
    return box.exec();
}

}  // namespace

void QtUiServices::showError(const std::string& text) { ShowBox(QMessageBox::Critical, text, QMessageBox::Ok); }

void QtUiServices::showInformation(const std::string& text) {
    ShowBox(QMessageBox::Information, text, QMessageBox::Ok);
}

bool QtUiServices::askQuestion(const std::string& text) {
    // Only Yes gives true. No, or closing the box, gives false.
    return ShowBox(QMessageBox::Question, text, QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
}

}  // namespace crvu::app
