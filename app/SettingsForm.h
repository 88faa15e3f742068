#pragma once
// The COM settings dialog: the port that the link to the unit uses. The list of
// ports is filled by the programming dialog when the serial link is in place.
#include <QDialog>

class QComboBox;

namespace crvu::app {

class TSettingsForm : public QDialog {
    Q_OBJECT
public:
    explicit TSettingsForm(QWidget* parent = nullptr);

    QComboBox* comComboBox() const { return comComboBox_; }

private:
    QComboBox* comComboBox_;
};

}  // namespace crvu::app
