/*
 * Keeps a window's list of settings rows in step with values read from a settings bridge, and
 * turns widget signals into actions on those values. A rebuild reads the numbered items, makes
 * rows and widgets, groups the radios and connects the signals, while a refresh updates the
 * existing rows in place. Clicks are worked on a queue; selections and ended edits run at once, or
 * wait while a click is busy. Each action works on a copy of its row held by an ActionContext,
 * with a static hook set on the copy to refresh the list and its host. Queued work and signal
 * handlers reach the list through a shared ListLife, which the destructor empties. The paper size
 * functions at the end share one mutex.
 */
#include "settingsui/ui_items.h"

#include <QAbstractButton>
#include <QApplication>
#include <QButtonGroup>
#include <QComboBox>
#include <QLineEdit>
#include <QSlider>
#include <QToolButton>
#include <algorithm>
#include <cstdio>
#include <new>

#include "dispatch/queue.h"
#include "dispatch/target.h"
#include "foundation/paths.h"
#include "orb_ids.h"
#include "paper_size.h"
#include "services.h"
#include "ui/toolkit.h"

namespace settingsui {

ListHost::~ListHost() = default;

namespace {

// Bounds a count that comes from outside before it sizes a loop: with most = 10, -3 gives 0 and 12
// gives 10.
int clampCount(int n, int most) { return n < 0 ? 0 : std::min(n, most); }

// Counts a signal being delivered, so that widgets are not deleted under it.
struct Delivering {
    // A count and not a flag, because deliveries nest: PostSelection holds one while OnSelendOK
    // holds another. DeleteWidgets defers deletion for as long as the count is above zero.
    explicit Delivering(int& n) : n_(n) { ++n_; }
    ~Delivering() { --n_; }
    int& n_;
};

}  // namespace

// Looks the row up by id on each call, since a rebuild replaces the rows and a kept pointer would
// dangle. The result is null when the list has closed or has no such row now.
CUIItemCore* ActionContext::liveItem() const {
    CUIItems* list = liveList();
    return list ? list->Find(ctrlId) : nullptr;
}

CUIItems* ActionContext::liveList() const {
    if (!life || !life->list) return nullptr;
    // A context made with a window ends with that window, even if the list object is still there.
    // One made without a window is judged by the list alone.
    if (hadWindow && !window) return nullptr;
    return life->list;
}

CUIItems::CUIItems() : m_life(std::make_shared<ListLife>()) {
    // The one way back to the list for handlers and queued work. They share ownership of the
    // ListLife, so it can be asked after the list itself has gone.
    m_life->list = this;
    m_vecCtrlItems.reserve(256);
}

CUIItems::~CUIItems() {
    // Must come before the widgets go: hiding a field that has the focus can make it emit
    // editingFinished, and the handler must then find no list.
    m_life->list = nullptr;
    DeleteWidgets(m_vecCtrlItems);
}

void CUIItems::Init(QWidget* parent) { m_pParent = parent; }

QWidget* CUIItems::Window() const { return m_pParent ? m_pParent->window() : nullptr; }

// Removes the widgets but leaves the rows in the vector; Release clears those as well. While a
// signal is being delivered the sender may still be on the call stack, so its deletion waits for
// the event loop.
void CUIItems::DeleteWidgets(std::vector<CUIItemCore>& rows) {
    auto drop = [this](QWidget* w) {
        if (!w) return;
        // Hidden first, so that a widget whose deletion is deferred does not stay on screen beside
        // its replacement.
        w->hide();
        if (m_nDelivering > 0)
            w->deleteLater();
        else
            delete w;
    };
    // Children of boxes go with their box: take the innermost first.
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) drop(it->m_pCtrl.data());
    // The groups are owned here and do not own their buttons, so dropping them deletes no widget.
    m_groups.clear();
}

void CUIItems::Release() {
    DeleteWidgets(m_vecCtrlItems);
    // From here on every row pointer or reference taken earlier is invalid; code that may have
    // passed through a rebuild has to call Find again.
    m_vecCtrlItems.clear();
}

// Gives the first row with the id, so of two rows with the same id the later one is not reached
// this way.
std::vector<CUIItemCore>::iterator CUIItems::GetCtrl(int32_t ctrlId) {
    return std::find_if(m_vecCtrlItems.begin(), m_vecCtrlItems.end(),
                        [ctrlId](const CUIItemCore& r) { return r.m_nCtrlID == ctrlId; });
}

CUIItemCore* CUIItems::Find(int32_t ctrlId) {
    auto it = GetCtrl(ctrlId);
    return it == m_vecCtrlItems.end() ? nullptr : &*it;
}

QWidget* CUIItems::GetInstance(int32_t ctrlId) {
    CUIItemCore* r = Find(ctrlId);
    return r ? r->CtrlInstance() : nullptr;
}

QButtonGroup* CUIItems::GroupOf(int32_t ctrlId) const {
    for (auto& r : m_vecCtrlItems)
        if (r.m_nCtrlID == ctrlId) return qobject_cast<QButtonGroup*>(r.m_pGroup.data());
    return nullptr;
}

// Fills items with the options of item i, where items count from 1 and options from 0. Whatever
// the vector held before is dropped, so the callers can reuse one vector for the whole pass.
void CUIItems::ReadOptions(int i, int32_t ctrlId, int count, std::vector<int32_t>& items, int32_t& last3595) {
    items.clear();
    if (ctrlId == ids::control::kPaper) {
        getPaperSizeItems(items, m_nUICID, count, i);
    } else {
        auto s = svc::current();
        items.reserve(size_t(count));
        for (int n = 0; n < count; ++n)
            items.push_back(s->bridge ? s->bridge->GetValue(m_nUICID, OptionItemId(n, i)) : 0);
    }
    // This row gets one entry more than the bridge counts: the value of the nearest 3595 row
    // before it, or 0 if none came. Two options therefore give three entries, which IsUpdate
    // allows for.
    if (ctrlId == 3646) items.push_back(last3595);
}

// Makes the host's page the current one in the bridge before items are read or acted on. A page of
// 0 or less, or no host, leaves the bridge's page alone, and an equal page is not written again.
void CUIItems::ShowHostPage() {
    const int32_t page = m_pHost ? m_pHost->ShownPage() : 0;
    if (page <= 0) return;
    const auto services = svc::current();
    SettingsBridge* bridge = services->bridge.get();
    if (bridge && bridge->GetValue(m_nUICID, 0x10002) != page) bridge->SetValue(m_nUICID, 0x10002, page);
}

// With rebuild set, all rows and widgets are made anew from the bridge. Without it, rows are
// matched by position and id and updated in place; a changed item count is then only flagged, and
// the hooks ask the host for a new layout. The whole pass runs on the GUI thread.
void CUIItems::UpdateUI(bool rebuild) {
    ui::onMainThread([&] {
        ShowHostPage();
        QPointer<QWidget> focus = QApplication::focusWidget();
        // The control that has the focus, by id: a rebuild replaces its widget.
        int focusId = -1;
        // The focus may sit in an inner widget, such as the line edit of a combo box, so the walk
        // goes up until a widget has both a numeric name and the type property. It ends at the
        // list's parent.
        for (QWidget* w = focus; w && w != m_pParent && focusId < 0; w = w->parentWidget()) {
            bool ok = false;
            int id = w->objectName().toInt(&ok);
            if (ok && w->property(kCtrlTypeProperty).isValid()) focusId = id;
        }
        const int uicid = m_nUICID;
        // One look at the installed bridge for the whole pass.
        const auto services = svc::current();
        SettingsBridge* bridge = services->bridge.get();
        // The variable of this type is called svc and hides the namespace in the svc.GetValue
        // calls below. With no bridge each value reads as 0, so a rebuild gives no rows but those
        // from the front end.
        struct Reader {
            SettingsBridge* bridge;
            int GetValue(int u, int id) const { return bridge ? bridge->GetValue(u, id) : 0; }
        } svc{bridge};
        if (rebuild) {
            m_bIsRequireUpdateLayout = false;
            Release();
            m_vecCtrlItems.reserve(256);
            m_nItemNum = clampCount(svc.GetValue(uicid, kItemCount), kMaxControls);
            m_nNeedlessRedraw = 0;
            int32_t last3595 = 0;
            std::vector<int32_t> items;
            for (int i = 1; i <= m_nItemNum; ++i) {
                int32_t id = svc.GetValue(uicid, kItemCtrlId + i);
                int32_t type = svc.GetValue(uicid, kItemCtrlType + i);
                int32_t str = svc.GetValue(uicid, kItemStringId + i);
                int32_t enable = svc.GetValue(uicid, kItemEnable + i);
                int32_t visible = svc.GetValue(uicid, kItemVisible + i);
                int32_t value = svc.GetValue(uicid, kItemValue + i);
                int count = clampCount(svc.GetValue(uicid, kItemOptionCount + i), kMaxOptions);
                // IsUpdate makes the same replacement before it compares; change both together, or
                // it will report a difference on each call.
                if (str == 3875) str = 9319;
                ReadOptions(i, id, count, items, last3595);
                // Set after ReadOptions, so a 3646 row sees the value of a 3595 row only if that
                // row comes earlier in the list.
                if (id == 3595) last3595 = value;
                CUIItemCore row(uicid, id, str, type, value, items);
                row.SetVisible(visible);
                row.SetEnable(enable);
                m_vecCtrlItems.push_back(std::move(row));
            }
            // These go behind the bridge's rows, so that item i stays at index i - 1, which the
            // refresh and IsUpdate rely on. The copies drop their widget pointer, as CreateItems
            // gives them widgets of their own.
            for (const auto& r : m_vecCtrlItemsFromFrontEnd) {
                m_vecCtrlItems.push_back(r);
                m_vecCtrlItems.back().m_pCtrl.clear();
            }
            // The values RevertValue goes back to. They are taken on a rebuild only, so later
            // refreshes do not move them.
            m_vecOrgValue.clear();
            for (const auto& r : m_vecCtrlItems) m_vecOrgValue.push_back(r.m_nValue);
            // The order matters: grouping fills the id lists from which CreateItems makes the
            // button groups, and the tab order and layout need the widgets to exist.
            GroupingCtrl();
            CreateItems();
            SetFocusLoop();
            LayoutUIItem();
            UpdateUIContent();
        } else {
            int count = svc.GetValue(uicid, kItemCount);
            // The raw count is tested here, before any bounding: a negative one leaves the rows as
            // they are and only brings their widgets up to date.
            if (count < 0) {
                UpdateUIContent();
                return;
            }
            count = std::min(count, kMaxControls);
            // With another count, positions no longer pair up with rows, so nothing is touched.
            // The flag stays set until a rebuild clears it.
            if (count != m_nItemNum) {
                m_bIsRequireUpdateLayout = true;
                return;
            }
            // Starts at the last index and falls to the index of the first row whose visibility
            // changed. With 10 items and a change at item 4 it goes from 9 to 3; later changes
            // leave it there.
            m_nNeedlessRedraw = count - 1;
            bool matched = false;
            int32_t last3595 = 0;
            std::vector<int32_t> items;
            for (int i = 1; i <= count; ++i) {
                int32_t id = svc.GetValue(uicid, kItemCtrlId + i);
                int32_t type = svc.GetValue(uicid, kItemCtrlType + i);
                int32_t enable = svc.GetValue(uicid, kItemEnable + i);
                int32_t visible = svc.GetValue(uicid, kItemVisible + i);
                int32_t value = svc.GetValue(uicid, kItemValue + i);
                int n = clampCount(svc.GetValue(uicid, kItemOptionCount + i), kMaxOptions);
                ReadOptions(i, id, n, items, last3595);
                if (id == 3595) last3595 = value;
                if (size_t(i - 1) >= m_vecCtrlItems.size()) break;
                CUIItemCore& r = m_vecCtrlItems[size_t(i - 1)];
                // A row with another id at this position is left alone. If no row matches at all,
                // the pass ends below without layout or content update.
                if (r.m_nCtrlID != id) continue;
                if (r.m_nVisible != visible && m_nNeedlessRedraw == count - 1) m_nNeedlessRedraw = i - 1;
                if (type == 3440) {
                    r.SetUpdateString();
                    r.UpdateStringMT();
                }
                CUIItemCore v;
                v.m_nValue = value;
                r.SetItem(v);
                r.SetVisible(visible);
                r.SetEnable(enable);
                // Only these types take fresh options. A radio's m_vecItems holds its group from
                // GroupingCtrl, and writing options over it would break the click handling.
                if (type == 3415 || type == 3424 || type == 3425) r.SetItems(items);
                matched = true;
            }
            bool layout = false;
            for (size_t k = 0; k < m_vecCtrlItems.size(); ++k) {
                // Rows past the bridge's count have no item to compare with, so they are marked
                // for update on each pass.
                if (k >= size_t(count)) m_vecCtrlItems[k].SetUpdate();
                if (m_vecCtrlItems[k].m_nUpdateInfo & kUpdateLayout) layout = true;
            }
            // One row that needs layout can shift the others, so the mark is spread to all of
            // them.
            if (layout)
                for (auto& r : m_vecCtrlItems) r.SetUpdateLayout();
            if (!matched) return;
            // Nothing to move: the layout would place nothing (the main
            // window's pass also decides the stitch buttons, so it always runs).
            if (layout || svc.GetValue(uicid, 0x10002) == ids::page::kMain) LayoutUIItem();
            UpdateUIContent();
        }
        // If the focused widget was deleted, the QPointer is null and the widget that now has the
        // same id is taken instead. A hidden or disabled one is not given the focus.
        if (!focus && focusId >= 0) focus = GetInstance(focusId);
        if (focus && focus->isVisible() && focus->isEnabled()) focus->setFocus(Qt::OtherFocusReason);
    });
}

// Gives each radio of a group the same vector: entry 0 is the number of radios per row, the
// entries after it are the ids of the members. Code that walks a group therefore starts at index
// 1.
void CUIItems::GroupingCtrl() {
    std::vector<int32_t> ids;
    std::vector<size_t> members;
    int rows = 0;
    bool rowHasRadio = false;
    // The members receive the vector only here. An empty ids means that no group is open, which
    // makes a second call harmless.
    auto close = [&] {
        if (ids.empty()) return;
        // Rounds up: 5 radios over 2 rows give (5 + 2 - 1) / 2 = 3 per row. With no row counted
        // the entry is 1.
        ids[0] = rows > 0 ? int32_t((members.size() + size_t(rows) - 1) / size_t(rows)) : 1;
        if (ids[0] < 1) ids[0] = 1;
        for (size_t m : members) m_vecCtrlItems[m].m_vecItems = ids;
        ids.clear();
        members.clear();
    };
    for (size_t k = 0; k < m_vecCtrlItems.size(); ++k) {
        const auto& r = m_vecCtrlItems[k];
        switch (r.m_nCtrlType) {
            case 3408:
            case 3410:
            case 3451:
                close();  // a group still open ends where the next begins
                // The 0 keeps the place of the per-row count, which is known only when the group
                // closes; it also marks the group as open.
                ids.assign(1, 0);
                members.clear();
                rows = 0;
                break;
            case 3420:
                if (!ids.empty()) {
                    ids.push_back(r.m_nCtrlID);
                    members.push_back(k);
                }
                rowHasRadio = true;
                break;
            case 3400:
                // A row counts only if a radio came since the last row end, so rows holding other
                // controls do not lower the number per row.
                if (rowHasRadio) ++rows;
                rowHasRadio = false;
                break;
            case 3409:
            case 3411:
                close();
                break;
            default:
                break;
        }
    }
}

// Makes the widgets in row order, with a stack of parents: the box types 3408 and 3451 become the
// parent of the rows that follow, and 3409 goes back to the one before. Signals are connected once
// a row has its widget.
void CUIItems::CreateItems() {
    std::vector<QWidget*> parents{m_pParent.data()};
    for (auto& r : m_vecCtrlItems) {
        r.SetPostProcess(this, nullptr);
        r.CreateItemMT(parents.back());
        if ((r.m_nCtrlType == 3408 || r.m_nCtrlType == 3451) && r.m_pCtrl) parents.push_back(r.m_pCtrl.data());
        // The list's own parent stays at the bottom, so parents.back() is valid even after an end
        // without a box.
        if (r.m_nCtrlType == 3409 && parents.size() > 1) parents.pop_back();
        if (r.m_pCtrl) ConnectSignals(r);
    }
    // One exclusive button group per radio group; a radio outside one stands alone.
    for (auto& r : m_vecCtrlItems) {
        // Only the first member builds the group, so it is made once: with {2, 101, 102, 103} the
        // row 101 does it and rows 102 and 103 are passed over.
        if (r.m_nCtrlType != 3420 || r.m_vecItems.size() < 2 || r.m_vecItems[1] != r.m_nCtrlID) continue;
        auto group = std::make_unique<QButtonGroup>();
        group->setExclusive(true);
        for (size_t k = 1; k < r.m_vecItems.size(); ++k) {
            CUIItemCore* m = Find(r.m_vecItems[k]);
            if (!m || m->m_nCtrlType != 3420) continue;
            if (auto* b = qobject_cast<QAbstractButton*>(m->m_pCtrl.data())) {
                group->addButton(b);
                // Kept on the row for GroupOf; m_groups holds the ownership until DeleteWidgets
                // clears it.
                m->m_pGroup = group.get();
            }
        }
        m_groups.push_back(std::move(group));
    }
}

// The handlers capture the shared life and the id, never the list or the row, since both can be
// gone when a signal comes. The widget or one of its parts is the context object, so Qt drops the
// connection with it.
void CUIItems::ConnectSignals(CUIItemCore& r) {
    QWidget* w = r.m_pCtrl.data();
    const int32_t id = r.m_nCtrlID;
    auto life = m_life;
    // Wraps a handler so that it runs only while the list exists, and hands it the list as its
    // first argument.
    auto onList = [life](auto fn) {
        return [life, fn](auto&&... args) {
            if (CUIItems* list = life->list) fn(list, args...);
        };
    };
    switch (r.m_nCtrlType) {
        case 3416:
        case 3417:
        case 3418:
        case 3419:
        case 3420:
        case 3421:
        case 3422:
        case 3445:
        case 3446:
        case 3447:
            if (auto* b = qobject_cast<QAbstractButton*>(w))
                QObject::connect(b, &QAbstractButton::clicked, b,
                                 onList([id](CUIItems* l, bool) { l->PostClick(id); }));
            break;
        // The widget is made of several tool buttons, and each posts the id of the whole row.
        // ClickWork takes no action for this type, but the host still hears of the click through
        // ClickDone.
        case 3423:
            for (auto* b : w->findChildren<QToolButton*>())
                QObject::connect(b, &QAbstractButton::clicked, b,
                                 onList([id](CUIItems* l, bool) { l->PostClick(id); }));
            break;
        case 3424:
        case 3425: {
            auto* c = static_cast<QComboBox*>(w);
            // The signal activated comes from the user's choice and not from a selection set in
            // code, so a refresh does not report itself. The item's data is passed on, not its
            // index.
            QObject::connect(c, &QComboBox::activated, c, [life, id, c](int index) {
                if (CUIItems* l = life->list) l->PostSelection(id, c->itemData(index).toInt());
            });
            if (QLineEdit* e = c->lineEdit()) {
                QObject::connect(e, &QLineEdit::editingFinished, c, [life, id, c] {
                    if (CUIItems* l = life->list) l->PostEditEnd(id, c->currentText().toStdString());
                });
                // A ":" typed into a combo box shows "-" at once.
                QObject::connect(e, &QLineEdit::textEdited, c, [e](const QString& typed) {
                    if (!typed.contains(QLatin1Char(':'))) return;
                    // setText moves the cursor to the end. One character replaces one, so the old
                    // position still fits. setText does not emit textEdited, so this handler is
                    // not entered again.
                    const int at = e->cursorPosition();
                    e->setText(QString(typed).replace(QLatin1Char(':'), QLatin1Char('-')));
                    e->setCursorPosition(at);
                });
            }
            break;
        }
        case 3427:
        case 3428:
        case 3429:
        case 3430: {
            auto* e = static_cast<QLineEdit*>(w);
            QObject::connect(e, &QLineEdit::editingFinished, e, [life, id, e] {
                if (CUIItems* l = life->list) l->PostEditEnd(id, e->text().toStdString());
            });
            break;
        }
        case 3432: {
            auto* s = static_cast<QSlider*>(w);
            // Reported on release and on each keyboard or page step, snapped to the ticks.
            auto report = [life, id, s] {
                // An interval of 0 would divide by zero below; it is taken as 1, which leaves each
                // value as it is.
                int step = std::max(1, s->tickInterval());
                // Rounds to the nearest tick counted from the minimum: with minimum 0 and step 10,
                // 24 becomes 20 and 26 becomes 30.
                int v = s->minimum() + ((s->value() - s->minimum() + step / 2) / step) * step;
                // Rounding up can pass the end: with maximum 95 and step 10, 95 would become 100
                // and is brought back to 95.
                v = std::clamp(v, s->minimum(), s->maximum());
                {
                    // Without the block, setValue would emit valueChanged and run this report a
                    // second time.
                    QSignalBlocker block(s);
                    s->setValue(v);
                }
                if (CUIItems* l = life->list) l->PostEditEnd(id, std::to_string(v));
            };
            QObject::connect(s, &QSlider::sliderReleased, s, report);
            // While the handle is dragged nothing is reported; sliderReleased does that once. A
            // setValue from elsewhere in the code counts as a step too, unless signals are
            // blocked.
            QObject::connect(s, &QSlider::valueChanged, s, [s, report](int) {
                if (!s->isSliderDown()) report();
            });
            break;
        }
        default:
            break;
    }
}

void CUIItems::SetFocusLoop() {
    QWidget* prev = nullptr;
    for (auto& r : m_vecCtrlItems) {
        QWidget* w = r.m_pCtrl.data();
        // Widgets that do not take the focus by Tab are left out, and the chain goes on from the
        // last one that does.
        if (!w || !(w->focusPolicy() & Qt::TabFocus)) continue;
        if (prev) QWidget::setTabOrder(prev, w);
        prev = w;
    }
}

void CUIItems::UpdateUIContent() {
    // A negative value in row 3586 turns off four rows, whatever the bridge said. It has to come
    // before the loop that passes the enable state to the widgets. The next UpdateUI reads the
    // state from the bridge again, so the rows can come back.
    if (CUIItemCore* r = Find(3586); r && r->m_nValue < 0)
        for (int id : {3586, 3585, 3595, 3626})
            if (CUIItemCore* d = Find(id)) d->SetEnable(kDisabled);
    for (auto& r : m_vecCtrlItems) {
        r.UpdateEnableMT();
        r.UpdateStringMT();
        r.UpdateValueMT();
    }
}

// ---- events -------------------------------------------------------------

void CUIItems::PostClick(int32_t ctrlId) {
    Delivering d(m_nDelivering);
    if (m_bBusy) return;  // a further click while one is worked is dropped
    // Stays set until ClickStepsDone runs on the GUI thread. Meanwhile selections and ended edits
    // collect in m_queued.
    m_bBusy = true;
    auto life = m_life;
    // Window and uicid are taken now, on the GUI thread, because a failure may have to be reported
    // after the list has gone.
    QPointer<QWidget> window = Window();
    const int uicid = m_nUICID;
    bool posted = dispatch::globalQueue(dispatch::Priority::High)->post([life, ctrlId, window, uicid] {
        try {
            ClickWork(life, ctrlId);
        } catch (const dispatch::StoppedError&) {
            return;  // the application is ending
        } catch (...) {
            // Whatever else the work threw, the click ends as any other.
            ReportClickFailure(window, uicid, std::current_exception());
        }
        // Outside the first try, so that a failed click also clears m_bBusy; otherwise the list
        // would take no further click.
        try {
            ui::onMainThread([&] {
                if (CUIItems* l = life->list) l->ClickStepsDone(ctrlId);
            });
        } catch (const dispatch::StoppedError&) {
        }
    });
    // The queue did not take the work, so no ClickStepsDone will come to clear the flag.
    if (!posted) m_bBusy = false;
}

// Rethrows the exception to sort it by type. Running out of memory has its own code, a thrown
// unsigned is itself the code unless it is 0, and all else keeps the general one. The text goes to
// stderr even when there is no message service.
void ReportClickFailure(const QPointer<QWidget>& window, int uicid, const std::exception_ptr& error) {
    unsigned code = 0x9CA00;
    try {
        std::rethrow_exception(error);
    } catch (const std::bad_alloc&) {
        code = 0x99800;
        std::fprintf(stderr, "Orbellina: a click's work ran out of memory\n");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Orbellina: a click's work failed: %s\n", e.what());
    } catch (unsigned thrown) {
        if (thrown != 0) code = thrown;
        std::fprintf(stderr, "Orbellina: a click's work failed with 0x%X\n", thrown);
    } catch (...) {
        std::fprintf(stderr, "Orbellina: a click's work failed\n");
    }
    auto s = svc::current();
    if (!s->messages) return;
    try {
        ui::onMainThread([&] { s->messages->ErrorMessageBox(window.data(), code, uicid); });
    } catch (const dispatch::StoppedError&) {
    }
}

void CUIItems::ClickStepsDone(int32_t ctrlId) {
    // Must fall before RunQueued, which does nothing while the flag is set.
    m_bBusy = false;
    if (m_pHost) m_pHost->ClickDone(ctrlId);
    RunQueued();
}

void CUIItems::RunQueued() {
    // The flag is tested on each turn, because a queued step may start a click; the rest then
    // waits for that click to end.
    while (!m_bBusy && !m_queued.empty()) {
        // Taken out of the queue before it is called, so a step that adds to the queue or comes
        // back here cannot run twice.
        auto f = std::move(m_queued.front());
        m_queued.pop_front();
        f();
    }
}

void CUIItems::PostSelection(int32_t ctrlId, int32_t value) {
    Delivering d(m_nDelivering);
    if (m_bBusy) {
        auto life = m_life;
        // Holds the life and not the list, and finds the row again by id when it runs, since the
        // click before it may have rebuilt the rows.
        m_queued.push_back([life, ctrlId, value] {
            if (CUIItems* l = life->list) l->OnSelendOK(ctrlId, value);
        });
        return;
    }
    OnSelendOK(ctrlId, value);
}

void CUIItems::PostEditEnd(int32_t ctrlId, const std::string& text) {
    Delivering d(m_nDelivering);
    if (m_bBusy) {
        auto life = m_life;
        // The text is kept as it was when editing ended; the field may show something else by the
        // time this runs.
        m_queued.push_back([life, ctrlId, text] {
            if (CUIItems* l = life->list) l->OnKillFocus(ctrlId, text);
        });
        return;
    }
    OnKillFocus(ctrlId, text);
}

// The direct way to click: it works on the caller's thread and returns when done, without the busy
// flag or the ClickDone call of PostClick. An ending application gives 1.
int CUIItems::OnClicked(int32_t ctrlId) {
    try {
        return ClickWork(m_life, ctrlId);
    } catch (const dispatch::StoppedError&) {
        return 1;
    }
}

// Returns 1 if the list or row is gone and 0 if the action ran or the type takes no click. The
// first part settles the new value on the GUI thread; an empty ctx in its Step means there is
// nothing to run.
int CUIItems::ClickWork(const std::shared_ptr<ListLife>& life, int32_t ctrlId) {
    // The list steps, on the GUI thread, through life (the list may close
    // meanwhile); the action itself runs on the caller's thread.
    struct Step {
        int result = -1;
        std::shared_ptr<ActionContext> ctx;
        int value = 0;
    };
    Step step = ui::onMainThread([&]() -> Step {
        Step s;
        CUIItems* list = life->list;
        if (!list) return Step{1, nullptr, 0};
        list->ShowHostPage();
        list->m_bIsUpdateFlag = false;
        CUIItemCore* r = list->Find(ctrlId);
        if (!r) return Step{1, nullptr, 0};
        const int t = r->m_nCtrlType;
        if (!((t >= 3416 && t <= 3422) || (t >= 3445 && t <= 3447))) return Step{0, nullptr, 0};
        int32_t clicked = ctrlId;
        // This row's value is the id of another row, and the click acts on that one. The type
        // tested stays 3417, so the target's own value is not toggled. If the target is missing,
        // the clicked row acts itself.
        if (t == 3417 && r->m_nValue != kKeepValue) {
            if (CUIItemCore* target = list->Find(r->m_nValue)) {
                r = target;
                clicked = target->m_nCtrlID;
            }
        } else if (t == 3418) {
            if (r->m_nValue == ids::value::kOn)
                r->m_nValue = ids::value::kOff;
            else if (r->m_nValue == ids::value::kOff)
                r->m_nValue = ids::value::kOn;
        } else if (t == 3419 || t == 3421) {
            // Qt has already switched the button when clicked arrives, so the new state is read
            // from the widget. Type 3418 above turns its stored value over instead.
            auto* b = qobject_cast<QAbstractButton*>(r->m_pCtrl.data());
            bool on = b && b->isChecked();
            r->m_nValue =
                t == 3419 ? (on ? ids::value::kOn : ids::value::kOff) : (on ? kDisclosureOpen : kDisclosureClosed);
        } else if (t == 3420) {
            // The whole group goes off first, the clicked radio included, and then that one goes
            // on. Index 0 is skipped because it holds the per-row count.
            for (size_t k = 1; k < r->m_vecItems.size(); ++k)
                if (CUIItemCore* m = list->Find(r->m_vecItems[k])) {
                    m->m_nValue = kRadioOff;
                    m->SetUpdateValue();
                }
            r->m_nValue = kRadioOn;
            r->SetUpdateValue();
        }
        auto s2 = svc::current();
        if (r->m_nCtrlID == ids::control::kPrintPanel && s2->app)
            s2->app->OpenPrintPanel(list->Window(), list->m_nUICID);
        if (r->m_nCtrlID == ids::control::kPageSetup && s2->app)
            s2->app->OpenPrintLayout(list->Window(), list->m_nUICID);
        // Turning either of these on asks the user first; turning them off does not. Answer 2
        // refuses, and it is also what FieldError gives when there is no message service.
        if ((clicked == ids::control::kDeviceCompression || clicked == ids::control::kHugeImage) &&
            r->m_nValue == ids::value::kOn) {
            const int32_t rowId = r->m_nCtrlID;
            const int answer = list->FieldError(clicked, 0);
            // The message is modal: the list may have been rebuilt, or have
            // gone with its window, meanwhile.
            list = life->list;
            // The old row pointer may dangle after the message, so the row is found again by the
            // id saved before it.
            r = list ? list->Find(rowId) : nullptr;
            if (!r) return Step{1, nullptr, 0};
            // Refused: the box goes off again and that is what is reported;
            // a rebuilt box shows the answer too.
            r->m_nValue = answer == 2 ? ids::value::kOff : ids::value::kOn;
            if (auto* b = qobject_cast<QAbstractButton*>(r->m_pCtrl.data())) {
                QSignalBlocker block(b);
                b->setChecked(r->m_nValue == ids::value::kOn);
            }
        }
        if (clicked == ids::control::kChooseFolder)
            if (CUIItemCore* f = list->Find(ids::control::kSaveFolder)) f->SetUpdateValue();
        auto ctx = std::make_shared<ActionContext>();
        ctx->life = life;
        ctx->window = list->Window();
        ctx->hadWindow = ctx->window != nullptr;
        // A copy, so that the action can run off the GUI thread while the list's own rows change
        // or are rebuilt.
        ctx->item = *r;
        ctx->ctrlId = r->m_nCtrlID;
        ctx->uicid = list->m_nUICID;
        ctx->hook = &CUIItems::PostProcessOnClick;
        ctx->item.m_context = ctx;
        ctx->item.SetPostProcess(list, &CUIItems::PostProcessOnClick);
        r->SetActionContext(ctx);
        s.ctx = ctx;
        s.value = r->m_nValue;
        return s;
    });
    if (!step.ctx) return step.result;
    // The value comes from the step and not from the live row, which may no longer exist on this
    // thread's turn.
    step.ctx->item.OnAction(step.ctx->ctrlId, step.value, step.ctx->window.data());
    return 0;
}

// Writes the new value to the settings first and refreshes after, since UpdateUI(false) reads the
// rows back from the bridge; the other way round would bring back the old value. With no list the
// value is still written, but nothing is refreshed.
void CUIItems::PostProcessOnClick(CUIItems* list, CUIItemCore* item) {
    const int uicid = item->m_nUICID;
    // A function's run leaves its own page current.
    if (list) list->ShowHostPage();
    if (item->m_nCtrlType == 3420 && list) {
        // The radios that went off must be written as well as the one that went on, so the values
        // come from the live rows of the whole group.
        for (size_t k = 1; k < item->m_vecItems.size(); ++k)
            if (CUIItemCore* m = list->Find(item->m_vecItems[k])) svc::SetUIAction(uicid, 0, m->m_nCtrlID, m->m_nValue);
    } else {
        svc::SetUIAction(uicid, 0, item->m_nCtrlID, item->m_nValue);
    }
    if (!list) return;
    list->UpdateUI(false);
    ListHost* host = list->m_pHost;
    if (!host) return;
    const int id = item->m_nCtrlID;
    // The main host refreshes after each click, with a new layout first if the item count changed
    // or Preferences was clicked. The preference host does both only for Refresh with a changed
    // count.
    if (host->kind() == ListHost::Kind::DlgMain) {
        if (list->m_bIsRequireUpdateLayout || id == ids::control::kPreferences) host->UpdateUILayout();
        host->UpdateUI();
    } else if (host->kind() == ListHost::Kind::DlgPreference) {
        if (list->m_bIsRequireUpdateLayout && id == ids::control::kRefresh) {
            host->UpdateUILayout();
            host->UpdateUI();
        }
    }
}

int CUIItems::OnSelendOK(int32_t ctrlId, int32_t value) {
    Delivering d(m_nDelivering);
    ShowHostPage();
    m_bIsUpdateFlag = false;
    CUIItemCore* r = Find(ctrlId);
    if (!r) return 1;
    if (r->m_nCtrlType != 3424 && r->m_nCtrlType != 3425) return 0;
    // These four values and an unchanged choice are not written to the settings, but the action
    // below still runs with the value.
    if (value != 4054 && value != 4262 && value != 4510 && value != 5251 && value != r->m_nValue)
        svc::SetUIAction(m_nUICID, 1, ctrlId, value);
    auto ctx = std::make_shared<ActionContext>();
    ctx->life = m_life;
    ctx->window = Window();
    ctx->hadWindow = ctx->window != nullptr;
    ctx->item = *r;
    ctx->ctrlId = ctrlId;
    ctx->uicid = m_nUICID;
    ctx->hook = &CUIItems::PostProcessOnSelendOK;
    ctx->item.m_context = ctx;
    ctx->item.SetPostProcess(this, &CUIItems::PostProcessOnSelendOK);
    r->SetActionContext(ctx);
    ctx->item.OnAction(ctrlId, value, ctx->window.data());
    if (m_pHost && m_life->list == this) m_pHost->SelectionDone(ctrlId);
    return 0;
}

// Does not write the value, as OnSelendOK did so before the action. What is left is the refresh
// and, by host and control, a new layout or size; the host's UpdateUI comes last so that it works
// on the new layout.
void CUIItems::PostProcessOnSelendOK(CUIItems* list, CUIItemCore* item) {
    if (!list) return;
    list->UpdateUI(false);
    ListHost* host = list->m_pHost;
    if (!host) return;
    const int id = item->m_nCtrlID;
    const bool require = list->m_bIsRequireUpdateLayout;
    if (host->kind() == ListHost::Kind::DlgPreference) {
        if (require && id == ids::control::kDevice) {
            host->UpdateUILayout();
            host->UpdateUI();
        }
    } else if (host->kind() == ListHost::Kind::DlgMain) {
        if (require || id == ids::control::kPreferences || id == ids::control::kDevice) host->UpdateUILayout();
        if (id == ids::control::kFormat) host->ResizeContent(list->m_size.nWidth, list->m_size.nHeight);
        host->UpdateUI();
    }
}

// Returns 0 once the edit is dealt with, 1 if the row is missing, and 0xFFFFFFFF if the type takes
// no edit or a number field still shows its old value.
unsigned CUIItems::OnKillFocus(int32_t ctrlId, const std::string& textIn) {
    Delivering d(m_nDelivering);
    ShowHostPage();
    m_bIsUpdateFlag = false;
    CUIItemCore* r = Find(ctrlId);
    if (!r) return 1;
    const int t = r->m_nCtrlType;
    if (t != 3425 && t != 3427 && t != 3432) return 0xFFFFFFFFu;
    const int uicid = m_nUICID;
    std::string text = textIn;
    if (ctrlId == 8020 || ctrlId == 8021 || ctrlId == 8022 || ctrlId == ids::control::kOutputResolution) {
        const int unit = (ctrlId == 8020 || ctrlId == 8022) ? svc::GetValue(uicid, 0x50000) : kUnitNumber;
        // The text equals what the stored value prints as, so the focus only left the field: no
        // write and no action.
        if (svc::Length(r->m_nValue, unit) == text) return 0xFFFFFFFFu;
        bool read = false;
        int v = r->m_nValue;
        bool error = false;
        auto s = svc::current();
        int parsed = s->app ? s->app->StringToLength(text, unit, read) : 0;
        if (read) {
            v = parsed;
            // Entries 2 and 3 are the lowest and highest value. With 25 and 400, an entry of 500
            // becomes 400 and a message follows. Shorter lists set no limit, and text that cannot
            // be read keeps the old value.
            if (r->m_vecItems.size() >= 4) {
                int lo = r->m_vecItems[2], hi = r->m_vecItems[3];
                if (v < lo)
                    v = lo, error = true;
                else if (v > hi)
                    v = hi, error = true;
            }
        } else {
            error = true;
        }
        int item = ctrlId == ids::control::kOutputResolution ? 0x50006
                   : ctrlId == 8020                          ? 0x50004
                   : ctrlId == 8021                          ? 0x50005
                                                             : 0x50003;
        svc::SetValue(uicid, item, v);
        r->m_nValue = v;
        r->SetUpdateValue();
        r->UpdateValueMT();
        // SetValue below takes text, so the number replaces what was typed, which may carry a
        // unit. A corrected value goes on to the action like a good one.
        text = std::to_string(v);
        if (error) FieldError(ctrlId, 0);
        if (!Find(ctrlId)) return 0;  // a rebuild during the message
        r = Find(ctrlId);
    } else if (ctrlId == ids::control::kFileName) {
        // A folder separator is no part of a name: the prefix keeps it as ":".
        std::replace(text.begin(), text.end(), '/', ':');
        unsigned code = 0;
        std::u16string u = QString::fromStdString(text).toStdU16String();
        if (u.empty()) {
            code = 0x97A00;
        } else if (u.size() >= 65) {
            size_t cut = 64;
            // A surrogate pair across the cut stays whole.
            if (u[cut - 1] >= 0xD800 && u[cut - 1] <= 0xDBFF) ++cut;
            u.resize(cut);
            text = QString::fromStdU16String(u).toStdString();
            code = 0x97B00;
        } else {
            auto s = svc::current();
            if (s->app && !s->app->IsVisibleFileName(text))
                code = 0x98800;
            else if (!foundation::isPlainFileName(text))
                code = 0x98800;  // a control character
        }
        // An empty or refused name gives way to the stored one, while a name that was too long
        // stays in its shortened form. Either way the action below runs with the result.
        if (code != 0 && code != 0x97B00) text = svc::Read(uicid, r->m_nValue);
        if (code != 0) {
            // The row's widget is either a line edit itself or a combo box with one inside.
            QLineEdit* e = qobject_cast<QLineEdit*>(r->m_pCtrl.data());
            if (auto* c = qobject_cast<QComboBox*>(r->m_pCtrl.data())) e = c->lineEdit();
            if (e) {
                QSignalBlocker block(e);
                e->setText(QString::fromStdString(text));
            }
            FieldError(ids::control::kFileName, code);
            r = Find(ctrlId);
            if (!r) return 0;
        }
    }
    r->SetValue(text);
    if (t == 3427 || t == 3432) r->UpdateValueMT();
    // The second argument tells the kinds apart: 0 for clicks, 1 for selections and 2 for ended
    // edits.
    svc::SetUIAction(uicid, 2, ctrlId, r->m_nValue);
    auto ctx = std::make_shared<ActionContext>();
    ctx->life = m_life;
    ctx->window = Window();
    ctx->hadWindow = ctx->window != nullptr;
    ctx->item = *r;
    ctx->ctrlId = ctrlId;
    ctx->uicid = uicid;
    ctx->hook = &CUIItems::PostProcessOnKillFocus;
    ctx->item.m_context = ctx;
    ctx->item.SetPostProcess(this, &CUIItems::PostProcessOnKillFocus);
    r->SetActionContext(ctx);
    ctx->item.OnAction(ctrlId, -1, ctx->window.data());
    return 0;
}

void CUIItems::PostProcessOnKillFocus(CUIItems* list, CUIItemCore*) {
    // Asks nothing of the host. If the refresh finds another item count, the flag it sets waits
    // for a later click or selection hook.
    if (list) list->UpdateUI(false);
}

// Shows the message for a field and returns the answer: 1 if input is being cancelled or the row
// is missing, 2 if no message service is there. The code passed in counts for the file name only;
// each other control sets its own.
int CUIItems::FieldError(int32_t ctrlId, unsigned code) {
    if (m_bIsInputCancel || !Find(ctrlId)) return 1;
    bool sets = true;
    switch (ctrlId) {
        case ids::control::kFileName:
            break;
        case ids::control::kDeviceCompression:
            // A question and not a wrong entry, so it does not mark the list as having a field
            // error.
            code = 0x97500, sets = false;
            break;
        case ids::control::kHugeImage:
            code = 0x97400, sets = false;
            break;
        case ids::control::kOutputResolution:
            code = 0x92000;
            break;
        case 8020:
            code = 0x98000;
            break;
        case 8021:
            code = 0x98100;
            break;
        case 8022:
            code = 0x97F00;
            break;
        default:
            code = 0x9CA00, sets = false;
            break;
    }
    // Set before the message opens, so HasFieldError is already true while it is up.
    if (sets) m_bHasFieldError = true;
    auto s = svc::current();
    int answer = 2;
    if (s->messages) {
        // The message is modal and the list can be rebuilt under it, so widgets must not be
        // deleted at once meanwhile.
        Delivering d(m_nDelivering);
        answer = ui::onMainThread([&] { return s->messages->ErrorMessageBox(Window(), code, m_nUICID); });
    }
    if (m_bHasFieldError) {
        // Taken after the message closes, so the second that HasFieldError adds counts from then.
        m_timeInvalidateInput = dispatch::now();
        m_bFieldErrorTimed = true;
    }
    return answer;
}

bool CUIItems::HasFieldError() const {
    if (m_bHasFieldError) return true;
    // Once the flag is cleared, the error still counts for a second after the message: true at 0.4
    // s, false at 1.2 s.
    return m_bFieldErrorTimed && dispatch::now() - m_timeInvalidateInput < std::chrono::seconds(1);
}

// Goes back to the values of the last rebuild, pairing items by position and writing only those
// that differ. Only the two combo box types, 3419 and 3420 are written back; other rows keep their
// present value.
void CUIItems::RevertValue() {
    const int uicid = m_nUICID;
    int count = clampCount(svc::GetValue(uicid, kItemCount), kMaxControls);
    int n = std::min(count, int(m_vecOrgValue.size()));
    for (int i = 1; i <= n; ++i) {
        int32_t id = svc::GetValue(uicid, kItemCtrlId + i);
        int32_t type = svc::GetValue(uicid, kItemCtrlType + i);
        int32_t value = svc::GetValue(uicid, kItemValue + i);
        int32_t kept = m_vecOrgValue[size_t(i - 1)];
        if (value == kept) continue;
        if (type == 3424 || type == 3425)
            svc::SetUIAction(uicid, 1, id, kept);
        else if (type == 3419 || type == 3420)
            svc::SetUIAction(uicid, 0, id, kept);
    }
}

void CUIItems::SetResizeFlag(bool on) {
    for (auto& r : m_vecCtrlItems) r.SetResizeFlag(on);
}

void CUIItems::SetEnableWindow(bool enable) {
    auto s = svc::current();
    ui::onMainThread([&] {
        if (s->windows) s->windows->EnableWindow(Window(), enable);
    });
    if (m_pHost && m_pHost->kind() == ListHost::Kind::DlgMain) m_pHost->UpdateUI();
}

// Tells whether the bridge's items differ from the rows, without changing either. The enable state
// is not compared, so a change in that alone gives false. An empty list gives false before the
// count is looked at.
bool CUIItems::IsUpdate() {
    const int uicid = m_nUICID;
    int count = svc::GetValue(uicid, kItemCount);
    if (m_vecCtrlItems.empty()) return false;
    if (count < 1) return true;
    count = std::min(count, kMaxControls);
    for (int i = 1; i <= count; ++i) {
        if (size_t(i - 1) >= m_vecCtrlItems.size()) return false;
        const CUIItemCore& r = m_vecCtrlItems[size_t(i - 1)];
        if (svc::GetValue(uicid, kItemCtrlId + i) != r.m_nCtrlID) return true;
        if (svc::GetValue(uicid, kItemCtrlType + i) != r.m_nCtrlType) return true;
        int32_t str = svc::GetValue(uicid, kItemStringId + i);
        if (str == 3875) str = 9319;
        if (str != r.m_nStringID) return true;
        if (svc::GetValue(uicid, kItemVisible + i) != r.m_nVisible) return true;
        if (svc::GetValue(uicid, kItemValue + i) != r.m_nValue) return true;
        int n = clampCount(svc::GetValue(uicid, kItemOptionCount + i), kMaxOptions);
        if (r.m_nCtrlID == 3646) ++n;
        // Paper is left out because its options pass through getPaperSizeItems, so the row may
        // hold another number than the bridge counts.
        if (r.m_nCtrlID != ids::control::kPaper && size_t(n) != r.m_vecItems.size()) return true;
    }
    // Rows from the front end are not the bridge's: with 12 rows of which 2 are such, a count of 9
    // gives true and 10 gives false.
    return size_t(count) < m_vecCtrlItems.size() - m_vecCtrlItemsFromFrontEnd.size();
}

// ---- paper sizes ----------------------------------------------------------

namespace {
// The caller must hold flatbedMutex. With no application service the model name is empty. The
// leading :: picks the global function and not the one of the same name below, which takes the
// mutex itself.
int loadFlatbedLocked() {
    auto s = svc::current();
    std::string model = s->app ? s->app->ReadStringData(123456, svc::GetValue(123456, 0x2000000)) : std::string();
    foundation::WString name = foundation::WString::fromUtf8Lossless(model);
    return ::getFlatbedSize(&name);
}
}  // namespace

int getFlatbedSize() {
    std::lock_guard lock(flatbedMutex());
    return loadFlatbedLocked();
}

bool isSupportImageMerge() {
    std::lock_guard lock(flatbedMutex());
    // Called for the state it leaves behind, which the size checks then read; its result is not
    // needed. One lock spans both, so no other model can be loaded in between. All three sizes
    // must be supported.
    loadFlatbedLocked();
    return isSupportSize(4258) && isSupportSize(4259) && isSupportSize(4257);
}

// Adds to items without clearing it; ReadOptions does that beforehand. The options are read before
// the lock is taken, so the mutex covers only the model and the list update.
void getPaperSizeItems(std::vector<int32_t>& items, int uicid, int count, int index) {
    // One entry longer than the list, so that a full one still ends in a zero.
    unsigned source[kPaperSizeListLength + 1] = {};
    unsigned result[kPaperSizeListLength] = {};
    int n = std::clamp(count, 0, int(kPaperSizeListLength));
    for (int k = 0; k < n; ++k) source[k] = unsigned(svc::GetValue(uicid, OptionItemId(k, index)));
    {
        std::lock_guard lock(flatbedMutex());
        loadFlatbedLocked();
        updatePaperSizeList(source, result);
    }
    // A zero ends the result, and so does the array's length, as a full result has no zero: {5, 7,
    // 0} adds two entries.
    for (unsigned k = 0; k < kPaperSizeListLength && result[k] != 0; ++k) items.push_back(int32_t(result[k]));
}

}  // namespace settingsui
