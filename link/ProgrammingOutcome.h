#pragma once
// What the main window says when the programming dialog has closed. The dialog reports
// a failed exchange itself and then closes with Cancel, which gets no message here.
#include <optional>

#include "core/UiServices.h"
#include "link/ModalResult.h"

namespace crvu {

// OK: information "KV550/M successfully programmed !"; Abort: error "Programming procedure
// aborted !"; anything else: nothing.
std::optional<UiMessage> ProgrammingOutcomeMessage(ModalResult result);

}  // namespace crvu
