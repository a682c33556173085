// The large-TIFF reader's source for TIFF layouts it does not read itself
// (compressed, tiled, MinIsWhite, palette, several images ...): the imaging
// layer's decoder, which delivers the same raw-line layout.
#pragma once

#include <memory>

#include "quenby/large_tiff.h"

namespace quenby {

std::unique_ptr<RawLineSource> MakeImagingLineSource();

}  // namespace quenby
