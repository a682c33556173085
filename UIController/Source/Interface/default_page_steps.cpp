// The production PageSteps: the settings pages built from the UI tables
// (Class/UC_PageSteps.h).
#include "Class/UC_PageSteps.h"
#include "Interface/page_steps.h"

namespace fennick {

std::unique_ptr<PageSteps> MakeDefaultPageSteps(UC_UIController& controller) {
    return std::make_unique<UC_PageSteps>(controller);
}

}  // namespace fennick
