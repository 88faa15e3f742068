/*
 * Splits a report file's bytes into lines and supplies a built-in report for runs without a file,
 * both as lines without their line ends, as UnitSettings::reportLines holds them.
 */
#include "tools/kv550sim/Report.h"

namespace crvu::sim {

std::vector<std::string> SplitReportLines(std::string_view bytes) {
    std::vector<std::string> lines;
    std::string line;
    bool open = false;  // something since the last line end
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        char c = bytes[i];
        if (c == '\r' || c == '\n') {
            lines.push_back(std::move(line));
            line.clear();
            open = false;
            // A CR followed at once by LF is one line end, while LF then CR counts as two.
            // Example: "A\r\nB\n" gives "A" and "B", but "A\n\r" gives "A" and "".
            if (c == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
            continue;
        }
        line.push_back(c);
        open = true;
    }
    // Text after the last line end becomes a final line; empty input gives no lines, and "\n"
    // alone gives one empty line.
    if (open) lines.push_back(std::move(line));
    return lines;
}

// Each empty string is a blank line that is still sent with its line end and needs its own OK.
std::vector<std::string> SampleReport() {
    return {
        "KV550/M TEST REPORT",
        "Unit serial number   550-04127        Firmware 3.12",
        "Test date            28/11/2026 14:32",
        "Device               Selectra EL-1600 LSIG electronic",
        "Breaker              frame 1600 A, In 1250 A, 50 Hz",
        "Operator             J. Marlow",
        "",
        "Protection  Setting     Injected   Limits (s)        Trip (s)  Result",
        "L  long     I1 1.00 In  3.0 I1     8.10 - 12.00      9.84      PASS",
        "S  short    I2 6.0 In   1.5 I2     0.085 - 0.140     0.112     PASS",
        "I  instant  I3 10 In    1.2 I3     < 0.050           0.031     PASS",
        "G  earth    I4 0.20 In  1.5 I4     0.340 - 0.520     0.455     PASS",
        "",
        "Trip coil   continuity OK, 24.1 V",
        "Self test   no fault stored",
        "",
        "RESULT      PASSED (4 of 4 protections within limits)",
    };
}

}  // namespace crvu::sim
