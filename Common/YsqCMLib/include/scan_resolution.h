// The resolution ids of the scan-settings record and the dots per inch they
// stand for: the one table of the scan road. 4296 is the automatic resolution,
// which the device decides; it and every id outside 4280-4295 have no dpi of
// their own, and each reader says what it takes then.
#pragma once

#include <array>
#include <cstdint>

inline constexpr std::uint32_t kScanResolutionFirstId = 4280;
inline constexpr std::uint32_t kScanResolutionLastId = 4295;
inline constexpr std::uint32_t kScanResolutionAutoId = 4296;
inline constexpr std::array<std::uint16_t, 16> kScanResolutionDpi = {75,   100,  150,  200,  300,  400,  600,  800,
                                                                     1200, 1600, 2400, 3200, 4800, 6400, 9600, 12800};

// The dpi of a resolution id; 0 for the automatic resolution and an unknown id.
constexpr std::uint32_t ScanResolutionDpi(std::uint32_t id) {
    return id >= kScanResolutionFirstId && id <= kScanResolutionLastId ? kScanResolutionDpi[id - kScanResolutionFirstId]
                                                                       : 0;
}

// The resolution id of a dpi; 0 for a dpi without one.
constexpr std::uint32_t ScanResolutionId(std::uint32_t dpi) {
    for (std::uint32_t i = 0; i < kScanResolutionDpi.size(); ++i) {
        if (kScanResolutionDpi[i] == dpi) return kScanResolutionFirstId + i;
    }
    return 0;
}
