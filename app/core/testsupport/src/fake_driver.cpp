/*
 * Replaces the scan driver and the preference and stitch windows with scripted ones that log what
 * the core asks of them. Tests set answers, devices and hooks on FakeScanDriver, which
 * FakeDriverScope installs as the core's driver; its device methods work on the shared settings
 * model. RecordingWindowPorts installs factories whose windows open without blocking, register
 * with the shared WindowRegistry and note their fate in one State. Scripts, hooks and completions
 * run with the fakes' mutexes released, because they may call back into the same object.
 */
#include "coretest/fake_driver.h"

#include <algorithm>
#include <set>
#include <tuple>
#include <utility>

#include "core/interface.h"
#include "core/model_bridge.h"

namespace coretest {

// Takes m_ itself, and a std::mutex cannot be locked twice by one thread, so callers log first and
// lock for their own work afterwards.
void FakeScanDriver::record(const char* name, int functionID, int uicid) {
    std::lock_guard<std::mutex> lock(m_);
    calls_.push_back({name, functionID, uicid});
}

// A later script for the same id replaces the earlier one; an empty function brings back the
// default answer for that id.
void FakeScanDriver::onFunction(int functionID, FunctionScript script) {
    std::lock_guard<std::mutex> lock(m_);
    scripts_[functionID] = std::move(script);
}

void FakeScanDriver::setDefaultAnswer(int answer) { put(defaultAnswer_, answer); }

void FakeScanDriver::onAddDevices(std::function<void()> hook) { put(addHook_, std::move(hook)); }

void FakeScanDriver::setDevices(std::vector<std::string> names) { put(devices_, std::move(names)); }

void FakeScanDriver::failDeviceInfo(bool on) { put(failDeviceInfo_, on); }

void FakeScanDriver::setScanning(bool on) { put(scanning_, on); }

void FakeScanDriver::setImageSaving(bool on) { put(imageSaving_, on); }

void FakeScanDriver::setLastError(uint32_t code) { put(lastError_, code); }

void FakeScanDriver::setBonjourName(const std::string& name) { put(bonjour_, name); }

void FakeScanDriver::setScanedImage(std::vector<core::ImageObject> images) { put(images_, std::move(images)); }

void FakeScanDriver::onCancel(std::function<void()> hook) { put(cancelHook_, std::move(hook)); }

std::vector<DriverCall> FakeScanDriver::calls() const {
    std::lock_guard<std::mutex> lock(m_);
    return calls_;
}

// Keeps call order and repeats: running function 5, then 7, then 5 again gives {5, 7, 5}.
std::vector<int> FakeScanDriver::executed() const {
    std::lock_guard<std::mutex> lock(m_);
    std::vector<int> out;
    for (const DriverCall& c : calls_) {
        if (c.name == "ExecFunction") out.push_back(c.functionID);
    }
    return out;
}

int FakeScanDriver::bindings() const {
    std::lock_guard<std::mutex> lock(m_);
    return bindings_;
}

bool FakeScanDriver::updateDeviceFlag() const {
    std::lock_guard<std::mutex> lock(m_);
    return updateFlag_;
}

int FakeScanDriver::cancels() const {
    std::lock_guard<std::mutex> lock(m_);
    return cancels_;
}

void FakeScanDriver::LoadModule() {
    record("LoadModule", 0, 0);
    std::lock_guard<std::mutex> lock(m_);
    ++bindings_;
}

void FakeScanDriver::ReleaseModule() {
    record("ReleaseModule", 0, 0);
    std::lock_guard<std::mutex> lock(m_);
    --bindings_;
}

int FakeScanDriver::ExecFunction(ui::Window* window, int functionID, int uicid) {
    record("ExecFunction", functionID, uicid);
    // The script is copied out under the lock and run after it, so it may use the driver's own
    // methods or even replace itself through onFunction while it runs.
    FunctionScript script;
    int answer;
    {
        std::lock_guard<std::mutex> lock(m_);
        auto it = scripts_.find(functionID);
        if (it != scripts_.end()) script = it->second;
        answer = defaultAnswer_;
        // Cleared before the script runs, so a count left by an earlier function does not leak
        // into this one; a script that saves files reports them with setSavedFileCount.
        saved_ = 0;
    }
    return script ? script(*this, window, functionID, uicid) : answer;
}

// Registers the devices in name order and answers whether at least one was taken. With
// currentFirst and a current device in the model, that device alone is tried, at slot 0, without
// checking that it is in devices_. The scripted failDeviceInfo_ ends the call before the model or
// the last error is touched.
bool FakeScanDriver::registerDevices(int uicid, bool currentFirst) {
    std::vector<std::string> names;
    {
        std::lock_guard<std::mutex> lock(m_);
        if (failDeviceInfo_) return false;
        names = devices_;
    }
    std::sort(names.begin(), names.end());
    auto& model = core::m_UIControll;
    if (currentFirst) {
        // Two lookups: the value stored under 0x2000000 is itself the id under which the current
        // device's name is read. An empty name means no current device, and the full list is
        // registered instead.
        const std::string current = model.GetString(uicid, model.GetValue(uicid, 0x2000000));
        if (!current.empty()) {
            if (core::CInterface::SetDevice(uicid, current, 0)) return true;
            setLastError(0x91E00);
            return false;
        }
    }
    model.SetValue(uicid, 0x200ffff, int(names.size()));
    int slot = 0;
    for (const std::string& name : names) {
        // The slot advances only when SetDevice accepts the name, so a refused one leaves no gap:
        // of A, B and C with B refused, A gets slot 0 and C slot 1.
        if (core::CInterface::SetDevice(uicid, name, slot)) ++slot;
    }
    if (slot == 0) setLastError(0x91E00);
    return slot > 0;
}

bool FakeScanDriver::InitializeDeviceInfomation(int uicid) {
    record("InitializeDeviceInfomation", 0, uicid);
    return registerDevices(uicid, true);
}

bool FakeScanDriver::UpdateDeviceInfomation(int uicid) {
    record("UpdateDeviceInfomation", 0, uicid);
    return registerDevices(uicid, false);
}

// Answers how many devices were added, or -1 on failure. With 2 registered and 3 set, one of them
// new, the new one goes to slot 2, the stored count becomes 3 and the answer is 1. Names already
// registered keep their slots, even when devices_ no longer holds them.
int FakeScanDriver::AddNewDevices(int uicid) {
    record("AddNewDevices", 0, uicid);
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> lock(m_);
        hook = addHook_;
    }
    // Runs before the device list is read, so devices that the hook sets are found by this very
    // call.
    if (hook) hook();
    auto& model = core::m_UIControll;
    const int count = std::max(0, model.GetValue(uicid, 0x200ffff));
    // With nothing registered yet this is a first registration, which may take just the current
    // device. A success answers at least 1 even if the model's count still reads 0.
    if (count == 0) return registerDevices(uicid, true) ? std::max(1, model.GetValue(uicid, 0x200ffff)) : -1;
    std::vector<std::string> names;
    {
        std::lock_guard<std::mutex> lock(m_);
        if (failDeviceInfo_) return -1;
        names = devices_;
    }
    std::sort(names.begin(), names.end());
    std::set<std::string> registered;
    // Slot n has its name under 0x2000001 + n, so a count of 2 reads 0x2000001 and 0x2000002.
    for (int slot = 0; slot < count; ++slot) registered.insert(model.GetString(uicid, 0x2000001 + slot));
    int slot = count;
    for (const std::string& name : names) {
        if (registered.count(name) == 0 && core::CInterface::SetDevice(uicid, name, slot)) ++slot;
    }
    if (slot > count) model.SetValue(uicid, 0x200ffff, slot);
    return slot - count;
}

void FakeScanDriver::SetUpdateDeviceFlg(int on) {
    // The flag's value is logged in the record's functionID field, since the call has no function
    // id of its own.
    record("SetUpdateDeviceFlg", on, 0);
    std::lock_guard<std::mutex> lock(m_);
    updateFlag_ = on != 0;
}

int FakeScanDriver::scanQueries() const {
    std::lock_guard<std::mutex> lock(m_);
    return scanQueries_;
}

// Images still waiting count as scanning even after setScanning(false), so a caller that polls
// goes on until it has emptied the list GetScanedImage points to. Each query is counted for
// scanQueries.
bool FakeScanDriver::IsScanning() const {
    std::lock_guard<std::mutex> lock(m_);
    ++scanQueries_;
    return scanning_ || !images_.empty();
}

bool FakeScanDriver::IsImageSaving() const {
    std::lock_guard<std::mutex> lock(m_);
    return imageSaving_;
}

uint32_t FakeScanDriver::GetScanModuleLastError() const {
    std::lock_guard<std::mutex> lock(m_);
    return lastError_;
}

std::size_t FakeScanDriver::GetSavedFileCount() const {
    std::lock_guard<std::mutex> lock(m_);
    return saved_;
}

void FakeScanDriver::setSavedFileCount(std::size_t count) { put(saved_, count); }

std::string FakeScanDriver::GetBonjourName() const {
    std::lock_guard<std::mutex> lock(m_);
    return bonjour_;
}

std::vector<core::ImageObject>* FakeScanDriver::GetScanedImage() { return &images_; }

void FakeScanDriver::CancelScan() {
    record("CancelScan", 0, 0);
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> lock(m_);
        ++cancels_;
        // Counted and copied in one locked step; the hook then runs unlocked, and already sees its
        // own cancel in cancels().
        hook = cancelHook_;
    }
    if (hook) hook();
}

FakeDriverScope::FakeDriverScope() : driver(std::make_shared<FakeScanDriver>()) { core::SetScanDriver(driver); }
FakeDriverScope::~FakeDriverScope() { core::SetScanDriver(nullptr); }

// ---- window ports ----

struct RecordingWindowPorts::State {
    std::mutex m;
    std::vector<PortRecord> preferences;
    std::vector<PortRecord> stitches;
    bool stitchAgrees = true;
    // Open windows: registry id and how to close them.
    std::vector<std::pair<int, std::function<void()>>> open;
};

namespace {

// A window port's opening: its record goes to `list` and it is registered as
// an open window that `close` closes. Answers the record's index and the
// registration's id.
std::pair<std::size_t, int> RecordOpening(RecordingWindowPorts::State& s, std::vector<PortRecord>& list,
                                          const PortRecord& record, core::OpenWindow window,
                                          std::function<void()> close) {
    // One lock covers the append, the registration and the open entry, so the index belongs to
    // this record even when two windows open at once. The registry is called with the lock held,
    // so its add must not call back into the ports.
    std::lock_guard<std::mutex> lock(s.m);
    list.push_back(record);
    const int id = core::WindowRegistry::shared().add(std::move(window));
    s.open.emplace_back(id, std::move(close));
    return {list.size() - 1, id};
}

// Its setters fill r_ before DoModal; DoModal copies r_ into the shared list, and from then on
// changes go to that copy through index_. Events, enabling and closing therefore need DoModal to
// have run first.
class FakePreference final : public core::DlgPreference, public std::enable_shared_from_this<FakePreference> {
  public:
    explicit FakePreference(std::shared_ptr<RecordingWindowPorts::State> s) : s_(std::move(s)) {}
    void SetUICID(int token) override { r_.token = token; }
    void setCtrlID(int id) override { r_.dialogId = id; }
    void setThis(void* driver) override { driver_ = driver; }
    void setFunction(std::function<void(void*, ui::Window*)> f) override { completion_ = std::move(f); }
    int DoModal(ui::Window* parent, int showMode) override {
        r_.showMode = showMode;
        r_.open = true;
        parent_ = parent;
        // The closures hold the window itself, so it stays alive while it is registered or listed
        // as open, even after the opener drops its pointer.
        auto self = shared_from_this();
        core::OpenWindow w;
        w.kind = core::WindowKind::Preferences;
        w.dialogId = r_.dialogId;
        w.setEnabled = [self](bool on) { self->setEnabled(on); };
        index_ = RecordOpening(*s_, s_->preferences, r_, std::move(w), [self] { self->close(); }).first;
        return core::kAnswerShown;
    }
    void OnPushScanEvent() override {
        std::lock_guard<std::mutex> lock(s_->m);
        ++s_->preferences[index_].pushScanEvents;
    }
    void setEnabled(bool on) override {
        std::lock_guard<std::mutex> lock(s_->m);
        s_->preferences[index_].enabled = on;
    }
    void close() {
        {
            std::lock_guard<std::mutex> lock(s_->m);
            s_->preferences[index_].open = false;
        }
        // Called after the lock is released, since the completion may read the records or open
        // another window.
        if (completion_) completion_(driver_, parent_);
    }

  private:
    std::shared_ptr<RecordingWindowPorts::State> s_;
    PortRecord r_;
    std::size_t index_ = 0;
    void* driver_ = nullptr;
    ui::Window* parent_ = nullptr;
    std::function<void(void*, ui::Window*)> completion_;
};

// Unlike the preference window it can also be closed from the registry's side through shouldClose,
// so it keeps its registration id and takes itself out of the registry.
class FakeStitch final : public core::DlgImageMerge, public std::enable_shared_from_this<FakeStitch> {
  public:
    explicit FakeStitch(std::shared_ptr<RecordingWindowPorts::State> s) : s_(std::move(s)) {}
    void SetUICID(int token) override { r_.token = token; }
    void setCtrlID(int id) override { r_.dialogId = id; }
    void setWindowTitle(int id) override { r_.titleId = id; }
    void setFunction(std::function<void(ui::Window*, int)> f) override { completion_ = std::move(f); }
    int DoModal(ui::Window* parent, int showMode) override {
        r_.showMode = showMode;
        r_.open = true;
        parent_ = parent;
        auto self = shared_from_this();
        core::OpenWindow w;
        w.kind = core::WindowKind::Stitch;
        w.dialogId = r_.dialogId;
        w.shouldClose = [self] { return self->ShouldCloseWindow(); };
        std::tie(index_, registryId_) = RecordOpening(*s_, s_->stitches, r_, std::move(w), [self] { self->close(); });
        return core::kAnswerShown;
    }
    bool ShouldCloseWindow() override {
        bool agrees;
        {
            std::lock_guard<std::mutex> lock(s_->m);
            // Read in a block of its own because close() locks the same mutex.
            agrees = s_->stitchAgrees;
        }
        if (agrees) close();
        return agrees;
    }
    std::string GetFileName() const override { return {}; }
    int GetImageCount() const override { return 0; }
    std::vector<core::SMergeItem> GetItem() const override { return {}; }
    core::StitchRect GetCrop() const override { return {}; }
    void close() {
        {
            std::lock_guard<std::mutex> lock(s_->m);
            // A window closed through ShouldCloseWindow still has its entry in State::open, so
            // closeAll will call close() on it again. This check makes the second call do nothing,
            // and the completion runs once.
            if (!s_->stitches[index_].open) return;
            s_->stitches[index_].open = false;
        }
        core::WindowRegistry::shared().remove(registryId_);
        if (completion_) completion_(parent_, r_.token);
    }

  private:
    std::shared_ptr<RecordingWindowPorts::State> s_;
    PortRecord r_;
    std::size_t index_ = 0;
    int registryId_ = 0;
    ui::Window* parent_ = nullptr;
    std::function<void(ui::Window*, int)> completion_;
};

}  // namespace

RecordingWindowPorts::RecordingWindowPorts() : state_(std::make_shared<State>()) {
    auto s = state_;
    // The factories capture the State and not this object, so windows made by them do not depend
    // on the ports' address.
    core::SetDlgPreferenceFactory([s] { return std::make_shared<FakePreference>(s); });
    core::SetDlgImageMergeFactory([s] { return std::make_shared<FakeStitch>(s); });
}

RecordingWindowPorts::~RecordingWindowPorts() {
    core::SetDlgPreferenceFactory(nullptr);
    core::SetDlgImageMergeFactory(nullptr);
    std::vector<std::pair<int, std::function<void()>>> open;
    {
        std::lock_guard<std::mutex> lock(state_->m);
        // Taking the entries out breaks a ring of ownership: the State holds the close functions,
        // these hold the windows, and the windows hold the State. The windows are then
        // unregistered without being closed, so no completion runs during teardown.
        open.swap(state_->open);
    }
    for (const auto& [id, close] : open) core::WindowRegistry::shared().remove(id);
}

std::vector<PortRecord> RecordingWindowPorts::preferences() const {
    std::lock_guard<std::mutex> lock(state_->m);
    return state_->preferences;
}

std::vector<PortRecord> RecordingWindowPorts::stitches() const {
    std::lock_guard<std::mutex> lock(state_->m);
    return state_->stitches;
}

void RecordingWindowPorts::stitchAgreesToClose(bool agree) {
    std::lock_guard<std::mutex> lock(state_->m);
    state_->stitchAgrees = agree;
}

void RecordingWindowPorts::closeAll() {
    std::vector<std::pair<int, std::function<void()>>> open;
    {
        std::lock_guard<std::mutex> lock(state_->m);
        // Swapped out before the loop, so a completion may open a window without disturbing the
        // iteration; that window lands in the fresh list and waits for the next closeAll.
        open.swap(state_->open);
    }
    for (const auto& [id, close] : open) {
        // Unregistered before closing, so the completion no longer finds this window among the
        // open ones.
        core::WindowRegistry::shared().remove(id);
        close();
    }
}

}  // namespace coretest
