/*
 * Runs the preferences window: a toolbar of up to three tabs, a function list, a scrolled page of
 * controls and three buttons below. DoModal reads the offered functions from the settings service,
 * builds the widgets, registers the window and shows it without waiting for it to close. Choosing
 * a tab fills the list, and choosing a row writes the page id to the service and rebuilds the
 * page. Clicks run on a worker queue and come back to the GUI thread to finish. Exit_mt ends the
 * window once, and deletion waits until click and control work is over.
 */
#include "settingsui/preferences_window.h"

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QFrame>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QShortcut>
#include <QStyle>
#include <QToolBar>
#include <QToolButton>
#include <QToolTip>
#include <QVBoxLayout>
#include <QWindow>
#include <algorithm>

#include "core/dialogs.h"
#include "dispatch/queue.h"
#include "dispatch/runloop.h"
#include "foundation/paths.h"
#include "orb_ids.h"
#include "services.h"
#include "settingsui/icon_table.h"
#include "settingsui/images.h"
#include "settingsui/text_format.h"
#include "settingsui/window_enabler.h"
#include "ui/toolkit.h"

namespace settingsui {

namespace {

constexpr int kCurrentPage = 0x10002;
constexpr int kFunctionCount = 0x102FFFF;
constexpr int kCurrentFunction = 0x1020000;
// Entry i of the offered functions is read at this id plus i, so index 3 is read at 0x1020004.
constexpr int kFunctionAt = 0x1020001;
constexpr int kSkin = 0x10018;
constexpr int kDevice = 0x2000000;
constexpr int kTempFolder = 0xA0009;
// A tab's id is this plus its index, giving 860 to 862, and the index is recovered by subtracting
// it.
constexpr int kFirstTab = 860;
constexpr int kTabCount = 3;

QString q(const std::string& s) { return QString::fromStdString(s); }

}  // namespace

// Maps a function id to its texts, its tab index from 0 to 2 and its sort order. GetItems looks
// each offered function up here, and the sort order matters only on tab 1.
const std::vector<PreferenceFunction>& PreferenceFunctions() {
    static const std::vector<PreferenceFunction> table = {
        {ids::page::kAuto, 712, 3878, 0, 0},
        {ids::page::kPhoto, 713, 3879, 0, 0},
        {ids::page::kDocument, 714, 3880, 0, 0},
        {ids::page::kDriver, 716, 9319, 0, 0},
        {ids::page::kStitch, 717, 3882, 0, 0},
        {ids::page::kCustom, 718, 3883, 0, 0},
        {3309, 790, 3884, 1, 1},
        {3310, 792, 3886, 1, 3},
        {3311, 791, 3885, 1, 2},
        {3312, 712, 3887, 1, 4},
        {3313, 794, 3889, 1, 7},
        {3314, 793, 3888, 1, 6},
        {3315, 712, 3890, 1, 8},
        {ids::page::kPushAutomatic, 795, 3891, 1, 0},
        {ids::page::kPushCopy, 796, 3892, 1, 0},
        {ids::page::kPushMail, 797, 3893, 1, 0},
        {ids::page::kPushPdf, 798, 3894, 1, 0},
        {3320, 799, 3895, 1, 0},
        {3321, 800, 3896, 1, 0},
        {3322, 801, 3897, 1, 0},
        {ids::page::kGeneral, 734, 3898, 2, 0},
        {ids::page::kOcr, 824, 3906, 0, 0},
        {ids::page::kEmail, 825, 3907, 0, 0},
        {ids::page::kPushSend, 827, 3910, 1, 0},
        {3340, 826, 3913, 1, 5},
        {ids::page::kPushButton, 863, 3928, 1, 0},
        {ids::page::kDocumentDuplex, 758, 3941, 0, 0},
    };
    return table;
}

// The content below the toolbar: it places everything at absolute frames
// whenever its size changes.
class Kelvo_DlgPreference::Content : public QWidget {
  public:
    Content(Kelvo_DlgPreference* owner) : QWidget(owner), owner_(owner) {}

  protected:
    // Qt holds back the resize event of a hidden widget until it is shown, which is why DoModal
    // also calls layoutContent itself.
    void resizeEvent(QResizeEvent* e) override {
        QWidget::resizeEvent(e);
        owner_->layoutContent();
    }

  private:
    Kelvo_DlgPreference* owner_;
};

Kelvo_DlgPreference::Kelvo_DlgPreference() : QDialog(nullptr) {
    setWindowFlag(Qt::WindowMinimizeButtonHint, true);
    setWindowFlag(Qt::WindowMaximizeButtonHint, true);
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    setSizeGripEnabled(true);
    m_UIItems.SetHost(this);
}

Kelvo_DlgPreference::~Kelvo_DlgPreference() {
    // Covers a window deleted without passing through Exit_mt, which sets the registration to 0
    // after removing it.
    if (m_registration) core::WindowRegistry::shared().remove(m_registration);
    m_observers.clear();
    m_UIItems.Release();
}

Kelvo_DlgPreference* Kelvo_DlgPreference::dlgPreference() { return new Kelvo_DlgPreference(); }

std::string Kelvo_DlgPreference::text(int id) const { return svc::Read(uicid(), id); }

void Kelvo_DlgPreference::SetUICID(int id) { m_UIItems.SetUICID(id); }

void Kelvo_DlgPreference::setCtrlID(int ctrlId) {
    // The page in use is read before it is overwritten, so that Exit_mt can put it back. A second
    // call would remember the page set by the first one instead.
    m_nOrgPage = svc::GetValue(uicid(), kCurrentPage);
    m_nCtrlID = ctrlId;
    svc::SetValue(uicid(), kCurrentPage, ctrlId);
}

// Right to left mirrors the horizontal positions and leaves the vertical ones alone. For 900 by
// 600, help, defaults and close start at x 10, 590 and 740 from left to right, and at 740, 160 and
// 10 mirrored. The page is then 700 by 540, beside the 200 wide list.
Kelvo_DlgPreference::Frames Kelvo_DlgPreference::framesFor(QSize s, bool rtl) {
    const int W = s.width(), H = s.height();
    Frames f;
    f.help = {rtl ? W - 160 : 10, H - 45, 150, 30};
    f.defaults = {rtl ? 160 : W - 310, H - 45, 150, 30};
    f.close = {rtl ? 10 : W - 160, H - 45, 150, 30};
    f.page = {rtl ? 0 : 200, 0, W - 200, H - 60};
    f.list = {rtl ? W - 200 : 0, 0, 200, H - 59};
    f.separator = {0, H - 62, W, 5};
    return f;
}

// Only the height gives way to the bars, and DoModal passes the toolbar and title bar together.
// With 1000 pixels available and 90 for the bars, the content gets at most 910.
QSize Kelvo_DlgPreference::contentSizeFor(QSize available, int toolbarHeight) {
    return {std::min(kWidth, available.width()), std::min(kHeight, available.height() - toolbarHeight)};
}

void Kelvo_DlgPreference::build() {
    // The widgets are made once, and before SetupTabItem, which needs the toolbar and the action
    // group.
    if (m_built) return;
    m_built = true;
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    m_toolBar = new QToolBar(this);
    m_toolBar->setObjectName("PreferenceToolBar");
    m_toolBar->setToolButtonStyle(Qt::ToolButtonIconOnly);
    m_toolBar->setMovable(false);
    m_toolBar->setFloatable(false);
    m_toolBar->setIconSize(QSize(32, 32));
    m_tabs = new QActionGroup(this);
    m_tabs->setExclusive(true);
    layout->addWidget(m_toolBar);
    m_content = new Content(this);
    layout->addWidget(m_content, 1);

    m_list = new Kelvo_CustomTableView(m_content);
    m_list->setTag(kFunctionListId);
    m_list->setObjectName(QString::number(kFunctionListId));
    // The list also signals changes made by code; m_selecting makes selectFunctionRow ignore
    // those.
    connect(m_list, &Kelvo_CustomTableView::selectionChanged, this, [this](int row) { selectFunctionRow(row); });

    m_scrollView = new QScrollArea(m_content);
    m_scrollView->setFrameShape(QFrame::NoFrame);
    // The page is sized by hand from the items' width and height, so the scroll area must not
    // stretch it to its own size.
    m_scrollView->setWidgetResizable(false);
    m_scrollView->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    m_scrollView->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    m_scrollView->setBackgroundRole(QPalette::Window);
    // Needs no parent here, because setWidget takes ownership of it.
    m_pageView = new QWidget;
    m_pageView->setObjectName("PreferencePage");
    m_scrollView->setWidget(m_pageView);
    m_UIItems.Init(m_pageView);

    m_separator = new QFrame(m_content);
    m_separator->setFrameShape(QFrame::HLine);
    m_separator->setFrameShadow(QFrame::Sunken);

    auto makeButton = [this](int id, int title) {
        auto* b = new QPushButton(q(text(title)), m_content);
        b->setObjectName(QString::number(id));
        // Push buttons in a dialog are auto-default, so a focused one would take over as the
        // default button. Turning this off leaves that role to Close.
        b->setAutoDefault(false);
        connect(b, &QPushButton::clicked, this, [this, id] { OnClicked(id); });
        return b;
    };
    m_help = makeButton(kHelp, 3868);
    m_defaults = makeButton(kDefaults, 3870);
    m_close = makeButton(kClose, 3899);
    m_close->setDefault(true);
    m_defaults->setToolTip(q(text(3635)).trimmed());
    // Lets eventFilter look up the help tip at the moment it is asked for, as its text depends on
    // service values.
    m_help->installEventFilter(this);

    auto* next = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_PageDown), this);
    connect(next, &QShortcut::activated, this, [this] { switchTab(1); });
    auto* previous = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_PageUp), this);
    connect(previous, &QShortcut::activated, this, [this] { switchTab(-1); });
}

void Kelvo_DlgPreference::layoutContent() {
    // Nothing exists to be placed before build().
    if (!m_content) return;
    const Frames f = framesFor(m_content->size(), layoutDirection() == Qt::RightToLeft);
    m_help->setGeometry(f.help);
    m_defaults->setGeometry(f.defaults);
    m_close->setGeometry(f.close);
    m_scrollView->setGeometry(f.page);
    m_list->setGeometry(f.list);
    m_separator->setGeometry(f.separator);
}

// Returns 1 for a mode outside 0 to 2 and 3 once the window is up. It does not wait for the close,
// which is reported through the stored function. A rejected window is deleted too, so the caller
// must not use it after a 1.
int Kelvo_DlgPreference::DoModal(QWidget* parent, int mode) {
    if (mode < 0 || mode > 2) {
        deleteLater();
        return 1;
    }
    // The observer and the registry callbacks below can be called after the window is gone, so
    // they hold this guarded pointer and test it.
    QPointer<Kelvo_DlgPreference> self(this);
    auto& centre = foundation::NotificationCenter::defaultCenter();
    // Only bringing the window forward: a floating level would cover other
    // applications here.
    m_observers.emplace_back(centre, centre.addObserver(
                                         "appBecomeActiveFromMainPost", nullptr,
                                         [self](const foundation::Notification&) {
                                             if (self && self->isVisible()) {
                                                 self->raise();
                                                 self->activateWindow();
                                             }
                                         },
                                         dispatch::mainLoop()));
    // Must come before SetupTabItem, whose first tab selection is refused while the window counts
    // as disabled.
    m_bIsEnabled = true;
    m_bIsSheetDialog = mode;
    m_pParent = parent ? parent->window() : nullptr;
    GetItems();
    build();

    QScreen* screen = m_pParent ? m_pParent->screen() : QGuiApplication::primaryScreen();
    const QSize available = screen ? screen->availableGeometry().size() : QSize(kWidth, kHeight);
    const int frame = style()->pixelMetric(QStyle::PM_TitleBarHeight, nullptr, this);
    // The page is laid out for the page area's width; the tabs come first, so
    // that the toolbar has its real height when the window is sized.
    const int width = std::min(kWidth, available.width());
    // Takes off the function list, a vertical scroll bar and 8 pixels of slack. A width of 900
    // with a 16 pixel scroll bar leaves 676 for the page.
    m_UIItems.SetParentSize(width - 200 - style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, this) - 8, -1);
    SetupTabItem(true);
    const int toolbar = m_toolBar->sizeHint().height();
    // The title bar height is included so that the whole window, and not just its content, fits
    // the screen.
    const QSize contentSize = contentSizeFor(available, toolbar + frame);
    m_content->setMinimumSize(contentSize);
    m_content->resize(contentSize);
    resize(contentSize.width(), contentSize.height() + toolbar);
    // The window may grow but not shrink below its opening size, because the frames are absolute
    // and would run into each other.
    setMinimumSize(size());
    layoutContent();

    core::OpenWindow entry;
    entry.kind = core::WindowKind::Preferences;
    entry.dialogId = kDialogId;
    entry.setEnabled = [self](bool on) {
        ui::onMainThread([&] {
            if (self) self->setEnabled(on);
        });
    };
    // The window agrees to close when it is gone, already closed or has no field in error.
    entry.shouldClose = [self] {
        return ui::onMainThread([&] { return !self || self->m_closed || !self->m_UIItems.HasFieldError(); });
    };
    entry.pushScanEvent = [self] {
        ui::onMainThread([&] {
            if (self && !self->m_closed) self->OnPushScanEvent();
        });
    };
    entry.raise = [self] { BringToFront(self); };
    m_registration = core::WindowRegistry::shared().add(std::move(entry));

    // Forces the native window into being; without it windowHandle() could still be null and the
    // transient parent would not be set before showing.
    winId();
    if (m_pParent && m_pParent->window()->windowHandle() && windowHandle())
        windowHandle()->setTransientParent(m_pParent->window()->windowHandle());
    // Mode 0 is modal to the parent window, 1 to the whole application and 2 to nothing. Only mode
    // 2 is centred over the parent by hand.
    switch (mode) {
        case 0:
            open();
            break;
        case 1:
            setWindowModality(Qt::ApplicationModal);
            show();
            break;
        default:
            show();
            if (m_pParent) move(m_pParent->frameGeometry().center() - rect().center());
            raise();
            activateWindow();
            break;
    }
    return 3;
}

void Kelvo_DlgPreference::showEvent(QShowEvent* e) {
    QDialog::showEvent(e);
    foundation::NotificationCenter::defaultCenter().post(ui::kApplicationDidBecomeActiveNotification, this);
}

// Rebuilds the per-tab entries from the service's current answers. It changes no widget, so
// callers follow it with SetupTabItem to make the result visible.
void Kelvo_DlgPreference::GetItems() {
    m_vecPreferences.clear();
    m_vecPreferences.reserve(32);
    const int u = uicid();
    // Without a bridge the count reads 0 and the window has no tabs; the clamp also turns a
    // negative answer into 0.
    const int count = std::clamp(svc::GetValue(u, kFunctionCount), 0, 0xFFFF);
    const bool merge = isSupportImageMerge();
    for (int i = 0; i < count; ++i) {
        const int id = svc::GetValue(u, kFunctionAt + i);
        const auto& table = PreferenceFunctions();
        auto it =
            std::find_if(table.begin(), table.end(), [id](const PreferenceFunction& f) { return f.functionId == id; });
        // A function the window does not know has no tab.
        if (it == table.end()) continue;
        if (id == ids::page::kStitch && !merge) continue;
        // Grows the outer list up to the tab needed. If the first function belongs to tab 1, the
        // size goes from 0 to 2 and tab 0 stays empty, which SetupTabItem then skips.
        if (static_cast<int>(m_vecPreferences.size()) <= it->tab)
            m_vecPreferences.resize(static_cast<size_t>(it->tab) + 1);
        // The index i is the place in the service's own list, not in the tab. selectFunctionRow
        // needs it to name the function to the service, so sorting must carry it along.
        m_vecPreferences[static_cast<size_t>(it->tab)].push_back({id, it->nameId, it->iconId, 0, i, it->sortOrder});
    }
    // The scanner-button tab by sort order: every later entry of a smaller
    // order is exchanged into each place in turn.
    if (m_vecPreferences.size() > 1) {
        auto& v = m_vecPreferences[1];
        // Orders 3, 1, 2 become 1, 3, 2 after the first place and 1, 2, 3 after the second. Equal
        // orders can change places: A2, B2, C1 ends as C1, B2, A2.
        for (size_t p = 0; p < v.size(); ++p)
            for (size_t k = p + 1; k < v.size(); ++k)
                if (v[k].nSortOrder < v[p].nSortOrder) std::swap(v[p], v[k]);
    }
}

// Turns the non-empty tabs into toolbar actions and then selects one, which fills the list and the
// page as well. Without recreate, the toolbar is left alone while the number of tabs stays the
// same.
void Kelvo_DlgPreference::SetupTabItem(bool recreate) {
    std::vector<int> ids;
    for (int t = 0; t < kTabCount && t < static_cast<int>(m_vecPreferences.size()); ++t)
        if (!m_vecPreferences[static_cast<size_t>(t)].empty()) ids.push_back(kFirstTab + t);
    const bool changed = ids.size() != m_ToolBarItem.size();
    m_ToolBarItem = ids;
    if (!recreate && !changed) return;
    // actions() returns a copy of the list, so removing entries inside the loop does not disturb
    // it.
    for (QAction* a : m_tabs->actions()) {
        m_tabs->removeAction(a);
        m_toolBar->removeAction(a);
        a->deleteLater();
    }
    const qreal ratio = devicePixelRatioF();
    for (int id : ids) {
        auto* a = new QAction(m_tabs);
        a->setObjectName(QString::number(id));
        a->setCheckable(true);
        a->setData(id);
        const QString image = q(text(id));
        if (!image.isEmpty() && ImageExists(image)) a->setIcon(QIcon(ImagePixmap(image, QSize(32, 32), ratio)));
        // Tip texts run parallel to the tab ids: 860 uses 7043 and 862 uses 7045.
        const QString tip = q(text(7043 + (id - kFirstTab))).trimmed();
        a->setToolTip(tip);
        a->setText(tip);
        connect(a, &QAction::triggered, this, [this, id] { OnTcnSelChangeTabSettings(id); });
        m_toolBar->addAction(a);
    }
    // Tab reaches the toolbar's buttons (Space presses one); a click leaves
    // the focus where it was. The tabs also change with Ctrl+PageUp/PageDown.
    for (auto* b : m_toolBar->findChildren<QToolButton*>()) b->setFocusPolicy(Qt::TabFocus);
    if (ids.empty()) return;
    // The current tab is kept if it is still offered; otherwise the first one is taken.
    const bool keep = std::find(ids.begin(), ids.end(), m_nTabCurSel) != ids.end();
    const int chosen = keep ? m_nTabCurSel : ids.front();
    m_nTabCurSel = 0;  // a new toolbar selects its tab afresh
    OnTcnSelChangeTabSettings(chosen);
}

QAction* Kelvo_DlgPreference::tabAction(int tabId) const {
    if (!m_tabs) return nullptr;
    for (QAction* a : m_tabs->actions())
        if (a->data().toInt() == tabId) return a;
    return nullptr;
}

// Makes the check marks match tabId without sending signals. A refused change needs this too,
// because a clicked action is already checked by the time its handler runs.
void Kelvo_DlgPreference::selectTabAction(int tabId) {
    for (QAction* a : m_tabs->actions()) {
        QSignalBlocker block(a);
        a->setChecked(a->data().toInt() == tabId);
    }
}

void Kelvo_DlgPreference::switchTab(int step) {
    if (m_ToolBarItem.empty()) return;
    auto it = std::find(m_ToolBarItem.begin(), m_ToolBarItem.end(), m_nTabCurSel);
    int i = it == m_ToolBarItem.end() ? 0 : static_cast<int>(it - m_ToolBarItem.begin());
    const int n = static_cast<int>(m_ToolBarItem.size());
    // Adding n after the first remainder keeps the result from going negative: with three tabs,
    // stepping back from 0 gives (-1 + 3) % 3, which is 2. An unknown current tab counts as 0.
    i = ((i + step) % n + n) % n;
    OnTcnSelChangeTabSettings(m_ToolBarItem[static_cast<size_t>(i)]);
}

// Toolbar clicks, the shortcuts and SetupTabItem all come through here. A disabled window or a
// field in error refuses the change and puts the old check mark back.
void Kelvo_DlgPreference::OnTcnSelChangeTabSettings(int tabId) {
    if (!m_bIsEnabled) {
        selectTabAction(m_nTabCurSel);
        return;
    }
    // Has to precede the error test, so that a value still being typed is checked before its page
    // goes away.
    EndEditing();
    if (m_UIItems.HasFieldError()) {
        selectTabAction(m_nTabCurSel);
        m_UIItems.ResetFieldError();
        return;
    }
    selectTabAction(tabId);
    // Stands only until selectFunctionRow replaces it with the function's own id; with an empty
    // list it remains.
    m_nCtrlID = tabId;
    m_nTabCurSel = tabId;
    fillFunctionList(tabId);
    m_list->setFocus(Qt::OtherFocusReason);
}

void Kelvo_DlgPreference::fillFunctionList(int tabId) {
    int t = tabId - kFirstTab;
    if (t < 0 || t >= kTabCount) t = 0;
    const bool merge = isSupportImageMerge();
    // While this is set, the list's signals are ignored. Otherwise emptying and filling it could
    // rebuild the page from half-filled rows; the single explicit call at the end does that work
    // once.
    m_selecting = true;
    m_list->deleteAllItems();
    m_rowEntries.clear();
    if (t < static_cast<int>(m_vecPreferences.size())) {
        for (const SPreferences& e : m_vecPreferences[static_cast<size_t>(t)]) {
            const std::string name = text(e.nNameId), icon = text(e.nIconId);
            if (name.empty() || icon.empty()) continue;
            if (e.nFunctionId == ids::page::kStitch && !merge) continue;
            m_list->addItem(name, icon);
            // Added together with the list row, so row n is always m_rowEntries[n]. An entry
            // skipped above appears in neither.
            m_rowEntries.push_back(e);
        }
    }
    m_nListCurSor = 0;
    if (!m_rowEntries.empty()) m_list->setSelected(0);
    m_selecting = false;
    if (!m_rowEntries.empty()) selectFunctionRow(0);
}

// A new row of the function list: its own entry names the function.
void Kelvo_DlgPreference::selectFunctionRow(int row) {
    if (m_selecting) return;
    // Moves the highlight back to the row whose page is showing, with m_selecting set so that this
    // does not start another selection.
    auto reselect = [this] {
        m_selecting = true;
        m_list->setSelected(static_cast<int>(m_nListCurSor));
        m_selecting = false;
    };
    // Leaving now would rebuild the page and lose the faulty field, so the old row stays.
    if (m_UIItems.HasFieldError()) {
        reselect();
        m_UIItems.ResetFieldError();
        return;
    }
    if (row < 0) {
        reselect();  // a row stays selected
        return;
    }
    if (m_rowEntries.empty()) return;
    m_nListCurSor = row;
    const SPreferences& e =
        row < static_cast<int>(m_rowEntries.size()) ? m_rowEntries[static_cast<size_t>(row)] : m_rowEntries.front();
    const int u = uicid();
    // The service is told the current function by its index first, and then asked for that
    // function's id. UpdateUILayout takes the id from m_nCtrlID.
    svc::SetValue(u, kCurrentFunction, e.nIndex);
    m_nCtrlID = svc::GetValue(u, kFunctionAt + e.nIndex);
    UpdateUILayout();
    UpdateUI();
    std::string name = text(e.nNameId);
    // A name may hold line breaks, and the window title is a single line.
    std::erase_if(name, [](char c) { return c == '\n' || c == '\r'; });
    QDialog::setWindowTitle(q(FormatText(text(9145), {name})));
}

void Kelvo_DlgPreference::UpdateUILayout() {
    // Written before the items are rebuilt, so that anything reading the current page meanwhile
    // gets the new one.
    svc::SetValue(uicid(), kCurrentPage, m_nCtrlID);
    m_UIItems.SetResizeFlag(false);
    m_UIItems.ClearCtrlItem();
    m_UIItems.UpdateUI(true);
    m_UIItems.ClearCtrlItem();
    // An empty page still gets a size of at least 1 by 1.
    m_pageView->resize(std::max(1, m_UIItems.GetWidth()), std::max(1, m_UIItems.GetHeight()));
    // The bars would otherwise keep the previous page's position.
    m_scrollView->horizontalScrollBar()->setValue(0);
    m_scrollView->verticalScrollBar()->setValue(0);
    m_UIItems.SetResizeFlag(true);
    applyToolTips();
}

// Fits the page to its items after a change without rebuilding it, so unlike UpdateUILayout it
// does not send the scroll position back to the start.
void Kelvo_DlgPreference::UpdateScrollBar() {
    m_UIItems.SetResizeFlag(false);
    m_pageView->resize(std::max(1, m_UIItems.GetWidth()), std::max(1, m_UIItems.GetHeight()));
    m_UIItems.SetResizeFlag(true);
    applyToolTips();
}

bool Kelvo_DlgPreference::helpShown() const {
    const int u = uicid();
    if (svc::GetValue(u, kSkin) == 5050) return true;
    // Without a device chosen there is no device entry to ask.
    const int device = svc::GetValue(u, kDevice);
    // The device's own id is shifted down to reach its entry: 0x2000001 is asked at 0x1040001.
    return device >= 0x2000001 && svc::GetValue(u, device - 0xFC0000) == 4730;
}

void Kelvo_DlgPreference::UpdateUI() {
    if (m_help) m_help->setVisible(helpShown());
}

// A control's tip normally has the control's own id as its text id; the cases here are the
// exceptions. With skin 5050, for example, control 3637 takes text 3694.
QString Kelvo_DlgPreference::toolTipFor(int ctrlId) const {
    int id = ctrlId;
    switch (ctrlId) {
        case ids::control::kHelp:
        case 3633:
        case 3637:
            if (svc::GetValue(uicid(), kSkin) == 5050)
                id = ctrlId == ids::control::kHelp ? 3692 : ctrlId == 3633 ? 3693 : 3694;
            break;
        case ids::control::kButtonScan:
            id = 9326;
            break;
        case ids::control::kCompression: {
            // The tip depends on whether control 3777 is showing, so it follows the page's current
            // state. The cast is there because Find is not const.
            CUIItemCore* r = const_cast<CUIItems&>(m_UIItems).Find(3777);
            if (r && r->IsVisible()) id = 3776;
            break;
        }
        default:
            break;
    }
    return q(text(id)).trimmed();
}

// The window's own tooltips over C1's: the exceptions by id, and the dynamic
// ones asked for when shown.
void Kelvo_DlgPreference::applyToolTips() {
    for (int id : {ids::control::kButtonScan, ids::control::kCompression, ids::control::kHelp, 3637}) {
        QWidget* w = m_UIItems.GetInstance(id);
        if (!w) continue;
        if (id == ids::control::kHelp || id == 3637) {
            w->removeEventFilter(this);
            w->installEventFilter(this);
            // Carries the id to eventFilter, which reads 0 from a widget without this property and
            // leaves its tip to Qt.
            w->setProperty("orbDynamicTip", id);
        }
        w->setToolTip(toolTipFor(id));
    }
    // Keyboard order: the function list, the page in list order, the buttons.
    QWidget* last = m_list;
    for (auto& r : m_UIItems.GetItem()) {
        QWidget* w = m_UIItems.GetInstance(r.CtrlID());
        if (!w || !(w->focusPolicy() & Qt::TabFocus) || r.CtrlID() == 0) continue;
        // setTabOrder links two widgets at a time, so each accepted one starts the next link and a
        // skipped one leaves no gap.
        QWidget::setTabOrder(last, w);
        last = w;
    }
    for (QWidget* b :
         {static_cast<QWidget*>(m_help), static_cast<QWidget*>(m_defaults), static_cast<QWidget*>(m_close)}) {
        QWidget::setTabOrder(last, b);
        last = b;
    }
}

bool Kelvo_DlgPreference::eventFilter(QObject* watched, QEvent* e) {
    if (e->type() == QEvent::ToolTip) {
        auto* w = qobject_cast<QWidget*>(watched);
        int id = w == m_help ? kHelp : w ? w->property("orbDynamicTip").toInt() : 0;
        if (id) {
            const QString tip = toolTipFor(id);
            if (tip.isEmpty())
                QToolTip::hideText();
            else
                QToolTip::showText(static_cast<QHelpEvent*>(e)->globalPos(), tip, w);
            // Taking the event keeps Qt from also showing the tip text stored in the widget.
            return true;
        }
    }
    return QDialog::eventFilter(watched, e);
}

// Disables the content only. The toolbar stays enabled, but tab changes and closing test
// m_bIsEnabled and are refused while it is false.
void Kelvo_DlgPreference::setEnabled(bool on) {
    m_bIsEnabled = on;
    if (m_content) m_content->setEnabled(on);
}

// Ends the editing of a field the way leaving it does, so its value is
// checked now.
void Kelvo_DlgPreference::EndEditing() {
    QWidget* f = focusWidget();
    auto* edit = qobject_cast<QLineEdit*>(f);
    if (!edit || !edit->isModified()) return;
    // Cleared before the signal, so a second EndEditing reached from a handler does not report the
    // same text again.
    edit->setModified(false);
    emit edit->editingFinished();
}

// The edit is ended first so that a value just typed is part of what gets saved, then the user is
// put back in the same field. The guarded pointer covers handlers that delete that field.
void Kelvo_DlgPreference::OnPushScanEvent() {
    QPointer<QWidget> focus = focusWidget();
    EndEditing();
    if (focus) focus->setFocus();
    if (auto s = svc::current(); s->bridge) s->bridge->SaveSettings(uicid());
}

// Starts a click on the GUI thread and hands its work to the queue. Until that work reports back,
// m_bIsClicked turns further clicks away.
void Kelvo_DlgPreference::OnClicked(int ctrlId) {
    if (m_bIsClicked || m_closed) return;  // one click at a time
    m_bIsClicked = true;
    m_UIItems.ResetFieldError();
    if (ctrlId == 2) m_UIItems.SetInputCancel();
    // Counted before posting: deleteWhenIdle does not delete the window while this is above 0,
    // which is what lets the worker use the raw pointer.
    ++m_nClickWork;
    QPointer<Kelvo_DlgPreference> self(this);
    QPointer<QWidget> window(this);
    const int u = uicid();
    const bool posted = dispatch::globalQueue(dispatch::Priority::High)->post([self, window, ctrlId, u, raw = this] {
        try {
            raw->OnClicked_thread(self, ctrlId, u);
        } catch (const dispatch::StoppedError&) {
            return;
        } catch (...) {
            // Whatever else the work threw, the click ends as any other.
            ReportClickFailure(window, u, std::current_exception());
        }
        try {
            // The flag and the count are given back on the GUI thread, where a window closed
            // meanwhile may now be deleted.
            ui::onMainThread([&] {
                if (!self) return;
                self->m_bIsClicked = false;
                self->clickWorkDone();
            });
        } catch (const dispatch::StoppedError&) {
        }
    });
    // A refused post never runs the lambda, so both are undone here; otherwise no later click
    // would be accepted.
    if (!posted) {
        m_bIsClicked = false;
        clickWorkDone();
    }
}

// On the click's worker: the window stays alive while its click work runs
// (clickWork), but it is touched only on the GUI thread.
void Kelvo_DlgPreference::OnClicked_thread(const QPointer<Kelvo_DlgPreference>& self, int ctrlId, int u) {
    auto s = svc::current();
    switch (ctrlId) {
        case kClose:
            // Exit moves to the GUI thread by itself, so it can be called from this worker.
            Exit(1);
            break;
        case kHelp: {
            // The manual is launched between two visits to the GUI thread. The first ends the edit
            // and remembers the focus, and the second gives the focus back if that widget still
            // exists.
            QPointer<QWidget> focus;
            ui::onMainThread([&] {
                if (!self) return;
                focus = focusWidget();
                EndEditing();
                m_UIItems.ResetUpdateFlag();
            });
            if (s->app) s->app->LaunchManual(kHelp, u);
            svc::SetUIAction(u, 0, kHelp, 4056);
            ui::onMainThread([&] {
                if (self && focus) focus->setFocus();
            });
            break;
        }
        case kDefaults:
            svc::SetUIAction(u, 0, kDefaults, 4056);
            m_UIItems.OnClicked(kDefaults);
            break;
        default:
            ui::onMainThread([&] {
                if (self) EndEditing();
            });
            m_UIItems.OnClicked(ctrlId);
            break;
    }
    // The click may itself have closed the window, in which case there is no page left to refresh.
    ui::onMainThread([&] {
        if (self && !m_closed) AfterClick(ctrlId);
    });
}

// Brings the window up to date on the GUI thread after a click. The tests are independent, so one
// click can pass several of them.
void Kelvo_DlgPreference::AfterClick(int ctrlId) {
    const int u = uicid();
    if (ctrlId == ids::control::kPreferences && m_UIItems.IsUpdate()) UpdateUILayout();
    if (ctrlId == kDefaults) {
        // The general page's temporary folder goes back to the one the
        // settings model keeps when none is set.
        if (m_nCtrlID == ids::page::kGeneral)
            svc::Write(u, kTempFolder, foundation::Paths::privateTempFolder().string());
        UpdateUILayout();
        UpdateUI();
    }
    if (ctrlId == ids::control::kRefresh) {
        GetItems();
        SetupTabItem(true);
        UpdateUI();
    }
    if (m_UIItems.IsUpdateFlag()) UpdateScrollBar();
}

void Kelvo_DlgPreference::ClickDone(int32_t ctrlId) {
    // A control's work that outlived the window's close ends its wait.
    if (m_closed)
        deleteWhenIdle();
    else
        AfterClick(ctrlId);
}

void Kelvo_DlgPreference::SelectionDone(int32_t ctrlId) {
    if (m_closed) return;
    // A different device can offer different functions, so the entries and tabs are read again.
    if (ctrlId == ids::control::kDevice) {
        GetItems();
        SetupTabItem(true);
        UpdateUI();
    }
    if (m_UIItems.IsUpdateFlag()) UpdateScrollBar();
}

bool Kelvo_DlgPreference::Exit(int code) {
    if (ui::isMainThread()) return Exit_mt(code);
    QPointer<Kelvo_DlgPreference> self(this);
    // Answers false when the window is gone before the GUI thread gets to it.
    return ui::onMainThread([&] { return self ? self->Exit_mt(code) : false; });
}

// The one way out of a shown window. It returns false and leaves the window open when a field is
// in error, and true at once if the window is already closed.
bool Kelvo_DlgPreference::Exit_mt(int code) {
    if (m_closed) return true;
    // Close sends 1 and the window frame sends 2; either way a value still being typed is checked
    // before the error test.
    if (code == 1 || code == 2) EndEditing();
    if (m_UIItems.HasFieldError()) {
        m_bIsClicked = false;
        return false;
    }
    const int u = uicid();
    if (m_nOrgPage != 0) svc::SetValue(u, kCurrentPage, m_nOrgPage);
    // Set before hiding and before the callbacks, so that a call to Exit from any of them returns
    // early and nothing below runs twice.
    m_closed = true;
    setResult(code);
    hide();
    if (m_registration) core::WindowRegistry::shared().remove(m_registration);
    m_registration = 0;
    m_observers.clear();
    svc::SetUIAction(u, 0, 3636, 0);
    // The function is taken out of its member before it is called, so it cannot run a second time.
    if (auto fn = std::exchange(m_function, nullptr)) fn(m_This, m_pParent.data());
    emit closedWindow();
    deleteWhenIdle();
    return true;
}

void Kelvo_DlgPreference::clickWorkDone() {
    --m_nClickWork;
    deleteWhenIdle();
}

// Deletes the window only when it is closed, no click work is counted and no control is busy.
// Exit_mt, clickWorkDone and ClickDone each ask again, so whichever finishes last triggers it.
void Kelvo_DlgPreference::deleteWhenIdle() {
    if (m_closed && m_nClickWork == 0 && !m_UIItems.IsBusy()) deleteLater();
}

void Kelvo_DlgPreference::closeEvent(QCloseEvent* e) {
    if (m_closed) {
        e->accept();
        return;
    }
    // Exit_mt hides and deletes the window itself, so Qt's own closing is turned down even when
    // the exit succeeds.
    e->ignore();
    // Work under way (the core disabled the window) keeps it open.
    if (!m_bIsEnabled) return;
    m_UIItems.ResetFieldError();
    if (!Exit(2)) m_UIItems.ResetInputCancel();
}

// Escape arrives here in a dialog, and the base version would hide the window without Exit_mt.
// close() leads through closeEvent instead.
void Kelvo_DlgPreference::reject() { close(); }

void Kelvo_DlgPreference::keyPressEvent(QKeyEvent* e) {
    if (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) {
        QWidget* f = focusWidget();
        // In a field Return ends the editing only; elsewhere it presses Close.
        if (qobject_cast<QLineEdit*>(f) || qobject_cast<QComboBox*>(f)) {
            e->accept();
            return;
        }
        // Pressing the button, rather than exiting directly, sends Return through OnClicked like a
        // mouse click.
        if (m_close && m_close->isVisible()) m_close->click();
        e->accept();
        return;
    }
    QDialog::keyPressEvent(e);
}

}  // namespace settingsui

namespace settingsui {

// Gives null for an id other than the three buttons below the page.
QPushButton* Kelvo_DlgPreference::button(int ctrlId) const {
    switch (ctrlId) {
        case kHelp:
            return m_help;
        case kDefaults:
            return m_defaults;
        case kClose:
            return m_close;
        default:
            return nullptr;
    }
}

}  // namespace settingsui
