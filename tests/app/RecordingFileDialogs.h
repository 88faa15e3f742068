#pragma once
// A FileDialogs that records each request and answers from a queue, so that tests
// drive the window's file commands without showing a dialog.
#include <deque>
#include <functional>
#include <optional>
#include <vector>

#include <QPrinter>

#include <memory>

#include "app/FileDialogs.h"

namespace crvu::app::test {

class RecordingFileDialogs : public FileDialogs {
public:
    std::vector<SaveFileRequest> saveRequests;
    std::deque<std::optional<QString>> answers;  // a path, or nothing for Cancel; Cancel when empty
    std::function<void()> whileShown;            // runs as the dialog would be on screen

    std::optional<QString> askSaveFileName(const SaveFileRequest& request) override {
        saveRequests.push_back(request);
        if (whileShown) whileShown();
        if (answers.empty()) return std::nullopt;
        std::optional<QString> answer = answers.front();
        answers.pop_front();
        return answer;
    }

    int openRequests = 0;
    std::optional<QString> openAnswer;  // the file chosen, or nothing for Cancel
    std::optional<QString> askOpenFileName() override {
        ++openRequests;
        return openAnswer;
    }

    // Printing goes to this PDF file; an empty name cancels the print dialog.
    QString printToPdf;
    int printRequests = 0;
    QPrinter* askPrinter() override {
        ++printRequests;
        if (printToPdf.isEmpty()) return nullptr;
        printer = std::make_unique<QPrinter>(QPrinter::HighResolution);
        printer->setOutputFormat(QPrinter::PdfFormat);
        printer->setOutputFileName(printToPdf);
        return printer.get();
    }
    std::unique_ptr<QPrinter> printer;
};

}  // namespace crvu::app::test
