#include "app/UiRelays.h"

namespace crvu::app {

void DeferredMessages::showError(const std::string& text) { pending_.emplace_back(MessageKind::Error, text); }

void DeferredMessages::showInformation(const std::string& text) {
    pending_.emplace_back(MessageKind::Information, text);
}

bool DeferredMessages::askQuestion(const std::string& text) {
    Flush();
    return ui_.askQuestion(text);
}

void DeferredMessages::Flush() {
    auto pending = std::exchange(pending_, {});
    for (const auto& [kind, text] : pending) {
        if (kind == MessageKind::Error) {
            ui_.showError(text);
        } else {
            ui_.showInformation(text);
        }
    }
}

void CatchingUpUi::showError(const std::string& text) {
    catchUp_();
    ui_.showError(text);
}

void CatchingUpUi::showInformation(const std::string& text) {
    catchUp_();
    ui_.showInformation(text);
}

bool CatchingUpUi::askQuestion(const std::string& text) {
    catchUp_();
    return ui_.askQuestion(text);
}

}  // namespace crvu::app
