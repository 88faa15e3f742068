/*
 * Maps how the programming dialog ended to the main window's message; Cancel and None yield
 * nothing, the dialog having reported any failure itself.
 */
#include "link/ProgrammingOutcome.h"

namespace crvu {

std::optional<UiMessage> ProgrammingOutcomeMessage(ModalResult result) {
    switch (result) {
    case ModalResult::Ok:
        return UiMessage{MessageKind::Information, "KV550/M successfully programmed !"};
    case ModalResult::Abort:
        return UiMessage{MessageKind::Error, "Programming procedure aborted !"};
    case ModalResult::None:
    case ModalResult::Cancel:
        break;
    }
    return std::nullopt;
}

}  // namespace crvu
