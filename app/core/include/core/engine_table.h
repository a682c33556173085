// The application's binding of the scan engine: one pointer per SCM_* function
// the driver calls (named after it with a final "L"), and the engine mutex.
//
// The engine library is linked directly; LoadModule() fills the table with its
// functions. A test binds a table of its own (a failing or never-finishing
// engine) with LoadModule(table). Before the first LoadModule and after the
// last ReleaseModule the table is unbound: Bound() answers null, and callers
// that must not fail (the run events) then do nothing.
//
// The engine keeps one session per process, so one operation at a time may
// have it initialised. EngineMutex is held from the driver's Initialize to its
// Terminate; Terminate runs on the main thread while Initialize ran on a
// worker, so the mutex may be released by another thread than the one that
// took it. The run events (SCM_SetEvent) never take it: the engine takes
// events from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "pardew/scan_module.h"

namespace core {

// The 28 engine functions the driver uses, in the order LoadModule fills them.
// (SCM_SetImageInstance is not used.)
struct ScanEngineFunctions {
    decltype(&SCM_InitializeScanModule) SCM_InitializeScanModuleL = nullptr;
    decltype(&SCM_TerminateScanModule) SCM_TerminateScanModuleL = nullptr;
    decltype(&SCM_SetTempFolderPath) SCM_SetTempFolderPathL = nullptr;
    decltype(&SCM_GetDeviceList) SCM_GetDeviceListL = nullptr;
    decltype(&SCM_ReleaseDeviceList) SCM_ReleaseDeviceListL = nullptr;
    decltype(&SCM_StartScan) SCM_StartScanL = nullptr;
    decltype(&SCM_EndScan) SCM_EndScanL = nullptr;
    decltype(&SCM_SetXformInfo) SCM_SetXformInfoL = nullptr;
    decltype(&SCM_StartXform) SCM_StartXformL = nullptr;
    decltype(&SCM_EndXform) SCM_EndXformL = nullptr;
    decltype(&SCM_CreateImageInstance) SCM_CreateImageInstanceL = nullptr;
    decltype(&SCM_ReleaseImageInstance) SCM_ReleaseImageInstanceL = nullptr;
    decltype(&SCM_GetProgressInfo) SCM_GetProgressInfoL = nullptr;
    decltype(&SCM_GetErrorMessage) SCM_GetErrorMessageL = nullptr;
    decltype(&SCM_GetRawDataImageInfo) SCM_GetRawDataImageInfoL = nullptr;
    decltype(&SCM_GetRawData) SCM_GetRawDataL = nullptr;
    decltype(&SCM_StopGetRawData) SCM_StopGetRawDataL = nullptr;
    decltype(&SCM_XferRawData) SCM_XferRawDataL = nullptr;
    decltype(&SCM_SetHessomDictionaryFolderPath) SCM_SetHessomDictionaryFolderPathL = nullptr;
    decltype(&SCM_SetCancelFlag) SCM_SetCancelFlagL = nullptr;
    decltype(&SCM_ShowDeviceSettingDlg) SCM_ShowDeviceSettingDlgL = nullptr;
    decltype(&SCM_SetEvent) SCM_SetEventL = nullptr;
    decltype(&SCM_GetICAError) SCM_GetICAErrorL = nullptr;
    decltype(&SCM_SetOCRInfo) SCM_SetOCRInfoL = nullptr;
    decltype(&SCM_StartOCR) SCM_StartOCRL = nullptr;
    decltype(&SCM_EndOCR) SCM_EndOCRL = nullptr;
    decltype(&SCM_CreateImageInstanceOCR) SCM_CreateImageInstanceOCRL = nullptr;
    decltype(&SCM_ReleaseImageInstanceOCR) SCM_ReleaseImageInstanceOCRL = nullptr;

    // Not engine functions: the progress and error of the save module the
    // engine runs. The engine reports the end of a conversion only inside a
    // scan; the driver's own conversions (format change, OCR, stitch join)
    // read their end, counts and failure here.
    unsigned int (*SM_GetProgressInfoL)(SM_ProgressInfo_struct* info) = nullptr;
    unsigned int (*SM_GetErrorMessageL)(std::uint32_t* code) = nullptr;
};

// The engine's own functions (Pardew) and its save module's progress.
ScanEngineFunctions PardewFunctions();

// The number of engine entries of a table that are set (a complete table has 28).
int BoundEntryCount(const ScanEngineFunctions& table);

// The process's binding of the engine: counted, thread-safe. A caller takes a
// snapshot with Bound() and calls through it; a release while a snapshot is in
// use keeps that snapshot valid.
class ScanEngineBinding {
  public:
    // Binds the engine's own functions (the first time) and counts the binding.
    void LoadModule();
    // Binds a test's table (replacing any other) and counts the binding.
    void LoadModule(const ScanEngineFunctions& table);
    // Counts a binding down; at zero the table is unbound.
    void ReleaseModule();
    // Unbinds at once whatever the count (tests).
    void ResetForTesting();

    // The bound table, or null.
    std::shared_ptr<const ScanEngineFunctions> Bound() const;
    bool IsBound() const { return Bound() != nullptr; }
    unsigned BindingCount() const;

  private:
    mutable std::mutex mutex_;
    std::shared_ptr<const ScanEngineFunctions> table_;
    unsigned count_ = 0;
};

// The engine's session, held by one operation at a time from the driver's
// Initialize to its Terminate. Unlike std::mutex it may be unlocked by another
// thread than the one that locked it; it is not recursive.
class EngineMutex {
  public:
    void lock();
    bool try_lock();
    void unlock();
    // Whether some operation holds it now.
    bool IsHeld() const;
    // How many operations wait in lock() now.
    int Waiting() const;

  private:
    mutable std::mutex mutex_;
    std::condition_variable released_;
    bool held_ = false;
    int waiting_ = 0;
};

// The global binding and the engine mutex, constructed before main.
extern ScanEngineBinding m_ScanEngine;
extern EngineMutex m_EngineMutex;

}  // namespace core
