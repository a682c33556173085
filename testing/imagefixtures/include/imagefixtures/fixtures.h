// Image fixtures for tests, written with libjpeg, libtiff and libpng directly
// (never through the imaging layer, whose readers they check): every depth,
// MinIsWhite, LZW and other compressions, tiles, separate planes, alpha,
// palettes, orientations, resolutions in inches and centimetres, ICC profiles,
// several images in one file, and truncated or crafted files.
//
// Pixels are given in the imaging layer's row layout, so that a test compares
// what a decoder delivers with what the fixture was made from: packed rows top
// to bottom; 1 bit with the leftmost pixel in the most significant bit and a set
// bit white; 16-bit samples low byte first; colour R, G, B; an alpha sample
// after the colour samples.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace imagefixtures {

struct Pixels {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t bits = 8;     // 1, 8 or 16 bits a sample
    std::uint32_t samples = 1;  // 1 grey, 2 grey + alpha, 3 RGB, 4 RGB + alpha (or CMYK for CMYK writers)
    std::vector<std::uint8_t> data;

    std::uint64_t RowBytes() const;
    const std::uint8_t* Row(std::uint32_t y) const { return data.data() + RowBytes() * y; }
    std::uint8_t* Row(std::uint32_t y) { return data.data() + RowBytes() * y; }
};

// A deterministic pattern that tells rows, columns and samples apart (no two
// neighbouring rows or columns alike). Alpha samples run through 0, partial and
// full values.
Pixels Pattern(std::uint32_t width, std::uint32_t height, std::uint32_t bits, std::uint32_t samples,
               std::uint32_t seed = 0);
// One value everywhere (each sample = value, scaled to the depth; 1 bit: set when value >= 128).
Pixels Solid(std::uint32_t width, std::uint32_t height, std::uint32_t bits, std::uint32_t samples, std::uint32_t value);

// The colour of palette index i in every palette the fixtures write (not a grey
// ramp, so that a swapped channel shows).
void PaletteEntry(std::uint32_t index, std::uint8_t rgb[3]);

// Resolution as the file stores it.
enum class Unit { None, Inch, Centimetre };
struct Density {
    Unit unit = Unit::None;
    double x = 0;
    double y = 0;
};

// ICC profiles made with Little CMS: sRGB, grey gamma 2.2 and a CMYK profile;
// and bytes that are no profile.
std::vector<std::uint8_t> SrgbIcc();
std::vector<std::uint8_t> GreyIcc();
std::vector<std::uint8_t> CmykIcc();
std::vector<std::uint8_t> BrokenIcc();

// ---- TIFF ----------------------------------------------------------------------------
enum class TiffCompression { None, Lzw, Deflate, PackBits, Jpeg };
enum class Alpha { None, Associated, Unassociated, Unspecified };

struct TiffImage {
    Pixels pixels;                 // 1/8/16 bits; 1 to 4 samples (samples 4 with cmyk: C, M, Y, K)
    std::uint32_t storedBits = 0;  // 0: pixels.bits; 2 or 4: 8-bit grey pixels stored by their high bits
    bool minIsWhite = false;       // stored inverted, Photometric 0
    bool palette = false;          // 8-bit one-sample pixels are indexes into the PaletteEntry colour map
    bool cmyk = false;             // Photometric 5 with four samples
    Alpha alpha = Alpha::None;     // type of the extra sample when samples is 2 or 4
    TiffCompression compression = TiffCompression::None;
    bool tiled = false;  // tiles of tileSize x tileSize
    std::uint32_t tileSize = 16;
    bool separatePlanes = false;     // PlanarConfig 2
    std::uint32_t rowsPerStrip = 0;  // 0: libtiff's default
    std::uint16_t orientation = 0;   // 0: no tag
    Density density;
    std::vector<std::uint8_t> icc;
};

struct TiffOptions {
    bool bigEndian = false;
    bool bigTiff = false;
};

// Writes one or more images (directories). False with a message in *error.
bool WriteTiff(const std::filesystem::path& path, const std::vector<TiffImage>& images, const TiffOptions& options = {},
               std::string* error = nullptr);
bool WriteTiff(const std::filesystem::path& path, const TiffImage& image, std::string* error = nullptr);

// ---- Scanned files -------------------------------------------------------------------
// The device layer's large-size grey scan: 8-bit grey, LZW, strips of 16 rows,
// resolution in inches.
TiffImage LzwGreyScan(std::uint32_t width, std::uint32_t height, double dpi = 600, std::uint32_t seed = 0);
// A 1-bit page as drivers write it: MinIsWhite (a set bit is black in the
// file; the pixels here keep the layer's rule, set = white), uncompressed, one
// strip, resolution in inches.
TiffImage MinIsWhiteBilevelScan(std::uint32_t width, std::uint32_t height, double dpi = 300, std::uint32_t seed = 0);
// A small image that no turn or mirror maps onto itself, so that a turned copy
// can be checked pixel by pixel: grey x + width x y (distinct up to 256 pixels
// at 8 bits), colour R = x, G = y, B = 255 - x - y, 1 bit an uneven pattern.
Pixels Asymmetric(std::uint32_t width, std::uint32_t height, std::uint32_t bits, std::uint32_t samples);

// ---- JPEG ----------------------------------------------------------------------------
struct JpegImage {
    Pixels pixels;  // 8 bits; 1 grey, 3 RGB or (cmyk) 4 C, M, Y, K
    bool cmyk = false;
    bool adobeInverted = true;  // CMYK stored as 255 - value with an Adobe marker, as Photoshop does
    int quality = 95;
    bool progressive = false;
    std::uint32_t progressiveScans = 0;  // more than libjpeg's simple script: a script of about this many scans
    bool jfif = true;
    Density density;                // JFIF density (Unit::None: aspect ratio only)
    std::uint16_t orientation = 0;  // written in an Exif APP1 when not 0
    Density exifDensity;            // XResolution/YResolution in that Exif APP1
    std::vector<std::uint8_t> icc;
    bool restartInterval = false;
};

bool WriteJpeg(const std::filesystem::path& path, const JpegImage& image, std::string* error = nullptr);
std::vector<std::uint8_t> EncodeJpeg(const JpegImage& image, std::string* error = nullptr);

// ---- PNG -----------------------------------------------------------------------------
struct PngImage {
    Pixels pixels;                  // 1/8/16 bits; 1 to 4 samples
    std::uint32_t bitDepth = 0;     // 0: pixels.bits; 2 or 4 for grey stored at that depth
    bool palette = false;           // 8-bit one-sample pixels are indexes into the PaletteEntry palette
    std::uint32_t paletteBits = 8;  // 1, 2, 4 or 8 bits an index (the pixels must fit)
    // A tRNS chunk: for a palette, entry 0 transparent and entry 1 half; else the
    // first pixel's colour transparent.
    bool transparentColour = false;
    bool interlaced = false;
    Density density;  // pHYs (Unit::Centimetre is written in dots per metre)
    std::vector<std::uint8_t> icc;
};

bool WritePng(const std::filesystem::path& path, const PngImage& image, std::string* error = nullptr);

// ---- Files -------------------------------------------------------------------------------
std::vector<std::uint8_t> ReadBytes(const std::filesystem::path& path);
bool WriteBytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);
// Keeps the first `size` bytes of the file.
bool Truncate(const std::filesystem::path& path, std::uint64_t size);

// Bytes of two libtiff-independent crafted TIFFs: a directory whose strip runs
// past the end of the file, and a directory that points back at itself.
std::vector<std::uint8_t> CraftedTiffStripPastEnd();
std::vector<std::uint8_t> CraftedTiffDirectoryLoop();
// A PNG header claiming width x height with a tiny, broken data stream.
std::vector<std::uint8_t> CraftedPngHuge(std::uint32_t width, std::uint32_t height);
// A JPEG header claiming width x height with almost no scan data.
std::vector<std::uint8_t> CraftedJpegHuge(std::uint16_t width, std::uint16_t height);

}  // namespace imagefixtures
