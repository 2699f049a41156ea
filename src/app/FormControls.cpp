// The main window's own controls: the entry list, the preview and the
// status line (see FormControls.h).
#include "app/FormControls.h"

#include <QEvent>
#include <QHelpEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QScopedValueRollback>
#include <QScrollBar>
#include <QStatusBar>
#include <QStyle>
#include <QToolTip>
#include <QVBoxLayout>

#include "app/BitmapImage.h"
#include "app/QtText.h"

// ---- EntryListModel ------------------------------------------------------------

int EntryListModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : rows_;
}

QVariant EntryListModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= rows_)
        return {};
    if (role == Qt::DisplayRole)
        return kd::DecodeCp1252((*entries_)[static_cast<size_t>(index.row())].Name);
    if (role == Qt::SizeHintRole)
        return QSize(0, 13);
    return {};
}

void EntryListModel::showRows(int rows)
{
    beginResetModel();
    rows_ = rows;
    endResetModel();
}

// ---- TListBox ------------------------------------------------------------------

TListBox::TListBox(QWidget* parent) : QListView(parent)
{
    setSelectionMode(QAbstractItemView::SingleSelection);
}

QItemSelectionModel::SelectionFlags TListBox::selectionCommand(const QModelIndex& index, const QEvent* event) const
{
    // A line is only ever replaced by another: a click below the lines, a
    // Ctrl+click or Ctrl+Space never leaves the list without one, and the
    // Ctrl+arrows move it like the plain arrows.
    if (!index.isValid() || (event && event->type() == QEvent::MouseButtonRelease))
        return QItemSelectionModel::NoUpdate;
    return QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows;
}

void TListBox::selectionChanged(const QItemSelection& selected, const QItemSelection& deselected)
{
    QListView::selectionChanged(selected, deselected);
    if (selected.isEmpty())
        return;
    // The press now selected another line: its release is no second click.
    pressedSelected_ = QPersistentModelIndex();
    if (!fromCode_)
        emit Click();
}

void TListBox::mousePressEvent(QMouseEvent* event)
{
    QModelIndex at = indexAt(event->position().toPoint());
    dragFrom_ = event->button() == Qt::LeftButton && at.isValid() ? QPersistentModelIndex(at) : QPersistentModelIndex();
    pressedSelected_ = event->button() == Qt::LeftButton && at.isValid() && selectionModel()->isSelected(at)
                           ? QPersistentModelIndex(at)
                           : QPersistentModelIndex();
    QListView::mousePressEvent(event);
}

void TListBox::mouseReleaseEvent(QMouseEvent* event)
{
    dragFrom_ = QPersistentModelIndex();
    QPersistentModelIndex pressed = pressedSelected_;
    pressedSelected_ = QPersistentModelIndex();
    QListView::mouseReleaseEvent(event);
    // A click on the selected line selects it again.
    if (event->button() == Qt::LeftButton && pressed.isValid() &&
        indexAt(event->position().toPoint()) == QModelIndex(pressed) && selectionModel()->isSelected(pressed))
        emit Click();
}

void TListBox::mouseMoveEvent(QMouseEvent* event)
{
    // Out of the list with the button held: the line pressed goes along as
    // a file, even when a diagonal move crossed other lines on its way out.
    // The list does not see this move, and the release ends the drag; inside
    // the list a drag over the lines selects as it always did.
    if (dragFrom_.isValid() && (event->buttons() & Qt::LeftButton) &&
        !viewport()->rect().contains(event->position().toPoint())) {
        const int row = dragFrom_.row();
        dragFrom_ = QPersistentModelIndex();
        emit DragOut(row);
        return;
    }
    QListView::mouseMoveEvent(event);
}

bool TListBox::viewportEvent(QEvent* event)
{
    if (event->type() == QEvent::ToolTip) {
        // Measured only when the pointer rests on a line, so a list of a
        // million names costs nothing more to scroll.
        auto* help = static_cast<QHelpEvent*>(event);
        const QModelIndex at = indexAt(help->pos());
        if (at.isValid()) {
            const QString name = at.data(Qt::DisplayRole).toString();
            // The text's margins as the item drawing leaves them on each side.
            const int margin = style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, this) + 1;
            const int room = viewport()->width() - visualRect(at).x() - 2 * margin;
            if (viewport()->fontMetrics().horizontalAdvance(name) > room) {
                QToolTip::showText(help->globalPos(), name, viewport(), visualRect(at));
                return true;
            }
        }
        QToolTip::hideText();
        event->ignore();
        return true;
    }
    return QListView::viewportEvent(event);
}

int TListBox::ItemIndex() const
{
    const QModelIndexList selected = selectionModel()->selectedIndexes();
    return selected.isEmpty() ? -1 : selected.first().row();
}

void TListBox::SetItemIndex(int index)
{
    QScopedValueRollback<bool> quiet(fromCode_, true);
    if (index < 0) {
        selectionModel()->clear();
        return;
    }
    // The current line (the focus frame, where the arrow keys start) goes with it.
    selectionModel()->setCurrentIndex(model()->index(index, 0),
                                      QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

// ---- TImage ----------------------------------------------------------------------

TImage::TImage(QWidget* parent) : QAbstractScrollArea(parent)
{
    setFrameStyle(QFrame::NoFrame);
    // Behind a transparent pixel or around a small picture: the panel's face, not a field's white.
    viewport()->setBackgroundRole(QPalette::Window);
    viewport()->setAutoFillBackground(false);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
}

void TImage::setPicture(const kd::TBitmap& bitmap)
{
    // The image drawn is made first, so a failure leaves the old picture whole.
    QImage shown = shownFor(bitmap);
    picture_ = bitmap;
    hasPicture_ = true;
    shown_ = shown;
    scaled_ = QImage();
    // A new picture is seen from its middle, as the unscrolled preview always showed it.
    updateScrolling();
    horizontalScrollBar()->setValue(horizontalScrollBar()->maximum() / 2);
    verticalScrollBar()->setValue(verticalScrollBar()->maximum() / 2);
    viewport()->update();
}

void TImage::clearPicture()
{
    picture_ = kd::TBitmap();
    hasPicture_ = false;
    refresh();
}

void TImage::setTransparent(bool on)
{
    // The image drawn is made first, so a failure changes nothing.
    bool was = transparent_;
    transparent_ = on;
    try {
        refresh();
    } catch (...) {
        transparent_ = was;
        throw;
    }
}

void TImage::setFitLarge(bool on)
{
    fitLarge_ = on;
    scaled_ = QImage();
    updateScrolling();
    viewport()->update();
}

QImage TImage::shownFor(const kd::TBitmap& bitmap) const
{
    if (!bitmap.HasPixels())
        return QImage();
    return transparent_ ? kd::ToTransparentQImage(bitmap) : kd::ToQImage(bitmap);
}

void TImage::refresh()
{
    shown_ = hasPicture_ ? shownFor(picture_) : QImage();
    scaled_ = QImage();
    updateScrolling();
    viewport()->update();
}

QSize TImage::wholeArea() const
{
    return contentsRect().size();
}

bool TImage::fitted() const
{
    if (!fitLarge_ || shown_.isNull())
        return false;
    const QSize room = wholeArea();
    return shown_.width() > room.width() || shown_.height() > room.height();
}

bool TImage::scrollable() const
{
    return horizontalScrollBar()->maximum() > 0 || verticalScrollBar()->maximum() > 0;
}

void TImage::updateScrolling()
{
    // The bars take room from the area, which may call for the other bar.
    // They are switched here rather than left to Qt, which shows them only
    // once the event loop runs again.
    QSize content = (shown_.isNull() || fitted()) ? QSize(0, 0) : shown_.size();
    QSize room = wholeArea();
    const int barHeight = horizontalScrollBar()->sizeHint().height();
    const int barWidth = verticalScrollBar()->sizeHint().width();
    bool across = content.width() > room.width();
    if (across)
        room.rheight() -= barHeight;
    bool down = content.height() > room.height();
    if (down) {
        room.rwidth() -= barWidth;
        if (!across && content.width() > room.width()) {
            across = true;
            room.rheight() -= barHeight;
        }
    }
    horizontalScrollBar()->setRange(0, std::max(0, content.width() - room.width()));
    horizontalScrollBar()->setPageStep(std::max(1, room.width()));
    horizontalScrollBar()->setSingleStep(16);
    verticalScrollBar()->setRange(0, std::max(0, content.height() - room.height()));
    verticalScrollBar()->setPageStep(std::max(1, room.height()));
    verticalScrollBar()->setSingleStep(16);
    setHorizontalScrollBarPolicy(across ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(down ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
    if (!dragging_)
        viewport()->setCursor(scrollable() ? Qt::OpenHandCursor : Qt::ArrowCursor);
}

QRect TImage::pictureRect() const
{
    if (shown_.isNull())
        return {};
    const QSize area = viewport()->size();
    QSize size = shown_.size();
    if (fitted())
        size = size.scaled(area, Qt::KeepAspectRatio).expandedTo(QSize(1, 1));
    // Centred where it fits; scrolled where it does not.
    const int x = size.width() <= area.width() ? (area.width() - size.width()) / 2 : -horizontalScrollBar()->value();
    const int y = size.height() <= area.height() ? (area.height() - size.height()) / 2 : -verticalScrollBar()->value();
    return QRect(QPoint(x, y), size);
}

QImage TImage::drawnImage() const
{
    if (!fitted())
        return shown_;
    const QSize size = pictureRect().size();
    if (scaled_.size() != size)
        // Averaged down keeping the proportions; the alpha channel goes along.
        scaled_ = shown_.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    return scaled_;
}

void TImage::paintEvent(QPaintEvent*)
{
    if (shown_.isNull())
        return;
    QPainter p(viewport());
    p.drawImage(pictureRect().topLeft(), drawnImage());
}

void TImage::resizeEvent(QResizeEvent* event)
{
    QAbstractScrollArea::resizeEvent(event);
    updateScrolling();
}

void TImage::scrollContentsBy(int, int)
{
    viewport()->update();
}

void TImage::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton && scrollable()) {
        dragging_ = true;
        dragFrom_ = event->position().toPoint();
        scrollFrom_ = QPoint(horizontalScrollBar()->value(), verticalScrollBar()->value());
        viewport()->setCursor(Qt::ClosedHandCursor);
        event->accept();
        return;
    }
    QAbstractScrollArea::mousePressEvent(event);
}

void TImage::mouseMoveEvent(QMouseEvent* event)
{
    if (dragging_) {
        // The picture follows the pointer.
        const QPoint moved = event->position().toPoint() - dragFrom_;
        horizontalScrollBar()->setValue(scrollFrom_.x() - moved.x());
        verticalScrollBar()->setValue(scrollFrom_.y() - moved.y());
        event->accept();
        return;
    }
    QAbstractScrollArea::mouseMoveEvent(event);
}

void TImage::mouseReleaseEvent(QMouseEvent* event)
{
    if (dragging_ && event->button() == Qt::LeftButton) {
        dragging_ = false;
        updateScrolling();
        event->accept();
        return;
    }
    QAbstractScrollArea::mouseReleaseEvent(event);
}

// ---- TStatusBar ------------------------------------------------------------------

TStatusBar::TStatusBar(QWidget* parent) : QWidget(parent)
{
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    bar_ = new QStatusBar(this);
    bar_->setSizeGripEnabled(false);
    label_ = new QLabel(bar_);
    label_->setObjectName(QStringLiteral("SimpleText"));
    bar_->addWidget(label_, 1);
    layout->addWidget(bar_);
}

QString TStatusBar::SimpleText() const
{
    return label_->text();
}

void TStatusBar::setSimpleText(const QString& text)
{
    label_->setText(text);
}

