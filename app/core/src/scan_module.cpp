// The driver's frame: binding, Initialize/Terminate around every operation,
// device registration, ExecFunction and the preferences' completion.
#include "core/scan_module.h"

#include <algorithm>
#include <set>

#include "core/conversion_job.h"
#include "core/files.h"
#include "core/interface.h"
#include "core/messages.h"
#include "core/model_bridge.h"
#include "core/strings.h"
#include "foundation/atomic_file.h"
#include "foundation/paths.h"
#include "orb_ids.h"
#include "scan_module_internal.h"

namespace core {

using scanmodule::Engine;
using scanmodule::EngineText;
using scanmodule::OnMain;
using F = ScanEngineFunctions;

ScanModuleInterface m_ScanModule;

namespace {

// What the program's driver reaches by default: the core's own device
// registration, hand-off, end of a start and quit; the progress dialog's
// conversion and OCR jobs run on the driver's own conversion road.
ScanRoadPorts DefaultPorts() {
    ScanRoadPorts p;
    p.setDevice = &CInterface::SetDevice;
    p.launchApplication = &CInterface::LaunchApplication;
    p.endOrbelle = &EndOrbelle;
    p.requestQuit = &RequestQuitWithoutWindows;
    p.clearPageId = [] { m_pageID = 0; };
    // Both jobs name the global m_ScanModule, not the instance that holds the ports, so a second
    // interface with default ports still converts through the global one.
    p.convert = [](int uicid, std::vector<ImageObject>& outputs, int xformType, const ProgressCallback& progress) {
        ConversionJob job(m_ScanModule);
        return job.ExecuteXfromFormat(&outputs, uicid, static_cast<unsigned>(xformType), progress);
    };
    // The untyped argument must point to a std::vector<ImageObject>, because the cast can't check
    // it. The shared_ptr parameter keeps that list alive while the job runs.
    p.ocr = [](int uicid, std::shared_ptr<void> argument, const ProgressCallback& progress) {
        ConversionJob job(m_ScanModule);
        return job.ExecuteOCR(static_cast<std::vector<ImageObject>*>(argument.get()), uicid, progress);
    };
    return p;
}

// The token of the engine operation this thread runs (0: none). A token
// counts only while the driver still names it as the holder, so a thread's
// stale token (an operation given up by ResetForTesting) holds nothing.
thread_local uint64_t t_engineToken = 0;
// Incremented before use, so the first token is 1 and 0 stays free to mean "none".
std::atomic<uint64_t> g_nextEngineToken{0};

}  // namespace

namespace scanmodule {

// The stored folder is kept only if it exists, passes the access check and is at most 938 UTF-16
// units long. Otherwise the work folder is returned and written back to the same entry, so the
// next call finds it there. An empty fallback is returned but not stored.
std::string TemporaryFolder(int uicid) {
    const std::string kept = Text(uicid, 0xA0009);
    if (!kept.empty() && IsDirectory(kept) && IsEnableAccess(kept, false) && Utf16Length(kept) < 939) return kept;
    foundation::Error error;
    const std::string fallback = foundation::Paths::workFolder(&error).string();
    if (!fallback.empty()) WriteStringData(uicid, 0xA0009, fallback);
    return fallback;
}

}  // namespace scanmodule

ScanModuleInterface::ScanModuleInterface() : ports_(DefaultPorts()) { NEW_SM_SCAN_PARAM(&record_); }

ScanModuleInterface::~ScanModuleInterface() {
    if (record_ != nullptr) DELETE_SM_SCAN_PARAM(&record_);
}

void ScanModuleInterface::SetPorts(ScanRoadPorts ports) { ports_ = std::move(ports); }

// Each load adds one binding and ReleaseModule takes one off, so the two must be paired.
void ScanModuleInterface::LoadModule() {
    m_ScanEngine.LoadModule();
    ++bindings_;
}

void ScanModuleInterface::LoadModule(const ScanEngineFunctions& table) {
    m_ScanEngine.LoadModule(table);
    ++bindings_;
}

// A release without a matching load returns before it reaches the engine, so the count can't fall
// below zero.
void ScanModuleInterface::ReleaseModule() {
    if (bindings_ == 0) return;
    --bindings_;
    m_ScanEngine.ReleaseModule();
}

bool ScanModuleInterface::IsLoaded() const { return m_ScanEngine.IsBound(); }

uint32_t ScanModuleInterface::PendingError() const { return pending_.load(); }
void ScanModuleInterface::SetPendingError(uint32_t code) { pending_ = code; }

// The first error wins: a code that is already pending is left alone, so a failure that follows
// from it can't hide the cause.
void ScanModuleInterface::TakeEngineError() {
    if (pending_.load() != 0) return;
    unsigned int code = 0;
    Engine(&F::SCM_GetErrorMessageL, &code);
    pending_ = code;
}

// Takes the engine's session for this thread, starts the engine and, for a nonzero functionID,
// hands it the temporary and dictionary folders. The result is false also when an error was
// pending before the call. Since the mutex is held even on failure, the same thread must call
// Terminate in either case. A second call from the holder skips the lock, and a single Terminate
// then gives the session back.
bool ScanModuleInterface::Initialize(bool forScan, ui::Window*, int functionID, int uicid) {
    // One operation at a time has the engine's session: an operation of
    // another thread waits here until the holder's Terminate.
    if (t_engineToken == 0 || engineHolder_.load() != t_engineToken) {
        // The token is drawn only once the mutex is held. The first operation gets token 1 and
        // stores it as the holder; a thread whose own token is 0 doesn't match and waits at the
        // lock.
        m_EngineMutex.lock();
        t_engineToken = ++g_nextEngineToken;
        engineHolder_ = t_engineToken;
    }
    lastError_ = 0;
    recordedKind_ = 0;
    bool failed = Engine(&F::SCM_InitializeScanModuleL) == 0;
    if (!failed && functionID != 0) {
        temporary_ = scanmodule::TemporaryFolder(uicid);
        const EngineText temp(temporary_);
        failed = Engine(&F::SCM_SetTempFolderPathL, temp.get()) == 0;
        if (!failed) {
            const EngineText dictionary(Text(uicid, 0x20002));
            const auto table = m_ScanEngine.Bound();
            // This engine entry is optional: when the bound table lacks it, the step is skipped
            // and doesn't count as a failure.
            if (table && table->SCM_SetHessomDictionaryFolderPathL != nullptr) {
                failed = table->SCM_SetHessomDictionaryFolderPathL(dictionary.get()) == 0;
            }
        }
    }
    if (!failed && forScan) scanning_ = true;
    if (failed) TakeEngineError();
    // Set even on failure, so that Terminate ends the engine.
    engineInitialised_ = true;
    return pending_.load() == 0;
}

void ScanModuleInterface::Terminate(ui::Window* window, int functionID, int uicid) {
    // Decided on the operation's own thread: the body runs on the main thread.
    const bool owner = t_engineToken != 0 && engineHolder_.load() == t_engineToken;
    // Cleared here and not in TerminateMT, which runs on the main thread and would reset that
    // thread's token instead. It is also cleared when the call below throws.
    t_engineToken = 0;
    try {
        OnMain([&] { TerminateMT(window, functionID, uicid, owner); });
    } catch (...) {
        // The application is ending: the engine is given back all the same.
        if (owner) {
            engineHolder_ = 0;
            m_EngineMutex.unlock();
        }
        throw;
    }
}

// The order matters: the message comes first, because its text may have to be asked from the
// running engine, then the code moves to lastError_, then the engine ends and the mutex is freed,
// and last comes the decision to quit.
void ScanModuleInterface::TerminateMT(ui::Window* window, int, int uicid, bool owner) {
    // Read on entry because the registry may change while a message is up. The quit at the end
    // needs no windows either now or then.
    const bool hadWindows = !WindowRegistry::shared().empty();
    const uint32_t pending = pending_.load();
    // Code 2 is silent but still an error: no box appears, yet lastError_ becomes 2, pending_
    // returns to 0, and with no pages the quit test at the end applies.
    if (pending != 0 && pending != 2) {
        bool shown = false;
        // For these two kinds the engine's own text is preferred. If that text is empty, shown
        // stays false and the general message for the code appears instead.
        if (recordedKind_ == 0x0C || recordedKind_ == 0x0D) {
            foundation::Error error;
            Engine(&F::SCM_GetICAErrorL, &error);
            // The network push-scan error and the user's own cancel show nothing.
            const bool cancelled =
                error.domain == pardew::kICADriverErrorDomain && error.code == pardew::kICADriverCancelled;
            if (error.message == "ERROR: Network Push Scan" || cancelled) {
                shown = true;
            } else if (!error.message.empty()) {
                ShowErrorText(window, error.message, uicid);
                shown = true;
            }
        }
        if (!shown) ErrorMessageBox(window, pending, uicid);
    }
    // ExecFunction refuses to start while a code is pending, so it is moved out here. Callers read
    // it afterwards through GetScanModuleLastError, until the next Initialize sets it to 0.
    if (pending != 0) {
        lastError_ = pending;
        pending_ = 0;
    }
    if (owner) {
        // Only the holder ends the engine: another operation's stray Terminate
        // must not end it under the one that runs.
        if (engineInitialised_.exchange(false)) Engine(&F::SCM_TerminateScanModuleL);
        scanning_ = false;
        // Must come before the unlock: a waiting thread writes its own token as soon as it has the
        // mutex, and a later 0 would wipe that out.
        engineHolder_ = 0;
        m_EngineMutex.unlock();
    }
    // Only a failed operation without pages ends the start here; when there are pages,
    // AfterScanningProcess does so through EndStep.
    if (lastError_.load() != 0 && pageCount_ == 0) {
        if (uicid == kSecondStartToken && ports_.endOrbelle) ports_.endOrbelle(uicid);
        if ((!hadWindows || WindowRegistry::shared().empty()) && ports_.requestQuit) ports_.requestQuit();
    }
}

// Pages that still wait in scanned_ count as scanning, even after the engine has ended.
bool ScanModuleInterface::IsScanning() const { return scanning_.load() || !scanned_.empty(); }

// AfterScanningProcess steps this value: 2 to 4 while it prepares, 5 while names or the save
// dialog settle the outputs, 6 while converting, 7 up to the hand-off, and 0 when done. At 5
// nothing is being written yet, so that step doesn't count as saving.
bool ScanModuleInterface::IsImageSaving() const {
    const uint32_t s = imageSaving_.load();
    return s != 0 && s != 5;
}

// Runs a short engine operation of its own and leaves the names sorted. Function id 0 makes
// Initialize skip the folder setup. After a failure the list is empty, not the previous one.
bool ScanModuleInterface::ReadDeviceNames(int uicid) {
    deviceNames_.clear();
    bool ok = Initialize(false, nullptr, 0, uicid);
    if (ok) {
        char** list = nullptr;
        unsigned int count = 0;
        ok = Engine(&F::SCM_GetDeviceListL, &list, &count) != 0;
        if (ok) {
            for (unsigned int i = 0; i < count; ++i) deviceNames_.emplace_back(list[i] != nullptr ? list[i] : "");
            const auto table = m_ScanEngine.Bound();
            // The names were copied into strings above, so the engine's list can be released
            // before they are sorted.
            if (table && table->SCM_ReleaseDeviceListL != nullptr) table->SCM_ReleaseDeviceListL(list, count);
            std::sort(deviceNames_.begin(), deviceNames_.end());
        }
    }
    // Has to precede Terminate, which ends the engine and reports the pending code.
    if (!ok) TakeEngineError();
    Terminate(nullptr, 0, uicid);
    return ok;
}

// Offers each name to the setDevice port and moves to the next slot only when it is accepted, so
// the slots have no gaps. If B is refused among A, B and C, A gets slot 0 and C gets slot 1. Fails
// when no device was accepted.
bool ScanModuleInterface::RegisterAll(int uicid) {
    // Writing a list's count empties the list in the model: the slot lists are
    // emptied first, and each registered device then adds one item, so the
    // model counts the devices that hold a slot, no empty ones.
    for (int count : {0x200FFFF, 0x201FFFF, 0x202FFFF, 0x203FFFF, 0x104FFFF, 0x105FFFF}) {
        m_UIControll.SetValue(uicid, count, 0);
    }
    int slot = 0;
    for (const std::string& name : deviceNames_) {
        if (ports_.setDevice && ports_.setDevice(uicid, name, slot)) ++slot;
    }
    if (slot > 0) return true;
    // An error already pending is more precise than "no device" and is kept. Terminate is called
    // for its report here, since ReadDeviceNames has already given its engine session back.
    if (pending_.load() == 0) pending_ = scancode::kNoDevice;
    Terminate(nullptr, 0, uicid);
    return false;
}

// Reads the names only when none are held yet. A current device is registered alone, in slot 0;
// without one, all the names are registered.
bool ScanModuleInterface::InitializeDeviceInfomation(int uicid) {
    if (deviceNames_.empty() && !ReadDeviceNames(uicid)) return false;
    // The value of 0x2000000 is itself the id of a text, so the name takes two lookups.
    const std::string current = Text(uicid, m_UIControll.GetValue(uicid, 0x2000000));
    if (current.empty()) return RegisterAll(uicid);
    if (ports_.setDevice && ports_.setDevice(uicid, current, 0)) return true;
    if (pending_.load() == 0) pending_ = scancode::kNoDevice;
    Terminate(nullptr, 0, uicid);
    return false;
}

// Unlike InitializeDeviceInfomation, this asks the engine again even when names are held, and it
// registers the whole list afresh.
bool ScanModuleInterface::UpdateDeviceInfomation(int uicid) {
    if (!ReadDeviceNames(uicid)) return false;
    return RegisterAll(uicid);
}

// Returns how many devices were added, or -1 on failure. With A and B registered and A, B and C
// found, only C is offered, at slot 2, and the result is 1. When nothing was registered, the first
// registration runs instead and a success reports at least 1.
int ScanModuleInterface::AddNewDevices(int uicid) {
    const int count = std::max(0, m_UIControll.GetValue(uicid, 0x200FFFF));
    if (count == 0)
        return InitializeDeviceInfomation(uicid) ? std::max(1, m_UIControll.GetValue(uicid, 0x200FFFF)) : -1;
    std::set<std::string> registered;
    // Slot names are stored one after another: slot 0 at 0x2000001, slot 1 at 0x2000002.
    for (int slot = 0; slot < count; ++slot) registered.insert(Text(uicid, 0x2000001 + slot));
    if (!ReadDeviceNames(uicid)) return -1;
    // New devices go after the registered ones: the slots, and with them the
    // current device, stay where they are.
    int slot = count;
    for (const std::string& name : deviceNames_) {
        if (registered.count(name) == 0 && ports_.setDevice && ports_.setDevice(uicid, name, slot)) ++slot;
    }
    return slot - count;
}

void ScanModuleInterface::SetCallbackUIItem(std::function<void()> postProcess) {
    callbackItem_ = std::move(postProcess);
}

// Enables the window that ExecFunction disabled before it opened the preferences, then runs the
// stored item once. The untyped pointer must be a ScanModuleInterface or null.
void ScanModuleInterface::EndPreferences(void* driver, ui::Window* parent) {
    EnableWindow(parent, true);
    auto* self = static_cast<ScanModuleInterface*>(driver);
    if (self == nullptr || !self->callbackItem_) return;
    // Taken out and cleared before it runs, so an item that sets a new callback doesn't have it
    // erased afterwards.
    std::function<void()> item = std::move(self->callbackItem_);
    self->callbackItem_ = nullptr;
    item();
}

namespace {

// The body writes to answer by reference, so this relies on OnMain returning only after the body
// has run. Without a dialog the answer stays kAnswerCancel.
int RunMainDialog(ui::Window* window, int uicid, int dialogId) {
    int answer = kAnswerCancel;
    OnMain([&] {
        std::unique_ptr<DlgMain> dlg = MakeDlgMain();
        if (!dlg) return;
        dlg->SetUICID(uicid);
        dlg->setCtrlID(dialogId);
        dlg->setWindowTitle(9153);
        answer = dlg->DoModal(window, kShowModeless);
    });
    return answer;
}

}  // namespace

// Routes a function id to a dialog, a settings step or a scan. A pending error returns 2 at once,
// before the results of the previous run are cleared.
int ScanModuleInterface::ExecFunction(ui::Window* window, int functionID, int uicid) {
    if (pending_.load() != 0) return 2;
    context_ = uicid;
    savedFiles_ = 0;
    placed_.clear();
    recovered_.clear();
    switch (functionID) {
        case ids::page::kMain:
        case 8112:
            RunMainDialog(window, uicid, ids::page::kMain);
            return 1;
        case 8115:
        case 8116:
            RunMainDialog(window, uicid, functionID);
            return 1;
        case ids::page::kStitch:
            return StitchScanProcess(window, ids::page::kStitch, uicid);
        case ids::page::kPreferences:
        case ids::control::kPreferences: {
            int answer = kAnswerCancel;
            OnMain([&] {
                EnableWindow(window, false);
                if (ports_.preferences) answer = ports_.preferences(window, uicid);
            });
            return answer;
        }
        case ids::page::kSilent:
        case ids::page::kAutoPower: {
            // A complete engine operation that uses a temporary parameter record, so the settings
            // held in record_ aren't touched by the dialog.
            bool ok = Initialize(false, window, functionID, uicid);
            if (ok) {
                ISM_SCAN_PARAM* temp = nullptr;
                NEW_SM_SCAN_PARAM(&temp);
                const std::string device = Text(uicid, m_UIControll.GetValue(uicid, 0x2000000));
                temp->SetWndHandle(nullptr);
                temp->SetProductName(device.c_str());
                temp->SetPullPushButtonType(static_cast<uint16_t>(functionID));
                temp->SetUIMode(ids::value::kOn);
                ok = Engine(&F::SCM_ShowDeviceSettingDlgL, temp) != 0;
                DELETE_SM_SCAN_PARAM(&temp);
            }
            if (!ok) TakeEngineError();
            Terminate(window, functionID, uicid);
            if (!ok) SetFilePrefix(std::nullopt);
            return 2;
        }
        case ids::page::kNone:
            return 1;
        case 8106: {
            const std::string device = Text(uicid, m_UIControll.GetValue(uicid, 0x2000000));
            const std::string path = Text(uicid, 0x20006);
            // With no path configured nothing is written, and the answer is 2 either way.
            if (!path.empty()) foundation::writeFileAtomically(path, device);
            return 2;
        }
        default:
            break;
    }
    OnMain([&] { EnableWindow(window, false); });
    const int answer = ScanProcess(window, functionID, uicid);
    // Pages of a scan that stopped part way are still saved. An answer of 1 without pages goes
    // through as well, so that EndStep can end the start.
    if (answer == 1 || !scanned_.empty()) AfterScanningProcess(window, functionID, uicid);
    // Function 8111 scans one piece of a stitch: its pages and folder must outlive this call until
    // the join. For the others CloseStaging does nothing if AfterScanningProcess has already
    // closed the folder; otherwise it removes the folder of a run without pages.
    if (functionID != 8111) {
        ClearScanedImage();
        CloseStaging(true);
    }
    OnMain([&] { EnableWindow(window, true); });
    return answer;
}

uint32_t ScanModuleInterface::GetScanModuleLastError() const { return lastError_.load(); }

// The pointer leads to the member itself, so ClearScanedImage empties the list under a caller that
// still holds it. Null stands for "no pages".
std::vector<ImageObject>* ScanModuleInterface::GetScanedImage() { return scanned_.empty() ? nullptr : &scanned_; }

void ScanModuleInterface::SetCancel() { cancel_ = 1; }
bool ScanModuleInterface::IsCancel() const { return cancel_.load() != 0; }
void ScanModuleInterface::ClearCancel() { cancel_ = 0; }

void ScanModuleInterface::SetLastError(uint32_t code) { lastError_ = code; }

// Image types 0 and 0xFFFFFFFF, the value ResetForTesting sets, rule processing out. Here the scan
// record must also have it switched on, which MergeAutoImageProcess doesn't ask.
bool ScanModuleInterface::ConversionAutoImageProcess() const {
    return imageType_ != 0 && imageType_ != 0xFFFFFFFFu && record_ != nullptr &&
           record_->GetAutoImageProcess() == ids::value::kOn;
}

bool ScanModuleInterface::MergeAutoImageProcess() const { return imageType_ != 0 && imageType_ != 0xFFFFFFFFu; }

std::string ScanModuleInterface::TemporaryFolder() const { return staging_.empty() ? temporary_ : staging_; }

void ScanModuleInterface::AddStitchOutput(const std::string& path) { stitchItems_.push_back(path); }

std::string ScanModuleInterface::GetBonjourName() const {
    std::lock_guard<std::mutex> lock(bonjourMutex_);
    return bonjourName_;
}

// Copies the name out of the record under the lock, so GetBonjourName can serve other threads
// without reading record_. A null name becomes an empty string.
void ScanModuleInterface::FillRecordCopy() {
    std::lock_guard<std::mutex> lock(bonjourMutex_);
    const char* name = record_->GetBonjourName();
    bonjourName_ = name != nullptr ? name : "";
}

void ScanModuleInterface::SetFilePrefix(std::optional<std::string> prefix) {
    std::lock_guard<std::mutex> lock(prefixMutex_);
    filePrefix_ = std::move(prefix);
}

std::optional<std::string> ScanModuleInterface::GetFilePrefix() const {
    std::lock_guard<std::mutex> lock(prefixMutex_);
    return filePrefix_;
}

// EndStep calls this right after moving the list away, when its content is unspecified, so clear
// is needed there too. The reserve lets up to 128 pages be added without moving the ones already
// there.
void ScanModuleInterface::ClearScanedImage() {
    scanned_.clear();
    scanned_.reserve(128);
}

void ScanModuleInterface::SetUpdateDeviceFlg(int on) { updateDevice_ = on != 0; }
bool ScanModuleInterface::GetUpdateDeviceFlg() const { return updateDevice_.load(); }
bool ScanModuleInterface::GetNotSupportScanErrorFlg() const { return notSupportScanError_.load(); }
void ScanModuleInterface::SetNotSupportScanErrorFlg(bool on) { notSupportScanError_ = on; }

// Ends the engine before the bindings go, because the call needs the bound table. The ports end up
// empty, not back at their defaults, so a test must set the ones it needs.
void ScanModuleInterface::ResetForTesting() {
    if (engineInitialised_.exchange(false)) Engine(&F::SCM_TerminateScanModuleL);
    // With the holder at 0, a thread that still carries an old token, say 5, no longer matches, so
    // its late Terminate neither ends the engine nor unlocks again.
    if (engineHolder_.exchange(0) != 0) m_EngineMutex.unlock();
    t_engineToken = 0;
    while (bindings_ > 0) ReleaseModule();
    ports_ = {};
    callbackItem_ = nullptr;
    scanned_.clear();
    kept_.clear();
    stitchItems_.clear();
    stitchRun_ = false;
    deviceNames_.clear();
    pending_ = 0;
    lastError_ = 0;
    pageCount_ = 0;
    scanning_ = false;
    imageSaving_ = 0;
    recordedKind_ = 0;
    frontSides_.clear();
    imageType_ = 0xFFFFFFFFu;
    filmDetect_ = 0xFFFFFFFFu;
    cancel_ = 0;
    SetFilePrefix(std::nullopt);
    duplexPending_ = false;
    updateDevice_ = false;
    notSupportScanError_ = false;
    {
        std::lock_guard<std::mutex> lock(bonjourMutex_);
        bonjourName_.clear();
    }
    staging_.clear();
    temporary_.clear();
    recovered_.clear();
    placed_.clear();
    record_->InitParameter();
}

}  // namespace core
