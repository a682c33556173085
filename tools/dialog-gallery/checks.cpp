/*
 * Inspects a built window, a picture or a dialog's rows and turns what it finds into lines of
 * text, where an empty vector means nothing was found. The widget checks walk the window's
 * descendants, pass over those hidden relative to the window, and share the helpers above them to
 * classify a control and name it in a message. The row check works from the dialog's item data and
 * the installed services instead of from widgets. The checks keep no state between calls and
 * change neither window nor rows, so they can run in whatever order the caller likes.
 */
#include "checks.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QButtonGroup>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <QTextEdit>
#include <QWidget>
#include <set>

#include "dialogs/dlg_main.h"
#include "settingsui/icon_table.h"
#include "settingsui/images.h"
#include "settingsui/seams.h"
#include "settingsui/ui_items.h"

namespace gallery {

namespace {

// The class is the widget's own, but the name may come from the nearest named ancestor: an unnamed
// QLineEdit inside "panel" gives "QLineEdit panel". With no name up to the top, the class is
// followed by a space alone.
std::string nameOf(const QWidget* w) {
    QString n = w->objectName();
    for (const QWidget* p = w; n.isEmpty() && p; p = p->parentWidget()) n = p->objectName();
    return QString("%1 %2").arg(QString::fromLatin1(w->metaObject()->className()), n).toStdString();
}

bool interactive(const QWidget* w) {
    // A scroll bar belongs to its area, which takes the keys.
    if (qobject_cast<const QScrollBar*>(w)) return false;
    // QScrollBar derives from QAbstractSlider, so the early return above has to stay ahead of this
    // test or scroll bars would count as controls.
    return qobject_cast<const QAbstractButton*>(w) || qobject_cast<const QComboBox*>(w) ||
           qobject_cast<const QLineEdit*>(w) || qobject_cast<const QAbstractSpinBox*>(w) ||
           qobject_cast<const QAbstractItemView*>(w) || qobject_cast<const QAbstractSlider*>(w) ||
           qobject_cast<const QTextEdit*>(w);
}

// A line edit inside a combo or spin box, and the parts of an item view,
// take focus through their owner.
bool partOfAnother(const QWidget* w) {
    for (const QWidget* p = w->parentWidget(); p; p = p->parentWidget()) {
        if (qobject_cast<const QComboBox*>(p) || qobject_cast<const QAbstractSpinBox*>(p) ||
            qobject_cast<const QAbstractItemView*>(p))
            return true;
        // The window itself has been tested by now. Going further would let an owner outside this
        // window decide.
        if (p->isWindow()) break;
    }
    return false;
}

// Picture rows: an image names its picture by its value, a push button with
// three options by the third, and the window's picture buttons by their kind.
int pictureStringId(const settingsui::CUIItemCore& r) {
    // 0 stands for "no picture to check"; RowProblems skips it. A 3417 row with any number of
    // options other than three takes that path too.
    switch (r.CtrlType()) {
        case 3407:
            return r.Value();
        case 3417:
            return r.Items().size() == 3 ? r.Items()[2] : 0;
        case 3416:
        case 3445:
            return dialogs::Kelvo_DlgMain::ButtonPictureId(r.CtrlType(), r.CtrlID(), r.Items());
        default:
            return 0;
    }
}

// Types whose StringID RowProblems looks up. 3416, 3417 and 3445 can also name a picture, so one
// such row can yield two problems.
bool captioned(int type) {
    switch (type) {
        case 3403:
        case 3404:
        case 3405:
        case 3416:
        case 3417:
        case 3419:
        case 3420:
        case 3445:
            return true;
        default:
            return false;
    }
}

// An exclusive button that is not checked takes no Tab focus: Tab reaches
// its group's checked button, and the arrow keys move within the group.
bool reachedThroughGroup(const QWidget* w, const std::set<const QWidget*>& chain) {
    auto* b = qobject_cast<const QAbstractButton*>(w);
    // A checked button gets no excuse here: it is the one Tab should land on, so its absence from
    // the chain has to be reported.
    if (!b || !b->isCheckable() || b->isChecked()) return false;
    std::vector<QAbstractButton*> group;
    if (b->group() && b->group()->exclusive()) {
        const auto list = b->group()->buttons();
        group.assign(list.begin(), list.end());
    } else if (b->autoExclusive() && b->parentWidget()) {
        // Without a button group, auto-exclusive buttons exclude each other among siblings, so
        // just the parent's direct children are gathered.
        for (QAbstractButton* other : b->parentWidget()->findChildren<QAbstractButton*>(Qt::FindDirectChildrenOnly))
            if (other->autoExclusive()) group.push_back(other);
    } else {
        return false;
    }
    // With three radio buttons and the second checked and in the chain, the first and third count
    // as reached. If none is checked, there is no way in through the group and the answer is
    // false.
    for (const QAbstractButton* other : group)
        if (other->isChecked() && chain.count(other)) return true;
    return false;
}

}  // namespace

bool IsBlank(const QImage& picture) {
    // A picture without pixels counts as blank, which also keeps pixel(0, 0) below within range.
    if (picture.isNull() || picture.width() == 0 || picture.height() == 0) return true;
    // Fixes the layout at 32 bits a pixel, so that a scan line can be read as QRgb whatever format
    // came in. Alpha is part of the comparison.
    const QImage img = picture.convertToFormat(QImage::Format_ARGB32);
    const QRgb first = img.pixel(0, 0);
    for (int y = 0; y < img.height(); ++y) {
        const QRgb* line = reinterpret_cast<const QRgb*>(img.constScanLine(y));
        for (int x = 0; x < img.width(); ++x)
            if (line[x] != first) return false;
    }
    return true;
}

std::vector<std::string> TabMisses(QWidget* window) {
    std::set<const QWidget*> chain;
    QWidget* w = window;
    // The focus chain is a ring that leads back to the window, which ends the loop. Testing after
    // the step lets the window itself be looked at first.
    do {
        if (w->isVisibleTo(window) && w->isEnabled() && (w->focusPolicy() & Qt::TabFocus)) chain.insert(w);
        w = w->nextInFocusChain();
    } while (w && w != window);
    std::vector<std::string> out;
    for (QWidget* c : window->findChildren<QWidget*>()) {
        if (!interactive(c) || partOfAnother(c) || !c->isVisibleTo(window) || !c->isEnabled()) continue;
        // A control with a focus proxy hands its focus on, so the proxy is what must be in the
        // chain; the message names the control but gives the proxy's policy.
        const QWidget* proxy = c->focusProxy() ? c->focusProxy() : c;
        if (!chain.count(proxy) && !reachedThroughGroup(c, chain))
            out.push_back(nameOf(c) + " is not reached with Tab (policy " + std::to_string(int(proxy->focusPolicy())) +
                          ")");
    }
    return out;
}

std::vector<std::string> DefaultButtonProblems(QWidget* window) {
    std::vector<std::string> out;
    // The control id is looked up as the object name "1". A window without such a push button, or
    // with it hidden, has no problem here.
    for (QPushButton* b : window->findChildren<QPushButton*>(QStringLiteral("1")))
        if (b->isVisibleTo(window) && !b->isDefault()) out.push_back("control 1 is not the default button");
    return out;
}

std::vector<std::string> RowProblems(settingsui::CUIItems& rows) {
    std::vector<std::string> out;
    auto s = settingsui::services();
    // Without the text source no row can be judged, so this single line replaces the row results.
    if (!s.app) return {"no texts installed"};
    for (const settingsui::CUIItemCore& r : rows.GetItem()) {
        if (!r.IsVisible()) continue;
        const std::string row = "row " + std::to_string(r.CtrlID()) + " (type " + std::to_string(r.CtrlType()) + ")";
        if (captioned(r.CtrlType()) && r.StringID() > 0 && s.app->ReadStringData(rows.GetUICID(), r.StringID()).empty())
            out.push_back(row + ": string " + std::to_string(r.StringID()) + " is empty");
        if (const int picture = pictureStringId(r); picture > 0) {
            const std::string name = s.app->ReadStringData(rows.GetUICID(), picture);
            // The picture's string is its image name. An empty one is reported at once, without
            // asking ImageExists.
            if (name.empty() || !settingsui::ImageExists(QString::fromStdString(name)))
                out.push_back(row + ": picture " + std::to_string(picture) + " \"" + name + "\" is missing");
        }
    }
    return out;
}

std::vector<std::string> OnlyButtons(QWidget* window) {
    int buttons = 0;
    for (QWidget* w : window->findChildren<QWidget*>()) {
        if (!w->isVisibleTo(window) || partOfAnother(w) || qobject_cast<QScrollBar*>(w)) continue;
        // Push buttons are interactive too, so they must be counted before the general test below,
        // which would otherwise end the check at the first one.
        if (qobject_cast<QPushButton*>(w)) {
            ++buttons;
            continue;
        }
        if (auto* l = qobject_cast<QLabel*>(w)) {
            // One label with text or a picture is enough to clear the window. Blank labels and
            // plain containers decide nothing.
            if (!l->text().trimmed().isEmpty() || !l->pixmap().isNull()) return {};
            continue;
        }
        if (interactive(w)) return {};
    }
    if (buttons == 0) return {};
    return {"the window holds nothing but " + std::to_string(buttons) + " buttons"};
}

std::vector<std::string> CutTexts(QWidget* window) {
    std::vector<std::string> out;
    for (QComboBox* c : window->findChildren<QComboBox*>()) {
        if (!c->isVisibleTo(window) || c->currentText().isEmpty() || c->isEditable()) continue;
        QStyleOptionComboBox option;
        option.initFrom(c);
        option.editable = false;
        option.currentText = c->currentText();
        option.currentIcon = c->itemIcon(c->currentIndex());
        option.iconSize = c->iconSize();
        // The style says how much room is left for the text once frame and arrow are taken off,
        // for the combo's present size; the window must therefore be laid out before this check.
        const QRect field = c->style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, c);
        int need = c->fontMetrics().horizontalAdvance(c->currentText());
        // The icon shares the field with the text, with 4 added as a gap: a text 90 wide with a 16
        // wide icon needs 110 and is reported in a field of 100.
        if (!option.currentIcon.isNull()) need += option.iconSize.width() + 4;
        if (need > field.width())
            out.push_back(nameOf(c) + " shows \"" + c->currentText().toStdString() + "\" cut: " + std::to_string(need) +
                          " wide in a field of " + std::to_string(field.width()));
    }
    for (QPushButton* b : window->findChildren<QPushButton*>()) {
        if (!b->isVisibleTo(window) || b->text().isEmpty()) continue;
        // The mnemonic marker is not drawn as a character, so it is left out of the width. text()
        // returns a copy, and the button keeps its caption.
        const int need = b->fontMetrics().horizontalAdvance(b->text().remove('&'));
        if (need > b->contentsRect().width())
            out.push_back(nameOf(b) + " caption \"" + b->text().toStdString() + "\" is cut: " + std::to_string(need) +
                          " wide on a button of " + std::to_string(b->contentsRect().width()));
    }
    return out;
}

std::vector<std::string> TooLarge(QWidget* window, int width, int height) {
    // Takes the larger of framed and bare size in each direction. A window of 800x600 framed to
    // 802x630 breaks a limit of 1024x620 by its height; a size equal to the limit passes.
    const QSize size = window->frameGeometry().size().expandedTo(window->size());
    if (size.width() <= width && size.height() <= height) return {};
    return {"the window is " + std::to_string(size.width()) + "x" + std::to_string(size.height()) + ", larger than " +
            std::to_string(width) + "x" + std::to_string(height)};
}

std::vector<std::string> IconlessRows(QWidget* window) {
    std::vector<std::string> out;
    for (auto* table : window->findChildren<settingsui::Kelvo_CustomTableView*>()) {
        for (int row = 0; row < table->ItemsCount(); ++row)
            if (table->iconOf(row).isNull() && table->itemText(row) != "@None")
                out.push_back(nameOf(table) + " row " + std::to_string(row) + " (" + table->itemText(row) +
                              ") has no icon");
    }
    return out;
}

}  // namespace gallery
