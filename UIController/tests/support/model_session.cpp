/*
 * Drives a UIController handle through a whole session against the production tables. The
 * constructor writes the connected-devices list, so it is on disk before Start() creates the
 * handle, registers the devices and runs the two updates. Open() then selects a page, and the
 * lookups that take a control search the page that is current at that moment. A control is first
 * turned into its position on the page, and that position is added to a base id to read its other
 * data.
 */
#include "support/model_session.h"

#include <filesystem>

#include "foundation/paths.h"
#include "orbtest/paths.h"
#include "support/fennick_test_support.h"

namespace fennick::test {

std::string ProductionTableDir() { return FENNICK_TABLE_DIR; }

void ClearSettings() {
    // With the error code passed in, a failed removal does not throw.
    std::error_code ignored;
    std::filesystem::remove_all(foundation::Paths::preferencesFolder(), ignored);
}

void WriteModelDevices(const std::vector<ModelDevice>& devices) {
    std::vector<ListedDevice> listed;
    for (const ModelDevice& d : devices) {
        ListedDevice entry{d.model, std::nullopt, std::nullopt};
        // A negative cr or push means the device does not report it, so the entry is left out of
        // the list; 0 is still written.
        if (d.cr >= 0) entry.cr = d.cr;
        if (d.push >= 0) entry.push = d.push;
        entry.name = d.model;
        entry.transport = d.network ? "ICTransportTypeTCPIP" : "ICTransportTypeUSB";
        if (d.feeder) entry.duplex = d.duplex;
        listed.push_back(entry);
    }
    WriteConnectedDevices(listed);
}

ModelSession::ModelSession(std::vector<ModelDevice> devices, uint32_t locale)
    : devices_(std::move(devices)), locale_(locale) {
    WriteModelDevices(devices_);
}

ModelSession::~ModelSession() { End(); }

bool ModelSession::Start() {
    if (UIController_Initialize(&handle_) != 1) {
        return false;
    }
    const std::filesystem::path pref = foundation::Paths::preferencesFolder();
    std::filesystem::create_directories(pref);
    UIController_SetString(handle_, 0x20001, "Viewer", 256);
    UIController_SetString(handle_, 0x20007, pref.c_str(), 1024);
    UIController_SetValue(handle_, 0x10009, static_cast<int>(locale_));
    for (uint32_t key : {0x200FFFFu, 0x201FFFFu, 0x202FFFFu, 0x203FFFFu}) {
        UIController_SetValue(handle_, key, 0);
    }
    for (std::size_t i = 0; i < devices_.size(); ++i) {
        const ModelDevice& d = devices_[i];
        const uint32_t element = static_cast<uint32_t>(i + 1);
        const std::string table = ProductionTableDir() + "/" + d.table;
        UIController_SetString(handle_, 0x2000000 + element, d.model.c_str(), 256);
        UIController_SetString(handle_, 0x2010000 + element, pref.c_str(), 1024);
        UIController_SetString(handle_, 0x2020000 + element, d.model.c_str(), 256);
        UIController_SetString(handle_, 0x2030000 + element, table.c_str(), 1024);
    }
    // The second update runs only if the first returned 1.
    return UIController_Update(handle_, 0) == 1 && UIController_Update(handle_, 1) == 1;
}

void ModelSession::End() {
    if (handle_) {
        UIController_Terminate(&handle_);
        // Clearing the handle lets End() be called by a test and again by the destructor without
        // terminating twice.
        handle_ = nullptr;
    }
}

uint32_t ModelSession::LastError() {
    uint32_t code = 0;
    UIController_GetLastError(handle_, &code);
    return code;
}

std::string ModelSession::String(uint32_t uiid) {
    std::string out;
    if (!UIController_GetString(handle_, uiid, &out)) {
        return "<nil>";
    }
    return out;
}

std::vector<uint32_t> ModelSession::Warnings() {
    std::vector<uint32_t> out;
    UIController_GetWarningInfo(handle_, &out);
    return out;
}

uint32_t ModelSession::Open(int page) {
    Set(0x10002, page);
    return Get(0x1000FFFF);
}

uint32_t ModelSession::Position(int control) {
    const uint32_t count = Get(0x1000FFFF);
    // Positions start at 1, which leaves 0 free to mean that the control is not on the page. A
    // count of 0xFFFFFFFF stands for no value and must not be used as a loop limit.
    for (uint32_t i = 1; count != 0xFFFFFFFF && i <= count; ++i) {
        if (Get(0x1F0F0000 + i) == static_cast<uint32_t>(control)) {
            return i;
        }
    }
    return 0;
}

uint32_t ModelSession::Property(int control, uint32_t base) {
    const uint32_t position = Position(control);
    return position == 0 ? 0xFFFFFFFF : Get(base + position);
}

std::vector<uint32_t> ModelSession::List(int control) {
    std::vector<uint32_t> out;
    const uint32_t position = Position(control);
    if (position == 0) {
        return out;
    }
    const uint32_t size = Get(0x1F6F0000 + position);
    // The entry number sits from bit 20 up: entry 2 at position 5 is 0x102F0005. The limit of 240
    // keeps ids apart, since entry 240 would land on 0x1F0F0000, the base Position() reads
    // controls from.
    for (uint32_t n = 0; size != 0xFFFFFFFF && n < size && n < 240; ++n) {
        out.push_back(Get(0x100F0000 + (n << 20) + position));
    }
    return out;
}

std::vector<uint32_t> ModelSession::Functions() {
    std::vector<uint32_t> out;
    // The count id 0x102FFFF belongs to the array whose elements start at 0x1020001, hence the
    // zero-based loop over one-based ids.
    const uint32_t count = Get(0x102FFFF);
    for (uint32_t i = 0; count != 0xFFFFFFFF && i < count; ++i) {
        out.push_back(Get(0x1020001 + i));
    }
    return out;
}

}  // namespace fennick::test
