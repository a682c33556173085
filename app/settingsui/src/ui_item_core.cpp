/*
 * Represents one control of a settings window by a type number, ids, a value and an item list, and
 * creates, fills, sizes and places the Qt widget behind it. Data setters store the new state and
 * raise bits in m_nUpdateInfo; the update methods and SetItemPosition test and clear their own bit
 * before they touch the widget. Captions and many values are string ids whose text comes from
 * svc::Read. Widget work runs through ui::onMainThread, with the MT methods as its inner half.
 * CreateItem comes first, since the update methods do nothing without a widget.
 */
#include "settingsui/ui_item_core.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QFontMetrics>
#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QStyle>
#include <QToolButton>
#include <algorithm>
#include <cmath>

#include "orb_ids.h"
#include "paper_size.h"
#include "services.h"
#include "settingsui/custom_controls.h"
#include "settingsui/images.h"
#include "settingsui/metrics.h"
#include "settingsui/size_table.h"
#include "settingsui/text_format.h"
#include "settingsui/ui_items.h"
#include "ui/toolkit.h"
#include "widgets.h"

namespace settingsui {

namespace {

bool rightToLeft() { return QApplication::layoutDirection() == Qt::RightToLeft; }

// A disclosure points down while open, and to the reading direction closed.
void setDisclosureArrow(QToolButton* b, bool open) {
    b->setArrowType(open ? Qt::DownArrow : (rightToLeft() ? Qt::LeftArrow : Qt::RightArrow));
}

// The application font scaled for the fixed label sizes (13.2, 14 against a 13-point system font).
QFont scaledFont(double pointSize) {
    QFont f = QApplication::font();
    // A font set in pixels reports no point size, so 13 stands in. With a 10-point application
    // font, a label size of 13.2 becomes about 10.15 points.
    double base = f.pointSizeF() > 0 ? f.pointSizeF() : 13.0;
    f.setPointSizeF(base * pointSize / 13.0);
    return f;
}

// These are the types CreateItemMT builds as a QLabel; a new label type has to be added in both
// places.
bool isLabel(int t) {
    switch (t) {
        case 3403:
        case 3404:
        case 3405:
        case 3410:
        case 3440:
        case 3443:
        case 3444:
        case 3449:
        case 3450:
            return true;
        default:
            return false;
    }
}

QString q(const std::string& s) { return QString::fromStdString(s); }

// The image name an arrow button (3418) shows.
int arrowImageId(const CUIItemCore& it) {
    const auto& v = it.Items();
    // A third item names the image directly. Otherwise the two default images swap roles with the
    // reading direction: 786 goes to the right rotation in left-to-right layouts and to the left
    // rotation in right-to-left ones.
    if (v.size() >= 3) return v[2];
    if (rightToLeft()) return it.CtrlID() == ids::control::kRotateLeft ? 786 : 785;
    return it.CtrlID() == ids::control::kRotateRight ? 786 : 785;
}

void setIconOf(QAbstractButton* b, const QString& name, QSize size = {}) {
    // An unknown name leaves the button's present icon as it is. Without a given size the image's
    // own size is used.
    if (!ImageExists(name)) return;
    if (size.isEmpty()) size = ImageSize(name);
    b->setIcon(QIcon(ImagePixmap(name, size, b->devicePixelRatioF())));
    b->setIconSize(size);
}

int textWidth(const QFont& f, const QString& s) { return int(QFontMetrics(f).horizontalAdvance(s)); }

}  // namespace

// Types whose caption is a single line. The wrapping labels 3404, 3440, 3443 and 3444 are left
// out, since their height depends on the width.
bool IsCaptionType(int t) {
    switch (t) {
        case 3403:
        case 3405:
        case 3410:
        case 3449:
        case 3450:  // single-line labels
        case 3416:
        case 3417:
        case 3419:
        case 3420:
        case 3445:  // captioned buttons
        case 3408:
            return true;
        default:
            return false;
    }
}

void SetToolTipFor(QWidget* control, int uicid, int ctrlId) {
    if (!control) return;
    // Text made of spaces counts as no tooltip once trimmed; for ordinary controls, setting an
    // empty text also removes an earlier tooltip.
    QString tip = q(svc::Read(uicid, ctrlId)).trimmed();
    // A box of elided text keeps its full text as tooltip.
    if (auto* box = qobject_cast<ElidedBox*>(control); box && tip.isEmpty()) return;
    control->setToolTip(tip);
}

CUIItemCore::CUIItemCore(int32_t uicid, int32_t ctrlID, int32_t stringID, int32_t ctrlType)
    : m_nCtrlType(ctrlType), m_nCtrlID(ctrlID), m_nStringID(stringID), m_nUICID(uicid) {}

CUIItemCore::CUIItemCore(int32_t uicid, int32_t ctrlID, int32_t stringID, int32_t ctrlType, int32_t value)
    : CUIItemCore(uicid, ctrlID, stringID, ctrlType) {
    m_nValue = value;
}

CUIItemCore::CUIItemCore(int32_t uicid, int32_t ctrlID, int32_t stringID, int32_t ctrlType, int32_t value,
                         const std::vector<int32_t>& items)
    : CUIItemCore(uicid, ctrlID, stringID, ctrlType, value) {
    m_vecItems = items;
}

uint32_t CUIItemCore::SetVisible(int32_t visible) {
    // Visibility belongs to the layout bit because SetItemPositionMT is what shows and hides the
    // widget. The returned bits include other changes still pending.
    if (visible != m_nVisible) m_nUpdateInfo |= kUpdateLayout;
    m_nVisible = visible;
    return m_nUpdateInfo;
}

uint32_t CUIItemCore::SetEnable(int32_t enable) {
    if (enable != m_nEnable) m_nUpdateInfo |= kUpdateEnable;
    m_nEnable = enable;
    return m_nUpdateInfo;
}

// Takes over the value alone; ids, items and flags of the other item are ignored.
int CUIItemCore::SetItem(const CUIItemCore& other) {
    if (other.m_nValue != m_nValue) m_nUpdateInfo |= kUpdateValue;
    m_nValue = other.m_nValue;
    return 1;
}

uint32_t CUIItemCore::SetValue(int32_t v) {
    // Negative values are ignored, and an item that holds kKeepValue cannot be changed through
    // this overload.
    if (v < 0 || m_nValue == kKeepValue) return m_nUpdateInfo;
    // For list types a number below the item count is an index, a larger one an id. With items
    // {5001, 5002}, both 1 and 5002 store 5002.
    if ((m_nCtrlType == 3424 || m_nCtrlType == 3425) && size_t(v) < m_vecItems.size()) v = m_vecItems[size_t(v)];
    if (v != m_nValue) m_nUpdateInfo |= kUpdateValue;
    m_nValue = v;
    return m_nUpdateInfo;
}

uint32_t CUIItemCore::SetValue(const std::string& text) {
    // A field that shows the text of the string id it holds keeps that id and
    // stores the text under it; reading a number from it would lose both.
    const bool holdsText = m_nCtrlType == 3427 && m_nValue > 999 && m_nCtrlID != ids::control::kOutputResolution &&
                           m_nCtrlID != 8020 && m_nCtrlID != 8021 && m_nCtrlID != 8022;
    if ((m_nCtrlType == 3432 || m_nCtrlType == 3427) && !holdsText) {
        bool ok = false;
        int v = QString::fromStdString(text).trimmed().toInt(&ok);
        // Text that is not a whole number stores 0: " 42 " gives 42, but "4x" gives 0.
        m_nValue = ok ? v : 0;
    } else if (m_nCtrlType == 3425) {
        if (m_vecItems.empty()) return m_nUpdateInfo;  // nowhere to store the text
        bool found = false;
        // Text equal to that of an existing entry selects this entry, so nothing is written to the
        // string store.
        for (int32_t id : m_vecItems) {
            if (svc::Read(m_nUICID, id) == text) {
                // A match with a negative id is not accepted but still ends the search, so the
                // text goes to the first entry as if nothing had matched.
                if (id >= 0) {
                    m_nValue = id;
                    found = true;
                }
                break;
            }
        }
        if (!found) {
            // New text replaces the string of the first entry, which then becomes the value.
            // SetItems compares texts as well as ids for this reason.
            svc::Write(m_nUICID, m_vecItems[0], text);
            m_nValue = m_vecItems[0];
        }
    } else {
        // The string behind the value changes while the value keeps its id.
        svc::Write(m_nUICID, m_nValue, text);
    }
    // Raised without a comparison, because the shown text can differ even when m_nValue is the
    // same.
    m_nUpdateInfo |= kUpdateValue;
    return m_nUpdateInfo;
}

// Toggles a disclosure, radio button or check box and brings the widget in line at once. Other
// types keep their value and just have the update bit raised.
uint32_t CUIItemCore::SetValue() {
    return ui::onMainThread([this]() -> uint32_t {
        QWidget* w = m_pCtrl.data();
        switch (m_nCtrlType) {
            case 3421:
                // A value that is neither open nor closed counts as closed and becomes open.
                m_nValue = m_nValue == kDisclosureOpen ? kDisclosureClosed : kDisclosureOpen;
                if (auto* b = qobject_cast<QToolButton*>(w)) {
                    // Blocked signals keep the programmatic change from looking like a click. They
                    // also silence the toggled connection that turns the arrow, so the arrow is
                    // set by hand.
                    QSignalBlocker block(b);
                    b->setChecked(m_nValue == kDisclosureOpen);
                    setDisclosureArrow(b, m_nValue == kDisclosureOpen);
                }
                break;
            case 3420:
                m_nValue = m_nValue == kRadioOff ? kRadioOn : kRadioOff;
                if (auto* b = qobject_cast<QAbstractButton*>(w)) {
                    QSignalBlocker block(b);
                    b->setChecked(m_nValue == kRadioOn);
                }
                break;
            case 3419:
                m_nValue = m_nValue == ids::value::kOff ? ids::value::kOn : ids::value::kOff;
                if (auto* b = qobject_cast<QAbstractButton*>(w)) {
                    QSignalBlocker block(b);
                    b->setChecked(m_nValue == ids::value::kOn);
                }
                break;
            default:
                break;
        }
        m_nUpdateInfo |= kUpdateValue;
        return m_nUpdateInfo;
    });
}

void CUIItemCore::SetItems(const std::vector<int32_t>& items) {
    bool changed = items != m_vecItems;
    // Typed text can be stored under an unchanged id, so equal id lists do not prove equal entries
    // for 3425. The shown texts are compared in the form UpdateStringMT gives them, with ":"
    // replaced by "/".
    if (!changed && m_nCtrlType == 3425) {
        changed = ui::onMainThread([&]() -> bool {
            auto* combo = qobject_cast<QComboBox*>(m_pCtrl.data());
            if (!combo || combo->count() == 0) return false;
            for (int i = 0; i < combo->count(); ++i) {
                int id = combo->itemData(i).toInt();
                QString t = q(svc::Read(m_nUICID, id)).replace(':', '/');
                if (combo->itemText(i) != t) return true;
            }
            return false;
        });
    }
    if (!changed) return;
    m_vecItems = items;
    // Rebuilding the entries loses the current one, so the value has to be applied again after the
    // strings.
    m_nUpdateInfo |= kUpdateString | kUpdateValue;
}

void CUIItemCore::SetPostProcess(CUIItems* owner, PostProcessFn fn) {
    m_pPostProcessOwner = owner;
    m_pfnPostProcess = fn;
}

void CUIItemCore::CreateItem(QWidget* parent) {
    // The lambda refers to this call's argument, so onMainThread has to finish the work before it
    // returns.
    ui::onMainThread([&] { CreateItemMT(parent); });
}
void CUIItemCore::UpdateString() {
    ui::onMainThread([&] { UpdateStringMT(); });
}
void CUIItemCore::UpdateValue() {
    ui::onMainThread([&] { UpdateValueMT(); });
}
void CUIItemCore::UpdateEnable() {
    ui::onMainThread([&] { UpdateEnableMT(); });
}

// Builds the widget for the type, gives it its names and properties, then fills in text and value.
// For an unknown type no widget is made, and later updates find nothing to work on.
void CUIItemCore::CreateItemMT(QWidget* parent) {
    // A second call keeps the existing widget and merely asks for a new layout.
    if (m_pCtrl) {
        m_nUpdateInfo |= kUpdateLayout;
        return;
    }
    m_pParentView = parent;
    QWidget* w = nullptr;
    const int t = m_nCtrlType;
    const Qt::Alignment leading = Qt::AlignLeading | Qt::AlignVCenter;
    const Qt::Alignment trailing = Qt::AlignTrailing | Qt::AlignVCenter;
    // Shared by the label types. With align false, as for 3410, the label keeps Qt's default
    // alignment.
    auto label = [&](Qt::Alignment a, bool align, QFont font) {
        auto* l = new QLabel(parent);
        l->setTextInteractionFlags(Qt::NoTextInteraction);
        if (align) l->setAlignment(a);
        l->setFont(font);
        return l;
    };
    const QFont sys = QApplication::font();
    switch (t) {
        case 3403:
            w = label(leading, true, sys);
            break;
        case 3404: {
            auto* l = label(Qt::AlignLeading | Qt::AlignTop, true, sys);
            l->setWordWrap(true);
            w = l;
            break;
        }
        case 3405:
            w = label(trailing, true, sys);
            break;
        case 3440: {
            auto* l = label(Qt::AlignTrailing | Qt::AlignTop, true, sys);
            l->setWordWrap(true);
            w = l;
            break;
        }
        case 3410:
            w = label({}, false, sys);
            break;
        case 3443:
        case 3444: {
            // The 13.2 size is a starting point: ApplyLabelCaption may shrink this font until the
            // text fits.
            auto* l = label(leading, true, scaledFont(13.2));
            l->setWordWrap(true);
            w = l;
            break;
        }
        case 3449:
            w = label(leading, true, scaledFont(13.2));
            break;
        case 3450:
            w = label(trailing, true, scaledFont(13.2));
            break;
        case 3426:
            w = new ElidedBox(parent);
            break;
        case 3427:
        case 3428:
        case 3429:
        case 3430: {
            auto* e = new QLineEdit(parent);
            e->setAlignment(Qt::AlignLeading | Qt::AlignVCenter);
            w = e;
            break;
        }
        case 3407:
        case 3438:
        case 3439:
        case 3448: {
            auto* img = new ImageView(parent);
            // Fewer than two items means the size is not fully given. It is completed from the
            // image, or with 32 × 32 if the image is unknown, and GetTableSize later reads it as
            // width and height.
            if (m_vecItems.size() <= 1) {
                QString name = q(svc::Read(m_nUICID, m_nValue));
                QSize size = ImageSize(name);
                if (name.isEmpty() || size.isEmpty()) {
                    m_vecItems.push_back(32);
                    m_vecItems.push_back(32);
                } else {
                    if (m_vecItems.empty()) m_vecItems.push_back(size.width());
                    if (m_vecItems.size() == 1) m_vecItems.push_back(size.height());
                }
            }
            w = img;
            break;
        }
        case 3408: {
            auto* g = new QGroupBox(parent);
            g->setFont(sys);
            w = g;
            break;
        }
        case 3451: {
            auto* f = new QFrame(parent);
            f->setFrameStyle(QFrame::StyledPanel | QFrame::Plain);
            w = f;
            break;
        }
        case 3406: {
            auto* f = new QFrame(parent);
            f->setFrameStyle(QFrame::HLine | QFrame::Sunken);
            w = f;
            break;
        }
        case 13215: {
            auto* f = new QFrame(parent);
            f->setFrameStyle(QFrame::VLine | QFrame::Sunken);
            w = f;
            break;
        }
        case 3416:
        case 3445: {
            auto* b = new QPushButton(parent);
            b->setFont(scaledFont(14.0));
            w = b;
            break;
        }
        case 3417: {
            // Eight items mark an image button: the first two are its size and the third is the id
            // of the image name. A size of 40 × 30 gives an icon of 40 × 25.
            if (m_vecItems.size() == 8) {
                auto* b = new QToolButton(parent);
                b->setAutoRaise(true);
                b->setToolButtonStyle(Qt::ToolButtonIconOnly);
                setIconOf(b, q(svc::Read(m_nUICID, m_vecItems[2])),
                          QSize(m_vecItems[0], std::max(0, m_vecItems[1] - 5)));
                w = b;
            } else {
                auto* b = new QPushButton(parent);
                b->setFont(sys);
                if (m_vecItems.size() == 3) setIconOf(b, q(svc::Read(m_nUICID, m_vecItems[2])));
                w = b;
            }
            break;
        }
        case 3418: {
            auto* b = new QToolButton(parent);
            b->setAutoRaise(true);
            setIconOf(b, q(svc::Read(m_nUICID, arrowImageId(*this))));
            w = b;
            break;
        }
        case 3419:
            w = new QCheckBox(parent);
            break;
        case 3421: {
            auto* b = new QToolButton(parent);
            b->setCheckable(true);
            b->setAutoRaise(true);
            setDisclosureArrow(b, false);
            // Turns the arrow on a user's click. Code that sets the state with signals blocked has
            // to call setDisclosureArrow itself.
            QObject::connect(b, &QToolButton::toggled, b, [b](bool on) { setDisclosureArrow(b, on); });
            w = b;
            break;
        }
        case 3446: {
            auto* b = new QToolButton(parent);
            b->setText(QStringLiteral("?"));
            w = b;
            break;
        }
        case 3447: {
            auto* b = new QPushButton(parent);
            setIconOf(b, q(svc::Read(m_nUICID, 864)));
            w = b;
            break;
        }
        case 3420: {
            auto* r = new QRadioButton(parent);
            // Qt would otherwise make all radio buttons under one parent exclude each other; here
            // exclusion is left to the button group in m_pGroup.
            r->setAutoExclusive(false);
            w = r;
            break;
        }
        case 3423: {
            auto* box = new QWidget(parent);
            auto* lay = new QHBoxLayout(box);
            lay->setContentsMargins(0, 0, 0, 0);
            lay->setSpacing(0);
            for (int k = 0; k < 2; ++k) {
                auto* b = new QToolButton(box);
                b->setText(k == 0 ? QStringLiteral("+") : QStringLiteral("\u2212"));
                // Each half carries the control id from the item list as its object name, or 0 if
                // the list is too short. The orbSegment property tells the halves apart when
                // ApplyToolTip names them.
                b->setObjectName(QString::number(k < int(m_vecItems.size()) ? m_vecItems[size_t(k)] : 0));
                b->setProperty("orbSegment", k);
                b->setMinimumWidth(24);
                lay->addWidget(b);
            }
            w = box;
            break;
        }
        case 3424:
        case 3425: {
            auto* c = new QComboBox(parent);
            c->setEditable(t == 3425);
            // The box does not grow with its longest entry, because the layout fixes its width.
            // ApplyPopupCaption widens the opened list instead.
            c->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
            c->setMinimumContentsLength(4);
            w = c;
            break;
        }
        case 3431:
            w = new QWidget(parent);
            break;
        case 3432: {
            auto* s = new QSlider(Qt::Horizontal, parent);
            int lo = m_vecItems.size() > 0 ? m_vecItems[0] : 0;
            int hi = m_vecItems.size() > 1 ? m_vecItems[1] : 0;
            // Missing limits count as 0, and an upper limit below the lower one collapses the
            // range to a single value.
            s->setRange(lo, std::max(lo, hi));
            s->setTickPosition(QSlider::TicksBelow);
            // The range is cut into about six steps: 0 to 12 gives 2, while 0 to 4 would give 0
            // and is raised to 1.
            int step = std::max(1, (s->maximum() - s->minimum()) / 6);
            s->setTickInterval(step);
            s->setSingleStep(step);
            s->setPageStep(step);
            w = s;
            break;
        }
        case 3498: {
            auto* p = new QProgressBar(parent);
            p->setTextVisible(false);
            // A start value of 1 makes a bar that runs to 10000. With 0 the range is empty, which
            // Qt shows as a busy indicator.
            if (m_nValue == 1)
                p->setRange(0, 10000), p->setValue(0);
            else if (m_nValue == 0)
                p->setRange(0, 0);
            w = p;
            break;
        }
        case 3433:
        case 3434:
        case 3499: {
            auto s = svc::current();
            // Without a maker w stays null, and the item ends up with no widget.
            if (s->makers) w = s->makers->Make(t, m_nCtrlID, parent);
            if (w && t == 3433) {
                // In a list that was empty before, the two zeros stand where width and height are
                // read, and GetTableSize takes zero as "keep the table size".
                m_vecItems.push_back(0);
                m_vecItems.push_back(0);
                m_vecItems.push_back(3);
            }
            break;
        }
        default:
            break;
    }
    if (!w) return;
    if (t == 3424 || t == 3425 || t == 3432) TakeWheelOnlyWithFocus(w);
    w->setObjectName(QString::number(m_nCtrlID));
    w->setProperty(kCtrlTypeProperty, t);
    w->setAttribute(Qt::WA_LayoutUsesWidgetRect);
    m_pCtrl = w;
    // Bits cleared while no widget existed are raised again here. Enable and layout stay pending
    // until UpdateEnable and SetItemPosition are called.
    m_nUpdateInfo = kUpdateLayout | kUpdateEnable | kUpdateString | kUpdateValue;
    // Strings go first: the value of a pop-up can be selected only once its entries exist.
    UpdateStringMT();
    UpdateValueMT();
    ApplyToolTip();
    w->show();
}

void CUIItemCore::ApplyToolTip() {
    QWidget* w = m_pCtrl.data();
    if (!w) return;
    if (m_nCtrlType == 3426) return;  // its tooltip is its full text
    SetToolTipFor(w, m_nUICID, m_nCtrlID);
    // Icon-only buttons get a name for assistive technology.
    static const std::pair<int, int> kNames[] = {
        {3446, 10102}, {3421, 10103}, {3418, 10104}, {3447, 10105}, {3417, 10105}};
    const bool iconOnly = m_nCtrlType == 3446 || m_nCtrlType == 3421 || m_nCtrlType == 3418 || m_nCtrlType == 3447 ||
                          (m_nCtrlType == 3417 && m_vecItems.size() == 8);
    if (iconOnly) {
        // The first text found wins: the tooltip, then the item's own string, then a general name
        // for the type.
        QString name = w->toolTip();
        if (name.isEmpty()) name = q(svc::Read(m_nUICID, m_nStringID));
        if (name.isEmpty())
            for (auto [type, id] : kNames)
                if (type == m_nCtrlType) name = q(svc::Read(m_nUICID, id));
        w->setAccessibleName(name);
    }
    if (m_nCtrlType == 3423) {
        // The halves are separate buttons, so each one needs its own name besides the tooltip on
        // the box around them.
        const auto buttons = w->findChildren<QToolButton*>();
        for (auto* b : buttons)
            b->setAccessibleName(q(svc::Read(m_nUICID, b->property("orbSegment").toInt() == 0 ? 10100 : 10101)));
    }
}

// Builds the text of one pop-up entry; an empty result tells the caller to leave the entry out.
// The icon name is written only when the app describes the entry.
std::string CUIItemCore::PopupTitle(int id, bool firstAdded, std::string* icon) const {
    const int uicid = m_nUICID;
    auto unitName = [&](int unit) -> std::string {
        if (unit == kUnitMillimetre) return svc::Read(uicid, 9140);
        if (unit == kUnitInch) return svc::Read(uicid, 9135);
        return {};
    };
    if (id == 5251 || id == 4510) {
        // The id chooses both the text and the stored length that fills its placeholder.
        int v = svc::GetValue(uicid, id == 5251 ? 0x50006 : 0x50005);
        return FormatText(svc::Read(uicid, id), {svc::Length(v, kUnitNumber)});
    }
    if (id == 4262) {
        int unit = svc::GetValue(uicid, 0x50000);
        // The arguments are two lengths and the name of the unit. A unit other than millimetre or
        // inch leaves the name empty.
        return FormatText(svc::Read(uicid, 4262), {svc::Length(svc::GetValue(uicid, 0x50003), unit),
                                                   svc::Length(svc::GetValue(uicid, 0x50004), unit), unitName(unit)});
    }
    std::string text = svc::Read(uicid, id);
    const bool none = text == "@None";
    // "@None" is accepted as long as no entry has been added yet; later in the list it is dropped.
    if (none && !firstAdded) return {};
    // Smaller ids carry their text directly. For ids from 0x10000 on, and for "@None", the stored
    // text is looked up with GetPathDescription, or used raw when there is no app.
    if (id < 0x10000 && !none) return text;
    auto s = svc::current();
    if (!s->app) return text;
    PathDescription d = s->app->GetPathDescription(text);
    if (text == "@Evernote") d.iconName = "cloud-service";
    *icon = d.iconName;
    return d.text;
}

void CUIItemCore::ApplyPopupCaption() {
    auto* c = qobject_cast<QComboBox*>(m_pCtrl.data());
    if (!c) return;
    // Clearing and adding entries changes the current index, which would otherwise be signalled as
    // if the user had chosen something.
    QSignalBlocker block(c);
    c->clear();
    if (m_nCtrlID == 3585 || m_nCtrlID == 3586) return;
    for (int32_t id : m_vecItems) {
        std::string icon;
        std::string title = PopupTitle(id, c->count() == 0, &icon);
        if (title.empty()) {
            // If the dropped entry was the current value, the next id takes over, so 5001 becomes
            // 5002. UpdateValueMT falls back to the first entry if that id is not in the list.
            if (m_nCtrlID != ids::control::kFolder && m_nValue == id) m_nValue = id + 1;
            continue;
        }
        QIcon qicon;
        if (!icon.empty() && ImageExists(q(icon)))
            qicon = QIcon(ImagePixmap(q(icon), QSize(16, 16), c->devicePixelRatioF()));
        // The id travels as item data, and UpdateValueMT finds the current entry by it rather than
        // by position.
        c->addItem(qicon, q(title), id);
    }
    // An open pop-up list is as wide as its longest entry.
    int widest = 0;
    QFontMetrics fm(c->font());
    for (int i = 0; i < c->count(); ++i) widest = std::max(widest, fm.horizontalAdvance(c->itemText(i)));
    c->view()->setMinimumWidth(widest + 16 + 40);
}

void CUIItemCore::ApplyLabelCaption(const std::string& text) {
    auto* l = qobject_cast<QLabel*>(m_pCtrl.data());
    if (!l) return;
    QString qs = q(text);
    l->setText(qs);
    if (qs.isEmpty()) {
        // Without text the label claims no width, and the minimum width from the metrics is not
        // applied.
        m_nTextWidth = 0;
        return;
    }
    QFontMetrics fm(l->font());
    const int t = m_nCtrlType;
    if (t == 3404 || t == 3440) {
        m_nTextWidth = 0;
        if (m_vecItems.empty()) {
            int w = fm.horizontalAdvance(qs);
            int h = fm.height();
            m_nTextHeight = (w / 190 + 1) * h;
        }
    } else if (t == 3443 || t == 3444) {
        // getHeight shrinks the font to fit the given width and leaves the resulting height in
        // m_nTextHeight.
        getHeight(t == 3443 ? 240 : 674, qs);
        m_nTextWidth = 0;
    } else {
        m_nTextWidth = fm.horizontalAdvance(qs) + 6;
        if (t != 3410) m_nTextWidth = std::max(m_nTextWidth, metrics().floorOf(l, t).width);
    }
}

void CUIItemCore::UpdateStringMT() {
    // Reset even when no string update is due, so a measured height lasts only until the next
    // call.
    m_nTextHeight = -1;
    const bool due = (m_nUpdateInfo & kUpdateString) != 0;
    // Cleared before the widget is tested: a request without a widget is dropped, and CreateItemMT
    // raises the bit again.
    m_nUpdateInfo &= ~uint32_t(kUpdateString);
    QWidget* w = m_pCtrl.data();
    if (!w || !due) return;
    const int t = m_nCtrlType;
    const int uicid = m_nUICID;
    m_nTextWidth = 0;
    switch (t) {
        case 3408: {
            auto* g = static_cast<QGroupBox*>(w);
            g->setTitle(q(svc::Read(uicid, m_nStringID)));
            m_nTextWidth = g->title().isEmpty() ? 0 : textWidth(g->font(), g->title());
            break;
        }
        case 3420:
        case 3416:
        case 3417:
        case 3419:
        case 3445: {
            auto* b = qobject_cast<QAbstractButton*>(w);
            if (!b) break;
            QString title = q(svc::Read(uicid, m_nStringID));
            if (t == 3417 && m_vecItems.size() == 8) title.clear();  // an image button shows its image
            b->setText(title);
            int tw = textWidth(b->font(), title);
            // Room for the indicator or the button's border, by type. A 3417 title 60 pixels wide
            // needs 88, or 90 in a right-to-left layout.
            int add = t == 3420 ? 36 : t == 3419 ? 10 : t == 3417 ? 28 + (rightToLeft() ? 2 : 0) : 24;
            m_nTextWidth = tw + add;
            // A button without a title, such as an image button, is not widened to the minimum for
            // text.
            if (!title.isEmpty()) m_nTextWidth = std::max(m_nTextWidth, metrics().floorOf(b, t).width);
            break;
        }
        case 3446:
        case 3447: {
            // 3447 shows its icon alone. 3446 is a QToolButton, so the cast fails and its "?"
            // stays.
            if (auto* b = qobject_cast<QPushButton*>(w)) b->setText({});
            break;
        }
        case 3424:
            ApplyPopupCaption();
            break;
        case 3425: {
            auto* c = static_cast<QComboBox*>(w);
            QSignalBlocker block(c);
            // What the user typed is not in the list, so it is saved across the rebuild and put
            // back afterwards.
            QString typed = c->currentText();
            c->clear();
            for (int32_t id : m_vecItems) {
                QString text = q(svc::Read(uicid, id));
                if (!text.isEmpty()) c->addItem(text.replace(':', '/'), id);
            }
            c->setEditText(typed);
            break;
        }
        case 3403:
        case 3404:
        case 3405:
        case 3440:
        case 3443:
        case 3444:
        case 3449:
        case 3450: {
            std::string text;
            if (m_nCtrlID == 8023) {
                // The first placeholder takes the year, the second the version.
                text = FormatText(svc::Read(uicid, m_nStringID), {std::to_string(ReleaseYear()), ReleaseVersionText()});
            } else if (m_nCtrlID == 8024 || m_nCtrlID == 8031) {
                int unit = svc::GetValue(uicid, 0x50000);
                std::string name = unit == kUnitMillimetre ? svc::Read(uicid, 9140)
                                   : unit == kUnitInch     ? svc::Read(uicid, 9135)
                                                           : std::string();
                double d;
                {
                    // The lock covers just the copy of the shared size; the text is formatted
                    // after it is released.
                    std::lock_guard lock(flatbedMutex());
                    d = m_nCtrlID == 8031 ? flatbed_width : flatbed_height;
                }
                // The size is in centimetres and svc::Length gets 1/19200 inch, so 2.54 becomes
                // 19200. The text names the unit, a lower limit of one inch and the size itself.
                text = FormatText(svc::Read(uicid, 9018),
                                  {name, svc::Length(19200, unit), svc::Length(int(d / 2.54 * 19200), unit)});
            } else if (m_nCtrlID == 9617) {
                text = FormatText(svc::Read(uicid, m_nStringID), {svc::Length(m_nValue, kUnitNumber)});
            } else {
                text = svc::Read(uicid, m_nStringID);
            }
            ApplyLabelCaption(text);
            break;
        }
        case 3410: {
            if (auto* l = qobject_cast<QLabel*>(w)) l->setText(q(svc::Read(uicid, m_nStringID)));
            break;
        }
        default:
            break;
    }
}

void CUIItemCore::UpdateValueMT() {
    const bool due = (m_nUpdateInfo & kUpdateValue) != 0;
    m_nUpdateInfo &= ~uint32_t(kUpdateValue);
    QWidget* w = m_pCtrl.data();
    if (!w || !due) return;
    // Showing a stored value must not reach the handlers as a user's change.
    QSignalBlocker block(w);
    const int uicid = m_nUICID;
    switch (m_nCtrlType) {
        case 3419:
            // Anything but kOff shows as checked, whereas a radio button needs exactly kRadioOn.
            static_cast<QAbstractButton*>(w)->setChecked(m_nValue != ids::value::kOff);
            break;
        case 3421: {
            // Set with its signals blocked: the arrow is turned here.
            auto* b = static_cast<QToolButton*>(w);
            b->setChecked(m_nValue == kDisclosureOpen);
            setDisclosureArrow(b, m_nValue == kDisclosureOpen);
            break;
        }
        case 3420: {
            auto* b = static_cast<QAbstractButton*>(w);
            auto* g = qobject_cast<QButtonGroup*>(m_pGroup.data());
            // With exclusivity on, Qt could not show a group with none selected.
            if (g) g->setExclusive(false);
            b->setChecked(m_nValue == kRadioOn);
            if (g) g->setExclusive(true);
            break;
        }
        case 3424: {
            auto* c = static_cast<QComboBox*>(w);
            // An empty list shows nothing, but m_nValue is kept for the time when entries exist.
            if (c->count() == 0) {
                c->setCurrentIndex(-1);
                break;
            }
            int i = c->findData(m_nValue);
            // A value missing from the list would leave the box showing something other than what
            // is stored. The first entry therefore becomes the value and is passed on through
            // SetUIAction.
            if (i < 0) {
                c->setCurrentIndex(0);
                m_nValue = c->itemData(0).toInt();
                svc::SetUIAction(uicid, 1, m_nCtrlID, m_nValue);
            } else {
                c->setCurrentIndex(i);
            }
            break;
        }
        case 3425: {
            auto* c = static_cast<QComboBox*>(w);
            int i = c->findData(m_nValue);
            // Without a matching entry the typed text stays as it is.
            if (i >= 0) c->setCurrentIndex(i);
            break;
        }
        case 3426:
            static_cast<ElidedBox*>(w)->setFullText(q(svc::Read(uicid, m_nValue)));
            break;
        case 3427: {
            std::string text;
            // 8020 and 8022 hold lengths shown in the current unit, 8021 a plain number. In other
            // fields a value above 999 is a string id, so 300 appears as a number and 5120 as the
            // text stored under it; the output resolution is exempt, since it may exceed 999.
            if (m_nCtrlID == 8020 || m_nCtrlID == 8022)
                text = svc::Length(m_nValue, svc::GetValue(uicid, 0x50000));
            else if (m_nCtrlID == 8021)
                text = svc::Length(m_nValue, kUnitNumber);
            else if (m_nValue > 999 && m_nCtrlID != ids::control::kOutputResolution)
                text = svc::Read(uicid, m_nValue);
            else
                text = svc::Length(m_nValue, kUnitNumber);
            static_cast<QLineEdit*>(w)->setText(q(text));
            break;
        }
        case 3432:
            static_cast<QSlider*>(w)->setValue(m_nValue);
            break;
        case 3498: {
            auto* p = static_cast<QProgressBar*>(w);
            // A maximum of 0 is the busy state, which has no position to set.
            if (p->maximum() > 0) p->setValue(std::clamp(m_nValue, 0, 10000));
            break;
        }
        case 3407:
        case 3438:
        case 3439:
        case 3448: {
            QString name = q(svc::Read(uicid, m_nValue));
            // A name that is empty or unknown leaves the previous picture in place.
            if (!name.isEmpty() && ImageExists(name)) static_cast<ImageView*>(w)->setImageName(name);
            break;
        }
        default:
            break;
    }
}

void CUIItemCore::UpdateEnableMT() {
    const bool due = (m_nUpdateInfo & kUpdateEnable) != 0;
    m_nUpdateInfo &= ~uint32_t(kUpdateEnable);
    QWidget* w = m_pCtrl.data();
    if (!w || !due) return;
    switch (m_nCtrlType) {
        case 3406:
        case 3408:
        case 3409:
        case 3434:
        case 3451:
        case 3498:
        case 13215:
            // These types are not greyed out; their request is used up all the same.
            return;
        case 3433:
        case 3499:
            // Their own flag: the strip still takes clicks, the list still scrolls.
            if (SetCustomControlEnabled(w, m_nEnable == kEnabled)) return;
            [[fallthrough]];
        default:
            w->setEnabled(m_nEnable == kEnabled);
    }
}

// Gives the size table in row order, the same order that tableIndex refers to; negative entries
// are passed on without being resolved.
std::vector<YsqSize> CUIItemCore::GetCtrlItemSize(QWidget*) {
    std::vector<YsqSize> out;
    out.reserve(kCtrlSizeTable.size());
    for (auto e : kCtrlSizeTable) out.push_back({e.width, e.height});
    return out;
}

namespace {

// Maps a type to its row in kCtrlSizeTable, or to -1 if it has none. The numbers depend on the
// order of the table, so a row inserted there shifts the ones after it.
int tableIndex(int t, int ctrlId, const QWidget* ctrl) {
    switch (t) {
        case 3407:
        case 3435:
        case 3438:
        case 3439:
            return 0;
        case 3421:
            return 1;
        case 3426:
            return 2;
        case 3427:
        case 3428:
        case 3429:
        case 3430:
            return 3;
        case 3432:
            return 4;
        case 3433:
            return 5;
        case 3403:
        case 3404:
        case 3405:
        case 3410:
        case 3440:
        case 3449:
        case 3450:
            return 6;
        case 3417:
        case 3423:
            return 7;
        case 3419:
        case 3420:
            return 8;
        case 3425:
            return 9;
        case 3424: {
            // 3592 in a dialog window has its own size.
            if (ctrlId == ids::control::kDevice && ctrl && ctrl->window() &&
                ctrl->window()->property("orbDlgMain").toBool())
                return 27;
            return 10;
        }
        case 3418:
            return 11;
        case 3406:
            return 12;
        case 3431:
            return 13;
        case 3416:
            return 15;
        case 3422:
            return 16;
        case 3434:
            return 17;
        case 13215:
            return 18;
        case 3498:
            return 19;
        case 3499:
            return 20;
        case 3443:
            return 21;
        case 3444:
            return 22;
        case 3445:
            return 23;
        case 3446:
            return 24;
        case 3447:
            return 25;
        case 3448:
            return 26;
        default:
            return -1;
    }
}

// Types whose first two items may be a width and a height. Sliders and pop-ups are left out
// because their items hold a range or entry ids.
bool takesOverride(int t) {
    if ((t >= 3403 && t <= 3407) || (t >= 3416 && t <= 3419) || t == 3421 || t == 3422) return true;
    if ((t >= 3426 && t <= 3430) || (t >= 3433 && t <= 3435) || (t >= 3438 && t <= 3440)) return true;
    return t == 3443 || t == 3444 || (t >= 3447 && t <= 3450) || t == 3499 || t == 13215;
}

// Types whose text may need more height than the table gives them; GetCtrlSize raises these to the
// measured minimum.
bool isTextControl(int t) {
    return isLabel(t) || t == 3416 || t == 3417 || t == 3419 || t == 3420 || t == 3424 || t == 3425 ||
           (t >= 3426 && t <= 3430) || t == 3445 || t == 3446;
}

}  // namespace

// Starts from the table, applies the item's own size, resolves fractions of the available space
// and finally adjusts the height. Needs no widget, except to find the dialog-specific row and the
// screen resolution.
YsqSize CUIItemCore::GetTableSize(int width, int height) const {
    const int t = m_nCtrlType;
    int w = 0, h = 0;
    int idx = tableIndex(t, m_nCtrlID, m_pCtrl.data());
    if (t == 3414) {
        w = width;
        h = 0;
    } else if (idx >= 0) {
        w = kCtrlSizeTable[size_t(idx)].width;
        h = kCtrlSizeTable[size_t(idx)].height;
        if (takesOverride(t)) {
            // Zero means "not given" and keeps the table's width; the same holds for the height.
            if (!m_vecItems.empty() && m_vecItems[0] != 0) w = m_vecItems[0];
            if (m_vecItems.size() >= 2 && m_vecItems[1] != 0) h = m_vecItems[1];
        } else if (t == 3445 || t == 3446) {
            if (m_vecItems.size() >= 2 && m_vecItems[1] != 0) h = m_vecItems[1];
        }
    }
    // A negative size is a divisor of the available space: -2 in a width of 600 gives 300.
    if (w < 0) w = width / -w;
    if (h < 0) {
        h = height / -h;
        // A fraction of a low line could get too small for this button, so the height of row 7 is
        // the least it gets.
        if (t == 3417) return {w, std::max(h, kCtrlSizeTable[7].height)};
    }
    // These types keep their own height; those that go on are stretched to at least the height of
    // the line.
    if (t == 3406 || t == 3417 || t == 3427 || t == 3428 || t == 3498) return {w, h};
    if (h < height) h = height;
    if (t == 3403) {
        QFont f = QApplication::font();
        double pt = f.pointSizeF() > 0 ? f.pointSizeF() : 13.0;
        int dpi = m_pCtrl ? m_pCtrl->logicalDpiY() : 96;
        // The text height follows the font instead of the line: 13 points at 96 dpi give 17. This
        // replaces a height taken from the table or the item list.
        h = int(pt * dpi / 72.0);
    }
    if (t == 3449) h = 17;
    return {w, h};
}

// Raises the table size to what the widget's text needs under the current style. Before the widget
// exists, the plain table size is returned.
YsqSize CUIItemCore::GetCtrlSize(int width, int height) const {
    YsqSize s = GetTableSize(width, height);
    const int t = m_nCtrlType;
    QWidget* w = m_pCtrl.data();
    if (!w || !isTextControl(t)) return s;
    if (t == 3417 && m_vecItems.size() == 8) return s;
    Floor f = metrics().floorOf(w, t);
    s.nHeight = std::max(s.nHeight, f.height);
    if (t == 3446) s.nWidth = std::max(s.nWidth, w->minimumSizeHint().width());
    // A wrapping label grows to the height its text takes at this width. With StubMetrics this is
    // skipped, so the result rests on the table and the metrics alone.
    if ((t == 3404 || t == 3440 || t == 3443 || t == 3444) && s.nWidth > 0 &&
        dynamic_cast<const StubMetrics*>(&metrics()) == nullptr) {
        if (auto* l = qobject_cast<QLabel*>(w)) s.nHeight = std::max(s.nHeight, l->heightForWidth(s.nWidth));
    }
    return s;
}

int CUIItemCore::SetItemPosition(YsqPoint p, YsqSize s, int lineHeight) {
    return ui::onMainThread([&] { return SetItemPositionMT(p, s, lineHeight); });
}

// Applies position and visibility, and returns how many of the two changed, from 0 to 2. The
// caller's line height is not used.
int CUIItemCore::SetItemPositionMT(YsqPoint p, YsqSize s, int) {
    const bool due = (m_nUpdateInfo & kUpdateLayout) != 0;
    m_nUpdateInfo &= ~uint32_t(kUpdateLayout);
    QWidget* w = m_pCtrl.data();
    if (!w || !due) return 0;
    int result = 0;
    // A hidden item is not moved; SetVisible raises the layout bit when it comes back, and it is
    // placed then.
    if (IsVisible()) {
        QRect target(p.nX, p.nY, std::max(0, s.nWidth), std::max(0, s.nHeight));
        // The trailing single-line labels sit three pixels lower than the position they are given.
        if (m_nCtrlType == 3405 || m_nCtrlType == 3450) target.translate(0, 3);
        if (w->geometry() != target) {
            w->setGeometry(target);
            result = 1;
        }
        // The icon is scaled to the new size, five pixels lower than the button, in the same way
        // as at creation.
        if (m_nCtrlType == 3417 && m_vecItems.size() == 8) {
            if (auto* b = qobject_cast<QToolButton*>(w))
                setIconOf(b, q(svc::Read(m_nUICID, m_vecItems[2])), QSize(s.nWidth, std::max(0, s.nHeight - 5)));
        }
    }
    bool hide = !IsVisible();
    // isHidden reflects this widget's own state. isVisible would also be false while the window is
    // still closed and would report a change at each layout.
    if (w->isHidden() != hide) {
        w->setHidden(hide);
        ++result;
    }
    return result;
}

void CUIItemCore::SetResizeFlag(bool) {
    // Absolute geometry: the window resizes its content itself; nothing to keep.
}

// Shrinks the font in steps of 0.1 from 13.2 until the wrapped text is less than 51 pixels high,
// or the size drops below 6. The height goes to m_nTextHeight and the font to the label, if there
// is one.
double CUIItemCore::getHeight(double width, const QString& text) {
    double size = 13.2;
    auto* l = qobject_cast<QLabel*>(m_pCtrl.data());
    QFont font = l ? l->font() : scaledFont(13.2);
    // Sizes here assume a 13-point system font. With a 10-point one, 13.1 is set as about 10.08
    // points.
    const double scale = QApplication::font().pointSizeF() > 0 ? QApplication::font().pointSizeF() / 13.0 : 1.0;
    for (;;) {
        QFontMetrics fm(font);
        // The rectangle is six pixels narrower than the label, the same margin that single-line
        // labels get added to their width.
        QRect r = fm.boundingRect(QRect(0, 0, std::max(1, int(width) - 6), 100), Qt::TextWordWrap, text);
        m_nTextHeight = text.isEmpty() ? 0 : r.height();
        if (m_nTextHeight < 51) break;
        size -= 0.1;
        // Stops before a smaller font is applied, so a very long text keeps the last size tried
        // and may stay higher than the limit.
        if (size < 6.0) break;
        font.setPointSizeF(size * scale);
        if (l) l->setFont(font);
    }
    return size;
}

}  // namespace settingsui
