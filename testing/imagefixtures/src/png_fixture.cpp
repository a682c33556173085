// PNG fixtures through libpng, and crafted PNG bytes.
#include <png.h>
#include <zlib.h>

#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>

#include "imagefixtures/fixtures.h"

namespace imagefixtures {

namespace {

// Writes a PngImage through libpng, or assembles a PNG by hand when libpng would not produce the
// wanted bytes. WritePng converts the pixels to the stored depth, prepares palette, transparency,
// density and row pointers, and hands them over as a PngSettings; WritePngC makes the libpng
// calls. An error jumps from PngFail to the setjmp there and drops the library's text, so the
// caller gets a general message. CraftedPngHuge builds its file from Chunk and Put32 instead.
extern "C" void PngFail(png_structp png, png_const_charp) { png_longjmp(png, 1); }
extern "C" void PngQuiet(png_structp, png_const_charp) {}

// Plain values and borrowed pointers into WritePng's locals, which must outlive the call. Keeping
// C++ objects out of WritePngC means the error jump skips no destructors.
struct PngSettings {
    png_uint_32 width, height;
    int depth, colourType, interlace;
    int swap;
    png_colorp palette;
    int paletteCount;
    png_bytep trnsAlpha;
    int trnsCount;
    png_color_16p trnsColour;
    int phys;
    png_uint_32 physX, physY;
    const unsigned char* icc;
    png_uint_32 iccLength;
    png_bytepp rows;
};

// Returns 0 on failure and leaves the file open either way; closing it is up to the caller.
int WritePngC(std::FILE* file, const PngSettings* s) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, PngFail, PngQuiet);
    if (png == nullptr) return 0;
    png_infop info = png_create_info_struct(png);
    // The null test comes first, so the jump target is set only when both structures exist. They
    // do not change after setjmp, so their values can be relied on after a jump.
    if (info == nullptr || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return 0;
    }
    png_init_io(png, file);
    // Comes before the other setters, since libpng checks palette and profile against the colour
    // type given here.
    png_set_IHDR(png, info, s->width, s->height, s->depth, s->colourType, s->interlace, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    if (s->palette != nullptr) png_set_PLTE(png, info, s->palette, s->paletteCount);
    if (s->trnsAlpha != nullptr || s->trnsColour != nullptr) {
        png_set_tRNS(png, info, s->trnsAlpha, s->trnsCount, s->trnsColour);
    }
    if (s->phys) png_set_pHYs(png, info, s->physX, s->physY, PNG_RESOLUTION_METER);
    if (s->icc != nullptr) png_set_iCCP(png, info, "fixture", PNG_COMPRESSION_TYPE_BASE, s->icc, s->iccLength);
    // Writes the header chunks collected in info; the image data can only follow them.
    png_write_info(png, info);
    // PNG stores 16-bit samples high byte first, while Pixels holds them low byte first: 34 12 in
    // memory becomes 12 34 in the file.
    if (s->swap) png_set_swap(png);
    // Handles the Adam7 passes itself, so interlaced images need no loop here.
    png_write_image(png, s->rows);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return 1;
}

}  // namespace

bool WritePng(const std::filesystem::path& path, const PngImage& image, std::string* error) {
    const Pixels& p = image.pixels;
    PngSettings s{};
    s.width = p.width;
    s.height = p.height;
    s.interlace = image.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE;
    // A bitDepth of 0 means the depth of the pixels themselves.
    const int depth = static_cast<int>(image.bitDepth != 0 ? image.bitDepth : p.bits);
    std::vector<std::uint8_t> data = p.data;
    std::uint64_t rowBytes = p.RowBytes();
    std::vector<png_color> palette;
    std::vector<png_byte> trnsAlpha;
    png_color_16 trnsColour{};
    if (image.palette || depth < 8) {
        // One-sample 8-bit pixels packed at the stored depth (most significant first).
        const int bits = image.palette ? static_cast<int>(image.paletteBits) : depth;
        // Rounded up to whole bytes: 9 pixels at 2 bits are 18 bits, so 3 bytes.
        const std::uint64_t packed = (std::uint64_t{p.width} * bits + 7) / 8;
        std::vector<std::uint8_t> out(packed * p.height, 0);
        if (p.bits == 1) {
            out = data;  // 1 bit stays as it is: a set bit is white
        } else {
            for (std::uint32_t y = 0; y < p.height; ++y) {
                for (std::uint32_t x = 0; x < p.width; ++x) {
                    std::uint32_t v = data[std::size_t{y} * rowBytes + x];
                    // Grey values are scaled by keeping their top bits, so 200 at 4 bits becomes
                    // 12. Palette indices are taken as they are and must already fit.
                    if (!image.palette) v >>= (8 - bits);
                    const std::uint64_t bit = std::uint64_t{x} * bits;
                    // At 2 bits, pixel 5 starts at bit 10, which is byte 1 with a left shift of 8
                    // - 2 - 2 = 4. The OR relies on the buffer starting as zeros.
                    out[y * packed + (bit >> 3)] |= static_cast<std::uint8_t>(v << (8 - bits - (bit & 7)));
                }
            }
        }
        data = std::move(out);
        // The row pointers built further down step by this width, so it must change together with
        // data.
        rowBytes = packed;
        s.depth = bits;
    } else {
        s.depth = depth;
    }
    if (image.palette) {
        s.colourType = PNG_COLOR_TYPE_PALETTE;
        const int entries = 1 << image.paletteBits;
        palette.resize(entries);
        for (int i = 0; i < entries; ++i) {
            std::uint8_t rgb[3];
            PaletteEntry(static_cast<std::uint32_t>(i), rgb);
            palette[i] = png_color{rgb[0], rgb[1], rgb[2]};
        }
        s.palette = palette.data();
        s.paletteCount = entries;
        if (image.transparentColour) {
            // Entry 0 is fully transparent and entry 1 about half. PNG treats entries without a
            // tRNS value as opaque.
            trnsAlpha = {0, 128};
            s.trnsAlpha = trnsAlpha.data();
            s.trnsCount = 2;
        }
    } else {
        s.colourType = p.samples == 1   ? PNG_COLOR_TYPE_GRAY
                       : p.samples == 2 ? PNG_COLOR_TYPE_GRAY_ALPHA
                       : p.samples == 3 ? PNG_COLOR_TYPE_RGB
                                        : PNG_COLOR_TYPE_RGB_ALPHA;
        if (image.transparentColour) {
            // The first pixel's value as the stored depth holds it.
            auto sample = [&](std::uint32_t index) -> png_uint_16 {
                if (s.depth == 16) return static_cast<png_uint_16>(p.data[2 * index] | (p.data[2 * index + 1] << 8));
                if (s.depth == 8) return p.data[index];
                if (p.bits == 1) return (p.data[0] & 0x80) ? 1 : 0;
                return static_cast<png_uint_16>(p.data[0] >> (8 - s.depth));
            };
            if (p.samples == 1) {
                trnsColour.gray = sample(0);
            } else {
                trnsColour.red = sample(0);
                trnsColour.green = sample(1);
                trnsColour.blue = sample(2);
            }
            s.trnsColour = &trnsColour;
        }
    }
    s.swap = s.depth == 16;
    if (image.density.unit != Unit::None) {
        // pHYs counts pixels per metre: 300 per inch gives 300 / 0.0254, rounded to 11811, and 100
        // per centimetre gives 10000.
        const double factor = image.density.unit == Unit::Inch ? 1 / 0.0254 : 100.0;
        s.phys = 1;
        s.physX = static_cast<png_uint_32>(std::lround(image.density.x * factor));
        s.physY = static_cast<png_uint_32>(std::lround(image.density.y * factor));
    }
    if (!image.icc.empty()) {
        s.icc = image.icc.data();
        s.iccLength = static_cast<png_uint_32>(image.icc.size());
    }
    std::vector<png_bytep> rows(p.height);
    // These point into data, which must not be resized or replaced after this.
    for (std::uint32_t y = 0; y < p.height; ++y) rows[y] = data.data() + rowBytes * y;
    s.rows = rows.data();
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        if (error != nullptr) *error = "cannot create " + path.string();
        return false;
    }
    const int ok = WritePngC(file, &s);
    std::fclose(file);
    if (!ok && error != nullptr) *error = "libpng failed";
    return ok != 0;
}

namespace {

void Put32(std::vector<std::uint8_t>& b, std::uint32_t v) {
    for (int i = 3; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// The length field counts the data alone, while the CRC covers the type and the data. That is why
// start is taken after the length has been appended. An empty chunk is therefore 12 bytes long.
void Chunk(std::vector<std::uint8_t>& b, const char* type, const std::vector<std::uint8_t>& data) {
    Put32(b, static_cast<std::uint32_t>(data.size()));
    const std::size_t start = b.size();
    b.insert(b.end(), type, type + 4);
    b.insert(b.end(), data.begin(), data.end());
    const uLong crc = crc32(0, b.data() + start, static_cast<uInt>(b.size() - start));
    Put32(b, static_cast<std::uint32_t>(crc));
}

}  // namespace

std::vector<std::uint8_t> CraftedPngHuge(std::uint32_t width, std::uint32_t height) {
    std::vector<std::uint8_t> b = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    std::vector<std::uint8_t> header;
    Put32(header, width);
    Put32(header, height);
    // The last three bytes are the compression, filter and interlace methods, which bring the
    // header to its required 13 bytes.
    header.insert(header.end(), {8, 2, 0, 0, 0});  // 8-bit RGB
    Chunk(b, "IHDR", header);
    // Four bytes of data, whatever size the header claims. Chunk computes correct CRCs, so a
    // reader is not stopped by a checksum before it looks at the dimensions.
    Chunk(b, "IDAT", {0x78, 0x9C, 0x03, 0x00});
    Chunk(b, "IEND", {});
    return b;
}

}  // namespace imagefixtures
