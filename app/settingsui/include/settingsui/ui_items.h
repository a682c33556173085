// The control list of one window or preferences tab: the descriptors of the
// settings model's current page and the window's coded rows, their widgets in
// one parent view, the flow layout, and the user's events turned into model
// actions. List and widget state live on the GUI thread; a click's work runs
// on the high-priority global queue and hops back for each list step, while
// GUI-thread events of the same list wait in the list's queue and run after
// it, in order.
#pragma once

#include <QPointer>
#include <QWidget>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dispatch/clock.h"
#include "settingsui/ui_item_core.h"

class QButtonGroup;

namespace settingsui {

// The window a list belongs to, as far as the list needs it.
class ListHost {
  public:
    enum class Kind { Other, DlgMain, DlgPreference };
    virtual ~ListHost();
    virtual Kind kind() const = 0;
    virtual void UpdateUILayout() = 0;
    virtual void UpdateUI() = 0;
    // Gives the window a content size (after a layout change of 3576).
    virtual void ResizeContent(int width, int height) = 0;
    // A click's work of a control ended, and a new selection was worked
    // (GUI thread): the window's own follow-ups.
    virtual void ClickDone(int32_t ctrlId) { (void)ctrlId; }
    virtual void SelectionDone(int32_t ctrlId) { (void)ctrlId; }
    // The settings page this window always shows, 0 for none. The model's
    // current page moves while a function runs (its records are read from
    // the function's page) and other windows make their own page current:
    // such a list makes its page current again before it reads or reports.
    virtual int32_t ShownPage() const { return 0; }
};

// The running position of the flow layout.
struct YsqLayout {
    int32_t x = 0;
    int32_t y = 0;
    int32_t count = 0;
    int32_t rowHeight = 0;
    int32_t left = 0;
    int32_t lineHeight = 0;
    std::vector<int32_t> stack;
};

// Shared by the list and work that outlives one of its rows: tells whether
// the list still lives (GUI thread only).
struct ListLife {
    CUIItems* list = nullptr;
};

// A pending or running action: a stable descriptor and what its completion
// needs, looked up again by control id when it ends.
struct ActionContext {
    std::shared_ptr<ListLife> life;
    QPointer<QWidget> window;
    bool hadWindow = false;
    CUIItemCore item;  // the acting descriptor, at a stable address
    int32_t ctrlId = 0;
    int32_t uicid = 0;
    PostProcessFn hook = nullptr;
    bool hookRan = false;
    // Values restored when a custom-value dialog is cancelled.
    int32_t nOrgWidth = 0, nOrgHeight = 0, nOrgUnit = 0, nOrgScale = 0, nOrgOutputDPI = 0;
    QPointer<QWidget> focus;
    // The live descriptor of this control when list and window still live.
    CUIItemCore* liveItem() const;
    CUIItems* liveList() const;
};

class CUIItems {
  public:
    CUIItems();
    ~CUIItems();
    CUIItems(const CUIItems&) = delete;
    CUIItems& operator=(const CUIItems&) = delete;

    void Init(QWidget* parent);
    void SetHost(ListHost* host) { m_pHost = host; }
    ListHost* Host() const { return m_pHost; }
    void SetUICID(int32_t uicid) { m_nUICID = uicid; }
    int32_t GetUICID() const { return m_nUICID; }
    void SetParentSize(int w, int h) { m_sizeParent = {w, h}; }
    void SetOffset(int w, int h) { m_LayoutOffset = {w, h}; }
    YsqSize GetOffset() const { return m_LayoutOffset; }
    int GetWidth() const { return m_size.nWidth; }
    int GetHeight() const { return m_size.nHeight; }
    QWidget* GetParent() const { return m_pParent.data(); }
    QWidget* Window() const;

    void ClearCtrlItem() { m_vecCtrlItemsFromFrontEnd.clear(); }
    void AddCtrlItem(const CUIItemCore& item) { m_vecCtrlItemsFromFrontEnd.push_back(item); }
    void Release();
    std::vector<CUIItemCore>& GetItem() { return m_vecCtrlItems; }
    std::vector<CUIItemCore>::iterator GetCtrl(int32_t ctrlId);
    CUIItemCore* Find(int32_t ctrlId);
    QWidget* GetInstance(int32_t ctrlId);

    void UpdateUI(bool rebuild);
    bool IsRequireUpdateLayout() const { return m_bIsRequireUpdateLayout; }
    bool IsUpdateFlag() const { return m_bIsUpdateFlag; }
    void ResetUpdateFlag() { m_bIsUpdateFlag = false; }

    // Event entry points: OnClicked from any thread (it hops for list steps),
    // the other two on the GUI thread.
    int OnClicked(int32_t ctrlId);
    int OnSelendOK(int32_t ctrlId, int32_t value);
    unsigned OnKillFocus(int32_t ctrlId, const std::string& text);

    int FieldError(int32_t ctrlId, unsigned code);
    bool HasFieldError() const;
    void ResetFieldError() { m_bHasFieldError = false; }
    void SetInputCancel() { m_bIsInputCancel = true; }
    void ResetInputCancel() { m_bIsInputCancel = false; }
    void RevertValue();
    void SetResizeFlag(bool on);
    void SetEnableWindow(bool enable);
    bool IsUpdate();

    // The widgets' own signals (GUI thread): a click's work goes to the
    // global queue; selections and edits wait while a click is worked.
    void PostClick(int32_t ctrlId);
    void PostSelection(int32_t ctrlId, int32_t value);
    void PostEditEnd(int32_t ctrlId, const std::string& text);
    // True while a click's work runs.
    bool IsBusy() const { return m_bBusy; }

    static void PostProcessOnClick(CUIItems* list, CUIItemCore* item);
    static void PostProcessOnSelendOK(CUIItems* list, CUIItemCore* item);
    static void PostProcessOnKillFocus(CUIItems* list, CUIItemCore* item);

    // The flow layout.
    void LayoutUIItem();
    YsqSize CalcTotal(std::vector<int>& widths, YsqSize spacing);
    static void AdjustColumnWidth(std::vector<int>& widths, int total, YsqSize spacing);
    void NextControlPos(YsqLayout& layout, const CUIItemCore& item, YsqSize size, YsqSize spacing);
    // Whether a control of `size` at x, behind `count` others on its row,
    // continues on the next row to stay within `width`.
    bool WrapsRow(int type, int x, int count, int width, int openBoxes, YsqSize size, YsqSize spacing) const;
    double UIScaling() const { return m_dUIScaling; }

    const std::shared_ptr<ListLife>& Life() const { return m_life; }
    int32_t ItemNum() const { return m_nItemNum; }
    QButtonGroup* GroupOf(int32_t ctrlId) const;

  private:
    friend struct ActionRunner;
    // Makes the host's shown page the model's current page (GUI thread).
    void ShowHostPage();
    void GroupingCtrl();
    void CreateItems();
    void SetFocusLoop();
    void UpdateUIContent();
    void ReadOptions(int index, int32_t ctrlId, int count, std::vector<int32_t>& items, int32_t& last3595);
    void ConnectSignals(CUIItemCore& item);
    void DeleteWidgets(std::vector<CUIItemCore>& rows);
    void RunQueued();
    void ClickStepsDone(int32_t ctrlId);
    static int ClickWork(const std::shared_ptr<ListLife>& life, int32_t ctrlId);
    YsqSize SizeInLayout(size_t i, int colWidth, int lineHeight, int openBoxes, int layoutWidth, YsqSize gap);
    size_t NextVisible(size_t i) const;
    int BoxContentSize(size_t i, YsqSize gap, int openBoxes, int& height);

    std::vector<CUIItemCore> m_vecCtrlItems;
    std::vector<CUIItemCore> m_vecCtrlItemsFromFrontEnd;
    QPointer<QWidget> m_pParent;
    YsqSize m_sizeParent{-1, -1};
    YsqSize m_size;
    YsqSize m_sizeNeedlessRedraw;
    int32_t m_nNeedlessRedraw = 0;
    YsqSize m_LayoutOffset;
    bool m_bIsInputCancel = false;
    bool m_bHasFieldError = false;
    bool m_bIsUpdateFlag = false;
    bool m_bIsRequireUpdateLayout = false;
    std::vector<int32_t> m_vecOrgValue;
    double m_dUIScaling = 1.0;
    dispatch::SteadyTime m_timeInvalidateInput{};
    bool m_bFieldErrorTimed = false;
    int32_t m_nUICID = 65535;
    int32_t m_nItemNum = 0;

    ListHost* m_pHost = nullptr;
    std::shared_ptr<ListLife> m_life;
    std::vector<std::unique_ptr<QButtonGroup>> m_groups;
    bool m_bBusy = false;
    int m_nDelivering = 0;
    std::deque<std::function<void()>> m_queued;
};

// Reports what a click's work threw (other than the application's end): a
// message box over window for the code of the failure (out of memory, a code
// the work threw, else a general error) and a line on stderr; any thread.
// The click then ends as any other, giving the window's input back.
void ReportClickFailure(const QPointer<QWidget>& window, int uicid, const std::exception_ptr& error);

// Free functions of the list.
void getPaperSizeItems(std::vector<int32_t>& items, int uicid, int count, int index);
int getFlatbedSize();
bool isSupportImageMerge();

// Item ids of the page description.
inline constexpr int kItemCount = 0x1000FFFF;
inline constexpr int kItemCtrlId = 0x1F0F0000;
inline constexpr int kItemCtrlType = 0x1F1F0000;
inline constexpr int kItemStringId = 0x1F2F0000;
inline constexpr int kItemEnable = 0x1F3F0000;
inline constexpr int kItemVisible = 0x1F4F0000;
inline constexpr int kItemValue = 0x1F5F0000;
inline constexpr int kItemOptionCount = 0x1F6F0000;
inline constexpr int kItemOption = 0x100F0000;
inline constexpr int OptionItemId(int n, int i) { return kItemOption + n * 0x100000 + i; }
inline constexpr int kMaxControls = 0xFFFF;
inline constexpr int kMaxOptions = 240;

}  // namespace settingsui
