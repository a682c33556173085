// File data of the headless scanner view: small TIFF pages of the layouts a
// driver's panel hands over.
#pragma once

#include <cstdint>
#include <vector>

#include "imagecapture/sim/script.h"

namespace imagecapture::sim {

std::vector<std::uint8_t> viewFileData(ViewData kind);

}  // namespace imagecapture::sim
