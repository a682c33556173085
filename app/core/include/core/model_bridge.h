// The application's one door into the settings model: a table of the model's
// 18 UIController_* functions and the two model contexts, with one wrapper per
// function whose first argument is the start token. Token 654321 selects the
// second context, every other token the first.
//
// The table is filled by LoadModule() with the real functions, or by
// LoadModule(table) with a test's fake. Before that every wrapper answers its
// "missing" result (0, "", false) without calling anything.
//
// Each context has its own mutex: the model takes one caller per handle, and
// the main thread and workers call the same context.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "UIController.h"

namespace core {

inline constexpr int kSecondStartToken = 654321;
inline constexpr int kFirstStartToken = 123456;

// The 18 functions, in the order LoadModule copies them.
struct UIControllerFunctions {
    decltype(&UIController_Initialize) Initialize = nullptr;
    decltype(&UIController_Terminate) Terminate = nullptr;
    decltype(&UIController_SetUIAction) SetUIAction = nullptr;
    decltype(&UIController_GetValue) GetValue = nullptr;
    decltype(&UIController_SetValue) SetValue = nullptr;
    decltype(&UIController_GetString) GetString = nullptr;
    decltype(&UIController_SetString) SetString = nullptr;
    decltype(&UIController_GetScanningParam) GetScanningParam = nullptr;
    decltype(&UIController_SetScanningParam) SetScanningParam = nullptr;
    decltype(&UIController_GetRequireNextParam) GetRequireNextParam = nullptr;
    decltype(&UIController_GetSaveParam) GetSaveParam = nullptr;
    decltype(&UIController_SetPushScan) SetPushScan = nullptr;
    decltype(&UIController_GetXFormInfo) GetXFormInfo = nullptr;
    decltype(&UIController_DeletePreference) DeletePreference = nullptr;
    decltype(&UIController_GetLastError) GetLastError = nullptr;
    decltype(&UIController_Update) Update = nullptr;
    decltype(&UIController_SaveSetting) SaveSetting = nullptr;
    decltype(&UIController_GetWarningInfo) GetWarningInfo = nullptr;
};

// The settings model's own exports (Fennick).
UIControllerFunctions FennickFunctions();

class UIControllInterface {
  public:
    UIControllInterface() = default;
    ~UIControllInterface() = default;
    UIControllInterface(const UIControllInterface&) = delete;
    UIControllInterface& operator=(const UIControllInterface&) = delete;

    void LoadModule();
    void LoadModule(const UIControllerFunctions& table);
    // Does nothing: the table stays filled.
    void ReleaseModule(int uicid);
    // Empties the table and forgets both contexts (tests).
    void ResetForTesting();

    // On failure shows the model's code and ends the handle the model left.
    bool Initialize(int uicid);
    // The model saves its settings: when that fails, tells the user (the
    // model's code under a text of its own) and ends the handle the model
    // kept for the code.
    unsigned Terminate(int uicid);
    void SetUIAction(int uicid, int kind, int ctrlID, int value);
    int GetValue(int uicid, int uiid);
    void SetValue(int uicid, int uiid, int value);
    std::string GetString(int uicid, int uiid);
    // Passes the text's length in UTF-16 units.
    void SetString(int uicid, int uiid, const std::string& text);
    unsigned GetScanningParam(int uicid, ISM_SCAN_PARAM* param);
    unsigned SetScanningParam(int uicid, UTLP_ScannedParam* param);
    void GetRequireNextParam(int uicid, UTLP_RequireNextParam* param, uint32_t phase);
    unsigned GetSaveParam(int uicid, UTLP_SaveParam* param);
    unsigned SetPushScan(int uicid, const std::vector<uint8_t>& event);
    void GetXFromInfo(int uicid, ISM_XFORM_INFO* info, uint32_t purpose);
    void DeletePreference(int uicid, const std::optional<std::string>& subfolder, uint32_t mode);
    unsigned GetLastError(int uicid, uint32_t* code);
    unsigned SaveSettings(int uicid);
    unsigned Update(int uicid, uint32_t kind);
    unsigned GetWarningInfo(int uicid, std::vector<uint32_t>& warnings);

    // The context a token selects (0 or 1).
    static int ContextIndex(int uicid) { return uicid == kSecondStartToken ? 1 : 0; }
    bool IsLoaded() const;

  private:
    struct Context {
        mutable std::mutex mutex;
        YSQUC_Context_struct* handle = nullptr;
    };
    Context& ctx(int uicid) { return contexts_[ContextIndex(uicid)]; }

    Context contexts_[2];
    UIControllerFunctions table_;  // written with both context mutexes held
};

// The global bridge, constructed before main.
extern UIControllInterface m_UIControll;

// The settings model's code for a settings file that cannot be read (its
// records break the file's layout), under which a kept copy is told.
inline constexpr uint32_t kSettingsFileDamaged = 0xECA04;

// After a start-up Update that answered `result`: tells once of settings files
// the model found damaged and kept aside; false, the user told, when the
// settings could not be read because another program held them (the start
// cannot go on without them).
bool SettingsUsable(int uicid, unsigned result);

// Number of UTF-16 units of UTF-8 text (invalid bytes count as one unit each).
uint32_t Utf16Length(const std::string& utf8);

}  // namespace core
