// A scanned file read back through the scan engine and reduced to a 32-bit
// image for the screen or for joining: every pixel [255, channel 1, channel 2,
// channel 3], rows back to back; a grey source gives the same value three
// times, and canvas outside the image stays 0.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/dialogs.h"
#include "core/driver_port.h"

namespace core {

// Reduction modes of a raw load.
inline constexpr int kRawFitSquare = 0;     // fit a value x value square, centred
inline constexpr int kRawResolution = 1;    // reduce to about value dpi
inline constexpr int kRawFactor = 2;        // reduce by the factor value
inline constexpr int kRawFitKeepImage = 3;  // as 0, the canvas the image's size

// The application's code of an allocation over the byte budget or refused.
inline constexpr uint32_t kErrorNoMemory = 0xFF9800;
// A raw load of a path where nothing exists.
inline constexpr uint32_t kErrorRawFileMissing = 0x9CA06;

// Where the reduced image goes on its canvas. Sizes are 64-bit.
struct RawGeometry {
    uint32_t factor = 0;  // f: each output pixel averages f x f source pixels
    uint64_t width = 0;   // w = source width / f
    uint64_t height = 0;  // h = source height / f
    uint64_t canvasWidth = 0;
    uint64_t canvasHeight = 0;
    uint64_t x0 = 0;  // the image's place on the canvas
    uint64_t y0 = 0;
};

// The geometry of a load, or nullopt when it makes no image: an unknown mode,
// value < 1, a zero source width or height, or a canvas of fewer than 3 bytes.
std::optional<RawGeometry> ComputeRawGeometry(int mode, int value, uint32_t width, uint32_t height,
                                              uint32_t resolution);

// Bytes of one source line at a pixel depth (1, 8, 16, 24, 32, 48); 0 for
// other depths.
uint64_t RawLineBytes(uint32_t depth, uint64_t width);

// Loads path reduced by mode and value. On success info becomes: source depth
// (32 reported as 24), 32, canvas width, canvas height, resolution / f; the
// rotation stays. Progress goes 0 ... 10000. On failure the pending error is
// 0x9CA06 (no file), 0xFF9800 (over the byte budget or not allocated) or the
// engine's, and Terminate shows it; a load cancelled through the driver's
// cancel flag ends with no image and no error.
std::unique_ptr<uint8_t[]> LoadRawImageData(DriverPort& driver, ui::Window* window, int uicid, const std::string& path,
                                            ImageInfo& info, int mode, int value, const ProgressCallback& progress);

}  // namespace core
