/*
 * Prints report lines page by page. The painter is scaled so that one unit is one point, letting
 * the positions from LayoutReportPages, which are in points, be drawn as they are.
 */
#include "app/ReportPrinting.h"

#include <QFontDatabase>
#include <QPainter>
#include <QPrinter>

#include <stdexcept>

#include "app/Fonts.h"
#include "link/ReportDocument.h"

namespace crvu::app {

namespace {
QFont PrintFont() {
    QFont font = FixedPitchFont();
    // In the painter's units, which are points: 11 units high.
    font.setPixelSize(static_cast<int>(kReportFontPoints));
    return font;
}
}  // namespace

void PrintReport(QPrinter& printer, const std::vector<std::string>& lines) {
    QPainter painter;
    if (!painter.begin(&printer)) throw std::runtime_error("The printer cannot start printing the report.");
    // Draw in points: the layout's units, readable on any printer.
    const double scale = printer.resolution() / 72.0;
    painter.scale(scale, scale);
    painter.setFont(PrintFont());
    // The printable height in points, the unit the layout works in.
    const double pageHeight = printer.pageLayout().paintRect(QPageLayout::Point).height();
    const QFontMetricsF metrics(painter.font());
    bool first = true;
    for (const std::vector<PrintedLine>& page : LayoutReportPages(lines.size(), pageHeight)) {
        // A new page is started before each page but the first, so no blank page leads the job.
        if (!first) printer.newPage();
        first = false;
        for (const PrintedLine& placed : page) {
            const std::string& line = lines[placed.line];
            // placed.y is the line's top; drawText takes a baseline, so the font's ascent is
            // added. Each byte becomes one character through Latin-1.
            painter.drawText(QPointF(placed.x, placed.y + metrics.ascent()),
                             QString::fromLatin1(line.data(), static_cast<qsizetype>(line.size())));
        }
    }
    painter.end();
}

}  // namespace crvu::app
