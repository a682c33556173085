/*
 * Gives the large TIFF tests their input rows and two routes to a file. writeLargeTiff drives the
 * writer under test through prepare, transfer and finish, while readWithLibtiff and
 * writeWithLibtiff go through libtiff alone, so a mistake in the writer cannot cancel itself out
 * on reading. Both routes share rowBytesOf for the length of an unpadded row. Each libtiff helper
 * also turns off libtiff's error and warning handlers, which are global to the process.
 */
#include "large_tiff_support.h"

#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>
#include <cstring>

namespace fs = std::filesystem;

namespace formattest {

// Rounds up to whole bytes: 1001 one-bit pixels give (1001 + 7) / 8 = 126. The product is formed
// in 64 bits because width is widened first.
std::uint64_t rowBytesOf(std::uint32_t width, Depth d) { return (std::uint64_t{width} * d.samples * d.bits + 7) / 8; }

Bytes pattern(std::uint64_t bytes, std::uint32_t seed) {
    Bytes out(static_cast<std::size_t>(bytes));
    // A state of 0 would stay 0 through the shifts below; the + 1 keeps seed 0 from starting
    // there. Equal seeds give equal bytes.
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& b : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<std::uint8_t>(x);
    }
    return out;
}

SM_ImageProperty_Struct imageProperty(std::uint32_t width, std::uint32_t height, Depth d, double dpi) {
    return SM_ImageProperty_Struct{width, height, d.bits, d.samples, dpi, dpi};
}

std::uint32_t writeLargeTiff(quenby::LargeTiffXform& x, const fs::path& out, const SM_ImageProperty_Struct& p,
                             const Bytes& lines, std::uint32_t block, std::uint64_t stride) {
    const XformRecord xform(quenby::kFormatRawLines, quenby::kFormatLargeTiff);
    const ImageRecord image(p, "", out);
    if (const std::uint32_t rc = x.PrepareRawDataXform(xform.p, image.p); rc != 0) return rc;
    const std::uint64_t rowBytes = rowBytesOf(p.width, Depth{p.bitsPerSample, p.samplesPerPixel});
    if (stride == 0) stride = rowBytes;
    // Block 0 sends the whole image in one call. Otherwise the last block may be shorter: 7 lines
    // in blocks of 3 go out as 3, 3 and 1.
    if (block == 0) block = p.height;
    for (std::uint32_t first = 0; first < p.height; first += block) {
        const std::uint32_t count = std::min(block, p.height - first);
        // The padding behind each line is 0xEE, so a writer that took padding for pixels would
        // show up when the rows are compared.
        Bytes buffer(static_cast<std::size_t>(stride * count), 0xEE);
        for (std::uint32_t i = 0; i < count; ++i) {
            std::copy_n(lines.begin() + static_cast<long>((first + i) * rowBytes), rowBytes,
                        buffer.begin() + static_cast<long>(i * stride));
        }
        if (const std::uint32_t rc = x.ExecXferRawData(first, count, stride, 0, buffer.data()); rc != 0) return rc;
    }
    return x.FinishRawDataXform();
}

Bytes readWithLibtiff(const fs::path& p) {
    TIFFSetErrorHandler(nullptr);
    TIFFSetWarningHandler(nullptr);
    ::TIFF* t = TIFFOpen(p.c_str(), "r");
    if (t == nullptr) return {};
    std::uint32_t height = 0;
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &height);
    const tmsize_t line = TIFFScanlineSize(t);
    // The first directory alone is read. Without a height tag the height stays 0 and the result is
    // empty.
    Bytes out(static_cast<std::size_t>(line) * height);
    for (std::uint32_t y = 0; y < height; ++y) {
        if (TIFFReadScanline(t, out.data() + static_cast<std::size_t>(line) * y, y, 0) < 0) {
            // Rows read so far are dropped, so a caller sees either the complete image or nothing.
            out.clear();
            break;
        }
    }
    TIFFClose(t);
    return out;
}

bool writeWithLibtiff(const fs::path& p, const LibtiffSpec& s, const Bytes& rows) {
    TIFFSetErrorHandler(nullptr);
    TIFFSetWarningHandler(nullptr);
    ::TIFF* t = TIFFOpen(p.c_str(), s.mode);
    if (t == nullptr) return false;
    const std::uint64_t rowBytes = rowBytesOf(s.width, s.depth);
    bool ok = true;
    for (int page = 0; page < s.pages && ok; ++page) {
        TIFFSetField(t, TIFFTAG_IMAGEWIDTH, s.width);
        TIFFSetField(t, TIFFTAG_IMAGELENGTH, s.height);
        TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, s.depth.bits);
        TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, s.depth.samples);
        // A value of -1 picks from the samples: 3 gives 2 (RGB), anything else gives 1 (black is
        // zero).
        TIFFSetField(t, TIFFTAG_PHOTOMETRIC, s.photometric >= 0 ? s.photometric : s.depth.samples == 3 ? 2 : 1);
        TIFFSetField(t, TIFFTAG_COMPRESSION, s.compression);
        TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(t, TIFFTAG_XRESOLUTION, 150.0);
        TIFFSetField(t, TIFFTAG_YRESOLUTION, 75.0);
        TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
        if (s.tile != 0) {
            TIFFSetField(t, TIFFTAG_TILEWIDTH, s.tile);
            TIFFSetField(t, TIFFTAG_TILELENGTH, s.tile);
            const tmsize_t tileSize = TIFFTileSize(t);
            // Tiles hold a constant 0x10 and rows is not used. The tile size can be asked for only
            // once the tags above are set.
            Bytes tile(static_cast<std::size_t>(tileSize), 0x10);
            for (std::uint32_t y = 0; y < s.height && ok; y += s.tile) {
                for (std::uint32_t x = 0; x < s.width && ok; x += s.tile) {
                    ok = TIFFWriteTile(t, tile.data(), x, y, 0, 0) >= 0;
                }
            }
        } else {
            TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, s.rowsPerStrip != 0 ? s.rowsPerStrip : s.height);
            Bytes row(static_cast<std::size_t>(rowBytes));
            for (std::uint32_t y = 0; y < s.height && ok; ++y) {
                // Copied because rows is const and libtiff may swap the bytes of the buffer it is
                // given in place.
                std::copy_n(rows.begin() + static_cast<long>(y * rowBytes), rowBytes, row.begin());
                ok = TIFFWriteScanline(t, row.data(), y, 0) >= 0;
            }
        }
        // Each page needs its own directory, after which the tags start afresh and are set again
        // by the loop. A single page gets its directory from TIFFClose.
        if (s.pages > 1) ok = ok && TIFFWriteDirectory(t);
    }
    TIFFClose(t);
    return ok;
}

}  // namespace formattest
