#pragma once
// The tool's message boxes, shown with Qt: modal, titled with the application
// title, over the window the user works in.
#include <QString>

#include "core/UiServices.h"

namespace crvu::app {

inline const QString kApplicationTitle = QStringLiteral("Corvel Unit Interface");

class QtUiServices : public UiServices {
public:
    void showError(const std::string& text) override;
    void showInformation(const std::string& text) override;
    bool askQuestion(const std::string& text) override;
};

}  // namespace crvu::app
