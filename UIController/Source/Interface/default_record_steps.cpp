// The production RecordSteps: the scan holder and the records built from the
// controller's pages (Class/UC_Records.h).
#include "Class/UC_Records.h"
#include "Interface/record_steps.h"

namespace fennick {

std::unique_ptr<RecordSteps> MakeDefaultRecordSteps(UC_UIController& controller) {
    return std::make_unique<UC_Records>(controller);
}

}  // namespace fennick
