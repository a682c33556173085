/*
 * Draws simulated scan pages, packs their rows into output formats and reads back the stamp at the
 * page centre. PageRenderer turns its spec into a list of pixel rectangles once, in the
 * constructor; renderRGB then paints a requested band of rows from that list. convertRows repacks
 * such RGB rows into the layout that rowBytes measures. The stamp writer and reader share the cell
 * size, bit order and check formula, so these must change together. The page writer factory is
 * separate global state behind its own mutex.
 */
#include "imagecapture/sim/page.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstring>
#include <mutex>

namespace imagecapture::sim {

namespace {

// ---- Block font: 5 x 7, row bits with the leftmost column in bit 4 ----------------

struct Glyph {
    char c;
    std::array<std::uint8_t, 7> rows;
};

constexpr Glyph kFont[] = {
    {'A', {0x0E, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}}, {'B', {0x1E, 0x11, 0x11, 0x1E, 0x11, 0x11, 0x1E}},
    {'C', {0x0E, 0x11, 0x10, 0x10, 0x10, 0x11, 0x0E}}, {'D', {0x1E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x1E}},
    {'E', {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x1F}}, {'F', {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x10}},
    {'G', {0x0E, 0x11, 0x10, 0x17, 0x11, 0x11, 0x0F}}, {'H', {0x11, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}},
    {'I', {0x0E, 0x04, 0x04, 0x04, 0x04, 0x04, 0x0E}}, {'J', {0x07, 0x02, 0x02, 0x02, 0x02, 0x12, 0x0C}},
    {'K', {0x11, 0x12, 0x14, 0x18, 0x14, 0x12, 0x11}}, {'L', {0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x1F}},
    {'M', {0x11, 0x1B, 0x15, 0x15, 0x11, 0x11, 0x11}}, {'N', {0x11, 0x11, 0x19, 0x15, 0x13, 0x11, 0x11}},
    {'O', {0x0E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}}, {'P', {0x1E, 0x11, 0x11, 0x1E, 0x10, 0x10, 0x10}},
    {'Q', {0x0E, 0x11, 0x11, 0x11, 0x15, 0x12, 0x0D}}, {'R', {0x1E, 0x11, 0x11, 0x1E, 0x14, 0x12, 0x11}},
    {'S', {0x0F, 0x10, 0x10, 0x0E, 0x01, 0x01, 0x1E}}, {'T', {0x1F, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04}},
    {'U', {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}}, {'V', {0x11, 0x11, 0x11, 0x11, 0x11, 0x0A, 0x04}},
    {'W', {0x11, 0x11, 0x11, 0x15, 0x15, 0x15, 0x0A}}, {'X', {0x11, 0x11, 0x0A, 0x04, 0x0A, 0x11, 0x11}},
    {'Y', {0x11, 0x11, 0x11, 0x0A, 0x04, 0x04, 0x04}}, {'Z', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x10, 0x1F}},
    {'0', {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}}, {'1', {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E}},
    {'2', {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}}, {'3', {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E}},
    {'4', {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}}, {'5', {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E}},
    {'6', {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}}, {'7', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08}},
    {'8', {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}}, {'9', {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C}},
    {'-', {0x00, 0x00, 0x00, 0x1F, 0x00, 0x00, 0x00}}, {'.', {0x00, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x0C}},
    {'_', {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x1F}}, {'/', {0x01, 0x01, 0x02, 0x04, 0x08, 0x10, 0x10}},
};

const Glyph* glyphFor(char c) {
    // Folding to upper case lets the table do without small letters. The cast matters because
    // toupper is undefined for negative char values.
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const auto& g : kFont) {
        if (g.c == c) return &g;
    }
    return nullptr;
}

struct Colour {
    std::uint8_t r, g, b;
};
constexpr Colour kBlack{0, 0, 0};
constexpr Colour kWhite{255, 255, 255};
constexpr Colour kTextGrey{70, 70, 70};

// A filled rectangle [x0, x1) x [y0, y1); `photo` > 0 draws a gradient photo.
struct Shape {
    // Signed, and not limited to the page: long text may run past the right edge, and renderRGB
    // clips it.
    std::int64_t x0, y0, x1, y1;
    Colour colour;
    int photo = 0;
};

// A stamp of 7 cells is 1.4 inches wide. At 300 dpi a cell is 60 pixels and the stamp 420.
constexpr double kCell = 0.2;  // stamp cell, inches
constexpr int kStampCells = 7;

// The modulus keeps the result within six bits. Page 2, sheet 1, back gives 2 + 3 + 7 + 11 = 23.
int checkOf(int page, int sheet, int side) { return (page + 3 * sheet + 7 * side + 11) % 64; }

// The 5 x 5 inner cells: corners mark the turn, the rest carry 21 bits.
std::array<std::array<bool, 5>, 5> stampInner(const StampValue& v) {
    std::array<std::array<bool, 5>, 5> cells{};
    // Clamped to the 8 and 6 bits available, so page 300 is stamped as 255. The check must use the
    // clamped numbers, or the reader would reject the stamp.
    const int page = std::clamp(v.page, 0, 255), sheet = std::clamp(v.sheet, 0, 63), side = v.back ? 1 : 0;
    std::vector<bool> bits;
    for (int i = 7; i >= 0; --i) bits.push_back(((page >> i) & 1) != 0);
    for (int i = 5; i >= 0; --i) bits.push_back(((sheet >> i) & 1) != 0);
    bits.push_back(side != 0);
    const int check = checkOf(page, sheet, side);
    for (int i = 5; i >= 0; --i) bits.push_back(((check >> i) & 1) != 0);
    // The 25 cells less 4 corners leave 21, which equals 8 + 6 + 1 + 6 bits, so k stays within the
    // vector.
    std::size_t k = 0;
    for (int r = 0; r < 5; ++r) {
        for (int c = 0; c < 5; ++c) {
            const bool corner = (r == 0 || r == 4) && (c == 0 || c == 4);
            if (corner) {
                // Just the top-left corner is dark, and this asymmetry tells the reader which way
                // up the page is.
                cells[r][c] = (r == 0 && c == 0);
            } else {
                cells[r][c] = bits[k++];
            }
        }
    }
    return cells;
}

}  // namespace

// ---- Renderer -----------------------------------------------------------------

struct PageRenderer::Impl {
    PageSpec spec;
    std::vector<Shape> shapes;  // drawn in order: later shapes cover earlier ones

    std::int64_t px(double inches) const { return std::llround(inches * spec.dpi); }

    void rect(double x, double y, double w, double h, Colour c, int photo = 0) {
        // Rounds the edges and not the width, so rectangles that share an edge in inches also meet
        // in pixels. At 300 dpi, x 0.3 with width 0.08 covers pixels 90 to 113.
        shapes.push_back(Shape{px(x), px(y), px(x + w), px(y + h), c, photo});
    }

    void text(double x, double y, double dot, const std::string& s) {
        double cx = x;
        for (char ch : s) {
            if (const Glyph* g = glyphFor(ch)) {
                for (int r = 0; r < 7; ++r) {
                    // Runs of set bits become one rectangle.
                    int c = 0;
                    while (c < 5) {
                        // A row of 0x1B, binary 11011, yields two rectangles: columns 0 to 1 and 3
                        // to 4.
                        if (((g->rows[r] >> (4 - c)) & 1) == 0) {
                            ++c;
                            continue;
                        }
                        int end = c;
                        while (end < 5 && ((g->rows[r] >> (4 - end)) & 1) != 0) ++end;
                        rect(cx + c * dot, y + r * dot, (end - c) * dot, dot, kBlack);
                        c = end;
                    }
                }
            }
            // Five columns plus one blank. The step is taken for characters without a glyph too,
            // so a space becomes a gap.
            cx += 6 * dot;
        }
    }

    void stamp() {
        const double cellPx = kCell * spec.dpi;
        const double size = kStampCells * cellPx;
        // The stamp needs a white margin one cell wide on each side, 1.8 inches in all. A smaller
        // page gets no stamp.
        if (size + 2 * cellPx > spec.width || size + 2 * cellPx > spec.height) return;
        const double ox = spec.width / 2.0 - size / 2.0, oy = spec.height / 2.0 - size / 2.0;
        auto cellRect = [&](int r, int c, Colour col) {
            shapes.push_back(Shape{std::llround(ox + c * cellPx), std::llround(oy + r * cellPx),
                                   std::llround(ox + (c + 1) * cellPx), std::llround(oy + (r + 1) * cellPx), col});
        };
        // The white square hides the text lines already drawn beneath it, so it must be pushed
        // after them and before the cells.
        shapes.push_back(Shape{std::llround(ox - cellPx), std::llround(oy - cellPx), std::llround(ox + size + cellPx),
                               std::llround(oy + size + cellPx), kWhite});
        const auto inner = stampInner(StampValue{spec.page, spec.sheet, spec.back});
        for (int r = 0; r < kStampCells; ++r) {
            for (int c = 0; c < kStampCells; ++c) {
                const bool ring = r == 0 || c == 0 || r == kStampCells - 1 || c == kStampCells - 1;
                // Testing the ring first also keeps the inner indices within 0..4.
                if (ring || inner[r - 1][c - 1]) cellRect(r, c, kBlack);
            }
        }
    }

    void build() {
        const double w = spec.width / spec.dpi, h = spec.height / spec.dpi;
        // The two photo variants return early and carry no stamp. Other variant names get the
        // document page.
        if (spec.variant == "photo") {
            rect(1.0, 1.0, w - 2.0, h - 2.5, kBlack, 1);
            return;
        }
        if (spec.variant == "photos3") {
            rect(0.5, 0.75, w / 2 - 0.75, h / 2 - 1.25, kBlack, 2);
            rect(w / 2 + 0.25, 0.75, w / 2 - 0.75, h / 2 - 1.25, kBlack, 3);
            rect(0.75, h / 2 + 0.25, w - 1.5, h / 2 - 1.0, kBlack, 4);
            return;
        }
        // The "F" mark: a stem, a top bar and a shorter middle bar.
        rect(0.3, 0.3, 0.08, 0.6, kBlack);
        rect(0.3, 0.3, 0.4, 0.08, kBlack);
        rect(0.3, 0.55, 0.25, 0.08, kBlack);
        const double dot = 0.03;
        text(1.0, 0.3, dot, "SIMULATED SCANNER");
        text(1.0, 0.6, dot, spec.deviceName);
        text(1.0, 0.9, dot,
             "SHEET " + std::to_string(spec.sheet) + (spec.back ? " BACK" : " FRONT") + " PAGE " +
                 std::to_string(spec.page));
        const double barW = (w - 1.5) / 3;
        rect(0.75, 1.4, barW, 0.3, Colour{255, 0, 0});
        rect(0.75 + barW, 1.4, barW, 0.3, Colour{0, 255, 0});
        // The last bar takes what is left of the width, so rounding in barW does not move its
        // right edge.
        rect(0.75 + 2 * barW, 1.4, w - 1.5 - 2 * barW, 0.3, Colour{0, 0, 255});
        int line = 0;
        // The lines stop half an inch above the bottom edge. An 11-inch page gets 34 of them, at y
        // from 2.0 to 10.25.
        for (double y = 2.0; y + 0.08 < h - 0.5; y += 0.25, ++line) {
            const double len = (w - 1.5) * (0.55 + 0.45 * ((line * 37) % 10) / 9.0);
            rect(0.75, y, len, 0.08, kTextGrey);
        }
        stamp();
    }
};

PageRenderer::PageRenderer(const PageSpec& spec) : impl_(std::make_unique<Impl>()) {
    impl_->spec = spec;
    // Must precede build(), which divides by dpi. spec() returns the corrected value.
    if (impl_->spec.dpi <= 0) impl_->spec.dpi = 300;
    impl_->build();
}

PageRenderer::~PageRenderer() = default;

const PageSpec& PageRenderer::spec() const { return impl_->spec; }

// The buffer must hold width * 3 * count bytes. Gradients depend on the absolute row, so a page
// rendered in several bands matches one rendered in a single call.
void PageRenderer::renderRGB(std::uint32_t y0, std::uint32_t count, std::uint8_t* out) const {
    const auto& s = impl_->spec;
    const std::int64_t width = s.width;
    const std::size_t stride = static_cast<std::size_t>(width) * 3;
    std::memset(out, 255, stride * count);
    std::vector<const Shape*> band;
    for (const auto& sh : impl_->shapes) {
        // Filters once per band and keeps the list order, on which the covering of earlier shapes
        // depends. The pointers stay valid because shapes does not change after construction.
        if (sh.y1 > static_cast<std::int64_t>(y0) && sh.y0 < static_cast<std::int64_t>(y0) + count) band.push_back(&sh);
    }
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::int64_t y = static_cast<std::int64_t>(y0) + i;
        std::uint8_t* row = out + stride * i;
        for (const Shape* sh : band) {
            if (y < sh->y0 || y >= sh->y1) continue;
            const std::int64_t x0 = std::max<std::int64_t>(sh->x0, 0), x1 = std::min(sh->x1, width);
            if (x0 >= x1) continue;
            if (sh->photo == 0) {
                for (std::int64_t x = x0; x < x1; ++x) {
                    row[3 * x] = sh->colour.r;
                    row[3 * x + 1] = sh->colour.g;
                    row[3 * x + 2] = sh->colour.b;
                }
                continue;
            }
            // A smooth photo in mid-tones (40..215), different for each photo.
            const std::int64_t w = std::max<std::int64_t>(sh->x1 - sh->x0, 1),
                               h = std::max<std::int64_t>(sh->y1 - sh->y0, 1);
            const int k = sh->photo;
            // Measured from the shape's own edge and not the clipped one, so clipping does not
            // shift the gradient. Row 50 of 100 gives 40 + 87 = 127.
            const int gy = static_cast<int>(40 + 175 * (y - sh->y0) / h);
            for (std::int64_t x = x0; x < x1; ++x) {
                const int gx = static_cast<int>(40 + 175 * (x - sh->x0) / w);
                const int gd = static_cast<int>(40 + 175 * ((x - sh->x0) + (y - sh->y0)) / (w + h));
                const int a = k % 2 == 0 ? gx : gy, b = k % 3 == 0 ? gd : gx;
                row[3 * x] = static_cast<std::uint8_t>(a);
                row[3 * x + 1] = static_cast<std::uint8_t>(b);
                row[3 * x + 2] = static_cast<std::uint8_t>(k % 2 == 0 ? gd : gy);
            }
        }
    }
}

// ---- Stamp ---------------------------------------------------------------------

std::string stampText(const StampValue& v) { return std::to_string(v.sheet) + (v.back ? "B" : "F"); }

// Expects the whole page at the given dpi, since the stamp is looked for at the exact centre. Rows
// must be packed at one byte per pixel with no padding. Anything that does not decode returns
// nullopt.
std::optional<StampValue> readStamp(const GreyImage& image, double dpi) {
    if (dpi <= 0 || image.width == 0 || image.height == 0 ||
        image.pixels.size() < static_cast<std::size_t>(image.width) * image.height) {
        return std::nullopt;
    }
    const double cell = kCell * dpi;
    const double size = kStampCells * cell;
    // Below three pixels per cell, about 15 dpi, the sampled half of a cell would be too small to
    // judge.
    if (size > image.width || size > image.height || cell < 3) return std::nullopt;
    const double ox = image.width / 2.0 - size / 2.0, oy = image.height / 2.0 - size / 2.0;
    // Physical cell darkness, sampled over the middle half of each cell.
    bool dark[kStampCells][kStampCells];
    for (int r = 0; r < kStampCells; ++r) {
        for (int c = 0; c < kStampCells; ++c) {
            // Skipping the outer quarters tolerates rounding and blur at cell borders. In a
            // 2550-pixel-wide image at 300 dpi the first column starts at 1065 and is sampled from
            // 1080 to 1109.
            const auto x0 = static_cast<std::int64_t>(ox + (c + 0.25) * cell),
                       x1 = static_cast<std::int64_t>(ox + (c + 0.75) * cell);
            const auto y0 = static_cast<std::int64_t>(oy + (r + 0.25) * cell),
                       y1 = static_cast<std::int64_t>(oy + (r + 0.75) * cell);
            std::uint64_t sum = 0, n = 0;
            for (std::int64_t y = std::max<std::int64_t>(y0, 0); y < std::min<std::int64_t>(y1, image.height); ++y) {
                for (std::int64_t x = std::max<std::int64_t>(x0, 0); x < std::min<std::int64_t>(x1, image.width); ++x) {
                    sum += image.pixels[static_cast<std::size_t>(y) * image.width + x];
                    ++n;
                }
            }
            // Dark means an average below 128, written as a product to avoid division. A cell with
            // no samples counts as light.
            dark[r][c] = n > 0 && sum < 128 * n;
        }
    }
    for (int r = 0; r < kStampCells; ++r) {
        for (int c = 0; c < kStampCells; ++c) {
            const bool ring = r == 0 || c == 0 || r == kStampCells - 1 || c == kStampCells - 1;
            // The ring looks the same in each turn, so one test before the loop suffices.
            if (ring && !dark[r][c]) return std::nullopt;
        }
    }
    constexpr int L = kStampCells - 1;
    for (int turn = 0; turn < 4; ++turn) {
        // Logical cell (r, c) as seen after `turn` clockwise quarter turns.
        auto at = [&](int r, int c) {
            // Maps upright coordinates to the image. With one clockwise turn, cell (1, 1) is read
            // from dark[1][5], the top right, where the marked corner has moved.
            switch (turn) {
                case 0:
                    return dark[r][c];
                case 1:
                    return dark[c][L - r];
                case 2:
                    return dark[L - r][L - c];
                default:
                    return dark[L - c][r];
            }
        };
        // Needs the marked corner dark and the other three light, so at most one turn gets past
        // this line.
        if (!at(1, 1) || at(1, 5) || at(5, 1) || at(5, 5)) continue;
        std::vector<int> bits;
        for (int r = 1; r <= 5; ++r) {
            for (int c = 1; c <= 5; ++c) {
                const bool corner = (r == 1 || r == 5) && (c == 1 || c == 5);
                // Row by row without the corners, the same order in which stampInner placed the
                // bits.
                if (!corner) bits.push_back(at(r, c) ? 1 : 0);
            }
        }
        // Reads n bits, highest first: 1, 0, 1 gives 5. The offsets 0, 8, 14 and 15 follow from
        // the field widths.
        auto take = [&](std::size_t from, int n) {
            int v = 0;
            for (int i = 0; i < n; ++i) v = (v << 1) | bits[from + i];
            return v;
        };
        const int page = take(0, 8), sheet = take(8, 6), side = take(14, 1), check = take(15, 6);
        if (check != checkOf(page, sheet, side)) continue;
        return StampValue{page, sheet, side != 0};
    }
    return std::nullopt;
}

// ---- Formats and writers ----------------------------------------------------------

std::size_t rowBytes(const PageFormat& f) {
    // Widened to 64 bits before multiplying, then rounded up to whole bytes: 2550 one-bit pixels
    // need 319 bytes.
    const std::uint64_t bits = static_cast<std::uint64_t>(f.width) * f.channels * f.bitsPerSample;
    return static_cast<std::size_t>((bits + 7) / 8);
}

void convertRows(const PageFormat& f, const std::uint8_t* rgb, std::uint32_t count, std::uint8_t* out) {
    const std::size_t outStride = rowBytes(f);
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint8_t* src = rgb + static_cast<std::size_t>(f.width) * 3 * i;
        std::uint8_t* dst = out + outStride * i;
        auto grey = [&](std::uint32_t x) {
            // The weights add up to 256, so white stays 255. Pure red gives (77 * 255 + 128) >> 8
            // = 77.
            return static_cast<std::uint8_t>((77 * src[3 * x] + 150 * src[3 * x + 1] + 29 * src[3 * x + 2] + 128) >> 8);
        };
        if (f.channels == 3 && f.bitsPerSample == 8) {
            std::memcpy(dst, src, static_cast<std::size_t>(f.width) * 3);
        } else if (f.channels == 3 && f.bitsPerSample == 16) {
            // Repeating the byte multiplies it by 257, which maps 255 to 65535 and reads the same
            // in either byte order.
            for (std::uint32_t x = 0; x < f.width * 3; ++x) dst[2 * x] = dst[2 * x + 1] = src[x];
        } else if (f.bitsPerSample == 8) {
            for (std::uint32_t x = 0; x < f.width; ++x) dst[x] = grey(x);
        } else if (f.bitsPerSample == 16) {
            for (std::uint32_t x = 0; x < f.width; ++x) dst[2 * x] = dst[2 * x + 1] = grey(x);
        } else {
            // Only light pixels set a bit below, so the row must start at zero. This also clears
            // the padding bits at its end.
            std::memset(dst, 0, outStride);
            for (std::uint32_t x = 0; x < f.width; ++x) {
                // The leftmost pixel is the highest bit: x = 10 sets 0x20 in byte 1.
                if (grey(x) >= 128) dst[x >> 3] = static_cast<std::uint8_t>(dst[x >> 3] | (0x80 >> (x & 7)));
            }
        }
    }
}

PageWriter::~PageWriter() = default;

std::unique_ptr<PageWriter> makeImagingPageWriter(const std::filesystem::path& path, const PageFormat& format,
                                                  foundation::Error* error);

namespace {
std::mutex g_factoryMutex;
PageWriterFactory& factory() {
    // Allocated once and never freed, so it stays usable while other static objects are destroyed.
    // Callers hold g_factoryMutex.
    static PageWriterFactory* f = new PageWriterFactory();
    return *f;
}
}  // namespace

// An empty factory brings back the default, makeImagingPageWriter.
void setPageWriterFactory(PageWriterFactory f) {
    std::lock_guard<std::mutex> lock(g_factoryMutex);
    factory() = std::move(f);
}

std::unique_ptr<PageWriter> makePageWriter(const std::filesystem::path& path, const PageFormat& format,
                                           foundation::Error* error) {
    PageWriterFactory f;
    {
        std::lock_guard<std::mutex> lock(g_factoryMutex);
        // Copied so that the call below runs without the lock; a factory can then call
        // setPageWriterFactory without deadlock.
        f = factory();
    }
    if (!f) return makeImagingPageWriter(path, format, error);
    return f(path, format, error);
}

// Builds a 50-byte Exif block: a six-byte prefix, then a little-endian TIFF structure. Offsets
// inside it count from the "II" mark, not from the start of the vector.
std::vector<std::uint8_t> customRenderedExif(int value) {
    std::vector<std::uint8_t> b;
    b.reserve(64);
    for (std::uint8_t c : {'E', 'x', 'i', 'f', '\0', '\0', 'I', 'I'}) b.push_back(c);
    auto u16 = [&](unsigned v) {
        b.push_back(static_cast<std::uint8_t>(v & 0xFF));
        b.push_back(static_cast<std::uint8_t>(v >> 8));
    };
    auto u32 = [&](unsigned v) {
        u16(v & 0xFFFF);
        u16(v >> 16);
    };
    u16(42);
    u32(8);  // IFD0
    u16(1);  // one entry: the Exif IFD pointer
    u16(0x8769);
    u16(4);  // LONG
    u32(1);
    // 26 = 8 bytes of header + 2 of entry count + 12 of entry + 4 of next-IFD offset.
    u32(26);  // Exif IFD right after IFD0
    u32(0);   // no next IFD
    u16(1);   // one entry: CustomRendered
    u16(0xA401);
    u16(3);  // SHORT
    u32(1);
    // A SHORT fills the first half of the four-byte value field and zeros fill the rest. The low
    // 16 bits of value are kept.
    u16(static_cast<unsigned>(value));
    u16(0);
    u32(0);
    return b;
}

}  // namespace imagecapture::sim
