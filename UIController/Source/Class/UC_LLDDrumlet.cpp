/*
 * Looks up one device by model name in a property list and answers questions about it from the
 * dictionary found there. Update must run after the model name is set; the getters then read the
 * cached copy and do not touch the file. Missing or wrongly typed entries lead to a default or
 * empty answer, so the getters can also be called before the first Update.
 */
#include "Class/UC_LLDDrumlet.h"

#include "foundation/paths.h"
#include "orb_ids.h"

namespace fennick {

namespace {

constexpr const char* kListRelativePath = "Preferences/Vessa/Orbellina/KelvConnectDevicesV3.plist";

}  // namespace

std::string UC_LLDDrumlet::ListPath() { return foundation::Paths::userLibraryPath(kListRelativePath).string(); }

void UC_LLDDrumlet::Update() {
    // The device layer replaces the list atomically, so it is read without a lock.
    const std::optional<foundation::Value> list = foundation::plist::readFile(ListPath());
    // An empty model name also returns here with the capabilities unchanged.
    if (!list || !list->asArray() || modelName_.empty()) {
        return;
    }
    for (const foundation::Value& entry : *list->asArray()) {
        const foundation::Value* model = entry.find("modelName");
        const foundation::Value* caps = entry.find("capabilities");
        // The first entry with both a matching name and a dictionary wins; a matching entry
        // without one is passed over and the search goes on.
        if (model && model->asString() && *model->asString() == modelName_ && caps && caps->asDictionary()) {
            capabilities_ = *caps;
            return;
        }
    }
    // A list that was read but does not name the model: a scanner of another
    // maker must not inherit the previous device's capabilities.
    capabilities_.reset();
}

std::optional<int64_t> UC_LLDDrumlet::IntegerKey(const char* key) const {
    if (!capabilities_) {
        return std::nullopt;
    }
    const foundation::Value* value = capabilities_->find(key);
    // The kind is checked so that a value stored as another type counts as absent.
    if (!value || value->kind() != foundation::Value::Kind::Integer) {
        return std::nullopt;
    }
    return value->asInteger();
}

void UC_LLDDrumlet::GetPushPageID(std::vector<int32_t>* pages, const std::string& tableFileName) const {
    const auto cr = IntegerKey("cr");
    const auto push = IntegerKey("push");
    if (!pages || !cr || *cr != 0 || !push || *push == 0 || tableFileName.empty() || tableFileName == "VsxUIL01.TBL") {
        return;
    }
    const int64_t bits = *push;
    if (bits & 0x01) pages->push_back(ids::page::kPushButton);
    // Either bit or both add the page once. A push of 0x43 appends kPushButton, kPushPdf and
    // kPushSend, in that order.
    if (bits & 0x06) pages->push_back(ids::page::kPushPdf);
    if (bits & 0x08) pages->push_back(ids::page::kPushCancel);
    if (bits & 0x10) pages->push_back(ids::page::kPushAutomatic);
    if (bits & 0x20) pages->push_back(ids::page::kPushCopy);
    if (bits & 0x40) pages->push_back(ids::page::kPushSend);
}

uint32_t UC_LLDDrumlet::IsSendDevice() const {
    const auto cr = IntegerKey("cr");
    const auto push = IntegerKey("push");
    return (cr && *cr == 0 && push && *push != 0 && (*push & 0x40)) ? 1 : 0;
}

uint32_t UC_LLDDrumlet::IsCRFlag() const {
    const auto cr = IntegerKey("cr");
    return (cr && *cr == 0) ? 1 : 0;
}

uint32_t UC_LLDDrumlet::GetDeviceTypeForALM() const {
    const auto cr = IntegerKey("cr");
    const auto push = IntegerKey("push");
    // An absent push gives 0, while a push of 0 gives 3. A push of 1 gives 2, and any other value
    // gives 1.
    if (!cr || *cr != 0 || !push) {
        return 0;
    }
    if (*push == 0) {
        return 3;
    }
    return *push == 1 ? 2 : 1;
}

uint32_t UC_LLDDrumlet::GetScanMethod() const {
    const foundation::Value* duplex = capabilities_ ? capabilities_->find("supportsDuplexScanning") : nullptr;
    const std::optional<bool> flag = duplex ? duplex->asBool() : std::nullopt;
    // Unknown duplex support has its own code, distinct from that of a false flag.
    if (!flag) {
        return 4630;
    }
    return *flag ? 4632 : 4631;
}

uint32_t UC_LLDDrumlet::GetInterface() const {
    const foundation::Value* transport = capabilities_ ? capabilities_->find("transportType") : nullptr;
    const std::string* text = transport ? transport->asString() : nullptr;
    // Without capabilities, or with any other transport, the answer is 4720.
    return (text && *text == "ICTransportTypeTCPIP") ? 4721 : 4720;
}

std::optional<std::string> UC_LLDDrumlet::GetDeviceID() const {
    const foundation::Value* name = capabilities_ ? capabilities_->find("name") : nullptr;
    const std::string* text = name ? name->asString() : nullptr;
    if (!text) {
        return std::nullopt;
    }
    return *text;
}

}  // namespace fennick
