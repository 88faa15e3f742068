#pragma once
// The service mode: a maintenance mode that the catalogue's password switches on.
// It shows the image text and the catalogue checksum and lets images be built from
// a catalogue that fails its checks. Toolkit-free: the desktop tool applies the
// outcome to its menu, tabs and status bar.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "catalogue/Catalogue.h"
#include "core/UiServices.h"

namespace crvu {

// The password that switches the service mode on.
inline constexpr const char* kServiceAccessCode = "QM-RHOW-TKLN-ZPV";

enum class ServicePasswordVerdict { None, Wrong, Correct };

// What the password decides. Only a Correct verdict changes anything besides the message.
struct ServicePasswordOutcome {
    ServicePasswordVerdict verdict = ServicePasswordVerdict::None;
    // Correct only: show the separator N3 and CRCItem, make the "Output file" page visible.
    bool serviceMode = false;
    std::string crcCaption;           // "CRC: " + 8 upper-case hex digits of the computed checksum
    bool crcTicked = false;           // the stored checksum text equals those 8 digits exactly
    std::string statusText;           // status-bar panel 2: "PWD"
    std::optional<UiMessage> message; // "Password Correct!" or "Wrong Password !"; none without password
};

// Judges a password against the access code (kServiceAccessCode), exactly, letter
// case included. No side effects.
ServicePasswordOutcome JudgeServicePassword(const std::string& password, std::uint32_t checksum,
                                            const std::string& storedChecksum);

// The check run at the end of catalogue loading (the programs pass it as
// CatalogueHooks::checkServicePassword): judges state.password, switches
// state.serviceMode on when it is right (it is never switched off), lets applyView
// update the windows, then shows the message through ui.
ServicePasswordOutcome CheckServicePassword(
    CatalogueState& state, UiServices& ui,
    const std::function<void(const ServicePasswordOutcome&)>& applyView = {});

}  // namespace crvu
