#include "codec.h"

#include "hessom/engine.h"

namespace hessom {

// The imaging layer has not joined the build yet: pages that need their pixels
// decoded or encoded as JPEG are refused with a debug line.
bool CodecAvailable() { return false; }

int DecodeJpeg(const std::string&, OwnedImage*) {
    DebugLine("JPEG decoding is not available");
    return HESSOM_E_NOT_WRITTEN;
}

int EncodeJpeg(const PATIMG&, int, std::string*) {
    DebugLine("JPEG encoding is not available");
    return HESSOM_E_NOT_WRITTEN;
}

}  // namespace hessom
