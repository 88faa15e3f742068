#pragma once
// The COM settings dialog: the user picks a listed port or types a name. The dialog only
// shows the choice and hands back the text; matching it to a port is the link's rule.
#include <QDialog>

#include <optional>
#include <string>
#include <vector>

class QComboBox;

namespace crvu::app {

class TSettingsForm : public QDialog {
    Q_OBJECT
public:
    explicit TSettingsForm(QWidget* parent = nullptr);

    // The ports found at start-up; the list is filled once and never refreshed.
    void setPortNames(const std::vector<std::string>& names);
    // Shows the dialog modally with currentName in the text field: the text on "&Ok",
    // none on "&Cancel".
    std::optional<std::string> choosePortName(const std::string& currentName);

    QComboBox* comComboBox() const { return comComboBox_; }

private:
    QComboBox* comComboBox_;
};

}  // namespace crvu::app
