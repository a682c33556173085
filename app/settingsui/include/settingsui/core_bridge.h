// The settings-model seam of the engine over the application core's bridge
// (core::m_UIControll): the start token chooses the model context, as in every
// other call of the core.
#pragma once

#include <vector>

#include "settingsui/seams.h"

namespace settingsui {

class CoreSettingsBridge : public SettingsBridge {
  public:
    int GetValue(int uicid, int itemId) override;
    void SetValue(int uicid, int itemId, int value) override;
    void SetUIAction(int uicid, int kind, int ctrlId, int value) override;
    void Update(int uicid, unsigned occasion) override;
    void GetWarningInfo(int uicid, std::vector<unsigned>& warnings) override;
    void SaveSettings(int uicid) override;
};

}  // namespace settingsui
