#pragma once
// What crvuctl build and crvuctl program share: the catalogue of the working directory,
// loaded as the desktop tool loads it, and the image of devices named on the command line,
// made by the same builder behind the same checks.
#include <memory>
#include <optional>

#include <QString>
#include <QStringList>

#include "catalogue/Catalogue.h"
#include "crvuctl/StderrUi.h"
#include "image/ImageBuilder.h"

namespace crvuctl {

// Loads Device\devices.xml with the service-password check; the line settings go to link
// when given. Null when it could not be loaded (the messages are shown).
std::unique_ptr<crvu::CatalogueState> LoadWorkingCatalogue(StderrUi& ui, crvu::LinkSettingsSink* link = nullptr);

// The image of the devices named (a 1-based position or an exact name each), added in
// order to the configuration of state and built with the catalogue's checks. None when a
// name is unknown or ambiguous, a device does not fit, or the build is refused or fails:
// the reason is on standard error, each line starting with "command: " where it is not
// one of the tool's own messages, and ending with nothingDone ("nothing written").
std::optional<crvu::BuiltImage> BuildDeviceImage(const QString& command, const QStringList& wanted,
                                                 crvu::CatalogueState& state, StderrUi& ui, const QString& nothingDone);

// "command: text" on standard error; returns kExitFailure.
int Failure(const QString& command, const QString& text);

}  // namespace crvuctl
