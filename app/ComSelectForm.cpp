/*
 * Asks modally for a serial port. A sunken box holds two fixed lines of text, and below it are a
 * non-editable combo box filled from the given names, then OK and Cancel. OK accepts the dialog;
 * Cancel ends it with its own result code. AskForPort builds the dialog, runs it, and returns the
 * selected text only when the dialog was accepted and the text is not empty.
 */
#include "app/ComSelectForm.h"

#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace crvu::app {

namespace {
// This is Cancel's result code. It differs from QDialog::Rejected (0) and Accepted (1), so exec
// returns 3 after Cancel and 0 after the close box.
constexpr int kModalAbort = 3;
}

TComSelectForm::TComSelectForm(const std::vector<std::string>& names, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowCloseButtonHint),
      portsComboBox_(new QComboBox(this)) {
    setObjectName(QStringLiteral("ComSelectForm"));
    setWindowTitle(QStringLiteral("Select Port"));

    auto* bevel = new QFrame(this);
    bevel->setObjectName(QStringLiteral("Bevel1"));
    bevel->setFrameShape(QFrame::Box);
    bevel->setFrameShadow(QFrame::Sunken);
    auto* label1 = new QLabel(QStringLiteral("The configured serial port is not valid."), bevel);
    label1->setObjectName(QStringLiteral("Label1"));
    auto* label2 = new QLabel(QStringLiteral("Please choose another port."), bevel);
    label2->setObjectName(QStringLiteral("Label2"));
    auto* bevelLayout = new QVBoxLayout(bevel);
    bevelLayout->addWidget(label1);
    bevelLayout->addWidget(label2);

    portsComboBox_->setObjectName(QStringLiteral("PortsComboBox"));
    portsComboBox_->setEditable(false);
    // Entries keep the order of names. Duplicate names each get their own entry.
    for (const std::string& name : names) portsComboBox_->addItem(QString::fromStdString(name));
    // With an empty list the combo box has no current entry, so selectedCom gives an empty text
    // and AskForPort returns nothing even after OK.
    if (!names.empty()) portsComboBox_->setCurrentIndex(0);

    auto* ok = new QPushButton(QStringLiteral("OK"), this);
    ok->setObjectName(QStringLiteral("OkBtn"));
    ok->setDefault(true);
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), this);
    cancel->setObjectName(QStringLiteral("AbortBtn"));
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    // done ends the modal loop that exec runs, with the given code as its result.
    connect(cancel, &QPushButton::clicked, this, [this] { done(kModalAbort); });

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(bevel);
    layout->addWidget(portsComboBox_);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(ok);
    buttons->addWidget(cancel);
    layout->addLayout(buttons);
    // Fixed size around the contents, at least the dialog's designed 220 x 131.
    layout->setSizeConstraint(QLayout::SetFixedSize);
    setMinimumSize(220, 131);
}

std::string TComSelectForm::selectedCom() const { return portsComboBox_->currentText().toStdString(); }

std::optional<std::string> AskForPort(const std::vector<std::string>& names, QWidget* parent) {
    TComSelectForm form(names, parent);
    // Only OK produces Accepted. Cancel's code 3 and the close box's Rejected both return nothing
    // here.
    if (form.exec() != QDialog::Accepted) return std::nullopt;
    std::string entry = form.selectedCom();
    if (entry.empty()) return std::nullopt;
    return entry;
}

}  // namespace crvu::app
