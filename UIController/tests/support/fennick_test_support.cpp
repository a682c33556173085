/*
 * Prepares and inspects what the settings tests work on: raw settings bytes, a controller handle
 * and the list of connected devices. The record builders return byte strings that can be joined
 * and written to disk as they are, and the hex pair turns such bytes into text and back. The
 * functions that set up a handle and list the settings files both go through PrefFolder(), so they
 * refer to the same folder and it exists by the time they use it. Nothing is kept between calls
 * except what lies on disk or in the caller's handle.
 */
#include "support/fennick_test_support.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>

#include "foundation/error.h"
#include "foundation/paths.h"
#include "orbtest/paths.h"

namespace fennick::test {

// Only CodeError is turned into a number; another exception passes through and fails the calling
// test.
uint32_t CodeOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const foundation::CodeError& e) {
        return e.code();
    }
    return 0;
}

namespace {

// Shifting out one byte at a time, lowest first, makes the result independent of the host's byte
// order: 0x10002 becomes 02 00 01 00.
std::string Word(uint32_t value) {
    std::string bytes(4, '\0');
    for (int i = 0; i < 4; ++i) {
        bytes[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    }
    return bytes;
}

}  // namespace

std::string IntRecord(uint32_t key, uint32_t value) { return Word(key) + Word(4) + Word(value); }

// The length counts the closing zero byte, so "abc" is stored with length 4 and an empty text with
// length 1.
std::string StrRecord(uint32_t key, const std::string& text) {
    return Word(key) + Word(static_cast<uint32_t>(text.size() + 1)) + text + std::string(1, '\0');
}

std::string Hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    // The unsigned type matters: a byte of 0x80 or more held in a signed char would give a
    // negative index into digits.
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string FromHex(const std::string& hex) {
    std::string out;
    // Holds the first digit of a pair, or -1 when none is waiting. Characters that are not hex
    // digits are skipped, even inside a pair, so "4 1" gives the single byte 0x41; an unpaired
    // last digit is dropped.
    int high = -1;
    for (char c : hex) {
        int v = -1;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        if (v < 0) continue;
        if (high < 0) {
            high = v;
        } else {
            out += static_cast<char>(high * 16 + v);
            high = -1;
        }
    }
    return out;
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string ReadBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteBytes(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

std::filesystem::path PrefFolder() {
    const std::filesystem::path folder = foundation::Paths::preferencesFolder();
    std::filesystem::create_directories(folder);
    return folder;
}

void SetStartFacts(YSQUC_Context_struct* handle, const std::string& host, const std::vector<Device>& devices) {
    const std::string pref = PrefFolder().string();
    if (!host.empty()) {
        UIController_SetString(handle, 0x20001, host.c_str(), 256);
    }
    UIController_SetString(handle, 0x20007, pref.c_str(), 1024);
    // An id ending in FFFF addresses the count of a list, so the four device lists are set to 0
    // before the loop writes their elements.
    UIController_SetValue(handle, 0x200FFFF, 0);
    UIController_SetValue(handle, 0x201FFFF, 0);
    UIController_SetValue(handle, 0x202FFFF, 0);
    UIController_SetValue(handle, 0x203FFFF, 0);
    for (std::size_t i = 0; i < devices.size(); ++i) {
        const Device& d = devices[i];
        // Elements start at 1 because a low half of 0 names the array itself. The first device
        // gets 0x2000001, 0x2010001, 0x2020001 and 0x2030001; the shared number ties its four
        // entries together.
        const uint32_t element = static_cast<uint32_t>(i + 1);
        const std::string folder = d.folder.empty() ? pref : d.folder;
        const std::string path = d.tablePath.empty() ? std::string(FENNICK_FIXTURE_DIR) + "/" + d.table : d.tablePath;
        UIController_SetString(handle, 0x2000000 + element, d.model.c_str(), 256);
        UIController_SetString(handle, 0x2010000 + element, folder.c_str(), 1024);
        UIController_SetString(handle, 0x2020000 + element, d.model.c_str(), 256);
        UIController_SetString(handle, 0x2030000 + element, path.c_str(), 1024);
    }
}

uint32_t LastError(YSQUC_Context_struct* handle) {
    uint32_t code = 0;
    UIController_GetLastError(handle, &code);
    return code;
}

std::string GetString(YSQUC_Context_struct* handle, uint32_t uiid) {
    std::string out;
    if (!UIController_GetString(handle, uiid, &out)) {
        // Keeps a string that could not be read apart from an empty one.
        return "<nil>";
    }
    return out;
}

std::vector<std::string> SettingsFiles() {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(PrefFolder())) {
        std::string name = entry.path().filename().string();
        if (name.rfind("UI", 0) != 0) {
            continue;
        }
        // A kept copy's time stamp (and number) is not compared.
        if (const std::size_t at = name.find(".damaged-"); at != std::string::npos) {
            // Several kept copies of one file become equal names but stay separate entries, so a
            // test can still count them.
            name = name.substr(0, at) + ".damaged-<time>";
        }
        names.push_back(name);
    }
    // directory_iterator gives no fixed order, so sorting is what lets a test compare against a
    // literal list.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace fennick::test

#include "foundation/plist.h"

namespace fennick::test {

void WriteConnectedDevices(const std::vector<ListedDevice>& devices) {
    foundation::Value::Array list;
    for (const ListedDevice& d : devices) {
        foundation::Value caps;
        if (d.cr) caps.set("cr", *d.cr);
        if (d.push) caps.set("push", *d.push);
        caps.set("name", d.name);
        caps.set("transportType", d.transport);
        if (d.duplex) caps.set("supportsDuplexScanning", *d.duplex);
        foundation::Value entry;
        entry.set("modelName", d.model);
        entry.set("capabilities", caps);
        list.push_back(entry);
    }
    const std::filesystem::path path =
        foundation::Paths::userLibraryPath("Preferences/Vessa/Orbellina/KelvConnectDevicesV3.plist");
    std::filesystem::create_directories(path.parent_path());
    foundation::plist::writeFile(path, foundation::Value(list));
}

}  // namespace fennick::test
