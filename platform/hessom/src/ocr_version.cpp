/*
 * Returns Tesseract's version text, or an empty string when it gives null.
 */
#include "hessom/ocr_version.h"

#include <tesseract/capi.h>

namespace hessom {

std::string ocrEngineVersion() {
    const char* v = TessVersion();
    return v == nullptr ? std::string() : std::string(v);
}

}  // namespace hessom
