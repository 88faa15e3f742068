/*
 * Turns the simulator's command line into SimOptions with getopt_long: each recognised option is
 * checked and written into the unit or line settings, and the first bad value ends parsing with a
 * usage error and its message. Numbers go through ParseNumber, which takes only plain decimal
 * digits within a range, and ParsePair adds an optional ":COUNT". Parsing stops at the first
 * argument that is not an option, which is then refused; --help returns at once. HelpText holds
 * the usage text.
 */
#include "tools/kv550sim/SimOptions.h"

#include <getopt.h>

#include <cerrno>
#include <cstdlib>
#include <limits>

namespace crvu::sim {
namespace {

enum LongOnly {
    // Values from 1000 up lie clear of every character getopt_long can return, so long-only
    // options never collide with 'v', 'h' or '?'.
    kDir = 1000, kPort, kReport, kReportCrLf, kEndLine, kOkAnswer, kErrAnswer, kAnswerEnd, kDelay, kBaud,
    kErrOn, kSilentOn, kHangUpAfter, kReconnect, kNoise, kSeed, kRearm, kSaveImage,
};

// The all-null entry ends the table, as getopt_long requires.
const option kOptions[] = {
    {"dir", required_argument, nullptr, kDir},
    {"port", required_argument, nullptr, kPort},
    {"report", required_argument, nullptr, kReport},
    {"report-crlf", no_argument, nullptr, kReportCrLf},
    {"end-line", required_argument, nullptr, kEndLine},
    {"ok-answer", required_argument, nullptr, kOkAnswer},
    {"err-answer", required_argument, nullptr, kErrAnswer},
    {"answer-end", required_argument, nullptr, kAnswerEnd},
    {"delay", required_argument, nullptr, kDelay},
    {"baud", required_argument, nullptr, kBaud},
    {"err-on", required_argument, nullptr, kErrOn},
    {"silent-on", required_argument, nullptr, kSilentOn},
    {"hangup-after", required_argument, nullptr, kHangUpAfter},
    {"reconnect", required_argument, nullptr, kReconnect},
    {"noise", required_argument, nullptr, kNoise},
    {"seed", required_argument, nullptr, kSeed},
    {"rearm-faults", no_argument, nullptr, kRearm},
    {"save-image", required_argument, nullptr, kSaveImage},
    {"verbose", no_argument, nullptr, 'v'},
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

// A decimal number in [low, high], the whole text.
bool ParseNumber(const std::string& text, unsigned long low, unsigned long high, unsigned long& value) {
    // A leading digit is required, which refuses "-1", "+5" and " 5" that strtoul would otherwise
    // take; a minus sign would even wrap to a huge value.
    if (text.empty() || text[0] < '0' || text[0] > '9') return false;
    // errno is cleared first so that ERANGE from this conversion can be told apart.
    errno = 0;
    char* end = nullptr;
    value = std::strtoul(text.c_str(), &end, 10);
    // *end must be the NUL, so "12ms" is refused; the range is checked after the conversion.
    return errno == 0 && *end == '\0' && value >= low && value <= high;
}

// N or N:COUNT, COUNT 1 when not given.
bool ParsePair(const std::string& text, unsigned long firstLow, unsigned long secondLow, unsigned long& first,
               unsigned long& second) {
    constexpr unsigned long kMax = 10'000'000;
    // Without a colon, substr with npos takes the whole text and second keeps its default of 1.
    auto colon = text.find(':');
    second = 1;
    if (!ParseNumber(text.substr(0, colon), firstLow, kMax, first)) return false;
    // Examples: "5:2" gives 5 and 2, "5" gives 5 and 1, while "5:" and "5:2:3" fail because the
    // part after the colon is empty or not all digits. Both parts are capped at ten million.
    return colon == std::string::npos || ParseNumber(text.substr(colon + 1), secondLow, kMax, second);
}

bool ParsePort(std::string text, int& port) {
    // "COM3", "com3" and "3" all give 3; "COM" alone is too short to be stripped and then fails as
    // a number.
    if (text.size() > 3 && (text[0] == 'C' || text[0] == 'c') && (text[1] == 'O' || text[1] == 'o') &&
        (text[2] == 'M' || text[2] == 'm'))
        text.erase(0, 3);
    unsigned long value = 0;
    // Only 1 to 50, so "COM0" and "COM51" are refused.
    if (!ParseNumber(text, 1, 50, value)) return false;
    port = static_cast<int>(value);
    return true;
}

}  // namespace

ParsedCommandLine ParseCommandLine(const std::vector<std::string>& arguments) {
    ParsedCommandLine parsed;
    SimOptions& o = parsed.options;
    // getopt_long wants non-const char pointers, so the arguments are copied into strings whose
    // buffers it can use; copies and name must outlive argv.
    std::vector<std::string> copies(arguments);
    std::vector<char*> argv;
    std::string name = "kv550sim";
    argv.push_back(name.data());
    for (auto& a : copies) argv.push_back(a.data());
    // The null entry closes argv as in a real main; the count passed leaves it out.
    argv.push_back(nullptr);

    // Returns a copy of parsed, so on error the caller gets the options read so far together with
    // the error.
    auto fail = [&](std::string error) {
        parsed.outcome = ParsedCommandLine::Outcome::UsageError;
        parsed.error = std::move(error);
        return parsed;
    };

    // With the GNU library, optind 0 also resets getopt's internal state, so the function can run
    // more than once in one process.
    optind = 0;  // getopt keeps its place between calls: start afresh
    // Silences getopt's own messages; errors are reported only through parsed.error.
    opterr = 0;
    int c;
    // The leading '+' makes getopt_long stop at the first non-option argument instead of
    // reordering argv.
    while ((c = getopt_long(static_cast<int>(argv.size() - 1), argv.data(), "+vh", kOptions, nullptr)) != -1) {
        // Options without an argument leave optarg null, so value is then empty.
        const std::string value = optarg ? optarg : "";
        unsigned long n = 0, m = 0;
        switch (c) {
        // Help returns at once: options after it are not checked, but an invalid one before it has
        // already failed.
        case 'h': parsed.outcome = ParsedCommandLine::Outcome::Help; return parsed;
        case 'v': o.verbose = true; break;
        case kDir:
            if (value.empty()) return fail("--dir needs a folder");
            o.dir = value;
            break;
        case kPort:
            if (!ParsePort(value, o.port)) return fail("--port wants COM1 to COM50, not \"" + value + "\"");
            break;
        case kReport: o.reportFile = value; break;
        case kReportCrLf: o.unit.reportLineEnd = "\r\n"; break;
        case kEndLine:
            // The end line is sent followed by reportLineEnd, so a CR inside it would end it early
            // on the wire.
            if (value.find('\r') != std::string::npos) return fail("--end-line cannot hold a CR");
            o.unit.endLine = value;
            break;
        case kOkAnswer: o.unit.okAnswer = value; break;
        case kErrAnswer: o.unit.errAnswer = value; break;
        case kAnswerEnd:
            // "none" restores the UnitSettings default, an empty answerEnd.
            if (value == "none") o.unit.answerEnd.clear();
            else if (value == "cr") o.unit.answerEnd = "\r";
            else if (value == "crlf") o.unit.answerEnd = "\r\n";
            else return fail("--answer-end wants none, cr or crlf, not \"" + value + "\"");
            break;
        case kDelay:
            // At most 3,600,000 ms, one hour.
            if (!ParseNumber(value, 0, 3'600'000, n)) return fail("--delay wants milliseconds, not \"" + value + "\"");
            o.line.replyDelay = std::chrono::milliseconds(n);
            break;
        case kBaud:
            // 0 keeps the line unpaced, as LineSettings does by default.
            if (!ParseNumber(value, 0, 10'000'000, n)) return fail("--baud wants a line speed, not \"" + value + "\"");
            o.line.baud = static_cast<unsigned>(n);
            break;
        case kErrOn:
        case kSilentOn:
            // The text number may be 0, the command, and the times must be at least 1; "--err-on
            // 5:2" adds the rule {5, 2}.
            if (!ParsePair(value, 0, 1, n, m))
                return fail(std::string(c == kErrOn ? "--err-on" : "--silent-on") + " wants TEXT or TEXT:TIMES, not \"" +
                            value + "\"");
            (c == kErrOn ? o.unit.errFaults : o.unit.silentFaults)
                .push_back({static_cast<unsigned>(n), static_cast<unsigned>(m)});
            break;
        case kHangUpAfter:
            if (!ParsePair(value, 0, 1, n, m)) return fail("--hangup-after wants LINES or LINES:TIMES, not \"" + value + "\"");
            // A later --hangup-after replaces an earlier one; times is at least 1 here, so the
            // never-hang-up value 0 holds only when the option is absent.
            o.unit.hangUp = {static_cast<unsigned>(n), static_cast<unsigned>(m)};
            break;
        case kReconnect:
            if (!ParseNumber(value, 0, 3'600'000, n)) return fail("--reconnect wants milliseconds, not \"" + value + "\"");
            o.reconnectAfter = std::chrono::milliseconds(n);
            break;
        case kNoise:
            // Both BYTES and EVERY must be at least 1, and BYTES at most 4096.
            if (!ParsePair(value, 1, 1, n, m) || n > 4096) return fail("--noise wants BYTES or BYTES:EVERY, not \"" + value + "\"");
            o.unit.noiseBytes = static_cast<unsigned>(n);
            o.unit.noiseEvery = static_cast<unsigned>(m);
            break;
        case kSeed:
            // unsigned long holds at least 32 bits, so the whole seed range fits before the cast.
            if (!ParseNumber(value, 0, std::numeric_limits<std::uint32_t>::max(), n))
                return fail("--seed wants a number, not \"" + value + "\"");
            o.unit.noiseSeed = static_cast<std::uint32_t>(n);
            break;
        case kRearm: o.unit.rearmFaultsEachExchange = true; break;
        case kSaveImage:
            if (value.empty()) return fail("--save-image needs a file name");
            o.saveImage = value;
            break;
        case ':': return fail("option " + std::string(argv[optind - 1]) + " needs a value");
        default: {
            // A long option is named by its word; a short one may stand in a cluster (-vx).
            std::string word = argv[optind - 1];
            // Example: "--colour=red" is shown as "--colour"; for a short option the letter comes
            // from optopt.
            std::string shown = word.rfind("--", 0) == 0 ? word.substr(0, word.find('='))
                                                        : std::string("-") + static_cast<char>(optopt);
            return fail("unknown option " + shown);
        }
        }
    }
    // After the loop optind is the first argument getopt_long did not take, so a stray word such
    // as "extra" stops parsing and is refused here.
    if (optind < static_cast<int>(argv.size() - 1)) return fail("unexpected argument \"" + std::string(argv[optind]) + "\"");
    return parsed;
}

// The unit defaults this text names (end line "~", answers "OK" and "ERR", no answer end, seed 1,
// no delay, no pacing) match the initial values of UnitSettings and LineSettings.
std::string HelpText() {
    return R"(Usage: kv550sim [OPTION]...
A simulated KV550/M test unit on a pseudo-terminal. It links the terminal as
Ports/COMn in a folder, where Corvel Unit Interface and crvuctl look for ports,
and answers as the unit does until it is stopped with Ctrl+C (SIGINT) or SIGTERM;
then it removes its link. Use it to rehearse without a unit, and in tests.

When ready it prints one line to standard output, for example
  kv550sim: COM1 -> /dev/pts/3 (Ports/COM1)
and it prints what it received (images, reports, faults) to standard error.

The exchanges it answers:
  programming  "D" + the image length (6 or more upper-case hexadecimal digits,
               every line counted with CR LF) + CR is answered "OK"; then each
               image line + CR is answered "OK" until the announced length is
               reached. A line that would go past the length is answered "ERR".
               A new command after an end-of-file record (:00000001FF) ends an
               image that fell short of its length; it is kept and a warning given.
  report       "U" + CR is answered by the first report line + CR; each "OK" + CR
               by the next line; after the last line comes "~" + CR, and the
               unit then takes the final "OK" + CR.
Texts are numbered within an exchange: 0 is the "D" or "U" command, N is image
line N when programming, and the acknowledgement of report line N in a report
(the final acknowledgement is the number of lines + 1). A text refused or
ignored by a fault keeps its number when the tool sends it again.

Port:
  --dir DIR           an existing folder to hold Ports/ (default: the current
                      folder); Ports/ is made if missing, a stale link replaced,
                      a file that is not a symbolic link never
  --port COMn         port name, COM1 to COM50 (default COM1)
  -v, --verbose       log every text in and out to standard error

Report and image:
  --report FILE       serve the lines of FILE (line ends LF, CR LF or CR; other
                      bytes are sent as they stand); a built-in sample otherwise
  --report-crlf       end every report line with CR LF instead of CR
  --end-line TEXT     the line that ends a report (default "~")
  --save-image FILE   write every image received whole to FILE, lines ended by
                      CR LF, replacing the file

Answers and timing:
  --ok-answer TEXT    the word that accepts (default "OK"; try "ok" or "Ok")
  --err-answer TEXT   the word that refuses (default "ERR")
  --answer-end END    none, cr or crlf after every accept or refusal (default none)
  --delay MS          wait MS milliseconds before every answer (default 0)
  --baud N            simulate a line of N baud, 10 bits a byte: what is sent is
                      paced and what is received takes its wire time (default 0,
                      no pacing)

Faults (may be given several times; a rule is spent after TIMES uses):
  --err-on N[:TIMES]      answer "ERR" to text N, TIMES times (default 1)
  --silent-on N[:TIMES]   ignore text N (no answer, nothing kept), TIMES times
  --hangup-after N[:TIMES]
                          hang up when text N + 1 arrives, that is after N image
                          lines accepted or N report lines acknowledged (the
                          terminal is closed: the tool's port sees a hang-up);
                          without --reconnect the program then ends
  --reconnect MS          after a hang-up come back after MS milliseconds on a
                          new pseudo-terminal under the same link (and print the
                          ready line again); the link is gone meanwhile, as an
                          unplugged adapter's device is
  --rearm-faults          every exchange starts with the fault counts afresh
  --noise BYTES[:EVERY]   send BYTES bytes of line noise (control bytes other than
                          CR, and bytes from 0x80) before every EVERY-th answer
  --seed N                seed of the noise (default 1)

  -h, --help          show this help and end

Examples:
  kv550sim                               COM1 in the current folder
  kv550sim --dir ~/kv550 --port COM3 --baud 19200 --save-image got.hex
  kv550sim --report last-test.txt --delay 200
  kv550sim --err-on 5:2 --silent-on 9:2  two refusals of line 5, two time-outs on 9
  kv550sim --hangup-after 100 --reconnect 3000   unplugged mid-image, back in 3 s

Exit status: 0 when stopped cleanly (or after a hang-up without --reconnect),
1 when the terminal or the link cannot be made or a file cannot be read or
written, 2 for a wrong command line.
)";
}

}  // namespace crvu::sim
