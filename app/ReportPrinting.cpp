#include "app/ReportPrinting.h"

#include <QFontDatabase>
#include <QPainter>
#include <QPrinter>

#include <stdexcept>

namespace crvu::app {

std::vector<ReportLinePlace> LayOutReport(std::size_t count, double pageHeight) {
    std::vector<ReportLinePlace> places;
    places.reserve(count);
    int page = 0;
    double y = kReportMarginPt;
    for (std::size_t i = 0; i < count; ++i) {
        places.push_back({page, y});
        y += kReportLinePitchPt;
        if (y >= pageHeight - kReportLinePitchPt - kReportMarginPt) {
            ++page;
            y = kReportMarginPt;
        }
    }
    return places;
}

namespace {
QFont PrintFont() {
    const QString courier = QStringLiteral("Courier New");
    QFont font = QFontDatabase::hasFamily(courier) ? QFont(courier) : QFontDatabase::systemFont(QFontDatabase::FixedFont);
    // In the painter's units, which are points: 11 units high.
    font.setPixelSize(static_cast<int>(kReportLinePitchPt));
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
    const double pageHeight = printer.pageLayout().paintRect(QPageLayout::Point).height();
    const QFontMetricsF metrics(painter.font());
    int page = 0;
    const std::vector<ReportLinePlace> places = LayOutReport(lines.size(), pageHeight);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        while (places[i].page > page) {
            printer.newPage();
            ++page;
        }
        const std::string& line = lines[i];
        painter.drawText(QPointF(kReportMarginPt, places[i].y + metrics.ascent()),
                         QString::fromLatin1(line.data(), static_cast<qsizetype>(line.size())));
    }
    painter.end();
}

}  // namespace crvu::app
