// The settings model on the production tables for the window tests: a thin
// bridge over the exported UIController_* functions that records every call
// that writes, and model-lint's four device fixtures.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "UIController.h"
#include "foundation/paths.h"
#include "foundation/plist.h"
#include "settingsui/seams.h"

namespace settingsui_tests {

// Forwards to the model and records every call that writes.
class FennickBridge : public settingsui::SettingsBridge {
  public:
    explicit FennickBridge(YSQUC_Context_struct* h) : h_(h) {}
    int GetValue(int, int id) override { return int(UIController_GetValue(h_, uint32_t(id))); }
    void SetValue(int, int id, int v) override {
        note("SetValue " + std::to_string(id));
        UIController_SetValue(h_, uint32_t(id), v);
    }
    void SetUIAction(int, int kind, int id, int v) override {
        note("SetUIAction " + std::to_string(kind) + " " + std::to_string(id) + " " + std::to_string(v));
        UIController_SetUIAction(h_, kind, id, v);
    }
    void Update(int, unsigned occasion) override {
        note("Update");
        UIController_Update(h_, occasion);
    }
    void GetWarningInfo(int, std::vector<unsigned>& w) override {
        std::vector<uint32_t> out;
        UIController_GetWarningInfo(h_, &out);
        w.assign(out.begin(), out.end());
    }
    void SaveSettings(int) override { note("SaveSettings"); }
    std::string String(int id) {
        std::string out;
        return UIController_GetString(h_, uint32_t(id), &out) ? out : std::string();
    }
    std::vector<std::string> calls() {
        std::lock_guard lock(m_);
        return calls_;
    }
    void clear() {
        std::lock_guard lock(m_);
        calls_.clear();
    }

  private:
    void note(std::string s) {
        std::lock_guard lock(m_);
        calls_.push_back(std::move(s));
    }
    YSQUC_Context_struct* h_;
    std::mutex m_;
    std::vector<std::string> calls_;
};

struct Device {
    const char* name;
    const char* model;
    const char* table;
    int cr, push;
    bool feeder, duplex, network;
};

// model-lint's four fixtures.
const Device kDevices[] = {
    {"flatbed", "Vessa ZA210", "VsxUIL01.TBL", 1, 0, false, false, false},
    {"duplex", "Vessa DS530", "VsxUIL01.TBL", 1, 0, true, true, false},
    {"network", "Vessa NW40", "VsxUIL02.TBL", 0, 124, true, false, true},
    {"usb", "Vessa ZU10", "VsxUIL02.TBL", 0, 1, false, false, false},
};

// Writes the device list with `device` first and starts the model on it;
// null (with a test failure) when the tables are missing.
inline YSQUC_Context_struct* StartModel(const Device& device) {
    namespace fs = std::filesystem;
    const std::string tables = foundation::Paths::resourcesFolder().string();
    if (!fs::exists(fs::path(tables) / device.table)) {
        ADD_FAILURE() << tables;
        return nullptr;
    }
    // The devices, the device under test first.
    foundation::Value::Array entries;
    std::vector<const Device*> order{&device};
    for (const auto& d : kDevices)
        if (&d != &device) order.push_back(&d);
    for (const Device* d : order) {
        foundation::Value caps;
        caps.set("cr", d->cr);
        caps.set("push", d->push);
        caps.set("name", std::string(d->model));
        caps.set("transportType", d->network ? "ICTransportTypeTCPIP" : "ICTransportTypeUSB");
        if (d->feeder) caps.set("supportsDuplexScanning", d->duplex);
        foundation::Value entry;
        entry.set("modelName", std::string(d->model));
        entry.set("capabilities", caps);
        entries.push_back(entry);
    }
    const fs::path deviceList = foundation::Paths::userLibraryPath("Preferences/Vessa/Orbellina/KelvConnectDevicesV3.plist");
    fs::create_directories(deviceList.parent_path());
    foundation::plist::writeFile(deviceList, foundation::Value(entries));

    YSQUC_Context_struct* h = nullptr;
    if (UIController_Initialize(&h) != 1u) return nullptr;
    const fs::path pref = foundation::Paths::preferencesFolder();
    fs::create_directories(pref);
    UIController_SetString(h, 0x20001, "Viewer", 256);
    UIController_SetString(h, 0x20007, pref.c_str(), 1024);
    UIController_SetValue(h, 0x10009, 1033);
    UIController_SetValue(h, 0x10006, 1033);
    for (uint32_t part = 0x1000B; part <= 0x1000F; ++part) UIController_SetValue(h, part, part == 0x1000C ? 4790 : 4791);
    UIController_SetValue(h, 0x10020, 4);
    for (uint32_t key : {0x200FFFFu, 0x201FFFFu, 0x202FFFFu, 0x203FFFFu, 0x104FFFFu, 0x105FFFFu}) UIController_SetValue(h, key, 0);
    for (size_t i = 0; i < order.size(); ++i) {
        const uint32_t e = uint32_t(i + 1);
        const std::string table = tables + "/" + order[i]->table;
        UIController_SetString(h, 0x2000000 + e, order[i]->model, 256);
        UIController_SetString(h, 0x2010000 + e, pref.c_str(), 1024);
        UIController_SetString(h, 0x2020000 + e, order[i]->model, 256);
        UIController_SetString(h, 0x2030000 + e, table.c_str(), 1024);
        UIController_SetValue(h, 0x1040001, 0);
        UIController_SetValue(h, 0x1050001, order[i]->network ? 4721 : 4720);
    }
    EXPECT_EQ(UIController_Update(h, 0), 1u);
    EXPECT_EQ(UIController_Update(h, 1), 1u);
    return h;

}

}  // namespace settingsui_tests
