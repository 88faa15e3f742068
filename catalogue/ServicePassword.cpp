/*
 * Turns service mode on and confirms when the password equals kServiceAccessCode; any other
 * non-empty password shows an error, and an empty one shows nothing.
 */
#include "catalogue/Catalogue.h"

namespace crvu {

void DefaultCheckServicePassword(CatalogueState& state, UiServices& ui) {
    if (state.password == kServiceAccessCode) {
        state.serviceMode = true;
        ui.showInformation("Password Correct!");
    } else if (!state.password.empty()) {
        ui.showError("Wrong Password !");
    }
}

}  // namespace crvu
