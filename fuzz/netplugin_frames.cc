// Fuzzes the frame reader of the network command transport on a byte stream
// cut into pieces by the input itself: every frame it hands out must be at
// most the limit, and feeding must always make progress or stop.
#include <stddef.h>
#include <stdint.h>

#include <cstdlib>

#include "netplugin/frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t piece = 1 + data[0] % 17;
    netplugin::FrameReader reader;
    size_t at = 1;
    while (at < size) {
        const size_t n = std::min(piece, size - at);
        size_t off = 0;
        while (off < n) {
            size_t used = 0;
            const auto state = reader.feed(data + at + off, n - off, &used);
            if (used > n - off) std::abort();
            off += used;
            if (state == netplugin::FrameReader::State::Malformed) return 0;
            if (state == netplugin::FrameReader::State::Frame) {
                if (reader.take().size() > VSXMPU2_MAX_FRAME) std::abort();
            } else if (used == 0) {
                std::abort();  // needs more, yet took nothing it was offered
            }
        }
        at += n;
    }
    return 0;
}
