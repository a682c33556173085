/*
 * Forwards calls to the UIController functions through a table of pointers that the contexts
 * share, each context having its own handle and mutex. LoadModule fills the table first;
 * Initialize then obtains a handle, the getters and setters pass it on, and Terminate gives it up.
 * A forwarding method holds its context's mutex during the call, and a null table entry makes it
 * do nothing or give a zero or empty result. Dialogs open with no mutex held, because their texts
 * may be read through this same object.
 */
#include "core/model_bridge.h"

#include "cmlock_class.h"
#include "core/messages.h"
#include "core/string_ids.h"
#include "core/strings.h"
#include "ysqcml_type.h"

namespace core {

UIControllInterface m_UIControll;

UIControllerFunctions FennickFunctions() {
    UIControllerFunctions t;
    t.Initialize = &UIController_Initialize;
    t.Terminate = &UIController_Terminate;
    t.SetUIAction = &UIController_SetUIAction;
    t.GetValue = &UIController_GetValue;
    t.SetValue = &UIController_SetValue;
    t.GetString = &UIController_GetString;
    t.SetString = &UIController_SetString;
    t.GetScanningParam = &UIController_GetScanningParam;
    t.SetScanningParam = &UIController_SetScanningParam;
    t.GetRequireNextParam = &UIController_GetRequireNextParam;
    t.GetSaveParam = &UIController_GetSaveParam;
    t.SetPushScan = &UIController_SetPushScan;
    t.GetXFormInfo = &UIController_GetXFormInfo;
    t.DeletePreference = &UIController_DeletePreference;
    t.GetLastError = &UIController_GetLastError;
    t.Update = &UIController_Update;
    t.SaveSetting = &UIController_SaveSetting;
    t.GetWarningInfo = &UIController_GetWarningInfo;
    return t;
}

// Steps through the text by UTF-8 sequences and counts the UTF-16 units they would take: one
// character each of 1, 2, 3 and 4 bytes makes 10 bytes but 1 + 1 + 1 + 2 = 5 units. SetString
// passes this count beside a pointer to UTF-8 bytes, so it is no byte length.
uint32_t Utf16Length(const std::string& utf8) {
    uint32_t units = 0;
    for (std::size_t i = 0; i < utf8.size();) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        std::size_t len = 1;
        if (c >= 0xF0 && c <= 0xF4)
            len = 4;
        else if (c >= 0xE0)
            len = 3;
        else if (c >= 0xC2 && c < 0xE0)
            len = 2;
        // The bounds test comes first so that the loop never reads past the end; each following
        // byte must then have the form 10xxxxxx.
        bool valid = i + len <= utf8.size();
        for (std::size_t k = 1; valid && k < len; ++k) valid = (static_cast<unsigned char>(utf8[i + k]) & 0xC0) == 0x80;
        // A broken or cut-off sequence counts byte by byte: E2 82 at the end of the text lacks its
        // third byte, so the two bytes count one unit each. The step of one also lets the scan
        // find the next good lead byte.
        if (!valid) len = 1;
        units += (len == 4) ? 2 : 1;
        i += len;
    }
    return units;
}

void UIControllInterface::LoadModule() { LoadModule(FennickFunctions()); }

void UIControllInterface::LoadModule(const UIControllerFunctions& table) {
    // The table is shared, so both mutexes are taken: a call running under either one must not see
    // the pointers change. scoped_lock takes the two without risk of deadlock.
    std::scoped_lock lock(contexts_[0].mutex, contexts_[1].mutex);
    table_ = table;
}

void UIControllInterface::ReleaseModule(int) {}

void UIControllInterface::ResetForTesting() {
    std::scoped_lock lock(contexts_[0].mutex, contexts_[1].mutex);
    table_ = {};
    contexts_[0].handle = nullptr;
    contexts_[1].handle = nullptr;
}

bool UIControllInterface::IsLoaded() const {
    // One mutex is enough for reading, because the writers of the table hold both.
    std::lock_guard<std::mutex> lock(contexts_[0].mutex);
    return table_.Initialize != nullptr;
}

// A nonzero result of the table function means success. On failure the code is read while the
// handle still exists, the box is shown unlocked, and the handle is ended under a fresh lock.
bool UIControllInterface::Initialize(int uicid) {
    Context& c = ctx(uicid);
    uint32_t code = 0;
    {
        std::lock_guard<std::mutex> lock(c.mutex);
        if (table_.Initialize == nullptr) return false;
        if (table_.Initialize(&c.handle) != 0) return true;
        if (table_.GetLastError != nullptr && c.handle != nullptr) table_.GetLastError(c.handle, &code);
    }
    // The box may read the model (units of a message), so no lock is held while it shows.
    ErrorMessageBox(nullptr, code, uicid);
    // The model leaves a handle behind on failure; end it so that it is not leaked.
    std::lock_guard<std::mutex> lock(c.mutex);
    if (c.handle != nullptr && table_.Terminate != nullptr) table_.Terminate(&c.handle);
    c.handle = nullptr;
    return false;
}

// The handle goes in by address so that the callee can clear it. A zero result with the handle
// still set means that the settings were not saved: the code is read, the user is told, and a
// second call ends the handle. The caller still gets zero.
unsigned UIControllInterface::Terminate(int uicid) {
    Context& c = ctx(uicid);
    uint32_t code = 0;
    {
        std::lock_guard<std::mutex> lock(c.mutex);
        if (table_.Terminate == nullptr) return 0;
        const unsigned result = table_.Terminate(&c.handle);
        // A failed save leaves the handle for its code.
        if (result != 0 || c.handle == nullptr) return result;
        if (table_.GetLastError != nullptr) table_.GetLastError(c.handle, &code);
    }
    ShowErrorWithCode(nullptr, Text(uicid, sid::kSettingsNotSaved), code, uicid);
    std::lock_guard<std::mutex> lock(c.mutex);
    // The handle is tested again, since the mutex was free while the message was up and another
    // thread may have ended it.
    if (c.handle != nullptr) table_.Terminate(&c.handle);
    c.handle = nullptr;
    return 0;
}

void UIControllInterface::SetUIAction(int uicid, int kind, int ctrlID, int value) {
    Context& c = ctx(uicid);
    std::lock_guard<std::mutex> lock(c.mutex);
    if (table_.SetUIAction != nullptr) table_.SetUIAction(c.handle, kind, ctrlID, value);
}

int UIControllInterface::GetValue(int uicid, int uiid) {
    Context& c = ctx(uicid);
    std::lock_guard<std::mutex> lock(c.mutex);
    if (table_.GetValue == nullptr) return 0;
    return static_cast<int>(table_.GetValue(c.handle, static_cast<uint32_t>(uiid)));
}

void UIControllInterface::SetValue(int uicid, int uiid, int value) {
    Context& c = ctx(uicid);
    std::lock_guard<std::mutex> lock(c.mutex);
    if (table_.SetValue != nullptr) table_.SetValue(c.handle, static_cast<uint32_t>(uiid), value);
}

std::string UIControllInterface::GetString(int uicid, int uiid) {
    Context& c = ctx(uicid);
    std::lock_guard<std::mutex> lock(c.mutex);
    std::string out;
    if (table_.GetString != nullptr && table_.GetString(c.handle, static_cast<uint32_t>(uiid), &out) == 0) out.clear();
    return out;
}

void UIControllInterface::SetString(int uicid, int uiid, const std::string& text) {
    Context& c = ctx(uicid);
    std::lock_guard<std::mutex> lock(c.mutex);
    if (table_.SetString != nullptr)
        table_.SetString(c.handle, static_cast<uint32_t>(uiid), text.c_str(), Utf16Length(text));
}

unsigned UIControllInterface::GetScanningParam(int uicid, ISM_SCAN_PARAM* param) {
    Context& c = ctx(uicid);
    std::lock_guard<std::mutex> lock(c.mutex);
    return table_.GetScanningParam != nullptr ? table_.GetScanningParam(c.handle, param) : 0;
}

unsigned UIControllInterface::SetScanningParam(int uicid, UTLP_ScannedParam* param) {
    Context& c = ctx(uicid);
    std::lock_guard<std::mutex> lock(c.mutex);
    return table_.SetScanningParam != nullptr ? table_.SetScanningParam(c.handle, param) : 0;
}

void UIControllInterface::GetRequireNextParam(int uicid, UTLP_RequireNextParam* param, uint32_t phase) {
    Context& c = ctx(uicid);
    std::lock_guard<std::mutex> lock(c.mutex);
    if (table_.GetRequireNextParam != nullptr) {
        table_.GetRequireNextParam(c.handle, param, phase);
    } else if (param != nullptr) {
        param->request = 0;  // no model: no next page
    }
}

unsigned UIControllInterface::GetSaveParam(int uicid, UTLP_SaveParam* param) {
    Context& c = ctx(uicid);
    std::lock_guard<std::mutex> lock(c.mutex);
    return table_.GetSaveParam != nullptr ? table_.GetSaveParam(c.handle, param) : 0;
}

unsigned UIControllInterface::SetPushScan(int uicid, const std::vector<uint8_t>& event) {
    Context& c = ctx(uicid);
    std::lock_guard<std::mutex> lock(c.mutex);
    if (table_.SetPushScan == nullptr) return 0;
    return table_.SetPushScan(c.handle, event.data(), static_cast<uint32_t>(event.size()));
}

void UIControllInterface::GetXFromInfo(int uicid, ISM_XFORM_INFO* info, uint32_t purpose) {
    Context& c = ctx(uicid);
    std::lock_guard<std::mutex> lock(c.mutex);
    if (table_.GetXFormInfo != nullptr) table_.GetXFormInfo(c.handle, info, purpose);
}

void UIControllInterface::DeletePreference(int uicid, const std::optional<std::string>& subfolder, uint32_t mode) {
    Context& c = ctx(uicid);
    std::lock_guard<std::mutex> lock(c.mutex);
    // No subfolder travels as a null pointer, which keeps it distinct from an empty name.
    if (table_.DeletePreference != nullptr)
        table_.DeletePreference(c.handle, subfolder ? subfolder->c_str() : nullptr, mode);
}

unsigned UIControllInterface::GetLastError(int uicid, uint32_t* code) {
    Context& c = ctx(uicid);
    std::lock_guard<std::mutex> lock(c.mutex);
    return table_.GetLastError != nullptr ? table_.GetLastError(c.handle, code) : 0;
}

unsigned UIControllInterface::SaveSettings(int uicid) {
    Context& c = ctx(uicid);
    std::lock_guard<std::mutex> lock(c.mutex);
    return table_.SaveSetting != nullptr ? table_.SaveSetting(c.handle) : 0;
}

unsigned UIControllInterface::Update(int uicid, uint32_t kind) {
    Context& c = ctx(uicid);
    std::lock_guard<std::mutex> lock(c.mutex);
    return table_.Update != nullptr ? table_.Update(c.handle, kind) : 0;
}

// Returns false in one case only: result is zero and the last error is CMERR_LOCK_TIMEOUT. Other
// failures count as usable. Call it with no context mutex held, since the m_UIControll methods
// take one and std::mutex is not recursive.
bool SettingsUsable(int uicid, unsigned result) {
    // Damaged settings files the model kept aside: told once, by their copies.
    const int kept = m_UIControll.GetValue(uicid, static_cast<int>(kUIIDSettingsKeptAside | 0xFFFF));
    // The count lies in the slot ending in FFFF and the texts in the slots from 1 on: with kept =
    // 2, base + 1 and base + 2 are read and joined by a line break.
    if (kept > 0) {
        std::string copies;
        for (int i = 0; i < kept; ++i) {
            if (i > 0) copies += "\n";
            copies += m_UIControll.GetString(uicid, static_cast<int>(kUIIDSettingsKeptAside) + 1 + i);
        }
        // The count is cleared before the dialog opens, so a call made while it is up finds
        // nothing left to report.
        m_UIControll.SetValue(uicid, static_cast<int>(kUIIDSettingsKeptAside | 0xFFFF), 0);
        std::string text = Text(uicid, sid::kSettingsReset);
        if (const std::size_t at = text.find("%s"); at != std::string::npos)
            text.replace(at, 2, copies);
        else
            text += "\n" + copies;
        ShowErrorWithCode(nullptr, text, kSettingsFileDamaged, uicid);
    }
    if (result != 0) return true;
    uint32_t code = 0;
    m_UIControll.GetLastError(uicid, &code);
    if (code != CMERR_LOCK_TIMEOUT) return true;
    std::string text = Text(uicid, sid::kSettingsInUse);
    // Which program: the one the settings lock's PID file names, while it runs.
    const std::string folder = m_UIControll.GetString(uicid, 0x20007);
    if (const auto holder = tamsin::lockHolder(folder, kSettingsLockName)) {
        const std::string pid = "process " + std::to_string(holder->pid);
        // Gives "Name (process 42)", or just "process 42" when the program name is empty.
        const std::string who = holder->program.empty() ? pid : holder->program + " (" + pid + ")";
        std::string line = Text(uicid, sid::kSettingsHolder);
        if (const std::size_t at = line.find("%s"); at != std::string::npos)
            line.replace(at, 2, who);
        else
            line += " " + who;
        text += "\n" + line;
    }
    ShowErrorWithCode(nullptr, text, code, uicid);
    return false;
}

unsigned UIControllInterface::GetWarningInfo(int uicid, std::vector<uint32_t>& warnings) {
    Context& c = ctx(uicid);
    std::lock_guard<std::mutex> lock(c.mutex);
    return table_.GetWarningInfo != nullptr ? table_.GetWarningInfo(c.handle, &warnings) : 0;
}

}  // namespace core
