/*
 * Builds a table of engine functions in which each SCM_ entry leads to a hook that tests can
 * replace, and keeps a log of the calls by name. One macro list drives both the reset of the hooks
 * and the filling of the table, so a function added there gets both. Hooks and log are shared by
 * the whole process, and the constructor and destructor of FakeEngine clear them for everyone.
 */
#include "coretest/fake_engine.h"

#include <algorithm>

namespace coretest {

// Each engine function with its name: X(function).
// Kept as written: clang-format breaks such lists unevenly.
// clang-format off
#define CORETEST_ENGINE_FUNCTIONS(X)                                                                    \
    X(SCM_InitializeScanModule) X(SCM_TerminateScanModule) X(SCM_SetTempFolderPath) X(SCM_GetDeviceList) \
    X(SCM_ReleaseDeviceList) X(SCM_StartScan) X(SCM_EndScan) X(SCM_SetXformInfo) X(SCM_StartXform)        \
    X(SCM_EndXform) X(SCM_CreateImageInstance) X(SCM_ReleaseImageInstance) X(SCM_GetProgressInfo)          \
    X(SCM_GetErrorMessage) X(SCM_GetRawDataImageInfo) X(SCM_GetRawData) X(SCM_StopGetRawData)               \
    X(SCM_XferRawData) X(SCM_SetHessomDictionaryFolderPath) X(SCM_SetCancelFlag) X(SCM_ShowDeviceSettingDlg) \
    X(SCM_SetEvent) X(SCM_GetICAError) X(SCM_SetOCRInfo) X(SCM_StartOCR) X(SCM_EndOCR)                       \
    X(SCM_CreateImageInstanceOCR) X(SCM_ReleaseImageInstanceOCR)
// clang-format on

namespace detail {

namespace {
// Hands out the log itself, so the caller must hold FakeEngineMutex for as long as it uses the
// reference.
std::vector<std::string>& CallLog() {
    static std::vector<std::string> log;
    return log;
}
}  // namespace

std::mutex& FakeEngineMutex() {
    static std::mutex m;
    return m;
}

void RecordEngineCall(const char* name) {
    std::lock_guard lock(FakeEngineMutex());
    CallLog().emplace_back(name);
}

void ResetAllEngineHooks() {
    std::lock_guard lock(FakeEngineMutex());
// Each function has its own EngineHook, chosen by its address. The name is set here along with the
// cleared hook, spelled as in the list and without the table's L ending.
#define CORETEST_RESET(f)            \
    EngineHook<& f>::hook = nullptr; \
    EngineHook<& f>::name = #f;
    CORETEST_ENGINE_FUNCTIONS(CORETEST_RESET)
#undef CORETEST_RESET
    CallLog().clear();
}

}  // namespace detail

FakeEngine::FakeEngine() { detail::ResetAllEngineHooks(); }

FakeEngine::~FakeEngine() { detail::ResetAllEngineHooks(); }

core::ScanEngineFunctions FakeEngine::Table() const {
    core::ScanEngineFunctions t;
// Pastes an L onto the name: SCM_StartScan fills t.SCM_StartScanL.
#define CORETEST_BIND(f) t.f##L = &detail::EngineHook<&f>::Call;
    CORETEST_ENGINE_FUNCTIONS(CORETEST_BIND)
#undef CORETEST_BIND
    const core::ScanEngineFunctions real = core::PardewFunctions();
    // The two SM_ functions come from the core's real table, so they have no hook here.
    t.SM_GetProgressInfoL = real.SM_GetProgressInfoL;
    t.SM_GetErrorMessageL = real.SM_GetErrorMessageL;
    return t;
}

std::vector<std::string> FakeEngine::Calls() const {
    std::lock_guard lock(detail::FakeEngineMutex());
    return detail::CallLog();
}

bool FakeEngine::Called(std::string_view name) const {
    // Searches a copy taken under the lock, and the name must match in full: "SCM_StartScan"
    // without the L.
    const std::vector<std::string> calls = Calls();
    return std::find(calls.begin(), calls.end(), name) != calls.end();
}

void FakeEngine::ClearCalls() {
    std::lock_guard lock(detail::FakeEngineMutex());
    detail::CallLog().clear();
}

}  // namespace coretest
