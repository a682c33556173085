/*
 * Keeps a table of scan engine function pointers behind a reference count, together with a lock
 * that one caller at a time can hold. LoadModule builds or installs the table and raises the
 * count, Bound hands out a shared pointer to it, and ReleaseModule drops the table when the count
 * returns to zero. The binding and the engine lock guard their own state with private mutexes and
 * do not call each other, so taking the lock around engine use is left to the caller.
 */
#include "core/engine_table.h"

#include <array>

#include "pardew/bindings.h"

namespace core {

ScanEngineBinding m_ScanEngine;
EngineMutex m_EngineMutex;

ScanEngineFunctions PardewFunctions() {
    ScanEngineFunctions t;
    t.SCM_InitializeScanModuleL = &SCM_InitializeScanModule;
    t.SCM_TerminateScanModuleL = &SCM_TerminateScanModule;
    t.SCM_SetTempFolderPathL = &SCM_SetTempFolderPath;
    t.SCM_GetDeviceListL = &SCM_GetDeviceList;
    t.SCM_ReleaseDeviceListL = &SCM_ReleaseDeviceList;
    t.SCM_StartScanL = &SCM_StartScan;
    t.SCM_EndScanL = &SCM_EndScan;
    t.SCM_SetXformInfoL = &SCM_SetXformInfo;
    t.SCM_StartXformL = &SCM_StartXform;
    t.SCM_EndXformL = &SCM_EndXform;
    t.SCM_CreateImageInstanceL = &SCM_CreateImageInstance;
    t.SCM_ReleaseImageInstanceL = &SCM_ReleaseImageInstance;
    t.SCM_GetProgressInfoL = &SCM_GetProgressInfo;
    t.SCM_GetErrorMessageL = &SCM_GetErrorMessage;
    t.SCM_GetRawDataImageInfoL = &SCM_GetRawDataImageInfo;
    t.SCM_GetRawDataL = &SCM_GetRawData;
    t.SCM_StopGetRawDataL = &SCM_StopGetRawData;
    t.SCM_XferRawDataL = &SCM_XferRawData;
    t.SCM_SetHessomDictionaryFolderPathL = &SCM_SetHessomDictionaryFolderPath;
    t.SCM_SetCancelFlagL = &SCM_SetCancelFlag;
    t.SCM_ShowDeviceSettingDlgL = &SCM_ShowDeviceSettingDlg;
    t.SCM_SetEventL = &SCM_SetEvent;
    t.SCM_GetICAErrorL = &SCM_GetICAError;
    t.SCM_SetOCRInfoL = &SCM_SetOCRInfo;
    t.SCM_StartOCRL = &SCM_StartOCR;
    t.SCM_EndOCRL = &SCM_EndOCR;
    t.SCM_CreateImageInstanceOCRL = &SCM_CreateImageInstanceOCR;
    t.SCM_ReleaseImageInstanceOCRL = &SCM_ReleaseImageInstanceOCR;
    t.SM_GetProgressInfoL = pardew::QuenbyEntryPoints().GetProgressInfo;
    t.SM_GetErrorMessageL = pardew::QuenbyEntryPoints().GetErrorMessage;
    return t;
}

// The two SM_ pointers are not in this array, so a fully bound table gives 28, and one whose
// SCM_StartOCRL is null gives 27.
int BoundEntryCount(const ScanEngineFunctions& t) {
    const std::array<bool, 28> set = {
        t.SCM_InitializeScanModuleL != nullptr,
        t.SCM_TerminateScanModuleL != nullptr,
        t.SCM_SetTempFolderPathL != nullptr,
        t.SCM_GetDeviceListL != nullptr,
        t.SCM_ReleaseDeviceListL != nullptr,
        t.SCM_StartScanL != nullptr,
        t.SCM_EndScanL != nullptr,
        t.SCM_SetXformInfoL != nullptr,
        t.SCM_StartXformL != nullptr,
        t.SCM_EndXformL != nullptr,
        t.SCM_CreateImageInstanceL != nullptr,
        t.SCM_ReleaseImageInstanceL != nullptr,
        t.SCM_GetProgressInfoL != nullptr,
        t.SCM_GetErrorMessageL != nullptr,
        t.SCM_GetRawDataImageInfoL != nullptr,
        t.SCM_GetRawDataL != nullptr,
        t.SCM_StopGetRawDataL != nullptr,
        t.SCM_XferRawDataL != nullptr,
        t.SCM_SetHessomDictionaryFolderPathL != nullptr,
        t.SCM_SetCancelFlagL != nullptr,
        t.SCM_ShowDeviceSettingDlgL != nullptr,
        t.SCM_SetEventL != nullptr,
        t.SCM_GetICAErrorL != nullptr,
        t.SCM_SetOCRInfoL != nullptr,
        t.SCM_StartOCRL != nullptr,
        t.SCM_EndOCRL != nullptr,
        t.SCM_CreateImageInstanceOCRL != nullptr,
        t.SCM_ReleaseImageInstanceOCRL != nullptr,
    };
    int n = 0;
    for (bool b : set) n += b ? 1 : 0;
    return n;
}

void ScanEngineBinding::LoadModule() {
    std::lock_guard lock(mutex_);
    // An existing table is kept, so a load after LoadModule(table) goes on using the installed one
    // and just raises the count.
    if (!table_) table_ = std::make_shared<const ScanEngineFunctions>(PardewFunctions());
    ++count_;
}

void ScanEngineBinding::LoadModule(const ScanEngineFunctions& table) {
    std::lock_guard lock(mutex_);
    // Replaces the binding's pointer, not the old table's contents: a caller that got the old
    // table from Bound keeps it alive through its shared pointer.
    table_ = std::make_shared<const ScanEngineFunctions>(table);
    ++count_;
}

void ScanEngineBinding::ReleaseModule() {
    std::lock_guard lock(mutex_);
    // A release without a matching load is ignored; without this test the unsigned count would
    // wrap from 0 to its maximum.
    if (count_ == 0) return;
    if (--count_ == 0) table_.reset();
}

void ScanEngineBinding::ResetForTesting() {
    std::lock_guard lock(mutex_);
    table_.reset();
    count_ = 0;
}

std::shared_ptr<const ScanEngineFunctions> ScanEngineBinding::Bound() const {
    std::lock_guard lock(mutex_);
    return table_;
}

unsigned ScanEngineBinding::BindingCount() const {
    std::lock_guard lock(mutex_);
    return count_;
}

void EngineMutex::lock() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    // The wait gives up mutex_, which lets unlock clear held_. Since waiting_ changes under
    // mutex_, Waiting counts a caller only once it has blocked here; an uncontended lock raises
    // and lowers the number unseen.
    released_.wait(lock, [this] { return !held_; });
    --waiting_;
    held_ = true;
}

bool EngineMutex::try_lock() {
    std::lock_guard lock(mutex_);
    if (held_) return false;
    held_ = true;
    return true;
}

// held_ is a plain flag with no owning thread, so a different thread may unlock, and a thread that
// locks twice waits until another one unlocks.
void EngineMutex::unlock() {
    {
        std::lock_guard lock(mutex_);
        held_ = false;
    }
    // Notified after mutex_ is released, so the woken thread does not run straight into it.
    released_.notify_one();
}

bool EngineMutex::IsHeld() const {
    std::lock_guard lock(mutex_);
    return held_;
}

int EngineMutex::Waiting() const {
    std::lock_guard lock(mutex_);
    return waiting_;
}

}  // namespace core
