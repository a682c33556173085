// Fuzzes the scan-finished dialog's choice of message: arbitrary bytes read as
// the connected-devices list (XML or binary property list), looked up under a
// fixed key and under the first entry's own model name.
#include <stddef.h>
#include <stdint.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "dialogs/scan_finish_message.h"

namespace {

void check(int message) {
    if (message != dialogs::kMessagePushOnly && message != dialogs::kMessagePushWithPdf &&
        message != dialogs::kMessagePushWithoutPdf)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto list = foundation::plist::parse(std::string_view(reinterpret_cast<const char*>(data), size));
    const foundation::Value* devices = list ? &*list : nullptr;
    check(dialogs::ChooseScanFinishMessage(devices, "Scanner", false));
    if (dialogs::ChooseScanFinishMessage(devices, "Scanner", true) != dialogs::kMessagePushOnly) std::abort();
    if (devices != nullptr) {
        if (const auto* array = devices->asArray(); array != nullptr && !array->empty()) {
            const foundation::Value* name = array->front().find("modelName");
            if (name != nullptr && name->asString() != nullptr)
                check(dialogs::ChooseScanFinishMessage(devices, *name->asString(), false));
        }
    }
    return 0;
}
