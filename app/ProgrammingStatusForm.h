#pragma once
// The programming and report dialog: a view of the exchange with the unit. The rules live
// in UnitExchange and UnitLink (link/); this dialog shows their view, forwards the buttons,
// and runs the port's notifications in the Qt event loop.
#include <QDialog>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/ProgrammingDialog.h"
#include "core/UiServices.h"
#include "link/UnitExchange.h"
#include "link/UnitLink.h"

class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;

namespace crvu::app {

class TSettingsForm;

class TProgrammingStatusForm : public QDialog, public ProgrammingDialog, private ExchangeListener {
    Q_OBJECT
public:
    // Scans the ports, fills the COM settings list and opens the first port found. When
    // no port can be opened the error is shown and the tool goes on: the port is opened
    // when an exchange starts or a port is chosen.
    TProgrammingStatusForm(UiServices& ui, TSettingsForm* settingsForm, const PortProbe& probe,
                           QWidget* parent = nullptr);
    ~TProgrammingStatusForm() override;

    ModalResult execute(const ExchangeRequest& request) override;

    UnitLink& link() { return link_; }
    UnitExchange& exchange() { return exchange_; }
    // Receives the catalogue's line settings (applied to the port at once).
    LinkSettingsSink& linkSettings() { return link_; }

    // Asks the user for a port name, given the present one: the text on OK, none on
    // Cancel. The COM settings dialog by default; tests answer it without a modal loop.
    using PortNameChooser = std::function<std::optional<std::string>(const std::string& currentName)>;
    void setPortNameChooser(PortNameChooser chooser) { choosePortName_ = std::move(chooser); }

    // The handlers of the buttons.
    void Button1Click();
    void Button2Click();
    void Button3Click();
    void DetailButtonClick();

    QPushButton* button1() const { return button1_; }
    QPushButton* button2() const { return button2_; }
    QPushButton* button3() const { return button3_; }
    QPushButton* detailButton() const { return detailButton_; }
    QLabel* sourceLabel() const { return sourceLabel_; }
    QLabel* progressLabel() const { return progressLabel_; }
    QProgressBar* progressBar() const { return progressBar1_; }
    QPlainTextEdit* detailMemo() const { return detailMemo_; }

protected:
    // Escape and the title bar's close ask the exchange to stop; the dialog closes when the
    // exchange says so (at once unless a programming line is still on the wire).
    void reject() override;
    void closeEvent(QCloseEvent* event) override;

private:
    void viewChanged(const ExchangeView& view) override;
    void reportLineReceived(const std::string& line) override;
    void closeDialog(ModalResult result) override;
    // Runs an action of the user; an error is shown in a box and ends only that action.
    void Guarded(const std::function<void()>& action);

    UiServices& ui_;
    TSettingsForm* settingsForm_;
    PortNameChooser choosePortName_;
    UnitLink link_;
    UnitExchange exchange_;
    std::function<void(const std::string&)> addReportLine_;

    QLabel* label2_ = nullptr;
    QLabel* sourceLabel_ = nullptr;
    QLabel* label1_ = nullptr;
    QLabel* progressLabel_ = nullptr;
    QProgressBar* progressBar1_ = nullptr;
    QPushButton* button1_ = nullptr;
    QPushButton* button2_ = nullptr;
    QPushButton* button3_ = nullptr;
    QPushButton* detailButton_ = nullptr;
    QPlainTextEdit* detailMemo_ = nullptr;
};

}  // namespace crvu::app
