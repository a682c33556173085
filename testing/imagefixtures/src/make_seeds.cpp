// Writes small image files of every kind the fixtures make into a folder: the
// seed corpus of the imaging decoders' fuzz target.
//   make_imaging_seeds <folder>
#include <cstdio>
#include <filesystem>
#include <string>

#include "imagefixtures/fixtures.h"

using namespace imagefixtures;

// Writes a fixed set of tiny TIFF, JPEG and PNG files into the folder given on the command line,
// each chosen to take a different path through the fixture writers. One variable per format is
// filled, written and then reset to its defaults, so settings leak into the next file only where
// the reset is left out. The flag ok gathers the results: the exit status is 0 when each write
// succeeded, 1 when one failed and 2 for a wrong argument count.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
        return 2;
    }
    const std::filesystem::path folder = argv[1];
    // Creates missing parents too and accepts a folder that already exists.
    std::filesystem::create_directories(folder);
    bool ok = true;
    auto tiff = [&](const char* name, TiffImage image, TiffOptions options = {}) {
        // The write stands left of &&, so it still runs after an earlier one has failed.
        ok = WriteTiff(folder / name, {image}, options) && ok;
    };
    // An odd width leaves padding in packed rows: 9 one-bit pixels take two bytes with 7 bits
    // unused.
    auto pattern = [](std::uint32_t bits, std::uint32_t samples) { return Pattern(9, 7, bits, samples); };

    TiffImage t;
    t.pixels = pattern(1, 1);
    tiff("bilevel.tif", t);
    // No reset before this, so the bilevel pixels above are used again.
    t.minIsWhite = true;
    t.compression = TiffCompression::Lzw;
    tiff("bilevel_miniswhite_lzw.tif", t);
    t = TiffImage{};
    t.pixels = pattern(8, 1);
    // The samples are 8-bit here and packed on writing; a row of 9 becomes 5 bytes.
    t.storedBits = 4;
    tiff("grey4.tif", t);
    t = TiffImage{};
    t.pixels = pattern(16, 1);
    t.tiled = true;
    tiff("grey16_tiled.tif", t, TiffOptions{true, false});
    t = TiffImage{};
    t.pixels = pattern(8, 3);
    t.separatePlanes = true;
    // Seven rows split into strips of 3, 3 and 1, repeated for each of the three planes.
    t.rowsPerStrip = 3;
    t.density = Density{Unit::Centimetre, 100, 100};
    t.orientation = 6;
    tiff("rgb_separate.tif", t);
    t = TiffImage{};
    t.pixels = pattern(16, 4);
    t.alpha = Alpha::Associated;
    t.compression = TiffCompression::Deflate;
    tiff("rgba64_deflate.tif", t);
    t = TiffImage{};
    t.pixels = pattern(8, 1);
    t.palette = true;
    tiff("palette.tif", t);
    t = TiffImage{};
    t.pixels = pattern(8, 4);
    t.cmyk = true;
    tiff("cmyk.tif", t);
    t = TiffImage{};
    t.pixels = Pattern(16, 16, 8, 3);
    t.compression = TiffCompression::Jpeg;
    tiff("ycbcr_jpeg.tif", t);
    {
        TiffImage a, b;
        a.pixels = pattern(8, 1);
        b.pixels = pattern(1, 1);
        // Two directories of different depth in one file.
        ok = WriteTiff(folder / "two_images.tif", {a, b}, TiffOptions{false, true}) && ok;
    }
    ok = WriteBytes(folder / "strip_past_end.tif", CraftedTiffStripPastEnd()) && ok;
    // The device layer's LZW grey large scan and a driver's MinIsWhite page.
    tiff("grey_lzw_scan.tif", LzwGreyScan(40, 37, 600, 3));
    tiff("bilevel_miniswhite_scan.tif", MinIsWhiteBilevelScan(45, 20, 300, 4));

    JpegImage j;
    j.pixels = Pattern(16, 8, 8, 3);
    // A nonzero orientation is enough to make EncodeJpeg add an Exif block.
    j.orientation = 8;
    j.density = Density{Unit::Inch, 300, 300};
    j.icc = SrgbIcc();
    ok = WriteJpeg(folder / "exif_icc.jpg", j) && ok;
    j = JpegImage{};
    j.pixels = Pattern(16, 8, 8, 1);
    j.progressive = true;
    j.restartInterval = true;
    ok = WriteJpeg(folder / "grey_progressive.jpg", j) && ok;
    j = JpegImage{};
    j.pixels = Pattern(8, 8, 8, 4);
    j.cmyk = true;
    ok = WriteJpeg(folder / "cmyk_adobe.jpg", j) && ok;

    PngImage p;
    p.pixels = pattern(16, 4);
    p.density = Density{Unit::Inch, 300, 300};
    ok = WritePng(folder / "rgba64.png", p) && ok;
    p = PngImage{};
    p.pixels = pattern(8, 1);
    // Palette indices are packed without scaling, so they must fit the 2 bits set below; a larger
    // value would spill into neighbouring pixels.
    for (auto& v : p.pixels.data) v &= 3;
    p.palette = true;
    p.paletteBits = 2;
    p.transparentColour = true;
    ok = WritePng(folder / "palette2_trns.png", p) && ok;
    p = PngImage{};
    p.pixels = pattern(1, 1);
    p.interlaced = true;
    ok = WritePng(folder / "bilevel_interlaced.png", p) && ok;
    p = PngImage{};
    p.pixels = pattern(8, 2);
    // A grey profile, because the two-sample image is stored as grey with alpha.
    p.icc = GreyIcc();
    ok = WritePng(folder / "grey_alpha_icc.png", p) && ok;
    return ok ? 0 : 1;
}
