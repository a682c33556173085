/*
 * Passes the settings window's calls one to one to the core's shared m_UIControll and keeps no
 * state of its own.
 */
#include "settingsui/core_bridge.h"

#include <cstdint>

#include "core/model_bridge.h"

namespace settingsui {

int CoreSettingsBridge::GetValue(int uicid, int itemId) { return core::m_UIControll.GetValue(uicid, itemId); }

void CoreSettingsBridge::SetValue(int uicid, int itemId, int value) {
    core::m_UIControll.SetValue(uicid, itemId, value);
}

void CoreSettingsBridge::SetUIAction(int uicid, int kind, int ctrlId, int value) {
    core::m_UIControll.SetUIAction(uicid, kind, ctrlId, value);
}

void CoreSettingsBridge::Update(int uicid, unsigned occasion) { core::m_UIControll.Update(uicid, occasion); }

void CoreSettingsBridge::GetWarningInfo(int uicid, std::vector<unsigned>& warnings) {
    // Collected in the core's element type first. The assign below then replaces what the caller's
    // vector held, so earlier warnings do not pile up.
    std::vector<uint32_t> codes;
    core::m_UIControll.GetWarningInfo(uicid, codes);
    warnings.assign(codes.begin(), codes.end());
}

void CoreSettingsBridge::SaveSettings(int uicid) { core::m_UIControll.SaveSettings(uicid); }

}  // namespace settingsui
