// crvuctl report: fetches the report of the unit's last test, as the desktop tool's
// "Get Report" does, and prints it or saves it as the desktop tool saves it (CR LF).
#include <filesystem>

#include <QCommandLineParser>
#include <QFile>

#include "core/AtomicFile.h"
#include "crvuctl/Command.h"
#include "crvuctl/DeviceImage.h"
#include "crvuctl/ExchangeSession.h"
#include "link/ReportDocument.h"

namespace crvuctl {
namespace {

// The text is passed through fromLatin1, so it must stay plain Latin-1.
const char* const kDescription =
    "Fetches the report of the last test that the KV550/M ran, as the desktop tool's \"Get Report\"\n"
    "does, and prints its lines to standard output, or writes them to FILE with CR LF line ends\n"
    "(replaced through a temporary file, never left half written). Only printable characters are\n"
    "kept, as the desktop tool keeps them.\n"
    "\n"
    "The port is the first available of COM1 to COM49, as the desktop tool finds it, unless --port\n"
    "names one; a device or a simulated unit (kv550sim) linked as Ports/COMn in the working folder\n"
    "counts as port COMn. The line settings come from Device\\devices.xml when there is one.\n"
    "Progress and the tool's messages go to standard error; the dispatch log of the exchange is\n"
    "written to SIO.LOG in the working folder. Ctrl+C stops the transfer, closes the port and\n"
    "writes the log; nothing is printed or written then.\n"
    "\n"
    "Examples:\n"
    "  crvuctl report                     print the report\n"
    "  crvuctl report --port COM2 -o Report.txt\n"
    "\n"
    "Exit status: 0 the report was received (and written), 1 it was not, 2 usage error.";

}  // namespace

int RunReport(const QStringList& arguments) {
    const QString command = arguments.value(0);
    QCommandLineParser parser;
    parser.setApplicationDescription(QString::fromLatin1(kDescription));
    const QCommandLineOption help({"h", "help"}, "Show this help.");
    parser.addOption(help);
    const ExchangeSession::PortOptions portOptions;
    portOptions.addTo(parser);
    const QCommandLineOption output({"o", "output"}, "Write the report to FILE instead of standard output.", "FILE");
    parser.addOption(output);

    if (!parser.parse(arguments)) return UsageError(command, parser.errorText());
    if (parser.isSet(help)) {
        QString text = parser.helpText();
        text.replace(0, text.indexOf('\n'), "Usage: " + command + " [--port COMn] [-o FILE]");
        PrintOut(text);
        return kExitSuccess;
    }
    if (!parser.positionalArguments().isEmpty())
        return UsageError(command, "unexpected argument '" + parser.positionalArguments().first() + "'");
    if (const QString error = portOptions.portError(parser); !error.isEmpty()) return UsageError(command, error);
    const QString portName = parser.value(portOptions.port);
    const QString outputPath = parser.value(output);
    // An explicit empty -o is rejected, because an empty outputPath is what selects standard
    // output below.
    if (parser.isSet(output) && outputPath.isEmpty()) return UsageError(command, "the output FILE is empty");

    StderrUi ui;
    // The session exists before the catalogue is read, so that loading can write the line settings
    // into session.link().
    ExchangeSession session(command, ui, parser.value(portOptions.systemRoot));
    // The catalogue only brings the line settings here: without one the port keeps its own.
    if (std::filesystem::exists("Device/devices.xml")) LoadWorkingCatalogue(ui, &session.link());

    ExchangeSession::Job job;
    job.what = "Receiving the report";
    job.show = [](crvu::UnitExchange& exchange) { exchange.showForReport(); };
    job.succeeded = [&](const crvu::UnitExchange& exchange) {
        const std::vector<std::string>& lines = exchange.report();
        // The status line and line count go to standard error, keeping standard output for the
        // report alone. For example, "(1 line)" or "(12 lines)".
        PrintErr(QString::fromStdString(exchange.view().status) + QStringLiteral(" (%1 line%2)\n")
                                                                      .arg(lines.size())
                                                                      .arg(lines.size() == 1 ? "" : "s"));
        // Standard output gets LF line ends; only the file written by WriteReportFile gets CR LF.
        if (outputPath.isEmpty()) {
            // Stored lines hold only 0x20 to 0x7F: Latin-1 is their exact text.
            QString text;
            for (const std::string& line : lines)
                text += QString::fromLatin1(line.data(), static_cast<qsizetype>(line.size())) + "\n";
            PrintOut(text);
            return kExitSuccess;
        }
        try {
            // A failed write is shown as an error and gives status 1, even though the report
            // itself was received.
            crvu::WriteReportFile(QFile::encodeName(outputPath).toStdString(), lines);
        } catch (const std::exception& e) {
            ui.showError(e.what());
            return kExitFailure;
        }
        return kExitSuccess;
    };
    // The exit status comes from the session: from succeeded when the exchange completes,
    // otherwise from the session's own failure handling.
    return session.run(portName, job);
}

}  // namespace crvuctl
