// The scan-engine driver as start-up, push intake and the hand-off use it.
// The real driver (ScanModuleInterface) implements it; tests and the test host
// install a scripted fake. One driver serves the process: the program
// installs it before the first start.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/dialogs.h"

namespace ui {
class Window;
}

namespace core {

// Answers of ExecFunction.
inline constexpr int kExecStillRunning = 1;  // a window runs the function (or nothing was done)
inline constexpr int kExecFinished = 2;      // finished or failed

class ScanDriver {
  public:
    virtual ~ScanDriver();

    // Binds the engine (a reference count) / drops one binding.
    virtual void LoadModule() = 0;
    virtual void ReleaseModule() = 0;

    // Runs function `functionID` for the start `uicid`: kExecStillRunning,
    // kExecFinished, or the scan road's answer.
    virtual int ExecFunction(ui::Window* window, int functionID, int uicid) = 0;

    // Read the engine's device list and register the devices with the
    // settings model; true when at least one device was registered.
    virtual bool InitializeDeviceInfomation(int uicid) = 0;
    virtual bool UpdateDeviceInfomation(int uicid) = 0;
    // Registers the devices of the engine's list that are not registered yet
    // after those that are, keeping the current device (as at the start when
    // none is registered); the number registered now, -1 on failure.
    virtual int AddNewDevices(int uicid) = 0;

    // Set while a device-list refresh runs (the start window waits on it).
    virtual void SetUpdateDeviceFlg(int on) = 0;

    virtual bool IsScanning() const = 0;
    virtual bool IsImageSaving() const = 0;
    virtual uint32_t GetScanModuleLastError() const = 0;
    // The output files the last function placed where the settings say (0
    // for a function that saves nothing or saved nothing).
    virtual std::size_t GetSavedFileCount() const = 0;
    // The output files the last function placed, also when it failed part
    // way, and the recovery folder that keeps what it could not place (""
    // when it kept nothing). Read by the thread that ran the function.
    virtual std::vector<std::string> GetPlacedFiles() const { return {}; }
    virtual std::string GetRecoveredFolder() const { return {}; }

    // The Bonjour name of the running scan's settings: a copy taken under the
    // driver's own lock, as its worker may refill the record meanwhile.
    virtual std::string GetBonjourName() const = 0;

    // The scanned (or output) images in hand; the hand-off replaces a file's
    // path after copying it. Used by the thread that runs the after-scan work.
    virtual std::vector<ImageObject>* GetScanedImage() = 0;

    // Cancels a running scan (quit on a signal); nothing when none runs.
    virtual void CancelScan() = 0;
};

// The process's driver; null until the program installs one.
void SetScanDriver(std::shared_ptr<ScanDriver> driver);
std::shared_ptr<ScanDriver> GetScanDriver();

}  // namespace core
