#pragma once
// The about box: which program and which version is running.
#include <QDialog>

namespace crvu::app {

inline const QString kProductName = QStringLiteral("Corvel Unit Interface");
inline const QString kVersionText = QStringLiteral("Version 1.1.1");

class TAboutBox : public QDialog {
    Q_OBJECT
public:
    explicit TAboutBox(QWidget* parent = nullptr);

protected:
    void showEvent(QShowEvent* event) override;
};

}  // namespace crvu::app
