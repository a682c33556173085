// The preferences window as the application core opens it, without a
// toolkit. The settings windows implement it on Qt; tests install a
// recording fake. An open window registers itself in the window registry
// (WindowKind::Preferences).
#pragma once

#include <functional>
#include <memory>

#include "orb_ids.h"

namespace ui {
class Window;
}

namespace core {

inline constexpr int kDlgPreferences = ids::page::kPreferences;

// The control item that opened a window and runs a hook when it closes.
class CUIItemCore {
  public:
    virtual ~CUIItemCore();
    virtual void InvoleCallbackFunction() = 0;
};

class DlgPreference {
  public:
    virtual ~DlgPreference();
    virtual void SetUICID(int token) = 0;
    virtual void setCtrlID(int dialogId) = 0;
    // The driver handed back to the completion function.
    virtual void setThis(void* driver) = 0;
    // Called with the driver and the parent window when the window closes.
    virtual void setFunction(std::function<void(void* driver, ui::Window* parent)> completion) = 0;
    // Mode 2 (modeless) shows the window and answers at once.
    virtual int DoModal(ui::Window* parent, int showMode) = 0;
    // A scan is starting (main thread).
    virtual void OnPushScanEvent() = 0;
    virtual void setEnabled(bool enabled) = 0;
};

// The window keeps itself alive while it is open; the factory's pointer may be
// dropped after DoModal. Without a factory no window can be made (nullptr).
using DlgPreferenceFactory = std::function<std::shared_ptr<DlgPreference>()>;
void SetDlgPreferenceFactory(DlgPreferenceFactory factory);
std::shared_ptr<DlgPreference> MakeDlgPreference();

}  // namespace core
