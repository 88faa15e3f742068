/*
 * Holds the command table that main searches by name and lists in its help, in the order given
 * here, together with the output helpers every command uses; each write is converted to UTF-8 and
 * flushed at once, so standard output and standard error keep their relative order.
 */
#include <cstdio>

#include "crvuctl/Command.h"

namespace crvuctl {

int RunInfo(const QStringList& arguments);
int RunBuild(const QStringList& arguments);
int RunPorts(const QStringList& arguments);
int RunProgram(const QStringList& arguments);
int RunReport(const QStringList& arguments);

namespace {

const Command kCommands[] = {
    {"info", "Show the device catalogue of the working directory", RunInfo},
    {"build", "Build the executable image of a configuration and save it", RunBuild},
    {"program", "Write an image (built from devices, or a saved file) into the KV550/M", RunProgram},
    {"report", "Fetch the report of the unit's last test", RunReport},
    {"ports", "List the serial ports that can be chosen", RunPorts},
};

// The flush after each write keeps lines written to stdout and stderr in order even when both go
// to the same terminal or file.
void Write(std::FILE* stream, const QString& text) {
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), stream);
    std::fflush(stream);
}

}  // namespace

std::span<const Command> Commands() { return kCommands; }

void PrintOut(const QString& text) { Write(stdout, text); }
void PrintErr(const QString& text) { Write(stderr, text); }

// Returns kExitUsage (2) so a caller can write "return UsageError(...)".
int UsageError(const QString& command, const QString& text) {
    PrintErr(command + ": " + text + "\n" + "Try '" + command + " --help'.\n");
    return kExitUsage;
}

}  // namespace crvuctl
