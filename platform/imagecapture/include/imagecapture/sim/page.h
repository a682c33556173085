// Pages of the simulated scanner: what is drawn, the stamp that identifies a
// page, and the seam to the encoders.
//
// A "document" page is white paper with, from the top: an asymmetric "F" mark
// at the top left, "SIMULATED SCANNER", the device name and the sheet and side
// in a block font, a red, green and blue bar from left to right, grey text
// lines, and at the centre the stamp. "photo" is one large photo on white;
// "photos3" three photos (top left, top right, bottom) on white.
//
// The stamp is 7 x 7 cells of 0.2 in at the page's centre inside a white
// margin of one cell: a black ring around 5 x 5 cells whose top-left corner is
// black and whose other three corners are white (which tells the turn), and 21
// data cells in reading order (black = 1): the page (8 bits), the sheet (6
// bits), the side (1 bit, back = 1) and a 6-bit check, (page + 3 sheet + 7
// side + 11) mod 64, each most significant bit first. At 75 dpi a cell is 15
// pixels, so it survives JPEG and any right-angle turn.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/error.h"

namespace imagecapture::sim {

struct PageSpec {
    std::uint32_t width = 0;  // pixels
    std::uint32_t height = 0;
    double dpi = 300;
    std::string variant = "document";
    std::string deviceName;
    int page = 1;   // within the scan, from 1
    int sheet = 1;  // from 1
    bool back = false;
};

// Draws a page row by row: any band, in any order, without the whole page.
class PageRenderer {
  public:
    explicit PageRenderer(const PageSpec& spec);
    ~PageRenderer();
    const PageSpec& spec() const;
    // Rows [y0, y0 + count) as 8-bit R, G, B; out holds width * 3 * count bytes.
    void renderRGB(std::uint32_t y0, std::uint32_t count, std::uint8_t* out) const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

struct StampValue {
    int page = 0;
    int sheet = 0;
    bool back = false;
    bool operator==(const StampValue&) const = default;
};
// "<sheet><F|B>", as the tools print it: "2B".
std::string stampText(const StampValue& v);

// An 8-bit grey image in memory, rows packed.
struct GreyImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels;
};
// Reads the stamp at the image's centre, at any right-angle turn; nullopt when
// there is none or its check fails.
std::optional<StampValue> readStamp(const GreyImage& image, double dpi);

// The page as it is written: grey (1 channel) or RGB (3), 1, 8 or 16 bits.
// Rows come packed top to bottom in this layout: 1 bit most significant first
// with a set bit white; 16-bit samples low byte first; colour R, G, B.
struct PageFormat {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    int channels = 3;
    int bitsPerSample = 8;
    double dpi = 300;
    bool jpeg = true;
    // JPEG only: an APP1 Exif segment to carry (payload after the marker
    // length, starting with "Exif\0\0"), or empty.
    std::vector<std::uint8_t> exifSegment;
};

std::size_t rowBytes(const PageFormat& f);

// Converts rendered RGB rows to the format's layout.
void convertRows(const PageFormat& f, const std::uint8_t* rgb, std::uint32_t count, std::uint8_t* out);

// Writes one page file: rows are pushed in bands; finish() makes the file
// appear whole at its path, and a writer dropped before that leaves nothing.
class PageWriter {
  public:
    virtual ~PageWriter();
    virtual bool writeRows(const std::uint8_t* rows, std::uint32_t count) = 0;
    virtual bool finish(foundation::Error* error) = 0;
};
using PageWriterFactory = std::function<std::unique_ptr<PageWriter>(
    const std::filesystem::path& path, const PageFormat& format, foundation::Error* error)>;
// The encoders of the page files: the imaging layer's JPEG and TIFF encoders,
// unless a test installs others.
void setPageWriterFactory(PageWriterFactory factory);
std::unique_ptr<PageWriter> makePageWriter(const std::filesystem::path& path, const PageFormat& format,
                                           foundation::Error* error);

// The minimal Exif APP1 payload carrying CustomRendered (tag 0xA401).
std::vector<std::uint8_t> customRenderedExif(int value);

}  // namespace imagecapture::sim
