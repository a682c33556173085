// A settings model on the production tables (share/orbellina/VsxUIL0?.TBL):
// the connected-devices list, the registered devices and the start-up facts of
// a sandboxed preferences folder, driven only through UIController_*.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "UIController.h"

namespace fennick::test {

struct ModelDevice {
    std::string model;
    std::string table = "VsxUIL01.TBL";
    int cr = 1;    // "cr" of the capabilities; -1 leaves it out
    int push = 0;  // "push"; -1 leaves it out
    bool feeder = false;
    bool duplex = false;
    bool network = false;
};

// The production table folder of the build.
std::string ProductionTableDir();

// Removes every settings file of the sandbox.
void ClearSettings();

// Writes the connected-devices list for the devices.
void WriteModelDevices(const std::vector<ModelDevice>& devices);

class ModelSession {
  public:
    explicit ModelSession(std::vector<ModelDevice> devices, uint32_t locale = 4670);
    ~ModelSession();
    ModelSession(const ModelSession&) = delete;
    ModelSession& operator=(const ModelSession&) = delete;

    // Update 0 and 1; false (with the code in LastError) on failure.
    bool Start();
    void End();
    YSQUC_Context_struct* handle() { return handle_; }

    uint32_t Get(uint32_t uiid) { return UIController_GetValue(handle_, uiid); }
    bool Set(uint32_t uiid, int value) { return UIController_SetValue(handle_, uiid, value) == 1; }
    bool Act(int control, int value) { return UIController_SetUIAction(handle_, 0, control, value) == 1; }
    uint32_t LastError();
    std::string String(uint32_t uiid);
    std::vector<uint32_t> Warnings();

    // Makes the page current and opens it; its control count.
    uint32_t Open(int page);
    // Position (from 1) of a control on the open page; 0 when absent.
    uint32_t Position(int control);
    // A property of a control on the open page (base 0x1F0F0000 ...), or an
    // entry of its list (base 0x100F0000 + (n << 20)); 0xFFFFFFFF when absent.
    uint32_t Property(int control, uint32_t base);
    uint32_t Value(int control) { return Property(control, 0x1F5F0000); }
    std::vector<uint32_t> List(int control);
    // The pages of 0x1020000.
    std::vector<uint32_t> Functions();

  private:
    std::vector<ModelDevice> devices_;
    uint32_t locale_;
    YSQUC_Context_struct* handle_ = nullptr;
};

}  // namespace fennick::test
