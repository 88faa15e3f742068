#include "link/ProgrammingOutcome.h"

#include <gtest/gtest.h>

namespace crvu {
namespace {

TEST(ProgrammingOutcomeTest, OnlySuccessAndAnAbortAreAnnounced) {
    EXPECT_EQ(ProgrammingOutcomeMessage(ModalResult::Ok),
              (UiMessage{MessageKind::Information, "KV550/M successfully programmed !"}));
    EXPECT_EQ(ProgrammingOutcomeMessage(ModalResult::Abort),
              (UiMessage{MessageKind::Error, "Programming procedure aborted !"}));
    // A failure was shown by the dialog, which then closed with Cancel.
    EXPECT_EQ(ProgrammingOutcomeMessage(ModalResult::Cancel), std::nullopt);
    EXPECT_EQ(ProgrammingOutcomeMessage(ModalResult::None), std::nullopt);
}

}  // namespace
}  // namespace crvu
