// The built-in layouts of the window: the rows of app/dialogs/layouts' tables
// queued on the control list, and the layout pass that builds them.
#include <QComboBox>
#include <QGridLayout>
#include <QLabel>
#include <QProgressBar>
#include <QWidget>
#include <algorithm>

#include "dialogs/dialog_services.h"
#include "dialogs/dlg_main.h"
#include "dialogs/ui_probe.h"
#include "dispatch/queue.h"
#include "model_calls.h"
#include "paper_size.h"
#include "ui/toolkit.h"

namespace dialogs {

namespace {

constexpr int kUnit = 0x50000;
constexpr int kCustomWidth = 0x50003;
constexpr int kCustomHeight = 0x50004;
constexpr int kCustomScale = 0x50005;
constexpr int kCustomDpi = 0x50006;

int32_t Signed(uint32_t v) { return static_cast<int32_t>(v); }

}  // namespace

#define ORB_DEFINE_LAYOUT(Name)                                                         \
    void Kelvo_DlgMain::UpdateUILayout##Name() { UpdateUILayout(layouts::Kind::Name); } \
    void Kelvo_DlgMain::UpdateUILayout##Name##_mt() { UpdateUILayout_mt(layouts::Kind::Name); }
ORB_DLGMAIN_LAYOUTS(ORB_DEFINE_LAYOUT)
#undef ORB_DEFINE_LAYOUT

void Kelvo_DlgMain::UpdateUILayout(layouts::Kind kind) {
    if (ui::isMainThread()) {
        UpdateUILayout_mt(kind);
        return;
    }
    auto keep = m_weakSelf.lock();
    try {
        ui::onMainThread([&] { UpdateUILayout_mt(kind); });
    } catch (const dispatch::StoppedError&) {
        // The main loop is gone: no window to lay out.
    }
}

void Kelvo_DlgMain::UpdateUILayout_mt(layouts::Kind kind) {
    using layouts::Kind;
    const int context = uicid();
    layouts::Inputs in;
    switch (kind) {
        case Kind::Scaling:
            in.scale = calls::GetValue(context, kCustomScale);
            break;
        case Kind::OutputDPI:
            in.dpi = calls::GetValue(context, kCustomDpi);
            break;
        case Kind::DocumentSize:
            in.size.unit = calls::GetValue(context, kUnit);
            in.size.width = calls::GetValue(context, kCustomWidth);
            in.size.height = calls::GetValue(context, kCustomHeight);
            in.size.flatbedWidthCm = flatbed_width;
            in.size.flatbedHeightCm = flatbed_height;
            break;
        case Kind::Progress:
            in.progress.scanStatusMsg = Signed(m_oldProgressData.scanStatusMsg);
            in.progress.progressInfo = Signed(m_oldProgressData.scanStatusProgressInfo);
            in.progress.cancelButton = Signed(m_oldProgressData.scanStatusCancelButton);
            in.progress.page = Signed(m_oldProgressData.scanPage);
            // A scan (the jobs 8125-8127 convert, join or read text) names
            // its scanner: the model's string of the current device.
            if (m_nScanID < 8125 || m_nScanID > 8127) {
                const int device = calls::GetValue(context, 0x2000000);
                if (device > 0xEFFF) in.progress.deviceStringId = device;
            }
            break;
        case Kind::MFPPushScan:
            in.mfpMessage = getMultuPDFMessage();
            break;
        default:
            break;
    }
    m_UIItems.ClearCtrlItem();
    if (const auto& offset = layouts::Info(kind).offset) m_UIItems.SetOffset(offset->x, offset->y);
    for (const layouts::OwnedRow& r : layouts::RowsOf(kind, in))
        m_UIItems.AddCtrlItem(settingsui::CUIItemCore(context, r.ctrlId, r.stringId, r.type, r.value, r.options));
}

layouts::Kind Kelvo_DlgMain::LayoutKind() const {
    return layouts::LayoutFor(m_nCtrlID, Signed(m_oldProgressData.scanStatusMsg));
}

void Kelvo_DlgMain::UpdateUILayout() {
    if (!ui::isMainThread()) {
        ui::onMainThread([&] { UpdateUILayout(); });
        return;
    }
    auto services = dialogServices();
    m_UIItems.ClearCtrlItem();
    // A layout the services give for this id (tests, tools) stands in for
    // the built-in one.
    if (auto it = services->layouts.find(m_nCtrlID); it != services->layouts.end() && it->second)
        it->second(*this);
    else
        UpdateUILayout_mt(LayoutKind());
    m_UIItems.Release();
    m_UIItems.UpdateUI(true);
    m_UIItems.ClearCtrlItem();
    if (m_nCtrlID == 8118) StretchGuideText();
    ShowLooking();
    ResizeContent(m_UIItems.GetWidth(), m_UIItems.GetHeight());
    m_UIItems.SetResizeFlag(true);
    ApplyPictures();
    ApplyToolTips();
    RewireControls();
    ConnectFieldFilters();
    setDefaultButton();
    ProbeChanged();
}

void Kelvo_DlgMain::ShowLooking() {
    if (m_nCtrlID != core::kDlgMainWindow) return;
    const auto& looking = dialogServices()->lookingForDevices;
    const bool on = looking && looking();
    setProperty(kProbeLookingProperty, on);
    // A page without controls has no scanner registered: an empty scanner
    // list stands in for it, busy while the scanners are looked for.
    const bool empty = m_UIItems.GetItem().empty();
    delete m_looking;
    m_looking = nullptr;
    if (!on && !empty) return;
    if (!empty) {
        // Placed by ResizeContent without changing the window's size.
        auto* bar = new QProgressBar(this);
        bar->setObjectName("DlgMainLookingBar");
        bar->setRange(0, 0);  // busy: no end known
        bar->setTextVisible(false);
        m_looking = bar;
        m_looking->show();
        return;
    }
    m_looking = new QWidget(this);
    m_looking->setObjectName("DlgMainLooking");
    auto* grid = new QGridLayout(m_looking);
    grid->setContentsMargins(0, 0, 0, 0);
    const QString text = on ? tr("Looking for scanners\u2026") : tr("No scanner found");
    grid->addWidget(new QLabel(tr("Scanner:"), m_looking), 0, 0);
    auto* list = new QComboBox(m_looking);
    list->setObjectName("DlgMainLookingList");
    list->addItem(text);
    list->setEnabled(false);
    list->setMinimumWidth(260);
    grid->addWidget(list, 0, 1);
    if (on) {
        auto* bar = new QProgressBar(m_looking);
        bar->setObjectName("DlgMainLookingBar");
        bar->setRange(0, 0);  // busy: no end known
        bar->setTextVisible(false);
        bar->setMaximumHeight(12);
        grid->addWidget(bar, 1, 0, 1, 2);
    }
    m_looking->show();  // placed by ResizeContent
}

// The seven-button guide's text grows down to a gap above its separator.
void Kelvo_DlgMain::StretchGuideText() {
    QWidget* text = m_UIItems.GetInstance(9615);
    QWidget* separator = m_UIItems.GetInstance(9616);
    if (!text || !separator) return;
    const QRect t = text->geometry(), s = separator->geometry();
    const layouts::Rect r =
        layouts::StretchedGuideText({t.x(), t.y(), t.width(), t.height()}, {s.x(), s.y(), s.width(), s.height()});
    text->setGeometry(r.x, r.y, r.width, r.height);
}

}  // namespace dialogs
