/*
 * Implements the settings model as 18 free functions that share the state of one FakeModel. A call
 * first builds a Scope, which logs it, counts it as in progress on its handle and runs the test's
 * hook; the function then takes the mutex again where it reads or changes scripted state. Tests
 * script values and failures through the setters, hand functions() to the bridge, and read back
 * the log, stored values and counters afterwards. A scripted failure is used up by the call it
 * fails and leaves its code in lastError, where GetLastError finds it. Reset between tests, since
 * the state lives as long as the process.
 */
#include "modelfake/model_fake.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace modelfake {

namespace {

// Its address serves as the opaque handle given to callers. Lookups go through the handles map and
// never dereference the pointer, so a freed handle can still be passed in and is merely unknown.
struct FakeHandle {
    int number = 0;
};

FakeModel& F() { return FakeModel::instance(); }

// The caller must hold the mutex. Null gives 0 and a handle not in the map, such as a terminated
// one, gives -1, so the log tells the two apart.
int numberOf(YSQUC_Context_struct* h) {
    if (h == nullptr) return 0;
    auto it = F().handles.find(h);
    return it == F().handles.end() ? -1 : it->second;
}

// Records the call and marks the handle busy for its length.
class Scope {
  public:
    // The hook is copied under the lock but run after it is released: the mutex is not recursive,
    // so a hook that used a setter or calls() would otherwise deadlock. The handle is already busy
    // by then, so a hook that waits keeps the call open for another thread to overlap.
    Scope(const char* fn, YSQUC_Context_struct* h, uint32_t uiid = 0, int64_t value = 0, std::string text = {}) {
        std::function<void()> hook;
        {
            std::lock_guard<std::mutex> lock(F().mutex);
            number_ = numberOf(h);
            F().log.push_back({fn, number_, uiid, value, std::move(text)});
            // Two calls at once on handle 1 take its count to 2 and add one overlap; a third
            // joining them takes it to 3 and adds another.
            if (++F().busy[number_] > 1) ++F().overlapCount;
            hook = F().insideCall;
        }
        if (hook) hook();
    }
    // Functions declare their Scope before their own lock_guard, so it is destroyed after that
    // lock is released; the other order would deadlock here. The number is kept from the start
    // because Terminate may have erased the handle by now.
    ~Scope() {
        std::lock_guard<std::mutex> lock(F().mutex);
        --F().busy[number_];
    }

  private:
    int number_ = 0;
};

// Logged under handle 0, as no handle exists yet. A scripted failure still hands out a live
// handle, which the caller has to terminate.
unsigned Initialize(YSQUC_Context_struct** handle) {
    Scope s("Initialize", nullptr);
    std::lock_guard<std::mutex> lock(F().mutex);
    auto* h = reinterpret_cast<YSQUC_Context_struct*>(new FakeHandle{F().nextHandle});
    F().handles[h] = F().nextHandle++;
    *handle = h;
    if (F().initFailure != 0) {
        // The exchange clears the script, so only one Initialize fails.
        F().lastError = std::exchange(F().initFailure, 0);
        return 0;
    }
    return 1;
}

unsigned Terminate(YSQUC_Context_struct** handle) {
    Scope s("Terminate", *handle);
    std::lock_guard<std::mutex> lock(F().mutex);
    auto it = F().handles.find(*handle);
    // Checked before the scripted failure, so terminating a null or unknown handle does not use
    // that failure up.
    if (it == F().handles.end()) return 0;
    if (F().terminateFailure != 0) {
        F().lastError = std::exchange(F().terminateFailure, 0);
        return 0;
    }
    delete reinterpret_cast<FakeHandle*>(*handle);
    F().handles.erase(it);
    *handle = nullptr;
    return 1;
}

// A Call has no field for kind, so it is logged as text, with ctrl in uiid.
unsigned SetUIAction(YSQUC_Context_struct* h, int kind, int ctrl, int value) {
    Scope s("SetUIAction", h, static_cast<uint32_t>(ctrl), value, std::to_string(kind));
    return h != nullptr;
}

uint32_t GetValue(YSQUC_Context_struct* h, uint32_t uiid) {
    Scope s("GetValue", h, uiid);
    if (h == nullptr) return 0;
    std::lock_guard<std::mutex> lock(F().mutex);
    auto it = F().values.find(uiid);
    // A value never set reads as 0xFFFFFFFF, the same as a stored -1.
    return it == F().values.end() ? 0xFFFFFFFFu : it->second;
}

unsigned SetValue(YSQUC_Context_struct* h, uint32_t uiid, int value) {
    Scope s("SetValue", h, uiid, value);
    std::lock_guard<std::mutex> lock(F().mutex);
    // Values are keyed by uiid alone, so a write through one handle is seen through the others.
    F().values[uiid] = static_cast<uint32_t>(value);
    return 1;
}

unsigned GetString(YSQUC_Context_struct* h, uint32_t uiid, std::string* out) {
    Scope s("GetString", h, uiid);
    std::lock_guard<std::mutex> lock(F().mutex);
    auto it = F().strings.find(uiid);
    // On failure *out keeps what the caller had in it.
    if (h == nullptr || it == F().strings.end()) return 0;
    *out = it->second;
    return 1;
}

unsigned SetString(YSQUC_Context_struct* h, uint32_t uiid, const char* text, uint32_t length) {
    // The length is only logged; the text is taken up to its terminating zero.
    Scope s("SetString", h, uiid, length, text != nullptr ? text : "");
    std::lock_guard<std::mutex> lock(F().mutex);
    F().strings[uiid] = text != nullptr ? text : "";
    return 1;
}

unsigned GetScanningParam(YSQUC_Context_struct* h, ISM_SCAN_PARAM* p) {
    Scope s("GetScanningParam", h);
    std::function<void(ISM_SCAN_PARAM*)> fill;
    {
        std::lock_guard<std::mutex> lock(F().mutex);
        fill = F().scanningParamFill;
    }
    // Run outside the lock, so the fill may use the fake's setters.
    if (fill && p != nullptr) fill(p);
    return 1;
}

unsigned SetScanningParam(YSQUC_Context_struct* h, const UTLP_ScannedParam* p) {
    Scope s("SetScanningParam", h, 0, p != nullptr ? p->scannedPages : 0);
    return 1;
}

unsigned GetRequireNextParam(YSQUC_Context_struct* h, UTLP_RequireNextParam* p, uint32_t phase) {
    Scope s("GetRequireNextParam", h, 0, phase);
    std::lock_guard<std::mutex> lock(F().mutex);
    if (p != nullptr) p->request = F().requireNext;
    return 1;
}

unsigned GetSaveParam(YSQUC_Context_struct* h, UTLP_SaveParam* p) {
    Scope s("GetSaveParam", h);
    std::lock_guard<std::mutex> lock(F().mutex);
    if (p != nullptr) {
        *p = F().saveParam;
        // Set after the copy, which would overwrite it with the scripted size.
        p->size = sizeof(UTLP_SaveParam);
    }
    return 1;
}

unsigned SetPushScan(YSQUC_Context_struct* h, const uint8_t* event, uint32_t size) {
    // Built with an explicit size so that zero bytes inside the event survive in the log; event
    // must point at size bytes.
    Scope s("SetPushScan", h, 0, size, std::string(reinterpret_cast<const char*>(event), size));
    return 1;
}

unsigned GetXFormInfo(YSQUC_Context_struct* h, ISM_XFORM_INFO* info, uint32_t purpose) {
    Scope s("GetXFormInfo", h, 0, purpose);
    std::function<void(ISM_XFORM_INFO*, uint32_t)> filler;
    {
        std::lock_guard<std::mutex> lock(F().mutex);
        filler = F().xformFiller;
    }
    if (filler && info != nullptr) filler(info, purpose);
    return 1;
}

unsigned DeletePreference(YSQUC_Context_struct* h, const char* sub, uint32_t mode) {
    // The marker keeps a null name distinct from an empty one in the log.
    Scope s("DeletePreference", h, 0, mode, sub != nullptr ? sub : "<null>");
    return 1;
}

unsigned GetLastError(YSQUC_Context_struct* h, uint32_t* code) {
    Scope s("GetLastError", h);
    std::lock_guard<std::mutex> lock(F().mutex);
    // Reading does not clear the code, and it is shared by all handles.
    if (code != nullptr) *code = F().lastError;
    return 1;
}

unsigned Update(YSQUC_Context_struct* h, uint32_t kind) {
    Scope s("Update", h, 0, kind);
    std::lock_guard<std::mutex> lock(F().mutex);
    // Only the scripted kind fails, and once: after failUpdate(2, 9), Update(1) returns 1, the
    // first Update(2) returns 0 with 9 as last error, and the next returns 1.
    const auto failure = F().updateFailures.find(kind);
    if (failure == F().updateFailures.end()) return 1;
    F().lastError = failure->second;
    F().updateFailures.erase(failure);
    return 0;
}

unsigned SaveSetting(YSQUC_Context_struct* h) {
    Scope s("SaveSetting", h);
    return 1;
}

unsigned GetWarningInfo(YSQUC_Context_struct* h, std::vector<uint32_t>* w) {
    Scope s("GetWarningInfo", h);
    std::lock_guard<std::mutex> lock(F().mutex);
    if (w != nullptr) *w = F().warnings;
    return 1;
}

}  // namespace

FakeModel& FakeModel::instance() {
    static FakeModel fake;
    return fake;
}

core::UIControllerFunctions FakeModel::functions() const {
    core::UIControllerFunctions t;
    t.Initialize = &Initialize;
    t.Terminate = &Terminate;
    t.SetUIAction = &SetUIAction;
    t.GetValue = &GetValue;
    t.SetValue = &SetValue;
    t.GetString = &GetString;
    t.SetString = &SetString;
    t.GetScanningParam = &GetScanningParam;
    t.SetScanningParam = &SetScanningParam;
    t.GetRequireNextParam = &GetRequireNextParam;
    t.GetSaveParam = &GetSaveParam;
    t.SetPushScan = &SetPushScan;
    t.GetXFormInfo = &GetXFormInfo;
    t.DeletePreference = &DeletePreference;
    t.GetLastError = &GetLastError;
    t.Update = &Update;
    t.SaveSetting = &SaveSetting;
    t.GetWarningInfo = &GetWarningInfo;
    return t;
}

// Needs that no call is in progress: with busy cleared, a Scope still open would leave its count
// at -1. Handles not yet terminated are freed here, so pointers to them become unknown and
// numbering restarts at 1.
void FakeModel::reset() {
    std::lock_guard<std::mutex> lock(mutex);
    values.clear();
    strings.clear();
    log.clear();
    for (auto& [h, n] : handles) delete reinterpret_cast<FakeHandle*>(h);
    handles.clear();
    busy.clear();
    nextHandle = 1;
    overlapCount = 0;
    initFailure = 0;
    updateFailures.clear();
    terminateFailure = 0;
    lastError = 0;
    saveParam = {};
    requireNext = 0;
    warnings.clear();
    insideCall = nullptr;
    scanningParamFill = nullptr;
    xformFiller = nullptr;
}

void FakeModel::setValue(uint32_t uiid, uint32_t value) {
    std::lock_guard<std::mutex> lock(mutex);
    values[uiid] = value;
}
void FakeModel::setString(uint32_t uiid, const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex);
    strings[uiid] = text;
}
// Code 0 means no failure and withdraws one set earlier.
void FakeModel::failInitialize(uint32_t code) {
    std::lock_guard<std::mutex> lock(mutex);
    initFailure = code;
}
// Failures of different kinds wait side by side; a second one for the same kind replaces the
// first. Unlike the other two, code 0 still makes the Update fail.
void FakeModel::failUpdate(uint32_t kind, uint32_t code) {
    std::lock_guard<std::mutex> lock(mutex);
    updateFailures[kind] = code;
}
void FakeModel::failTerminate(uint32_t code) {
    std::lock_guard<std::mutex> lock(mutex);
    terminateFailure = code;
}
void FakeModel::setSaveParam(const UTLP_SaveParam& param) {
    std::lock_guard<std::mutex> lock(mutex);
    saveParam = param;
}
void FakeModel::setRequireNext(uint32_t request) {
    std::lock_guard<std::mutex> lock(mutex);
    requireNext = request;
}
void FakeModel::setWarnings(std::vector<uint32_t> w) {
    std::lock_guard<std::mutex> lock(mutex);
    warnings = std::move(w);
}
void FakeModel::setScanningParamFill(std::function<void(ISM_SCAN_PARAM*)> fill) {
    std::lock_guard<std::mutex> lock(mutex);
    scanningParamFill = std::move(fill);
}
void FakeModel::setInsideCall(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(mutex);
    insideCall = std::move(hook);
}
void FakeModel::setXFormFiller(std::function<void(ISM_XFORM_INFO*, uint32_t)> filler) {
    std::lock_guard<std::mutex> lock(mutex);
    xformFiller = std::move(filler);
}
std::vector<Call> FakeModel::calls() const {
    std::lock_guard<std::mutex> lock(mutex);
    return log;
}
// Filters the copy calls() returns, which takes the lock itself, so the mutex must not be held
// here.
std::vector<Call> FakeModel::callsOf(const std::string& function) const {
    std::vector<Call> out;
    for (const Call& c : calls()) {
        if (c.function == function) out.push_back(c);
    }
    return out;
}
int FakeModel::overlaps() const {
    std::lock_guard<std::mutex> lock(mutex);
    return overlapCount;
}
// Back at 0 once every handle made was terminated successfully, which shows a leaked one.
int FakeModel::liveHandles() const {
    std::lock_guard<std::mutex> lock(mutex);
    return static_cast<int>(handles.size());
}
// Gives what GetValue would for a live handle, without adding to the log.
uint32_t FakeModel::storedValue(uint32_t uiid) const {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = values.find(uiid);
    return it == values.end() ? 0xFFFFFFFFu : it->second;
}
// An unset string and an empty one look alike here; GetString tells them apart by its result.
std::string FakeModel::storedString(uint32_t uiid) const {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = strings.find(uiid);
    return it == strings.end() ? std::string() : it->second;
}

}  // namespace modelfake
