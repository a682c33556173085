// The dialog windows as the application core uses them, without a toolkit:
// a DlgMain port (setters, DoModal, results), the factory the program
// installs (Qt windows, or a headless host), and the registry of open windows
// that quit, enabling and "is a window of ours open" ask.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "orb_ids.h"

namespace ui {
class Window;
}

namespace core {

// One scanned or output image.
struct ImageInfo {
    int32_t fileDepth = 0;
    int32_t dataDepth = 0;
    int32_t width = 0;
    int32_t height = 0;
    int32_t resolution = 0;
    uint16_t rotation = 4750;  // 4750 upright, 4751-4753 the other quarter turns
};
struct ImageObject {
    std::string path;
    ImageInfo info;
};

// Dialog ids the core opens.
inline constexpr int kDlgMainWindow = ids::page::kMain;
inline constexpr int kDlgProgress = 8114;
inline constexpr int kDlgScannerSelector = 8115;
inline constexpr int kDlgScannerSelector2 = 8116;
inline constexpr int kDlgNextPage = 8124;  // also the scan-finished notice

// Show modes of DoModal.
inline constexpr int kShowSheet = 0;
inline constexpr int kShowModal = 1;
inline constexpr int kShowModeless = 2;

// Answers of DoModal.
inline constexpr int kAnswerOK = 1;
inline constexpr int kAnswerCancel = 2;
inline constexpr int kAnswerShown = 3;     // shown without waiting
inline constexpr int kAnswerJobEnded = 4;  // a progress job ended the window

class DlgMain {
  public:
    virtual ~DlgMain();
    virtual void SetUICID(int token) = 0;
    virtual void setCtrlID(int dialogId) = 0;
    virtual void setWindowTitle(int stringId) = 0;
    virtual void setScanID(int scanId) = 0;
    virtual void setArgument(std::shared_ptr<void> argument) = 0;
    virtual void setXFromType(int type) = 0;
    virtual void setMessageID(int messageId) = 0;
    virtual void setValue(int value) = 0;
    // Called with the window's answer when it closes.
    virtual void setFunction(std::function<void(int answer)> completion) = 0;

    // Shows the window over parent from any thread; from a worker it waits
    // until the window has closed.
    virtual int DoModal(ui::Window* parent, int showMode) = 0;
    virtual uint32_t RetCode() const = 0;
    virtual bool SetFileList(const std::vector<ImageObject>& files) = 0;
    virtual void SetPDFPixelLimits(int limit) = 0;
    virtual std::vector<ImageObject> InFiles() const = 0;
    virtual std::vector<ImageObject> OutFiles() const = 0;
    virtual int getCtrlID() const = 0;
    virtual void ctrlOK() = 0;
    virtual void ctrlCancel() = 0;
    virtual void UpdateUILayout() = 0;
    virtual void UpdateUI() = 0;
    virtual bool ShouldCloseWindow() = 0;
};

// A dialog window without a screen (headless hosts, test doubles): it keeps
// what it is told and answers DoModal through the subclass; the file lists go
// in and out unchanged unless the subclass sets the outputs.
class PlainDlgMain : public DlgMain {
  public:
    // What the window was opened for (-1: not set).
    struct Setup {
        int context = 0;
        int dialogId = 0;
        int titleId = 0;
        int scanId = 0;
        std::shared_ptr<void> argument;
        int xformType = -1;
        int messageId = 0;
        int value = -1;
    };

    void SetUICID(int token) override { setup_.context = token; }
    void setCtrlID(int dialogId) override { setup_.dialogId = dialogId; }
    void setWindowTitle(int stringId) override { setup_.titleId = stringId; }
    void setScanID(int scanId) override { setup_.scanId = scanId; }
    void setArgument(std::shared_ptr<void> argument) override { setup_.argument = std::move(argument); }
    void setXFromType(int type) override { setup_.xformType = type; }
    void setMessageID(int messageId) override { setup_.messageId = messageId; }
    void setValue(int value) override { setup_.value = value; }
    void setFunction(std::function<void(int answer)> completion) override { completion_ = std::move(completion); }
    uint32_t RetCode() const override { return ret_; }
    bool SetFileList(const std::vector<ImageObject>& files) override {
        in_ = files;
        return true;
    }
    void SetPDFPixelLimits(int) override {}
    std::vector<ImageObject> InFiles() const override { return in_; }
    std::vector<ImageObject> OutFiles() const override { return out_; }
    int getCtrlID() const override { return setup_.dialogId; }
    void ctrlOK() override {}
    void ctrlCancel() override {}
    void UpdateUILayout() override {}
    void UpdateUI() override {}
    bool ShouldCloseWindow() override { return true; }

  protected:
    // Calls the completion function with the answer and answers it.
    int complete(int answer) {
        if (completion_) completion_(answer);
        return answer;
    }

    Setup setup_;
    uint32_t ret_ = 0;
    std::vector<ImageObject> in_;
    std::vector<ImageObject> out_;

  private:
    std::function<void(int)> completion_;
};

// Makes a dialog window. Without an installed factory no window can be made
// (nullptr) and callers act as if it answered cancel.
using DlgMainFactory = std::function<std::unique_ptr<DlgMain>()>;
void SetDlgMainFactory(DlgMainFactory factory);
std::unique_ptr<DlgMain> MakeDlgMain();

// Opens dialog `dialogId` with title `titleId` for `context` over parent and
// returns its answer (kAnswerCancel when no window can be made).
int RunDialog(ui::Window* parent, int dialogId, int titleId, int context, int showMode);

// The windows of ours that are open.
enum class WindowKind { MainDialog, Preferences, Stitch };

struct OpenWindow {
    WindowKind kind = WindowKind::MainDialog;
    int dialogId = 0;
    ui::Window* window = nullptr;  // may be null (headless hosts)
    // Enables or disables the window's content (not its title bar buttons).
    std::function<void(bool)> setEnabled;
    std::function<bool()> shouldClose;
    // A dialog window's buttons and its rebuild (UpdateUILayout then
    // UpdateUI); empty for windows without them.
    std::function<void()> pressOK = {};
    std::function<void()> pressCancel = {};
    std::function<void()> relayout = {};
    // A scan is starting: the window ends its editing and saves its settings
    // (a preferences window; from any thread); empty for windows that need
    // not know.
    std::function<void()> pushScanEvent = {};
    // Brings the window to the front, out of the dock when minimised (GUI
    // thread); empty for windows without a screen.
    std::function<void()> raise = {};
};

class WindowRegistry {
  public:
    static WindowRegistry& shared();
    // Returns the registration's id.
    int add(OpenWindow window);
    void remove(int id);
    std::vector<OpenWindow> windows() const;
    bool empty() const;
    bool hasDialog(int dialogId) const;
    // Whether every open window may close now.
    bool allMayClose() const;
    // Enables or disables the registered window (by its ui::Window); false
    // when it is not registered.
    bool setEnabled(const ui::Window* window, bool enabled) const;
    // Raises every window, in the order they opened (GUI thread).
    void raiseAll() const;
    void clear();
    // Told, outside the registry's lock, each time a removal leaves no window
    // open (the last window closed).
    void setLastClosedObserver(std::function<void()> observer);

  private:
    mutable std::mutex mutex_;
    int next_ = 1;
    std::vector<std::pair<int, OpenWindow>> windows_;
    std::function<void()> lastClosed_;
};

// Enables or disables a registered window's content, from any thread.
void EnableWindow(ui::Window* window, bool enabled);

}  // namespace core
