#pragma once
// What the main window needs of the programming dialog: show it for one exchange and get
// its modal result. The dialog reads the image it is handed and adds the report lines it
// receives through the callback.
#include <QString>

#include <functional>
#include <string>

#include "hex/TextLines.h"

namespace crvu::app {

enum class ExchangeMode { ProgramConfiguration = 0, ProgramFile = 1, GetReport = 2 };

// Modal results of a dialog.
inline constexpr int kModalOk = 1;
inline constexpr int kModalCancel = 2;
inline constexpr int kModalAbort = 3;

struct ExchangeRequest {
    ExchangeMode mode = ExchangeMode::ProgramConfiguration;
    const TextLines* image = nullptr;  // programming: the lines to send, as the image view holds them
    QString sourceName;                // programming from a file: its name without the folder
    std::function<void(const std::string&)> addReportLine;  // report: each line as it is received
};

class ProgrammingDialog {
public:
    virtual ~ProgrammingDialog() = default;
    // Shows the dialog modally for the request; the modal result (kModalOk, ...).
    virtual int execute(const ExchangeRequest& request) = 0;
};

}  // namespace crvu::app
