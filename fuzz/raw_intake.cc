// The raw line routines with arbitrary width, depth, strides and flags: every
// line is read within the source lines and written within the destination
// lines, and the caller's lines change only when converted in place.
#include "raw_intake.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

struct Input {
    const std::uint8_t* p;
    std::size_t left;
    template <class T>
    T Take() {
        T v{};
        if (left >= sizeof v) {
            std::memcpy(&v, p, sizeof v);
            p += sizeof v;
            left -= sizeof v;
        }
        return v;
    }
};

std::uint64_t PackedBytes(std::uint32_t bitsPerPixel, std::uint64_t width) {
    return bitsPerPixel == 1 ? (width + 7) / 8 : width * (bitsPerPixel / 8);
}

// A stride near the packed line: shorter, equal or padded.
std::uint32_t StrideNear(std::uint64_t packed, std::int8_t delta) {
    const std::int64_t stride = static_cast<std::int64_t>(packed) + delta;
    return stride < 0 ? 0 : static_cast<std::uint32_t>(stride);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in{data, size};
    static constexpr std::uint32_t kDepths[] = {1, 8, 16, 24, 48};
    const std::uint8_t depthByte = in.Take<std::uint8_t>();
    // Mostly the five depths; now and then any value.
    const std::uint32_t bitsPerPixel = depthByte < 250 ? kDepths[depthByte % 5] : depthByte;
    const std::uint32_t width = in.Take<std::uint16_t>() % 2049;
    const std::uint32_t lineCount = in.Take<std::uint8_t>() % 9;
    const std::uint8_t flagBits = in.Take<std::uint8_t>();
    const auto sourceDelta = in.Take<std::int8_t>();
    const auto destinationDelta = in.Take<std::int8_t>();
    const std::uint8_t destinationBase = in.Take<std::uint8_t>();
    const std::uint8_t inPlace = flagBits & 1, toColour = flagBits & 2, to8Bits = flagBits & 4, swap = flagBits & 8,
                       toGrey = flagBits & 16, invert = flagBits & 32;

    const std::uint64_t packed = PackedBytes(bitsPerPixel % 64, width);
    const std::uint32_t sourceStride = StrideNear(packed, sourceDelta);
    // Near one of the stored line lengths: packed, grey, colour, 48-bit.
    const std::uint64_t bases[] = {packed, width, 3ull * width, 6ull * width};
    const std::uint32_t destinationStride = StrideNear(bases[destinationBase % 4], destinationDelta);

    // The source lines end right after the last line's packed bytes (or its
    // stride when that is shorter), so that reading past it is caught.
    const std::uint64_t lastLine = sourceStride < packed ? sourceStride : packed;
    std::vector<std::uint8_t> source(lineCount == 0 ? 1 : (lineCount - 1) * std::uint64_t{sourceStride} + lastLine + 1);
    source.pop_back();
    for (std::size_t i = 0; i < source.size(); ++i) source[i] = in.left ? in.Take<std::uint8_t>() : std::uint8_t(i);
    const std::vector<std::uint8_t> original = source;
    std::vector<std::uint8_t> destination(std::uint64_t{lineCount} * destinationStride + 1, 0xA5);
    destination.pop_back();

    const std::uint32_t rc =
        quenby::AlignmentData(source.empty() ? nullptr : source.data(), width, lineCount, bitsPerPixel, sourceStride,
                              destination.empty() ? nullptr : destination.data(), destinationStride, inPlace, toColour,
                              to8Bits, swap, toGrey, invert);
    if (rc != 0 && rc != 0xACA02) std::abort();
    if (rc != 0 && source != original) std::abort();   // a refused block changes nothing
    if (!inPlace && source != original) std::abort();  // only in place are the caller's lines changed
    return 0;
}
