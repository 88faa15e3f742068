#pragma once
// The unit's report as a document: saved as a text file and laid out on printed pages.
// The report is its lines of printable characters, as the report transfer stores them.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace crvu {

// The save dialog's proposal: the name "Report", the suffix added when none is typed,
// and the two filters (the second matches every file).
inline constexpr std::string_view kReportFileName = "Report";
inline constexpr std::string_view kReportFileSuffix = "txt";
inline constexpr std::string_view kReportFileFilters[] = {"Text files (*.txt)", "All files (*)"};

// Writes the lines, each followed by CR LF, replacing path atomically; no lines make an
// empty file. Throws OutputFileError and then leaves the file as it was.
void WriteReportFile(const std::string& path, const std::vector<std::string>& lines);

// Printed pages, in points (1/72 inch) from the top left corner of the printable area:
// a fixed-pitch font of 11 points, each line at x = 10 with its top at y = 10, 21, 32, ...
// (a pitch of 11). After a line whose successor would start at or below the page height
// less 21 (one line and a bottom margin of 10), the next line goes on a new page. Lines
// are not wrapped: what passes the right edge is cut there.
inline constexpr double kReportFontPoints = 11;
inline constexpr double kReportMarginPoints = 10;
inline constexpr double kReportLinePitchPoints = 11;

struct PrintedLine {
    std::size_t line;  // index into the report's lines
    double x;          // left edge
    double y;          // top of the line's cell (a painter adds the font's ascent for the baseline)
    bool operator==(const PrintedLine&) const = default;
};

// The pages of a report of lineCount lines on pages pageHeight points high. Every page
// holds at least one line, however short the page; a report of no lines gives one empty
// page (a print job that draws nothing); no page is left empty after the last line.
std::vector<std::vector<PrintedLine>> LayoutReportPages(std::size_t lineCount, double pageHeight);

}  // namespace crvu
