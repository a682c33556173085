/*
 * Draws a horizontal strip of titled pictures and lets the user select, scroll and reorder them.
 * The data source supplies count and items, UpdateItem derives the square length from the height,
 * and the rectangles follow from it in document coordinates, which differ from viewport
 * coordinates by the scroll offset. Painting covers the exposed cells and takes scaled pictures
 * from a cache that notices about changed items bring up to date. A press selects, a move beyond
 * the drag distance starts a drag, a timer scrolls during it, and endDrag performs the move and
 * resets the drag state.
 */
#include "settingsui/thumbnail_strip.h"

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionFocusRect>
#include <algorithm>
#include <chrono>

#include "dispatch/runloop.h"

namespace settingsui {

Kelvo_CustomListViewDataSource::~Kelvo_CustomListViewDataSource() = default;

// Tries the full title, then the part after the last underscore, then a title shortened in the
// middle. "scan_0012" becomes "0012" where only that fits; "scan_" has nothing after the
// underscore and goes straight to the shortened form.
QString FittedTitle(const QString& title, const QFontMetrics& metrics, int width) {
    if (metrics.horizontalAdvance(title) <= width) return title;
    const qsizetype cut = title.lastIndexOf(QLatin1Char('_'));
    if (cut >= 0 && cut + 1 < title.size()) {
        const QString number = title.mid(cut + 1);
        if (metrics.horizontalAdvance(number) <= width) return number;
    }
    return metrics.elidedText(title, Qt::ElideMiddle, width);
}

Kelvo_CustomListView::Kelvo_CustomListView(QWidget* parent) : QAbstractScrollArea(parent) {
    setFrameShape(QFrame::StyledPanel);
    setFrameShadow(QFrame::Sunken);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setFocusPolicy(Qt::StrongFocus);
    viewport()->setAttribute(Qt::WA_OpaquePaintEvent, false);
    // Pictures that change on a loader's thread repaint their cell on this
    // thread; cut() in the destructor waits for a notice being posted.
    m_link = std::make_shared<ImageChangeLink>([this](const void* item) {
        // The queued call carries just the item's address. itemChanged compares it with the
        // current items and does not dereference it, so the notice may arrive after the item is
        // gone.
        QMetaObject::invokeMethod(
            this, [this, item] { itemChanged(item); }, Qt::QueuedConnection);
    });
}

Kelvo_CustomListView::~Kelvo_CustomListView() {
    // Cut first, so that no notice is posted to a strip whose members are already being torn down.
    m_link->cut();
    m_timer.cancel();
    if (m_bIsDragging) qApp->removeEventFilter(this);
}

// Changes the strip's own flag and its focus policy, not Qt's enabled state. Mouse events
// therefore still arrive and a click still selects, while the keyboard cannot reach a strip that
// takes no focus.
void Kelvo_CustomListView::setEnabled(bool on) {
    m_bIsEnable = on;
    setFocusPolicy(on ? Qt::StrongFocus : Qt::NoFocus);
    if (!on && hasFocus()) clearFocus();
    viewport()->update();
}

void Kelvo_CustomListView::setDataSource(std::shared_ptr<Kelvo_CustomListViewDataSource> source) {
    m_DataSource = std::move(source);
    // The cache is keyed by item addresses of the old source. The scroll range is not recomputed
    // here; it follows the new item count when UpdateItem runs.
    m_cache.clear();
    viewport()->update();
}

int Kelvo_CustomListView::ItemsCount() const {
    if (!m_DataSource) return 0;
    // A missing answer and a negative count both become 0, so loops up to ItemsCount() - 1 simply
    // do not run.
    return std::max(0, m_DataSource->numberOfItemsInListView(const_cast<Kelvo_CustomListView*>(this)).value_or(0));
}

// Gives null for a missing source, a missing answer and a null item alike; callers test the
// pointer before using it.
std::shared_ptr<Kelvo_DftImageObject> Kelvo_CustomListView::itemAt(int index) const {
    if (!m_DataSource) return nullptr;
    auto item = m_DataSource->itemAtIndex(const_cast<Kelvo_CustomListView*>(this), index);
    return item ? *item : nullptr;
}

int Kelvo_CustomListView::documentWidth() const { return pitch() * ItemsCount() + kGap; }
int Kelvo_CustomListView::scrollOffset() const { return horizontalScrollBar()->value(); }
// Squares stand directly on the title row at the bottom edge, and spare height stays above them. A
// viewport of 180 with titles of 26 and a length of 148 puts the top at 6.
int Kelvo_CustomListView::squareTop() const { return viewport()->height() - titleHeight() - m_nImageLength; }

QRect Kelvo_CustomListView::squareRect(int i) const {
    return {pitch() * i + kGap, squareTop(), m_nImageLength, m_nImageLength};
}
QRect Kelvo_CustomListView::titleRect(int i) const {
    return {pitch() * i + kGap, viewport()->height() - titleHeight(), m_nImageLength, titleHeight()};
}
QRect Kelvo_CustomListView::gapRect(int i) const {
    // The gap to the left of item i. With i equal to the item count it is the gap after the last
    // item, so it serves each valid drop position.
    return {pitch() * i, squareTop(), kGap, m_nImageLength + titleHeight()};
}

QRectF Kelvo_CustomListView::calcDrawingArea(QSizeF picture, int index) const {
    const double L = m_nImageLength;
    // The larger ratio decides, and small pictures are enlarged too. With L = 148 a 296 × 148
    // picture gives s = 2, a size of 148 × 74 and a top margin of 37. A negative index places the
    // square at the origin.
    const double s = std::max(picture.width() / L, picture.height() / L);
    const QSizeF size = s > 0 ? picture / s : QSizeF(0, 0);
    const QRectF square = index < 0 ? QRectF(0, 0, L, L) : QRectF(squareRect(index));
    return {square.x() + (L - size.width()) / 2, square.y() + (L - size.height()) / 2, size.width(), size.height()};
}

// Fitted into an (L − 10) square, never enlarged, centred in the square.
QRectF Kelvo_CustomListView::pictureRect(QSize picture, int index) const {
    // Needs a length above 10, which the callers check, or the divisor would be zero or negative.
    // With a length of 148, a 276 × 138 picture gives s = 2 and 138 × 69, while a 50 × 50 one
    // keeps its size because s does not go below 1.
    const double inner = m_nImageLength - 10;
    const double s = std::max({1.0, picture.width() / inner, picture.height() / inner});
    const QSizeF size(picture.width() / s, picture.height() / s);
    const QRectF square(squareRect(index));
    return {square.x() + (square.width() - size.width()) / 2, square.y() + (square.height() - size.height()) / 2,
            size.width(), size.height()};
}

void Kelvo_CustomListView::UpdateItem() {
    // This size counts the viewport as if no scroll bars were shown, so showing the bar does not
    // feed back into the length computed here.
    const QSize full = maximumViewportSize();
    const int reserve = m_bHasString ? 32 : 6;
    m_nImageLength = static_cast<int>(static_cast<double>(full.height() - reserve) / 148.0 * 148.0);
    // The first length assumes no bar. If the items fill the width at that length, the bar's
    // thickness comes off: a height of 180 with titles gives 148, and 133 with a bar of 15.
    if (documentWidth() >= full.width())
        m_nImageLength -= style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, this);
    QScrollBar* bar = horizontalScrollBar();
    // The bar takes height, not width: the visible width stays the full one.
    bar->setRange(0, std::max(0, documentWidth() - full.width()));
    bar->setPageStep(full.width());
    bar->setSingleStep(std::max(1, pitch()));
    viewport()->update();
}

void Kelvo_CustomListView::resizeEvent(QResizeEvent* e) {
    QAbstractScrollArea::resizeEvent(e);
    UpdateItem();
}

// Clamps the index, so callers may pass one step past either end. The strip scrolls just far
// enough to show the whole item.
void Kelvo_CustomListView::SelectItem(int index) {
    const int n = ItemsCount();
    const int old = m_nSrcItem;
    // An empty strip has nothing to select or report.
    if (n <= 0) {
        m_nSrcItem = -1;
        viewport()->update();
        return;
    }
    int s = std::clamp(index, 0, n - 1);
    m_nSrcItem = s;
    QScrollBar* bar = horizontalScrollBar();
    // With a pitch of 158 and a length of 148, item 5 spans 790 to 958. A view 600 wide that
    // starts at 0 is moved to 358.
    const int left = pitch() * s;
    const int right = left + m_nImageLength + 20;
    const int vw = viewport()->width();
    if (left < bar->value())
        bar->setValue(left);
    else if (right > bar->value() + vw)
        bar->setValue(right - vw);
    viewport()->update();
    // Reported after selection and scroll position are in place, so the source sees the new state.
    // Selecting the same item again is not reported.
    if (s != old && m_DataSource) m_DataSource->selectionDidChange(this);
}

// Returns the scaled picture from the cache and sets where to its place in the document. For a
// null picture where stays untouched and the result is a null pixmap, so the caller has to test
// the pixmap first.
const QPixmap& Kelvo_CustomListView::pictureOf(const std::shared_ptr<Kelvo_DftImageObject>& item, QRectF& where,
                                               int index) {
    static const QPixmap none;
    const QImage picture = item->imageRepresentation();
    if (picture.isNull()) return none;
    where = pictureRect(picture.size(), index);
    const qreal ratio = viewport()->devicePixelRatioF();
    CachedPicture& c = m_cache[item.get()];
    // A new object can get the address of a deleted one. The weak owner reveals that, and the
    // entry starts afresh. The change link is added here, once for each new owner, rather than on
    // each repaint.
    if (c.owner.lock() != item) {
        c = CachedPicture{};
        c.owner = item;
        item->addChangeLink(m_link);
    }
    // The stored pixmap fits one version of the picture, one square length and one screen ratio; a
    // change in any of them means scaling again.
    if (c.version != item->version() || c.length != m_nImageLength || c.ratio != ratio) {
        // The pixmap is made in device pixels: 138 × 69 at ratio 2 gives 276 × 138. The lower
        // limit of one pixel keeps a very thin picture from scaling to an empty image.
        const QSize px = (where.size() * ratio).toSize().expandedTo(QSize(1, 1));
        c.pixmap = QPixmap::fromImage(picture.scaled(px, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
        c.pixmap.setDevicePixelRatio(ratio);
        c.version = item->version();
        c.length = m_nImageLength;
        c.ratio = ratio;
    }
    return c.pixmap;
}

// Cells and drop marker are drawn in document coordinates through a shifted painter. The shift is
// undone before the dragged picture, whose position is in viewport coordinates.
void Kelvo_CustomListView::paintVisible(QPainter& p, const QRect& exposed) {
    const int n = ItemsCount();
    const int P = pitch();
    const int L = m_nImageLength;
    const int off = scrollOffset();
    p.translate(-off, 0);
    const QRect doc = exposed.translated(off, 0);
    // Only the items whose extent P·i .. P·i + L + 20 meets the exposed part.
    const int first = std::max(0, (doc.left() - L - 20) / std::max(1, P));
    const int last = std::min(n - 1, doc.right() / std::max(1, P));
    const QFont font = QApplication::font();
    p.setFont(font);
    for (int i = first; i <= last; ++i) {
        // The division above can admit one item too many. With doc.left() at 500, a pitch of 158
        // and a length of 148, first is 2, but item 2 ends at 484 and is skipped here.
        if (P * i + L + 20 < doc.left() || P * i > doc.right()) continue;
        auto item = itemAt(i);
        if (!item) continue;
        const QRect square = squareRect(i);
        const bool selected = i == m_nSrcItem;
        // During a drag the highlight gives way to a faded picture, which marks the cell the item
        // is leaving.
        if (selected && !m_bIsDragging && L > 10) {
            QPainterPath path;
            path.addRoundedRect(square, 5, 5);
            p.fillPath(path, QColor::fromRgbF(0.8f, 0.8f, 0.8f, 1.0f));
        }
        // A strip too low for a picture shows the titles only.
        if (L > 10) {
            QRectF where;
            const QPixmap& pic = pictureOf(item, where, i);
            if (!pic.isNull()) {
                p.save();
                p.setOpacity(selected && m_bIsDragging ? 0.25 : 1.0);
                p.fillRect(where.translated(0, 2), QColor(0, 0, 0, 60));
                // The source rectangle is given in the pixmap's own device pixels, so the whole
                // pixmap lands in where at any screen ratio.
                p.drawPixmap(where, pic, QRectF(QPointF(0, 0), QSizeF(pic.size())));
                p.restore();
            }
        }
        if (m_bHasString) {
            const QString title = QString::fromStdString(item->imageTitle());
            const QRect box = titleRect(i);
            p.setPen(palette().color(QPalette::WindowText));
            p.drawText(box, Qt::AlignCenter, FittedTitle(title, p.fontMetrics(), box.width()));
        }
    }
    // The marker stands in the gap before item m_nDstItem. When the index equals the item count,
    // that is the gap behind the last item.
    if (m_nDstItem >= 0) {
        const int x = P * m_nDstItem + 5;
        const int top = squareTop();
        p.setPen(QPen(palette().color(QPalette::Highlight), 2));
        p.drawLine(x, top + 6, x, top + L - 6);
        p.drawEllipse(QRect(P * m_nDstItem + 3, top + 3, 4, 4));
        p.drawEllipse(QRect(P * m_nDstItem + 3, top + L - 5, 4, 4));
    }
    p.translate(off, 0);
    if (m_bIsDragging && !m_dragPicture.isNull()) p.drawPixmap(m_lastPos - m_dragHotSpot, m_dragPicture);
}

void Kelvo_CustomListView::paintEvent(QPaintEvent* e) {
    QPainter p(viewport());
    paintVisible(p, e->rect());
    if (hasFocus() && m_bIsEnable) {
        QStyleOptionFocusRect o;
        o.initFrom(this);
        o.rect = viewport()->rect().adjusted(1, 1, -1, -1);
        style()->drawPrimitive(QStyle::PE_FrameFocusRect, &o, &p, this);
    }
}

// No pixels are moved: paintVisible reads the bar's value itself, so a repaint shows the new
// position.
void Kelvo_CustomListView::scrollContentsBy(int, int) { viewport()->update(); }
void Kelvo_CustomListView::focusInEvent(QFocusEvent* e) {
    QAbstractScrollArea::focusInEvent(e);
    viewport()->update();
}
void Kelvo_CustomListView::focusOutEvent(QFocusEvent* e) {
    QAbstractScrollArea::focusOutEvent(e);
    viewport()->update();
}

bool Kelvo_CustomListView::eventFilter(QObject* watched, QEvent* e) {
    if (m_bIsDragging && e->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(e)->key() == Qt::Key_Escape) {
        endDrag(false);
        // Consuming the key keeps Escape from also reaching the focused widget, where it could
        // close a dialog.
        return true;
    }
    return QAbstractScrollArea::eventFilter(watched, e);
}

void Kelvo_CustomListView::keyPressEvent(QKeyEvent* e) {
    if (m_bIsDragging && e->key() == Qt::Key_Escape) {
        endDrag(false);
        return;
    }
    switch (e->key()) {
        case Qt::Key_Right:
            // SelectItem stops at both ends. With nothing selected (-1), Right and Left both lead
            // to item 0.
            SelectItem(m_nSrcItem + 1);
            return;
        case Qt::Key_Left:
            SelectItem(m_nSrcItem - 1);
            return;
        case Qt::Key_Home:
            SelectItem(0);
            return;
        case Qt::Key_End:
            SelectItem(ItemsCount() - 1);
            return;
        default:
            QAbstractScrollArea::keyPressEvent(e);
    }
}

void Kelvo_CustomListView::mousePressEvent(QMouseEvent* e) {
    if (e->button() != Qt::LeftButton) return QAbstractScrollArea::mousePressEvent(e);
    if (m_bIsEnable) setFocus(Qt::MouseFocusReason);
    m_pressed = true;
    m_doubleClick = false;
    m_pressPos = m_lastPos = e->position().toPoint();
    // Subtracting the gap makes a click in the gap before item i select item i - 1. Clicks before
    // the first square or beyond the last one are clamped to the nearest item.
    SelectItem((documentX(m_pressPos.x()) - kGap) / std::max(1, pitch()));
}

void Kelvo_CustomListView::mouseDoubleClickEvent(QMouseEvent* e) {
    if (e->button() != Qt::LeftButton) return QAbstractScrollArea::mouseDoubleClickEvent(e);
    // The second click of a double click keeps what the first one selected.
    m_pressed = true;
    // Keeps mouseMoveEvent from starting a drag. The double click itself is reported when the
    // button is released.
    m_doubleClick = true;
    m_pressPos = m_lastPos = e->position().toPoint();
}

void Kelvo_CustomListView::mouseMoveEvent(QMouseEvent* e) {
    if (!m_pressed || !(e->buttons() & Qt::LeftButton)) return QAbstractScrollArea::mouseMoveEvent(e);
    m_lastPos = e->position().toPoint();
    if (!m_bIsDragging) {
        if (!m_bCanDragImage || m_nSrcItem < 0 || m_doubleClick) return;
        if ((m_lastPos - m_pressPos).manhattanLength() < QApplication::startDragDistance()) return;
        startDrag();
        // startDrag leaves the flag unset when the source has no item at the selected index.
        if (!m_bIsDragging) return;
    }
    updateDragPicture();
    dragging(m_lastPos);
}

void Kelvo_CustomListView::mouseReleaseEvent(QMouseEvent* e) {
    if (e->button() != Qt::LeftButton) return QAbstractScrollArea::mouseReleaseEvent(e);
    m_pressed = false;
    if (m_bIsDragging) {
        m_lastPos = e->position().toPoint();
        endDrag(true);
    }
    if (m_doubleClick) {
        // Cleared before the source is called, so a callback that opens a window does not find the
        // double click still pending.
        m_doubleClick = false;
        if (m_DataSource && m_nSrcItem >= 0) m_DataSource->cellWasDoubleClickedAtIndex(this, m_nSrcItem);
    }
}

// Begins a drag of the selected item. Without a picture, or in a strip too low for one, the drag
// still runs, with the drop marker as its sole sign.
void Kelvo_CustomListView::startDrag() {
    if (!m_DataSource || !m_DataSource->itemAtIndex(this, m_nSrcItem)) return;
    auto item = itemAt(m_nSrcItem);
    const QImage picture = item ? item->imageRepresentation() : QImage();
    m_dragPicture = QPixmap();
    m_dragHotSpot = {};
    if (!picture.isNull() && m_nImageLength > 10) {
        // This rectangle is in document coordinates and the press point in viewport coordinates,
        // hence the scroll offset in the hot spot. A press at x = 100, scrolled by 300, on a
        // picture starting at 350 grabs it at 50.
        const QRectF where = pictureRect(picture.size(), m_nSrcItem);
        const qreal ratio = viewport()->devicePixelRatioF();
        m_dragPicture = QPixmap::fromImage(picture.scaled((where.size() * ratio).toSize().expandedTo(QSize(1, 1)),
                                                          Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
        m_dragPicture.setDevicePixelRatio(ratio);
        // The picture keeps its place under the pointer as it was pressed.
        m_dragHotSpot = m_pressPos - where.topLeft().toPoint() + QPoint(scrollOffset(), 0);
    }
    m_bIsDragging = true;
    // Escape ends the drag wherever the keyboard focus is.
    qApp->installEventFilter(this);
    m_timer.cancel();
    // The timer's callback holds a guarded pointer, so a tick that runs after the strip is
    // destroyed finds null and does nothing.
    QPointer<Kelvo_CustomListView> self(this);
    m_timer = dispatch::every(std::chrono::milliseconds(kAutoScrollMs), dispatch::mainLoop(), [self] {
        if (self) self->autoScrollTick();
    });
    viewport()->update();
}

// Repaints the area the picture leaves and the one it enters, each with a pixel of margin, and
// remembers the new area for the next move.
void Kelvo_CustomListView::updateDragPicture() {
    const QRect now = m_dragPicture.isNull()
                          ? QRect()
                          : QRect(m_lastPos - m_dragHotSpot, m_dragPicture.deviceIndependentSize().toSize());
    viewport()->update(m_dragPictureRect.adjusted(-1, -1, 1, 1));
    viewport()->update(now.adjusted(-1, -1, 1, 1));
    m_dragPictureRect = now;
}

void Kelvo_CustomListView::dragging(QPoint viewportPos) {
    const int left = scrollOffset();
    // The pointer is held inside the visible part, so a drag far outside the strip still refers to
    // a gap near its edge.
    const int x = std::clamp(documentX(viewportPos.x()), left, left + viewport()->width());
    if (!m_bIsDragging) return;
    // Adding half a square switches the target around an item's middle. With a pitch of 158, a
    // length of 148 and a gap of 10, x = 60 gives 0 and x = 80 gives 1.
    int d = (x + kGap + m_nImageLength / 2) / std::max(1, pitch());
    // An index equal to the count is valid and means the end of the strip; beyond that there is no
    // target, and a release moves nothing.
    if (d > ItemsCount()) d = -1;
    if (d != m_nDstItem) {
        const int old = m_nDstItem;
        m_nDstItem = d;
        updateDropMarker(old, d);
    }
}

void Kelvo_CustomListView::updateDropMarker(int old, int now) {
    for (int d : {old, now})
        if (d >= 0) viewport()->update(toViewport(gapRect(d)));
}

void Kelvo_CustomListView::autoScrollTick() {
    if (!m_bIsDragging) return;
    QScrollBar* bar = horizontalScrollBar();
    const int x = documentX(m_lastPos.x());
    const int vx = bar->value();
    // The scroll zone is half a pitch wide at each edge. With a pitch of 158 and a view of 600,
    // pointer positions below 79 scroll left and those above 521 scroll right, one item per tick.
    const int half = pitch() / 2;
    if (vx + half > x)
        bar->setValue(vx - pitch());
    else if (x > vx + viewport()->width() - half)
        bar->setValue(vx + pitch());
    // Scrolling moves the document under a resting pointer, so the drop target has to be found
    // again without a mouse event.
    dragging(m_lastPos);
}

void Kelvo_CustomListView::endDrag(bool drop) {
    if (drop && m_nDstItem >= 0 && m_DataSource) {
        const int from = m_nSrcItem;
        const int to = m_nDstItem;
        m_DataSource->moveItemsAtIndexes(this, {from}, to);
        // The target counts gaps before the item is taken out, so moving right shifts the result
        // by one: from 1 to gap 4 ends at index 3, from 4 to gap 1 ends at 1.
        m_nSrcItem = from < to ? to - 1 : to;
    }
    m_bIsDragging = false;
    m_timer.cancel();
    m_timer = dispatch::Timer();
    m_nDstItem = -1;
    m_dragPicture = QPixmap();
    m_dragPictureRect = QRect();
    qApp->removeEventFilter(this);
    viewport()->update();
}

void Kelvo_CustomListView::itemChanged(const void* item) {
    // Only a visible cell can need painting.
    const int n = ItemsCount();
    // The lower limit of 1 keeps the divisions below valid when the strip has no usable height.
    const int P = std::max(1, pitch());
    const int off = scrollOffset();
    const int first = std::max(0, (off - m_nImageLength - 20) / P);
    const int last = std::min(n - 1, (off + viewport()->width()) / P);
    // The loop goes on after a match, because a source may return the same object at several
    // indexes.
    for (int i = first; i <= last; ++i) {
        if (itemAt(i).get() != item) continue;
        // Two extra pixels at the bottom cover the shadow, which is painted two pixels below the
        // picture.
        viewport()->update(toViewport(squareRect(i).united(titleRect(i))).adjusted(0, 0, 0, 2));
    }
}

}  // namespace settingsui
