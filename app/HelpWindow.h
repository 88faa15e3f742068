#pragma once
// The help window: shows the tool's HTML help file with its table of contents.
#include <QWidget>

class QTextBrowser;

namespace crvu::app {

class THelpWindow : public QWidget {
    Q_OBJECT
public:
    explicit THelpWindow(QWidget* parent = nullptr);

    // Loads the help file and shows its beginning, the table of contents.
    // Returns an empty text, or the reason the file could not be shown.
    QString ShowContents(const QString& helpFile);

    QTextBrowser* browser() const { return browser_; }

private:
    QTextBrowser* browser_;
};

}  // namespace crvu::app
