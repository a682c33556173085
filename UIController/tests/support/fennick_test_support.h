// Shared helpers of the settings-model tests: a handle with the start-up
// facts of a sandboxed preferences folder, settings files as bytes, and codes
// of thrown calls.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "UIController.h"

namespace fennick::test {

// The code a call throws (0 when it returns).
uint32_t CodeOf(const std::function<void()>& call);

// Record bytes: integer and string records, little-endian.
std::string IntRecord(uint32_t key, uint32_t value);
std::string StrRecord(uint32_t key, const std::string& text);
std::string Hex(const std::string& bytes);
std::string FromHex(const std::string& hex);

std::string ReadBytes(const std::filesystem::path& path);
void WriteBytes(const std::filesystem::path& path, const std::string& bytes);

// The preferences folder of the sandbox (made).
std::filesystem::path PrefFolder();

// One registered device as the application registers it: model name (also
// its device-table name), settings folder, UI table file.
struct Device {
    Device(std::string modelName) : model(std::move(modelName)) {}
    std::string model;
    std::string table = "VsxUI001.TBL";
    std::string folder;     // default: the preferences folder
    std::string tablePath;  // default: the fixture table folder + table
};

// Sets the start-up facts on a handle: host, preferences folder, devices.
void SetStartFacts(YSQUC_Context_struct* handle, const std::string& host, const std::vector<Device>& devices);

uint32_t LastError(YSQUC_Context_struct* handle);
std::string GetString(YSQUC_Context_struct* handle, uint32_t uiid);

// Files of the preferences folder whose names start with "UI", sorted; a
// kept copy of a damaged file as "<name>.damaged-<time>".
std::vector<std::string> SettingsFiles();

}  // namespace fennick::test

namespace fennick::test {

// One entry of the connected-devices list the device layer writes; an absent
// "cr" or "push" is left out.
struct ListedDevice {
    std::string model;
    std::optional<int> cr;
    std::optional<int> push;
    std::string name = "scanner";
    std::string transport = "ICTransportTypeUSB";
    // "supportsDuplexScanning" of a device with a feeder.
    std::optional<bool> duplex = std::nullopt;
};
void WriteConnectedDevices(const std::vector<ListedDevice>& devices);

}  // namespace fennick::test
