// Fuzzes the imaging layer's decoders (JPEG, TIFF, PNG, told by content) on
// bytes in memory under a small byte budget: the header, then every row, once
// with the defaults and once keeping alpha with DCT scaling and the second TIFF
// image. Rows are read only up to a cap so that a huge but valid header costs
// little.
#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "imaging/decoder.h"

namespace {

constexpr uint64_t kBudget = 8u << 20;
constexpr uint64_t kMaxBytesRead = 16u << 20;

void Decode(const uint8_t* data, size_t size, const imaging::DecodeOptions& options) {
    imaging::Decoder decoder;
    if (!decoder.OpenMemory(data, size, options)) return;
    const uint64_t rowBytes = decoder.rowBytes();
    if (rowBytes == 0 || rowBytes > kBudget) return;
    std::vector<uint8_t> rows(rowBytes * 4);
    uint64_t read = 0;
    for (uint32_t y = 0; y < decoder.properties().height && read < kMaxBytesRead;) {
        const uint32_t count = decoder.properties().height - y < 4 ? decoder.properties().height - y : 4;
        if (!decoder.ReadRows(rows.data(), count)) return;
        y += count;
        read += rowBytes * count;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    imaging::DecodeOptions plain;
    plain.byteBudget = kBudget;
    Decode(data, size, plain);
    imaging::DecodeOptions other = plain;
    other.flattenAlpha = false;
    if (imaging::DetectFormat(data, size) == imaging::Format::Jpeg) {
        other.scaleDenominator = 4;
    } else {
        other.imageIndex = 1;
    }
    Decode(data, size, other);
    return 0;
}
