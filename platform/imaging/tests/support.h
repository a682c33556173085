// Helpers of the imaging tests: a work folder, whole-file decoding and pixel
// comparison.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "imagefixtures/fixtures.h"
#include "imaging/decoder.h"

namespace imagingtest {

using Bytes = std::vector<std::uint8_t>;

// A folder in the test's sandbox, made on first use.
std::filesystem::path Work();

// Every row of the file through a Decoder; on failure the decoder's error.
struct Decoded {
    imaging::Error error = imaging::Error::None;
    std::string message;
    imaging::ImageProperties properties;
    Bytes rows;
};
Decoded DecodeAll(const std::filesystem::path& path, const imaging::DecodeOptions& options = {});
Decoded DecodeAll(const Bytes& bytes, const imaging::DecodeOptions& options = {});

// The pixels djpeg (the reference decoder) gives for a JPEG, at 1/scale of its
// size; empty when djpeg fails.
struct Reference {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t channels = 0;
    Bytes pixels;
};
Reference Djpeg(const std::filesystem::path& jpeg, int scale = 1);

// The largest difference between two sample buffers of the same size (8-bit samples).
int MaxDifference(const Bytes& a, const Bytes& b);

// Pixels with an alpha sample flattened over white, by the formula written out
// here (not the layer's converter).
imagefixtures::Pixels FlattenedByHand(const imagefixtures::Pixels& pixels, bool premultiplied);

}  // namespace imagingtest
