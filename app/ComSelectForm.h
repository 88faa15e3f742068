#pragma once
// "Select Port": asked for when the port is about to be opened and none is chosen. It
// lists the available ports and hands back the entry the user picked.
#include <QDialog>

#include <optional>
#include <string>
#include <vector>

class QComboBox;

namespace crvu::app {

class TComSelectForm : public QDialog {
    Q_OBJECT
public:
    // names: the available ports, "COM1" to "COM50"; the first is selected.
    explicit TComSelectForm(const std::vector<std::string>& names, QWidget* parent = nullptr);

    // The selected entry's text (empty when the list is empty).
    std::string selectedCom() const;

    QComboBox* portsComboBox() const { return portsComboBox_; }

private:
    QComboBox* portsComboBox_;
};

// Shows the dialog modally: the entry chosen with OK, none for Cancel, the close box, or OK
// on an empty list.
std::optional<std::string> AskForPort(const std::vector<std::string>& names, QWidget* parent = nullptr);

}  // namespace crvu::app
