#pragma once
// Printing the report: plain lines, no header, footer or page number, in a fixed-pitch
// font of 11 points, 10 points from the left and top edges of the printable area, one
// line every 11 points. Lengths are points (1/72 inch) whatever the printer's resolution.
#include <string>
#include <vector>

class QPrinter;

namespace crvu::app {

struct ReportLinePlace {
    int page = 0;     // 0-based
    double y = 0;     // points from the top of the printable area (the line's top)
};

inline constexpr double kReportMarginPt = 10;
inline constexpr double kReportLinePitchPt = 11;

// Where each of count lines goes on pages pageHeight points high: y = 10, 21, 32, ...; a
// new page starts after the line whose next position reaches pageHeight - 21.
std::vector<ReportLinePlace> LayOutReport(std::size_t count, double pageHeight);

// Prints the lines as one job (a job with no page drawn for no lines). Throws
// std::runtime_error when the printer cannot start.
void PrintReport(QPrinter& printer, const std::vector<std::string>& lines);

}  // namespace crvu::app
