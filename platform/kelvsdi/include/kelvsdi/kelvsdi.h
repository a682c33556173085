// KelvSDI: the image converter the device layer hands each scanned page to.
// It turns a page (JPEG, TIFF or PNG, told by content) into TIFF pages of the
// asked bit depth and resolution, optionally cropping the photos it finds.
//
// Meanings of the arguments:
//   OutputResolution  the page is resampled to it when its own resolution
//                     differs: area averaging down, bilinear up.
//   BPS               24 RGB 8-bit, 8 grey 8-bit, 1 black and white (Otsu
//                     threshold), 16 grey 16-bit (v x 257), 48 RGB 16-bit.
//   BRIGHTNESS        -400..400; adds b/8 levels before thresholding.
//   Descreen          smooths the page before resampling.
//   AUSM              1..5: an unsharp mask of rising strength; 0 none.
//   RacsReduce        0x10000000 lifts the paper to white.
//   RacsDocType       4096 lifts the paper to white; 8192 smooths lightly;
//                     12288 and 0 keep the tones.
//   RacsAttr          0x8000 (feeder): no crop detection at the page edge.
//   MC3               0 the whole page; 1 one page, cropped when it is a photo
//                     on white; 2 the bounding box of the largest region; 3 one
//                     page per region in reading order. Regions under 1 square
//                     inch are dropped; with none left, the whole page.
// A page is a photo (PHOTO 1) when more than 40 % of a reduced copy lies in the
// mid-tones.
//
// Output: TIFF, uncompressed (1-bit: CCITT G4; the page is read once and
// deleted, so packing it only costs time), with resolution tags, written
// atomically beside the source as "<stem>.tiff", numbered "<stem> <n>.tiff"
// when that exists. A TIFF source that already is the page asked for (its
// depth and resolution, one image, no step that changes pixels) is renamed to
// that name instead, so that a lossless driver page is never encoded again.
// ConvertJpegToTiff answers 0 and one {"URL", "PHOTO"}
// dictionary per page in page order; a non-zero answer leaves nothing behind.
// The source's size is checked against the byte budget before decoding. A page
// with no crop, smoothing, paper lift or unsharp mask is streamed from the
// decoder to the writer: a band of rows is held, never the whole page.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/plist.h"

class KelvSDI {
  public:
    virtual ~KelvSDI();

    // Rewrites the page in place at the resolution (through a temporary file
    // and a rename). 0 on success.
    virtual int ChangeResolution(const std::filesystem::path& file, unsigned OutputResolution,
                                 const std::string* Profile) = 0;

    virtual int ConvertJpegToTiff(std::vector<foundation::Value>& results, const std::filesystem::path& SOURCE, int MC3,
                                  int BPS, unsigned OutputResolution, bool Descreen, std::uint32_t RacsDocType,
                                  std::uint32_t RacsReduce, std::uint32_t RacsAttr, int AUSM, int BRIGHTNESS) = 0;

    // The converter: the one a test installed, else the built-in one.
    static std::unique_ptr<KelvSDI> create();
    // Installs a factory (tests); an empty one restores the built-in converter.
    static void setFactory(std::function<std::unique_ptr<KelvSDI>()> factory);

    // The largest decoded page the converter holds, in bytes.
    static std::uint64_t byteBudget();
    static void setByteBudget(std::uint64_t bytes);
};
