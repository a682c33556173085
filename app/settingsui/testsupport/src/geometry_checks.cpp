/*
 * Walks a laid-out widget tree and describes geometry problems as lines of text, so an empty list
 * means that a check found none. A widget takes part as a control when its object name reads as an
 * integer. The pairwise checks compare siblings, whose frames share their parent's coordinates,
 * and those about text first work out where a label's letters fall inside its frame.
 * PageDescriptionProblems() stands apart: it reads numbers from a settings bridge and touches no
 * widget. Nothing is kept between calls, and the widgets must have been laid out before, because
 * their current geometry is what gets measured.
 */
#include "settingsui_test/geometry_checks.h"

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QStyle>
#include <QStyleOptionButton>
#include <QWidget>
#include <algorithm>
#include <cstdlib>

#include "settingsui/metrics.h"
#include "settingsui/seams.h"
#include "settingsui/ui_items.h"

namespace settingsui_test {

namespace {

// toInt() fails for an empty or non-numeric name, so unnamed widgets and Qt's inner ones drop out,
// while "3600" passes. The number itself is not looked at.
bool isControl(const QWidget* w) {
    bool ok = false;
    w->objectName().toInt(&ok);
    return ok;
}

// True for widgets that may lie around or across others. QLabel is a QFrame too and is excluded,
// so a framed label still counts as content. Scroll areas have the StyledPanel shape by default
// and so count as containers.
bool isContainerOrLine(const QWidget* w) {
    if (qobject_cast<const QGroupBox*>(w)) return true;
    if (auto* f = qobject_cast<const QFrame*>(w); f && !qobject_cast<const QLabel*>(w)) {
        auto shape = f->frameShape();
        return shape == QFrame::HLine || shape == QFrame::VLine || shape == QFrame::StyledPanel || shape == QFrame::Box;
    }
    return false;
}

// Falls back to the class name, since a parent named in a message need not have an object name.
std::string name(const QWidget* w) {
    return (w->objectName().isEmpty() ? QString::fromLatin1(w->metaObject()->className()) : w->objectName())
        .toStdString();
}

// Written as "x,y WxH": a square of 148 at 10, 4 reads "10,4 148x148".
std::string rect(const QRect& r) {
    return std::to_string(r.x()) + "," + std::to_string(r.y()) + " " + std::to_string(r.width()) + "x" +
           std::to_string(r.height());
}

void overlapsIn(const QWidget* parent, std::vector<std::string>& out) {
    std::vector<const QWidget*> kids;
    // Child windows are left out because their geometry is in screen coordinates. isHidden() looks
    // at the widget's own state and not at its ancestors', so the check also works in a window
    // that has not been shown.
    for (auto* o : parent->children())
        if (auto* w = qobject_cast<const QWidget*>(o); w && !w->isWindow() && !w->isHidden() && isControl(w))
            kids.push_back(w);
    for (size_t i = 0; i < kids.size(); ++i) {
        if (!isContainerOrLine(kids[i])) {
            // Starting after i reports a pair once and never compares a widget with itself.
            for (size_t j = i + 1; j < kids.size(); ++j) {
                if (isContainerOrLine(kids[j])) continue;
                QRect a = kids[i]->geometry(), b = kids[j]->geometry();
                if (a.isEmpty() || b.isEmpty()) continue;
                // QRect counts whole pixels, so frames that merely touch do not intersect: x 0 to
                // 9 beside x 10 to 19 passes.
                if (a.intersects(b))
                    out.push_back(name(kids[i]) + " " + rect(a) + " overlaps " + name(kids[j]) + " " + rect(b));
            }
        }
        // Outside the container test on purpose: a group box is not compared with its siblings,
        // but its contents are still searched.
        overlapsIn(kids[i], out);
    }
}

}  // namespace

std::vector<std::string> Overlaps(const QWidget* parent) {
    std::vector<std::string> out;
    if (parent) overlapsIn(parent, out);
    return out;
}

std::vector<std::string> ClippedCaptions(const QWidget* parent) {
    std::vector<std::string> out;
    if (!parent) return out;
    for (auto* w : parent->findChildren<QWidget*>()) {
        if (!isControl(w) || !w->isVisibleTo(parent->window()) || w->isHidden()) continue;
        // The default size is −1 by −1, smaller than any widget. A kind of caption for which
        // nothing is filled in, such as unwrapped rich text, therefore passes, and a 0 in one
        // direction leaves that direction unchecked.
        QSize need;
        QSize have = w->size();
        if (auto* l = qobject_cast<QLabel*>(w)) {
            if (l->text().isEmpty() || l->pixmap().isNull() == false) continue;
            // A wrapped label can fold to any width, so what counts is the height its text needs
            // at the width it has.
            if (l->wordWrap())
                need = QSize(0, l->heightForWidth(have.width()));
            else if (l->textFormat() != Qt::RichText)
                need = l->minimumSizeHint();
            // Matched by the class name as text, so renaming the class or its namespace would
            // silently end this exemption.
            if (l->inherits("settingsui::ElidedBox")) continue;  // elides on purpose
        } else if (auto* b = qobject_cast<QAbstractButton*>(w)) {
            if (b->text().isEmpty()) continue;
            need = b->minimumSizeHint();
            // QWidget's default minimum hint is an invalid size, which counts as empty; a button
            // class that gives none is measured by its preferred size.
            if (need.isEmpty()) need = b->sizeHint();
        } else if (auto* c = qobject_cast<QComboBox*>(w)) {
            need = QSize(0, c->minimumSizeHint().height());
        } else if (auto* g = qobject_cast<QGroupBox*>(w)) {
            if (g->title().isEmpty()) continue;
            // Only the title's width is compared, as the box's height depends on its contents.
            need = QSize(g->fontMetrics().horizontalAdvance(g->title()), 0);
        } else {
            continue;
        }
        if (have.width() < need.width() || have.height() < need.height())
            out.push_back(name(w) + " has " + rect(QRect(QPoint(), have)) + " needs " + rect(QRect(QPoint(), need)));
    }
    return out;
}

std::vector<std::string> PageDescriptionProblems(settingsui::SettingsBridge& b, int u) {
    using namespace settingsui;
    std::vector<std::string> out;
    // Puts every answer into one flat list, counts included, so two passes can be compared as a
    // whole. Controls are numbered from 1 and options from 0.
    auto read = [&] {
        std::vector<int> all;
        int count = b.GetValue(u, kItemCount);
        all.push_back(count);
        // The limits keep the loops short when the bridge gives an absurd count; a negative one
        // runs no loop at all.
        for (int i = 1; i <= std::min(count, kMaxControls); ++i) {
            for (int base : {kItemCtrlId, kItemCtrlType, kItemStringId, kItemEnable, kItemVisible, kItemValue})
                all.push_back(b.GetValue(u, base + i));
            int n = b.GetValue(u, kItemOptionCount + i);
            all.push_back(n);
            for (int k = 0; k < std::min(n, kMaxOptions); ++k) all.push_back(b.GetValue(u, OptionItemId(k, i)));
        }
        return all;
    };
    int count = b.GetValue(u, kItemCount);
    if (count < 0 || count > kMaxControls) out.push_back("count " + std::to_string(count));
    // A bad count has been reported above, and the clamp lets the checks go on: −1 becomes 0 and
    // no control is read.
    for (int i = 1; i <= std::clamp(count, 0, kMaxControls); ++i) {
        std::string at = "control " + std::to_string(i) + ": ";
        int type = b.GetValue(u, kItemCtrlType + i);
        if (!((type >= 3400 && type <= 3499) || type == 13215)) out.push_back(at + "type " + std::to_string(type));
        int enable = b.GetValue(u, kItemEnable + i);
        if (enable != kEnabled && enable != kDisabled) out.push_back(at + "enable " + std::to_string(enable));
        int visible = b.GetValue(u, kItemVisible + i);
        if (visible != kVisible && visible != kHidden) out.push_back(at + "visibility " + std::to_string(visible));
        int n = b.GetValue(u, kItemOptionCount + i);
        if (n < 0 || n > kMaxOptions) out.push_back(at + "options " + std::to_string(n));
    }
    // Compares two complete passes, so the message tells that some answer changed but not which
    // one.
    if (read() != read()) out.push_back("two reads differ");
    return out;
}

std::vector<std::string> OutsideParent(const QWidget* parent) {
    std::vector<std::string> out;
    if (!parent) return out;
    for (auto* w : parent->findChildren<QWidget*>()) {
        if (!isControl(w) || w->isHidden() || !w->parentWidget()) continue;
        // The parent's area starts at 0, 0, because a child's geometry is relative to its parent.
        // In a parent 100 wide, a child at x 80 with width 20 fits, and one at x 90 does not.
        QRect room(QPoint(), w->parentWidget()->size());
        if (!w->geometry().isEmpty() && !room.contains(w->geometry()))
            out.push_back(name(w) + " " + rect(w->geometry()) + " outside " + name(w->parentWidget()) + " " +
                          rect(room));
    }
    return out;
}

namespace {

// Shown controls below `parent`, grouped by their parent widget.
std::vector<std::vector<const QWidget*>> siblingsBelow(const QWidget* parent) {
    // Looks at `parent` and at all widgets below it, also those that are not controls themselves.
    // Groups of fewer than two are dropped, having nothing to compare.
    std::vector<std::vector<const QWidget*>> groups;
    std::vector<const QWidget*> parents{parent};
    for (auto* w : parent->findChildren<QWidget*>()) parents.push_back(w);
    for (const QWidget* p : parents) {
        std::vector<const QWidget*> kids;
        for (auto* o : p->children())
            if (auto* w = qobject_cast<const QWidget*>(o); w && !w->isWindow() && !w->isHidden() && isControl(w))
                kids.push_back(w);
        if (kids.size() > 1) groups.push_back(std::move(kids));
    }
    return groups;
}

// Where a plain-text label draws its text, in its parent's coordinates; an
// empty rectangle for other widgets.
QRect textBox(const QWidget* w) {
    auto* l = qobject_cast<const QLabel*>(w);
    if (!l || l->text().isEmpty() || !l->pixmap().isNull() || l->textFormat() == Qt::RichText) return {};
    // The alignment and wrapping flags place the text inside the contents area as the label does.
    // The result is in the label's own coordinates until translated() moves it to the parent's.
    const QRect room = l->contentsRect();
    const int flags = int(l->alignment()) | (l->wordWrap() ? Qt::TextWordWrap : 0);
    return l->fontMetrics().boundingRect(room, flags, l->text()).translated(l->pos());
}

bool isField(const QWidget* w) {
    return qobject_cast<const QComboBox*>(w) || qobject_cast<const QLineEdit*>(w) || qobject_cast<const QSlider*>(w);
}

// The part of a field a label's text lines up with: a slider's groove, the
// whole of any other field.
QRect lineOf(const QWidget* field) {
    if (auto* slider = qobject_cast<const QSlider*>(field))
        return settingsui::sliderGroove(slider, slider->size()).translated(slider->pos());
    return field->geometry();
}

}  // namespace

std::vector<std::string> MarginProblems(const QWidget* window, int margin) {
    std::vector<std::string> out;
    if (!window) return out;
    for (auto* w : window->findChildren<QWidget*>()) {
        if (!isControl(w) || w->isHidden() || !w->isVisibleTo(window)) continue;
        // A control inside another control or a scroll area is skipped, since its distance to the
        // window's edge is set by what surrounds it.
        bool nested = false;
        for (const QWidget* p = w->parentWidget(); p && p != window; p = p->parentWidget())
            nested = nested || isControl(p) || qobject_cast<const QAbstractScrollArea*>(p);
        if (nested) continue;
        const QRect r(w->mapTo(window, QPoint()), w->size());
        if (r.isEmpty()) continue;
        // QRect::right() is the last column inside, hence the − 1. In a window 400 wide, a control
        // at x 300 with width 90 ends at 389 and leaves 10.
        const int left = r.left(), right = window->width() - 1 - r.right(), bottom = window->height() - 1 - r.bottom();
        if (left < margin || right < margin || bottom < margin)
            out.push_back(name(w) + " " + rect(r) + " is " + std::to_string(std::min({left, right, bottom})) +
                          " from the edge of " + rect(window->rect()));
    }
    return out;
}

std::vector<std::string> CrowdedTexts(const QWidget* parent, int gap) {
    std::vector<std::string> out;
    if (!parent) return out;
    for (const auto& kids : siblingsBelow(parent)) {
        for (const QWidget* a : kids) {
            const QRect ta = textBox(a);
            if (ta.isEmpty()) continue;
            // Goes through both orders of a pair, since the two tests have a direction: a is the
            // text on the left or above. The comparison of left edges keeps a row's pair from
            // being reported twice.
            for (const QWidget* b : kids) {
                if (a == b) continue;
                const QRect tb = textBox(b);
                // Side by side: both texts on one row, b after a.
                if (!tb.isEmpty() && ta.top() <= tb.bottom() && tb.top() <= ta.bottom() && tb.left() > ta.left() &&
                    tb.left() - ta.right() - 1 < gap)
                    out.push_back(name(a) + " text " + rect(ta) + " runs into " + name(b) + " text " + rect(tb));
                // Above: b starts below a's first line and shares columns with it.
                const QRect gb = b->geometry();
                if (isContainerOrLine(b) || gb.top() <= ta.top() || gb.left() > ta.right() || gb.right() < ta.left())
                    continue;
                // Counts the free rows between text and frame: a text ending at row 19 above a
                // control starting at 24 leaves 4. An overlap gives a negative number and is
                // reported too.
                if (gb.top() - ta.bottom() - 1 < gap / 2)
                    out.push_back(name(a) + " text " + rect(ta) + " ends on " + name(b) + " " + rect(gb));
            }
        }
    }
    return out;
}

std::vector<std::string> OffBaseline(const QWidget* parent) {
    std::vector<std::string> out;
    if (!parent) return out;
    for (const auto& kids : siblingsBelow(parent)) {
        for (const QWidget* l : kids) {
            auto* label = qobject_cast<const QLabel*>(l);
            const QRect tl = textBox(l);
            if (!label || label->wordWrap() || tl.isEmpty()) continue;
            // The nearest field beside the label whose frame shares rows with it.
            const QWidget* field = nullptr;
            // One of the two differences is the space between the frames, and the other is
            // negative when they stand side by side; the larger one works on either side.
            const auto distance = [l](const QWidget* f) {
                const QRect a = l->geometry(), b = f->geometry();
                return std::max(b.left() - a.right(), a.left() - b.right());
            };
            for (const QWidget* f : kids) {
                const QRect g = f->geometry();
                if (!isField(f) || g.top() > l->geometry().bottom() || g.bottom() < l->geometry().top()) continue;
                // The strict comparison keeps the first of two equally near fields.
                if (!field || distance(f) < distance(field)) field = f;
            }
            if (!field) continue;
            const QRect g = lineOf(field);
            // Twice the centres, to stay in whole pixels.
            const int off = (tl.top() + tl.bottom()) - (g.top() + g.bottom());
            // A doubled difference of 2 is one pixel. Text on rows 10 to 23 and a field on rows 8
            // to 29 give 33 − 37 = −4, two pixels off, and are reported.
            if (std::abs(off) > 2)
                out.push_back(name(l) + " text " + rect(tl) + " is not centred on " + name(field) + " " + rect(g));
        }
    }
    return out;
}

// Takes a snapshot as text, so two layouts can be compared line by line. Unlike the checks, it
// does not accept a null `parent`, and it keeps hidden widgets, marked with " hidden".
std::vector<std::string> Frames(const QWidget* parent) {
    std::vector<std::pair<int, std::string>> rows;
    for (auto* w : parent->findChildren<QWidget*>()) {
        bool ok = false;
        int id = w->objectName().toInt(&ok);
        if (!ok) continue;
        QRect g = w->geometry();
        QPoint at =
            w->parentWidget() ? w->parentWidget()->mapTo(const_cast<QWidget*>(parent), g.topLeft()) : g.topLeft();
        if (w->parentWidget() == parent) at = g.topLeft();
        rows.push_back({id, std::to_string(id) + " " + std::to_string(at.x()) + " " + std::to_string(at.y()) + " " +
                                std::to_string(g.width()) + " " + std::to_string(g.height()) +
                                (w->isHidden() ? " hidden" : "")});
    }
    // Sorts by the number and not by the text, so 900 comes before 3600. Being stable, it leaves
    // widgets with the same id in the order of the tree.
    std::stable_sort(rows.begin(), rows.end(), [](auto& a, auto& b) { return a.first < b.first; });
    std::vector<std::string> out;
    for (auto& r : rows) out.push_back(r.second);
    return out;
}

bool RenderToPng(QWidget* widget, const QString& path) {
    // grab() paints the widget into a pixmap without needing it on screen. The result is false
    // when the file cannot be written.
    QPixmap pm = widget->grab();
    return pm.save(path, "PNG");
}

}  // namespace settingsui_test
