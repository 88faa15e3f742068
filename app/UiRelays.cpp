/*
 * Each box first runs catchUp_, then passes the call unchanged to the wrapped UiServices,
 * including askQuestion's answer.
 */
#include "app/UiRelays.h"

namespace crvu::app {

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
