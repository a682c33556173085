/*
 * Two labels derive what they show from a stored source, and an event filter decides whether a
 * control may take the wheel. The setters and the resize handlers of both labels end in refresh(),
 * which starts again from the full text or the image name. A label that grows therefore regains
 * what an earlier, smaller size had cut or scaled away.
 */
#include "widgets.h"

#include <QApplication>
#include <QEvent>
#include <QFontMetrics>
#include <QResizeEvent>

#include "settingsui/images.h"

namespace settingsui {

ElidedBox::ElidedBox(QWidget* parent) : QLabel(parent) {
    setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
    setTextInteractionFlags(Qt::NoTextInteraction);
    setAlignment(Qt::AlignLeading | Qt::AlignVCenter);
}

void ElidedBox::setFullText(const QString& text) {
    full_ = text;
    setToolTip(text);
    refresh();
}

QSize ElidedBox::minimumSizeHint() const {
    QSize s = QLabel::minimumSizeHint();
    // QLabel asks for the width of its current text; the cap of 40 lets a layout shrink the box
    // below that.
    return {std::min(s.width(), 40), s.height()};
}

void ElidedBox::resizeEvent(QResizeEvent* e) {
    QLabel::resizeEvent(e);
    refresh();
}

void ElidedBox::refresh() {
    // With no margin, a contents width of 100 leaves 96; a very narrow box gives 0, not a negative
    // width.
    int room = std::max(0, contentsRect().width() - 2 * margin() - 4);
    setText(fontMetrics().elidedText(full_, Qt::ElideMiddle, room));
}

ImageView::ImageView(QWidget* parent) : QLabel(parent) { setAlignment(Qt::AlignCenter); }

void ImageView::setImageName(const QString& name) {
    name_ = name;
    refresh();
}

void ImageView::resizeEvent(QResizeEvent* e) {
    QLabel::resizeEvent(e);
    refresh();
}

void ImageView::changeEvent(QEvent* e) {
    QLabel::changeEvent(e);
    // Another screen can have another pixel ratio, and the pixmap was made for the old one.
    if (e->type() == QEvent::ScreenChangeInternal) refresh();
}

void ImageView::refresh() {
    QSize natural = ImageSize(name_);
    if (natural.isEmpty()) {
        setPixmap(QPixmap());
        return;
    }
    QSize room = contentsRect().size();
    QSize size = natural;
    // A 400x200 image in a 100x100 room becomes 100x50; with an empty room the natural size stays.
    if (!room.isEmpty() && (natural.width() > room.width() || natural.height() > room.height()))
        size = natural.scaled(room, Qt::KeepAspectRatio);
    setPixmap(ImagePixmap(name_, size, devicePixelRatioF()));
}

namespace {

class WheelGuard final : public QObject {
  public:
    bool eventFilter(QObject* watched, QEvent* e) override {
        if (e->type() != QEvent::Wheel) return false;
        auto* w = static_cast<QWidget*>(watched);
        QWidget* focus = QApplication::focusWidget();
        // The focus may sit in a child, such as the line edit of an editable combo box.
        if (focus && (focus == w || w->isAncestorOf(focus))) return false;
        // Left unaccepted, the event travels on to the parents.
        e->ignore();
        return true;
    }
};

}  // namespace

void TakeWheelOnlyWithFocus(QWidget* control) {
    static WheelGuard* guard = new WheelGuard;  // lives as long as the program
    if (!control) return;
    // With WheelFocus the wheel itself would bring the focus and so get past the guard; other
    // policies stay untouched.
    if (control->focusPolicy() == Qt::WheelFocus) control->setFocusPolicy(Qt::StrongFocus);
    control->installEventFilter(guard);
}

}  // namespace settingsui
