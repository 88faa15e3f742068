#pragma once
// The file and print dialogs of the main window, as an interface: the desktop tool shows
// them with Qt, tests answer them with a recorder.
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

class QFileDialog;
class QPrintDialog;
class QPrinter;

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
    // Asks for an existing file to read. Nothing when the user cancels.
    virtual std::optional<QString> askOpenFileName() = 0;
    // Asks where to print: the printer to use (set up by the dialog), or none when the
    // user cancels. The printer belongs to the dialogs.
    virtual QPrinter* askPrinter() = 0;
};

// Shows the window's own dialogs (made on first use by the functions given), modally, so
// that they keep their options and the folder last chosen.
class QtFileDialogs : public FileDialogs {
public:
    QtFileDialogs(std::function<QFileDialog&()> saveDialog, std::function<QFileDialog&()> openDialog,
                  std::function<QPrintDialog&()> printDialog)
        : saveDialog_(std::move(saveDialog)), openDialog_(std::move(openDialog)), printDialog_(std::move(printDialog)) {}
    std::optional<QString> askSaveFileName(const SaveFileRequest& request) override;
    std::optional<QString> askOpenFileName() override;
    QPrinter* askPrinter() override;

private:
    std::function<QFileDialog&()> saveDialog_;
    std::function<QFileDialog&()> openDialog_;
    std::function<QPrintDialog&()> printDialog_;
};

}  // namespace crvu::app
