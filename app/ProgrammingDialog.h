#pragma once
// What the main window needs of the programming dialog: show it for one exchange and get
// its modal result. The dialog reads the image it is handed and adds the report lines it
// receives through the callback.
#include <QString>

#include <functional>
#include <string>

#include "hex/TextLines.h"
#include "link/ModalResult.h"
#include "link/UnitExchange.h"

namespace crvu::app {

struct ExchangeRequest {
    ExchangeMode mode = ExchangeMode::ProgramConfiguration;
    const TextLines* image = nullptr;  // programming: the lines to send, as the image view holds them
    QString sourcePath;                // programming from a file: the file chosen
    std::function<void(const std::string&)> addReportLine;  // report: each line as it is received
};

class ProgrammingDialog {
public:
    virtual ~ProgrammingDialog() = default;
    // Shows the dialog modally for the request; its modal result.
    virtual ModalResult execute(const ExchangeRequest& request) = 0;
};

}  // namespace crvu::app
