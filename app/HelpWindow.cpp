/*
 * A top-level help window whose whole area is a QTextBrowser, with links to outside addresses
 * opened externally and Escape closing it. ShowContents reads the help file as UTF-8 HTML and
 * resolves its relative references against the file's folder. It then scrolls to the top and
 * brings the window forward, centring it on the parent's window only when the help window is not
 * already visible.
 */
#include "app/HelpWindow.h"

#include <QFile>
#include <QFileInfo>
#include <QShortcut>
#include <QTextBrowser>
#include <QUrl>
#include <QVBoxLayout>

namespace crvu::app {

THelpWindow::THelpWindow(QWidget* parent) : QWidget(parent, Qt::Window), browser_(new QTextBrowser(this)) {
    setObjectName(QStringLiteral("HelpWindow"));
    setWindowTitle(QStringLiteral("Corvel Unit Interface Help"));
    browser_->setObjectName(QStringLiteral("HelpBrowser"));
    browser_->setOpenExternalLinks(true);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(browser_);
    resize(640, 560);
    auto* close = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    connect(close, &QShortcut::activated, this, &QWidget::close);
}

QString THelpWindow::ShowContents(const QString& helpFile) {
    QFile file(helpFile);
    if (!file.open(QIODevice::ReadOnly)) {
        // The error is returned, not shown: a non-empty text means failure, and the caller decides
        // how to report it.
        return QStringLiteral("Help file %1 cannot be opened: %2 !").arg(helpFile, file.errorString());
    }
    // The file's name does not say it is HTML, so the type is given here.
    const QString html = QString::fromUtf8(file.readAll());
    // With the file's folder as the search path, images and links that the HTML names relatively
    // are found next to the help file.
    browser_->setSearchPaths({QFileInfo(helpFile).absolutePath()});
    browser_->setHtml(html);
    browser_->moveCursor(QTextCursor::Start);
    // Centring happens only when the window is hidden, so a help window the user has moved stays
    // where it is when the contents are shown again.
    if (!isVisible() && parentWidget() != nullptr) {
        QRect frame = frameGeometry();
        frame.moveCenter(parentWidget()->window()->frameGeometry().center());
        move(frame.topLeft());
    }
    show();
    raise();
    activateWindow();
    return {};
}

}  // namespace crvu::app
