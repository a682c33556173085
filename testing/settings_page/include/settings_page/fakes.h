// Recording fakes of the services the control engine uses, and an installer
// that puts them all in place for one test.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "settings_page/scripted_page.h"
#include "settingsui/seams.h"

namespace settingspage {

// A shared log of the fakes' calls, in order.
class CallLog {
  public:
    void add(std::string line);
    std::vector<std::string> lines() const;
    std::vector<std::string> linesOf(const std::string& prefix) const;
    void clear();

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// Texts: a string table by id (the English file by default), the page's
// strings above 0xEFFF, and the core's length formatting.
class TextsFake : public settingsui::AppServices {
  public:
    TextsFake(std::shared_ptr<ScriptedPage> page, std::shared_ptr<CallLog> log);
    // Loads the English file; with longer, each text is half as long again.
    void loadEnglish(bool longer = false);
    void set(int id, std::string text);
    // Where texts of ids above 0xEFFF come from (the scripted page's strings by default).
    void setModelStrings(std::function<std::string(int)> read);

    std::string ReadStringData(int uicid, int id) override;
    void WriteStringData(int uicid, int id, const std::string& text) override;
    std::string LengthToString(int length, int unit) override;
    int StringToLength(const std::string& text, int unit, bool& read) override;
    settingsui::PathDescription GetPathDescription(const std::string& path) override;
    bool IsVisibleFileName(const std::string& name) override;
    int LaunchManual(int id, int uicid) override;
    int SetNWPushScanSettings(int id, int uicid, bool allPush, bool pull, bool push) override;
    void OpenPrintPanel(QWidget* window, int uicid) override;
    void OpenPrintLayout(QWidget* window, int uicid) override;

  private:
    std::shared_ptr<ScriptedPage> page_;
    std::shared_ptr<CallLog> log_;
    std::mutex mutex_;
    std::map<int, std::string> texts_;
    std::function<std::string(int)> modelStrings_;
};

class MessagesFake : public settingsui::MessageHost {
  public:
    explicit MessagesFake(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
    int ErrorMessageBox(QWidget* window, unsigned code, int uicid) override;
    void RunAlert(QWidget* window, const std::string& message, const std::string& button) override;
    // Records "question|first|second" in `questions` and answers `answer`.
    int Ask(QWidget* window, const std::string& question, const std::vector<std::string>& buttons, int uicid) override;
    std::atomic<int> answer{1};
    std::vector<std::string> questions;
    // Runs while a message box is up (what the GUI thread may do meanwhile).
    std::function<void()> whileShown;
    std::vector<std::string> alerts;

  private:
    std::shared_ptr<CallLog> log_;
};

class WindowsFake : public settingsui::WindowRegistry {
  public:
    explicit WindowsFake(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
    void EnableWindow(QWidget* window, bool enable) override;

  private:
    std::shared_ptr<CallLog> log_;
};

class DriverFake : public settingsui::ScanDriver {
  public:
    explicit DriverFake(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
    int ExecFunction(QWidget* window, int functionId, int uicid) override;
    void SetCallbackUIItem(settingsui::CUIItemCore* item) override;
    void SetNotSupportScanErrorFlg(bool on) override;
    uint32_t GetScanModuleLastError() override;
    void UpdateDeviceInfomation(int uicid) override;
    void SetUpdateDeviceFlg(bool on) override;

    std::atomic<int> result{1};
    std::atomic<uint32_t> lastError{0};
    // When set, ExecFunction throws std::runtime_error (once per setting).
    std::atomic<bool> throwOnce{false};
    settingsui::CUIItemCore* callbackItem = nullptr;
    // Runs inside ExecFunction (on the click's worker), as the function's
    // own work would; set before the click.
    std::function<void(int functionId, int uicid)> during;
    // When set, ExecFunction waits until release() (a click's work in flight).
    void hold();
    void release();
    // True once ExecFunction waits for release().
    bool held();

  private:
    std::shared_ptr<CallLog> log_;
    std::mutex m_;
    std::condition_variable cv_;
    bool hold_ = false, held_ = false;
};

class DialogsFake : public settingsui::DialogPort {
  public:
    explicit DialogsFake(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
    int Open(const settingsui::DialogRequest& request) override;
    std::vector<settingsui::DialogRequest> requests;
    // Ends the last sheet with (code, result); false when none is open.
    bool finishLast(int code, int result);

  private:
    std::shared_ptr<CallLog> log_;
};

class BrowserFake : public settingsui::DeviceBrowser {
  public:
    explicit BrowserFake(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
    void RefreshList_Start() override;
    void RefreshList_Wait() override;
    void RefreshList_Stop() override;
    bool HasDevices() override;
    std::mutex& RefreshLock() override { return lock_; }
    bool throws = false;
    bool devices = true;

  private:
    std::shared_ptr<CallLog> log_;
    std::mutex lock_;
};

class ChooserFake : public settingsui::FolderChooser {
  public:
    explicit ChooserFake(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
    void SelectFolder(QWidget* parent, const std::string& startFolder,
                      std::function<void(int, const std::string&)> completion) override;
    std::function<void(int, const std::string&)> pending;

  private:
    std::shared_ptr<CallLog> log_;
};

// Makers of the list controls: a plain widget per asked type, recorded.
class MakersFake : public settingsui::ControlMakers {
  public:
    explicit MakersFake(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
    QWidget* Make(int ctrlType, int ctrlId, QWidget* parent) override;
    // Types it makes; empty for every type.
    std::vector<int> types;

  private:
    std::shared_ptr<CallLog> log_;
};

// Everything a test of the engine needs, installed for its life.
struct Fixture {
    explicit Fixture(std::vector<Row> rows = {}, int page = 3323);
    ~Fixture();
    std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
    std::shared_ptr<ScriptedPage> page;
    std::shared_ptr<TextsFake> texts;
    std::shared_ptr<MessagesFake> messages;
    std::shared_ptr<WindowsFake> windows;
    std::shared_ptr<DriverFake> driver;
    std::shared_ptr<DialogsFake> dialogs;
    std::shared_ptr<BrowserFake> browser;
    std::shared_ptr<ChooserFake> chooser;
    std::shared_ptr<MakersFake> makers;
};

}  // namespace settingspage
