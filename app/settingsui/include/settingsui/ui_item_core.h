// One control of a window: its ids, type, state, value and option list, and
// the Qt widget made for it. Rows are copied by value into a control list;
// copies share the widget handle (a QPointer) and no row ever deletes it: the
// list owns the widgets. Methods whose name ends in MT run on the GUI thread;
// their plain twins may be called from any thread and hop there.
#pragma once

#include <QPointer>
#include <QWidget>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace settingsui {

class CUIItems;
class CUIItemCore;
struct ActionContext;

struct YsqSize {
    int32_t nWidth = 0;
    int32_t nHeight = 0;
    friend bool operator==(const YsqSize&, const YsqSize&) = default;
};

struct YsqPoint {
    int32_t nX = 0;
    int32_t nY = 0;
    friend bool operator==(const YsqPoint&, const YsqPoint&) = default;
};

// Value ids with a fixed meaning.
enum : int32_t {
    kVisible = 4000,
    kHidden = 4001,
    kEnabled = 4020,
    kDisabled = 4021,
    kRadioOn = 4100,
    kRadioOff = 4101,
    kDisclosureClosed = 4120,
    kDisclosureOpen = 4121,
    kKeepValue = 4056,
    kUnitNumber = 4660,
    kUnitInch = 4661,
    kUnitMillimetre = 4662,
};

// Update flags.
enum : uint32_t { kUpdateLayout = 1, kUpdateEnable = 2, kUpdateString = 4, kUpdateValue = 8 };

// Property names the widgets carry.
inline constexpr const char* kCtrlTypeProperty = "orbCtrlType";

// The hook run once after an item's action: with the list when it and its
// window still live, else with null (only the model's part runs).
using PostProcessFn = void (*)(CUIItems* list, CUIItemCore* item);

class CUIItemCore {
  public:
    CUIItemCore() = default;
    CUIItemCore(int32_t uicid, int32_t ctrlID, int32_t stringID, int32_t ctrlType);
    CUIItemCore(int32_t uicid, int32_t ctrlID, int32_t stringID, int32_t ctrlType, int32_t value);
    CUIItemCore(int32_t uicid, int32_t ctrlID, int32_t stringID, int32_t ctrlType, int32_t value,
                const std::vector<int32_t>& items);

    bool operator==(const CUIItemCore& o) const { return m_nCtrlID == o.m_nCtrlID; }
    bool operator!=(const CUIItemCore& o) const { return !(*this == o); }

    int32_t CtrlType() const { return m_nCtrlType; }
    int32_t CtrlID() const { return m_nCtrlID; }
    int32_t StringID() const { return m_nStringID; }
    int32_t Value() const { return m_nValue; }
    int32_t Visible() const { return m_nVisible; }
    int32_t Enable() const { return m_nEnable; }
    bool IsVisible() const { return m_nVisible == kVisible; }
    uint32_t UpdateInfo() const { return m_nUpdateInfo; }
    std::vector<int32_t>& Items() { return m_vecItems; }
    const std::vector<int32_t>& Items() const { return m_vecItems; }
    QWidget* CtrlInstance() const { return m_pCtrl.data(); }
    QWidget* ParentView() const { return m_pParentView.data(); }
    int32_t TextWidth() const { return m_nTextWidth; }
    int32_t TextHeight() const { return m_nTextHeight; }
    int32_t UICID() const { return m_nUICID; }

    uint32_t SetVisible(int32_t visible);
    uint32_t SetEnable(int32_t enable);
    int SetItem(const CUIItemCore& other);
    uint32_t SetValue(int32_t value);
    // The end of text entry.
    uint32_t SetValue(const std::string& text);
    // The toggle that follows a click (GUI thread).
    uint32_t SetValue();
    void SetItems(const std::vector<int32_t>& items);
    void SetUpdate() { m_nUpdateInfo |= kUpdateLayout | kUpdateString | kUpdateValue; }
    void SetUpdateString() { m_nUpdateInfo |= kUpdateString; }
    void SetUpdateValue() { m_nUpdateInfo |= kUpdateValue; }
    void SetUpdateLayout() { m_nUpdateInfo |= kUpdateLayout; }
    void ResetUpdateLayout() { m_nUpdateInfo &= ~uint32_t(kUpdateLayout); }
    void SetPostProcess(CUIItems* owner, PostProcessFn fn);
    PostProcessFn PostProcess() const { return m_pfnPostProcess; }
    // The radio group's exclusive button group (the list owns it).
    void SetButtonGroup(QObject* group) { m_pGroup = group; }

    // Widget work (GUI thread for MT; plain twins from any thread).
    void CreateItem(QWidget* parent);
    void CreateItemMT(QWidget* parent);
    void UpdateString();
    void UpdateStringMT();
    void UpdateValue();
    void UpdateValueMT();
    void UpdateEnable();
    void UpdateEnableMT();

    // Sizes and placement.
    static std::vector<YsqSize> GetCtrlItemSize(QWidget* view = nullptr);
    YsqSize GetCtrlSize(int width, int height) const;
    // The size table's answer alone, without the text floor.
    YsqSize GetTableSize(int width, int height) const;
    int SetItemPosition(YsqPoint point, YsqSize size, int lineHeight);
    int SetItemPositionMT(YsqPoint point, YsqSize size, int lineHeight);
    void SetResizeFlag(bool on);
    // Shrinks a wrapped label's font until its text is under 51 high at width;
    // returns the point size.
    double getHeight(double width, const QString& text);

    // Actions (any thread; see actions.cpp).
    int OnAction(int ctrlID, int value, QWidget* window);
    // Runs the hook once and restores the focus (GUI thread).
    void InvoleCallbackFunction();

    // Applies the tooltip whose string id is the control id.
    void ApplyToolTip();
    // Set by the list: the action context shared with pending work.
    void SetActionContext(const std::shared_ptr<ActionContext>& ctx) { m_context = ctx; }
    std::shared_ptr<ActionContext> Context() const { return m_context.lock(); }

  private:
    friend class CUIItems;
    friend struct ActionRunner;

    void ApplyLabelCaption(const std::string& text);
    void ApplyPopupCaption();
    std::string PopupTitle(int optionId, bool firstAdded, std::string* icon) const;

    int32_t m_nCtrlType = 0;
    int32_t m_nCtrlID = 0;
    int32_t m_nStringID = 0;
    int32_t m_nEnable = kEnabled;
    int32_t m_nVisible = kVisible;
    int32_t m_nValue = 0;
    std::vector<int32_t> m_vecItems;
    QPointer<QWidget> m_pCtrl;
    uint32_t m_nUpdateInfo = 0;
    QPointer<QWidget> m_pParentView;
    int32_t m_nTextWidth = 0;
    int32_t m_nTextHeight = 0;
    CUIItems* m_pPostProcessOwner = nullptr;
    QPointer<QWidget> m_pFirstResponder;
    PostProcessFn m_pfnPostProcess = nullptr;
    int32_t m_nUICID = 65535;
    QPointer<QObject> m_pGroup;
    std::weak_ptr<ActionContext> m_context;
};

// Types that have a caption the layout must not clip.
bool IsCaptionType(int ctrlType);
// Sets the control's tooltip from the string whose id is the control id.
void SetToolTipFor(QWidget* control, int uicid, int ctrlId);

}  // namespace settingsui
