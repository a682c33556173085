#include "dialogs/dlg_main.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QHelpEvent>
#include <QKeySequence>
#include <QLineEdit>
#include <QMenuBar>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QToolTip>
#include <QWindow>
#include <algorithm>
#include <array>
#include <cstdlib>

#include "dialogs/dialog_services.h"
#include "dialogs/scan_finish_message.h"
#include "dialogs/ui_probe.h"
#include "dispatch/queue.h"
#include "foundation/paths.h"
#include "model_calls.h"
#include "orb_ids.h"
#include "settingsui/images.h"
#include "settingsui/seams.h"
#include "settingsui/size_table.h"
#include "settingsui/window_enabler.h"
#include "ui/modal.h"
#include "ui/toolkit.h"

namespace dialogs {

namespace {

constexpr int kCurrentPage = 0x10002;
constexpr int kSkin = 0x10018;

using calls::GetValue;
using calls::Read;
using calls::SetValue;
QString q(const std::string& s) { return QString::fromStdString(s); }

// What a modal run answers when the window ended without an answer of its
// own (destroyed, the main loop gone, no toolkit).
int ModalAnswer(int r) { return (r == ui::kModalClosed || r == ui::kModalNotShown) ? core::kAnswerCancel : r; }

bool IsInput(QEvent::Type t) {
    switch (t) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
        case QEvent::KeyPress:
        case QEvent::KeyRelease:
        case QEvent::Wheel:
        case QEvent::Shortcut:
        case QEvent::ShortcutOverride:
        case QEvent::ContextMenu:
            return true;
        default:
            return false;
    }
}

// Calls `done` once, when `popup` hides or goes (queued by the caller as it needs).
class PopupEndWatcher final : public QObject {
  public:
    PopupEndWatcher(QWidget* popup, QObject* owner, std::function<void()> done)
        : QObject(owner), done_(std::move(done)) {
        popup->installEventFilter(this);
        connect(popup, &QObject::destroyed, this, [this] { end(); });
    }

  protected:
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::Hide) end();
        return false;
    }

  private:
    void end() {
        if (!done_) return;
        std::function<void()> done = std::move(done_);
        done_ = nullptr;
        deleteLater();
        done();
    }
    std::function<void()> done_;
};

}  // namespace

// ---- ModalState

ModalState::~ModalState() = default;

bool ModalState::beginShow(std::function<void(int)> done, int& answered) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (phase_ == Phase::Answered) {
        answered = code_;
        return false;
    }
    phase_ = Phase::Showing;
    done_ = std::move(done);
    return true;
}

bool ModalState::answer(int code) {
    std::function<void(int)> done;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (phase_ == Phase::Answered) return false;
        phase_ = Phase::Answered;
        code_ = code;
        done = std::move(done_);
        done_ = nullptr;
    }
    if (done) done(code);
    return true;
}

ModalState::Phase ModalState::phase() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return phase_;
}

int ModalState::code() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return code_;
}

// ---- creation and configuration

Kelvo_DlgMain::Kelvo_DlgMain() : QDialog(nullptr) {
    setObjectName("DlgMain");
    setProperty("orbDlgMain", true);
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                   Qt::WindowMinimizeButtonHint);
    m_content = new QWidget(this);
    m_content->setObjectName("DlgMainContent");
    m_UIItems.SetHost(this);
    m_UIItems.Init(m_content);
    m_busyCursor = new QTimer(this);
    m_busyCursor->setSingleShot(true);
    m_busyCursor->setInterval(500);
    connect(m_busyCursor, &QTimer::timeout, this, [this] {
        if (m_inputBlocked) setCursor(Qt::BusyCursor);
    });
    // A local modal loop ends when the application quits.
    connect(qApp, &QCoreApplication::aboutToQuit, this, [this] {
        if (!m_closed) {
            m_closed = true;
            CloseByMode(core::kAnswerCancel);
        }
    });
}

std::shared_ptr<Kelvo_DlgMain> Kelvo_DlgMain::dlgMain() {
    return ui::onMainThread([] {
        std::shared_ptr<Kelvo_DlgMain> p(new Kelvo_DlgMain(), [](Kelvo_DlgMain* d) {
            // Widgets go on the GUI thread, and never inside one of their own
            // calls: always by a post.
            if (!ui::postToMainThread([d] { delete d; }) && ui::isMainThread()) delete d;
        });
        p->m_weakSelf = p;
        return p;
    });
}

Kelvo_DlgMain::~Kelvo_DlgMain() {
    if (m_appFilter) qApp->removeEventFilter(this);
    Unregister();
    // A waiter of a window that goes without an answer answers Cancel.
    m_state->answer(core::kAnswerCancel);
    m_UIItems.Release();
}

void Kelvo_DlgMain::SetUICID(int uicid) {
    m_UIItems.SetUICID(uicid);
    m_bUICIDSet = true;
}

void Kelvo_DlgMain::setCtrlID(int dialogId) {
    if (!m_bUICIDSet) {
        qWarning("Kelvo_DlgMain: setCtrlID(%d) before SetUICID", dialogId);
        Q_ASSERT_X(m_bUICIDSet, "Kelvo_DlgMain::setCtrlID", "SetUICID comes first");
    }
    // The page is kept in every context, so that the exit restores it.
    m_nOrgPage = GetValue(uicid(), kCurrentPage);
    m_bOrgPageKept = true;
    m_nCtrlID = dialogId;
    SetValue(uicid(), kCurrentPage, dialogId);
}

bool Kelvo_DlgMain::SetFileList(const std::vector<core::ImageObject>& pages) {
    std::vector<core::ImageObject> read;
    read.reserve(pages.size());
    bool ok = true;
    auto driver = dialogServices()->driver;
    const int context = ui::onMainThread([&] { return uicid(); });
    for (const core::ImageObject& page : pages) {
        core::ImageObject record;
        record.path = page.path;
        record.info = core::ImageInfo{0, 0, 0, 0, 0, page.info.rotation};
        if (!driver || driver->GetRawImageInfo(context, page.path, record) != 0) {
            ok = false;
            break;
        }
        record.path = page.path;
        read.push_back(std::move(record));
    }
    ui::onMainThread([&] {
        for (auto& r : read) m_vecImage.push_back(std::move(r));
    });
    return ok;
}

// ---- showing

int Kelvo_DlgMain::DoModal(QWidget* parent, int mode) {
    QPointer<QWidget> p(parent);
    if (mode == core::kShowModal && !ui::isMainThread()) {
        // The worker waits on the modal run's promise while the GUI thread
        // prepares and shows the window; every end of the window answers.
        std::shared_ptr<ModalState> state = m_state;
        std::weak_ptr<Kelvo_DlgMain> weak = m_weakSelf;
        const int r = ui::runModal([weak, state, p, mode](std::function<void(int)> done) {
            auto w = weak.lock();
            int answer = core::kAnswerCancel;
            if (!w || state->phase() == ModalState::Phase::Answered) {
                done(w ? state->code() : core::kAnswerCancel);
                return;
            }
            w->m_doModalFromMain = false;
            if (!w->Prepare(p, mode, answer)) {
                state->answer(answer);
                done(answer);
                return;
            }
            if (w->AnswerScripted()) {
                done(state->code());
                return;
            }
            if (!state->beginShow(done, answer)) {
                done(answer);
                return;
            }
            w->ShowByMode(mode);
        });
        return ModalAnswer(r);
    }
    try {
        return ui::onMainThread([&]() -> int {
            auto keep = m_weakSelf.lock();
            if (mode < 0 || mode > 2) return core::kAnswerOK;
            int answer = core::kAnswerCancel;
            m_doModalFromMain = true;
            if (!Prepare(p, mode, answer)) {
                m_state->answer(answer);
                return answer;
            }
            if (AnswerScripted()) return mode == core::kShowModal ? m_state->code() : core::kAnswerShown;
            if (mode != core::kShowModal) {
                ShowByMode(mode);
                return core::kAnswerShown;
            }
            std::shared_ptr<ModalState> state = m_state;
            const int r = ui::runModal([this, state](std::function<void(int)> done) {
                int early = 0;
                if (!state->beginShow(std::move(done), early)) return;  // done already dropped: answered
                ShowByMode(core::kShowModal);
            });
            if (state->phase() == ModalState::Phase::Answered) return state->code();
            return ModalAnswer(r);
        });
    } catch (const dispatch::StoppedError&) {
        return mode == core::kShowModal ? core::kAnswerCancel
               : mode < 0 || mode > 2   ? core::kAnswerOK
                                        : core::kAnswerShown;
    }
}

bool Kelvo_DlgMain::Prepare(QWidget* parent, int mode, int& answer) {
    if (m_closed) {
        // An exit before the show: the window stays unshown.
        answer = m_state->code();
        return false;
    }
    m_bIsSheetDialog = mode;
    m_parent = parent ? parent->window() : nullptr;
    m_selfHold = m_weakSelf.lock();
    QDialog::setWindowTitle(q(Read(uicid(), m_nWindowTitle)));
    if (mode == core::kShowModal) setWindowFlag(Qt::WindowCloseButtonHint, false);
    if (m_nCtrlID == core::kDlgProgress) core::SetUndefineProgressData(m_oldProgressData);
    UpdateUILayout();
    setDefaultButton();
    if (m_nCtrlID == core::kDlgProgress) StartJob();
    if (m_nCtrlID == 8101 || m_nCtrlID == 8130) StartListDialog();
    if (m_nCtrlID == core::kDlgScannerSelector) {
        if (auto network = dialogServices()->network) {
            std::weak_ptr<Kelvo_DlgMain> weak = m_weakSelf;
            network->SetBonjourDelegate([weak](int what) {
                if (auto w = weak.lock()) w->updateBonjourDevice(what);
            });
        }
    }
    if (m_nCtrlID == ids::page::kSaveDialog && !StartSaveDialog()) {
        // A save dialog without its page strip cannot be answered.
        answer = core::kAnswerCancel;
        m_closed = true;
        m_UIItems.Release();
        m_selfHold.reset();  // the deleter posts: this lives on for the caller
        return false;
    }
    UpdateUI();
    if (m_nCtrlID == core::kDlgMainWindow) SetUpMainWindow();
    if (m_UIItems.Find(ids::control::kPreferences) && actions().isEmpty() && !m_menuBar) {
        auto* prefs = new QAction(this);
        prefs->setShortcut(QKeySequence::Preferences);
        connect(prefs, &QAction::triggered, this, [this] {
            if (m_UIItems.Find(ids::control::kPreferences)) OnClicked(ids::control::kPreferences);
        });
        addAction(prefs);
    }
    m_prepared = true;
    Register();
    return true;
}

void Kelvo_DlgMain::TellShown() {
    if (m_toldShown) return;
    m_toldShown = true;
    if (auto shown = dialogServices()->shown) shown(m_nCtrlID, windowTitle().toStdString());
}

void Kelvo_DlgMain::ShowByMode(int mode) {
    if (m_nCtrlID != core::kDlgProgress) TellShown();
    winId();
    if (m_parent && m_parent->windowHandle() && windowHandle())
        windowHandle()->setTransientParent(m_parent->windowHandle());
    auto centre = [this] {
        const QRect area = m_parent ? m_parent->frameGeometry()
                                    : (screen() ? screen()->availableGeometry() : QRect(0, 0, width(), height()));
        move(area.center() - rect().center());
    };
    switch (mode) {
        case core::kShowSheet:
            centre();
            open();
            break;
        case core::kShowModal:
            setWindowModality(Qt::ApplicationModal);
            centre();
            if (m_nCtrlID == core::kDlgProgress) {
                // Hidden until a nonzero status message comes; meanwhile the
                // run still blocks the other windows' input.
                m_showWanted = true;
                m_blockOthers = true;
                UpdateAppFilter();
                SetProgressVisible(m_progressShown);
                return;
            }
            show();
            raise();
            activateWindow();
            break;
        default:
            centre();
            show();
            raise();
            activateWindow();
            break;
    }
    // Focus: the first enabled input, else the default button.
    for (auto& r : m_UIItems.GetItem()) {
        QWidget* w = r.CtrlInstance();
        if (!w || !w->isVisible() || !w->isEnabled()) continue;
        if (qobject_cast<QLineEdit*>(w) || qobject_cast<QComboBox*>(w)) {
            w->setFocus(Qt::TabFocusReason);
            return;
        }
    }
    if (auto* ok = qobject_cast<QPushButton*>(m_UIItems.GetInstance(1)); ok && ok->isEnabled()) ok->setFocus();
}

// ---- exit

bool Kelvo_DlgMain::Exit(int code) {
    try {
        return ui::onMainThread([&] {
            auto keep = m_weakSelf.lock();
            return Exit_mt(code);
        });
    } catch (const dispatch::StoppedError&) {
        return false;
    }
}

void Kelvo_DlgMain::EndEditing() {
    QWidget* f = focusWidget();
    QLineEdit* edit = qobject_cast<QLineEdit*>(f);
    if (!edit)
        if (auto* c = qobject_cast<QComboBox*>(f)) edit = c->lineEdit();
    if (!edit || !edit->isModified()) return;
    edit->setModified(false);
    emit edit->editingFinished();
}

bool Kelvo_DlgMain::ExitChecks(int code) {
    if (m_nCtrlID == ids::page::kSaveDialog && m_prepared) return SaveChecks(code);
    // The pull choice is saved on every exit; an empty one may keep the window.
    if (m_nCtrlID == core::kDlgScannerSelector && m_prepared) return SetNWPullScanSettings(true);
    return true;
}

int Kelvo_DlgMain::Message(unsigned code) {
    auto s = settingsui::services();
    return s.messages ? s.messages->ErrorMessageBox(this, code, uicid()) : core::kAnswerOK;
}

bool Kelvo_DlgMain::AnswerScripted() {
    // The progress window answers by its job, not for a person.
    if (m_nCtrlID == core::kDlgProgress) return false;
    auto services = dialogServices();
    if (!services->scripted) return false;
    const std::optional<int> answer = services->scripted(m_nCtrlID, windowTitle().toStdString());
    // The checks, output lists and completion run as for a person; what they
    // refuse, and a dialog without an answer, ends with Cancel unasked.
    if (!answer || !Exit_mt(*answer)) Exit_mt(core::kAnswerCancel, true);
    return true;
}

bool Kelvo_DlgMain::Exit_mt(int code, bool force) {
    if (m_closed || m_exiting) return true;
    // An exit with 4 (the job ended) is never refused.
    if (code != core::kAnswerJobEnded && !force) {
        if (code == core::kAnswerOK || code == core::kAnswerCancel) EndEditing();
        if (m_UIItems.HasFieldError()) return false;
        if (!ExitChecks(code)) return false;
    }
    if (m_nCtrlID == ids::page::kSaveDialog && m_loaderRunning) {
        // Never waiting for the loader here: it stops after the page being
        // decoded, and the rest of the exit runs then.
        m_exiting = true;
        m_pendingExit = force ? -code : code;
        m_loaderCancel->store(true);
        if (auto driver = dialogServices()->driver) driver->SetCancel();
        m_content->setEnabled(false);
        return true;
    }
    FinishExit(code, force);
    return true;
}

void Kelvo_DlgMain::FinishExit(int code, bool force) {
    m_closed = true;
    m_exiting = false;
    if (m_nCtrlID == ids::page::kSaveDialog && m_prepared) {
        // Unattended ends without an answer keep the pages for the caller.
        if (code == core::kAnswerCancel && !force) RemoveFile();
        if (code == core::kAnswerOK) CreateOutputFiles(GetFormat());
    }
    if (m_nCtrlID == core::kDlgProgress) {
        StopAnimation();
        m_OperationQueue.reset();  // the job holds its own reference
    }
    if (m_nCtrlID == core::kDlgScannerSelector && m_prepared)
        if (auto network = dialogServices()->network) network->SetBonjourDelegate(nullptr);
    if (m_nCtrlID == core::kDlgScannerSelector2 && m_prepared) SetNWPushScanSettings();
    if ((m_nCtrlID == 8101 || m_nCtrlID == 8130) && m_prepared) {
        if (code == core::kAnswerOK) GetApplication();
        m_nValue = m_nApplicationIndex;
    }
    if (code == core::kAnswerCancel && m_nCtrlID != core::kDlgMainWindow && m_prepared) m_UIItems.RevertValue();
    if (m_bOrgPageKept && m_nOrgPage != 0) SetValue(uicid(), kCurrentPage, m_nOrgPage);
    m_UIItems.Release();
    CloseByMode(code);
    m_ImageObjectList.clear();
    if (m_function) {
        Completion fn = std::move(m_function);
        m_function = nullptr;
        fn(code, m_nValue, m_This);
    }
}

void Kelvo_DlgMain::CloseByMode(int code) {
    auto keep = std::move(m_selfHold);
    Unregister();
    if (m_inputBlocked) SetBusyInput(false);
    m_showWanted = false;
    m_blockOthers = false;
    UpdateAppFilter();
    m_closing = true;
    if (isVisible()) close();
    hide();
    m_closing = false;
    m_state->answer(code);
    // keep goes here: the deleter posts the window's deletion.
}

bool Kelvo_DlgMain::ShouldCloseWindow() {
    try {
        return ui::onMainThread([&] {
            auto keep = m_weakSelf.lock();
            if (m_closed) return true;
            if (m_nCtrlID == ids::page::kSaveDialog) return Exit_mt(core::kAnswerCancel);
            return true;
        });
    } catch (const dispatch::StoppedError&) {
        return true;
    }
}

void Kelvo_DlgMain::WindowShouldClose() {
    m_UIItems.ResetFieldError();
    if (!Exit_mt(core::kAnswerCancel)) m_UIItems.ResetInputCancel();
}

void Kelvo_DlgMain::closeEvent(QCloseEvent* e) {
    if (m_closing || m_closed) {
        QDialog::closeEvent(e);
        return;
    }
    // A close request: the window decides through its exit.
    e->ignore();
    if (m_state->clicked.load()) return;  // a click is being worked
    if (m_nCtrlID == core::kDlgProgress) {
        QWidget* cancel = m_UIItems.GetInstance(9621);
        if (isVisible() && cancel && cancel->isVisible() && cancel->isEnabled()) OnClicked(9621);
        return;
    }
    WindowShouldClose();
}

void Kelvo_DlgMain::reject() {
    if (m_closed || m_state->clicked.load()) return;
    if (m_nCtrlID == core::kDlgProgress) {
        QWidget* cancel = m_UIItems.GetInstance(9621);
        if (isVisible() && cancel && cancel->isVisible() && cancel->isEnabled()) OnClicked(9621);
        return;
    }
    if (m_bIsSheetDialog == core::kShowModal) {
        if (m_UIItems.Find(2)) OnClicked(2);
        return;
    }
    WindowShouldClose();
}

int Kelvo_DlgMain::getMultuPDFMessage() {
    bool stitchOpen = false;
    for (const core::OpenWindow& w : core::WindowRegistry::shared().windows())
        stitchOpen = stitchOpen || w.kind == core::WindowKind::Stitch;
    const auto list = foundation::plist::readFile(foundation::Paths::userLibraryPath(kConnectedDevicesList));
    auto driver = dialogServices()->driver;
    std::string key = driver ? driver->GetBonjourName() : std::string();
    if (key.empty()) key = Read(123456, GetValue(123456, 0x2000000));
    return ChooseScanFinishMessage(list ? &*list : nullptr, key, stitchOpen);
}

int Kelvo_DlgMain::GetFormat() {
    try {
        return ui::onMainThread([&] {
            settingsui::CUIItemCore* r = m_UIItems.Find(ids::control::kFormat);
            return r ? r->Value() : 4322;
        });
    } catch (const dispatch::StoppedError&) {
        return 4322;
    }
}

void Kelvo_DlgMain::ctrlOK() {
    auto keep = m_weakSelf.lock();
    ui::postToMainThread([keep] {
        if (keep) keep->OnClicked(1);
    });
}

void Kelvo_DlgMain::ctrlCancel() {
    auto keep = m_weakSelf.lock();
    ui::postToMainThread([keep] {
        if (keep) keep->OnClicked(2);
    });
}

void Kelvo_DlgMain::setDefaultButton() {
    // Enter presses control 1 wherever the focus is; a window without one
    // (the main window) lets Enter press the button that has the focus.
    const auto buttons = m_content->findChildren<QPushButton*>();
    const bool hasOk = std::any_of(buttons.begin(), buttons.end(),
                                   [](const QPushButton* b) { return b->objectName() == QLatin1String("1"); });
    for (auto* b : buttons) {
        b->setAutoDefault(!hasOk);
        b->setDefault(b->objectName() == QLatin1String("1"));
    }
}

void Kelvo_DlgMain::resetDefaultButton() {
    for (auto* b : m_content->findChildren<QPushButton*>()) b->setDefault(false);
}

// ---- registry

void Kelvo_DlgMain::Register() {
    if (m_registration != 0) return;
    std::weak_ptr<Kelvo_DlgMain> weak = m_weakSelf;
    auto onWindow = [weak](auto f) {
        try {
            ui::onMainThread([&] {
                if (auto w = weak.lock()) f(*w);
            });
        } catch (const dispatch::StoppedError&) {
        }
    };
    core::OpenWindow e;
    e.kind = core::WindowKind::MainDialog;
    e.dialogId = m_nCtrlID;
    e.setEnabled = [onWindow](bool on) { onWindow([on](Kelvo_DlgMain& w) { w.m_content->setEnabled(on); }); };
    e.shouldClose = [weak] {
        auto w = weak.lock();
        return !w || w->ShouldCloseWindow();
    };
    e.pressOK = [weak] {
        if (auto w = weak.lock()) w->ctrlOK();
    };
    e.pressCancel = [weak] {
        if (auto w = weak.lock()) w->ctrlCancel();
    };
    e.relayout = [onWindow] { onWindow([](Kelvo_DlgMain& w) { w.RelayoutWhenFree(); }); };
    e.raise = [weak] {
        if (auto w = weak.lock()) settingsui::BringToFront(w.get());
    };
    m_registration = core::WindowRegistry::shared().add(std::move(e));
}

QWidget* Kelvo_DlgMain::OpenPopup() const {
    QWidget* popup = QApplication::activePopupWidget();
    for (QWidget* w = popup; w != nullptr; w = w->parentWidget())
        if (w == this) return popup;
    return nullptr;
}

// The layout builds the controls again: an open list would close under the
// person's hand and the choice made in it would go nowhere. The layout runs
// once the popup has closed, after what was chosen in it has been handed on
// (the list's choice is delivered as the popup hides; the layout is queued).
void Kelvo_DlgMain::RelayoutWhenFree() {
    if (QWidget* popup = OpenPopup()) {
        if (m_relayoutHeld) return;
        m_relayoutHeld = true;
        new PopupEndWatcher(popup, this, [this] {
            QTimer::singleShot(0, this, [this] {
                m_relayoutHeld = false;
                RelayoutWhenFree();
            });
        });
        return;
    }
    UpdateUILayout();
    UpdateUI();
}

void Kelvo_DlgMain::Unregister() {
    if (m_registration == 0) return;
    core::WindowRegistry::shared().remove(m_registration);
    m_registration = 0;
}

// ---- clicks

// The list connects its widgets to its own click and edit paths; the window
// takes the clicks of buttons (a segmented control's by segment tag) and the
// end of editing of the file-name prefix itself, once per widget.
void Kelvo_DlgMain::RewireControls() {
    for (auto& r : m_UIItems.GetItem()) {
        QWidget* w = r.CtrlInstance();
        if (!w || w->property("orbRewired").toBool()) continue;
        w->setProperty("orbRewired", true);
        const int id = r.CtrlID(), type = r.CtrlType();
        if ((type >= 3416 && type <= 3422) || (type >= 3445 && type <= 3447)) {
            if (auto* b = qobject_cast<QAbstractButton*>(w)) {
                QObject::disconnect(b, &QAbstractButton::clicked, nullptr, nullptr);
                connect(b, &QAbstractButton::clicked, this, [this, id] { OnClicked(id); });
            }
        } else if (type == 3423) {
            for (auto* b : w->findChildren<QAbstractButton*>()) {
                const int tag = b->objectName().toInt();
                QObject::disconnect(b, &QAbstractButton::clicked, nullptr, nullptr);
                connect(b, &QAbstractButton::clicked, this, [this, tag] { OnClicked(tag); });
            }
        }
    }
}

void Kelvo_DlgMain::ConnectFieldFilters() {
    for (auto& r : m_UIItems.GetItem()) {
        if (!r.CtrlInstance() || r.CtrlInstance()->property("orbFiltered").toBool()) continue;
        r.CtrlInstance()->setProperty("orbFiltered", true);
        if (r.CtrlID() == ids::control::kFileName) {
            // The page titles follow the name as it is typed or chosen.
            if (auto* edit = qobject_cast<QLineEdit*>(r.CtrlInstance()))
                connect(edit, &QLineEdit::textEdited, this, [this] { UpdateUI(); });
            if (auto* combo = qobject_cast<QComboBox*>(r.CtrlInstance()))
                connect(combo, &QComboBox::currentTextChanged, this, [this] { UpdateUI(); });
        }
    }
}

void Kelvo_DlgMain::SendRunEvent(int ctrlId) {
    auto setEnable = [this](int id) {
        if (settingsui::CUIItemCore* r = m_UIItems.Find(id)) {
            r->SetEnable(4021);
            r->UpdateEnableMT();
        }
    };
    if (ctrlId == 9621) {
        setEnable(9621);
    } else {
        setEnable(9619);
        setEnable(9620);
    }
    // Sent in the same turn; the driver's call runs off the GUI thread, which
    // never waits on the job.
    auto driver = dialogServices()->driver;
    if (!driver) return;
    dispatch::globalQueue(dispatch::Priority::High)->post([driver, ctrlId] {
        if (ctrlId == 9621)
            driver->CancelScan();
        else if (ctrlId == 9619)
            driver->SFSMultiPageExit();
        else
            driver->SFSMultiPageScan();
    });
}

void Kelvo_DlgMain::OnClicked(int ctrlId) {
    if (m_closed) return;
    if (ctrlId == 9619 || ctrlId == 9620 || ctrlId == 9621) {
        SendRunEvent(ctrlId);
        return;
    }
    if (m_state->clicked.exchange(true)) return;  // one click at a time
    const int width = m_UIItems.GetWidth(), height = m_UIItems.GetHeight();
    m_UIItems.ResetFieldError();
    if (ctrlId == 2) m_UIItems.SetInputCancel();
    if (ctrlId == 9320) SetNWPullScanSettings(false);
    SetBusyInput(true);
    std::shared_ptr<Kelvo_DlgMain> self = m_weakSelf.lock();
    QPointer<QWidget> window(this);
    const int u = uicid();
    const bool posted = dispatch::globalQueue(dispatch::Priority::High)->post([self, window, u, ctrlId, width, height] {
        try {
            self->OnClicked_thread(ctrlId);
        } catch (const dispatch::StoppedError&) {
        } catch (...) {
            // Whatever else the work threw, the click ends as any other.
            settingsui::ReportClickFailure(window, u, std::current_exception());
        }
        try {
            ui::onMainThread([&] { self->ClickFinished(width, height, ctrlId); });
        } catch (const dispatch::StoppedError&) {
            self->m_state->clicked = false;
        }
    });
    if (!posted) ClickFinished(width, height, 9608);
}

// On the click's worker: every step that touches the window hops to the GUI
// thread; the window is held by the task.
void Kelvo_DlgMain::OnClicked_thread(int ctrlId) {
    if (m_nCtrlID == ids::page::kSaveDialog) {
        // The field being edited is committed first.
        ui::onMainThread([&] {
            QPointer<QWidget> focus = focusWidget();
            EndEditing();
            if (focus) focus->setFocus();
        });
    }
    switch (ctrlId) {
        case 1:
            Exit(core::kAnswerOK);
            break;
        case 2:
            Exit(core::kAnswerCancel);
            ui::onMainThread([&] { m_UIItems.ResetInputCancel(); });
            break;
        case 9608:
            break;
        case 8011:
            ui::onMainThread([&] { AddFromChooser(); });
            break;
        case 8012:
            ui::onMainThread([&] { DelItemFromListCtrl(); });
            break;
        case ids::control::kRotateLeft:
        case ids::control::kRotateRight:
            ui::onMainThread([&] {
                ThumbnailRotate(ctrlId);
                m_UIItems.OnClicked(ctrlId);
            });
            break;
        default:
            m_UIItems.OnClicked(ctrlId);
            break;
    }
}

void Kelvo_DlgMain::ClickFinished(int width, int height, int ctrlId) {
    if (!m_closed && ctrlId != 9608) {
        if (ctrlId == ids::control::kDatedFolder || ctrlId == 3635) UpdateUI();
        if (m_UIItems.GetWidth() != width || m_UIItems.GetHeight() != height)
            ResizeContent(m_UIItems.GetWidth(), m_UIItems.GetHeight());
    }
    SetBusyInput(false);
    // A window of ours that went away meanwhile (a progress window) can
    // leave the toolkit with no active window while the window system still
    // gives this one the keyboard: its shortcuts (Ctrl+Q) would be dead until
    // a click. The window takes the activation back, in the toolkit too: the
    // window system sends no focus event for a focus that never moved.
    if (!m_closed && isVisible() && QApplication::activeWindow() == nullptr) {
        activateWindow();
        QApplication::setActiveWindow(this);
    }
    m_state->clicked = false;
    ProbeChanged();
}

void Kelvo_DlgMain::ProbeChanged() {
    setProperty(kProbeBusyProperty, m_state->clicked.load());
    setProperty(kProbeStateProperty, ++m_nProbeState);
}

void Kelvo_DlgMain::SetBusyInput(bool busy) {
    if (busy == m_inputBlocked) return;
    m_inputBlocked = busy;
    UpdateAppFilter();
    if (busy) {
        m_busyCursor->start();
    } else {
        m_busyCursor->stop();
        unsetCursor();
    }
}

void Kelvo_DlgMain::UpdateAppFilter() {
    const bool want = m_inputBlocked || m_blockOthers;
    if (want == m_appFilter) return;
    m_appFilter = want;
    if (want)
        qApp->installEventFilter(this);
    else
        qApp->removeEventFilter(this);
}

bool Kelvo_DlgMain::eventFilter(QObject* watched, QEvent* e) {
    if (IsInput(e->type()) && watched->isWidgetType()) {
        const bool mine = static_cast<QWidget*>(watched)->window() == this;
        if (m_inputBlocked && mine) return true;                  // input while a click is worked is dropped
        if (m_blockOthers && !isVisible() && !mine) return true;  // a hidden run is still modal
    }
    if (e->type() == QEvent::ToolTip && watched->isWidgetType()) {
        const int id = watched->property("orbDynamicTip").toInt();
        if (id != 0) {
            const QString tip = toolTipFor(id);
            if (tip.isEmpty())
                QToolTip::hideText();
            else
                QToolTip::showText(static_cast<QHelpEvent*>(e)->globalPos(), tip, static_cast<QWidget*>(watched));
            return true;
        }
    }
    return QDialog::eventFilter(watched, e);
}

// ---- layout and refresh

void Kelvo_DlgMain::ResizeContent(int width, int height) {
    // The flow layout keeps one gap (plus the layout offset) from the left
    // and right edges and below the last row: the content is inset so that
    // every window keeps at least kWindowMargin on those sides. The top
    // already has two gaps.
    const settingsui::YsqSize gap{settingsui::kCtrlSizeTable[0].width, settingsui::kCtrlSizeTable[0].height};
    const int side = std::max(0, kWindowMargin - gap.nWidth - std::abs(m_UIItems.GetOffset().nWidth));
    const int bottom = std::max(0, kWindowMargin - gap.nHeight);
    int w = std::max(1, width) + 2 * side, h = std::max(1, height) + bottom;
    const QRect before = geometry();
    // A window placed before keeps its top edge (Qt's resize does); the
    // progress window also keeps its horizontal centre.
    const bool placed = isVisible() && before.x() != 0 && before.y() != 0;
    const int top = MenuBarHeight();
    // The look for scanners on a page without any: a strip with the empty
    // scanner list, which the window's size takes in.
    const bool strip = m_looking && m_UIItems.GetItem().empty();
    if (strip) {
        const QSize hint = m_looking->sizeHint();
        w = std::max(w, hint.width() + 2 * kWindowMargin);
        m_looking->setGeometry(kWindowMargin, top + kWindowMargin, w - 2 * kWindowMargin, hint.height());
        h = kWindowMargin + hint.height() + kWindowMargin;
    }
    if (m_menuBar) m_menuBar->setGeometry(0, 0, w, top);
    m_content->setGeometry(side, top, std::max(1, width), std::max(1, height));
    setFixedSize(w, h + top);
    if (m_looking && !strip) {
        // A page with scanners keeps its size: a thin busy bar in the gap
        // under the scanner list (under the page when it has none).
        constexpr int kBar = 4;
        const QWidget* list = m_UIItems.GetInstance(ids::control::kDevice);
        if (list && list->isVisibleTo(this)) {
            const QPoint under = list->mapTo(this, QPoint(0, list->height() + 2));
            m_looking->setGeometry(under.x(), under.y(), list->width(), kBar);
        } else {
            m_looking->setGeometry(kWindowMargin, top + h - kBar - 1, w - 2 * kWindowMargin, kBar);
        }
        m_looking->raise();
    }
    if (placed && m_nCtrlID == core::kDlgProgress) move(before.x() + (before.width() - w) / 2, before.y());
}

void Kelvo_DlgMain::UpdateUI() {
    if (!ui::isMainThread()) {
        ui::onMainThread([&] { UpdateUI(); });
        return;
    }
    if (m_nCtrlID == ids::page::kSaveDialog) UpdateSaveDialog();
    if (m_nCtrlID == 8101 || m_nCtrlID == 8130) UpdateListDialog();
    if (m_nCtrlID == core::kDlgScannerSelector) GetNWPullScanSettings();
    if (m_nCtrlID == core::kDlgScannerSelector2) GetNWPushScanSettings();
    ProbeChanged();
}

int Kelvo_DlgMain::ButtonPictureId(int ctrlType, int ctrlId, const std::vector<int32_t>& values) {
    static constexpr std::array<int, 11> kByValue = {713, 714, 715, 716, 717, 718, 712, 824, 825, 758, 865};
    if (ctrlType == 3416 && values.size() >= 3) {
        const int index = values[2] - 1;
        return index >= 0 && index < static_cast<int>(kByValue.size()) ? kByValue[static_cast<size_t>(index)] : 712;
    }
    // Fewer values (two included): by control id.
    switch (ctrlId) {
        case ids::page::kPhoto:
            return 713;
        case ids::page::kDocument:
            return 714;
        case ids::page::kCopy:
            return 715;
        case ids::page::kDriver:
            return 716;
        case ids::page::kStitch:
            return 717;
        case ids::page::kCustom:
            return 718;
        case ids::page::kOcr:
            return 824;
        case ids::page::kEmail:
            return 825;
        case ids::page::kDocumentDuplex:
            return 758;
        case ids::control::kPreferences:
            return 865;
        default:
            return 712;
    }
}

void Kelvo_DlgMain::ApplyPictures() {
    const qreal ratio = devicePixelRatioF();
    for (auto& r : m_UIItems.GetItem()) {
        if (r.CtrlType() != 3416 && r.CtrlType() != 3445) continue;
        auto* b = qobject_cast<QAbstractButton*>(r.CtrlInstance());
        if (!b) continue;
        const QString name = q(Read(uicid(), ButtonPictureId(r.CtrlType(), r.CtrlID(), r.Items())));
        if (name.isEmpty() || !settingsui::ImageExists(name)) continue;
        // The button keeps its laid-out height: a picture that would make it
        // need more (with the style's margins around it) is drawn that much
        // smaller.
        QSize size = settingsui::ImageSize(name);
        b->setIcon(QIcon(settingsui::ImagePixmap(name, size, ratio)));
        b->setIconSize(size);
        if (const int over = b->sizeHint().height() - b->height(); over > 0 && b->height() > 0) {
            size = size.scaled(size.width(), std::max(8, size.height() - over), Qt::KeepAspectRatio);
            b->setIcon(QIcon(settingsui::ImagePixmap(name, size, ratio)));
            b->setIconSize(size);
        }
        b->setProperty("orbPicture", name);
    }
}

QString Kelvo_DlgMain::toolTipFor(int ctrlId) const {
    int id = ctrlId;
    if (ctrlId == ids::control::kHelp || ctrlId == 3633 || ctrlId == 3637) {
        if (GetValue(uicid(), kSkin) == 5050) id = ctrlId == ids::control::kHelp ? 3692 : ctrlId == 3633 ? 3693 : 3694;
    } else if (ctrlId == ids::page::kDriver) {
        id = 9325;
    } else if (ctrlId == ids::control::kRotateLeft || ctrlId == ids::control::kRotateRight) {
        // The page turns: named by the way the button turns the page, which
        // a right-to-left layout swaps.
        id = (ctrlId == ids::control::kRotateLeft) != (layoutDirection() == Qt::RightToLeft)
                 ? ids::control::kRotateLeft
                 : ids::control::kRotateRight;
    } else if (ctrlId > 3798) {
        return {};
    }
    return q(Read(uicid(), id)).trimmed();
}

void Kelvo_DlgMain::ApplyToolTips() {
    for (auto& r : m_UIItems.GetItem()) {
        QWidget* w = r.CtrlInstance();
        if (!w) continue;
        const int id = r.CtrlID();
        if (id == ids::control::kHelp || id == 3633 || id == 3637) {
            // Asked when shown: the skin may change while the window is open.
            w->setProperty("orbDynamicTip", id);
            w->removeEventFilter(this);
            w->installEventFilter(this);
        }
        w->setToolTip(toolTipFor(id));
        // Picture-only buttons are called by what they do.
        if ((id == ids::control::kRotateLeft || id == ids::control::kRotateRight) && !w->toolTip().isEmpty())
            w->setAccessibleName(w->toolTip());
    }
}

}  // namespace dialogs
