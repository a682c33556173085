// The preferences window: a toolbar of up to three tabs, the chosen tab's
// functions in an icon table on the left, the chosen function's settings
// page on the right (a control list in a scroll area), and Help, Defaults and
// Close below. A top-level dialog without a QObject parent whose transient
// parent is the window it was opened over; it deletes itself once closed and
// no button work of its own runs.
#pragma once

#include <QDialog>
#include <QPointer>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/notification.h"
#include "orb_ids.h"
#include "settingsui/ui_items.h"

class QAction;
class QActionGroup;
class QFrame;
class QPushButton;
class QScrollArea;
class QToolBar;

namespace settingsui {

class Kelvo_CustomTableView;

// One function of a tab: its id, name and icon string ids, 0, its index in
// the settings model's function list and its sort order.
struct SPreferences {
    int32_t nFunctionId = 0;
    int32_t nNameId = 0;
    int32_t nIconId = 0;
    int32_t nReserved = 0;
    int32_t nIndex = 0;
    int32_t nSortOrder = 0;
};

// A function that has preferences, as the window knows it.
struct PreferenceFunction {
    int32_t functionId;
    int32_t iconId;
    int32_t nameId;
    int32_t tab;
    int32_t sortOrder;
};
const std::vector<PreferenceFunction>& PreferenceFunctions();

class Kelvo_DlgPreference : public QDialog, public ListHost {
    Q_OBJECT
  public:
    static constexpr int kDialogId = ids::page::kPreferences;
    static constexpr int kFunctionListId = 8032;
    static constexpr int kHelp = 3633, kDefaults = 3635, kClose = 1;
    static constexpr int kWidth = 900, kHeight = 600;

    Kelvo_DlgPreference();
    ~Kelvo_DlgPreference() override;
    // A new window; it owns itself from DoModal on.
    static Kelvo_DlgPreference* dlgPreference();

    void SetUICID(int uicid);
    // Keeps the model's current page to restore it on closing, and makes the
    // id the current page.
    void setCtrlID(int ctrlId);
    int CtrlID() const { return m_nCtrlID; }
    void setThis(void* object) { m_This = object; }
    void* This() const { return m_This; }
    using Completion = std::function<void(void* object, QWidget* parent)>;
    // Called once, when the window closes, with (This, the parent window).
    void setFunction(Completion fn) { m_function = std::move(fn); }
    using QDialog::setWindowTitle;
    void setWindowTitle(int stringId) { m_nWindowTitle = stringId; }
    int WindowTitle() const { return m_nWindowTitle; }
    // The core's EnableWindow: tab changes are taken and the content works
    // only while enabled (this is not QWidget's enabled state of the window).
    void setEnabled(bool on);
    bool enabled() const { return m_bIsEnabled; }

    // 2 modeless, 0 window-modal, 1 application-modal; answers 3 (shown).
    int DoModal(QWidget* parent, int showMode);
    // Closes with the code when no field holds an error (any thread).
    bool Exit(int code);
    // A scan starts: ends editing and saves the settings. The core reaches
    // every open window through its entry in the window registry.
    void OnPushScanEvent();

    // ListHost.
    Kind kind() const override { return Kind::DlgPreference; }
    void UpdateUILayout() override;
    void UpdateUI() override;
    void ResizeContent(int, int) override {}
    void ClickDone(int32_t ctrlId) override;
    void SelectionDone(int32_t ctrlId) override;

    void GetItems();
    void SetupTabItem(bool recreate = false);
    void OnTcnSelChangeTabSettings(int tabId);
    // A press of one of the window's buttons (help, defaults, close).
    void OnClicked(int ctrlId);
    void UpdateScrollBar();

    // The frames of the content (y-down) for its size and direction.
    struct Frames {
        QRect help, defaults, close, page, list, separator;
    };
    static Frames framesFor(QSize content, bool rightToLeft);
    // The content size for a screen's available area, less the toolbar and
    // the window frame.
    static QSize contentSizeFor(QSize available, int toolbarHeight);
    // The tooltip of a control as the window gives it (dynamic ones now).
    QString toolTipFor(int ctrlId) const;
    bool helpShown() const;

    // For the window's tests.
    CUIItems& Items() { return m_UIItems; }
    QToolBar* toolBar() const { return m_toolBar; }
    QAction* tabAction(int tabId) const;
    int currentTab() const { return m_nTabCurSel; }
    int currentRow() const { return static_cast<int>(m_nListCurSor); }
    Kelvo_CustomTableView* functionList() const { return m_list; }
    QPushButton* button(int ctrlId) const;
    QWidget* content() const { return m_content; }
    QWidget* pageView() const { return m_pageView; }
    QScrollArea* pageArea() const { return m_scrollView; }
    const std::vector<std::vector<SPreferences>>& preferences() const { return m_vecPreferences; }
    const std::vector<SPreferences>& rowEntries() const { return m_rowEntries; }
    bool isClosed() const { return m_closed; }
    int clickWork() const { return m_nClickWork; }

  signals:
    void closedWindow();

  protected:
    void closeEvent(QCloseEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;
    void reject() override;
    bool eventFilter(QObject* watched, QEvent* e) override;
    void showEvent(QShowEvent* e) override;

  private:
    class Content;
    void build();
    void layoutContent();
    void selectFunctionRow(int row);
    void fillFunctionList(int tabId);
    void EndEditing();
    bool Exit_mt(int code);
    void OnClicked_thread(const QPointer<Kelvo_DlgPreference>& self, int ctrlId, int uicid);
    void AfterClick(int ctrlId);
    void applyToolTips();
    void clickWorkDone();
    void deleteWhenIdle();
    void selectTabAction(int tabId);
    void switchTab(int step);
    std::string text(int id) const;
    int uicid() const { return m_UIItems.GetUICID(); }

    void* m_This = nullptr;
    Completion m_function;
    int m_nWindowTitle = 0;
    int m_nCtrlID = 0;
    int m_bIsSheetDialog = 2;
    CUIItems m_UIItems;
    int m_nOrgPage = 0;
    std::vector<int> m_ToolBarItem;
    QScrollArea* m_scrollView = nullptr;
    QWidget* m_pageView = nullptr;
    std::vector<std::vector<SPreferences>> m_vecPreferences;
    std::vector<SPreferences> m_rowEntries;  // the entry of each row of the list
    QPointer<QWidget> m_pParent;
    int64_t m_nListCurSor = 0;
    int m_nTabCurSel = 0;
    bool m_bIsEnabled = true;
    bool m_bIsClicked = false;

    QWidget* m_content = nullptr;  // a Content
    QToolBar* m_toolBar = nullptr;
    QActionGroup* m_tabs = nullptr;
    Kelvo_CustomTableView* m_list = nullptr;
    QFrame* m_separator = nullptr;
    QPushButton* m_help = nullptr;
    QPushButton* m_defaults = nullptr;
    QPushButton* m_close = nullptr;
    bool m_built = false;
    bool m_closed = false;
    bool m_selecting = false;
    int m_nClickWork = 0;
    std::vector<foundation::ObserverGuard> m_observers;
    int m_registration = 0;
};

}  // namespace settingsui
