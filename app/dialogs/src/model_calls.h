// Short calls into the control engine's installed services; a missing
// service answers 0 or "".
#pragma once

#include <string>

#include "settingsui/seams.h"

namespace dialogs::calls {

inline int GetValue(int uicid, int id) {
    auto s = settingsui::services();
    return s.bridge ? s.bridge->GetValue(uicid, id) : 0;
}
inline void SetValue(int uicid, int id, int value) {
    auto s = settingsui::services();
    if (s.bridge) s.bridge->SetValue(uicid, id, value);
}
inline std::string Read(int uicid, int id) {
    if (id < 1) return {};
    auto s = settingsui::services();
    return s.app ? s.app->ReadStringData(uicid, id) : std::string();
}

}  // namespace dialogs::calls
