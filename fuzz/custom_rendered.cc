// Fuzzes the reader of the Exif CustomRendered value on arbitrary bytes taken
// as a JPEG file: it must never read outside them.
#include <stddef.h>
#include <stdint.h>

#include <cstdlib>

#include "lorrow/exif_custom_rendered.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto v = readCustomRendered(data, size);
    if (v && (*v < 0 || *v > 0xFFFF)) std::abort();
    return 0;
}
