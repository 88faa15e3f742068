#include "link/ReportDocument.h"

#include "core/AtomicFile.h"

namespace crvu {

void WriteReportFile(const std::string& path, const std::vector<std::string>& lines) {
    WriteTextLines(path, lines);
}

std::vector<std::vector<PrintedLine>> LayoutReportPages(std::size_t lineCount, double pageHeight) {
    const double bottomLimit = pageHeight - kReportLinePitchPoints - kReportMarginPoints;
    std::vector<std::vector<PrintedLine>> pages(1);
    double y = kReportMarginPoints;
    for (std::size_t i = 0; i < lineCount; ++i) {
        // A new page only for a line that is there to go on it: a page break after the
        // last line would print a blank sheet.
        if (y >= bottomLimit && !pages.back().empty()) {
            pages.emplace_back();
            y = kReportMarginPoints;
        }
        pages.back().push_back({i, kReportMarginPoints, y});
        y += kReportLinePitchPoints;
    }
    return pages;
}

}  // namespace crvu
