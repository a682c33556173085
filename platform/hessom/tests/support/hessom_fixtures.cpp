/*
 * Makes synthetic pages in memory, turns them into JPEG files, and reads finished PDFs back as
 * pixels, image bytes, skew angles or mark positions. Page makers draw on an 8-bit grey Pix and
 * pass it through StoreGrey, which writes the engine's colour, grey or 1-bit rows. Encoding and
 * PDF reading run cjpeg, pdftoppm and pdfimages through Tool, with paths passed through Quote, so
 * those programs must be installed. Scratch files take their names from the given path, so two
 * calls on the same file must not overlap.
 */
#include "hessom_fixtures.h"

#include <gtest/gtest.h>
#include <leptonica/allheaders.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>

namespace fs = std::filesystem;

namespace hessom::test {

// Standard error is merged into the output, so a failed command's message is in r.out. The pipe is
// drained before pclose, as a child blocked on a full pipe would never exit. A command ended by a
// signal gives status -1.
ToolResult Tool(const std::string& command) {
    ToolResult r;
    FILE* p = ::popen((command + " 2>&1").c_str(), "r");
    if (p == nullptr) return r;
    std::array<char, 4096> buf{};
    std::size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
    const int status = ::pclose(p);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

std::string Quote(const fs::path& p) {
    std::string out = "'";
    // A single quote cannot be escaped inside single quotes, so the string is closed, an escaped
    // quote added and the string reopened: it's becomes 'it'\''s'.
    for (char c : p.string()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string ReadAll(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void WriteAll(const fs::path& p, const std::string& bytes) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

namespace {

// Copies an 8-bit grey Pix into a page of the type (black where the Pix is dark).
void StoreGrey(Pix* grey, PATIMG& page) {
    for (int y = 0; y < page.height; ++y) {
        // Leptonica rows are counted in 32-bit words and their bytes are ordered within each word,
        // hence the words-per-line stride and GET_DATA_BYTE instead of a plain byte index.
        const l_uint32* line = pixGetData(grey) + std::size_t(pixGetWpl(grey)) * y;
        unsigned char* row = page.buffer + std::size_t{page.bytesPerLine} * y;
        for (int x = 0; x < page.width; ++x) {
            const unsigned v = GET_DATA_BYTE(line, x);
            if (page.type == PATIMG_TYPE_COLOR) {
                row[3 * x] = row[3 * x + 1] = row[3 * x + 2] = static_cast<unsigned char>(v);
            } else if (page.type == PATIMG_TYPE_GRAY) {
                row[x] = static_cast<unsigned char>(v);
            } else if (v < 128) {
                // Bits run from the high end and a set bit is black: x = 10 sets 0x20 in byte 1.
                // Bits are only ever set, so the row must be zero beforehand.
                row[x / 8] |= static_cast<unsigned char>(0x80 >> (x % 8));
            }
        }
    }
}

}  // namespace

OwnedImage TextPage(std::int32_t type, int width, int height, int dpi, const std::vector<std::string>& lines) {
    OwnedImage page;
    EXPECT_EQ(page.Allocate(width, height, type, dpi, dpi), 0);
    // Drawn at 300 dpi in the built-in font, then scaled to the page's resolution.
    L_BMF* font = bmfCreate(nullptr, 10);
    // The canvas has the page's physical size at 300 dpi: 4800 pixels at 1200 dpi become 1200, so
    // text keeps its printed size at any resolution.
    const int baseW = width * 300 / dpi, baseH = height * 300 / dpi;
    PixPtr base(pixCreate(baseW, baseH, 8));
    pixSetAllArbitrary(base.get(), 255);
    int y = 2 * font->lineheight;
    for (const std::string& line : lines) {
        pixSetTextline(base.get(), font, line.c_str(), 0x00000000, baseW / 10, y, nullptr, nullptr);
        y += font->lineheight * 3 / 2;
    }
    bmfDestroy(&font);
    // At 300 dpi the clone only adds a reference, which lets both owners release the Pix and
    // avoids resampling.
    PixPtr grey(dpi == 300 ? pixClone(base.get()) : pixScaleToSize(base.get(), width, height));
    // White is 0 for 1-bit pages and 0xFF for the others; the fill also covers any row padding.
    std::memset(page.image.buffer, type == PATIMG_TYPE_BW ? 0 : 0xFF, std::size_t{page.image.bytesPerLine} * height);
    StoreGrey(grey.get(), page.image);
    return page;
}

// Blackens a square near the top left, which MarkQuadrant reports as 0 on an upright page. On 1200
// x 1500 pixels it is 120 wide and starts at (60, 75). The rest of the page is left as it was, and
// the square is clipped on tiny pages.
void DrawMark(PATIMG& page) {
    const int side = std::max(8, std::min(page.width, page.height) / 10);
    const int x0 = page.width / 20, y0 = page.height / 20;
    for (int y = y0; y < y0 + side && y < page.height; ++y) {
        unsigned char* row = page.buffer + std::size_t{page.bytesPerLine} * y;
        for (int x = x0; x < x0 + side && x < page.width; ++x) {
            if (page.type == PATIMG_TYPE_COLOR) {
                row[3 * x] = row[3 * x + 1] = row[3 * x + 2] = 0;
            } else if (page.type == PATIMG_TYPE_GRAY) {
                row[x] = 0;
            } else {
                row[x / 8] |= static_cast<unsigned char>(0x80 >> (x % 8));
            }
        }
    }
}

OwnedImage NoisePage(std::int32_t type, int width, int height, int dpi) {
    OwnedImage page;
    EXPECT_EQ(page.Allocate(width, height, type, dpi, dpi), 0);
    // The fixed seed gives the same pixels on every run.
    std::mt19937 rng(7);
    PixPtr grey(pixCreate(width, height, 8));
    for (int y = 0; y < height; ++y) {
        l_uint32* line = pixGetData(grey.get()) + std::size_t(pixGetWpl(grey.get())) * y;
        for (int x = 0; x < width; ++x) SET_DATA_BYTE(line, x, rng() % 256);
    }
    // Averages each pixel over a 13 x 13 window, turning hard per-pixel noise into soft variation.
    PixPtr soft(pixBlockconv(grey.get(), 6, 6));
    StoreGrey(soft.get(), page.image);
    return page;
}

OwnedImage Skewed(const PATIMG& page, double degrees) {
    OwnedImage out;
    // The angle is given in degrees but handed on in radians; the source page is not modified.
    EXPECT_EQ(CorrectImage(page, 0, degrees * 3.14159265358979323846 / 180.0, &out), 0);
    return out;
}

void WriteJpeg(const PATIMG& page, const fs::path& path, const JpegOptions& options) {
    // A failed assertion returns from this function only, so the calling test carries on.
    ASSERT_NE(page.type, PATIMG_TYPE_BW);
    const bool colour = page.type == PATIMG_TYPE_COLOR;
    std::string pnm = std::string(colour ? "P6\n" : "P5\n") + std::to_string(page.width) + " " +
                      std::to_string(page.height) + "\n255\n";
    // PNM wants R, G, B without row padding, while the page holds B, G, R rows of bytesPerLine
    // bytes, so samples are swapped and copied only up to the width.
    for (int y = 0; y < page.height; ++y) {
        const unsigned char* row = page.buffer + std::size_t{page.bytesPerLine} * y;
        for (int x = 0; x < page.width; ++x) {
            if (colour) {
                pnm += static_cast<char>(row[3 * x + 2]);
                pnm += static_cast<char>(row[3 * x + 1]);
                pnm += static_cast<char>(row[3 * x]);
            } else {
                pnm += static_cast<char>(row[x]);
            }
        }
    }
    const fs::path in = path.string() + ".pnm";
    WriteAll(in, pnm);
    const ToolResult r =
        Tool("cjpeg -quality " + std::to_string(options.quality) + (options.progressive ? " -progressive" : "") +
             " -outfile " + Quote(path) + " " + Quote(in));
    fs::remove(in);
    ASSERT_EQ(r.status, 0) << r.out;
    // cjpeg writes a JFIF segment first; set its density.
    std::string jpeg = ReadAll(path);
    ASSERT_GT(jpeg.size(), 20u);
    // The identifier starts at 6, after the start marker, segment marker and length. That puts the
    // unit at 13, X density at 14 and Y at 16, both big-endian: 300 is stored as 0x01, 0x2C. The
    // explicit length 5 keeps the closing zero in the comparison.
    ASSERT_EQ(jpeg.compare(6, 5, std::string("JFIF\0", 5)), 0);
    jpeg[13] = static_cast<char>(options.units);
    jpeg[14] = static_cast<char>(options.xDensity >> 8);
    jpeg[15] = static_cast<char>(options.xDensity & 0xFF);
    jpeg[16] = static_cast<char>(options.yDensity >> 8);
    jpeg[17] = static_cast<char>(options.yDensity & 0xFF);
    WriteAll(path, jpeg);
}

PixPtr Render(const fs::path& pdf, int dpi, bool colour, const std::string& password, int page) {
    const fs::path base = pdf.string() + ".render";
    const std::string pw = password.empty() ? "" : " -upw " + Quote(password);
    const std::string pages = " -f " + std::to_string(page) + " -l " + std::to_string(page);
    // With -singlefile no page number is added to the output name, so the name to read is known in
    // advance.
    const ToolResult r = Tool("pdftoppm -r " + std::to_string(dpi) + (colour ? "" : " -gray") + pages + " -singlefile" +
                              pw + " " + Quote(pdf) + " " + Quote(base));
    if (r.status != 0) return nullptr;
    const fs::path image = base.string() + (colour ? ".ppm" : ".pgm");
    PixPtr pix(pixRead(image.c_str()));
    fs::remove(image);
    return pix;
}

std::string FirstImageStream(const fs::path& pdf) {
    const fs::path folder = pdf.string() + ".images";
    // Removes leftovers of an earlier run, which could otherwise be taken for this document's
    // image.
    fs::remove_all(folder);
    fs::create_directories(folder);
    std::string bytes;
    // With -j a JPEG stream is written out byte for byte, so callers can compare it with the
    // source file. The extension depends on the encoding, so only the "i-000." prefix is matched.
    // A failed run or a page without images gives an empty string.
    if (Tool("pdfimages -j -f 1 -l 1 " + Quote(pdf) + " " + Quote(folder / "i")).status == 0) {
        for (const auto& e : fs::directory_iterator(folder)) {
            if (e.path().filename().string().rfind("i-000.", 0) == 0) bytes = ReadAll(e.path());
        }
    }
    fs::remove_all(folder);
    return bytes;
}

double RenderedSkewDegrees(const fs::path& pdf) {
    PixPtr grey = Render(pdf, 150, false);
    // A failed render gives an angle far outside the tolerances of the tests, so it cannot pass
    // for a straight page.
    if (!grey) return 99.0;
    return DetectSkew(grey.get()) * 180.0 / 3.14159265358979323846;
}

int MarkQuadrant(const fs::path& pdf, const std::string& password, int page) {
    PixPtr pix = Render(pdf, 20, false, password, page);
    if (!pix) return -1;
    const int w = pixGetWidth(pix.get()), h = pixGetHeight(pix.get());
    std::array<double, 4> ink{};
    for (int y = 0; y < h; ++y) {
        const l_uint32* line = pixGetData(pix.get()) + std::size_t(pixGetWpl(pix.get())) * y;
        // Sums darkness per quadrant, numbered 0 top left, 1 top right, 2 bottom left, 3 bottom
        // right. The middle row and column of an odd size count as bottom and right.
        for (int x = 0; x < w; ++x) ink[(y >= h / 2) * 2 + (x >= w / 2)] += 255 - GET_DATA_BYTE(line, x);
    }
    const auto best = std::max_element(ink.begin(), ink.end());
    // A blank page has no ink anywhere and gives -1, as a failed render does; on a tie the lowest
    // quadrant wins.
    return *best > 0 ? static_cast<int>(best - ink.begin()) : -1;
}

}  // namespace hessom::test
