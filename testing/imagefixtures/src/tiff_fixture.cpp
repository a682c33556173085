// TIFF fixtures through libtiff, and crafted TIFF bytes written by hand.
#include <tiffio.h>

#include <cstdarg>
#include <cstring>

#include "imagefixtures/fixtures.h"

namespace imagefixtures {

namespace {

// Writes a list of images as the directories of one TIFF through libtiff, and builds small
// malformed TIFFs byte by byte. WriteTiff opens the file with its own error handler and calls
// WriteOne per image, which packs the pixels if asked, sets the tags, then sends tiles or rows and
// closes the directory. KeepError saves the first library message in a string owned by WriteTiff,
// and a non-empty string at the end counts as failure even if each call reported success. The
// crafted files come from SmallTiff and do not touch libtiff.
extern "C" int KeepError(TIFF*, void* user, const char* module, const char* format, va_list args) {
    auto* text = static_cast<std::string*>(user);
    char buffer[512];
    std::vsnprintf(buffer, sizeof buffer, format, args);
    if (text->empty()) *text = std::string(module != nullptr ? module : "") + ": " + buffer;
    return 1;
}
// Returning nonzero tells libtiff that the message is dealt with, so its global handler stays
// silent.
extern "C" int Quiet(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// Returns false so that callers can report and leave in one statement; error may be null.
bool Fail(std::string* error, const std::string& text) {
    if (error != nullptr) *error = text;
    return false;
}

// The image's rows as libtiff takes them: 16-bit samples in the machine's
// order, MinIsWhite colour samples inverted.
std::vector<std::uint8_t> StorageRows(const TiffImage& image) {
    const Pixels& p = image.pixels;
    std::vector<std::uint8_t> rows = p.data;
    // Alpha is the last sample of a pixel and keeps its value when the colours are inverted.
    const std::uint32_t colours = image.alpha != Alpha::None ? p.samples - 1 : p.samples;
    for (std::uint32_t y = 0; y < p.height; ++y) {
        std::uint8_t* row = rows.data() + p.RowBytes() * y;
        if (p.bits < 8) {
            if (image.minIsWhite) {
                // Packed samples can be inverted a byte at a time, since flipping the bits of a 1,
                // 2 or 4 bit value gives its maximum minus the value. The padding bits flip too.
                for (std::uint64_t i = 0; i < p.RowBytes(); ++i) row[i] = static_cast<std::uint8_t>(~row[i]);
            }
            continue;
        }
        for (std::uint32_t x = 0; x < p.width; ++x) {
            for (std::uint32_t s = 0; s < p.samples; ++s) {
                const bool invert = image.minIsWhite && s < colours;
                const std::uint64_t i = std::uint64_t{x} * p.samples + s;
                if (p.bits == 8) {
                    if (invert) row[i] = static_cast<std::uint8_t>(255 - row[i]);
                } else {
                    // Pixels holds the low byte first. libtiff expects native 16-bit values and
                    // swaps them itself when the file's byte order differs, so the value is
                    // assembled here and copied back in machine order.
                    std::uint16_t v = static_cast<std::uint16_t>(row[2 * i] | (row[2 * i + 1] << 8));
                    if (invert) v = static_cast<std::uint16_t>(65535 - v);
                    std::memcpy(row + 2 * i, &v, 2);
                }
            }
        }
    }
    return rows;
}

// 8-bit one-sample pixels packed at 2 or 4 bits, high bits first.
TiffImage Packed(const TiffImage& image) {
    TiffImage packed = image;
    const Pixels& p = image.pixels;
    const std::uint32_t bits = image.storedBits;
    Pixels& out = packed.pixels;
    // WriteOne later takes both the BitsPerSample tag and the row size from these pixels, so the
    // depth has to match the packed data.
    out.bits = bits;  // RowBytes below counts bits
    const std::uint64_t rowBytes = (std::uint64_t{p.width} * bits + 7) / 8;
    out.data.assign(rowBytes * p.height, 0);
    for (std::uint32_t y = 0; y < p.height; ++y) {
        for (std::uint32_t x = 0; x < p.width; ++x) {
            // Keeps the top bits: 200 at 4 bits becomes 12. The source is still the unpacked
            // original.
            const std::uint32_t v = p.Row(y)[x] >> (8 - bits);
            const std::uint64_t bit = std::uint64_t{x} * bits;
            // At 4 bits, pixel 0 is shifted left by 4 and pixel 1 by 0, so both share byte 0.
            out.data[y * rowBytes + (bit >> 3)] |= static_cast<std::uint8_t>(v << (8 - bits - (bit & 7)));
        }
    }
    // The packing is done, so the copy no longer asks for it.
    packed.storedBits = 0;
    return packed;
}

// Writes one image as one directory. The order matters: basic tags first, then codec tags, then
// the strip or tile layout, then the data, and finally the directory. On failure it returns false
// and leaves the file open for WriteTiff to close.
bool WriteOne(TIFF* tif, const TiffImage& original, std::string* error) {
    const TiffImage image = original.storedBits != 0 ? Packed(original) : original;
    const Pixels& p = image.pixels;
    const std::uint16_t compression = image.compression == TiffCompression::Lzw        ? COMPRESSION_LZW
                                      : image.compression == TiffCompression::Deflate  ? COMPRESSION_ADOBE_DEFLATE
                                      : image.compression == TiffCompression::PackBits ? COMPRESSION_PACKBITS
                                      : image.compression == TiffCompression::Jpeg     ? COMPRESSION_JPEG
                                                                                       : COMPRESSION_NONE;
    // The later assignments win: three or more samples override palette and MinIsWhite, CMYK
    // overrides RGB, and three-sample JPEG ends up as YCbCr.
    std::uint16_t photometric = PHOTOMETRIC_MINISBLACK;
    if (image.minIsWhite) photometric = PHOTOMETRIC_MINISWHITE;
    if (image.palette) photometric = PHOTOMETRIC_PALETTE;
    if (p.samples >= 3) photometric = PHOTOMETRIC_RGB;
    if (image.cmyk) photometric = PHOTOMETRIC_SEPARATED;
    if (image.compression == TiffCompression::Jpeg && p.samples == 3) photometric = PHOTOMETRIC_YCBCR;
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, p.width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, p.height);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, static_cast<std::uint16_t>(p.bits));
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, static_cast<std::uint16_t>(p.samples));
    // Selects the codec. The JPEG quality and colour mode below are tags of that codec and are
    // unknown to libtiff until this is set.
    TIFFSetField(tif, TIFFTAG_COMPRESSION, compression);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, photometric);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, image.separatePlanes ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
    if (image.cmyk) TIFFSetField(tif, TIFFTAG_INKSET, INKSET_CMYK);
    if (compression == COMPRESSION_JPEG) {
        TIFFSetField(tif, TIFFTAG_JPEGQUALITY, 95);
        // Lets the rows be passed as RGB; libtiff converts them to YCbCr while compressing.
        if (photometric == PHOTOMETRIC_YCBCR) TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    }
    if (image.alpha != Alpha::None) {
        const std::uint16_t type = image.alpha == Alpha::Associated     ? EXTRASAMPLE_ASSOCALPHA
                                   : image.alpha == Alpha::Unassociated ? EXTRASAMPLE_UNASSALPHA
                                                                        : EXTRASAMPLE_UNSPECIFIED;
        TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &type);
    }
    if (image.palette) {
        const std::size_t entries = std::size_t{1} << p.bits;
        std::vector<std::uint16_t> r(entries), g(entries), b(entries);
        for (std::size_t i = 0; i < entries; ++i) {
            std::uint8_t rgb[3];
            PaletteEntry(static_cast<std::uint32_t>(i), rgb);
            // TIFF colour maps are 16 bits wide. Multiplying by 257 repeats the byte, so 255
            // becomes 65535 and 128 becomes 32896.
            r[i] = static_cast<std::uint16_t>(rgb[0] * 257);
            g[i] = static_cast<std::uint16_t>(rgb[1] * 257);
            b[i] = static_cast<std::uint16_t>(rgb[2] * 257);
        }
        TIFFSetField(tif, TIFFTAG_COLORMAP, r.data(), g.data(), b.data());
    }
    if (image.orientation != 0) TIFFSetField(tif, TIFFTAG_ORIENTATION, image.orientation);
    // A density without a unit is still written if x is positive, with the unit tag set to none.
    if (image.density.unit != Unit::None || image.density.x > 0) {
        TIFFSetField(tif, TIFFTAG_XRESOLUTION, static_cast<float>(image.density.x));
        TIFFSetField(tif, TIFFTAG_YRESOLUTION, static_cast<float>(image.density.y));
        TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT,
                     image.density.unit == Unit::Centimetre ? RESUNIT_CENTIMETER
                     : image.density.unit == Unit::Inch     ? RESUNIT_INCH
                                                            : RESUNIT_NONE);
    }
    if (!image.icc.empty()) {
        TIFFSetField(tif, TIFFTAG_ICCPROFILE, static_cast<std::uint32_t>(image.icc.size()), image.icc.data());
    }
    const std::vector<std::uint8_t> rows = StorageRows(image);
    const std::uint64_t rowBytes = p.RowBytes();
    const std::uint32_t bytesPerSample = p.bits / 8;
    const std::uint16_t planes = image.separatePlanes ? static_cast<std::uint16_t>(p.samples) : 1;
    // One plane's samples of a row.
    auto planeRow = [&](std::uint32_t y, std::uint16_t plane, std::vector<std::uint8_t>* out) {
        const std::uint8_t* row = rows.data() + rowBytes * y;
        if (planes == 1) {
            out->assign(row, row + rowBytes);
            return;
        }
        out->assign(std::size_t{p.width} * bytesPerSample, 0);
        for (std::uint32_t x = 0; x < p.width; ++x) {
            std::memcpy(out->data() + std::size_t{x} * bytesPerSample,
                        row + (std::size_t{x} * p.samples + plane) * bytesPerSample, bytesPerSample);
        }
    };
    if (image.tiled) {
        const std::uint32_t t = image.tileSize;
        TIFFSetField(tif, TIFFTAG_TILEWIDTH, t);
        TIFFSetField(tif, TIFFTAG_TILELENGTH, t);
        // Depends on the tile dimensions set just above, and on depth, sample count and plane
        // layout. For 16 x 16 tiles of 16-bit grey it is 512 bytes, which makes 32 bytes per tile
        // row.
        const tmsize_t tileBytes = TIFFTileSize(tif);
        const std::uint64_t tileRow = tileBytes / t;
        std::vector<std::uint8_t> tile(static_cast<std::size_t>(tileBytes));
        std::vector<std::uint8_t> row;
        const std::uint32_t bitsPerPixel = p.bits * (planes == 1 ? p.samples : 1);
        for (std::uint16_t plane = 0; plane < planes; ++plane) {
            for (std::uint32_t ty = 0; ty < p.height; ty += t) {
                for (std::uint32_t tx = 0; tx < p.width; tx += t) {
                    // Tiles at the right and bottom edges reach past the image. Clearing the
                    // buffer keeps the previous tile's pixels out of that area.
                    std::fill(tile.begin(), tile.end(), 0);
                    for (std::uint32_t r = 0; r < t && ty + r < p.height; ++r) {
                        planeRow(ty + r, plane, &row);
                        for (std::uint32_t c = 0; c < t && tx + c < p.width; ++c) {
                            // Copying single bits lets one loop serve packed and whole-byte
                            // samples alike. For bilevel data in a tile starting at x 16, column 3
                            // is read from bit 19 (byte 2, mask 0x10) and goes to bit 3 (byte 0,
                            // mask 0x10).
                            for (std::uint32_t bit = 0; bit < bitsPerPixel; ++bit) {
                                const std::uint64_t from = std::uint64_t{tx + c} * bitsPerPixel + bit;
                                const std::uint64_t to = std::uint64_t{c} * bitsPerPixel + bit;
                                if (row[from >> 3] & (0x80 >> (from & 7))) {
                                    tile[tileRow * r + (to >> 3)] |= static_cast<std::uint8_t>(0x80 >> (to & 7));
                                }
                            }
                        }
                    }
                    if (TIFFWriteTile(tif, tile.data(), tx, ty, 0, plane) < 0) return Fail(error, "tile not written");
                }
            }
        }
    } else {
        // JPEG strips must hold whole blocks, and 16 rows fit the MCU height even with vertically
        // halved chroma. For the other codecs libtiff picks the size.
        const std::uint32_t rowsPerStrip = image.rowsPerStrip != 0
                                               ? image.rowsPerStrip
                                               : (compression == COMPRESSION_JPEG ? 16 : TIFFDefaultStripSize(tif, 0));
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rowsPerStrip);
        std::vector<std::uint8_t> row;
        // Planes are the outer loop, so the rows within each strip arrive in sequence, as the
        // compressing codecs need.
        for (std::uint16_t plane = 0; plane < planes; ++plane) {
            for (std::uint32_t y = 0; y < p.height; ++y) {
                planeRow(y, plane, &row);
                if (TIFFWriteScanline(tif, row.data(), y, plane) < 0) return Fail(error, "row not written");
            }
        }
    }
    // Finishes this image and leaves the handle ready for a new directory, which is how several
    // images end up in one file.
    if (!TIFFWriteDirectory(tif)) return Fail(error, "directory not written");
    return true;
}

}  // namespace

bool WriteTiff(const std::filesystem::path& path, const std::vector<TiffImage>& images, const TiffOptions& options,
               std::string* error) {
    // The error handler keeps a pointer to this string, so it must outlive the TIFF handle.
    std::string message;
    TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
    TIFFOpenOptionsSetErrorHandlerExtR(opts, KeepError, &message);
    TIFFOpenOptionsSetWarningHandlerExtR(opts, Quiet, nullptr);
    // Builds the libtiff mode: "wl" is a classic little-endian file and "wb8" a big-endian
    // BigTIFF.
    std::string mode = "w";
    mode += options.bigEndian ? "b" : "l";
    if (options.bigTiff) mode += "8";
    TIFF* tif = TIFFOpenExt(path.c_str(), mode.c_str(), opts);
    // The handle has its own copy of these settings, so they can be freed whether or not the open
    // succeeded.
    TIFFOpenOptionsFree(opts);
    if (tif == nullptr) return Fail(error, "cannot create " + path.string() + ": " + message);
    for (const TiffImage& image : images) {
        if (!WriteOne(tif, image, error)) {
            TIFFClose(tif);
            return false;
        }
    }
    // Closed before the message is checked, because closing flushes pending data and may itself
    // report an error.
    TIFFClose(tif);
    if (!message.empty()) return Fail(error, message);
    return true;
}

bool WriteTiff(const std::filesystem::path& path, const TiffImage& image, std::string* error) {
    return WriteTiff(path, std::vector<TiffImage>{image}, TiffOptions{}, error);
}

namespace {

// Low byte first, and it overwrites bytes at a given offset, so the vector must already be large
// enough.
void Put16(std::vector<std::uint8_t>& b, std::size_t at, std::uint16_t v) {
    b[at] = static_cast<std::uint8_t>(v);
    b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void Put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// A little-endian 8 x 8 grey TIFF: header, 64 pixel bytes at 8, one directory at
// 72 with the given strip offset and byte count and next-directory link.
std::vector<std::uint8_t> SmallTiff(std::uint32_t stripOffset, std::uint32_t stripBytes, std::uint32_t next) {
    const std::uint16_t entries = 8;
    // 72 + 2 + 96 + 4 = 174 bytes. The zero fill also supplies the unused halves of the short
    // values.
    std::vector<std::uint8_t> b(72 + 2 + 12 * entries + 4, 0);
    b[0] = 'I';
    b[1] = 'I';
    Put16(b, 2, 42);
    Put32(b, 4, 72);
    for (int i = 0; i < 64; ++i) b[8 + i] = static_cast<std::uint8_t>(i * 4);
    Put16(b, 72, entries);
    // Tag number and field type, in the ascending order TIFF requires. Type 3 is a 16-bit value
    // and type 4 a 32-bit one. The rows line up with the values array below.
    const std::uint16_t tags[entries][2] = {{256, 3}, {257, 3}, {258, 3}, {259, 3},
                                            {262, 3}, {273, 4}, {278, 3}, {279, 4}};
    const std::uint32_t values[entries] = {8, 8, 8, 1, 1, stripOffset, 8, stripBytes};
    for (int i = 0; i < entries; ++i) {
        // Each entry takes 12 bytes: tag, type, a count of 1 and the value at offset 8.
        const std::size_t e = 74 + 12 * i;
        Put16(b, e, tags[i][0]);
        Put16(b, e + 2, tags[i][1]);
        Put32(b, e + 4, 1);
        if (tags[i][1] == 3) {
            Put16(b, e + 8, static_cast<std::uint16_t>(values[i]));
        } else {
            Put32(b, e + 8, values[i]);
        }
    }
    // The link sits at 74 + 96 = 170, right behind the entries; 0 ends the chain.
    Put32(b, 74 + 12 * entries, next);
    return b;
}

}  // namespace

// The strip starts 24 bytes before the end of the file and claims far more.
std::vector<std::uint8_t> CraftedTiffStripPastEnd() { return SmallTiff(150, 100000, 0); }

// The strip is valid, but the next-directory link points back to 72, the directory itself, so
// following the chain never reaches an end.
std::vector<std::uint8_t> CraftedTiffDirectoryLoop() { return SmallTiff(8, 64, 72); }

}  // namespace imagefixtures
