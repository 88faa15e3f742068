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
#include "crvuctl/DeviceImage.h"
#include "crvuctl/StderrUi.h"
#include "image/ImageBuilder.h"
#include "image/ServiceMode.h"

namespace crvuctl {
namespace {

// A relative name, so it lands in the working directory, or in FOLDER when -C was given.
const QString kDefaultOutput = QStringLiteral("KV550M.hex");
// Compared with the -o value as given; only this exact text selects standard output.
const QString kStandardOutput = QStringLiteral("-");

// Whether path names the file that descriptor fd is open on.
bool SameFile(const QString& path, int fd) {
    // Matches on device and inode. stat follows symbolic links, so /dev/stdout and its kin resolve
    // to the file that stdout is open on. If either call fails the result is false, so a file that
    // does not exist yet never matches.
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

// Order: parse, load the working catalogue, resolve and add the devices, build, write, then print
// the summary. Every failure after parsing returns kExitFailure (1), and only after its messages
// are on standard error.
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

    // The parser skips arguments[0], "crvuctl build", as the program name.
    if (!parser.parse(arguments)) return UsageError(command, parser.errorText());
    if (parser.isSet(help)) {
        QString text = parser.helpText();
        // Qt's first line would name "crvuctl build" with its own layout; it is replaced by a
        // fixed usage line.
        text.replace(0, text.indexOf('\n'), "Usage: " + command + " [-o FILE] DEVICE...");
        PrintOut(text);
        return kExitSuccess;
    }
    const QStringList wanted = parser.positionalArguments();
    if (wanted.isEmpty()) return UsageError(command, "no DEVICE given");
    const QString outputPath = parser.value(output);
    // The default applies only when -o is absent, so "-o ''" arrives here empty and is refused.
    if (outputPath.isEmpty()) return UsageError(command, "the output FILE is empty");

    StderrUi ui;
    // On a null result the loading messages have already been shown through ui.
    const std::unique_ptr<crvu::CatalogueState> state = LoadWorkingCatalogue(ui);
    if (!state) return kExitFailure;
    // On failure, BuildDeviceImage has already printed the reason, ending with "nothing written".
    const std::optional<crvu::BuiltImage> image = BuildDeviceImage(command, wanted, *state, ui, "nothing written");
    if (!image) return kExitFailure;

    const bool toStandardOutput = outputPath == kStandardOutput;
    // /dev/stdout and its kin: the summary must not end up inside the image.
    const bool standardOutputByName = !toStandardOutput && SameFile(outputPath, STDOUT_FILENO);
    try {
        if (toStandardOutput) {
            // With "-", the image text is written straight to descriptor 1.
            crvu::WriteToDescriptor(STDOUT_FILENO, image->lines.text(), "standard output");
        } else {
            // The path is passed as the local 8-bit encoding of its bytes, as stat above receives
            // it.
            crvu::WriteTextFile(QFile::encodeName(outputPath).toStdString(), image->lines.text());
        }
    } catch (const crvu::OutputFileError& e) {
        ui.showError(e.what());
        return kExitFailure;
    }
    // Standard output then holds the image and nothing else.
    if (toStandardOutput || standardOutputByName) return kExitSuccess;
    const crvu::Configuration& configuration = state->configuration;
    // The configuration holds the devices BuildDeviceImage added. With two devices using three
    // slots, this prints "KV550M.hex: N lines, 2 devices in 3 of M file slots", where M is
    // kMaxDeviceFiles; a count of 1 drops the "s".
    PrintOut(outputPath + QStringLiteral(": %1 lines, %2 device%3 in %4 of %5 file slots\n")
                              .arg(image->lines.size())
                              .arg(configuration.count)
                              .arg(configuration.count == 1 ? "" : "s")
                              .arg(configuration.usedSlots)
                              .arg(crvu::kMaxDeviceFiles));
    return kExitSuccess;
}

}  // namespace crvuctl
