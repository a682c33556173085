/*
 * Stands in for the scan driver's session with the engine: Initialize takes the core's engine
 * mutex, starts the bound engine and hands it the temporary folder, and Terminate files the
 * pending error, stops the engine and gives the mutex back. A failure's code moves from pending_
 * to last_ and, unless it is 2, to shown_, where tests read it. A separate lock, mutex_, guards
 * the double's own fields.
 */
#include "coretest/driver_double.h"

#include "cmstr_class.h"
#include "foundation/wstring.h"

namespace coretest {

namespace {

// A null call counts as success, so an engine table without this function does not fail the
// initialisation. The string made for the call is released here whatever the call answered.
bool HandFolder(unsigned char (*call)(const ICMSTR_CLASS*), const std::string& path) {
    if (call == nullptr) return true;
    const foundation::WString text = foundation::WString::fromUtf8Lossless(path);
    ICMSTR_CLASS* s = nullptr;
    if (NEW_CMSTR_CLASS_WSTR_LEN(&s, &text, static_cast<unsigned>(text.length())) != 0 || s == nullptr) {
        return false;
    }
    const bool ok = call(s) != 0;
    DELETE_CMSTR_CLASS(&s);
    return ok;
}

}  // namespace

DriverDouble::DriverDouble(std::string temporaryFolder) : temporaryFolder_(std::move(temporaryFolder)) {}

DriverDouble::~DriverDouble() {
    std::lock_guard lock(mutex_);
    if (holdsEngine_) core::m_EngineMutex.unlock();
}

bool DriverDouble::Initialize(bool, ui::Window*, int functionID, int) {
    ++initializeCount_;
    // Taken before mutex_: a second Initialize may wait here while the first session runs, and
    // Terminate needs mutex_ to end that session. The other order would leave both stuck.
    core::m_EngineMutex.lock();
    const auto engine = core::m_ScanEngine.Bound();
    std::lock_guard lock(mutex_);
    holdsEngine_ = true;
    last_ = 0;
    bool ok = engine != nullptr && engine->SCM_InitializeScanModuleL() != 0;
    if (ok && functionID != 0) {
        ok = HandFolder(engine->SCM_SetTempFolderPathL, temporaryFolder_) &&
             HandFolder(engine->SCM_SetHessomDictionaryFolderPathL, temporaryFolder_);
    }
    // A code set beforehand through SetPendingError is kept rather than replaced by the engine's,
    // and it makes this call answer false even when the engine started.
    if (!ok && pending_ == 0 && engine != nullptr) {
        unsigned code = 0;
        engine->SCM_GetErrorMessageL(&code);
        pending_ = code;
    }
    initialised_ = true;
    return pending_ == 0;
}

void DriverDouble::Terminate(ui::Window*, int, int) {
    std::lock_guard lock(mutex_);
    if (pending_ != 0) {
        if (pending_ != 2) shown_.push_back(pending_);
        last_ = pending_;
        pending_ = 0;
    }
    if (initialised_) {
        if (const auto engine = core::m_ScanEngine.Bound(); engine && engine->SCM_TerminateScanModuleL) {
            engine->SCM_TerminateScanModuleL();
        }
        initialised_ = false;
    }
    if (holdsEngine_) {
        holdsEngine_ = false;
        core::m_EngineMutex.unlock();
    }
}

uint32_t DriverDouble::PendingError() const {
    std::lock_guard lock(mutex_);
    return pending_;
}

void DriverDouble::SetPendingError(uint32_t code) {
    std::lock_guard lock(mutex_);
    pending_ = code;
}

void DriverDouble::SetLastError(uint32_t code) {
    std::lock_guard lock(mutex_);
    last_ = code;
}

void DriverDouble::AddStitchOutput(const std::string& path) {
    std::lock_guard lock(mutex_);
    stitchOutputs_.push_back(path);
}

uint32_t DriverDouble::LastError() const {
    std::lock_guard lock(mutex_);
    return last_;
}

std::vector<uint32_t> DriverDouble::Shown() const {
    std::lock_guard lock(mutex_);
    return shown_;
}

std::vector<std::string> DriverDouble::StitchOutputs() const {
    std::lock_guard lock(mutex_);
    return stitchOutputs_;
}

bool DriverDouble::EngineHeld() const {
    std::lock_guard lock(mutex_);
    return initialised_;
}

}  // namespace coretest
