#pragma once
// The modal message boxes of the tool, as an interface: the desktop tool shows
// them with Qt, crvuctl prints them to standard error, tests record them.
// Texts are UTF-8.
#include <string>

namespace crvu {

enum class MessageKind { Error, Information, Question };

class UiServices {
public:
    virtual ~UiServices() = default;
    // An error box with an OK button.
    virtual void showError(const std::string& text) = 0;
    // An information box with an OK button.
    virtual void showInformation(const std::string& text) = 0;
    // A question box with Yes and No; returns true for Yes.
    virtual bool askQuestion(const std::string& text) = 0;
};

}  // namespace crvu
