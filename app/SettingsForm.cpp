/*
 * The COM settings dialog: an editable combo box of port names, OK and Cancel. choosePortName runs
 * it modally and returns the typed or picked text.
 */
#include "app/SettingsForm.h"

#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

namespace crvu::app {

TSettingsForm::TSettingsForm(QWidget* parent) : QDialog(parent), comComboBox_(new QComboBox(this)) {
    setObjectName(QStringLiteral("SettingsForm"));
    setWindowTitle(QStringLiteral("COM settings"));
    resize(262, 139);
    setSizeGripEnabled(true);

    auto* label = new QLabel(QStringLiteral("COM Port"), this);
    label->setObjectName(QStringLiteral("Label2"));
    comComboBox_->setObjectName(QStringLiteral("ComComboBox"));
    comComboBox_->setEditable(true);
    // The text shown before any choice has been made.
    comComboBox_->setEditText(QStringLiteral("COM1"));
    label->setBuddy(comComboBox_);

    auto* ok = new QPushButton(QStringLiteral("&Ok"), this);
    ok->setObjectName(QStringLiteral("Button1"));
    ok->setDefault(true);
    auto* cancel = new QPushButton(QStringLiteral("&Cancel"), this);
    cancel->setObjectName(QStringLiteral("Button2"));
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);

    auto* layout = new QGridLayout(this);
    layout->addWidget(label, 0, 0);
    layout->addWidget(comComboBox_, 0, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(ok);
    buttons->addWidget(cancel);
    layout->addLayout(buttons, 1, 0, 1, 2);
}

void TSettingsForm::setPortNames(const std::vector<std::string>& names) {
    // clear() would empty the edit field, so the typed text is saved and put back after the list
    // is refilled.
    const QString text = comComboBox_->currentText();
    comComboBox_->clear();
    for (const std::string& name : names) comComboBox_->addItem(QString::fromStdString(name));
    comComboBox_->setEditText(text);
}

std::optional<std::string> TSettingsForm::choosePortName(const std::string& currentName) {
    comComboBox_->setEditText(QString::fromStdString(currentName));
    if (exec() != QDialog::Accepted) return std::nullopt;
    // The text as it stands, which need not be one of the listed names.
    return comComboBox_->currentText().toStdString();
}

}  // namespace crvu::app
