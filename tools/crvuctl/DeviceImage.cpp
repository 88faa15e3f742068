#include "crvuctl/DeviceImage.h"

#include <vector>

#include "catalogue/ConfigurationRules.h"
#include "catalogue/TextCodec.h"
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

// The catalogue device that a DEVICE argument names: all digits is a 1-based position
// among the devices as the catalogue file lists them (a dropped device keeps its place,
// so that the others never shift), anything else an exact name. A name that several
// listed devices share is refused: a script must not get an image of whichever came
// first, nor of another device the day one of them is dropped.
struct DeviceChoice {
    const crvu::TDeviceDescriptor* device = nullptr;
    QString error;
};

QString Listed(std::size_t count) {
    return count == 0   ? QStringLiteral("the catalogue lists no devices")
           : count == 1 ? QStringLiteral("the catalogue lists 1 device")
                        : QStringLiteral("the catalogue lists %1 devices").arg(static_cast<qulonglong>(count));
}

// A listed device that loading did not take, and why.
QString NotTaken(const crvu::ListedDevice& listed, std::size_t position) {
    const QString name = listed.name.empty() ? QString() : QStringLiteral(" ('%1')").arg(Text(listed.name));
    return QStringLiteral("the device at position %1%2 was not taken when the catalogue was loaded: %3")
        .arg(static_cast<qulonglong>(position))
        .arg(name, QString::fromStdString(crvu::DropReason(listed)));
}

DeviceChoice FindDevice(const std::vector<crvu::ListedDevice>& listed, const QString& wanted) {
    if (AllDigits(wanted)) {
        bool ok = false;
        const qulonglong position = wanted.toULongLong(&ok);
        if (!ok || position < 1 || position > listed.size())
            return {nullptr, QStringLiteral("there is no device at position %1: %2").arg(wanted, Listed(listed.size()))};
        const crvu::ListedDevice& device = listed[static_cast<std::size_t>(position - 1)];
        if (!device.device) return {nullptr, NotTaken(device, position)};
        return {device.device, {}};
    }
    std::size_t found = 0;
    QStringList positions;
    for (std::size_t i = 0; i < listed.size(); ++i) {
        if (Text(listed[i].name) != wanted) continue;
        if (positions.isEmpty()) found = i;
        positions << QString::number(static_cast<qulonglong>(i + 1));
    }
    if (positions.isEmpty())
        return {nullptr, QStringLiteral("no device is named '%1' (%2; 'crvuctl info' lists them)")
                             .arg(wanted, Listed(listed.size()))};
    if (positions.size() > 1)
        return {nullptr, QStringLiteral("%1 devices are named '%2' (positions %3): name the one you mean by its position")
                             .arg(positions.size())
                             .arg(wanted, positions.join(", "))};
    if (!listed[found].device) return {nullptr, NotTaken(listed[found], found + 1)};
    return {listed[found].device, {}};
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
        const DeviceChoice choice = FindDevice(state.listed, name);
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
            const int free = crvu::kMaxDeviceFiles - state.configuration.usedSlots;
            const int needs = devices[k]->fileCount;
            const QString name = Text(devices[k]->name);
            // Texts are joined, not formatted: a '%' in a name must not be taken for a placeholder.
            const QString given = wanted[static_cast<qsizetype>(k)];
            Failure(command, "device " + QString::number(static_cast<qulonglong>(k + 1)) + " of the list, \"" + name +
                                 "\"" + (given != name ? " (" + given + ")" : QString()) + ", does not fit: it needs " +
                                 QString::number(needs) + " file slot" + (needs == 1 ? "" : "s") + " and only " +
                                 QString::number(free) + " of the " + QString::number(crvu::kMaxDeviceFiles) +
                                 (free == 1 ? " is" : " are") + " still free; " + nothingDone);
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
