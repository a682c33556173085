/*
 * Draws the stitch canvas and turns mouse input into moves, crops, pans and zooms. Mouse events
 * arrive at the document view, are mapped to viewport coordinates and handed to the scroll view,
 * which updates the shared CanvasGeometry and the controller and then asks for a repaint or a new
 * cursor. A change of output size, loupe scale or widget size has to be followed by CalcDrawRect,
 * which resizes the document and refreshes the layout. Pieces are painted from copies of their
 * bitmaps, cached by slot and filled on demand. All of this belongs to the GUI thread; GetCrop
 * alone also serves other threads.
 */
#include "stitch/merge_view.h"

#include <QFocusEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPen>
#include <QScrollBar>
#include <QWheelEvent>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "dispatch/clock.h"
#include "settingsui/images.h"
#include "ui/toolkit.h"

namespace stitch {

namespace {

// Indexed by device type minus 4890, then by the free slot, 0 or 1. Entries 1 and 2 are
// alternatives, one for each read order; entries 0, 3 and 4 are drawn in both. Entry 0 also sets
// the size of the whole guide.
constexpr int kGuideIds[3][2][5] = {
    // device kind 4890: slot 0 {A, B(9148), B(9149), C, D}, slot 1
    {{813, 809, 807, 814, 804}, {830, 833, 834, 839, 842}},
    {{819, 809, 807, 820, 804}, {831, 836, 835, 840, 843}},
    {{819, 805, 811, 820, 802}, {832, 838, 837, 841, 844}},
};

QRectF ToQ(const StitchRect& r) { return QRectF(r.x, r.y, r.w, r.h); }

// The suffixes are tried once each in this order, and the loop goes on after a match: "a.png.tif"
// loses both and gives "a", while "a.tif.png" gives "a.tif". The match is case-sensitive.
QString BaseName(const std::string& name) {
    QString n = QString::fromStdString(name);
    for (const char* ext : {".tif", ".tiff", ".icns", ".png", ".svg"})
        if (n.endsWith(QLatin1String(ext))) n.chop(int(qstrlen(ext)));
    return n;
}

}  // namespace

// The source rows are tightly packed at width * 4 bytes, while scanLine supplies the image's own
// row start. Byte 0 of each pixel is skipped and qRgb sets full opacity, so 255, 10, 20, 30
// becomes 0xff0a141e. The result owns its pixels, so the source buffer may be freed afterwards.
QImage ImageFromRaw(const std::uint8_t* pixels, int width, int height) {
    if (!pixels || width <= 0 || height <= 0) return {};
    QImage img(width, height, QImage::Format_RGB32);
    if (img.isNull()) return {};
    for (int y = 0; y < height; ++y) {
        auto* line = reinterpret_cast<QRgb*>(img.scanLine(y));
        const std::uint8_t* s = pixels + size_t(y) * size_t(width) * 4;
        for (int x = 0; x < width; ++x, s += 4) line[x] = qRgb(s[1], s[2], s[3]);
    }
    return img;
}

// Names outside the fixed shapes are looked up as 16 x 16 pictures, which puts the hot spot (8, 8)
// in the middle. A picture that cannot be found gives a cross, so an unknown name still yields a
// usable cursor.
QCursor CursorForName(const std::string& name) {
    if (name.empty()) return Qt::ArrowCursor;
    if (name == "CursHand.tif") return Qt::OpenHandCursor;
    if (name == "CursMove.tif") return Qt::SizeAllCursor;
    if (name == "CursUpperL&LowerR.tif") return Qt::SizeFDiagCursor;
    if (name == "CursUpperR&LowerL.tif") return Qt::SizeBDiagCursor;
    if (name == "CursUpDown.tif") return Qt::SizeVerCursor;
    if (name == "CursRightLeft.tif") return Qt::SizeHorCursor;
    const QString base = BaseName(name);
    const QPixmap pm = settingsui::ImagePixmap(base, QSize(16, 16), 1.0);
    if (pm.isNull()) return Qt::CrossCursor;
    return QCursor(pm, 8, 8);
}

// ---------------------------------------------------------------------------
// Document view

Kelvo_CustomMergeDocumentView::Kelvo_CustomMergeDocumentView(QWidget* parent, Kelvo_CustomMergeView* view)
    : QWidget(parent), view_(view), cursor_(Qt::ArrowCursor) {
    // Without tracking, Qt reports moves only while a button is down, and the cursor could not
    // follow the pointer over pieces and crop edges.
    setMouseTracking(true);
    // Qt no longer clears the background, so paintEvent has to cover the whole widget itself, as
    // its first fill does.
    setAttribute(Qt::WA_OpaquePaintEvent);
    timer_.setInterval(100);
    QObject::connect(&timer_, &QTimer::timeout, this, [this] { timeControl(); });
}

Kelvo_CustomMergeDocumentView::~Kelvo_CustomMergeDocumentView() { timer_.stop(); }

// The geometry takes the new size first, then the controller gets the same size cut to whole
// units, and the layout comes last because it depends on the new output rectangle. Without a
// controller only the canvas side changes.
void Kelvo_CustomMergeDocumentView::setOutputSize(int id) {
    const StitchRect out = OutputRect(id, geometry_.outputRect());
    geometry_.setOutputSize(out);
    if (CStitchController* m = view_->controller()) m->CreateImage(int(out.w), int(out.h));
    CalcDrawRect(false);
    update();
}

// The document is resized on each call, but the scroll bars are moved only when the caller asks
// for it and the layout reports that it scrolls. Without a controller the loupe counts as 100.
void Kelvo_CustomMergeDocumentView::CalcDrawRect(bool scroll) {
    CStitchController* m = view_->controller();
    const int loupe = m ? m->GetRoupeScale() : 100;
    const DrawLayout l = geometry_.CalcDrawRect(view_->layoutSize(), view_->visibleRect(), loupe, scroll);
    resize(int(l.docWidth), int(l.docHeight));
    if (scroll && l.scrolls) {
        QScrollBar* h = view_->horizontalScrollBar();
        QScrollBar* v = view_->verticalScrollBar();
        const QSize port = view_->viewport()->size();
        // The ranges go first because setValue clamps to the current range, which may still belong
        // to the previous document size. A document 1000 wide in a viewport of 600 gives 0 to 400;
        // a narrower one gives 0.
        h->setRange(0, std::max(0, int(l.docWidth) - port.width()));
        v->setRange(0, std::max(0, int(l.docHeight) - port.height()));
        h->setValue(int(std::lround(l.scrollTo.x)));
        v->setValue(int(std::lround(l.scrollTo.y)));
    }
}

// Returns true only when a new layout was made, which tells the scroll view to refresh the cursor.
// Null clears the zoom point to (-1, -1); a point with a negative coordinate is stored but causes
// no layout.
bool Kelvo_CustomMergeDocumentView::updateScrollbar(const StitchPoint* p) {
    if (!p) {
        geometry_.setZoomPoint({-1, -1});
        return false;
    }
    geometry_.setZoomPoint(*p);
    if (p->x < 0 || p->y < 0) return false;
    CalcDrawRect(true);
    update();
    return true;
}

// Refreshes one slot's copy, or empties it when the piece has no bitmap. drawItems fills only
// empty copies by itself, so after a piece's pixels change this or DeleteCashe has to run, or the
// old picture stays on screen.
void Kelvo_CustomMergeDocumentView::UpdateImage(int index) {
    CStitchController* m = view_->controller();
    if (!m || index < 0 || index >= kMaxItems || index >= m->GetImageCount()) return;
    const SMergeItem& item = m->GetItem()[index];
    QImage& slot = cache_[size_t(index)];
    const int w = item.info.width, h = item.info.height;
    if (!item.stitch.pImage || w <= 0 || h <= 0) {
        slot = QImage();
        return;
    }
    // A copy in the toolkit's format: the widget never draws the model's
    // buffer, so a freed piece cannot be drawn.
    slot = ImageFromRaw(item.stitch.pImage, w, h);
}

void Kelvo_CustomMergeDocumentView::DeleteCashe() {
    for (auto& c : cache_) c = QImage();
}

// Stopping repaints the whole document, so a crop frame that has just been switched off
// disappears.
void Kelvo_CustomMergeDocumentView::StartStopTimer(bool start) {
    if (start) {
        timer_.start();
    } else {
        timer_.stop();
        update();
    }
}

// Moves the dashes one pixel per tick. The pattern repeats after 8 pixels (a 4-pixel dash and a
// 4-pixel gap), so wrapping from 7 to 0 shows no jump, and a full cycle takes 0.8 seconds at 100
// ms a tick. During a crop drag the mouse moves repaint the frame instead.
void Kelvo_CustomMergeDocumentView::timeControl() {
    if (!geometry_.hasCrop || geometry_.dragging) return;
    brushOffset_ = (brushOffset_ + 1) % 8;
    update(cropBand());
}

QRect Kelvo_CustomMergeDocumentView::cropBand() const {
    const QRect r = ToQ(geometry_.toView(geometry_.dragFrame())).toAlignedRect();
    QRegion band(r.adjusted(-2, -2, 2, 2));
    band -= QRegion(r.adjusted(3, 3, -3, -3));
    return band.boundingRect();
}

StitchPoint Kelvo_CustomMergeDocumentView::convertToView(StitchPoint canvas) const {
    return geometry_.convertToView(canvas, view_->visibleRect());
}

// The controller's hit test is passed in as a callback. Without a controller the callback stays
// empty and the loupe counts as 100.
void Kelvo_CustomMergeDocumentView::cursorMode(StitchPoint output) {
    CStitchController* m = view_->controller();
    std::function<int(int, int)> at;
    if (m) at = [m](int x, int y) { return m->IndexInRect(x, y); };
    geometry_.cursorMode(output, at, m ? m->GetRoupeScale() : 100);
}

// Runs on each mouse move, so the cursor is rebuilt only when its name changes; otherwise zoom
// cursor pictures would be fetched again for each move.
QCursor Kelvo_CustomMergeDocumentView::OnSetCursor() {
    CStitchController* m = view_->controller();
    const std::string name = geometry_.cursorName(m != nullptr, m ? m->GetRoupeScale() : 100);
    if (name.empty()) {
        cursor_ = QCursor(Qt::ArrowCursor);
        cursorName_.clear();
    } else if (name != cursorName_) {
        cursor_ = CursorForName(name);
        cursorName_ = name;
    }
    return cursor_;
}

void Kelvo_CustomMergeDocumentView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), QColor(0xd8, 0xd8, 0xd8));  // the margins
    CStitchController* m = view_->controller();
    if (!m) return;
    const StitchRect f = geometry_.frame();
    const QRectF frame = ToQ(f);
    // The clip cuts off pieces and grid lines that reach beyond the output area. It must be lifted
    // before the border and shadow, which lie outside the frame.
    p.save();
    p.setClipRect(frame);
    p.fillRect(frame, Qt::white);
    // The cell grid, without antialiasing so that 1-point lines stay sharp.
    p.setRenderHint(QPainter::Antialiasing, false);
    p.setPen(QPen(Qt::darkGray, 1));
    const int cols = m->GetItemXNum(), rows = m->GetItemYNum();
    for (int i = 1; i < cols; ++i) {
        // With two columns, a frame at x 10 and a width of 400, the single line falls at 210. The
        // lines span the whole widget and rely on the clip to trim them.
        const double x = f.x + i * f.w / cols;
        p.drawLine(QPointF(x, 0), QPointF(x, height()));
    }
    for (int j = 1; j < rows; ++j) {
        const double y = f.y + j * f.h / rows;
        p.drawLine(QPointF(0, y), QPointF(width(), y));
    }
    drawNextCell(p, *m);
    drawItems(p, *m);
    p.restore();

    // Border and drop shadow.
    p.setRenderHint(QPainter::Antialiasing, false);
    const QRectF b = frame.adjusted(-1, -1, 1, 1);
    p.setPen(QPen(Qt::black, 1));
    p.setBrush(Qt::NoBrush);
    // A 1-pixel outline covers one pixel more than its rectangle's width, hence the -1. For a
    // frame covering pixels 10 to 109, the outline lands on pixels 9 and 110, just outside it.
    p.drawRect(b.adjusted(0, 0, -1, -1));
    // The right strip starts 4 pixels lower and keeps the full height, so it also fills the corner
    // where the bottom strip ends.
    p.fillRect(QRectF(b.right(), b.top() + 4, 4, b.height()), Qt::gray);
    p.fillRect(QRectF(b.left() + 4, b.bottom(), b.width() - 4, 4), Qt::gray);
    // Drawn last, so that the pieces cannot hide the crop frame.
    if (geometry_.hasCrop) drawCropFrame(p);
}

void Kelvo_CustomMergeDocumentView::drawNextCell(QPainter& p, CStitchController& m) {
    // The lowest free slot counts as next, so a gap between filled slots is offered before the
    // slots after it. When all slots are filled, nothing is drawn.
    int s = 0;
    while (s < kMaxItems && m.IsValidItem(s)) ++s;
    if (s >= kMaxItems) return;
    const StitchRect f = geometry_.frame();
    const int cols = m.GetItemXNum(), rows = m.GetItemYNum();
    const int row = s / cols, col = s % cols;
    // Slots count along the read order, so any order but left to right mirrors the column: with
    // two columns, slot 0 then appears in the right cell. Rows are not mirrored.
    const int shown = m.GetReadOrder() == kLeftToRight ? col : cols - 1 - col;
    if (row >= rows) return;
    const QRectF cell(f.x + shown * f.w / cols, f.y + row * f.h / rows, f.w / cols, f.h / rows);
    QFont font = p.font();
    font.setPixelSize(std::max(1, int(cell.height() * 0.3f)));
    p.setFont(font);
    p.setPen(Qt::gray);
    p.drawText(cell, Qt::AlignCenter, QString::number(s + 1));

    // Guides exist for three device types and for the first two slots only; in other cases the
    // cell shows just its number.
    const int kind = m.GetDeviceType() - 4890;
    if (kind < 0 || kind > 2 || s > 1 || !view_->host().readString) return;
    const int* ids = kGuideIds[kind][s];
    const QString a = BaseName(view_->host().readString(ids[0]));
    const QSize pa = settingsui::ImageSize(a);
    if (a.isEmpty() || pa.isEmpty()) return;  // no guide without its first image
    // Enlarges the guide to fit half the cell but does not shrink it below its own size. A 100 x
    // 100 picture in a 300 x 400 cell gets min(1.5, 2) = 1.5 and is drawn at 150 x 150; an 80 x 80
    // picture in a 100 x 100 cell stays 80 x 80.
    const double g = std::max(1.0, std::min(cell.width() * 0.5 / pa.width(), cell.height() * 0.5 / pa.height()));
    const int w = int(g * pa.width()), h = int(g * pa.height());
    // Centred across, its centre 0.3 of the cell's height above the lower edge.
    const QRect to(int(cell.x() + cell.width() * 0.5) - w / 2, int(cell.y() + cell.height() * 0.7f) - h / 2, w, h);
    const int b = m.GetReadOrder() == kLeftToRight ? ids[1] : ids[2];
    // The four pictures are layers of one guide, stacked in the same rectangle with later ones on
    // top. A missing layer is left out and the rest are still drawn.
    for (int id : {ids[0], b, ids[3], ids[4]}) {
        const QPixmap pm =
            settingsui::ImagePixmap(BaseName(view_->host().readString(id)), to.size(), devicePixelRatioF());
        if (!pm.isNull()) p.drawPixmap(to, pm);
    }
}

// Paints from the lowest nOrder to the highest, so the highest ends on top. Pieces sharing an
// order are drawn in slot order, and a piece whose order lies outside 0 to count - 1 is not drawn.
void Kelvo_CustomMergeDocumentView::drawItems(QPainter& p, CStitchController& m) {
    const int count = m.GetImageCount();
    for (int order = 0; order < count; ++order) {
        for (int i = 0; i < count; ++i) {
            const SMergeItem& item = m.GetItem()[i];
            if (!item.stitch.pImage || item.stitch.nOrder != order) continue;
            if (cache_[size_t(i)].isNull()) UpdateImage(i);
            const QImage& img = cache_[size_t(i)];
            if (img.isNull()) continue;
            const Affine a = geometry_.itemTransform(item.stitch, item.info.resolution);
            const StitchPoint size = m.GetImageSize(i);
            // Only the item's own cell of its bitmap: its top-left pixels.
            const double w = std::min(double(img.width()), size.x), h = std::min(double(img.height()), size.y);
            if (!(w > 0 && h > 0)) continue;
            p.save();
            // Affine multiplies column vectors while QTransform multiplies row vectors, so m12 and
            // m21 change places. For a quarter turn with m12 = -1 and m21 = 1, the point (1, 0)
            // has to land on (0, 1). The final true keeps the painter's existing transform instead
            // of replacing it.
            p.setTransform(QTransform(a.m11, a.m21, a.m12, a.m22, a.dx, a.dy), true);
            p.setRenderHint(QPainter::SmoothPixmapTransform, true);
            p.drawImage(QRectF(0, 0, w, h), img, QRectF(0, 0, w, h));
            p.restore();
        }
    }
}

void Kelvo_CustomMergeDocumentView::drawCropFrame(QPainter& p) {
    // The 2-pixel pen is centred on its line, so moving the line in by one pixel keeps the stroke
    // inside the frame.
    const QRect r = ToQ(geometry_.toView(geometry_.dragFrame())).toAlignedRect().adjusted(1, 1, -1, -1);
    p.setBrush(Qt::NoBrush);
    // Dash lengths and offsets count in pen widths: 2 points wide, 4-point dashes.
    for (int pass = 0; pass < 2; ++pass) {
        QPen pen(pass == 0 ? Qt::black : Qt::white, 2);
        pen.setDashPattern({2, 2});
        // The white pass is shifted by 4 pixels, half the pattern, so white falls where black has
        // its gaps and the frame shows on light and dark pieces alike. With brushOffset_ 3 the
        // offsets are 1.5 and 3.5 pen widths, that is 3 and 7 pixels.
        pen.setDashOffset((brushOffset_ + pass * 4) / 2.0);
        p.setPen(pen);
        p.drawRect(r);
    }
}

void Kelvo_CustomMergeDocumentView::mousePressEvent(QMouseEvent* e) {
    if (e->button() != Qt::LeftButton && e->button() != Qt::RightButton) return;
    // The document slides under the viewport, so its own coordinates include the scroll position.
    // The scroll view expects viewport points and adds the scroll position itself in
    // convertToView.
    const QPoint c = mapTo(view_->viewport(), e->position().toPoint());
    view_->OnMouseDown({double(c.x()), double(c.y())}, e->button() == Qt::LeftButton);
}

void Kelvo_CustomMergeDocumentView::mouseReleaseEvent(QMouseEvent* e) {
    if (e->button() != Qt::LeftButton && e->button() != Qt::RightButton) return;
    const QPoint c = mapTo(view_->viewport(), e->position().toPoint());
    view_->OnMouseUp({double(c.x()), double(c.y())}, e->button() == Qt::LeftButton,
                     e->modifiers().testFlag(Qt::ControlModifier));
}

void Kelvo_CustomMergeDocumentView::mouseMoveEvent(QMouseEvent* e) {
    const QPoint c = mapTo(view_->viewport(), e->position().toPoint());
    // Only a held left button counts as dragging; a move with the right button down is handled as
    // hovering.
    view_->OnMouseMove({double(c.x()), double(c.y())}, e->buttons().testFlag(Qt::LeftButton));
}

// ---------------------------------------------------------------------------
// Scroll view

Kelvo_CustomMergeView::Kelvo_CustomMergeView(QWidget* parent, CStitchController* controller, CanvasHost host)
    : QScrollArea(parent), controller_(controller), host_(std::move(host)) {
    setFrameShape(QFrame::StyledPanel);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // CalcDrawRect sets the document's size; a resizable widget would be stretched to the viewport
    // and lose its zoomed size.
    setWidgetResizable(false);
    setAlignment(Qt::AlignLeft | Qt::AlignTop);
    setFocusPolicy(Qt::StrongFocus);
    doc_ = new Kelvo_CustomMergeDocumentView(this, this);
    setWidget(doc_);
    doc_->resize(viewport()->size());
    // Needs doc_ in place, because the call goes through it to create the first layout.
    SetOutputSize(controller_ ? controller_->GetOutputSize() : kDefaultOutputMetric);
}

Kelvo_CustomMergeView::~Kelvo_CustomMergeView() = default;

StitchRect Kelvo_CustomMergeView::visibleRect() const {
    const QSize port = viewport()->size();
    return {double(horizontalScrollBar()->value()), double(verticalScrollBar()->value()), double(port.width()),
            double(port.height())};
}

// Uses the area inside the frame, not the viewport, so a scroll bar that appears or goes does not
// change the size the output is fitted into.
StitchPoint Kelvo_CustomMergeView::layoutSize() const {
    const QRect r = contentsRect();
    return {double(r.width()), double(r.height())};
}

void Kelvo_CustomMergeView::EnableCrop(bool on) {
    doc_->geometry().hasCrop = on;
    doc_->StartStopTimer(on);
    doc_->update();
}

// Together with StopTimer this pauses and resumes the moving dashes without changing whether a
// crop is set; both do nothing while the crop is off.
void Kelvo_CustomMergeView::StartTimer() {
    if (doc_->geometry().hasCrop) doc_->StartStopTimer(true);
}

void Kelvo_CustomMergeView::StopTimer() {
    if (doc_->geometry().hasCrop) doc_->StartStopTimer(false);
}

void Kelvo_CustomMergeView::SetOutputSize(int id) { doc_->setOutputSize(id); }

void Kelvo_CustomMergeView::SetZoomMode(bool on) { doc_->geometry().zooming = on; }

void Kelvo_CustomMergeView::setAltKey(bool on) {
    doc_->geometry().altPress = on;
    applyCursor();
}

// The scale is reset first because the layout triggered by UpdateScrollbar reads it. The point (0,
// 0) is passed because null or a negative coordinate would skip that layout.
void Kelvo_CustomMergeView::ResetRoupe() {
    if (controller_) controller_->SetRoupeScale(100);
    doc_->geometry().zooming = false;
    const StitchPoint origin{0, 0};
    UpdateScrollbar(&origin);
}

void Kelvo_CustomMergeView::UpdateScrollbar(const StitchPoint* p) {
    if (doc_->updateScrollbar(p)) {
        applyCursor();
        doc_->update();
    }
}

void Kelvo_CustomMergeView::UpdateImage(int index) {
    doc_->UpdateImage(index);
    doc_->update();
}

void Kelvo_CustomMergeView::DeleteCashe() {
    doc_->DeleteCashe();
    doc_->update();
}

// The canvas holds a plain pointer, so this must run before the controller is destroyed.
// Afterwards painting stops at the grey background and mouse moves no longer reach a piece.
void Kelvo_CustomMergeView::releaseController() { controller_ = nullptr; }

// The flag is kept beside Qt's own state because OnMouseDown, OnMouseMove and OnMouseUp are public
// and can be called without a Qt event.
void Kelvo_CustomMergeView::setCanvasEnabled(bool on) {
    enabled_ = on;
    // A disabled widget takes neither input nor the focus, and gives the
    // focus up when it had it.
    setEnabled(on);
    update();
}

std::optional<StitchRect> Kelvo_CustomMergeView::GetCrop(std::chrono::milliseconds limit) {
    // The GUI thread must read directly: if it posted and waited, it would block the very queue
    // that has to run the read.
    if (ui::isMainThread()) return doc_->crop();
    struct Shared {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
        std::optional<StitchRect> crop;
    };
    // Shared ownership keeps the mutex and the result alive when the wait times out and returns
    // before the posted read has run.
    auto shared = std::make_shared<Shared>();
    // If the view is destroyed before the read runs, the pointer is null there; done is still set,
    // so the caller gets nullopt at once instead of waiting out the limit.
    QPointer<Kelvo_CustomMergeView> self(this);
    const bool posted = ui::postToMainThread([shared, self] {
        std::optional<StitchRect> crop;
        if (self) crop = self->doc_->crop();
        std::lock_guard lock(shared->mutex);
        shared->crop = crop;
        shared->done = true;
        shared->cv.notify_all();
    });
    if (!posted) return std::nullopt;
    std::unique_lock lock(shared->mutex);
    // Checking done covers a read that finishes before the wait begins, as well as spurious
    // wake-ups.
    if (!dispatch::waitUntil(shared->cv, lock, dispatch::now() + limit, [&] { return shared->done; }))
        return std::nullopt;
    return shared->crop;
}

// Set on the viewport too, since the document may not cover all of it.
void Kelvo_CustomMergeView::applyCursor() {
    const QCursor c = doc_->OnSetCursor();
    doc_->setCursor(c);
    viewport()->setCursor(c);
}

void Kelvo_CustomMergeView::OnMouseDown(StitchPoint p, bool left) {
    if (!enabled_) return;
    CanvasGeometry& g = doc_->geometry();
    if (!left) {
        // The right button acts like the Alt key while it is held; OnMouseUp clears the flag
        // again.
        g.altPress = true;
        applyCursor();
        return;
    }
    const StitchPoint m = doc_->convertToView(p);
    // The mode the drag keeps is the one under the pointer as it goes down.
    doc_->cursorMode(m);
    if (g.mode == kModeMove && g.selectPicture >= 0 && host_.setActive) host_.setActive(g.selectPicture);
    // The same point is kept twice: dragStart1 in output units for moving pieces, dragStart2 in
    // viewport pixels for panning.
    g.dragStart1 = m;
    g.dragStart2 = p;
}

void Kelvo_CustomMergeView::OnMouseMove(StitchPoint p, bool dragging) {
    if (!enabled_) return;
    CanvasGeometry& g = doc_->geometry();
    const StitchPoint m = doc_->convertToView(p);
    const StitchPoint s1 = g.dragStart1;
    if (dragging && g.mode == kModeCrop) {
        g.ChangeDragFrame(m);
        StitchRect f = g.dragFrame();
        const StitchPoint off = g.GetOffset(f);
        f.x += off.x;
        f.y += off.y;
        g.setDragFrame(f);
        // Makes timeControl skip its ticks until OnMouseUp clears the flag.
        g.dragging = true;
        doc_->update();
    } else if (dragging && g.mode == kModeMove) {
        if (controller_) {
            const double dx = std::trunc(m.x - s1.x), dy = std::trunc(m.y - s1.y);
            // Converting a double that does not fit an int is undefined, so infinite, NaN or huge
            // distances are dropped before the casts.
            if (std::isfinite(dx) && std::isfinite(dy) && std::fabs(dx) < 1e6 && std::fabs(dy) < 1e6)
                controller_->MoveItem(int(dx), int(dy));
        }
        doc_->update();
        g.dragStart1 = m;
    } else if (dragging && g.mode == kModePan) {
        // Panning applies only above a scale of 100.
        if (controller_ && controller_->GetRoupeScale() >= 101) {
            const double dx = p.x - g.dragStart2.x, dy = p.y - g.dragStart2.y;
            // Subtracting makes the page follow the pointer: 30 pixels to the right takes a bar at
            // 200 to 170. dragStart2 is renewed on each move, so the distance is the one since the
            // last event.
            horizontalScrollBar()->setValue(horizontalScrollBar()->value() - int(std::lround(dx)));
            verticalScrollBar()->setValue(verticalScrollBar()->value() - int(std::lround(dy)));
            applyCursor();
        }
        g.dragStart1 = m;
    }
    g.dragStart2 = p;
    // The mode is worked out only while hovering. Doing it during a drag could turn a move into a
    // crop or pan as the pointer passes over something else.
    if (!dragging) {
        doc_->cursorMode(m);
        applyCursor();
    }
}

void Kelvo_CustomMergeView::OnMouseUp(StitchPoint p, bool left, bool control) {
    if (!enabled_) return;
    CanvasGeometry& g = doc_->geometry();
    if (!left) g.altPress = false;
    if (g.mode == kModeZoom && controller_) {
        // A plain left click zooms in; Ctrl with the left button, or the right button, zooms out.
        // The layout follows only when ZoomRoupe returns true, and it takes the click position as
        // its zoom point.
        const bool zoomIn = left && !control;
        if (controller_->ZoomRoupe(zoomIn)) UpdateScrollbar(&p);
    } else if (g.mode == kModeCrop) {
        doc_->update();
    }
    g.dragging = false;
    // Runs after the zoom, so the point is converted with the new layout and the cursor fits what
    // now lies under the pointer.
    doc_->cursorMode(doc_->convertToView(p));
    applyCursor();
}

void Kelvo_CustomMergeView::resizeEvent(QResizeEvent* event) {
    // The base class adapts its scroll bars to the new size first; CalcDrawRect then reads them
    // and may set them again.
    QScrollArea::resizeEvent(event);
    doc_->CalcDrawRect(true);
    doc_->update();
}

void Kelvo_CustomMergeView::wheelEvent(QWheelEvent* event) {
    if (!enabled_) return;
    QScrollArea::wheelEvent(event);
    const QPoint c = viewport()->mapFromGlobal(event->globalPosition().toPoint());
    // Scrolling moves the content under a pointer that stands still, and no mouse move reports
    // that, so mode and cursor are worked out again here.
    doc_->cursorMode(doc_->convertToView({double(c.x()), double(c.y())}));
    applyCursor();
}

void Kelvo_CustomMergeView::focusInEvent(QFocusEvent* event) {
    QScrollArea::focusInEvent(event);
    viewport()->update();
}

void Kelvo_CustomMergeView::focusOutEvent(QFocusEvent* event) {
    QScrollArea::focusOutEvent(event);
    viewport()->update();
}

}  // namespace stitch
