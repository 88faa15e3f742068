/*
 * Builds a fixed-size About dialog from absolutely placed widgets: a sunken panel with a raised
 * bevel inside it, the product name in bold, the unit's picture and the version line, and below
 * them an OK button that accepts the dialog. The picture is drawn at the screen's pixel density so
 * it stays sharp on dense screens. Each time the dialog is shown, showEvent centres it on its
 * screen's available area.
 */
#include "app/AboutBox.h"

#include <QFrame>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QScreen>

#include "app/DeviceIcons.h"

namespace crvu::app {

TAboutBox::TAboutBox(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("AboutBox"));
    setWindowTitle(QStringLiteral("About"));
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                   Qt::MSWindowsFixedSizeDialogHint);
    // The size fits the children placed below: the panel ends at 8 + 185 = 193, and the OK button,
    // at 202 and 25 high, ends at 227, which leaves a 10-pixel margin.
    setFixedSize(240, 237);
    setSizeGripEnabled(false);

    auto* panel = new QFrame(this);
    panel->setObjectName(QStringLiteral("Panel1"));
    panel->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    panel->setLineWidth(1);
    // Panel coordinates are relative to the dialog; the labels below are children of the panel, so
    // their geometry is relative to the panel.
    panel->setGeometry(8, 8, 225, 185);

    // A raised bevel inside the lowered one.
    auto* inner = new QFrame(panel);
    inner->setFrameStyle(QFrame::Panel | QFrame::Raised);
    inner->setLineWidth(1);
    inner->setGeometry(1, 1, 223, 183);

    auto* productName = new QLabel(kProductName, panel);
    productName->setObjectName(QStringLiteral("ProductName"));
    QFont bold = productName->font();
    bold.setBold(true);
    productName->setFont(bold);
    productName->setAlignment(Qt::AlignCenter);
    productName->setGeometry(8, 16, 209, 20);

    auto* picture = new QLabel(panel);
    picture->setObjectName(QStringLiteral("ProgramIcon"));
    picture->setScaledContents(true);
    picture->setGeometry(70, 56, 85, 55);
    // The pixmap is drawn in device pixels and then tagged with the ratio. At a ratio of 2 it is
    // 170 by 110, and the label still shows it at 85 by 55 logical pixels.
    const qreal dpr = devicePixelRatioF();
    QPixmap pixmap = DrawProgramPicture(qRound(85 * dpr), qRound(55 * dpr));
    pixmap.setDevicePixelRatio(dpr);
    picture->setPixmap(pixmap);

    auto* version = new QLabel(kVersionText, panel);
    version->setObjectName(QStringLiteral("Version"));
    version->setAlignment(Qt::AlignCenter);
    version->setGeometry(8, 128, 209, 20);

    auto* ok = new QPushButton(QStringLiteral("OK"), this);
    ok->setObjectName(QStringLiteral("OKButton"));
    ok->setDefault(true);
    ok->setGeometry(83, 202, 75, 25);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
}

void TAboutBox::showEvent(QShowEvent* event) {
    // The base handler runs first. frameGeometry includes the title bar, so the whole window is
    // centred and not just its client area. If the dialog has no screen, it stays where it was
    // placed.
    QDialog::showEvent(event);
    if (const QScreen* screen = this->screen()) {
        QRect frame = frameGeometry();
        frame.moveCenter(screen->availableGeometry().center());
        move(frame.topLeft());
    }
}

}  // namespace crvu::app
