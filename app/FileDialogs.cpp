#include "app/FileDialogs.h"

#include <QFileDialog>
#include <QPrintDialog>
#include <QPrinter>

namespace crvu::app {

namespace {
std::optional<QString> FirstChosen(QFileDialog& dialog) {
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    const QStringList chosen = dialog.selectedFiles();
    if (chosen.isEmpty() || chosen.first().isEmpty()) return std::nullopt;
    return chosen.first();
}
}  // namespace

std::optional<QString> QtFileDialogs::askSaveFileName(const SaveFileRequest& request) {
    QFileDialog& dialog = saveDialog_();
    dialog.setNameFilters(request.nameFilters);
    dialog.setDefaultSuffix(request.defaultSuffix);
    dialog.selectFile(request.fileName);
    return FirstChosen(dialog);
}

std::optional<QString> QtFileDialogs::askOpenFileName() { return FirstChosen(openDialog_()); }

QPrinter* QtFileDialogs::askPrinter() {
    QPrintDialog& dialog = printDialog_();
    // No page range and no selection. Printing to a PDF file stays offered: on a machine
    // without a printer queue it is the only printer the dialog can list.
    dialog.setOptions(QAbstractPrintDialog::PrintToFile);
    if (dialog.exec() != QDialog::Accepted) return nullptr;
    return dialog.printer();
}

}  // namespace crvu::app
