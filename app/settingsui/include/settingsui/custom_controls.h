// The makers of the custom list controls the control engine places: the
// thumbnail strip (type 3433), the icon table (3434) and the checkbox list
// (3499), each tagged with its control id.
#pragma once

#include "settingsui/seams.h"

namespace settingsui {

class CustomControlMakers final : public ControlMakers {
  public:
    QWidget* Make(int ctrlType, int ctrlId, QWidget* parent) override;
};

// Sets the custom control's own enabled flag (focus for the strip, the boxes
// for the checkbox list); false when the widget is none of them.
bool SetCustomControlEnabled(QWidget* control, bool enabled);

}  // namespace settingsui
