/*
 * Paints every picture of the program with QPainter at run time. MakeImageList builds nine icons:
 * index 0 is the catalogue root and indexes 1 to 8 are device modules in distinct colours. Each
 * icon holds a 16-pixel and a 32-pixel pixmap, so QIcon can pick the sharper one.
 * DrawProgramPicture paints the unit on an 85 by 55 design grid stretched to any size. The About
 * box uses that picture directly, and ProgramIcon centres it vertically on 16, 32 and 64 pixel
 * squares for the window icon.
 */
#include "app/DeviceIcons.h"

#include <QFont>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

#include <cmath>

namespace crvu::app {
namespace {

// Body colours of the device icons 1..8, far enough apart to tell at 16 pixels.
constexpr QRgb kDeviceColours[kImageListSize - 1] = {
    0x2f6fc4, 0x2e9d4f, 0xe08a1e, 0xc8372d, 0x7d4bb3, 0x1d9a9a, 0x8a5a32, 0x56677a,
};

// The catalogue root: the unit itself, a case with a lit display.
void DrawRootIcon(QPainter& p) {
    // Coordinates are on the 16-unit icon grid. The half-unit offsets put 1-pixel strokes on pixel
    // centres, so at scale 1 the outlines stay crisp instead of blurring across two pixels.
    p.setPen(QPen(QColor(0x30, 0x34, 0x3a), 1));
    p.setBrush(QColor(0x6b, 0x74, 0x80));
    p.drawRoundedRect(QRectF(1.5, 2.5, 13, 11), 2, 2);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x9c, 0xe0, 0x7a));
    p.drawRect(QRectF(3.5, 4.5, 9, 4));
    p.setBrush(QColor(0xf2, 0xf2, 0xf2));
    // Three keys sit at x 3.5, 7 and 10.5 under the display.
    for (int i = 0; i < 3; ++i) p.drawRect(QRectF(3.5 + i * 3.5, 10, 2, 2));
}

// A trip device: a coloured module with a breaker contact drawn open.
void DrawDeviceIcon(QPainter& p, QColor body) {
    // The vertical gradient spans the module from top to bottom, lighter at the top and darker at
    // the bottom, so the module looks raised.
    QLinearGradient shade(0, 1, 0, 15);
    shade.setColorAt(0, body.lighter(135));
    shade.setColorAt(1, body.darker(115));
    p.setPen(QPen(body.darker(170), 1));
    p.setBrush(shade);
    p.drawRoundedRect(QRectF(1.5, 1.5, 13, 13), 2.5, 2.5);

    p.setPen(QPen(Qt::white, 1.6, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(8, 3.5), QPointF(8, 6));    // line side
    p.drawLine(QPointF(8, 10), QPointF(8, 12.5));  // load side
    p.drawLine(QPointF(8, 10), QPointF(11, 6.2));  // the open contact
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    p.drawEllipse(QPointF(8, 10), 1.2, 1.2);
}

QPixmap DrawIcon(int index, qreal scale) {
    // At scale 2 the side is qRound(16 × 2) = 32. The painter is scaled by the same factor, so the
    // drawing on the 16-unit grid fills the larger pixmap.
    const int side = qRound(kImageListIconSize * scale);
    QPixmap pixmap(side, side);
    // A new QPixmap's contents are undefined, so it is cleared to transparent before painting;
    // otherwise the corners around the rounded shapes would show garbage.
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(scale, scale);
    if (index == 0) {
        DrawRootIcon(p);
    } else {
        // Icon indexes 1 to 8 use colour entries 0 to 7. The callers only pass indexes from
        // MakeImageList's loop, 0 to kImageListSize − 1.
        DrawDeviceIcon(p, QColor::fromRgb(kDeviceColours[index - 1]));
    }
    return pixmap;
}

}  // namespace

QList<QIcon> MakeImageList() {
    QList<QIcon> icons;
    for (int i = 0; i < kImageListSize; ++i) {
        QIcon icon;
        icon.addPixmap(DrawIcon(i, 1.0));
        // Both sizes go into one QIcon, and Qt chooses the pixmap that suits the size and pixel
        // ratio it is asked for.
        icon.addPixmap(DrawIcon(i, 2.0));  // for high-density screens
        icons.append(icon);
    }
    return icons;
}

QIcon ImageListIcon(const QList<QIcon>& imageList, int imageIndex) {
    // A negative index or one of 9 or more gives a null icon, so a catalogue entry with an unknown
    // imageIndex shows no icon instead of reading past the list.
    if (imageIndex < 0 || imageIndex >= imageList.size()) return {};
    return imageList.at(imageIndex);
}

QPixmap DrawProgramPicture(int width, int height) {
    QPixmap pixmap(width, height);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    // The scale is not uniform: at 85 by 55 it is 1 to 1, while ProgramIcon's 16 by 10 gives about
    // 0.188 across and 0.182 down, so the picture fills any rectangle it is given.
    p.setRenderHint(QPainter::TextAntialiasing);
    // Drawn on an 85 by 55 grid and stretched to the size asked for.
    p.scale(width / 85.0, height / 55.0);

    // Test lead leaving the case on the left.
    p.setPen(QPen(QColor(0x20, 0x20, 0x20), 2.2, Qt::SolidLine, Qt::RoundCap));
    // The lead starts at the case's left edge (x 12) and curves down to the bottom-left corner of
    // the grid.
    QPainterPath lead(QPointF(12, 40));
    lead.cubicTo(QPointF(4, 42), QPointF(2, 50), QPointF(8, 53));
    p.setBrush(Qt::NoBrush);
    p.drawPath(lead);

    // Case.
    QLinearGradient caseShade(0, 4, 0, 52);
    caseShade.setColorAt(0, QColor(0x4b, 0x5a, 0x6e));
    caseShade.setColorAt(1, QColor(0x26, 0x30, 0x3d));
    p.setPen(QPen(QColor(0x16, 0x1c, 0x24), 1));
    p.setBrush(caseShade);
    p.drawRoundedRect(QRectF(12.5, 3.5, 70, 48), 5, 5);

    // Display with the unit's name.
    p.setPen(QPen(QColor(0x10, 0x30, 0x10), 0.8));
    p.setBrush(QColor(0xa6, 0xd8, 0x7c));
    p.drawRoundedRect(QRectF(18.5, 8.5, 43, 18), 1.5, 1.5);
    QFont font;
    font.setFamily(QStringLiteral("DejaVu Sans"));
    font.setBold(true);
    font.setPixelSize(8);
    p.setFont(font);
    p.setPen(QColor(0x1d, 0x3a, 0x14));
    // The font's pixel size is in grid units, so the text shrinks and grows with the picture
    // together with its display.
    p.drawText(QRectF(18.5, 8.5, 43, 18), Qt::AlignCenter, QStringLiteral("KV550/M"));

    // Keypad.
    p.setPen(Qt::NoPen);
    for (int row = 0; row < 2; ++row) {
        for (int col = 0; col < 5; ++col) {
            // The fifth key of the top row is drawn red and all the others grey; keys are 8.6
            // units apart across and 8 units apart down.
            p.setBrush(col == 4 && row == 0 ? QColor(0xd8, 0x3b, 0x2e) : QColor(0xd9, 0xde, 0xe4));
            p.drawRoundedRect(QRectF(19 + col * 8.6, 32 + row * 8, 6, 5), 1.2, 1.2);
        }
    }

    // Status lamp and test socket on the right.
    p.setBrush(QColor(0x5c, 0xe0, 0x5a));
    p.drawEllipse(QPointF(72, 13), 2.6, 2.6);
    p.setBrush(QColor(0x12, 0x16, 0x1c));
    p.drawEllipse(QPointF(72, 36), 6, 6);
    p.setBrush(QColor(0xb8, 0x96, 0x3c));
    for (int i = 0; i < 4; ++i) {
        // The angles step by about a quarter turn starting at an eighth of a turn, so the four
        // pins sit diagonally at radius 3.2 around the socket's centre (72, 36).
        const qreal a = i * 1.5708 + 0.785;
        p.drawEllipse(QPointF(72 + 3.2 * std::cos(a), 36 + 3.2 * std::sin(a)), 0.9, 0.9);
    }
    return pixmap;
}

QIcon ProgramIcon() {
    QIcon icon;
    for (int side : {16, 32, 64}) {
        QPixmap square(side, side);
        square.fill(Qt::transparent);
        QPainter p(&square);
        // The height keeps the 85 to 55 ratio in integer arithmetic. For a side of 64 it is 64 ×
        // 55 / 85 = 41, placed (64 − 41) / 2 = 11 pixels down; a side of 16 gives 10 and 3, and a
        // side of 32 gives 20 and 6.
        const int height = side * 55 / 85;
        p.drawPixmap(0, (side - height) / 2, DrawProgramPicture(side, height));
        // Painting must end before the pixmap is copied into the icon; otherwise the painter would
        // still be active on it.
        p.end();
        icon.addPixmap(square);
    }
    return icon;
}

}  // namespace crvu::app
