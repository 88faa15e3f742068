#pragma once
// A UiServices that records every message in order and answers questions from a
// queue, so that tests see exactly what a user would have been shown.
#include <deque>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/UiServices.h"

namespace crvu::test {

struct RecordedMessage {
    MessageKind kind;
    std::string text;
    bool operator==(const RecordedMessage&) const = default;
};

class RecordingUi : public UiServices {
public:
    std::vector<RecordedMessage> messages;
    std::deque<bool> answers;  // answers to questions, Yes = true, taken in order

    void showError(const std::string& text) override { messages.push_back({MessageKind::Error, text}); }
    void showInformation(const std::string& text) override {
        messages.push_back({MessageKind::Information, text});
    }
    bool askQuestion(const std::string& text) override {
        messages.push_back({MessageKind::Question, text});
        if (answers.empty()) throw std::logic_error("unexpected question: " + text);
        bool a = answers.front();
        answers.pop_front();
        return a;
    }
    std::vector<std::string> texts() const {
        std::vector<std::string> out;
        for (const auto& m : messages) out.push_back(m.text);
        return out;
    }
};

}  // namespace crvu::test
