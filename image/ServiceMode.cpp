/*
 * Turns the service password into an outcome: JudgeServicePassword decides without side effects,
 * and CheckServicePassword then stores the service mode, lets the view apply the outcome and shows
 * the message last.
 */
#include "image/ServiceMode.h"

namespace crvu {

ServicePasswordOutcome JudgeServicePassword(const std::string& password, std::uint32_t checksum,
                                            const std::string& storedChecksum) {
    ServicePasswordOutcome out;
    if (password == kServiceAccessCode) {
        const std::string digits = ChecksumText(checksum);
        out.verdict = ServicePasswordVerdict::Correct;
        out.serviceMode = true;
        out.crcCaption = "CRC: " + digits;
        // The comparison is exact, so a stored checksum written with lower-case hex digits leaves
        // the tick off.
        out.crcTicked = storedChecksum == digits;
        out.statusText = "PWD";
        out.message = UiMessage{MessageKind::Information, "Password Correct!"};
    } else if (!password.empty()) {
        out.verdict = ServicePasswordVerdict::Wrong;
        out.message = UiMessage{MessageKind::Error, "Wrong Password !"};
    }
    return out;
}

ServicePasswordOutcome CheckServicePassword(
    CatalogueState& state, UiServices& ui,
    const std::function<void(const ServicePasswordOutcome&)>& applyView) {
    ServicePasswordOutcome out = JudgeServicePassword(state.password, state.checksum, state.storedChecksum);
    if (out.serviceMode) state.serviceMode = true;
    if (applyView) applyView(out);
    if (out.message) ShowMessage(ui, *out.message);
    return out;
}

}  // namespace crvu
