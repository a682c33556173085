/*
 * Runs the window that joins scanned pieces into one image: a panel of steps, a toolbar, a strip
 * of thumbnails and a canvas, all fed by one stitch controller. A click passes a one-at-a-time
 * gate and is worked on a high-priority queue; steps that touch widgets or the controller hop back
 * to the GUI thread. Scans are read on the worker, handed to the controller slot by slot, and then
 * shown by the canvas and the strip. Closing goes through one exit path that asks the port to
 * finish, then either empties the window for another round or tears it down. The canvas holds a
 * plain pointer to the controller, so it has to let go before the controller is destroyed.
 */
#include "stitch/merge_window.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QFrame>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <algorithm>
#include <cmath>

#include "core/strings.h"
#include "dispatch/queue.h"
#include "orb_ids.h"
#include "settingsui/images.h"
#include "settingsui/seams.h"
#include "ui/toolkit.h"

namespace stitch {

StitchScanPort::~StitchScanPort() = default;

namespace {

constexpr int kPanelWidth = 300;
constexpr int kToolSize = 48;
constexpr int kStripTop = 50;
constexpr int kMinSideWidth = 400;

// Endings are tried once each, in the listed order and case-sensitively. "a.png" gives "a", and
// "a.png.tif" also gives "a" because ".png" is tried after ".tif"; a name without a listed ending
// comes back unchanged.
QString ImageName(const std::string& text) {
    QString n = QString::fromStdString(text);
    for (const char* ext : {".tif", ".tiff", ".icns", ".png", ".svg"})
        if (n.endsWith(QLatin1String(ext))) n.chop(int(qstrlen(ext)));
    return n;
}

// A null controller counts as an empty slot, so callers can ask before DoModal has created one and
// after EndExit has dropped it.
bool Filled(const CStitchController* m, int slot) { return m && m->IsValidItem(slot); }

}  // namespace

// ---------------------------------------------------------------------------
// Sheet guide view

Kelvo_ImageMergeSheetView::Kelvo_ImageMergeSheetView(QWidget* parent) : QWidget(parent) {}

// Controls are found by object name, which has to be the tag in decimal. isVisibleTo asks whether
// the control would show once this sheet does, so frames are right even before the window is on
// screen. A missing or hidden control gives a null rectangle, which Guides skips.
QRect Kelvo_ImageMergeSheetView::FrameOf(int tag) const {
    const auto* w = findChild<QWidget*>(QString::number(tag));
    if (!w || !w->isVisibleTo(this)) return {};
    return QRect(w->mapTo(this, QPoint(0, 0)), w->size());
}

// Works out the decoration from the controls' current frames at every call, so nothing has to be
// updated when the layout moves. Order matters for painting: the step lines come first and the
// dotted lines are drawn over them.
std::vector<Kelvo_ImageMergeSheetView::Guide> Kelvo_ImageMergeSheetView::Guides() const {
    std::vector<Guide> out;
    const QSize step = settingsui::ImageSize("step_line");
    // Without the picture the line is taken to be 4 wide, so the geometry stays usable.
    const double pw = step.isEmpty() ? 4 : step.width();
    // Step lines, from the lower edge of the upper control to the upper edge
    // of the lower one, 8 points into each.
    static constexpr int kSteps[][2] = {{8007, 8005}, {8005, 8008}, {8008, 8009}, {8009, 8006}, {8006, 8010}};
    for (const auto& s : kSteps) {
        const QRect a = FrameOf(s[0]), b = FrameOf(s[1]);
        // With the upper control at y 100 and 40 high, the line starts at 132; with the lower one
        // at y 200 it ends at 208, so it is 76 high.
        const double top = a.y() + a.height() - 8;
        const double height = b.y() + 8 - top;
        // A missing control has a zero frame: a line of no height is left out.
        if (a.isEmpty() || b.isEmpty() || height <= 0) continue;
        out.push_back({"step_line", QRectF(a.x() + a.width() * 0.5 - 0.5 * pw, top, pw, height)});
    }
    const bool rtl = layoutDirection() == Qt::RightToLeft;
    for (int tag : {8007, 8008, 8009, 8010, 8005, 8006}) {
        const QRect a = FrameOf(tag);
        if (a.isEmpty()) continue;
        const bool longer = tag == 8005 || tag == 8006;
        // The 32-point square overlaps its control by d on the trailing side. For a control at x
        // 10, 100 wide, with d 4, it starts at 106 in left-to-right layout and at -18 in
        // right-to-left, where it ends at 14.
        const int d = longer ? 12 : 4;
        const double y = a.y() + (a.height() - 32) * 0.5;
        const double x = rtl ? a.x() - 32 + d : a.x() + a.width() - d;
        out.push_back({longer ? "dot_line_5" : "dot_line_3", QRectF(x, y, 32, 32)});
    }
    return out;
}

void Kelvo_ImageMergeSheetView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    for (const Guide& g : Guides()) {
        // The picture is requested at the screen's pixel ratio and drawn from its full pixel size
        // into the logical rectangle, so it stays sharp on dense screens. A picture that can't be
        // loaded is passed over.
        const QPixmap pm =
            settingsui::ImagePixmap(QString::fromStdString(g.image), g.rect.size().toSize(), devicePixelRatioF());
        if (!pm.isNull()) p.drawPixmap(g.rect, pm, QRectF(QPointF(0, 0), pm.size()));
    }
}

// ---------------------------------------------------------------------------
// Window

// The strip's items: the thumbnails of the filled slots; choosing one makes
// its slot the active piece.
class Kelvo_DlgImageMerge::StripSource final : public settingsui::Kelvo_CustomListViewDataSource {
  public:
    // The window is not owned. Its controller is looked up anew in each call, because EndExit
    // drops it while this source still exists.
    explicit StripSource(Kelvo_DlgImageMerge* window) : window_(window) {}
    std::optional<int> numberOfItemsInListView(settingsui::Kelvo_CustomListView*) override {
        return int(filledSlots().size());
    }
    std::optional<std::shared_ptr<settingsui::Kelvo_DftImageObject>> itemAtIndex(settingsui::Kelvo_CustomListView*,
                                                                                 int index) override {
        const auto s = filledSlots();
        // An index out of range answers with an empty object, not with an empty optional.
        if (index < 0 || index >= int(s.size())) return std::shared_ptr<settingsui::Kelvo_DftImageObject>();
        return window_->m_ImageObjectList[size_t(s[size_t(index)])];
    }
    // Translates a strip position into a slot: with slots 0 and 2 filled, position 1 means slot 2.
    // It speaks to the controller directly, since the window's SetActive would set the strip's
    // selection again from inside the strip's own notification.
    void selectionDidChange(settingsui::Kelvo_CustomListView* strip) override {
        const auto s = filledSlots();
        const int position = strip->selectedItem();
        CStitchController* m = window_->m_pStitchController.get();
        if (!m || position < 0 || position >= int(s.size())) return;
        m->SetActive(s[size_t(position)]);
        if (window_->m_pView) window_->m_pView->documentView()->update();
    }

  private:
    // A slot needs both a valid piece and a thumbnail to be listed. StripPosition counts valid
    // pieces alone, so the two agree only while each valid piece has an entry in
    // m_ImageObjectList; EndScanImage keeps that rule by storing a placeholder when a thumbnail
    // fails.
    std::vector<int> filledSlots() const {
        std::vector<int> out;
        const CStitchController* m = window_->m_pStitchController.get();
        for (int i = 0; m && i < m->GetImageCount(); ++i)
            if (m->IsValidItem(i) && window_->m_ImageObjectList[size_t(i)]) out.push_back(i);
        return out;
    }
    Kelvo_DlgImageMerge* window_;
};

Kelvo_DlgImageMerge::Kelvo_DlgImageMerge(std::shared_ptr<StitchScanPort> port)
    : QWidget(nullptr, Qt::Window), m_port(std::move(port)) {
    m_UIItems.SetHost(this);
    resize(800, 600);
}

// Clearing the shared flag first makes a click that is still queued skip its work when its turn
// comes.
Kelvo_DlgImageMerge::~Kelvo_DlgImageMerge() {
    *m_alive = false;
    if (m_registration != 0) core::WindowRegistry::shared().remove(m_registration);
    // The controller is a member and goes before QWidget's destructor deletes the child widgets,
    // so the canvas has to drop its pointer here while both still exist.
    if (m_pView) {
        m_pView->releaseController();
        m_pView->StopTimer();
    }
    m_UIItems.Release();
}

// Gives an empty string when no application service is set; the tooltip code treats that as having
// no tip.
std::string Kelvo_DlgImageMerge::Text(int id) const {
    const auto s = settingsui::services();
    return s.app ? s.app->ReadStringData(m_UIItems.GetUICID(), id) : std::string();
}

bool Kelvo_DlgImageMerge::RightToLeft() const { return QGuiApplication::layoutDirection() == Qt::RightToLeft; }

double Kelvo_DlgImageMerge::BackingScale() const { return std::max(1.0, devicePixelRatioF()); }

void Kelvo_DlgImageMerge::SetUICID(int uicid) { m_UIItems.SetUICID(uicid); }

// Remembers the page value it replaces so that EndExit can put it back. Call it once, after
// SetUICID and before DoModal: the id selects which settings are touched, DoModal uses m_nCtrlID
// for the rows and the registry, and a second call would remember this dialog's own id as the
// original page.
void Kelvo_DlgImageMerge::setCtrlID(int dialogId) {
    const int uicid = m_UIItems.GetUICID();
    m_nOrgPage = m_port->GetValue(uicid, 0x10002);
    m_nCtrlID = dialogId;
    m_port->SetValue(uicid, 0x10002, dialogId);
}

// Builds and shows the window, then returns at once, in the modal case too: there the mode blocks
// input to other windows but not the caller. The end of the dialog is reported through m_function
// in EndExit. With an unknown mode the window is built but not shown.
int Kelvo_DlgImageMerge::DoModal(QWidget* parent, int mode) {
    return ui::onMainThread([&] {
        m_pParent = parent;
        m_bIsSheetDialog = mode;
        StitchServices services;
        // The model loads nothing on the GUI thread: a piece's bitmap is read
        // on the worker that ran its scan and handed over here.
        services.loadRaw = [this](const std::string&, core::ImageInfo& info, int, int) {
            // The bitmap is moved out, so each filling of m_pending serves one load. EndScanImage
            // sets m_pending and m_pendingInfo directly before each SetImage.
            info = m_pendingInfo;
            return std::move(m_pending);
        };
        services.isLetter = [] { return core::IsLetter(); };
        services.isRightToLeft = [] { return QGuiApplication::layoutDirection() == Qt::RightToLeft; };
        m_pStitchController = std::make_unique<CStitchController>(std::move(services));
        m_pStitchController->SetDeviceType(m_port->GetValue(m_UIItems.GetUICID(), 0x10015));
        // The controller has to exist by now: the canvas takes its pointer here, and
        // UpdateUILayout reads the current output size and reading order from it.
        BuildViews();
        QWidget::setWindowTitle(QString::fromStdString(Text(m_nWindowTitle)));
        UpdateUILayout();
        UpdateUI();
        if (const QScreen* s = QGuiApplication::primaryScreen()) {
            setMinimumSize(MinimumSizeFor(s->availableGeometry()));
            setGeometry(InitialFrame(s->availableGeometry()));
        }
        setCtrlAction();
        // Open windows are known to the core's registry, which quitting and
        // enabling ask; closing this one never quits by itself.
        if (m_registration == 0) {
            // The registry's callbacks may be called after the window is gone, hence the guarded
            // pointer. A window that no longer exists answers that it may close, so it can't hold
            // up quitting.
            QPointer<Kelvo_DlgImageMerge> self(this);
            core::OpenWindow entry;
            entry.kind = core::WindowKind::Stitch;
            entry.dialogId = m_nCtrlID;
            entry.setEnabled = [self](bool on) {
                ui::onMainThread([&] {
                    if (self) self->setEnabled(on);
                });
            };
            entry.shouldClose = [self] { return ui::onMainThread([&] { return !self || self->ShouldCloseWindow(); }); };
            m_registration = core::WindowRegistry::shared().add(std::move(entry));
        }
        switch (mode) {
            case core::kShowModeless:
            case core::kShowSheet:
                show();
                raise();
                activateWindow();
                return core::kAnswerShown;
            case core::kShowModal:
                setWindowModality(Qt::ApplicationModal);
                show();
                return core::kAnswerShown;
            default:
                return core::kAnswerOK;
        }
    });
}

// On a screen smaller than 800 by 600 the minimum shrinks with it: 640 by 480 available gives a
// minimum of 640 by 480.
QSize Kelvo_DlgImageMerge::MinimumSizeFor(const QRect& available) {
    return {std::min(available.width(), 800), std::min(available.height(), 600)};
}

// For 1920 by 1040 available at (0, 40) the window is 1536 by 953 and sits at (192, 83): 80
// percent of the width and eleven twelfths of the height, with the rest split evenly.
QRect Kelvo_DlgImageMerge::InitialFrame(const QRect& available) {
    const QSize min = MinimumSizeFor(available);
    const int w = std::max(min.width(), int(available.width() * 0.8));
    const int h = std::max(min.height(), int(available.height() * 11.0 / 12));
    // Centred in the available area, its origin included: a panel or a
    // second screen does not push the window off what can be seen.
    return {available.x() + (available.width() - w) / 2, available.y() + (available.height() - h) / 2, w, h};
}

void Kelvo_DlgImageMerge::BuildViews() {
    m_pPanel = new QTabWidget(this);
    // The steps scroll when the panel is lower than they are (a small screen
    // or a large font would otherwise cut off Save).
    auto* page = new QScrollArea(m_pPanel);
    page->setFrameShape(QFrame::NoFrame);
    page->setWidgetResizable(true);
    m_pSheet = new Kelvo_ImageMergeSheetView(page);
    page->setWidget(m_pSheet);
    m_pPanel->addTab(page, QString::fromStdString(Text(m_nWindowTitle)));
    // The panel's controls have to live below the sheet, because its guide drawing searches its
    // own descendants for them.
    m_UIItems.Init(m_pSheet);

    auto* cancel = new QPushButton(QString::fromStdString(Text(3900)), this);
    cancel->setObjectName("2");
    QObject::connect(cancel, &QPushButton::clicked, this, [this] { OnClicked(kIdCancel); });
    m_pCancel = cancel;

    m_pStrip = new settingsui::Kelvo_CustomListView(this);
    m_pStrip->setObjectName(QString::number(kTagStrip));
    m_pStrip->setTag(kTagStrip);
    // Squares of 100 in the strip's 106: no frame takes from them.
    m_pStrip->setFrameShape(QFrame::NoFrame);
    m_pStrip->setHasString(false);
    m_pStrip->setCanDragDrop(false);
    m_stripSource = std::make_shared<StripSource>(this);
    m_pStrip->setDataSource(m_stripSource);

    CanvasHost host;
    host.readString = [this](int id) { return Text(id); };
    host.setActive = [this](int slot) { SetActive(slot); };
    m_pView = new Kelvo_CustomMergeView(this, m_pStitchController.get(), host);
    m_pView->setObjectName(QString::number(kTagCanvas));

    // The toolbar; the help button only where help exists.
    const int uicid = m_UIItems.GetUICID();
    const int device = m_port->GetValue(uicid, 0x2000000);
    // The second key is computed from the first answer, so a device value of 0 has to stop the
    // first test before that lookup. The other setting can turn help on by itself.
    const bool help =
        (device != 0 && m_port->GetValue(uicid, device - 0xFC0000) == 4730) || m_port->GetValue(uicid, 0x10018) == 5050;
    const bool rtl = RightToLeft();
    // Despite its name this is the running offset in points, not a count. The buttons and
    // separators below add up to 5 x 48 + 2 x 3 = 246, or 297 with help.
    m_nButtonCount = 0;
    setToolButton(kIdDelete, 764);
    setToolButton(0, 0);
    setToolButton(kIdZoom, 767);
    setToolButton(0, 0);
    // Right-to-left layout places the first button furthest right, so the two quarter turns trade
    // places, each with its own picture. The left turn thus stays on the left on screen in both
    // directions.
    setToolButton(rtl ? kIdRotateRight : kIdRotateLeft, rtl ? 786 : 785);
    setToolButton(kIdRotateHalf, 784);
    setToolButton(rtl ? kIdRotateLeft : kIdRotateRight, rtl ? 785 : 786);
    if (help) {
        setToolButton(0, 0);
        setToolButton(kIdHelp, 773);
    }
    LayoutFrames();
}

void Kelvo_DlgImageMerge::setToolButton(int id, int imageId) {
    const bool rtl = RightToLeft();
    // Id 0 asks for a separator. It gets no object name, and LayoutFrames relies on that to tell a
    // 3-point separator from a 48-point button.
    if (id == 0) {
        auto* sep = new QFrame(this);
        sep->setFrameShape(QFrame::VLine);
        sep->setGeometry(rtl ? width() - 3 - m_nButtonCount : m_nButtonCount, 0, 3, 45);
        m_toolbar.push_back(sep);
        m_nButtonCount += 3;
        return;
    }
    auto* b = new QToolButton(this);
    b->setObjectName(QString::number(id));
    b->setCheckable(true);
    b->setAutoRaise(true);
    b->setGeometry(rtl ? width() - kToolSize - m_nButtonCount : m_nButtonCount, 0, kToolSize, kToolSize);
    const QString name = ImageName(Text(imageId));
    const QSize size = settingsui::ImageSize(name);
    if (!size.isEmpty()) {
        b->setIcon(QIcon(settingsui::ImagePixmap(name, size, devicePixelRatioF())));
        b->setIconSize(size);
    }
    // The help button's tip depends on the kind of help in use, while the other buttons take the
    // text stored under their own id.
    if (id != kIdHelp) {
        const QString tip = QString::fromStdString(Text(id)).trimmed();
        if (!tip.isEmpty()) b->setToolTip(tip);
    } else {
        const bool web = m_port->GetValue(m_UIItems.GetUICID(), 0x10018) == 5050;
        b->setToolTip(QString::fromStdString(Text(web ? 3694 : 3637)).trimmed());
    }
    QObject::connect(b, &QToolButton::clicked, this, [this, id] { OnClicked(id); });
    m_toolbar.push_back(b);
    m_nButtonCount += kToolSize;
}

void Kelvo_DlgImageMerge::LayoutFrames() {
    // Resize events can arrive before BuildViews has made the panel; there is nothing to place
    // then.
    if (!m_pPanel) return;
    const int w = width(), h = height();
    // The panel widens to its controls as far as it leaves the strip and the
    // canvas 400 points, or half a narrower window; past that its steps
    // scroll across.
    const int panelWidth = std::max(0, std::min(kPanelWidth + m_nPanelWiden, std::max(w / 2, w - kMinSideWidth)));
    const int side = std::max(0, w - panelWidth - 10);
    int toolbarWidth = 0;
    for (QWidget* t : m_toolbar) toolbarWidth += t->objectName().isEmpty() ? 3 : kToolSize;
    // A toolbar longer than the room beside the panel would cover the panel's
    // tab: the panel then starts below it, level with the strip.
    const int top = toolbarWidth > w - panelWidth ? kStripTop : 0;
    const int panelHeight = std::max(0, h - 40 - top);
    if (RightToLeft()) {
        // The panel stays at the left edge and grows; strip and canvas move right.
        m_pPanel->setGeometry(0, top, panelWidth, panelHeight);
        m_pCancel->setGeometry(10, h - 40, 100, 30);
        m_pStrip->setGeometry(panelWidth, kStripTop, side, 106);
        // The canvas starts 2 points below the strip (50 + 106 + 2 = 158) and ends 10 above the
        // window's lower edge, since 158 + h - 168 = h - 10.
        m_pView->setGeometry(panelWidth, 158, side, std::max(0, h - 168));
    } else {
        m_pPanel->setGeometry(w - panelWidth, top, panelWidth, panelHeight);
        m_pCancel->setGeometry(w - 110, h - 40, 100, 30);
        m_pStrip->setGeometry(10, kStripTop, side, 106);
        m_pView->setGeometry(10, 158, side, std::max(0, h - 168));
    }
    // Toolbar items keep their distance from the leading edge.
    int offset = 0;
    for (QWidget* t : m_toolbar) {
        const int tw = t->objectName().isEmpty() ? 3 : kToolSize;
        t->move(RightToLeft() ? w - tw - offset : offset, 0);
        offset += tw;
    }
}

void Kelvo_DlgImageMerge::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    LayoutFrames();
}

// Describes the panel as rows, has m_UIItems build the controls from them, and then fits the
// window to the size they need. The current output size and reading order are passed in as the
// selected values, so building the panel again does not lose them.
void Kelvo_DlgImageMerge::UpdateUILayout() {
    const int uicid = m_UIItems.GetUICID();
    if (m_nCtrlID == kDlgImageMerge) {
        using settingsui::CUIItemCore;
        const int size = m_pStitchController ? m_pStitchController->GetOutputSize() : kDefaultOutputMetric;
        const int order = m_pStitchController ? m_pStitchController->GetDefaultReadOrder() : kLeftToRight;
        const std::vector<int32_t> scanImages{200, 40, 721, 722, 723, 724, 725, 726};
        const std::vector<int32_t> saveImages{200, 40, 727, 728, 729, 730, 731, 732};
        // Each step of the panel: its guide picture, then a caption and a
        // control, each on a line of its own.
        std::vector<CUIItemCore> rows{CUIItemCore(uicid, 0, 0, 3415, 0, {50, 200, 10})};
        // Each call adds seven rows. The guide's id (8007, 8005, 8008, 8009, 8010, with 8006 for
        // the crop step) is what the sheet looks for, so a change of id or order here needs the
        // same change in Guides.
        auto step = [&](const CUIItemCore& guide, int caption, const CUIItemCore& control) {
            const CUIItemCore line(uicid, 0, 0, 3414), gap(uicid, 0, 0, 3400);
            rows.insert(rows.end(), {guide, line, CUIItemCore(uicid, 0, caption, 3403), gap, line, control, gap});
        };
        step(CUIItemCore(uicid, 8007, 0, 3407, 739), 9133,
             CUIItemCore(uicid, kIdOutputSize, 0, 3424, size, {9125, 9124, 9130, 9131}));
        step(CUIItemCore(uicid, 8005, 0, 3407, 735, {32}), 9147,
             CUIItemCore(uicid, kIdReadOrder, 0, 3424, order, {9148, 9149}));
        step(CUIItemCore(uicid, 8008, 0, 3407, 740), 9126,
             CUIItemCore(uicid, kIdScanFirst, 9127, 3417, 4056, scanImages));
        step(CUIItemCore(uicid, 8009, 0, 3407, 741), 9128,
             CUIItemCore(uicid, kIdScanSecond, 9129, 3417, 4056, scanImages));
        // The crop check box has no caption line.
        rows.insert(rows.end(),
                    {CUIItemCore(uicid, 8006, 0, 3407, 735, {32}), CUIItemCore(uicid, 0, 0, 3414),
                     CUIItemCore(uicid, 8004, 0, 3407, 719), CUIItemCore(uicid, kIdCrop, 9157, 3419, ids::value::kOff),
                     CUIItemCore(uicid, 0, 0, 3400)});
        step(CUIItemCore(uicid, 8010, 0, 3407, 742), 9333, CUIItemCore(uicid, kIdSave, 9132, 3417, 4056, saveImages));
        m_UIItems.ClearCtrlItem();
        for (const auto& r : rows) m_UIItems.AddCtrlItem(r);
    }
    m_UIItems.UpdateUI(true);
    m_UIItems.ClearCtrlItem();

    // The panel widens to its controls (leftwards in LTR).
    m_nPanelWiden = std::max(0, m_UIItems.GetWidth() - kPanelWidth + 10);
    LayoutFrames();
    // The scroll area resizes the sheet to fit but not below its minimum size, and that is what
    // brings up the scroll bars in a small panel.
    if (m_pSheet) m_pSheet->setMinimumSize(m_UIItems.GetWidth(), m_UIItems.GetHeight());
    m_UIItems.SetResizeFlag(true);
    for (auto& item : m_UIItems.GetItem()) {
        QWidget* w = item.CtrlInstance();
        if (!w || item.CtrlID() == 0) continue;
        const int id = item.CtrlID();
        const QString tip = QString::fromStdString(Text(id)).trimmed();
        if (id != ids::control::kHelp && id != 3633 && id != 3637 && !tip.isEmpty()) w->setToolTip(tip);
    }
    // The build may have created new controls, and those have no connection to this window yet.
    setCtrlAction();
}

// Safe to repeat, and run again after each update of the controls: all receivers of the signal are
// dropped before connecting, so one click leads to one OnClicked, and m_UIItems' own handling is
// replaced.
void Kelvo_DlgImageMerge::setCtrlAction() {
    // The window, not the list, handles its own controls' clicks and choices.
    for (int id : {kIdSave, kIdScanFirst, kIdScanSecond, kIdCrop}) {
        auto* b = qobject_cast<QAbstractButton*>(m_UIItems.GetInstance(id));
        if (!b) continue;
        QObject::disconnect(b, &QAbstractButton::clicked, nullptr, nullptr);
        QObject::connect(b, &QAbstractButton::clicked, this, [this, id] { OnClicked(id); });
    }
    for (int id : {kIdOutputSize, kIdReadOrder}) {
        auto* c = qobject_cast<QComboBox*>(m_UIItems.GetInstance(id));
        if (!c) continue;
        QObject::disconnect(c, &QComboBox::activated, nullptr, nullptr);
        // The signal activated comes from a choice by the user, not from code setting the index.
        // The value stored with the entry is passed on, not its position in the list.
        QObject::connect(c, &QComboBox::activated, this,
                         [this, id, c](int index) { OnSelendOK(id, c->itemData(index).toInt()); });
    }
}

void Kelvo_DlgImageMerge::ResizeContent(int, int) { LayoutFrames(); }

// Looks at Cancel, then the toolbar, then the panel. Separators have an empty name and so match no
// id. Callers check the result for null.
QWidget* Kelvo_DlgImageMerge::control(int id) const {
    if (id == kIdCancel) return m_pCancel;
    for (QWidget* t : m_toolbar)
        if (t->objectName() == QString::number(id)) return t;
    return const_cast<settingsui::CUIItems&>(m_UIItems).GetInstance(id);
}

// Brings the buttons in line with the filled slots; call it after each change to the pieces. The
// controls are updated first, as that may undo enabled states and connections set here.
void Kelvo_DlgImageMerge::UpdateUI() {
    ui::onMainThread([&] {
        m_UIItems.UpdateUI(false);
        setCtrlAction();
        const bool first = Filled(m_pStitchController.get(), 0);
        const bool second = Filled(m_pStitchController.get(), 1);
        auto enable = [this](int id, bool on) {
            if (QWidget* w = control(id)) w->setEnabled(on);
        };
        // Two placed pieces make a join, also when an emptied first slot left
        // the second and a third.
        int placed = 0;
        for (int i = 0; m_pStitchController && i < m_pStitchController->GetImageCount(); ++i)
            placed += m_pStitchController->IsValidItem(i) ? 1 : 0;
        // With nothing placed, only the first scan is open; with slot 0 filled, the second; with
        // both, Save. If slot 0 is then deleted while 1 and 2 remain, the first scan opens again
        // and Save stays enabled because two pieces are placed.
        enable(kIdSave, (first && second) || placed >= 2);
        enable(kIdScanFirst, !first);
        enable(kIdScanSecond, first && !second);
        for (int id : {kIdDelete, kIdZoom, kIdRotateHalf, kIdRotateLeft, kIdRotateRight}) enable(id, first || second);
        // Zoom needs a piece to look at, so the button and the canvas mode are switched off
        // together.
        if (!(first || second)) {
            if (auto* zoom = qobject_cast<QToolButton*>(control(kIdZoom))) zoom->setChecked(false);
            if (m_pView) m_pView->SetZoomMode(false);
        }
    });
}

std::string Kelvo_DlgImageMerge::GetFileName() const {
    return m_pStitchController ? m_pStitchController->GetFilePath() : std::string();
}

int Kelvo_DlgImageMerge::GetImageCount() const {
    return m_pStitchController ? m_pStitchController->GetImageCount() : 0;
}

const SMergeItem* Kelvo_DlgImageMerge::GetItem() const {
    return m_pStitchController ? m_pStitchController->GetItem() : nullptr;
}

// Without a canvas the answer is an empty rectangle, which a caller can tell apart from an empty
// optional coming from the canvas.
std::optional<StitchRect> Kelvo_DlgImageMerge::GetCrop() {
    if (!m_pView) return StitchRect{};
    return m_pView->GetCrop();
}

// The flag taken here drops further clicks until ClickEnded clears it. Each way out after this
// point therefore has to lead to ClickEnded, or the window stops reacting to its buttons.
void Kelvo_DlgImageMerge::OnClicked(int id) {
    if (m_bIsClicked.exchange(true)) return;  // a click is being worked
    m_UIItems.ResetFieldError();
    if (id == kIdSave) {
        Save();
        return;
    }
    if (id == kIdCancel) m_UIItems.SetInputCancel();
    auto alive = m_alive;
    QPointer<Kelvo_DlgImageMerge> self(this);
    // The flag is shared and captured by value, so it can still be read after the window is gone.
    // The closing step is posted to the GUI thread, where the window pointer is checked again
    // before use.
    dispatch::globalQueue(dispatch::Priority::High)->post([self, alive, id] {
        if (*alive && self) self->OnClickedThread(id);
        ui::postToMainThread([self] {
            if (Kelvo_DlgImageMerge* w = self.data()) w->ClickEnded();
        });
    });
}

// Runs on the GUI thread after the click's work is done, which makes it the point where a
// postponed deletion can take place.
void Kelvo_DlgImageMerge::ClickEnded() {
    m_bIsClicked = false;
    if (m_bDeleteWhenIdle) deleteLater();
}

// A worker may still be using the window, so deletion waits for the click in progress; with none
// it is scheduled at once.
void Kelvo_DlgImageMerge::DeleteWhenIdle() {
    m_bDeleteWhenIdle = true;
    if (!m_bIsClicked) deleteLater();
}

// Runs on a worker after a scan. The second lowest byte of the error tells a cancel: 0x0B00 gives
// 11 and 0x0D02 gives 13. In that case no images are read or cleared.
Kelvo_DlgImageMerge::ScanResult Kelvo_DlgImageMerge::CollectScan() {
    ScanResult r;
    const uint32_t kind = (m_port->GetScanModuleLastError() >> 8) & 0xFF;
    if (kind == 11 || kind == 13) {
        r.cancelled = true;
        return r;
    }
    // The pixel ratio belongs to a widget, so it is asked for on the GUI thread. A scale of 2
    // gives 150 dpi for the canvas and a 200-pixel thumbnail.
    const double scale = ui::onMainThread([this] { return BackingScale(); });
    const int uicid = m_UIItems.GetUICID();
    for (const core::ImageObject& image : m_port->GetScanedImage()) {
        Loaded l;
        l.path = image.path;
        // The canvas's bitmap at 75 dpi times the screen's scale, and the
        // strip's square thumbnail; both read here, off the GUI thread.
        l.bitmap = m_port->LoadRawImageData(uicid, image.path, l.info, 1, std::max(1, int(scale * 75)));
        core::ImageInfo t;
        auto thumb = m_port->LoadRawImageData(uicid, image.path, t, 0, std::max(1, int(100 * scale)));
        l.thumbnail = ImageFromRaw(thumb.get(), t.width, t.height);
        // Marks a 200-pixel thumbnail at scale 2 as 100 points wide, so the strip draws it at its
        // intended size.
        if (!l.thumbnail.isNull()) l.thumbnail.setDevicePixelRatio(scale);
        r.images.push_back(std::move(l));
    }
    m_port->ClearScanedImage();
    return r;
}

// Runs on a worker. The calls to onMainThread wait for their result, so the lambdas may capture
// locals by reference and ClickEnded is not posted until the step is finished.
void Kelvo_DlgImageMerge::OnClickedThread(int id) {
    switch (id) {
        case kIdScanFirst:
        case kIdScanSecond: {
            // The scan comes first, as CollectScan reads the error and the images it leaves in the
            // port.
            m_UIItems.OnClicked(id);
            auto result = std::make_shared<ScanResult>(CollectScan());
            ui::onMainThread([&] { EndScanImage(std::move(*result)); });
            break;
        }
        case kIdDelete:
            ui::onMainThread([&] { Delete(); });
            break;
        case kIdRotateHalf:
        case kIdRotateLeft:
        case kIdRotateRight:
            ui::onMainThread([&] { Rotate(id); });
            break;
        case kIdZoom:
            ui::onMainThread([&] {
                auto* b = qobject_cast<QToolButton*>(control(kIdZoom));
                // A checkable button flips before it reports the click, so isChecked is already
                // the new state.
                if (b && m_pView) m_pView->SetZoomMode(b->isChecked());
            });
            break;
        case kIdCrop:
            ui::onMainThread([&] {
                auto* b = qobject_cast<QAbstractButton*>(control(kIdCrop));
                if (b && m_pView) m_pView->EnableCrop(b->isChecked());
            });
            break;
        case kIdHelp:
            m_port->LaunchManual(kIdHelp, m_UIItems.GetUICID());
            m_port->SetUIAction(m_UIItems.GetUICID(), 0, kIdHelp, 4056);
            break;
        case kIdCancel:
            ui::onMainThread([&] { Exit(2); });
            break;
        default:
            m_UIItems.OnClicked(id);
            break;
    }
}

// Gives each loaded image to the controller, which picks the slot. A negative slot means the image
// was not placed, so it gets no thumbnail. A cancelled scan arrives with no images and just
// refreshes the window.
void Kelvo_DlgImageMerge::EndScanImage(ScanResult result) {
    if (!m_pStitchController) return;
    // A failed scan (no image, not cancelled) keeps the pieces and the window;
    // the driver has shown its error, and the piece's button stays enabled.
    int last = -1;
    for (Loaded& l : result.images) {
        if (!l.bitmap) continue;
        m_pending = std::move(l.bitmap);
        m_pendingInfo = l.info;
        const int slot = m_pStitchController->SetImage(l.path, BackingScale(), m_UIItems.GetUICID());
        // Drops a bitmap that SetImage did not collect, so it can't be taken for the next image.
        m_pending.reset();
        m_pView->UpdateImage(slot);
        if (slot >= 0) {
            // A failed thumbnail keeps its place: a plain placeholder.
            QImage thumb = l.thumbnail;
            if (thumb.isNull()) {
                thumb = QImage(100, 100, QImage::Format_RGB32);
                thumb.fill(Qt::lightGray);
            }
            auto item = std::make_shared<settingsui::Kelvo_DftImageObject>();
            item->setID(slot);
            item->setImage(thumb);
            m_ImageObjectList[size_t(slot)] = std::move(item);
            last = slot;
        }
    }
    // The last piece placed becomes the active one. RefreshStrip reads the active index, so it
    // comes afterwards.
    if (last >= 0) SetActive(last);
    RefreshStrip();
    UpdateUI();
}

// Counts the filled slots before this one: with slots 0 and 2 filled, slot 2 is at position 1. An
// empty slot gives -1, which selects nothing.
int Kelvo_DlgImageMerge::StripPosition(int slot) const {
    if (!m_pStitchController || !m_pStitchController->IsValidItem(slot)) return -1;
    int position = 0;
    for (int i = 0; i < slot; ++i) position += m_pStitchController->IsValidItem(i) ? 1 : 0;
    return position;
}

void Kelvo_DlgImageMerge::RefreshStrip() {
    if (!m_pStrip || !m_pStitchController) return;
    for (int i = 0; i < m_pStitchController->GetImageCount() && i < kMaxItems; ++i) {
        // Turns the controller's orientation into a number of steps from 0 to 3; clamping keeps an
        // unexpected value within that range.
        if (auto& item = m_ImageObjectList[size_t(i)])
            item->setRotate(std::clamp(m_pStitchController->GetOrientation(i) - kRotate0, 0, 3));
    }
    m_pStrip->setSelectedItem(StripPosition(m_pStitchController->ActiveIndex()));
    m_pStrip->UpdateItem();
    m_pStrip->viewport()->update();
}

void Kelvo_DlgImageMerge::SetActive(int slot) {
    if (!m_pStitchController) return;
    // A negative slot stands for the last one, or slot 0 when there are no pieces.
    if (slot < 0) slot = std::max(0, m_pStitchController->GetImageCount() - 1);
    const int position = m_pStitchController->SetActive(slot);
    if (m_pStrip) {
        m_pStrip->setSelectedItem(position);  // -1 selects nothing
        m_pStrip->viewport()->update();
    }
    if (m_pView) m_pView->documentView()->update();
}

void Kelvo_DlgImageMerge::Delete() {
    auto s = settingsui::services();
    // With no message service there is nobody to ask, and the answer counts as yes.
    const int answer = s.messages ? s.messages->ErrorMessageBox(this, kAskDeletePiece, m_UIItems.GetUICID()) : 1;
    if (answer != 1 || !m_pStitchController) return;
    // The index is read before deleting, because the thumbnail and the canvas cache of that same
    // slot have to be cleared afterwards.
    const int k = m_pStitchController->ActiveIndex();
    m_pStitchController->DeleteItem();
    if (k >= 0) m_ImageObjectList[size_t(k)].reset();
    m_pView->UpdateImage(k);
    if (!Filled(m_pStitchController.get(), 0) && !Filled(m_pStitchController.get(), 1))
        m_pView->ResetRoupe();
    else
        m_pView->documentView()->update();
    SetActive(k);
    RefreshStrip();
    UpdateUI();
}

void Kelvo_DlgImageMerge::Rotate(int id) {
    if (!m_pStitchController) return;
    // A left turn is expressed as 270 degrees clockwise; an id that is neither the half nor the
    // left turn is treated as a right turn.
    m_pStitchController->RotateItem(id == kIdRotateHalf ? kRotate180 : id == kIdRotateLeft ? kRotate270 : kRotate90);
    RefreshStrip();
    m_pView->documentView()->update();
}

// The item list takes the value first, then the part that shows it: the reading order goes through
// the controller and needs a repaint, while the output size goes through the canvas.
void Kelvo_DlgImageMerge::OnSelendOK(int id, int value) {
    m_UIItems.OnSelendOK(id, value);
    if (id == kIdReadOrder && m_pStitchController) {
        m_pStitchController->SetReadOrder(value);
        m_pView->documentView()->update();
    } else if (id == kIdOutputSize && m_pView) {
        m_pView->SetOutputSize(value);
    }
}

// Code 1 is saving and 2 is cancelling. Focus is cleared before the error check, because
// committing an edit can itself raise a field error. The discard question is asked only on cancel,
// when the controller reports something to lose.
bool Kelvo_DlgImageMerge::ReadyToExit(int code) {
    if (code == 1 && QApplication::focusWidget()) QApplication::focusWidget()->clearFocus();  // commit an edit
    if (m_UIItems.HasFieldError()) return false;
    if (code == 2 && m_pStitchController && m_pStitchController->IsCancelStich()) {
        auto s = settingsui::services();
        const int answer = s.messages ? s.messages->ErrorMessageBox(this, kAskDiscardPieces, m_UIItems.GetUICID()) : 1;
        if (answer != 1) return false;
    }
    return true;
}

// True means the window has closed; false covers a refusal, a failure and a restart for the next
// scan.
bool Kelvo_DlgImageMerge::Exit(int code) {
    static bool bIsBlock = false;  // shared by every stitch window
    // The message box and the port call can let other events in, so a second exit is turned away
    // here. The guard object is created after this test, so a refused call does not clear the flag
    // of the one still running.
    if (bIsBlock || m_bJoining) return false;
    bIsBlock = true;
    struct Clear {
        ~Clear() { bIsBlock = false; }
    } clear;
    if (!ReadyToExit(code)) return false;
    const int uicid = m_UIItems.GetUICID();
    if (m_pView) m_pView->StopTimer();
    const int r = m_port->EndStitchScan(code, this, uicid);
    if (m_pView) m_pView->StartTimer();
    // The next scan is asked about only after a successful end.
    const bool next = r == 1 && m_port->RequireNextScan(kStitchFunction, uicid, -1) == 1;
    return EndExit(code, r, next);
}

void Kelvo_DlgImageMerge::Save() {
    // OnClicked has already taken the click flag, so a refused save has to give it back here.
    if (m_bJoining || !ReadyToExit(1)) {
        ClickEnded();
        return;
    }
    // The join reads and writes every piece at full size, which takes seconds:
    // it runs on a worker while the window paints but takes no input, and
    // nothing closes it meanwhile.
    m_bJoining = true;
    // Disabling blocks input but not painting. m_bJoining is needed as well, since a close request
    // can also come from outside the window and Exit checks that flag.
    setEnabled(false);
    if (m_pView) m_pView->StopTimer();
    const int uicid = m_UIItems.GetUICID();
    QPointer<Kelvo_DlgImageMerge> self(this);
    // The worker holds its own reference, so the port lasts through the join even if the window
    // does not.
    std::shared_ptr<StitchScanPort> port = m_port;
    dispatch::globalQueue(dispatch::Priority::High)->post([self, port, uicid] {
        const int r = port->EndStitchScan(1, self.data(), uicid);
        const bool next = r == 1 && port->RequireNextScan(kStitchFunction, uicid, -1) == 1;
        ui::postToMainThread([self, r, next] {
            if (!self) return;
            self->m_bJoining = false;
            // The window is made usable before EndExit, because a failed join leaves it open with
            // its pieces. ClickEnded comes last, as it may schedule the deletion, and the pointer
            // is checked again before it.
            self->setEnabled(true);
            if (self->m_pView) self->m_pView->StartTimer();
            self->EndExit(1, r, next);
            if (Kelvo_DlgImageMerge* w = self.data()) w->ClickEnded();
        });
    });
}

// Settles the outcome on the GUI thread for both Exit and Save, and returns true only when the
// window has closed.
bool Kelvo_DlgImageMerge::EndExit(int code, int result, bool next) {
    const int uicid = m_UIItems.GetUICID();
    if (code == 1 && result != 1) return false;  // a failed join keeps every piece and the window
    // Another round keeps the window, the controller and the registration and empties the rest.
    // Returning false makes closeEvent ignore the close.
    if (next) {
        m_pStitchController->DeleteAllItems();
        m_ImageObjectList = {};
        m_pView->DeleteCashe();
        m_pView->ResetRoupe();
        RefreshStrip();
        UpdateUI();
        return false;
    }
    if (m_nOrgPage != 0) m_port->SetValue(uicid, 0x10002, m_nOrgPage);
    if (m_pView) {
        // Canvas first, controller later: the timer stops and the pointer is released before the
        // reset below destroys what it points to.
        m_pView->StopTimer();
        m_pView->releaseController();
    }
    hide();
    if (m_registration != 0) core::WindowRegistry::shared().remove(m_registration);
    // Zero tells the destructor that the entry is already removed.
    m_registration = 0;
    m_ImageObjectList = {};
    m_pStitchController.reset();
    // The callback is copied and the parent guarded, because both may outlast this window. It runs
    // on a worker and gets a null parent if that has been destroyed by then.
    if (m_function) {
        auto fn = m_function;
        QPointer<QWidget> parent = m_pParent;
        dispatch::globalQueue(dispatch::Priority::High)->post([fn, parent, uicid] { fn(parent.data(), uicid); });
    }
    return true;
}

void Kelvo_DlgImageMerge::closeEvent(QCloseEvent* event) {
    // Without a controller there is nothing to lose, either before DoModal or after EndExit, so
    // the close is accepted without questions. Otherwise it takes the same path as Cancel.
    if (!m_pStitchController || Exit(kIdCancel)) {
        event->accept();
    } else {
        m_UIItems.ResetInputCancel();
        event->ignore();
    }
}

void Kelvo_DlgImageMerge::keyPressEvent(QKeyEvent* event) {
    // On macOS Qt reports the Command key as Key_Control by default, so the modifier there is
    // Command. The event is still passed on to the base class.
    if (event->key() == Qt::Key_Control && m_pView) m_pView->setAltKey(true);
    QWidget::keyPressEvent(event);
}

void Kelvo_DlgImageMerge::keyReleaseEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Control && m_pView) m_pView->setAltKey(false);
    QWidget::keyReleaseEvent(event);
}

}  // namespace stitch
