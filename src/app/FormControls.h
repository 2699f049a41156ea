#pragma once
// The main window's own controls: the entry list (a view over the entry
// table), the picture preview that scrolls or fits, and the status line.
#include <QAbstractListModel>
#include <QAbstractScrollArea>
#include <QImage>
#include <QListView>
#include <QWidget>

#include "archive/MasArchive.h"
#include "platform/Bitmap.h"

class QLabel;
class QStatusBar;

// The entry list is a view over the entry table, one row per entry.
class EntryListModel : public QAbstractListModel {
    Q_OBJECT
public:
    explicit EntryListModel(const kd::TMasEntryTable* entries, QObject* parent = nullptr)
        : QAbstractListModel(parent), entries_(entries), rows_(0) {}
    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    // Shows the first `rows` entries of the table (0 empties the list).
    void showRows(int rows);

private:
    const kd::TMasEntryTable* entries_;
    int rows_;
};

// The entry list. While it has lines exactly one of them is selected, and
// the user's every change of the selected line (mouse, drag, keys, typing),
// or a left click on the line already selected, raises Click once. A left
// press on a line that is dragged out of the list raises DragOut with the
// line pressed, whichever lines the pointer crossed on its way out.
class TListBox : public QListView {
    Q_OBJECT
public:
    explicit TListBox(QWidget* parent = nullptr);
    // The selected line, -1 when none.
    int ItemIndex() const;
    // Selects a line from code (raises no Click); -1 selects none.
    void SetItemIndex(int index);

signals:
    void Click();
    void DragOut(int row);

protected:
    // A line whose name is cut off shows it whole in a tooltip.
    bool viewportEvent(QEvent* event) override;
    QItemSelectionModel::SelectionFlags selectionCommand(const QModelIndex& index,
                                                         const QEvent* event = nullptr) const override;
    void selectionChanged(const QItemSelection& selected, const QItemSelection& deselected) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;

private:
    bool fromCode_ = false;
    // The line under a left press, until its release or until it leaves the list.
    QPersistentModelIndex dragFrom_;
    // The line under a left press whose selection did not change (yet).
    QPersistentModelIndex pressedSelected_;
};

// The preview: its picture unscaled and centred. A picture larger than the
// area can be scrolled (scroll bars, the wheel, dragging with the mouse), or
// is shown scaled down to fit when FitLarge is on. Only what is drawn is
// scaled: picture() stays the entry's own pixels.
class TImage : public QAbstractScrollArea {
    Q_OBJECT
public:
    explicit TImage(QWidget* parent = nullptr);
    void setPicture(const kd::TBitmap& bitmap);
    void clearPicture();
    bool hasPicture() const { return hasPicture_; }
    const kd::TBitmap& picture() const { return picture_; }
    bool Transparent() const { return transparent_; }
    void setTransparent(bool on);
    bool FitLarge() const { return fitLarge_; }
    void setFitLarge(bool on);
    // What is drawn now at the picture's own size, transparency applied.
    const QImage& shownImage() const { return shown_; }
    // Where the picture is drawn in the viewport, and at what size.
    QRect pictureRect() const;
    // The picture as drawn now: scaled down when it is fitted.
    QImage drawnImage() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    // What a picture looks like drawn, transparency applied.
    QImage shownFor(const kd::TBitmap& bitmap) const;
    void refresh();
    // Scroll ranges and the cursor for the picture and the area's size.
    void updateScrolling();
    // The area with no scroll bar shown.
    QSize wholeArea() const;
    bool fitted() const;
    bool scrollable() const;

    kd::TBitmap picture_;
    QImage shown_;
    // The last scaled-down picture, kept while the size stays.
    mutable QImage scaled_;
    bool hasPicture_ = false;
    bool transparent_ = false;
    bool fitLarge_ = false;
    // A drag with the left button: where it began, and the scroll values then.
    bool dragging_ = false;
    QPoint dragFrom_;
    QPoint scrollFrom_;
};

// One simple text over the full width, no size grip.
class TStatusBar : public QWidget {
    Q_OBJECT
public:
    explicit TStatusBar(QWidget* parent = nullptr);
    QString SimpleText() const;
    void setSimpleText(const QString& text);

private:
    QStatusBar* bar_;
    QLabel* label_;
};
