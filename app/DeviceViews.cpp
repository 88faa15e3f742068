/*
 * Defines the two views of the device selection page as QTreeWidget subclasses. Both start drags
 * through StartItemDrag, which attaches an empty payload of a private MIME type and the current
 * item's icon; the tree offers only copy, and the list offers only move. The configuration list
 * passes drag-over, drop, key and resize events to std::function hooks set by its owner. It
 * accepts a drop only when onDragOver approves the source, and then uses move for its own rows and
 * copy for anything else.
 */
#include "app/DeviceViews.h"

#include <QDrag>
#include <QDropEvent>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMimeData>

namespace crvu::app {
namespace {

// The drag carries no data: each side knows its source widget.
const QString kTreeDragFormat = QStringLiteral("application/x-crvu-device-node");
const QString kListDragFormat = QStringLiteral("application/x-crvu-configuration-row");

void StartItemDrag(QAbstractItemView* source, QTreeWidgetItem* item, const QString& format,
                   Qt::DropAction action) {
    // With no current item there is nothing to show, so no drag starts.
    if (item == nullptr) return;
    auto* mime = new QMimeData;
    mime->setData(format, QByteArray());
    auto* drag = new QDrag(source);  // Qt deletes it when the drag ends
    drag->setMimeData(mime);
    const QIcon icon = item->icon(0);
    // The drag shows the item's icon at the view's icon size. An item without an icon is dragged
    // with Qt's default cursor.
    if (!icon.isNull()) drag->setPixmap(icon.pixmap(source->iconSize()));
    // exec blocks until the drop or cancel. The only action offered is also the default one.
    drag->exec(action, action);
}

}  // namespace

TDeviceTreeView::TDeviceTreeView(QWidget* parent) : QTreeWidget(parent) {
    setHeaderHidden(true);
    // The tree has one column and a hidden header, so the single column is stretched to the view's
    // width.
    setColumnCount(1);
    // Names longer than the tree is wide end in an ellipsis; the item's tooltip holds the
    // whole name.
    header()->setStretchLastSection(true);
    // Without a horizontal scroll bar, long names are shortened at the right end instead of making
    // the view scrollable.
    setTextElideMode(Qt::ElideRight);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setDragEnabled(true);
    setDragDropMode(QAbstractItemView::DragOnly);
    setIconSize(QSize(16, 16));
}

void TDeviceTreeView::startDrag(Qt::DropActions) {
    // The actions Qt offers are ignored: the tree's drags are always copies of the current item.
    StartItemDrag(this, currentItem(), kTreeDragFormat, Qt::CopyAction);
}

TConfigurationListView::TConfigurationListView(QWidget* parent) : QTreeWidget(parent) {
    setRootIsDecorated(false);
    setItemsExpandable(false);
    setUniformRowHeights(true);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setDragEnabled(true);
    setAcceptDrops(true);
    setDragDropMode(QAbstractItemView::DragDrop);
    setDropIndicatorShown(false);
    setIconSize(QSize(16, 16));
    setColumnCount(2);
    setHeaderLabels({QStringLiteral("Device"), QStringLiteral("Software version")});
    setContextMenuPolicy(Qt::CustomContextMenu);
    header()->setStretchLastSection(false);
    header()->setSectionsMovable(false);
    header()->resizeSection(0, 150);
    header()->resizeSection(1, 150);
}

void TConfigurationListView::startDrag(Qt::DropActions) {
    // The hook runs before exec, which blocks until the drop, so the owner can note where the drag
    // started before its drop handler runs.
    if (onStartDrag) onStartDrag();
    StartItemDrag(this, currentItem(), kListDragFormat, Qt::MoveAction);
}

bool TConfigurationListView::acceptDrag(QDropEvent* event) {
    if (onDragOver && onDragOver(event->source())) {
        // Rows dragged within the list move, while nodes from the tree are copied into it.
        event->setDropAction(event->source() == this ? Qt::MoveAction : Qt::CopyAction);
        event->accept();
        return true;
    }
    // When no hook is set or it refuses the source, the event is ignored, and the cursor shows
    // that no drop is possible.
    event->ignore();
    return false;
}

void TConfigurationListView::dragEnterEvent(QDragEnterEvent* event) { acceptDrag(event); }

void TConfigurationListView::dragMoveEvent(QDragMoveEvent* event) { acceptDrag(event); }

void TConfigurationListView::dropEvent(QDropEvent* event) {
    // acceptDrag is asked again at the drop, so a source refused at that moment never reaches
    // onDragDrop. The y position is in the rows area's coordinates, below the header.
    if (acceptDrag(event) && onDragDrop) onDragDrop(event->source(), event->position().toPoint().y());
}

void TConfigurationListView::keyPressEvent(QKeyEvent* event) {
    if (onKeyDown) onKeyDown(event->key());
    // The hook sees every key first. Delete is then consumed, so the base class never acts on it;
    // all other keys go on to normal navigation.
    if (event->key() == Qt::Key_Delete) {
        event->accept();
        return;
    }
    QTreeWidget::keyPressEvent(event);
}

void TConfigurationListView::resizeEvent(QResizeEvent* event) {
    // The base class handles the resize first, so the hook reads the list's new width when it lays
    // out its columns.
    QTreeWidget::resizeEvent(event);
    if (onResize) onResize();
}

}  // namespace crvu::app
