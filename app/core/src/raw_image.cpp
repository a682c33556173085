/*
 * Turns a raw scan file into a 32-bit canvas in memory, shrunk by a whole-number factor.
 * ComputeRawGeometry picks the factor and the place of the image; LoadRawImageData then pulls
 * source lines from the engine in bands of that many lines and makes one output row from each
 * band. At factor 1 a line is copied, otherwise blocks of factor by factor pixels are averaged.
 * The depth switches pick a template once per band or line, so the pixel loops run with a constant
 * depth. Every way out of the load goes through driver.Terminate.
 */
#include "core/raw_image.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <limits>
#include <new>
#include <vector>

#include "core/engine_records.h"
#include "core/files.h"
#include "core/model_bridge.h"
#include "imaging/imaging.h"

namespace core {

namespace {

// The save module's raw lines carry 16-bit samples low byte first.
inline uint32_t Sample16(const uint8_t* p) { return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8); }

// Adds the three channel values of source pixel x of one raw line to sums.
template <uint32_t depth>
inline void AddPixel(const uint8_t* line, uint64_t x, uint64_t* sums) {
    switch (depth) {
        // Grey: one sum, copied to the other channels when the row is written.
        case 1:
            // The leftmost pixel sits in the top bit: pixel 10 is in byte 1 under the mask 0x80 >>
            // 2 = 0x20. A set bit counts as 255, so a mixed block averages to a grey.
            sums[0] += (line[x >> 3] & (0x80u >> (x & 7))) != 0 ? 255u : 0u;
            break;
        case 8:
            sums[0] += line[x];
            break;
        case 16:
            sums[0] += Sample16(line + 2 * x);
            break;
        case 24:
            sums[0] += line[3 * x];
            sums[1] += line[3 * x + 1];
            sums[2] += line[3 * x + 2];
            break;
        case 32:
            sums[0] += line[4 * x];
            sums[1] += line[4 * x + 1];
            sums[2] += line[4 * x + 2];
            break;
        case 48:
            sums[0] += Sample16(line + 6 * x);
            sums[1] += Sample16(line + 6 * x + 2);
            sums[2] += Sample16(line + 6 * x + 4);
            break;
        default:
            break;
    }
}

// Adds the f x f blocks of one band's lines to the sums of their output columns.
template <uint32_t depth>
void AddBand(const uint8_t* band, uint64_t lineBytes, uint64_t f, uint64_t columns, uint64_t* sums) {
    // The sums are only added to, so the caller clears them for each new band. x runs on from
    // column to column: with 10 pixels and f = 3 the three columns use pixels 0 to 8, and pixel 9
    // is left out.
    for (uint64_t line = 0; line < f; ++line) {
        const uint8_t* src = band + line * lineBytes;
        uint64_t x = 0;
        for (uint64_t c = 0; c < columns; ++c) {
            uint64_t* s = sums + c * 3;
            for (uint64_t end = x + f; x < end; ++x) AddPixel<depth>(src, x, s);
        }
    }
}

void AddBandAtDepth(uint32_t depth, const uint8_t* band, uint64_t lineBytes, uint64_t f, uint64_t columns,
                    uint64_t* sums) {
    switch (depth) {
        case 1:
            return AddBand<1>(band, lineBytes, f, columns, sums);
        case 8:
            return AddBand<8>(band, lineBytes, f, columns, sums);
        case 16:
            return AddBand<16>(band, lineBytes, f, columns, sums);
        case 24:
            return AddBand<24>(band, lineBytes, f, columns, sums);
        case 32:
            return AddBand<32>(band, lineBytes, f, columns, sums);
        case 48:
            return AddBand<48>(band, lineBytes, f, columns, sums);
        default:
            return;
    }
}

// One source line at full size as [255, a, b, c] pixels.
template <uint32_t depth>
void CopyLine(const uint8_t* line, uint64_t width, uint8_t* out) {
    for (uint64_t x = 0; x < width; ++x, out += 4) {
        out[0] = 255;
        if constexpr (depth == 24 || depth == 32) {
            const uint8_t* p = line + x * (depth / 8);
            out[1] = p[0];
            out[2] = p[1];
            out[3] = p[2];
        } else if constexpr (depth == 48) {
            const uint8_t* p = line + 6 * x;
            // Samples are low byte first, so the odd bytes are the high ones. This agrees with the
            // shift by 8 on the averaged path: bytes 12 34 make 0x3412, and both ways give 0x34.
            out[1] = p[1];
            out[2] = p[3];
            out[3] = p[5];
        } else {
            uint8_t g = 0;
            if constexpr (depth == 1) g = (line[x >> 3] & (0x80u >> (x & 7))) != 0 ? 255 : 0;
            if constexpr (depth == 8) g = line[x];
            if constexpr (depth == 16) g = line[2 * x + 1];
            out[1] = out[2] = out[3] = g;
        }
    }
}

void CopyLineAtDepth(uint32_t depth, const uint8_t* line, uint64_t width, uint8_t* out) {
    switch (depth) {
        case 1:
            return CopyLine<1>(line, width, out);
        case 8:
            return CopyLine<8>(line, width, out);
        case 16:
            return CopyLine<16>(line, width, out);
        case 24:
            return CopyLine<24>(line, width, out);
        case 32:
            return CopyLine<32>(line, width, out);
        case 48:
            return CopyLine<48>(line, width, out);
        default:
            std::memset(out, 0, width * 4);
            return;
    }
}

// Zeroes the canvas around the image: the rows above and below it and the
// columns beside it.
void ClearMargins(const RawGeometry& g, uint8_t* canvas) {
    // For an 80 x 60 image at (10, 20) on a 100 x 100 canvas this clears rows 0 to 19 and 80 to
    // 99, then 10 columns on each side. The image area stays uninitialised until LoadRawImageData
    // writes it.
    const uint64_t row = g.canvasWidth * 4;
    std::memset(canvas, 0, g.y0 * row);
    const uint64_t below = g.y0 + g.height;
    std::memset(canvas + below * row, 0, (g.canvasHeight - below) * row);
    const uint64_t right = (g.canvasWidth - g.x0 - g.width) * 4;
    if (g.x0 == 0 && right == 0) return;
    for (uint64_t r = g.y0; r < below; ++r) {
        uint8_t* p = canvas + r * row;
        std::memset(p, 0, g.x0 * 4);
        std::memset(p + (g.x0 + g.width) * 4, 0, right);
    }
}

// Rounds up, so 1000 by 300 gives 4. b must not be zero, which ComputeRawGeometry ensures by
// refusing values below 1.
uint64_t CeilDiv(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

}  // namespace

uint64_t RawLineBytes(uint32_t depth, uint64_t width) {
    switch (depth) {
        case 1:
            return (width + 7) / 8;
        case 8:
            return width;
        case 16:
            return 2 * width;
        case 24:
            return 3 * width;
        case 32:
            return 4 * width;
        case 48:
            return 6 * width;
        default:
            // Zero marks an unsupported depth; the loader then finds an empty band and fails
            // before it reads pixel data.
            return 0;
    }
}

std::optional<RawGeometry> ComputeRawGeometry(int mode, int value, uint32_t width, uint32_t height,
                                              uint32_t resolution) {
    // A value below 1 would divide by zero, a zero side gives no image.
    if (value < 1 || width == 0 || height == 0) return std::nullopt;
    const uint64_t v = static_cast<uint64_t>(value);
    RawGeometry g;
    switch (mode) {
        case kRawFitSquare:
        case kRawFitKeepImage:
            // Rounding up makes the image fit: 1000 x 700 into 300 gives max(4, 3) = 4 and so 250
            // x 175. Rounding down would leave 333 columns, and the unsigned v - g.width below
            // would wrap around. Small images get factor 1 and are not enlarged.
            g.factor = static_cast<uint32_t>(std::max(CeilDiv(width, v), CeilDiv(height, v)));
            break;
        case kRawResolution:
            // A resolution of 600 with value 200 gives 3. One below the value, or 0, would give 0
            // and is raised to 1, since the factor is a divisor.
            g.factor = std::max<uint32_t>(resolution / static_cast<uint32_t>(value), 1u);
            break;
        case kRawFactor:
            g.factor = static_cast<uint32_t>(value);
            break;
        default:
            return std::nullopt;
    }
    g.width = width / g.factor;
    g.height = height / g.factor;
    if (mode == kRawFitSquare) {
        g.canvasWidth = v;
        g.canvasHeight = v;
        // An odd remainder leaves its extra pixel on the right or at the bottom: (300 - 175) / 2
        // puts 62 rows above the image and 63 below.
        g.x0 = (v - g.width) / 2;
        g.y0 = (v - g.height) / 2;
    } else {
        g.canvasWidth = g.width;
        g.canvasHeight = g.height;
    }
    // Canvas sides are at most 2^31 and 2^32, so their product of 4 bytes a
    // pixel fits 64 bits.
    if (g.width == 0 || g.height == 0 || g.canvasWidth * g.canvasHeight * 4 < 3) return std::nullopt;
    return g;
}

// Returns null on failure and on cancel. On success the caller owns the canvas, and info, which is
// written only then, gives its sides.
std::unique_ptr<uint8_t[]> LoadRawImageData(DriverPort& driver, ui::Window* window, int uicid, const std::string& path,
                                            ImageInfo& info, int mode, int value, const ProgressCallback& progress) {
    ReportProgress(progress, 0);
    const auto engine = m_ScanEngine.Bound();
    bool readOpen = false;
    // A failure: the engine's error unless one is pending, then Terminate
    // shows it.
    auto fail = [&](uint32_t code) -> std::unique_ptr<uint8_t[]> {
        if (readOpen && engine) engine->SCM_StopGetRawDataL();
        // An error already pending is kept, so the first cause is the one shown. With code 0 and
        // nothing pending, the engine's own code is fetched.
        if (code != 0 && driver.PendingError() == 0) driver.SetPendingError(code);
        if (driver.PendingError() == 0 && engine) {
            unsigned engineCode = 0;
            engine->SCM_GetErrorMessageL(&engineCode);
            driver.SetPendingError(engineCode);
        }
        driver.Terminate(window, kEngineForRawLoad, uicid);
        return nullptr;
    };

    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return fail(kErrorRawFileMissing);
    driver.ClearCancel();
    if (!engine || !driver.Initialize(false, window, kEngineForRawLoad, uicid)) return fail(0);

    {
        XformRecord xform;
        if (!xform) return fail(0);
        m_UIControll.GetXFromInfo(uicid, xform.get(), 2);
        xform->SetXformType(xform->GetXformInputType(), kFormatRaw);
        if (engine->SCM_SetXformInfoL(xform.get()) == 0) return fail(0);
    }
    ImageRecord image(path, "", nullptr);
    if (!image) return fail(0);
    unsigned char flag = 0;
    if (engine->SCM_GetRawDataImageInfoL(image.get(), false, &flag) == 0) return fail(0);
    // From here on, fail has to stop the engine's raw read as well.
    readOpen = true;
    const SM_ImageProperty_Struct* property = image->RefImageProperty();
    const uint32_t depth = property->bitsPerSample * property->samplesPerPixel;
    const uint32_t width = property->width;
    const uint32_t height = property->height;
    const double xResolution = property->xResolution;
    // Converting a double outside the range of uint32_t is undefined, so only values from 1 to
    // below 2^32 are converted; the rest, NaN included, become 0.
    const uint32_t resolution = xResolution >= 1 && xResolution < 4294967296.0 ? static_cast<uint32_t>(xResolution) : 0;

    const std::optional<RawGeometry> g = ComputeRawGeometry(mode, value, width, height, resolution);
    if (!g) return fail(0);
    const uint64_t canvasBytes = g->canvasWidth * g->canvasHeight * 4;
    const uint64_t lineBytes = RawLineBytes(depth, width);
    // One band of f source lines; f <= height, so it fits 64 bits.
    const uint64_t bandBytes = lineBytes * g->factor;
    if (bandBytes <= 2) return fail(0);
    if (!imaging::FitsBudget(g->canvasHeight, g->canvasWidth * 4) || !imaging::FitsBudget(g->factor, lineBytes) ||
        bandBytes > std::numeric_limits<uint32_t>::max()) {
        return fail(kErrorNoMemory);
    }
    // Only a fitted square has canvas outside the image; that part is zeroed,
    // the rest is written once below.
    std::unique_ptr<uint8_t[]> canvas(new (std::nothrow) uint8_t[canvasBytes]);
    std::unique_ptr<uint8_t[]> band(new (std::nothrow) uint8_t[bandBytes]);
    const uint64_t f = g->factor;
    std::vector<uint64_t> sums;
    try {
        // At full size a line is copied, not summed.
        if (f > 1) sums.resize(g->width * 3);
    } catch (const std::bad_alloc&) {
        canvas.reset();
    }
    if (!canvas || !band) return fail(kErrorNoMemory);
    ClearMargins(*g, canvas.get());

    const uint64_t pixels = f * f;
    // Wide samples are averaged at 16 bits and only then cut to 8. With 8-bit values 10, 20, 30
    // and 41 at f = 2 the result is 101 / 4 = 25.
    const unsigned shift = depth == 16 || depth == 48 ? 8 : 0;
    const bool grey = depth == 1 || depth == 8 || depth == 16;
    bool ended = false;
    uint64_t r = 0;
    for (; r < g->height && !ended; ++r) {
        ReportProgress(progress, static_cast<uint32_t>(r * 10000 / g->height));
        if (driver.IsCancel()) {
            // A cancel sets no error of its own, unlike fail, but still stops the read before
            // Terminate.
            canvas.reset();
            engine->SCM_StopGetRawDataL();
            driver.Terminate(window, kEngineForRawLoad, uicid);
            return nullptr;
        }
        // One band, in as many reads as the engine needs.
        uint64_t got = 0;
        while (got < bandBytes && !ended) {
            unsigned delivered = 0;
            signed char last = 0;
            if (engine->SCM_GetRawDataL(band.get() + got, static_cast<unsigned>(bandBytes - got), &delivered, &last) ==
                0) {
                return fail(0);
            }
            // The clamp keeps got within the band, so bandBytes - got cannot wrap around.
            got += std::min<uint64_t>(delivered, bandBytes - got);
            if (last != 0) {
                // The end may come together with data. The current row is still finished before
                // the outer loop stops, so r then counts the rows written.
                ended = true;
                readOpen = false;
            } else if (delivered == 0) {
                return fail(0);  // no data and no end: the read would never finish
            }
        }
        // Lines the file did not have count as black.
        if (got < bandBytes) std::memset(band.get() + got, 0, bandBytes - got);
        uint8_t* out = canvas.get() + ((g->y0 + r) * g->canvasWidth + g->x0) * 4;
        if (f == 1) {
            CopyLineAtDepth(depth, band.get(), g->width, out);
            continue;
        }
        std::fill(sums.begin(), sums.end(), 0);
        AddBandAtDepth(depth, band.get(), lineBytes, f, g->width, sums.data());
        for (uint64_t c = 0; c < g->width; ++c, out += 4) {
            out[0] = 255;
            for (int k = 0; k < 3; ++k) {
                out[1 + k] = static_cast<uint8_t>((sums[c * 3 + (grey ? 0 : k)] / pixels) >> shift);
            }
        }
    }
    // Rows past an early end of the data stay black.
    const uint64_t rowBytes = g->canvasWidth * 4;
    std::memset(canvas.get() + (g->y0 + r) * rowBytes, 0, (g->height - r) * rowBytes);
    // Lines that do not fill a last band are not asked for: 10 lines at f = 3 leave one over, so
    // the read is still open and is stopped here.
    if (!ended && g->height * f < height) {
        engine->SCM_StopGetRawDataL();
    }
    readOpen = false;

    // 32-bit data is reported as 24, since the fourth byte of its pixels is not used.
    info.fileDepth = static_cast<int32_t>(depth == 32 ? 24 : depth);
    info.dataDepth = 32;
    info.width = static_cast<int32_t>(g->canvasWidth);
    info.height = static_cast<int32_t>(g->canvasHeight);
    // Shrinking lowers the resolution along with the size: 600 at factor 4 becomes 150.
    info.resolution = static_cast<int32_t>(resolution / g->factor);
    ReportProgress(progress, 10000);
    driver.Terminate(window, kEngineForRawLoad, uicid);
    return canvas;
}

}  // namespace core
