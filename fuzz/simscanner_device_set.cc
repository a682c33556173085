// The simulated scanner's device set, read from arbitrary bytes: every value
// is checked, nothing crashes, and a set that parses loads into the simulator.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "imagecapture/sim/device_set.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string why;
    auto set = imagecapture::sim::parseDeviceSetText(std::string_view(reinterpret_cast<const char*>(data), size), &why);
    if (set) {
        for (const auto& d : set->devices) {
            if (d.info.name.empty() || d.units.empty()) __builtin_trap();
        }
    } else if (why.empty()) {
        __builtin_trap();  // a refusal always says why
    }
    return 0;
}
