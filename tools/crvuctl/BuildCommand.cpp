// crvuctl build: the executable image that the desktop tool saves, made from devices
// named on the command line. Same catalogue loading, same rules for adding devices,
// same check before the build, same messages; the file is replaced atomically.
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <QCommandLineParser>
#include <QFile>

#include "catalogue/Catalogue.h"
#include "catalogue/ConfigurationRules.h"
#include "catalogue/TextCodec.h"
#include "core/AtomicFile.h"
#include "crvuctl/Command.h"
#include "crvuctl/StderrUi.h"
#include "image/ImageBuilder.h"
#include "image/ServiceMode.h"

namespace crvuctl {
namespace {

const QString kDefaultOutput = QStringLiteral("KV550M.hex");
const QString kStandardOutput = QStringLiteral("-");

QString Text(const std::string& cp1252) { return QString::fromStdString(crvu::Cp1252ToUtf8(cp1252)); }

// A failure of this command that is not one of the tool's own messages.
int Failure(const QString& command, const QString& text) {
    PrintErr(command + ": " + text + "\n");
    return kExitFailure;
}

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

// Whether path names the file that descriptor fd is open on.
bool SameFile(const QString& path, int fd) {
    struct stat named {}, open {};
    return ::stat(QFile::encodeName(path).constData(), &named) == 0 && ::fstat(fd, &open) == 0 &&
           named.st_dev == open.st_dev && named.st_ino == open.st_ino;
}

const char* const kDescription =
    "Builds the KV550/M executable image from the devices named, as the desktop tool's\n"
    "\"Save executable file...\" does, and writes it with CR LF line ends.\n"
    "\n"
    "Loads Device\\devices.xml from the working directory as the desktop tool does at start-up,\n"
    "adds each DEVICE in the order given (a device may be named more than once), then builds the\n"
    "image: the base image, the address table and every chosen device file. A DEVICE made only of\n"
    "digits is the device's 1-based position among the devices the catalogue file lists ('crvuctl info'\n"
    "lists them; a device that loading dropped keeps its position and cannot be built), any other text\n"
    "its exact name. Put '--' before names that start with '-'.\n"
    "\n"
    "Every message the desktop tool would show in a box goes to standard error, in order, as\n"
    "'error: TEXT' or 'info: TEXT'. A device that does not fit in the unit's seven file slots, a\n"
    "catalogue whose checksum text or device versions are wrong (outside the service mode), or a file\n"
    "that cannot be read or written, or a line of the base image or of a device file that is not an\n"
    "Intel HEX record, ends the command with nothing written. FILE is replaced through a temporary\n"
    "file, so that it is never left half written; a pipe or a terminal is written directly, a folder\n"
    "or a device is refused, and FILE '-' is standard output.\n"
    "\n"
    "Exit status: 0 the image was written, 1 nothing was written (the messages say why),\n"
    "2 usage error.";

}  // namespace

int RunBuild(const QStringList& arguments) {
    const QString command = arguments.value(0);
    QCommandLineParser parser;
    parser.setApplicationDescription(QString::fromLatin1(kDescription));
    const QCommandLineOption help({"h", "help"}, "Show this help.");
    parser.addOption(help);
    const QCommandLineOption output({"o", "output"},
                                    "Write the image to FILE (default " + kDefaultOutput + "; '-' for standard output).",
                                    "FILE", kDefaultOutput);
    parser.addOption(output);
    parser.addPositionalArgument("DEVICE", "A catalogue device: its position or its name.", "DEVICE...");

    if (!parser.parse(arguments)) return UsageError(command, parser.errorText());
    if (parser.isSet(help)) {
        QString text = parser.helpText();
        text.replace(0, text.indexOf('\n'), "Usage: " + command + " [-o FILE] DEVICE...");
        PrintOut(text);
        return kExitSuccess;
    }
    const QStringList wanted = parser.positionalArguments();
    if (wanted.isEmpty()) return UsageError(command, "no DEVICE given");
    const QString outputPath = parser.value(output);
    if (outputPath.isEmpty()) return UsageError(command, "the output FILE is empty");

    StderrUi ui;
    auto state = std::make_unique<crvu::CatalogueState>();
    const crvu::CatalogueHooks hooks{ui, nullptr,
                                     [&ui](crvu::CatalogueState& s) { crvu::CheckServicePassword(s, ui); }};
    try {
        crvu::LoadCatalogue(*state, hooks);
    } catch (const std::exception& e) {
        ui.showError(e.what());
    }
    if (!state->loaded) return kExitFailure;

    // Every name first: a mistyped one must not leave half a configuration's messages behind.
    std::vector<const crvu::TDeviceDescriptor*> devices;
    for (const QString& name : wanted) {
        const DeviceChoice choice = FindDevice(state->listed, name);
        if (!choice.device) return Failure(command, choice.error);
        devices.push_back(choice.device);
    }

    crvu::ConfigurationEditor editor(state->configuration);
    for (std::size_t k = 0; k < devices.size(); ++k) {
        const crvu::AddOutcome outcome = editor.Add(devices[k]);
        const std::string message = crvu::AddOutcomeMessage(outcome);
        if (!message.empty()) ui.showInformation(message);
        if (outcome == crvu::AddOutcome::Full || outcome == crvu::AddOutcome::TooBig) {
            const int free = crvu::kMaxDeviceFiles - state->configuration.usedSlots;
            const int needs = devices[k]->fileCount;
            const QString name = QString::fromStdString(crvu::Cp1252ToUtf8(devices[k]->name));
            // Texts are joined, not formatted: a '%' in a name must not be taken for a placeholder.
            const QString given = wanted[static_cast<qsizetype>(k)];
            return Failure(command, "device " + QString::number(static_cast<qulonglong>(k + 1)) + " of the list, \"" +
                                        name + "\"" + (given != name ? " (" + given + ")" : QString()) +
                                        ", does not fit: it needs " + QString::number(needs) + " file slot" +
                                        (needs == 1 ? "" : "s") + " and only " + QString::number(free) + " of the " +
                                        QString::number(crvu::kMaxDeviceFiles) + (free == 1 ? " is" : " are") +
                                        " still free; nothing written");
        }
    }

    std::optional<crvu::BuiltImage> image;
    try {
        image = crvu::BuildConfigurationImage(*state, ui);
    } catch (const crvu::ImageBuildError& e) {
        ui.showError(e.what());
        return Failure(command, "nothing written");
    }
    if (!image) return Failure(command, "the catalogue's checks refused the build; nothing written");

    const bool toStandardOutput = outputPath == kStandardOutput;
    // /dev/stdout and its kin: the summary must not end up inside the image.
    const bool standardOutputByName = !toStandardOutput && SameFile(outputPath, STDOUT_FILENO);
    try {
        if (toStandardOutput) {
            crvu::WriteToDescriptor(STDOUT_FILENO, image->lines.text(), "standard output");
        } else {
            crvu::WriteTextFile(QFile::encodeName(outputPath).toStdString(), image->lines.text());
        }
    } catch (const crvu::OutputFileError& e) {
        ui.showError(e.what());
        return kExitFailure;
    }
    // Standard output then holds the image and nothing else.
    if (toStandardOutput || standardOutputByName) return kExitSuccess;
    const crvu::Configuration& configuration = state->configuration;
    PrintOut(outputPath + QStringLiteral(": %1 lines, %2 device%3 in %4 of %5 file slots\n")
                              .arg(image->lines.size())
                              .arg(configuration.count)
                              .arg(configuration.count == 1 ? "" : "s")
                              .arg(configuration.usedSlots)
                              .arg(crvu::kMaxDeviceFiles));
    return kExitSuccess;
}

}  // namespace crvuctl
