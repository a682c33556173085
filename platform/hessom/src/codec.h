// Pixel codecs the engine needs, reached through the imaging layer: JPEG
// decoding of pages (blue, green, red or grey) and JPEG encoding of engine
// images.
#pragma once

#include <string>

#include "image_ops.h"

namespace hessom {

// True when the codecs below can run.
bool CodecAvailable();
// Decodes a whole JPEG into a packed engine image (type 136 or 8) whose
// resolution fields are left 0. The size is checked against the caps first.
int DecodeJpeg(const std::string& bytes, OwnedImage* out);
// Encodes a colour or grey engine image as JPEG (4:2:0 below quality 90).
int EncodeJpeg(const PATIMG& image, int quality, std::string* out);

}  // namespace hessom
