#include "core/image_join.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <memory>
#include <new>

#include "core/engine_records.h"
#include "core/file_ops.h"
#include "core/files.h"
#include "core/model_bridge.h"
#include "core/raw_image.h"
#include "imaging/imaging.h"

namespace core {

namespace {

struct Channels {
    uint16_t c[3];
};

// A piece prepared for the row loop.
struct Placed {
    const MergePiece* piece = nullptr;
    double invDet = 0;
    double scale = 0;  // r / 600
    int64_t extentW = 0;
    int64_t extentH = 0;
    uint64_t rowBytes = 0;
    double U = 0;
    double V = 0;
};

inline uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

Channels PixelOf(const MergePiece& piece, uint64_t rowBytes, int64_t u, int64_t v) {
    const uint8_t* row = piece.pixels + static_cast<uint64_t>(v) * rowBytes;
    const uint64_t x = static_cast<uint64_t>(u);
    switch (piece.info.dataDepth) {
        case 32: {
            const uint8_t* p = row + 4 * x;
            return {{static_cast<uint16_t>(p[1] * 256), static_cast<uint16_t>(p[2] * 256),
                     static_cast<uint16_t>(p[3] * 256)}};
        }
        case 24: {
            const uint8_t* p = row + 3 * x;
            return {{static_cast<uint16_t>(p[0] * 256), static_cast<uint16_t>(p[1] * 256),
                     static_cast<uint16_t>(p[2] * 256)}};
        }
        case 8: {
            const uint16_t g = static_cast<uint16_t>(row[x] * 256);
            return {{g, g, g}};
        }
        case 16: {
            const uint16_t g = Le16(row + 2 * x);
            return {{g, g, g}};
        }
        case 48: {
            const uint8_t* p = row + 6 * x;
            return {{Le16(p), Le16(p + 2), Le16(p + 4)}};
        }
        case 1: {
            const uint16_t g = (row[x >> 3] & (0x80u >> (x & 7))) != 0 ? 0xFE01 : 0;
            return {{g, g, g}};
        }
        default:
            return {{0xFFFF, 0xFFFF, 0xFFFF}};
    }
}

struct OutputLayout {
    uint32_t bits = 8;
    uint32_t samples = 3;
};

OutputLayout LayoutForDepth(int depth) {
    switch (depth) {
        case 1:
            return {1, 1};
        case 8:
            return {8, 1};
        case 16:
            return {16, 1};
        case 32:
            return {8, 4};
        case 48:
            return {16, 3};
        default:
            return {8, 3};
    }
}

void PutPixel(const OutputLayout& layout, uint8_t* line, uint64_t x, const Channels& px) {
    if (layout.bits == 1) {
        if (px.c[1] != 0) line[x >> 3] |= static_cast<uint8_t>(0x80u >> (x & 7));
        return;
    }
    if (layout.bits == 8 && layout.samples == 1) {
        line[x] = static_cast<uint8_t>(px.c[1] >> 8);
    } else if (layout.bits == 16 && layout.samples == 1) {
        line[2 * x] = static_cast<uint8_t>(px.c[1] & 0xFF);
        line[2 * x + 1] = static_cast<uint8_t>(px.c[1] >> 8);
    } else if (layout.bits == 8) {
        uint8_t* p = line + x * layout.samples;
        for (int k = 0; k < 3; ++k) p[k] = static_cast<uint8_t>(px.c[k] >> 8);
        if (layout.samples == 4) p[3] = 255;
    } else {
        uint8_t* p = line + 6 * x;
        for (int k = 0; k < 3; ++k) {
            p[2 * k] = static_cast<uint8_t>(px.c[k] & 0xFF);
            p[2 * k + 1] = static_cast<uint8_t>(px.c[k] >> 8);
        }
    }
}

// Truncates toward zero into an int64 only when the value is inside (-1, limit).
inline bool InsideTrunc(double value, int64_t limit, int64_t* out) {
    if (!(value > -1.0 && value < static_cast<double>(limit))) return false;
    *out = static_cast<int64_t>(value);
    return true;
}

std::string WithoutExtension(const std::string& name) {
    const std::filesystem::path p(name);
    return (p.parent_path() / p.stem()).string();
}

}  // namespace

MergeResult ExecuteImageMerge(DriverPort& driver, ui::Window* window, int uicid, const std::vector<MergePiece>& pieces,
                              const MergeCrop& crop, const std::string& name, const ProgressCallback& progress,
                              const PollBounds& bounds) {
    ReportProgress(progress, 0);
    const auto engine = m_ScanEngine.Bound();
    bool imageCreated = false;
    auto fail = [&]() {
        if (imageCreated && engine) CancelAndDrain(*engine, bounds);
        if (driver.PendingError() == 0 && engine) {
            unsigned code = 0;
            engine->SCM_GetErrorMessageL(&code);
            driver.SetPendingError(code);
        }
        const bool reported = driver.PendingError() != 0;
        driver.Terminate(window, kEngineForMerge, uicid);
        return reported ? MergeResult::Reported : MergeResult::Failed;
    };

    int resolution = 75;
    int depth = 0;
    for (const MergePiece& p : pieces) {
        resolution = std::max(resolution, p.info.resolution);
        depth = std::max(depth, p.info.fileDepth);
    }
    const OutputLayout layout = LayoutForDepth(depth);
    const double R = resolution;
    const double w = crop.width * R / 600.0;
    const double h = crop.height * R / 600.0;
    const double x0 = std::trunc(crop.x * R / 600.0);
    const double y0 = std::trunc(crop.y * R / 600.0);
    const bool sizeOk = w >= 1 && h >= 1 && w < 4294967296.0 && h < 4294967296.0 && std::isfinite(x0) &&
                        std::isfinite(y0);
    const uint64_t W = sizeOk ? static_cast<uint64_t>(w) : 0;
    const uint64_t H = sizeOk ? static_cast<uint64_t>(h) : 0;

    if (!engine || !driver.Initialize(false, window, kEngineForMerge, uicid)) return fail();

    std::string outputPath;
    {
        XformRecord xform;
        if (!xform) return fail();
        m_UIControll.GetXFromInfo(uicid, xform.get(), 1);
        const unsigned type = xform->GetXformOutputType();
        outputPath = WithoutExtension(name) + GetExtension(static_cast<int>(type)).value_or("");
        xform->SetXformType(kFormatRaw, type);
        if (engine->SCM_SetXformInfoL(xform.get()) == 0 || engine->SCM_StartXformL() == 0) return fail();
    }

    // The line: W samples at the output layout; fewer than 24 bits is no image.
    const uint64_t lineBits = layout.bits == 1 ? W + 7 : W * layout.samples * layout.bits;
    const uint64_t lineBytes = lineBits / 8;
    if (!sizeOk || lineBits < 24 || !imaging::FitsBudget(1, lineBytes) ||
        lineBytes > std::numeric_limits<uint32_t>::max()) {
        return fail();
    }
    SM_ImageProperty_Struct property{};
    property.width = static_cast<uint32_t>(W);
    property.height = static_cast<uint32_t>(H);
    property.bitsPerSample = layout.bits;
    property.samplesPerPixel = layout.samples;
    property.xResolution = property.yResolution = R;
    {
        ImageRecord image("", outputPath, &property);
        if (!image || engine->SCM_CreateImageInstanceL(image.get()) == 0) return fail();
        imageCreated = true;
    }
    std::unique_ptr<uint8_t[]> line(new (std::nothrow) uint8_t[lineBytes]);
    if (!line) {
        driver.SetPendingError(kErrorNoMemory);
        return fail();
    }

    std::vector<Placed> placed;
    for (const MergePiece& p : pieces) {
        const double det = p.m[0] * p.m[4] - p.m[1] * p.m[3];
        // A piece that maps to a line or a point covers nothing.
        if (!(std::fabs(det) >= 1e-9) || p.pixels == nullptr || p.info.width <= 0 || p.info.height <= 0) continue;
        Placed q;
        q.piece = &p;
        q.invDet = 1.0 / det;
        q.scale = p.info.resolution / 600.0;
        const auto [minX, maxX] = std::minmax({p.cornerX[0], p.cornerX[1], p.cornerX[2]});
        const auto [minY, maxY] = std::minmax({p.cornerY[0], p.cornerY[1], p.cornerY[2]});
        const double ew = (maxX - minX) * q.scale;
        const double eh = (maxY - minY) * q.scale;
        // The extent from the corners never reaches past the loaded pixels.
        q.extentW = std::min<int64_t>(std::isfinite(ew) && ew > 0 ? static_cast<int64_t>(std::min(ew, 4e9)) : 0,
                                      p.info.width);
        q.extentH = std::min<int64_t>(std::isfinite(eh) && eh > 0 ? static_cast<int64_t>(std::min(eh, 4e9)) : 0,
                                      p.info.height);
        q.rowBytes = (static_cast<uint64_t>(p.info.width) * static_cast<uint64_t>(std::max(p.info.dataDepth, 0)) + 7) / 8;
        placed.push_back(q);
    }

    for (uint64_t y = 0; y < H; ++y) {
        std::fill(line.get(), line.get() + lineBytes, 0);
        const double Y = static_cast<double>(y) + 0.5 + y0;
        const double X = x0 + 0.5;
        for (Placed& q : placed) {
            const double* m = q.piece->m;
            q.U = m[4] * X - m[1] * Y + (m[1] * m[5] - m[4] * m[2]) * q.scale;
            q.V = m[0] * Y - m[3] * X + (m[2] * m[3] - m[0] * m[5]) * q.scale;
        }
        for (uint64_t x = 0; x < W; ++x) {
            Channels px{{0xFFFF, 0xFFFF, 0xFFFF}};
            bool covered = false;
            int32_t best = 0;
            for (Placed& q : placed) {
                int64_t u = 0;
                int64_t v = 0;
                if (InsideTrunc(q.U * q.invDet, q.extentW, &u) && InsideTrunc(q.V * q.invDet, q.extentH, &v) &&
                    (!covered || q.piece->order >= best)) {
                    px = PixelOf(*q.piece, q.rowBytes, u, v);
                    covered = true;
                    best = q.piece->order;
                }
                q.U += q.piece->m[4];
                q.V -= q.piece->m[3];
            }
            PutPixel(layout, line.get(), x, px);
        }
        if (engine->SCM_XferRawDataL(static_cast<unsigned>(y), 1, lineBytes, lineBytes, line.get()) == 0) return fail();
    }

    {
        OptionRecord option(4750, driver.MergeAutoImageProcess());
        if (!option || engine->SCM_ReleaseImageInstanceL(option.get()) == 0) return fail();
    }
    engine->SCM_EndXformL();
    uint32_t saveCode = 0;
    switch (PollUntilDone(*engine, bounds, &saveCode)) {
        case PollResult::Done:
            break;
        case PollResult::Failed:
            imageCreated = false;  // the run has ended
            if (driver.PendingError() == 0) driver.SetPendingError(saveCode);
            return fail();
        case PollResult::TimedOut:
            imageCreated = false;  // cancelled already
            if (driver.PendingError() == 0) driver.SetPendingError(kErrorJoinFailed);
            return fail();
    }
    // The engine's run may have ended with its own error.
    {
        unsigned code = 0;
        engine->SCM_GetErrorMessageL(&code);
        std::error_code ec;
        if (code != 0 || !std::filesystem::is_regular_file(outputPath, ec)) {
            imageCreated = false;
            return fail();
        }
    }

    const std::shared_ptr<FileOperations> ops = FileOps();
    for (const MergePiece& p : pieces) {
        if (!p.path.empty() && p.path != outputPath) ops->Remove(p.path);
    }
    driver.AddStitchOutput(outputPath);
    driver.Terminate(window, kEngineForMerge, uicid);
    return MergeResult::Joined;
}

uint32_t ExecuteImageStitch(DriverPort& driver, int uicid, const std::vector<MergePiece>& pieces, const MergeCrop& crop,
                            const std::string& name, const ProgressCallback& progress, const PollBounds& bounds,
                            bool* shown) {
    if (shown) *shown = false;
    ReportProgress(progress, 0);
    std::vector<MergePiece> copies = pieces;
    std::vector<std::unique_ptr<uint8_t[]>> loaded;
    for (MergePiece& copy : copies) {
        std::unique_ptr<uint8_t[]> raw =
            LoadRawImageData(driver, nullptr, uicid, copy.path, copy.info, kRawFactor, 1, nullptr);
        if (!raw) return kErrorPieceNotLoaded;
        copy.pixels = raw.get();
        loaded.push_back(std::move(raw));
    }
    switch (ExecuteImageMerge(driver, nullptr, uicid, copies, crop, name, progress, bounds)) {
        case MergeResult::Joined:
            return 0;
        case MergeResult::Reported:
            if (shown) *shown = true;
            return 0;
        case MergeResult::Failed:
            break;
    }
    return kErrorJoinFailed;
}

}  // namespace core
