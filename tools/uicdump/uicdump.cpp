// uicdump FILE...: prints the records of settings files (UIVER, UICOM, UIDEV,
// UIVSP, told by the file name) as the settings model reads them: offset, key
// and value or quoted text; then "ok", or the first code and the offset of the
// record that failed. Exit status 0 when every file read, else 1.
//
// uicdump --device [MODEL...]: prints the device capabilities the settings
// model reads from the user's connected-devices list, for the models named or
// every entry: the custom-rendered flag, the push-scan pages (of the second
// table), the send and usage-log answers, scan method, interface and device
// id. Exit status 0 when the list was read and names every model asked for.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "Class/UC_Dat.h"
#include "Class/UC_LLDDrumlet.h"
#include "Class/UC_Layouts.h"
#include "foundation/error.h"

namespace {

std::string Quoted(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7F) {
            char buffer[8];
            std::snprintf(buffer, sizeof buffer, "\\x%02x", c);
            out += buffer;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

bool Dump(const std::string& path) {
    std::printf("%s\n", path.c_str());
    fennick::SettingsFileKind kind{};
    if (!fennick::SettingsFileKindOfName(std::filesystem::path(path).filename().string(), &kind)) {
        std::printf("not a settings file name (UIVER, UICOM, UIDEV or UIVSP)\n");
        return false;
    }
    fennick::UC_Dat dat;
    std::size_t next = 0;
    dat.SetTrace([&](std::size_t offset, uint32_t key, const uint32_t* value, const std::string* text) {
        if (value) {
            std::printf("  0x%08zx  0x%08x  %u\n", offset, key, *value);
        } else {
            std::printf("  0x%08zx  0x%08x  %s\n", offset, key, Quoted(*text).c_str());
        }
        next = dat.Offset();
    });
    try {
        dat.Open(path, fennick::FILE_MODE_READ);
        fennick::SettingsFileContent content;
        fennick::AccessSettingsFile(dat, kind, content);
        if (!dat.AtEnd()) {
            std::printf("ok, %zu bytes after the last record\n", dat.Size() - dat.Offset());
        } else {
            std::printf("ok\n");
        }
        return true;
    } catch (const foundation::CodeError& e) {
        std::printf("error 0x%X at 0x%08zx\n", e.code(), next);
    } catch (const std::exception& e) {
        std::printf("error %s at 0x%08zx\n", e.what(), next);
    }
    return false;
}

// What the model makes of one entry; false when the list has none for it.
bool DumpDevice(const std::string& model) {
    std::printf("%s\n", Quoted(model).c_str());
    fennick::UC_LLDDrumlet device;
    device.SetDrumletTablePath(model);
    device.Update();
    if (!device.HasCapabilities()) {
        std::printf("  not in the list: no capabilities\n");
        return false;
    }
    std::vector<int32_t> pages;
    device.GetPushPageID(&pages, "VsxUIL02.TBL");
    std::string pageText;
    for (int32_t page : pages) {
        pageText += " " + std::to_string(page);
    }
    const std::optional<std::string> id = device.GetDeviceID();
    std::printf("  cr flag %u, push pages%s, send %u, usage-log type %u, scan method %u, interface %u, id %s\n",
                device.IsCRFlag(), pageText.empty() ? " none" : pageText.c_str(), device.IsSendDevice(),
                device.GetDeviceTypeForALM(), device.GetScanMethod(), device.GetInterface(),
                id ? Quoted(*id).c_str() : "none");
    return true;
}

int DumpDevices(const std::vector<std::string>& asked) {
    const std::string path = fennick::UC_LLDDrumlet::ListPath();
    std::printf("%s\n", path.c_str());
    const std::optional<foundation::Value> list = foundation::plist::readFile(path);
    if (!list || !list->asArray()) {
        std::printf("no readable list\n");
        return 1;
    }
    std::vector<std::string> models = asked;
    if (models.empty()) {
        for (const foundation::Value& entry : *list->asArray()) {
            const foundation::Value* model = entry.find("modelName");
            if (model && model->asString()) {
                models.push_back(*model->asString());
            }
        }
    }
    bool ok = true;
    for (const std::string& model : models) {
        ok = DumpDevice(model) && ok;
    }
    return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::string(argv[1]) == "--device") {
        return DumpDevices(std::vector<std::string>(argv + 2, argv + argc));
    }
    if (argc < 2) {
        std::fprintf(stderr, "usage: uicdump FILE...\n       uicdump --device [MODEL...]\n");
        return 2;
    }
    bool ok = true;
    for (int i = 1; i < argc; ++i) {
        ok = Dump(argv[i]) && ok;
    }
    return ok ? 0 : 1;
}
