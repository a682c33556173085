// A scripted fake of the scan-engine driver and recording fakes of the
// preferences and stitch windows, for the core's tests and the test host.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/preferences_port.h"
#include "core/scan_driver.h"
#include "core/stitch_port.h"

namespace coretest {

struct DriverCall {
    std::string name;  // "ExecFunction", "InitializeDeviceInfomation", ...
    int functionID = 0;
    int uicid = 0;
};

class FakeScanDriver final : public core::ScanDriver {
  public:
    // What a function does: its answer. It may change the driver (scanning,
    // images, last error) and may block (a held function).
    using FunctionScript = std::function<int(FakeScanDriver& driver, ui::Window* window, int functionID, int uicid)>;

    // Script of one function id; functions without a script answer the
    // default answer (kExecFinished unless set).
    void onFunction(int functionID, FunctionScript script);
    void setDefaultAnswer(int answer);

    // The engine's device names. Device registration does what the real
    // driver does: the current device alone when the model names one, else
    // every name, sorted, in slots that advance only on success; none
    // registered sets last error 0x91E00 and answers false.
    void setDevices(std::vector<std::string> names);
    // Makes the device-information calls answer false without registering.
    void failDeviceInfo(bool on);

    void setScanning(bool on);
    void setImageSaving(bool on);
    void setLastError(uint32_t code);
    // The files the running function placed (GetSavedFileCount); each
    // function starts at 0.
    void setSavedFileCount(std::size_t count);
    void setBonjourName(const std::string& name);
    void setScanedImage(std::vector<core::ImageObject> images);

    // Cancel hook (a held function's release, for example).
    void onCancel(std::function<void()> hook);
    // Runs inside AddNewDevices, as the engine's calls do (the real driver
    // ends them on the main thread).
    void onAddDevices(std::function<void()> hook);

    std::vector<DriverCall> calls() const;
    std::vector<int> executed() const;  // function ids run, in order
    int bindings() const;               // LoadModule minus ReleaseModule
    bool updateDeviceFlag() const;
    int cancels() const;
    int scanQueries() const;  // IsScanning calls so far

    // core::ScanDriver
    void LoadModule() override;
    void ReleaseModule() override;
    int ExecFunction(ui::Window* window, int functionID, int uicid) override;
    bool InitializeDeviceInfomation(int uicid) override;
    bool UpdateDeviceInfomation(int uicid) override;
    int AddNewDevices(int uicid) override;
    void SetUpdateDeviceFlg(int on) override;
    bool IsScanning() const override;
    bool IsImageSaving() const override;
    uint32_t GetScanModuleLastError() const override;
    std::size_t GetSavedFileCount() const override;
    std::string GetBonjourName() const override;
    std::vector<core::ImageObject>* GetScanedImage() override;
    void CancelScan() override;

  private:
    bool registerDevices(int uicid, bool currentFirst);
    void record(const char* name, int functionID, int uicid);
    // Sets one of the scripted fields under the lock.
    template <typename Field, typename Value>
    void put(Field& field, Value&& value) {
        std::lock_guard<std::mutex> lock(m_);
        field = std::forward<Value>(value);
    }

    mutable std::mutex m_;
    std::map<int, FunctionScript> scripts_;
    int defaultAnswer_ = core::kExecFinished;
    std::vector<std::string> devices_;
    bool failDeviceInfo_ = false;
    bool scanning_ = false;
    bool imageSaving_ = false;
    uint32_t lastError_ = 0;
    std::size_t saved_ = 0;
    std::string bonjour_;
    std::vector<core::ImageObject> images_;
    std::function<void()> cancelHook_;
    std::function<void()> addHook_;
    std::vector<DriverCall> calls_;
    int bindings_ = 0;
    bool updateFlag_ = false;
    int cancels_ = 0;
    mutable int scanQueries_ = 0;
};

// Installs a fresh fake driver as the process's driver while it lives.
class FakeDriverScope {
  public:
    FakeDriverScope();
    ~FakeDriverScope();
    FakeScanDriver& operator*() { return *driver; }
    FakeScanDriver* operator->() { return driver.get(); }
    std::shared_ptr<FakeScanDriver> driver;
};

// What a fake window saw.
struct PortRecord {
    int token = 0;
    int dialogId = 0;
    int titleId = 0;
    int showMode = -1;
    int pushScanEvents = 0;
    bool enabled = true;
    bool open = false;
};

// Installs recording fakes of the preferences and stitch windows while it
// lives. An opened fake registers in the window registry and stays open
// until close() or, for the stitch window, until ShouldCloseWindow answers
// the scripted agreement.
class RecordingWindowPorts {
  public:
    RecordingWindowPorts();
    ~RecordingWindowPorts();

    std::vector<PortRecord> preferences() const;
    std::vector<PortRecord> stitches() const;
    // Whether an open stitch window agrees to close when asked (default yes).
    void stitchAgreesToClose(bool agree);
    // Closes every open fake window, running its completion.
    void closeAll();

    struct State;

  private:
    std::shared_ptr<State> state_;
};

}  // namespace coretest
