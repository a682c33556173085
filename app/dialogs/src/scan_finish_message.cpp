/*
 * Picks a closing message from the device list: the first entry whose modelName equals the key and
 * whose capabilities form a dictionary decides, by its integer push value. Missing or mistyped
 * data falls back to kMessagePushOnly.
 */
#include "dialogs/scan_finish_message.h"

namespace dialogs {

int ChooseScanFinishMessage(const foundation::Value* devices, const std::string& key, bool stitchOpen) {
    if (stitchOpen || devices == nullptr) return kMessagePushOnly;
    const foundation::Value::Array* list = devices->asArray();
    if (list == nullptr) return kMessagePushOnly;
    for (const foundation::Value& entry : *list) {
        const foundation::Value* name = entry.find("modelName");
        const std::string* text = name != nullptr ? name->asString() : nullptr;
        if (text == nullptr || *text != key) continue;
        const foundation::Value* capabilities = entry.find("capabilities");
        if (capabilities == nullptr || capabilities->asDictionary() == nullptr) continue;
        const foundation::Value* push = capabilities->find("push");
        const std::optional<std::int64_t> p = push != nullptr ? push->asInteger() : std::nullopt;
        if (!p) return kMessagePushOnly;
        if ((*p & 6) == 0) return kMessagePushOnly;
        // Here bit 2 or 4 is set, so 8 alone never arrives: 10 gives kMessagePushWithPdf, 2 gives
        // kMessagePushWithoutPdf.
        return (*p & 8) != 0 ? kMessagePushWithPdf : kMessagePushWithoutPdf;
    }
    return kMessagePushOnly;
}

}  // namespace dialogs
