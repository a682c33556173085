// Short calls into the installed services; a missing service answers 0, "" or
// Cancel.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "settingsui/seams.h"

namespace settingsui::svc {

// The result itself is not null; only the services inside it need testing.
std::shared_ptr<const Services> current();

inline int GetValue(int uicid, int id) {
    // Held in a local so that the test and the call use the same set, even if another is installed
    // in between.
    auto s = current();
    return s->bridge ? s->bridge->GetValue(uicid, id) : 0;
}
inline void SetValue(int uicid, int id, int v) {
    auto s = current();
    if (s->bridge) s->bridge->SetValue(uicid, id, v);
}
inline void SetUIAction(int uicid, int kind, int ctrlId, int v) {
    auto s = current();
    if (s->bridge) s->bridge->SetUIAction(uicid, kind, ctrlId, v);
}
inline void Update(int uicid, unsigned occasion) {
    auto s = current();
    if (s->bridge) s->bridge->Update(uicid, occasion);
}
inline std::string Read(int uicid, int id) {
    // An id below 1 gives an empty string without asking the app.
    if (id < 1) return {};
    auto s = current();
    return s->app ? s->app->ReadStringData(uicid, id) : std::string();
}
inline void Write(int uicid, int id, const std::string& text) {
    auto s = current();
    if (s->app) s->app->WriteStringData(uicid, id, text);
}
inline std::string Length(int length, int unit) {
    auto s = current();
    // Without an app the bare number is returned and the unit is ignored, so 210 gives "210".
    return s->app ? s->app->LengthToString(length, unit) : std::to_string(length);
}

}  // namespace settingsui::svc
