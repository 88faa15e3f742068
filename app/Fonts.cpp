/*
 * Picks Courier New when the font database knows that family, otherwise the system's fixed font,
 * and sets either one to 9 points.
 */
#include "app/Fonts.h"

#include <QFontDatabase>

namespace crvu::app {

QFont FixedPitchFont() {
    const QString courier = QStringLiteral("Courier New");
    QFont font = QFontDatabase::hasFamily(courier) ? QFont(courier) : QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPointSize(9);
    return font;
}

}  // namespace crvu::app
