// crvuctl: the command-line companion of the desktop tool. Runs in a working
// directory that holds Device/devices.xml and Files/, like the desktop tool.
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>

#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "crvuctl/Command.h"

using namespace crvuctl;

namespace {

// Builds the commands part of the help text. leftJustified pads each name to 10 columns without
// cutting it, so "info" gets six spaces and the summaries line up; a name longer than 10 would
// push its summary right.
QString CommandList() {
    QString text = "\nCommands:\n";
    for (const Command& command : Commands()) {
        text += "  " + QString(command.name).leftJustified(10) + command.summary + "\n";
    }
    text +=
        "\nRun 'crvuctl COMMAND --help' for the options of a command.\n"
        "Exit status: 0 success, 1 failure, 2 usage error.\n";
    return text;
}

}  // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName("crvuctl");
    QCoreApplication::setApplicationVersion(CRVU_VERSION);

    QCommandLineParser parser;
    parser.setApplicationDescription("Corvel Unit Interface on the command line.");
    parser.addPositionalArgument("command", "The command to run (see below).", "COMMAND [ARGS...]");
    const QCommandLineOption help({"h", "help"}, "Show this help.");
    parser.addOption(help);
    const QCommandLineOption version = parser.addVersionOption();
    const QCommandLineOption directory(
        {"C", "directory"}, "Work in FOLDER (it holds Device/devices.xml, Files/ and Ports/) instead of the current one.",
        "FOLDER");
    parser.addOption(directory);
    // Everything after the command belongs to the command.
    parser.setOptionsAfterPositionalArgumentsMode(QCommandLineParser::ParseAsPositionalArguments);

    // A parse failure (an unknown option before the command) is a usage error, exit 2.
    if (!parser.parse(QCoreApplication::arguments())) return UsageError("crvuctl", parser.errorText());
    if (parser.isSet(help)) {
        QString text = parser.helpText();
        // Replaces Qt's own first line, which is built from the executable's path, with a fixed
        // usage line; the text from the first newline on stays.
        text.replace(0, text.indexOf('\n'), "Usage: crvuctl [options] COMMAND [ARGS...]");
        PrintOut(text + CommandList());
        return kExitSuccess;
    }
    if (parser.isSet(version)) {
        PrintOut("crvuctl " + QCoreApplication::applicationVersion() + "\n");
        return kExitSuccess;
    }
    QStringList arguments = parser.positionalArguments();
    // With options after the command parsed as positionals, the command name is the first
    // positional.
    if (arguments.isEmpty()) return UsageError("crvuctl", "no command given");
    // The directory is changed before the command runs, so every relative path a command uses,
    // such as build's -o FILE, resolves against FOLDER.
    if (parser.isSet(directory)) {
        const QString folder = parser.value(directory);
        if (::chdir(QFile::encodeName(folder).constData()) != 0) {
            PrintErr("error: cannot work in \"" + folder + "\": " + QString::fromLocal8Bit(std::strerror(errno)) + "\n");
            return kExitFailure;
        }
    }

    const QString name = arguments.takeFirst();
    for (const Command& command : Commands()) {
        if (name == command.name) {
            // QCommandLineParser::parse skips arguments[0] as the program name, so the command's
            // parser sees only its own arguments. For example, "crvuctl build 3 -o x.hex" runs
            // RunBuild with ("crvuctl build", "3", "-o", "x.hex").
            arguments.prepend("crvuctl " + name);
            return command.run(arguments);
        }
    }
    // A name matching no table entry is a usage error, exit 2.
    return UsageError("crvuctl", "unknown command '" + name + "'");
}
