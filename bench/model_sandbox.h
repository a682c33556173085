// A home folder of its own for a benchmark that starts the settings model, with
// one duplex-feeder scanner in the connected-devices list; removed at the end.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "foundation/paths.h"
#include "foundation/plist.h"

namespace benchsandbox {

// Serves as both modelName and the capabilities name, and model_page_bench.cpp passes it to the
// controller, so all of them agree.
inline constexpr const char* kModel = "Vessa DS530";

// Changes HOME for the whole process, so construct it before the model starts and destroy it after
// the model ends.
class ModelSandbox {
  public:
    explicit ModelSandbox(const char* name) {
        namespace fs = std::filesystem;
        const char* tmp = std::getenv("TMPDIR");
        std::string base = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + name + ".XXXXXX";
        // On failure base_ stays empty: ok() is false, the environment is untouched and the
        // destructor removes nothing.
        if (!mkdtemp(base.data())) return;
        base_ = base;
        setenv("HOME", base.c_str(), 1);
        // An inherited XDG folder could lie outside the sandbox, so both variables are cleared
        // before Paths is asked for a location.
        unsetenv("XDG_CONFIG_HOME");
        unsetenv("XDG_DATA_HOME");
        foundation::Value caps;
        caps.set("cr", 1);
        caps.set("push", 0);
        caps.set("name", kModel);
        caps.set("supportsDuplexScanning", true);
        foundation::Value entry;
        entry.set("modelName", kModel);
        entry.set("capabilities", caps);
        const fs::path list =
            foundation::Paths::userLibraryPath("Preferences/Vessa/Orbellina/KelvConnectDevicesV3.plist");
        fs::create_directories(list.parent_path());
        foundation::plist::writeFile(list, foundation::Value(foundation::Value::Array{entry}));
        preferences_ = foundation::Paths::preferencesFolder().string();
        fs::create_directories(preferences_);
    }
    ~ModelSandbox() {
        if (!base_.empty()) {
            // Takes file errors in place of an exception, which must not leave a destructor.
            std::error_code ignored;
            std::filesystem::remove_all(base_, ignored);
        }
    }
    // A copy's destructor would delete the folder while the other object still used it.
    ModelSandbox(const ModelSandbox&) = delete;
    ModelSandbox& operator=(const ModelSandbox&) = delete;

    bool ok() const { return !base_.empty(); }
    const std::string& preferences() const { return preferences_; }

  private:
    std::string base_;
    std::string preferences_;
};

}  // namespace benchsandbox
