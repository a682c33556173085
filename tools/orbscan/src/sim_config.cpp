/*
 * Supplies the simulator's device set as property list text and rewrites it so that its feeders
 * hold a given number of sheets. CurrentDeviceSet picks the text, and WithFeederSheets parses such
 * a text, edits it and serializes it again. Both return nullopt on failure and write the reason to
 * *why only when why is not null.
 */
#include "sim_config.h"

#include <cstdlib>

#include "foundation/atomic_file.h"
#include "foundation/plist.h"

namespace orbscan {

extern const char* const kBuiltInDeviceSet;  // builtin_devices.cpp

namespace {

constexpr std::int64_t kFeederUnit = 3;

}  // namespace

std::optional<std::string> WithFeederSheets(std::string_view deviceSet, int sheets, std::string* why) {
    const auto fail = [&](const char* reason) -> std::optional<std::string> {
        if (why != nullptr) *why = reason;
        return std::nullopt;
    };
    foundation::Error error;
    std::optional<foundation::Value> root = foundation::plist::parse(deviceSet, &error);
    if (!root) return fail("the simulator's device set is not a property list");
    const foundation::Value* devices = root->find("devices");
    if (devices == nullptr || devices->asArray() == nullptr) return fail("the simulator's device set has no devices");
    // The arrays are edited as copies, so each must be set back, units into the device and devices
    // into the root; without both steps the new sheet count is lost.
    foundation::Value::Array edited = *devices->asArray();
    for (foundation::Value& device : edited) {
        const foundation::Value* units = device.find("units");
        // A device without a units array stays in the set unchanged.
        if (units == nullptr || units->asArray() == nullptr) continue;
        foundation::Value::Array unitList = *units->asArray();
        for (foundation::Value& unit : unitList) {
            const foundation::Value* type = unit.find("type");
            if (type == nullptr || type->asInteger() != kFeederUnit) continue;
            unit.set("sheets", static_cast<std::int64_t>(sheets));
            unit.set("runEmpty", false);
        }
        device.set("units", unitList);
    }
    root->set("devices", edited);
    std::optional<std::string> text = foundation::plist::serialize(*root);
    if (!text) return fail("the simulator's device set cannot be written");
    return text;
}

std::optional<std::string> CurrentDeviceSet(std::string* why) {
    const char* file = std::getenv("ORBELLINA_SIMSCANNER");
    // An empty variable counts as unset.
    if (file == nullptr || *file == '\0') return std::string(kBuiltInDeviceSet);
    std::string text;
    foundation::Error error;
    if (!foundation::readFile(file, text, foundation::plist::kMaxInputBytes, &error)) {
        if (why != nullptr) *why = "cannot read ORBELLINA_SIMSCANNER (" + std::string(file) + "): " + error.message;
        return std::nullopt;
    }
    return text;
}

}  // namespace orbscan
