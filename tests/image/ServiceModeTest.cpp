/*
 * Tests how the service password decides service mode, the CRC caption and its tick, the status
 * text and the message box. CheckServicePassword works on a CatalogueState and a recording UI, and
 * it calls the given view callback exactly once, before any box is shown. JudgeServicePassword is
 * checked for the caption it forms from a checksum.
 */
#include "image/ServiceMode.h"

#include <gtest/gtest.h>

#include "support/RecordingUi.h"

namespace crvu {
namespace {

using test::RecordedMessage;
using test::RecordingUi;

struct PasswordCase {
    const char* behaviour;
    std::string password;
    std::string stored;
    ServicePasswordVerdict verdict;
    std::string caption;
    bool ticked;
    std::vector<RecordedMessage> messages;
};

// Only an exact match turns service mode on: a different letter case or a trailing blank gives
// Wrong, and an empty password gives None with no box. With the right password the caption shows
// the checksum as eight upper-case digits, and it is ticked only when the stored text equals those
// digits exactly.
const PasswordCase kPasswordCases[] = {
    {"right_password_matching_checksum", "QM-RHOW-TKLN-ZPV", "00ABCDEF", ServicePasswordVerdict::Correct,
     "CRC: 00ABCDEF", true, {{MessageKind::Information, "Password Correct!"}}},
    {"right_password_stored_checksum_differs", "QM-RHOW-TKLN-ZPV", "00ABCDEE", ServicePasswordVerdict::Correct,
     "CRC: 00ABCDEF", false, {{MessageKind::Information, "Password Correct!"}}},
    {"right_password_lower_case_checksum_is_no_match", "QM-RHOW-TKLN-ZPV", "00abcdef",
     ServicePasswordVerdict::Correct, "CRC: 00ABCDEF", false, {{MessageKind::Information, "Password Correct!"}}},
    {"letter_case_differs", "qm-rhow-tkln-zpv", "00ABCDEF", ServicePasswordVerdict::Wrong, "", false,
     {{MessageKind::Error, "Wrong Password !"}}},
    {"trailing_blank", "QM-RHOW-TKLN-ZPV ", "00ABCDEF", ServicePasswordVerdict::Wrong, "", false,
     {{MessageKind::Error, "Wrong Password !"}}},
    {"no_password", "", "00ABCDEF", ServicePasswordVerdict::None, "", false, {}},
};

void PrintTo(const PasswordCase& c, std::ostream* os) { *os << c.behaviour; }

class ServicePasswordTest : public ::testing::TestWithParam<PasswordCase> {};

TEST_P(ServicePasswordTest, DecidesModeCaptionTickAndMessage) {
    const PasswordCase& c = GetParam();
    CatalogueState state;
    state.password = c.password;
    state.checksum = 0x00ABCDEF;
    state.storedChecksum = c.stored;
    RecordingUi ui;
    std::vector<std::string> order;
    // The callback records each view update and checks that none comes after the box.
    ServicePasswordOutcome out = CheckServicePassword(state, ui, [&](const ServicePasswordOutcome&) {
        order.push_back("view");
        EXPECT_TRUE(ui.messages.empty()) << "the windows change before the box is shown";
    });

    const bool on = c.verdict == ServicePasswordVerdict::Correct;
    EXPECT_EQ(out.verdict, c.verdict);
    EXPECT_EQ(state.serviceMode, on);
    EXPECT_EQ(out.serviceMode, on);
    EXPECT_EQ(out.crcCaption, c.caption);
    EXPECT_EQ(out.crcTicked, c.ticked);
    EXPECT_EQ(out.statusText, on ? "PWD" : "");
    EXPECT_EQ(ui.messages, c.messages);
    EXPECT_EQ(order.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Passwords, ServicePasswordTest, ::testing::ValuesIn(kPasswordCases),
                         [](const auto& info) { return std::string(info.param.behaviour); });

TEST(ServiceModeTest, WrongPasswordNeverSwitchesTheModeOff) {
    CatalogueState state;
    state.serviceMode = true;
    state.password = "nope";
    RecordingUi ui;
    // Called without a view callback; a wrong password leaves an already-on service mode on.
    CheckServicePassword(state, ui);
    EXPECT_TRUE(state.serviceMode);
    EXPECT_EQ(ui.texts(), std::vector<std::string>{"Wrong Password !"});
}

TEST(ServiceModeTest, CaptionKeepsLeadingZeros) {
    // 0x5 is padded with zeros to eight digits.
    EXPECT_EQ(JudgeServicePassword(kServiceAccessCode, 0x5, "").crcCaption, "CRC: 00000005");
}

}  // namespace
}  // namespace crvu
