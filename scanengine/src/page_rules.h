// The engine's rules for one scan, free of state: the scan area, the names of
// the converted pages, the format given to the save module, the document kind
// and each page's rotation.
#pragma once

#include <cstdint>
#include <optional>

#include "pardew/device_facade.h"
#include "sm_scan_param.h"

namespace pardew {

// Codes of the settings that the rules read.
inline constexpr std::uint32_t kFormatJpeg = 4320;
inline constexpr std::uint32_t kFormatJpegExif = 4321;
inline constexpr std::uint32_t kFormatTiff = 4322;
inline constexpr std::uint32_t kFormatPng = 4323;
inline constexpr std::uint32_t kFormatSinglePdf = 4325;
inline constexpr std::uint32_t kFormatMultiPdf = 4326;
inline constexpr std::uint32_t kFormatLargeTiff = 4330;
inline constexpr std::uint32_t kFormatAutomatic = 4331;
inline constexpr std::uint16_t kPushScan = 4771;
inline constexpr std::uint32_t kScanTypeAutomatic = 4170;
inline constexpr std::uint16_t kPaperCustom = 4262;
inline constexpr std::uint16_t kRotationUpright = 4750;

// Dots per inch of a resolution id 4280-4295 (scan_resolution.h); 0 for any
// other id, which the engine refuses.
std::uint32_t ResolutionDpi(std::uint16_t resolutionId);

// The scan area in pixels that the device is asked for. (0, 0) lets the device
// choose: scan type 4170, UI mode 4080, and papers without a size. Throws
// 0xBCA0F for a resolution id outside 4280-4295 when an area is computed.
ScanSize ComputeScanSize(const ISM_SCAN_PARAM& settings);

// One side of a paper of `length` 1/19200 inch at a resolution id, in pixels:
// trunc(length / (19200 / dpi) * 65536 + 0.5) >> 16 in single precision, the
// truncated product taken in 64 bits so that large areas do not overflow.
std::uint64_t PaperPixels(std::uint32_t length, std::uint16_t resolutionId);

// The automatic format that a page's image type selects (the photo format for
// a photo page, else the document format).
std::uint32_t AutomaticFormat(const ISM_SCAN_PARAM& settings, std::uint64_t imageType);

// The printf suffix of a converted page for a (resolved) output format, taking
// the pull-push value for 4326; null for a format the engine cannot name.
const char* PageSuffix(std::uint32_t outFormat, std::uint16_t pullPush);

// What the save module is given for the settings' output format.
struct OutputChoice {
    std::uint32_t outputType;                  // the conversion record's output type
    std::optional<std::uint32_t> cloneFormat;  // a new output format for the exchange's settings
};
// nullopt for a format the engine does not support. `automatic` is the
// automatic format chosen for the first page (used for 4331 only).
std::optional<OutputChoice> ChooseOutputType(std::uint32_t outFormat, std::uint16_t pullPush, std::uint32_t automatic);

// The document kind reported by SCM_EndScan: 3 for feeder or detected pages,
// else 0 photo or 1 document.
std::uint32_t DocumentKind(std::uint32_t scanType, const ScannedPage& firstPage);

// The rotation code of page number `pageNumber` (from 1).
std::uint16_t RotationOf(const ISM_SCAN_PARAM& settings, const ScannedPage& page, std::uint32_t pageNumber);

}  // namespace pardew
