#pragma once
// kv550sim's command line, parsed into settings without touching any file or device.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tools/kv550sim/Kv550Unit.h"
#include "tools/kv550sim/SimLine.h"

namespace crvu::sim {

struct SimOptions {
    std::filesystem::path dir = ".";  // the folder whose Ports/ gets the link
    int port = 1;                     // COM number, 1 to 50
    std::optional<std::filesystem::path> reportFile;  // the built-in sample otherwise
    std::optional<std::filesystem::path> saveImage;
    UnitSettings unit;                // report lines are filled in from reportFile later
    LineSettings line;
    std::optional<std::chrono::milliseconds> reconnectAfter;  // after a hang-up
    bool verbose = false;
};

struct ParsedCommandLine {
    enum class Outcome { Run, Help, UsageError } outcome = Outcome::Run;
    SimOptions options;
    std::string error;  // for UsageError: what was wrong, without the program's name
};

ParsedCommandLine ParseCommandLine(const std::vector<std::string>& arguments);

// The --help text.
std::string HelpText();

}  // namespace crvu::sim
