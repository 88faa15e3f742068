#pragma once
// The two views of the "Device Selection" page. They only show and forward:
// drags, drops and keys go to the handlers that their owner installs.
#include <QTreeWidget>

#include <functional>

namespace crvu::app {

// The catalogue tree: a drag starts on any node and carries nothing but the
// fact that it comes from this tree; the drop side asks the tree's selection.
class TDeviceTreeView : public QTreeWidget {
    Q_OBJECT
public:
    explicit TDeviceTreeView(QWidget* parent = nullptr);

protected:
    void startDrag(Qt::DropActions supportedActions) override;
};

// The configuration list, in report view: a drag source for reordering and a
// drop target for both views.
class TConfigurationListView : public QTreeWidget {
    Q_OBJECT
public:
    explicit TConfigurationListView(QWidget* parent = nullptr);

    std::function<void()> onStartDrag;
    // Whether a drag from source may be dropped here.
    std::function<bool(QObject* source)> onDragOver;
    // y: vertical position of the drop point in the list's rows area.
    std::function<void(QObject* source, int y)> onDragDrop;
    std::function<void(int key)> onKeyDown;
    std::function<void()> onResize;

    // The width the names of the first column need.
    int nameColumnWidthHint() const { return sizeHintForColumn(0); }

protected:
    void startDrag(Qt::DropActions supportedActions) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    bool acceptDrag(QDropEvent* event);
};

}  // namespace crvu::app
