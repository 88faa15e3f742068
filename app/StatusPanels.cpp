/*
 * A status bar of three sunken, plain-text labels placed by hand. On every resize StatusBar1Resize
 * gives the last two labels fixed widths and the first one what is left. Panel indices outside 0
 * to 2 are ignored.
 */
#include "app/StatusPanels.h"

#include <QLabel>

#include <algorithm>

namespace crvu::app {
namespace {

constexpr int kPanel1Width = 150;
constexpr int kPanel2Width = 50;

}  // namespace

TStatusPanels::TStatusPanels(QWidget* parent) : QWidget(parent) {
    for (int i = 0; i < kPanelCount; ++i) {
        auto* label = new QLabel(this);
        label->setObjectName(QStringLiteral("StatusPanel%1").arg(i));
        label->setFrameStyle(QFrame::Panel | QFrame::Sunken);
        label->setIndent(2);
        label->setTextFormat(Qt::PlainText);
        // Only panel 2 is centred; the others are left-aligned.
        label->setAlignment(Qt::AlignVCenter | (i == 2 ? Qt::AlignHCenter : Qt::AlignLeft));
        panels_[static_cast<std::size_t>(i)] = label;
    }
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

void TStatusPanels::setPanelText(int panel, const QString& text) {
    // An index outside 0 to kPanelCount - 1 is ignored; panelText and panelWidth give empty and 0
    // for it.
    if (panel >= 0 && panel < kPanelCount) panels_[static_cast<std::size_t>(panel)]->setText(text);
}

QString TStatusPanels::panelText(int panel) const {
    if (panel < 0 || panel >= kPanelCount) return {};
    return panels_[static_cast<std::size_t>(panel)]->text();
}

int TStatusPanels::panelWidth(int panel) const {
    if (panel < 0 || panel >= kPanelCount) return 0;
    return panels_[static_cast<std::size_t>(panel)]->width();
}

QSize TStatusPanels::sizeHint() const {
    // One text line plus 6 pixels for the sunken frames. The width is that of the two fixed
    // panels.
    return {kPanel1Width + kPanel2Width, fontMetrics().height() + 6};
}

// A width of 0 lets the window shrink the bar freely.
QSize TStatusPanels::minimumSizeHint() const { return {0, sizeHint().height()}; }

void TStatusPanels::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    StatusBar1Resize();
}

void TStatusPanels::StatusBar1Resize() {
    // Example: at a width of 500 the panels get 300, 150 and 50. At 150 they get 0, 150 and 50,
    // and the last panel lies past the right edge.
    const int widths[kPanelCount] = {std::max(width() - kPanel1Width - kPanel2Width, 0), kPanel1Width,
                                     kPanel2Width};
    int x = 0;
    for (int i = 0; i < kPanelCount; ++i) {
        panels_[static_cast<std::size_t>(i)]->setGeometry(x, 0, widths[i], height());
        x += widths[i];
    }
}

}  // namespace crvu::app
