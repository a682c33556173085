// The settings model on the production tables for the window tests:
// model-lint's four device fixtures, started directly on the exported
// UIController_* functions or through the application core's bridge, and
// bridges that record every call that writes.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "UIController.h"
#include "core/model_bridge.h"
#include "foundation/paths.h"
#include "foundation/plist.h"
#include "settingsui/seams.h"

namespace settingsui_tests {

// Forwards to another bridge and records every call that writes.
class RecordingBridge : public settingsui::SettingsBridge {
  public:
    explicit RecordingBridge(std::shared_ptr<settingsui::SettingsBridge> inner) : inner_(std::move(inner)) {}
    int GetValue(int uicid, int id) override { return inner_->GetValue(uicid, id); }
    void SetValue(int uicid, int id, int v) override {
        note("SetValue " + std::to_string(id));
        inner_->SetValue(uicid, id, v);
    }
    void SetUIAction(int uicid, int kind, int id, int v) override {
        note("SetUIAction " + std::to_string(kind) + " " + std::to_string(id) + " " + std::to_string(v));
        inner_->SetUIAction(uicid, kind, id, v);
    }
    void Update(int uicid, unsigned occasion) override {
        note("Update");
        inner_->Update(uicid, occasion);
    }
    void GetWarningInfo(int uicid, std::vector<unsigned>& w) override { inner_->GetWarningInfo(uicid, w); }
    void SaveSettings(int uicid) override {
        note("SaveSettings");
        inner_->SaveSettings(uicid);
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
    std::shared_ptr<settingsui::SettingsBridge> inner_;
    std::mutex m_;
    std::vector<std::string> calls_;
};

// The model of one context through its exported functions; saving is left
// to the tests.
class ModelBridge : public settingsui::SettingsBridge {
  public:
    explicit ModelBridge(YSQUC_Context_struct* h) : h_(h) {}
    int GetValue(int, int id) override { return int(UIController_GetValue(h_, uint32_t(id))); }
    void SetValue(int, int id, int v) override { UIController_SetValue(h_, uint32_t(id), v); }
    void SetUIAction(int, int kind, int id, int v) override { UIController_SetUIAction(h_, kind, id, v); }
    void Update(int, unsigned occasion) override { UIController_Update(h_, occasion); }
    void GetWarningInfo(int, std::vector<unsigned>& w) override {
        std::vector<uint32_t> out;
        UIController_GetWarningInfo(h_, &out);
        w.assign(out.begin(), out.end());
    }
    void SaveSettings(int) override {}

  private:
    YSQUC_Context_struct* h_;
};

// Forwards to the model and records every call that writes.
class FennickBridge : public RecordingBridge {
  public:
    explicit FennickBridge(YSQUC_Context_struct* h) : RecordingBridge(std::make_shared<ModelBridge>(h)), h_(h) {}
    std::string String(int id) {
        std::string out;
        return UIController_GetString(h_, uint32_t(id), &out) ? out : std::string();
    }

  private:
    YSQUC_Context_struct* h_;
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

// Writes the connected-devices list with `device` first; the devices in that order.
inline std::vector<const Device*> WriteDeviceList(const Device& device) {
    namespace fs = std::filesystem;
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
    const fs::path deviceList =
        foundation::Paths::userLibraryPath("Preferences/Vessa/Orbellina/KelvConnectDevicesV3.plist");
    fs::create_directories(deviceList.parent_path());
    foundation::plist::writeFile(deviceList, foundation::Value(entries));
    return order;
}

// The start-up facts as the application gives them: host, preferences folder,
// locale (4670, metric sizes) and language, installed OCR parts, and the
// registered devices in order.
template <class SetString, class SetValue>
void GiveStartFacts(const std::vector<const Device*>& order, SetString setString, SetValue setValue) {
    namespace fs = std::filesystem;
    const std::string tables = foundation::Paths::resourcesFolder().string();
    const fs::path pref = foundation::Paths::preferencesFolder();
    fs::create_directories(pref);
    setString(0x20001u, "Viewer");
    setString(0x20007u, pref.string());
    setValue(0x10009u, 4670);
    setValue(0x10006u, 1033);
    for (uint32_t part = 0x1000B; part <= 0x1000F; ++part) setValue(part, part == 0x1000C ? 4790 : 4791);
    setValue(0x10020u, 4);
    for (uint32_t key : {0x200FFFFu, 0x201FFFFu, 0x202FFFFu, 0x203FFFFu, 0x104FFFFu, 0x105FFFFu}) setValue(key, 0);
    for (size_t i = 0; i < order.size(); ++i) {
        const uint32_t e = uint32_t(i + 1);
        setString(0x2000000 + e, order[i]->model);
        setString(0x2010000 + e, pref.string());
        setString(0x2020000 + e, order[i]->model);
        setString(0x2030000 + e, tables + "/" + order[i]->table);
        setValue(0x1040001u, 0);
        setValue(0x1050001u, order[i]->network ? 4721 : 4720);
    }
}

inline bool TablesPresent(const Device& device) {
    const std::string tables = foundation::Paths::resourcesFolder().string();
    if (std::filesystem::exists(std::filesystem::path(tables) / device.table)) return true;
    ADD_FAILURE() << tables;
    return false;
}

// Writes the device list with `device` first and starts the model on it;
// null (with a test failure) when the tables are missing.
inline YSQUC_Context_struct* StartModel(const Device& device) {
    if (!TablesPresent(device)) return nullptr;
    const std::vector<const Device*> order = WriteDeviceList(device);
    YSQUC_Context_struct* h = nullptr;
    if (UIController_Initialize(&h) != 1u) return nullptr;
    GiveStartFacts(
        order,
        [h](uint32_t uiid, const std::string& text) {
            UIController_SetString(h, uiid, text.c_str(), uint32_t(text.size()));
        },
        [h](uint32_t uiid, int value) { UIController_SetValue(h, uiid, value); });
    EXPECT_EQ(UIController_Update(h, 0), 1u);
    EXPECT_EQ(UIController_Update(h, 1), 1u);
    return h;
}

// The same start through the application core's bridge (core::m_UIControll),
// on the context of `uicid`; false (with a test failure) when it fails.
inline bool StartCoreModel(const Device& device, int uicid) {
    if (!TablesPresent(device)) return false;
    const std::vector<const Device*> order = WriteDeviceList(device);
    core::m_UIControll.LoadModule();
    if (!core::m_UIControll.Initialize(uicid)) {
        ADD_FAILURE() << "the model did not start";
        return false;
    }
    GiveStartFacts(
        order,
        [uicid](uint32_t uiid, const std::string& text) { core::m_UIControll.SetString(uicid, int(uiid), text); },
        [uicid](uint32_t uiid, int value) { core::m_UIControll.SetValue(uicid, int(uiid), value); });
    uint32_t code = 0;
    EXPECT_EQ(core::m_UIControll.Update(uicid, 0), 1u);
    EXPECT_EQ(core::m_UIControll.Update(uicid, 1), 1u);
    EXPECT_EQ(core::m_UIControll.GetLastError(uicid, &code), 1u);
    EXPECT_EQ(code, 0u);
    return code == 0;
}

}  // namespace settingsui_tests
