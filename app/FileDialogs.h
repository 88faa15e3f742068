#pragma once
// The file dialogs of the main window, as an interface: the desktop tool shows
// them with QFileDialog, tests answer them with a recorder.
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

class QFileDialog;

namespace crvu::app {

struct SaveFileRequest {
    QString fileName;         // proposed name, without a folder
    QString defaultSuffix;    // added when the chosen name has no suffix
    QStringList nameFilters;  // "Intel Hex files (*.hex)", ...
};

class FileDialogs {
public:
    virtual ~FileDialogs() = default;
    // Asks for a file to write. Nothing when the user cancels. An existing file
    // comes back only after the user agreed to replace it.
    virtual std::optional<QString> askSaveFileName(const SaveFileRequest& request) = 0;
};

// Shows the window's own save dialog (given by saveDialog, made on first use)
// modally, so that it keeps its options and the folder last chosen.
class QtFileDialogs : public FileDialogs {
public:
    explicit QtFileDialogs(std::function<QFileDialog&()> saveDialog) : saveDialog_(std::move(saveDialog)) {}
    std::optional<QString> askSaveFileName(const SaveFileRequest& request) override;

private:
    std::function<QFileDialog&()> saveDialog_;
};

}  // namespace crvu::app
