// Paper sizes and scan areas: the current device's flatbed and feeder sizes as
// process-wide globals, filled from the connected-devices list, and the tests
// that say whether a paper-size id fits them.
#pragma once

#include "foundation/wstring.h"
#include "ysqcml_type.h"

// The scan area of the device last passed to getFlatbedSize. Widths and heights
// in centimetres, pixels at the native resolution, resolutions in dpi. Written
// only by getFlatbedSize.
extern "C" YSQCML_EXPORT double flatbed_width;              // 21.59 at load
extern "C" YSQCML_EXPORT double flatbed_height;             // 29.7
extern "C" YSQCML_EXPORT double flatbed_width_pixel;        // 5100
extern "C" YSQCML_EXPORT double flatbed_height_pixel;       // 7016
extern "C" YSQCML_EXPORT double flatbed_native_resolution;  // 600
extern "C" YSQCML_EXPORT double adf_width_pixel;            // 5100
extern "C" YSQCML_EXPORT double adf_height_pixel;           // 8400
extern "C" YSQCML_EXPORT double adf_native_resolution;      // 600

// The most entries of a paper-size list.
inline constexpr unsigned int kPaperSizeListLength = 100;

// Reads the user's connected-devices list and takes the scan area of the first
// entry whose "modelName" is modelName and that has a "capabilities"
// dictionary: each of the flatbed and feeder groups of pixel keys when all
// three are present and make sense (positive finite numbers), else that
// group's defaults; the flatbed's centimetres are pixels / resolution x 2.54.
// 1 when the model was found; 0 (globals unchanged) when the list, the model or
// its capabilities are missing.
YSQCML_API int getFlatbedSize(const foundation::WString* modelName);
// 1 when the paper size fits the flatbed (ids without a size always fit).
YSQCML_API int isSupportSize(int id);
// 1 when the feeder takes the paper size (ids 4255-4268 by table, else 0).
YSQCML_API int isSupportSizeADF(int id);
// Fills result (kPaperSizeListLength entries, zeroed by the caller; no
// terminator is written) with the ids of source (up to its first 0 or
// kPaperSizeListLength entries) that the flatbed takes, adding the ids 4274 and
// 4275 before 4257 when lists with landscape sizes call for them.
// CMERR_BAD_ARGUMENT for a null pointer, else 0.
YSQCML_API unsigned int updatePaperSizeList(const unsigned int* source, unsigned int* result);
