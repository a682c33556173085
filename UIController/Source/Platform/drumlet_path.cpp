/*
 * Chooses which of two UI table files in the resources folder serves a model, by looking the model
 * up in the user's list of connected devices. An unreadable list or an unlisted model gives
 * VsxUIL01.TBL.
 */
#include "drumlet_path.h"

#include "foundation/paths.h"
#include "foundation/plist.h"

namespace fennick {

std::string DrumletTablePath(const std::string& modelName) {
    const std::filesystem::path resources = foundation::Paths::resourcesFolder();
    const auto list = foundation::plist::readFile(
        foundation::Paths::userLibraryPath("Preferences/Vessa/Orbellina/KelvConnectDevicesV3.plist"));
    if (list && list->asArray()) {
        for (const foundation::Value& entry : *list->asArray()) {
            const foundation::Value* name = entry.find("modelName");
            const foundation::Value* caps = entry.find("capabilities");
            // An entry without capabilities is passed over, so a later one of the same name can
            // still decide.
            if (name == nullptr || name->asString() == nullptr || *name->asString() != modelName || caps == nullptr)
                continue;
            const foundation::Value* cr = caps->find("cr");
            // An integer cr of 0 selects VsxUIL02.TBL; 1, a missing cr or another type ends the
            // search with the default.
            if (cr != nullptr && cr->asInteger() && *cr->asInteger() == 0) return (resources / "VsxUIL02.TBL").string();
            break;
        }
    }
    return (resources / "VsxUIL01.TBL").string();
}

}  // namespace fennick
