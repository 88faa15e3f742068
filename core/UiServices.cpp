/*
 * Sends a UiMessage to the one UiServices call for its kind; the switch has no default, so a kind
 * outside the three shows nothing.
 */
#include "core/UiServices.h"

namespace crvu {

void ShowMessage(UiServices& ui, const UiMessage& message) {
    switch (message.kind) {
    case MessageKind::Error: ui.showError(message.text); break;
    case MessageKind::Information: ui.showInformation(message.text); break;
    case MessageKind::Question: ui.askQuestion(message.text); break;
    }
}

}  // namespace crvu
