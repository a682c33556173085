// The generic dialog window: one QDialog class that shows every dialog of the
// application but preferences and stitching, chosen by its dialog id. Its
// controls are a control list (settingsui::CUIItems): the settings model's
// page of that id or a coded layout.
//
// Life: dlgMain() makes it on the GUI thread and hands out a shared_ptr whose
// deleter destroys it there, always by a post (never inside one of its own
// calls). From DoModal until it has closed the window holds itself; every task
// that touches it (a click's work, the job, the page loader, a modal waiter)
// holds a reference of its own.
//
// Showing: mode 0 a window-modal sheet on the parent, mode 2 a top-level
// window over the parent (both answer 3 at once), mode 1 application-modal
// without a close button: from a worker the caller waits for the answer while
// the GUI thread runs on; on the GUI thread a local loop runs (never
// QDialog::exec). Any other mode shows nothing and answers 1. The modal wait
// has no time limit (a person answers); it ends on every way the window can
// end: Exit, a close request, destruction, the end of the main loop.
//
// The main window (3300) is a normal top-level window with the application's
// menu bar (core/menus.h): About opens dialog 8100, Preferences presses its
// settings button 3632, Quit asks the program to quit; the edit menu acts on
// the focused text field, the window menu on the active window and on all of
// ours. Other windows that hold control 3632 take QKeySequence::Preferences.
//
// Dropped on Linux: window levels, activation notifications and "can become
// key window"; zoom acts only on windows that can change their size.
//
// For the UI probe (ui_probe.h) the window bumps the dynamic property
// kProbeStateProperty after each rebuild, refresh and end of a click's work,
// with kProbeBusyProperty saying whether a click's work still runs.
#pragma once

#include <QDialog>
#include <QPointer>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/dialogs.h"
#include "core/driver_port.h"
#include "layouts/layouts.h"
#include "settingsui/ui_items.h"

class QTimer;
class QProgressBar;
class QMenu;
class QMenuBar;

namespace dispatch {
class SerialQueue;
}

namespace settingsui {
class Kelvo_CustomListView;
class Kelvo_CustomTableView;
class Kelvo_CustomTreeView;
class Kelvo_DftImageObject;
}  // namespace settingsui

namespace dialogs {

// The least room between a window's edges and its controls, left, right and
// below (the layout's own gaps and offset count toward it).
inline constexpr int kWindowMargin = 8;

// The answer of one showing, shared by the window and whoever waits for it:
// created -> showing -> answered(code). The first answer wins; a waiter is
// never lost and nothing polls.
class ModalState {
  public:
    enum class Phase { Created, Showing, Answered };
    ~ModalState();
    // GUI thread: the window is about to show. False (and the answer) when
    // an answer came first: the window then stays unshown.
    bool beginShow(std::function<void(int)> done, int& answered);
    // Any thread: the answer. False when one was given already.
    bool answer(int code);
    Phase phase() const;
    int code() const;
    // A click's work runs (further clicks are dropped).
    std::atomic<bool> clicked{false};

  private:
    mutable std::mutex mutex_;
    Phase phase_ = Phase::Created;
    int code_ = 0;
    std::function<void(int)> done_;
};

// Progress records from the job's thread to the window: a record equal to
// the last one stored is ignored, a new one is stored and posted only when no
// update is pending; the window always applies the newest. At most one update
// is pending, and the newest record is always applied.
class ProgressCoalescer {
  public:
    ProgressCoalescer();
    // Job thread: true when the caller is to post an update.
    bool offer(const SM_ProgressInfo_struct& record);
    // GUI thread: the newest record; the next different one posts again.
    SM_ProgressInfo_struct take();

  private:
    std::mutex mutex_;
    SM_ProgressInfo_struct last_{};
    bool pending_ = false;
};

bool SameProgress(const SM_ProgressInfo_struct& a, const SM_ProgressInfo_struct& b);

// The built-in layouts, one pair of methods each on the window.
// Kept as written: clang-format breaks such lists unevenly.
// clang-format off
#define ORB_DLGMAIN_LAYOUTS(X)                                                                               \
    X(AddApplication) X(AddSend) X(ADFDuplexManual_TOP_LONG) X(ADFDuplexManual_TOP_SHORT)                     \
    X(ADFDuplexManual_LEFT_LONG) X(ADFDuplexManual_LEFT_SHORT) X(Scaling) X(OutputDPI) X(DocumentSize)       \
    X(About) X(OneClick) X(Misc) X(SelectorPullScan) X(SelectorPushScan) X(Progress) X(AutoScanMessage)      \
    X(SFSPushScan7Button) X(SFSPushScan5Button) X(SFSPushScanColor) X(SFSPushScanBlack) X(SFSPushScanCustom) \
    X(SFSPushScanPDF) X(MFPPushScan) X(Default)
// clang-format on

class Kelvo_DlgMain : public QDialog, public settingsui::ListHost {
    Q_OBJECT
  public:
    // Completion: (answer, Value, This), on the GUI thread, once, last.
    using Completion = std::function<void(int code, int value, void* object)>;

    // Makes a window on the GUI thread (from any thread).
    static std::shared_ptr<Kelvo_DlgMain> dlgMain();
    ~Kelvo_DlgMain() override;

    // ---- configuration (GUI thread)
    void SetUICID(int uicid);
    // Keeps the settings model's current page to restore it on the exit and
    // makes the dialog id the current page.
    void setCtrlID(int dialogId);
    int CtrlID() const { return m_nCtrlID; }
    int getCtrlID() const { return m_nCtrlID; }
    using QDialog::setWindowTitle;
    void setWindowTitle(int stringId) { m_nWindowTitle = stringId; }
    int WindowTitle() const { return m_nWindowTitle; }
    void setFunction(Completion fn) { m_function = std::move(fn); }
    void setThis(void* object) { m_This = object; }
    void* This() const { return m_This; }
    void setValue(int value) { m_nValue = value; }
    int Value() const { return m_nValue; }
    void setScanID(int id) { m_nScanID = id; }
    int ScanID() const { return m_nScanID; }
    void setApplicationMode(int mode) { m_nApplicationMode = mode; }
    int ApplicationMode() const { return m_nApplicationMode; }
    void setApplicationIndex(int index) { m_nApplicationIndex = index; }
    int ApplicationIndex() const { return m_nApplicationIndex; }
    void setRetCode(uint32_t code) { m_nRetCode = code; }
    uint32_t RetCode() const { return m_nRetCode.load(); }
    void setArgument(std::shared_ptr<void> argument) { m_pArgument = std::move(argument); }
    std::shared_ptr<void> Argument() const { return m_pArgument; }
    void setXFromType(int type) { m_nXformType = type; }
    int XFromType() const { return m_nXformType; }
    void setMessageID(int id) { m_nMessageID = id; }
    int MessageID() const { return m_nMessageID; }

    // ---- save dialog data
    // Reads each page's facts through the driver (on the calling thread; call
    // it off the GUI thread); false at the first page that cannot be read
    // (the pages before it stay).
    bool SetFileList(const std::vector<core::ImageObject>& pages);
    void SetPDFPixelLimits(uint32_t limit) { m_nPDFPixelLimits = limit; }
    // The pages in strip order (after OK), and the output files made on OK.
    std::vector<core::ImageObject> InFiles() const { return m_vecImage; }
    void setInFiles(std::vector<core::ImageObject> pages) { m_vecImage = std::move(pages); }
    std::vector<core::ImageObject> OutFiles() const { return m_vecOutputFiles; }
    void setOutFiles(std::vector<core::ImageObject> files) { m_vecOutputFiles = std::move(files); }

    // ---- life
    // Shows the window over parent; any thread (see above).
    int DoModal(QWidget* parent, int showMode);
    // Tries to close the window with code (any thread); false when a check
    // kept it open.
    bool Exit(int code);
    // Asked before the application quits.
    bool ShouldCloseWindow();
    // The selected tag of the format pop-up 3576; 4322 without one.
    int GetFormat();
    // Press the control with id 1 or 2 (any thread).
    void ctrlOK();
    void ctrlCancel();
    void setDefaultButton();
    void resetDefaultButton();

    // ---- save dialog (3327): the page strip
    const std::vector<std::shared_ptr<settingsui::Kelvo_DftImageObject>>& ImageObjects() const {
        return m_ImageObjectList;
    }
    settingsui::Kelvo_CustomListView* Strip() const;
    // Turns the selected page a quarter (3648 backwards, 3649 forwards; the
    // two swap in a right-to-left layout).
    void ThumbnailRotate(int ctrlId);
    // A negative index is the selected page; "" without one.
    std::string GetImageTitle(int index);
    std::string GetFilename(int index) const;
    void GetFilePrefix(bool noStamp);
    std::string FilePrefix() const { return m_strPrefix; }
    int BeginPage() const { return m_nBeginPage; }
    // Moves the last of the dragged pages to target (titles stay in order).
    bool MoveItems(const std::vector<int>& indexes, int target);
    void CreateOutputFiles(int format);
    void RemoveFile();
    bool LoaderRunning() const { return m_loaderRunning; }
    bool Exiting() const { return m_exiting; }

    // ---- application and folder lists (8101, 8130)
    settingsui::Kelvo_CustomTableView* Table() const;
    // 1 folders, 2 applications, 3 either (control 9330 decides), 0 none.
    int IsSelectMode() const;
    // 0 added with a row; -1 not added, listed without a row, or already
    // listed (then selected); 652289 a folder that cannot be written; 620800
    // a folder path over 938 bytes.
    int AddItemToListCtrl(const std::string& path, bool limit);
    // Removes the selected row and its entry (nothing without a selection).
    void DelItemFromListCtrl();
    const std::vector<std::string>& StringList() const { return m_stringList; }

    // ---- network scanner selection (8115 pull, 8116 push)
    settingsui::Kelvo_CustomTreeView* Tree() const;
    // The settings model's network devices: name -> number (5070 for a model
    // that supports push scans).
    std::map<std::string, int> GetNWPushSupportDevice() const;
    void GetNWPullScanSettings();
    // false when the user declined to save a choice without any scanner.
    bool SetNWPullScanSettings(bool check);
    void GetNWPushScanSettings();
    bool SetNWPushScanSettings();
    // A report of the Bonjour browser (any thread; worked on the GUI thread).
    void updateBonjourDevice(int what);

    // ---- progress window (8114)
    // Applies the newest progress record (GUI thread).
    void SetProgress();
    // The record the window applied last (its layout follows it).
    const SM_ProgressInfo_struct& LastProgress() const { return m_oldProgressData; }
    QProgressBar* ProgressBar() const;
    bool ProgressAnimation() const { return m_UseProgressAnimation; }
    // Progress updates applied so far, and the GUI thread's time in them.
    int ProgressUpdates() const { return m_nProgressUpdates; }
    std::chrono::nanoseconds ProgressTime() const { return m_progressTime; }

    // The message id of the scan-finished dialog: from the connected-devices
    // list, for the driver's Bonjour name (else the current device's name);
    // 9601 while a stitch window is open.
    int getMultuPDFMessage();

    // ---- main window (3300)
    // Its menu bar (null for other windows).
    QMenuBar* MenuBar() const { return m_menuBar; }
    // What a menu item without an action of its own does: the edit menu on
    // the focused text field, the window menu on the windows (GUI thread).
    void MenuCommand(int tag);
    // Opens the About box (8100) over the window, or brings the open one to
    // the front.
    void ShowAbout();
    std::shared_ptr<Kelvo_DlgMain> AboutBox() const { return m_about.lock(); }

    // ---- events (GUI thread)
    void OnClicked(int ctrlId);
    // The tooltip the window gives a control.
    QString toolTipFor(int ctrlId) const;

    // ---- built-in layouts
    // Each UpdateUILayout<Kind> queues that layout's rows on the control list
    // (replacing the coded rows, setting the layout's offset where it has
    // one); the plain form may be called from any thread and returns when
    // the rows are queued, the _mt twin runs on the GUI thread. The values a
    // layout depends on (custom sizes, the progress record, the scan-finished
    // message) are read when it runs. UpdateUILayout() runs the one the
    // dialog id selects and builds the controls.
#define ORB_DECLARE_LAYOUT(Name) \
    void UpdateUILayout##Name(); \
    void UpdateUILayout##Name##_mt();
    ORB_DLGMAIN_LAYOUTS(ORB_DECLARE_LAYOUT)
#undef ORB_DECLARE_LAYOUT
    void UpdateUILayout(layouts::Kind kind);
    void UpdateUILayout_mt(layouts::Kind kind);
    // The layout the window's dialog id selects now (8114: by the status
    // message of the record applied last).
    layouts::Kind LayoutKind() const;

    // ---- ListHost
    Kind kind() const override { return Kind::DlgMain; }
    void UpdateUILayout() override;
    void UpdateUI() override;
    void ResizeContent(int width, int height) override;
    // The main window shows its own page whatever page a function left current.
    int32_t ShownPage() const override { return m_nCtrlID == core::kDlgMainWindow ? m_nCtrlID : 0; }

    // ---- state (tests, the port)
    settingsui::CUIItems& Items() { return m_UIItems; }
    QWidget* content() const { return m_content; }
    int ShowMode() const { return m_bIsSheetDialog; }
    bool isClosed() const { return m_closed; }
    const std::shared_ptr<ModalState>& modalState() const { return m_state; }
    // The picture string id a push button of the list takes.
    static int ButtonPictureId(int ctrlType, int ctrlId, const std::vector<int32_t>& values);
    // A reference to this window while it lives (GUI thread).
    std::shared_ptr<Kelvo_DlgMain> self() const { return m_weakSelf.lock(); }

  protected:
    void closeEvent(QCloseEvent* e) override;
    void reject() override;
    bool eventFilter(QObject* watched, QEvent* e) override;

  private:
    Kelvo_DlgMain();
    // The preparation of every show; false when the dialog ends unshown
    // with `answer`.
    bool Prepare(QWidget* parent, int mode, int& answer);
    void ShowByMode(int mode);
    // Tells the services' shown hook, once.
    void TellShown();
    // force: no checks (the window ends whatever its fields hold).
    bool Exit_mt(int code, bool force = false);
    // An unattended run answers for a person: true when it did.
    bool AnswerScripted();
    bool ExitChecks(int code);
    void CloseByMode(int code);
    void EndEditing();
    void OnClicked_thread(int ctrlId);
    void ClickFinished(int width, int height, int ctrlId);
    void WindowShouldClose();
    void ApplyPictures();
    void ApplyToolTips();
    void Register();
    void Unregister();
    // A layout asked for from outside the window (new or changed scanners):
    // at once, or once a popup of the window (its scanner list) has closed.
    void RelayoutWhenFree();
    // The open popup (a list, a menu) of this window; null when none is open.
    QWidget* OpenPopup() const;
    void SetBusyInput(bool busy);
    // The main window's busy strip while the scanners are looked for: under
    // the page, or with an empty scanner list while the page has none yet.
    void ShowLooking();
    int uicid() const { return m_UIItems.GetUICID(); }
    void StartJob();
    void StartListDialog();
    void SwitchAgent(int value);
    std::vector<std::string> StoredList() const;
    void SetApplication();
    void GetApplication();
    void UpdateListDialog();
    void AddFromChooser();
    void RewireControls();
    void StretchGuideText();
    void ConnectFieldFilters();
    bool StartSaveDialog();
    void InitImageListView(int size);
    void UpdateSaveDialog();
    void LoaderEnded();
    bool SaveChecks(int code);
    int AskDiscardPages();
    void FinishExit(int code, bool force);
    int Message(unsigned code);
    void StopAnimation();
    void SetProgressVisible(bool visible);
    void UpdateAppFilter();
    // A press of 9619, 9620 or 9621: disabled and the event sent at once.
    void SendRunEvent(int ctrlId);
    // The main window: a normal window with the menu bar.
    void SetUpMainWindow();
    void UpdateMenu(QMenu* menu);
    int MenuBarHeight() const;
    // Tells the UI probe that the window changed.
    void ProbeChanged();

    std::weak_ptr<Kelvo_DlgMain> m_weakSelf;
    std::shared_ptr<Kelvo_DlgMain> m_selfHold;  // from DoModal until closed
    std::shared_ptr<ModalState> m_state = std::make_shared<ModalState>();

    void* m_This = nullptr;
    int m_nValue = 0;
    Completion m_function;
    int m_nWindowTitle = 0;
    int m_nCtrlID = 0;
    int m_nScanID = 0;
    int m_nApplicationMode = 0;
    int m_nApplicationIndex = 0;
    std::atomic<uint32_t> m_nRetCode{0};
    std::shared_ptr<void> m_pArgument;
    std::vector<core::ImageObject> m_vecOutputFiles;
    std::vector<core::ImageObject> m_vecImage;
    uint32_t m_nPDFPixelLimits = 9600;
    int m_bIsSheetDialog = -1;  // the show mode; -1 before DoModal
    settingsui::CUIItems m_UIItems;
    int m_nOrgPage = 0;
    bool m_bOrgPageKept = false;
    bool m_bUICIDSet = false;
    int m_nXformType = 0;
    int m_nMessageID = 0;
    bool m_doModalFromMain = false;

    QWidget* m_content = nullptr;
    QPointer<QWidget> m_parent;
    bool m_closed = false;
    bool m_closing = false;  // our own close() runs
    bool m_prepared = false;
    bool m_toldShown = false;
    int m_registration = 0;
    QTimer* m_busyCursor = nullptr;
    QWidget* m_looking = nullptr;
    bool m_relayoutHeld = false;  // a layout waits for a popup to close
    bool m_inputBlocked = false;

    // The save dialog's pages.
    class StripSource;
    std::vector<std::shared_ptr<settingsui::Kelvo_DftImageObject>> m_ImageObjectList;
    std::shared_ptr<StripSource> m_stripSource;
    std::string m_strPrefix;
    std::string m_strPrefixWODate;
    int m_nBeginPage = 1;
    std::shared_ptr<std::atomic<bool>> m_loaderCancel = std::make_shared<std::atomic<bool>>(false);
    bool m_loaderRunning = false;
    bool m_exiting = false;  // an exit waits for the loader
    int m_pendingExit = 0;

    // The application or folder list.
    class TableDelegate;
    std::vector<std::string> m_stringList;
    std::vector<int> m_vecConvertListToString;
    int64_t m_nListCurSor = 0;
    std::shared_ptr<TableDelegate> m_tableDelegate;

    // The progress window's job and its records.
    std::shared_ptr<dispatch::SerialQueue> m_OperationQueue;
    std::shared_ptr<ProgressCoalescer> m_progress = std::make_shared<ProgressCoalescer>();
    SM_ProgressInfo_struct m_oldProgressData{};
    bool m_UseProgressAnimation = false;
    bool m_progressShown = false;  // a nonzero status message came
    bool m_showWanted = false;     // the modal run is open
    bool m_blockOthers = false;    // a hidden run blocks the other windows' input
    bool m_appFilter = false;
    int m_nProbeState = 0;
    QMenuBar* m_menuBar = nullptr;
    std::weak_ptr<Kelvo_DlgMain> m_about;
    int m_nProgressUpdates = 0;
    std::chrono::nanoseconds m_progressTime{0};
};

}  // namespace dialogs
