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

// A message decided by toolkit-free code and shown later by its caller.
struct UiMessage {
    MessageKind kind;
    std::string text;
    bool operator==(const UiMessage&) const = default;
};

// Shows the message in the box of its kind (a question's answer is not used).
void ShowMessage(UiServices& ui, const UiMessage& message);

}  // namespace crvu
