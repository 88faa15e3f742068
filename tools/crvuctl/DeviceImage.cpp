#include "crvuctl/DeviceImage.h"

#include <vector>

#include "catalogue/ConfigurationRules.h"
#include "crvuctl/Command.h"
#include "image/ServiceMode.h"

namespace crvuctl {
namespace {

QString Text(const std::string& cp1252) { return QString::fromStdString(crvu::Cp1252ToUtf8(cp1252)); }

bool AllDigits(const QString& text) {
    if (text.isEmpty()) return false;
    for (QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9')) return false;
    }
    return true;
}

// The catalogue device that a DEVICE argument names: all digits is a 1-based position,
// anything else an exact name. A name that several devices share is refused: a script
// must not get an image of whichever came first.
struct DeviceChoice {
    const crvu::TDeviceDescriptor* device = nullptr;
    QString error;
};

DeviceChoice FindDevice(const crvu::TVeltroDevices& catalogue, const QString& wanted) {
    const auto count = static_cast<qulonglong>(catalogue.count);
    const QString holds = catalogue.count == 0   ? QStringLiteral("the catalogue holds no devices")
                          : catalogue.count == 1 ? QStringLiteral("the catalogue holds 1 device")
                                                 : QStringLiteral("the catalogue holds %1 devices").arg(count);
    if (AllDigits(wanted)) {
        bool ok = false;
        const qulonglong position = wanted.toULongLong(&ok);
        if (!ok || position < 1 || position > count)
            return {nullptr, QStringLiteral("there is no device at position %1: %2").arg(wanted, holds)};
        return {&catalogue.devices[static_cast<std::size_t>(position - 1)], {}};
    }
    DeviceChoice choice;
    QStringList positions;
    for (std::int32_t i = 0; i < catalogue.count; ++i) {
        const crvu::TDeviceDescriptor& device = catalogue.devices[static_cast<std::size_t>(i)];
        if (Text(device.name) != wanted) continue;
        if (!choice.device) choice.device = &device;
        positions << QString::number(i + 1);
    }
    if (positions.isEmpty())
        return {nullptr, QStringLiteral("no device is named '%1' (%2; 'crvuctl info' lists them)").arg(wanted, holds)};
    if (positions.size() > 1)
        return {nullptr, QStringLiteral("%1 devices are named '%2' (positions %3): name the one you mean by its position")
                             .arg(positions.size())
                             .arg(wanted, positions.join(", "))};
    return choice;
}

}  // namespace

int Failure(const QString& command, const QString& text) {
    PrintErr(command + ": " + text + "\n");
    return kExitFailure;
}

std::unique_ptr<crvu::CatalogueState> LoadWorkingCatalogue(StderrUi& ui, crvu::LinkSettingsSink* link) {
    auto state = std::make_unique<crvu::CatalogueState>();
    const crvu::CatalogueHooks hooks{ui, link,
                                     [&ui](crvu::CatalogueState& s) { crvu::CheckServicePassword(s, ui); }};
    try {
        crvu::LoadCatalogue(*state, hooks);
    } catch (const std::exception& e) {
        ui.showError(e.what());
    }
    if (!state->loaded) return nullptr;
    return state;
}

std::optional<crvu::BuiltImage> BuildDeviceImage(const QString& command, const QStringList& wanted,
                                                 crvu::CatalogueState& state, StderrUi& ui, const QString& nothingDone) {
    // Every name first: a mistyped one must not leave half a configuration's messages behind.
    std::vector<const crvu::TDeviceDescriptor*> devices;
    for (const QString& name : wanted) {
        const DeviceChoice choice = FindDevice(state.catalogue, name);
        if (!choice.device) {
            Failure(command, choice.error);
            return std::nullopt;
        }
        devices.push_back(choice.device);
    }

    crvu::ConfigurationEditor editor(state.configuration);
    for (std::size_t k = 0; k < devices.size(); ++k) {
        const crvu::AddOutcome outcome = editor.Add(devices[k]);
        const std::string message = crvu::AddOutcomeMessage(outcome);
        if (!message.empty()) ui.showInformation(message);
        if (outcome == crvu::AddOutcome::Full || outcome == crvu::AddOutcome::TooBig) {
            // The name goes in last: a '%' in it must not be taken for a placeholder.
            Failure(command, QStringLiteral("'%4' does not fit: it takes %1 of the %3 file slots and %2 are "
                                            "free; %5")
                                 .arg(devices[k]->fileCount)
                                 .arg(crvu::kMaxDeviceFiles - state.configuration.usedSlots)
                                 .arg(crvu::kMaxDeviceFiles)
                                 .arg(wanted[static_cast<qsizetype>(k)], nothingDone));
            return std::nullopt;
        }
    }

    std::optional<crvu::BuiltImage> image;
    try {
        image = crvu::BuildConfigurationImage(state, ui);
    } catch (const crvu::ImageBuildError& e) {
        ui.showError(e.what());
        Failure(command, nothingDone);
        return std::nullopt;
    }
    if (!image) Failure(command, "the catalogue's checks refused the build; " + nothingDone);
    return image;
}

}  // namespace crvuctl
