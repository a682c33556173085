// The thumbnail strip: a horizontal row of square picture cells with an
// optional title under each, over a virtual document P·n + 10 wide (no widget
// of that size). A data source answers the items and hears of selection
// changes, double clicks and drag-reorders. GUI thread only; item pictures may
// change on any thread and repaint their cell alone.
#pragma once

#include <QAbstractScrollArea>
#include <QFontMetrics>
#include <QHash>
#include <QPixmap>
#include <QPointer>
#include <memory>
#include <optional>
#include <vector>

#include "dispatch/timer.h"
#include "settingsui/image_object.h"

namespace settingsui {

class Kelvo_CustomListView;

// A cell's title in `width` pixels: whole when it fits; else its page number
// (what follows the last "_" of a file name: the cells of one strip share the
// name before it, which the window shows in its own field); else elided in
// the middle.
QString FittedTitle(const QString& title, const QFontMetrics& metrics, int width);

// Every call is optional: the first two answer nullopt when the source does
// not implement them (no items, nothing drawn, no drag), the others do
// nothing by default.
class Kelvo_CustomListViewDataSource {
  public:
    virtual ~Kelvo_CustomListViewDataSource();
    virtual std::optional<int> numberOfItemsInListView(Kelvo_CustomListView*) { return std::nullopt; }
    virtual std::optional<std::shared_ptr<Kelvo_DftImageObject>> itemAtIndex(Kelvo_CustomListView*, int) {
        return std::nullopt;
    }
    virtual void cellWasDoubleClickedAtIndex(Kelvo_CustomListView*, int) {}
    // The answer is not used.
    virtual bool moveItemsAtIndexes(Kelvo_CustomListView*, const std::vector<int>&, int) { return false; }
    virtual void selectionDidChange(Kelvo_CustomListView*) {}
};

class Kelvo_CustomListView : public QAbstractScrollArea {
    Q_OBJECT
  public:
    static constexpr int kInitialLength = 148;
    static constexpr int kGap = 10;
    static constexpr int kAutoScrollMs = 250;

    explicit Kelvo_CustomListView(QWidget* parent = nullptr);
    ~Kelvo_CustomListView() override;

    int tag() const { return m_tag; }
    void setTag(int tag) { m_tag = tag; }
    // Governs keyboard focus only: clicks and drags work either way (this is
    // not QWidget's enabled state).
    bool enabled() const { return m_bIsEnable; }
    void setEnabled(bool on);
    void setDataSource(std::shared_ptr<Kelvo_CustomListViewDataSource> source);
    const std::shared_ptr<Kelvo_CustomListViewDataSource>& dataSource() const { return m_DataSource; }
    // Stored as it is, without a check, repaint or notification.
    int selectedItem() const { return m_nSrcItem; }
    void setSelectedItem(int index) { m_nSrcItem = index; }

    void setImageLength(int length) { m_nImageLength = length; }
    void setCanDragDrop(bool on) { m_bCanDragImage = on; }
    void setHasString(bool on) { m_bHasString = on; }
    // Recomputes L and the document from the height; call after configuring.
    void UpdateItem();
    void SelectItem(int index);
    int ItemsCount() const;

    // Geometry in viewport coordinates of the unscrolled document (y-down).
    int imageLength() const { return m_nImageLength; }
    int pitch() const { return m_nImageLength + kGap; }
    int titleHeight() const { return m_bHasString ? 28 : 2; }
    int documentWidth() const;
    QRect squareRect(int index) const;
    QRect titleRect(int index) const;
    QRect gapRect(int index) const;
    // A picture of w × h fitted exactly into the square of `index` (the
    // square at the origin for a negative index).
    QRectF calcDrawingArea(QSizeF picture, int index) const;

    bool isDragging() const { return m_bIsDragging; }
    int dropPosition() const { return m_nDstItem; }
    int scrollOffset() const;
    // Paints one frame of the visible part (benchmarks and tests).
    void paintVisible(QPainter& painter, const QRect& exposed);

  protected:
    void paintEvent(QPaintEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;
    void mouseDoubleClickEvent(QMouseEvent* e) override;
    void scrollContentsBy(int dx, int dy) override;
    void focusInEvent(QFocusEvent* e) override;
    void focusOutEvent(QFocusEvent* e) override;
    bool eventFilter(QObject* watched, QEvent* e) override;

  private:
    struct CachedPicture {
        std::weak_ptr<Kelvo_DftImageObject> owner;
        uint64_t version = 0;
        int length = 0;
        qreal ratio = 0;
        QPixmap pixmap;
    };
    int squareTop() const;
    int documentX(int viewportX) const { return viewportX + scrollOffset(); }
    QRect toViewport(QRect r) const { return r.translated(-scrollOffset(), 0); }
    QRectF pictureRect(QSize picture, int index) const;
    const QPixmap& pictureOf(const std::shared_ptr<Kelvo_DftImageObject>& item, QRectF& where, int index);
    void startDrag();
    void dragging(QPoint viewportPos);
    void autoScrollTick();
    void endDrag(bool drop);
    void updateDropMarker(int old, int now);
    void updateDragPicture();
    void itemChanged(const void* item);
    std::shared_ptr<Kelvo_DftImageObject> itemAt(int index) const;

    int m_tag = 0;
    bool m_bIsEnable = true;
    std::shared_ptr<Kelvo_CustomListViewDataSource> m_DataSource;
    int m_nSrcItem = -1;
    int m_nImageLength = kInitialLength;
    int m_nDstItem = -1;
    bool m_bIsDragging = false;
    bool m_bCanDragImage = false;
    bool m_bHasString = false;
    dispatch::Timer m_timer;
    QPoint m_pressPos;
    bool m_pressed = false;
    bool m_doubleClick = false;
    QPoint m_lastPos;
    QPixmap m_dragPicture;
    QPoint m_dragHotSpot;
    QRect m_dragPictureRect;
    QHash<const void*, CachedPicture> m_cache;
    std::shared_ptr<ImageChangeLink> m_link;
};

}  // namespace settingsui
