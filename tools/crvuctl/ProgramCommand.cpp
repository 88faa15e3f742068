// crvuctl program: writes an executable image into the KV550/M, as the desktop tool's
// "From configuration" and "From saved file..." do: the same image, the same exchange
// over the same port, the same messages and the same SIO.LOG.
#include <filesystem>
#include <optional>

#include <QCommandLineParser>
#include <QFile>

#include "crvuctl/Command.h"
#include "crvuctl/DeviceImage.h"
#include "crvuctl/ExchangeSession.h"
#include "hex/TextLines.h"
#include "link/ProgrammingOutcome.h"

namespace crvuctl {
namespace {

// The text is passed through fromLatin1, so it must stay plain Latin-1.
const char* const kDescription =
    "Writes an executable image into the KV550/M over the serial line, line by line, each line\n"
    "acknowledged by the unit, as the desktop tool's \"Program KV550/M\" does.\n"
    "\n"
    "The image is built from the DEVICEs named, as 'crvuctl build' builds it (same catalogue, same\n"
    "rules, same checks), or read from a saved image FILE (--file). The port is the first available\n"
    "of COM1 to COM49, as the desktop tool finds it, unless --port names one; a device or a simulated\n"
    "unit (kv550sim) linked as Ports/COMn in the working folder counts as port COMn. The line settings\n"
    "come from Device\\devices.xml; with --file and no catalogue the port keeps its defaults.\n"
    "\n"
    "Progress goes to standard error: a bar with the lines sent, the bytes, the rate and the time\n"
    "left on a terminal, a few plain lines otherwise. The tool's messages follow as 'error: TEXT' or\n"
    "'info: TEXT'. Each text is sent at most three times; a unit that does not answer fails after\n"
    "about 9 seconds. The dispatch log of the exchange is written to SIO.LOG in the working folder.\n"
    "Ctrl+C stops the exchange, closes the port and writes the log.\n"
    "\n"
    "Examples:\n"
    "  crvuctl program 1 3                       build the image of devices 1 and 3 and write it\n"
    "  crvuctl program --port COM3 \"MP 2000\"     the same by name, on COM3\n"
    "  crvuctl program --file KV550M.hex         a saved image\n"
    "  kv550sim --dir /tmp/rehearsal & crvuctl -C /tmp/rehearsal program --file image.hex\n"
    "\n"
    "Exit status: 0 the unit is programmed, 1 it is not (the messages say why), 2 usage error.";

}  // namespace

int RunProgram(const QStringList& arguments) {
    const QString command = arguments.value(0);
    QCommandLineParser parser;
    parser.setApplicationDescription(QString::fromLatin1(kDescription));
    const QCommandLineOption help({"h", "help"}, "Show this help.");
    parser.addOption(help);
    // PortOptions adds --port and the system-root option to the parser; portError checks the port
    // value after parsing.
    const ExchangeSession::PortOptions portOptions;
    portOptions.addTo(parser);
    const QCommandLineOption file({"f", "file"}, "Write the saved image FILE instead of building one.", "FILE");
    parser.addOption(file);
    parser.addPositionalArgument("DEVICE", "A catalogue device: its position or its name.", "[DEVICE...]");

    if (!parser.parse(arguments)) return UsageError(command, parser.errorText());
    if (parser.isSet(help)) {
        QString text = parser.helpText();
        text.replace(0, text.indexOf('\n'), "Usage: " + command + " [--port COMn] (--file FILE | DEVICE...)");
        PrintOut(text);
        return kExitSuccess;
    }
    const QStringList wanted = parser.positionalArguments();
    const bool fromFile = parser.isSet(file);
    // Exactly one image source is allowed: either a file or devices, never both and never neither.
    if (fromFile && !wanted.isEmpty()) return UsageError(command, "give either --file FILE or DEVICEs, not both");
    if (!fromFile && wanted.isEmpty()) return UsageError(command, "no DEVICE and no --file FILE given");
    if (const QString error = portOptions.portError(parser); !error.isEmpty()) return UsageError(command, error);
    const QString portName = parser.value(portOptions.port);

    StderrUi ui;
    // The session exists before the catalogue is read, so that loading can write the line settings
    // into session.link().
    ExchangeSession session(command, ui, parser.value(portOptions.systemRoot));
    crvu::TextLines image;
    QString source;
    if (fromFile) {
        source = parser.value(file);
        // The catalogue only brings the line settings here: without one the port keeps its own.
        if (std::filesystem::exists("Device/devices.xml")) LoadWorkingCatalogue(ui, &session.link());
        try {
            // encodeName turns the path into the file system's encoding. Any read error stops
            // before the port is opened.
            image.appendFile(QFile::encodeName(source).toStdString());
        } catch (const std::exception& e) {
            ui.showError(e.what());
            return Failure(command, "nothing was sent");
        }
    } else {
        const std::unique_ptr<crvu::CatalogueState> state = LoadWorkingCatalogue(ui, &session.link());
        // Without a catalogue no image can be built, so the command fails with status 1.
        if (!state) return kExitFailure;
        // BuildDeviceImage reports its own failures, ending them with "nothing was sent".
        std::optional<crvu::BuiltImage> built = BuildDeviceImage(command, wanted, *state, ui, "nothing was sent");
        if (!built) return kExitFailure;
        image = std::move(built->lines);
    }

    ExchangeSession::Job job;
    job.what = "Programming";
    // Both lambdas capture by reference; image and source are locals that live until session.run
    // returns. show moves the image out, so it works only on its first call.
    job.show = [&](crvu::UnitExchange& exchange) {
        if (fromFile) exchange.showForProgrammingFile(std::move(image), QFile::encodeName(source).toStdString());
        else exchange.showForProgramming(std::move(image));
    };
    // Any outcome message from the result is shown, and the status is success either way.
    job.succeeded = [&](const crvu::UnitExchange& exchange) {
        if (const std::optional<crvu::UiMessage> message = crvu::ProgrammingOutcomeMessage(exchange.result()))
            crvu::ShowMessage(ui, *message);
        return kExitSuccess;
    };
    return session.run(portName, job);
}

}  // namespace crvuctl
