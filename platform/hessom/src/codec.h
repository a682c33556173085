// Pixel codecs the engine needs, reached through the imaging layer: JPEG
// decoding of pages (blue, green, red or grey), JPEG encoding of engine images
// and, row by row, of the rows of other image files and the re-encoding of a
// JPEG page that needs no pixel work.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "hessom/jpeg_probe.h"
#include "image_ops.h"

namespace imaging {
class Decoder;
}

namespace hessom {

// A page's JPEG encoding: quality, and the resolution above which the page is
// area-averaged down first (0: never).
struct JpegQuality {
    int quality = 85;
    int maxDpi = 0;
};

// The normal setting (4:2:0 colour below quality 90) and high compression.
inline constexpr JpegQuality kNormalJpeg{85, 0};
inline constexpr JpegQuality kHighCompressionJpeg{50, 200};

// The encoded size of a side of `pixels` at `dpi` brought down to at most
// maxDpi (0 or a coarser page: unchanged); at least 1.
std::int32_t ReducedSide(std::int32_t pixels, double dpi, int maxDpi);

// Decodes a whole JPEG into a packed engine image (type 136 or 8; CMYK becomes
// colour) whose resolution fields are left 0. The size is checked against the
// caps before anything is allocated.
int DecodeJpeg(const std::string& bytes, OwnedImage* out);

// What an encoding produced: its bytes and size.
struct EncodedJpeg {
    std::string bytes;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t components = 0;  // 1 grey, 3 colour
};

// The encodings below write their JPEG into a hidden file of `scratch`, read
// it back and remove it. The engine passes the folder of the document the
// page is for (a folder of the run's own, which is collected after a kill);
// empty means the private work folder.

// Encodes a colour or grey engine image as JPEG, reduced as the quality asks.
int EncodeJpeg(const PATIMG& image, const JpegQuality& quality, const std::filesystem::path& scratch, EncodedJpeg* out);

// An image file other than JPEG whose rows the page encoding reads as they
// come: 8-bit grey or colour rows with a known resolution. Opens it in
// *decoder and fills *fields as the engine image of the same pixels would be
// (no buffer; whole dots per inch). HESSOM_E_ARGUMENT for any other file.
int OpenRowsFile(const char* path, imaging::Decoder* decoder, PATIMG* fields);

// Encodes the rows of an opened rows file exactly as EncodeJpeg encodes the
// engine image of the same pixels (fields from OpenRowsFile), holding a few
// rows at a time.
int EncodeJpegRows(imaging::Decoder& decoder, const PATIMG& fields, const JpegQuality& quality,
                   const std::filesystem::path& scratch, EncodedJpeg* out);

// Decodes a JPEG (its probed header in info) and encodes it again as the
// quality asks, holding only a few rows at a time (DCT scaling first when it
// reduces).
int TranscodeJpeg(const std::string& bytes, const JpegInfo& info, const JpegQuality& quality,
                  const std::filesystem::path& scratch, EncodedJpeg* out);

}  // namespace hessom
