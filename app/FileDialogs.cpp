#include "app/FileDialogs.h"

#include <QFileDialog>

namespace crvu::app {

std::optional<QString> QtFileDialogs::askSaveFileName(const SaveFileRequest& request) {
    QFileDialog& dialog = saveDialog_();
    dialog.setNameFilters(request.nameFilters);
    dialog.setDefaultSuffix(request.defaultSuffix);
    dialog.selectFile(request.fileName);
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    const QStringList chosen = dialog.selectedFiles();
    if (chosen.isEmpty() || chosen.first().isEmpty()) return std::nullopt;
    return chosen.first();
}

}  // namespace crvu::app
