/*
 * Prints each message to standard error with its kind as prefix and keeps it in messages_ in call
 * order; askQuestion prints its question and returns false.
 */
#include "crvuctl/StderrUi.h"

#include "crvuctl/Command.h"

namespace crvuctl {

const char* StderrUi::KindName(crvu::MessageKind kind) {
    switch (kind) {
    case crvu::MessageKind::Error: return "error";
    case crvu::MessageKind::Information: return "info";
    case crvu::MessageKind::Question: return "question";
    }
    // Reached only for a value outside the three listed kinds, which is then shown as an error.
    return "error";
}

void StderrUi::print(crvu::MessageKind kind, const std::string& text) {
    messages_.push_back({kind, text});
    PrintErr(QString(KindName(kind)) + ": " + QString::fromStdString(text) + "\n");
}

void StderrUi::showError(const std::string& text) { print(crvu::MessageKind::Error, text); }
void StderrUi::showInformation(const std::string& text) { print(crvu::MessageKind::Information, text); }
bool StderrUi::askQuestion(const std::string& text) {
    print(crvu::MessageKind::Question, text);
    return false;
}

}  // namespace crvuctl
