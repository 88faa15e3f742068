#pragma once
// The main window's status bar: three text panels side by side. Panel 0 takes
// the bar's width less 200 pixels, panel 1 150 and panel 2 50, on every resize.
#include <QWidget>

#include <array>

class QLabel;

namespace crvu::app {

class TStatusPanels : public QWidget {
    Q_OBJECT
public:
    static constexpr int kPanelCount = 3;

    explicit TStatusPanels(QWidget* parent = nullptr);

    void setPanelText(int panel, const QString& text);
    QString panelText(int panel) const;
    int panelWidth(int panel) const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void StatusBar1Resize();

    std::array<QLabel*, kPanelCount> panels_{};
};

}  // namespace crvu::app
