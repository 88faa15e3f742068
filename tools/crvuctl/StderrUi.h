#pragma once
// The message boxes of the tool as lines on standard error ("error: TEXT",
// "info: TEXT", "question: TEXT"), kept in order for a JSON report as well.
// Questions are answered No: a script never agrees to anything by default.
#include <string>
#include <vector>

#include "core/UiServices.h"

namespace crvuctl {

class StderrUi : public crvu::UiServices {
public:
    struct Message {
        crvu::MessageKind kind;
        std::string text;  // UTF-8
    };

    void showError(const std::string& text) override;
    void showInformation(const std::string& text) override;
    bool askQuestion(const std::string& text) override;

    const std::vector<Message>& messages() const { return messages_; }

    // "error", "info" or "question": the prefix on standard error and the JSON kind.
    static const char* KindName(crvu::MessageKind kind);

private:
    void print(crvu::MessageKind kind, const std::string& text);

    std::vector<Message> messages_;
};

}  // namespace crvuctl
