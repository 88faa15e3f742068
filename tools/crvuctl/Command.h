#pragma once
// The command table of crvuctl: each command lives in its own file in this folder
// and is listed once in Commands.cpp.
#include <span>

#include <QString>
#include <QStringList>

namespace crvuctl {

enum ExitCode : int {
    kExitSuccess = 0,
    kExitFailure = 1,
    kExitUsage = 2,
};

struct Command {
    const char* name;
    const char* summary;  // one line for `crvuctl --help`
    // arguments[0] is "crvuctl NAME" (what the command's help shows), then the
    // command's own arguments. Returns the process exit code.
    int (*run)(const QStringList& arguments);
};

std::span<const Command> Commands();

// Writes UTF-8 text to standard output or standard error, unbuffered by Qt.
void PrintOut(const QString& text);
void PrintErr(const QString& text);

// A usage error: "crvuctl NAME: text" and the hint to --help, on standard error.
int UsageError(const QString& command, const QString& text);

}  // namespace crvuctl
