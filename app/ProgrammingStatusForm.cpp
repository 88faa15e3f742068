/*
 * The dialog that shows one exchange with the unit. execute hands the request to the UnitExchange,
 * runs the modal loop and returns the exchange's result. The exchange talks back through
 * viewChanged, reportLineReceived and closeDialog, which copy its view into the widgets, pass
 * report lines to the request's callback and end the modal loop. Button clicks go to the exchange
 * or the link inside Guarded, so an exception becomes an error box. The port's notifications are
 * pumped on this dialog's thread through a queued call that the constructor sets up and the
 * destructor removes.
 */
#include "app/ProgrammingStatusForm.h"

#include <QCloseEvent>
#include <QFileInfo>
#include <QFontDatabase>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedLayout>
#include <QStyle>
#include <QVBoxLayout>

#include "app/Fonts.h"
#include "app/SettingsForm.h"

namespace crvu::app {

namespace {

// The dialog's fixed size: kExpandedHeight while the detail memo is shown, kCollapsedHeight
// otherwise (see viewChanged).
constexpr int kWidth = 461;
constexpr int kCollapsedHeight = 138;
constexpr int kExpandedHeight = 201;

// QString::fromStdString reads the bytes as UTF-8.
QString FromUtf8(const std::string& text) { return QString::fromStdString(text); }

// A label that never widens the fixed-size dialog: a text longer than its room is shown with
// "…" in its middle (a file name chosen in mode 1 can be long); its tooltip holds it whole.
class ElidedLabel : public QLabel {
public:
    using QLabel::QLabel;
    // A minimum width of 0 lets the layout give the label less room than its text needs. The
    // height is kept, so the row does not collapse.
    QSize minimumSizeHint() const override { return {0, QLabel::minimumSizeHint().height()}; }

protected:
    // Elides against the present contents width on every paint. text() stays whole for the tooltip
    // and for callers.
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        const QRect room = contentsRect();
        const QString shown = fontMetrics().elidedText(text(), Qt::ElideMiddle, room.width());
        style()->drawItemText(&painter, room, static_cast<int>(alignment()), palette(), isEnabled(), shown,
                              foregroundRole());
    }
};

QLabel* NamedLabel(const char* name, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setObjectName(QLatin1String(name));
    return label;
}

// With autoDefault off, a focused button does not take Enter. Enter goes only to the button made
// default (button1_).
QPushButton* NamedButton(const char* name, const QString& caption, QWidget* parent) {
    auto* button = new QPushButton(caption, parent);
    button->setObjectName(QLatin1String(name));
    button->setAutoDefault(false);
    return button;
}

}  // namespace

// exchange_ is built over link_ and takes this dialog as its listener. It relies on link_ being
// declared before exchange_, since members are initialised in declaration order.
TProgrammingStatusForm::TProgrammingStatusForm(UiServices& ui, TSettingsForm* settingsForm, const PortProbe& probe,
                                               QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint),
      ui_(ui),
      settingsForm_(settingsForm),
      link_(probe),
      exchange_(link_, ui_, *this) {
    setObjectName(QStringLiteral("ProgrammingStatusForm"));
    setWindowTitle(QStringLiteral("KV550/M"));

    auto* panel = new QFrame(this);
    panel->setObjectName(QStringLiteral("Panel1"));
    panel->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    label2_ = NamedLabel("Label2", panel);
    sourceLabel_ = new ElidedLabel(panel);
    sourceLabel_->setObjectName(QStringLiteral("SourceLabel"));
    label1_ = NamedLabel("Label1", panel);
    progressLabel_ = NamedLabel("ProgressLabel", panel);
    progressBar1_ = new QProgressBar(panel);
    progressBar1_->setObjectName(QStringLiteral("ProgressBar1"));
    // Matches view.progressPercent, which setValue takes as a percentage.
    progressBar1_->setRange(0, 100);
    // The bar lies exactly over the status text: the text shows only while the bar is hidden.
    auto* status = new QStackedLayout;
    status->setStackingMode(QStackedLayout::StackAll);
    status->addWidget(progressLabel_);
    status->addWidget(progressBar1_);
    // The two rows keep their natural heights, spread evenly over the panel: a stretched
    // row would draw the bar as a tall block.
    auto* panelLayout = new QGridLayout(panel);
    panelLayout->addWidget(label2_, 1, 0);
    panelLayout->addWidget(sourceLabel_, 1, 1);
    panelLayout->addWidget(label1_, 3, 0);
    panelLayout->addLayout(status, 3, 1);
    // Rows 0, 2 and 4 are empty stretch rows around the two content rows 1 and 3. Column 1, the
    // values, takes the spare width.
    for (int spacer : {0, 2, 4}) panelLayout->setRowStretch(spacer, 1);
    panelLayout->setColumnStretch(1, 1);

    button1_ = NamedButton("Button1", QStringLiteral("&Program"), this);
    button1_->setDefault(true);
    button2_ = NamedButton("Button2", QStringLiteral("&Cancel"), this);
    button3_ = NamedButton("Button3", QStringLiteral("COM settings..."), this);
    detailButton_ = NamedButton("DetailButton", QStringLiteral("Details.."), this);
    connect(button1_, &QPushButton::clicked, this, [this] { Button1Click(); });
    connect(button2_, &QPushButton::clicked, this, [this] { Button2Click(); });
    connect(button3_, &QPushButton::clicked, this, [this] { Button3Click(); });
    connect(detailButton_, &QPushButton::clicked, this, [this] { DetailButtonClick(); });

    detailMemo_ = new QPlainTextEdit(this);
    detailMemo_->setObjectName(QStringLiteral("DetailMemo"));
    detailMemo_->setReadOnly(true);
    detailMemo_->setFont(FixedPitchFont());
    QPalette blue = detailMemo_->palette();
    blue.setColor(QPalette::Text, Qt::blue);
    detailMemo_->setPalette(blue);
    detailMemo_->hide();

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(button1_);
    buttons->addWidget(button2_);
    buttons->addWidget(button3_);
    buttons->addStretch();
    buttons->addWidget(detailButton_);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(panel);
    layout->addLayout(buttons);
    layout->addWidget(detailMemo_, 1);
    // The dialog starts collapsed. viewChanged switches the height when the details are expanded.
    setFixedSize(kWidth, kCollapsedHeight);

    // The port's events run here, in the Qt event loop: its threads post to the queue of
    // this (the creating) thread and wake the loop to run it.
    sio::TSioNotifyQueue& queue = link_.port().NotifyQueue();
    // The wake-up may be called from the port's own threads. A queued invokeMethod posts the Pump
    // call to this object's thread, so notifications run in the GUI event loop.
    queue.SetWakeUp([this] {
        QMetaObject::invokeMethod(this, [this] { link_.port().NotifyQueue().Pump(); }, Qt::QueuedConnection);
    });
    // From here on the link reports to exchange_. The destructor detaches it before anything else.
    link_.attach(&exchange_);

    // With no settings form there is no chooser, and "COM settings..." does nothing until
    // setPortNameChooser supplies one.
    if (settingsForm_ != nullptr) {
        settingsForm_->setPortNames(link_.portNames());
        choosePortName_ = [form = settingsForm_](const std::string& currentName) {
            return form->choosePortName(currentName);
        };
    }
    // openAtStartup gives back a failure text, or none when a port opened. The failure is shown
    // but does not stop construction.
    if (const std::optional<std::string> failure = link_.openAtStartup()) {
        // With no port at all the engine's words ("ComNumber ... has not been set") would not
        // tell a user what happened.
        const std::string why = link_.portNames().empty()
                                    ? "No serial port was found (COM1 to COM49; a device linked as Ports/COMn in "
                                      "the working folder counts too)."
                                    : *failure;
        ui_.showError(why + "\nThe tool goes on without a serial port: choose one with "
                                 "\"COM settings...\" in the programming window, or connect the unit and "
                                 "start programming or a report.");
    }
}

// Undoes the constructor's hookups in reverse order, so neither the link nor the queue's wake-up
// refers to this dialog once it is gone.
TProgrammingStatusForm::~TProgrammingStatusForm() {
    link_.attach(nullptr);
    link_.port().NotifyQueue().SetWakeUp({});
}

// addReportLine_ is set only for the length of exec, so report lines arriving outside an execute
// call are dropped. A null image is sent as an empty TextLines.
ModalResult TProgrammingStatusForm::execute(const ExchangeRequest& request) {
    addReportLine_ = request.addReportLine;
    switch (request.mode) {
    case ExchangeMode::ProgramConfiguration: exchange_.showForProgramming(request.image ? *request.image : TextLines()); break;
    case ExchangeMode::ProgramFile:
        exchange_.showForProgrammingFile(request.image ? *request.image : TextLines(), request.sourcePath.toStdString());
        break;
    case ExchangeMode::Report: exchange_.showForReport(); break;
    }
    // The return of exec is not used. The caller gets exchange_.result(), the exchange's own
    // account of how it ended.
    exec();
    addReportLine_ = nullptr;
    return exchange_.result();
}

// Only std::exception is caught, and its what() text is shown as the error.
void TProgrammingStatusForm::Guarded(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::exception& e) {
        ui_.showError(e.what());
    }
}

// ensureOpen runs first so that start finds an open port. If it throws, start is skipped and the
// error is shown.
void TProgrammingStatusForm::Button1Click() {
    Guarded([this] {
        // The port is opened here when start-up could not (or reopened after a hang-up).
        link_.ensureOpen();
        exchange_.start();
    });
}

void TProgrammingStatusForm::Button2Click() {
    Guarded([this] { exchange_.cancel(); });
}

// A missing chooser or a cancelled choice leaves the port as it is. Only a returned name is passed
// to choosePort.
void TProgrammingStatusForm::Button3Click() {
    if (!choosePortName_) return;
    const std::optional<std::string> name = choosePortName_(link_.portName());
    if (!name) return;
    Guarded([this, &name] { link_.choosePort(*name); });
}

void TProgrammingStatusForm::DetailButtonClick() { exchange_.toggleDetails(); }

// Escape does not close the dialog directly. It asks the exchange to cancel, and the exchange
// closes the dialog through closeDialog.
void TProgrammingStatusForm::reject() { Button2Click(); }

void TProgrammingStatusForm::closeEvent(QCloseEvent* event) {
    // The close is refused here. The window closes only when the exchange calls closeDialog.
    event->ignore();
    Button2Click();
}

// Copies the whole view on every change, so the widgets always match the exchange's latest state.
void TProgrammingStatusForm::viewChanged(const ExchangeView& view) {
    setWindowTitle(FromUtf8(view.caption));
    label2_->setText(FromUtf8(view.sourceCaption));
    sourceLabel_->setText(FromUtf8(view.source));
    sourceLabel_->setToolTip(sourceLabel_->text());
    label1_->setText(FromUtf8(view.statusCaption));
    progressLabel_->setText(FromUtf8(view.status));
    progressBar1_->setValue(view.progressPercent);
    // Exactly one of the bar and the status text is visible, since they share one stacked cell.
    progressBar1_->setVisible(view.progressVisible);
    progressLabel_->setVisible(!view.progressVisible);
    button1_->setText(FromUtf8(view.startCaption));
    button1_->setEnabled(view.startEnabled);
    button2_->setEnabled(view.cancelEnabled);
    button3_->setEnabled(view.comSettingsEnabled);
    detailButton_->setEnabled(view.detailsEnabled);
    detailButton_->setText(FromUtf8(view.detailsCaption));
    QStringList detail;
    for (const std::string& line : view.detail) detail << FromUtf8(line);
    // setPlainText resets the cursor and the scroll position, so it is skipped when the text has
    // not changed.
    if (detailMemo_->toPlainText() != detail.join(QLatin1Char('\n'))) detailMemo_->setPlainText(detail.join(QLatin1Char('\n')));
    detailMemo_->setVisible(view.detailsExpanded);
    // The height follows detailsExpanded: for example 201 while the memo is shown and 138 once it
    // is hidden.
    setFixedSize(kWidth, view.detailsExpanded ? kExpandedHeight : kCollapsedHeight);
}

void TProgrammingStatusForm::reportLineReceived(const std::string& line) {
    if (addReportLine_) addReportLine_(line);
}

// Only a shown dialog is ended with the result. A request while it is hidden is ignored.
void TProgrammingStatusForm::closeDialog(ModalResult result) {
    if (isVisible()) done(static_cast<int>(result));
}

}  // namespace crvu::app
