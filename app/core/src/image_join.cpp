#include "core/image_join.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <new>

#include "core/engine_records.h"
#include "core/file_ops.h"
#include "core/files.h"
#include "core/model_bridge.h"
#include "core/raw_image.h"
#include "imaging/decoder.h"
#include "imaging/imaging.h"

namespace core {

namespace {

struct Channels {
    uint16_t c[3];
};

inline uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// Pixel x of a row at a piece's data depth as three 16-bit channels. Depth 32
// is a loaded piece's [255, a, b, c].
template <int Depth>
inline Channels PixelAt(const uint8_t* row, uint64_t x) {
    if constexpr (Depth == 32) {
        const uint8_t* p = row + 4 * x;
        return {
            {static_cast<uint16_t>(p[1] * 256), static_cast<uint16_t>(p[2] * 256), static_cast<uint16_t>(p[3] * 256)}};
    } else if constexpr (Depth == 24) {
        const uint8_t* p = row + 3 * x;
        return {
            {static_cast<uint16_t>(p[0] * 256), static_cast<uint16_t>(p[1] * 256), static_cast<uint16_t>(p[2] * 256)}};
    } else if constexpr (Depth == 8) {
        const uint16_t g = static_cast<uint16_t>(row[x] * 256);
        return {{g, g, g}};
    } else if constexpr (Depth == 16) {
        const uint16_t g = Le16(row + 2 * x);
        return {{g, g, g}};
    } else if constexpr (Depth == 48) {
        const uint8_t* p = row + 6 * x;
        return {{Le16(p), Le16(p + 2), Le16(p + 4)}};
    } else {
        const uint16_t g = (row[x >> 3] & (0x80u >> (x & 7))) != 0 ? 0xFE01 : 0;
        return {{g, g, g}};
    }
}

// Writes pixel x of an output line. Out is the output's bits a pixel: 1, 8
// and 16 take channel 2; 24 and 48 all three; 32 all three and 255.
template <int Out>
inline void PutAt(uint8_t* line, uint64_t x, const Channels& px) {
    if constexpr (Out == 1) {
        const auto bit = static_cast<uint8_t>(0x80u >> (x & 7));
        if (px.c[1] != 0) {
            line[x >> 3] |= bit;
        } else {
            line[x >> 3] &= static_cast<uint8_t>(~bit);
        }
    } else if constexpr (Out == 8) {
        line[x] = static_cast<uint8_t>(px.c[1] >> 8);
    } else if constexpr (Out == 16) {
        line[2 * x] = static_cast<uint8_t>(px.c[1] & 0xFF);
        line[2 * x + 1] = static_cast<uint8_t>(px.c[1] >> 8);
    } else if constexpr (Out == 24 || Out == 32) {
        uint8_t* p = line + x * (Out / 8);
        for (int k = 0; k < 3; ++k) p[k] = static_cast<uint8_t>(px.c[k] >> 8);
        if constexpr (Out == 32) p[3] = 255;
    } else {
        uint8_t* p = line + 6 * x;
        for (int k = 0; k < 3; ++k) {
            p[2 * k] = static_cast<uint8_t>(px.c[k] & 0xFF);
            p[2 * k + 1] = static_cast<uint8_t>(px.c[k] >> 8);
        }
    }
}

struct OutputLayout {
    uint32_t bits = 8;
    uint32_t samples = 3;
    int depth() const { return static_cast<int>(bits * samples); }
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

// The rows of one piece the composition reads. A loaded piece has them all;
// a streamed one reads its file top to bottom into a ring that holds the rows
// the output still needs, so a piece placed upright keeps a few rows and one
// turned a quarter keeps them all.
class PieceRows {
  public:
    PieceRows(const uint8_t* pixels, uint64_t rowBytes) : pixels_(pixels), rowBytes_(rowBytes) {}
    PieceRows(std::unique_ptr<imaging::Decoder> decoder, uint64_t rowBytes, uint64_t capacity, uint8_t* ring)
        : rowBytes_(rowBytes), decoder_(std::move(decoder)), capacity_(capacity), ring_(ring) {}

    // Makes every row up to last readable; false when the file fails.
    bool Through(int64_t last) {
        if (!decoder_) return true;
        while (next_ <= last) {
            const uint64_t slot = static_cast<uint64_t>(next_) % capacity_;
            const uint64_t count = std::min<uint64_t>(static_cast<uint64_t>(last - next_ + 1), capacity_ - slot);
            if (!decoder_->ReadRows(ring_ + slot * rowBytes_, static_cast<uint32_t>(count))) return false;
            next_ += static_cast<int64_t>(count);
        }
        return true;
    }
    const uint8_t* Row(int64_t v) const {
        const uint64_t row = static_cast<uint64_t>(v);
        return decoder_ ? ring_ + (row % capacity_) * rowBytes_ : pixels_ + row * rowBytes_;
    }

  private:
    const uint8_t* pixels_ = nullptr;
    uint64_t rowBytes_ = 0;
    std::unique_ptr<imaging::Decoder> decoder_;
    uint64_t capacity_ = 1;
    uint8_t* ring_ = nullptr;
    int64_t next_ = 0;  // the next row the file gives
};

// A piece prepared for the row loop. Output pixel (x, y) of a row shows the
// piece's pixel u = trunc((U0 + x dU) / det), v = trunc((V0 + x dV) / det),
// where U0 and V0 follow the row. The piece's own resolution r against the
// output's R scales its pixels; its translation is in 1/600 inch.
struct Placed {
    const MergePiece* piece = nullptr;
    size_t index = 0;
    int depth = 0;  // its rows' bits a pixel
    double invDet = 0;
    double k = 0;  // r / R
    double s = 0;  // r / 600
    double dU = 0;
    double dV = 0;
    int64_t extentW = 0;
    int64_t extentH = 0;
    uint64_t rowBytes = 0;
    std::unique_ptr<PieceRows> rows;
    std::vector<uint8_t> ring;

    double RowU(double X, double Y) const {
        const double* m = piece->m;
        return (m[4] * X - m[1] * Y) * k + (m[1] * m[5] - m[4] * m[2]) * s;
    }
    double RowV(double X, double Y) const {
        const double* m = piece->m;
        return (m[0] * Y - m[3] * X) * k + (m[2] * m[3] - m[0] * m[5]) * s;
    }
};

// The pixel of a piece coordinate when it is inside [0, limit). (Truncating
// values in (-1, 0) to pixel 0 would show a piece's first column and row one
// pixel beyond its edge.)
inline bool InsideTrunc(double value, int64_t limit, int64_t* out) {
    if (!(value >= 0.0 && value < static_cast<double>(limit))) return false;
    *out = static_cast<int64_t>(value);
    return true;
}

// Where a piece shows on one output row: columns xa ... xb, reading its rows
// vLo ... vHi.
struct Span {
    int64_t xa = 0;
    int64_t xb = -1;
    int64_t vLo = 0;
    int64_t vHi = -1;
    bool empty() const { return xb < xa; }
};

inline bool Covers(const Placed& q, double U0, double V0, int64_t x, int64_t* u, int64_t* v) {
    const double X = static_cast<double>(x);
    return InsideTrunc((U0 + X * q.dU) * q.invDet, q.extentW, u) &&
           InsideTrunc((V0 + X * q.dV) * q.invDet, q.extentH, v);
}

// The interval of x where lo <= a + b x < hi, widened by two columns; the
// caller checks the ends pixel by pixel.
void Bounds(double a, double b, double lo, double hi, double* from, double* to) {
    if (b == 0) {
        if (!(a >= lo && a < hi)) *to = -std::numeric_limits<double>::infinity();
        return;
    }
    double x1 = (lo - a) / b, x2 = (hi - a) / b;
    if (b < 0) std::swap(x1, x2);
    *from = std::max(*from, x1 - 2);
    *to = std::min(*to, x2 + 2);
}

Span SpanOf(const Placed& q, double U0, double V0, int64_t W) {
    Span s;
    double from = 0, to = static_cast<double>(W - 1);
    Bounds(U0 * q.invDet, q.dU * q.invDet, 0.0, static_cast<double>(q.extentW), &from, &to);
    Bounds(V0 * q.invDet, q.dV * q.invDet, 0.0, static_cast<double>(q.extentH), &from, &to);
    if (!(from <= to)) return s;
    int64_t xa = static_cast<int64_t>(std::ceil(from));
    int64_t xb = static_cast<int64_t>(std::floor(to));
    int64_t u = 0, v = 0;
    // The covered columns are one run (u and v move monotonically with x).
    while (xa <= xb && !Covers(q, U0, V0, xa, &u, &v)) ++xa;
    while (xb >= xa && !Covers(q, U0, V0, xb, &u, &v)) --xb;
    if (xb < xa) return s;
    s.xa = xa;
    s.xb = xb;
    Covers(q, U0, V0, xa, &u, &s.vLo);
    Covers(q, U0, V0, xb, &u, &s.vHi);
    if (s.vHi < s.vLo) std::swap(s.vLo, s.vHi);
    return s;
}

// Paints columns from ... to (inside the piece's span) of an output line.
using PaintFn = void (*)(const Placed& q, double U0, double V0, int64_t from, int64_t to, uint8_t* line);

template <int Depth, int Out>
void Paint(const Placed& q, double U0, double V0, int64_t from, int64_t to, uint8_t* line) {
    int64_t u0 = 0, v0 = 0, u1 = 0, v1 = 0;
    Covers(q, U0, V0, from, &u0, &v0);
    Covers(q, U0, V0, to, &u1, &v1);
    const uint64_t n = static_cast<uint64_t>(to - from + 1);
    if (v0 == v1 && u1 - u0 == to - from) {
        // Upright at the output's scale: a run of one source row, copied.
        const uint8_t* row = q.rows->Row(v0);
        if constexpr (Depth == Out && (Out == 8 || Out == 16 || Out == 24 || Out == 48)) {
            constexpr uint64_t b = Out / 8;
            std::memcpy(line + static_cast<uint64_t>(from) * b, row + static_cast<uint64_t>(u0) * b, n * b);
        } else {
            for (uint64_t i = 0; i < n; ++i) {
                PutAt<Out>(line, static_cast<uint64_t>(from) + i, PixelAt<Depth>(row, static_cast<uint64_t>(u0) + i));
            }
        }
        return;
    }
    const int64_t uMax = q.extentW - 1, vMax = q.extentH - 1;
    for (int64_t x = from; x <= to; ++x) {
        const double X = static_cast<double>(x);
        // Inside the span every column is covered; the clamps only guard the reads.
        const int64_t u = std::clamp<int64_t>(static_cast<int64_t>((U0 + X * q.dU) * q.invDet), 0, uMax);
        const int64_t v = std::clamp<int64_t>(static_cast<int64_t>((V0 + X * q.dV) * q.invDet), 0, vMax);
        PutAt<Out>(line, static_cast<uint64_t>(x), PixelAt<Depth>(q.rows->Row(v), static_cast<uint64_t>(u)));
    }
}

template <int Out>
PaintFn PaintForDepth(int depth) {
    switch (depth) {
        case 1:
            return &Paint<1, Out>;
        case 8:
            return &Paint<8, Out>;
        case 16:
            return &Paint<16, Out>;
        case 24:
            return &Paint<24, Out>;
        case 32:
            return &Paint<32, Out>;
        case 48:
            return &Paint<48, Out>;
        default:
            return nullptr;
    }
}

PaintFn PaintFor(int depth, int out) {
    switch (out) {
        case 1:
            return PaintForDepth<1>(depth);
        case 8:
            return PaintForDepth<8>(depth);
        case 16:
            return PaintForDepth<16>(depth);
        case 32:
            return PaintForDepth<32>(depth);
        case 48:
            return PaintForDepth<48>(depth);
        default:
            return PaintForDepth<24>(depth);
    }
}

// Columns from ... to of an output line in white.
void PaintWhite(const OutputLayout& layout, int64_t from, int64_t to, uint8_t* line) {
    if (layout.bits == 1) {
        for (int64_t x = from; x <= to; ++x) line[x >> 3] |= static_cast<uint8_t>(0x80u >> (x & 7));
        return;
    }
    const uint64_t b = layout.bits * layout.samples / 8;
    std::memset(line + static_cast<uint64_t>(from) * b, 0xFF, static_cast<uint64_t>(to - from + 1) * b);
}

// Whether a piece's rows are a layout the composition reads.
bool KnownDepth(int depth) {
    return depth == 1 || depth == 8 || depth == 16 || depth == 24 || depth == 32 || depth == 48;
}

std::string WithoutExtension(const std::string& name) {
    const std::filesystem::path p(name);
    return (p.parent_path() / p.stem()).string();
}

// Lines sent to the engine in one call: the encoder writes a block while the
// next is composed.
constexpr uint64_t kBandLines = 32;

// Fills a piece's geometry from its file when the imaging layer reads it as
// rows the composition takes; false otherwise.
bool OpenStreamedPiece(MergePiece& piece) {
    imaging::Decoder decoder;
    if (!decoder.Open(piece.path)) return false;
    const imaging::ImageProperties& p = decoder.properties();
    const int depth = static_cast<int>(p.rows.bitsPerPixel());
    if (p.rows.alpha || !KnownDepth(depth) || depth == 32 || p.width == 0 || p.height == 0 ||
        p.width > static_cast<uint32_t>(std::numeric_limits<int32_t>::max()) ||
        p.height > static_cast<uint32_t>(std::numeric_limits<int32_t>::max())) {
        return false;
    }
    // As the engine's read-back tells it: 300 dpi when the file has none,
    // whole dots per inch.
    const double dpi = p.resolution.known ? p.resolution.x : 300.0;
    piece.info.fileDepth = depth;
    piece.info.dataDepth = depth;
    piece.info.width = static_cast<int32_t>(p.width);
    piece.info.height = static_cast<int32_t>(p.height);
    piece.info.resolution = dpi >= 1 && dpi < 2147483648.0 ? static_cast<int32_t>(dpi) : 0;
    piece.pixels = nullptr;
    return true;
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
    const bool sizeOk =
        w >= 1 && h >= 1 && w < 4294967296.0 && h < 4294967296.0 && std::isfinite(x0) && std::isfinite(y0);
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
    if (!sizeOk || lineBits < 24 || !imaging::FitsBudget(kBandLines, lineBytes) ||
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
    const uint64_t bandLines = std::min<uint64_t>(kBandLines, H);
    // Zeroed once: a 1-bit line's last byte has bits past the width that no
    // column writes.
    std::unique_ptr<uint8_t[]> band(new (std::nothrow) uint8_t[bandLines * lineBytes]());
    if (!band) {
        driver.SetPendingError(kErrorNoMemory);
        return fail();
    }

    const int64_t Wi = static_cast<int64_t>(W);
    const double X = x0 + 0.5;
    auto rowY = [&](uint64_t y) { return static_cast<double>(y) + 0.5 + y0; };

    std::vector<Placed> placed;
    for (size_t i = 0; i < pieces.size(); ++i) {
        const MergePiece& p = pieces[i];
        const double det = p.m[0] * p.m[4] - p.m[1] * p.m[3];
        // A piece that maps to a line or a point covers nothing.
        if (!(std::fabs(det) >= 1e-9) || p.info.width <= 0 || p.info.height <= 0 || p.info.resolution <= 0 ||
            !KnownDepth(p.info.dataDepth) || (p.pixels == nullptr && p.path.empty())) {
            continue;
        }
        Placed q;
        q.piece = &p;
        q.index = i;
        q.depth = p.info.dataDepth;
        q.invDet = 1.0 / det;
        q.k = p.info.resolution / R;
        q.s = p.info.resolution / 600.0;
        q.dU = p.m[4] * q.k;
        q.dV = -p.m[3] * q.k;
        const auto [minX, maxX] = std::minmax({p.cornerX[0], p.cornerX[1], p.cornerX[2]});
        const auto [minY, maxY] = std::minmax({p.cornerY[0], p.cornerY[1], p.cornerY[2]});
        const double ew = (maxX - minX) * q.s;
        const double eh = (maxY - minY) * q.s;
        // The extent from the corners never reaches past the piece's pixels.
        q.extentW =
            std::min<int64_t>(std::isfinite(ew) && ew > 0 ? static_cast<int64_t>(std::min(ew, 4e9)) : 0, p.info.width);
        q.extentH =
            std::min<int64_t>(std::isfinite(eh) && eh > 0 ? static_cast<int64_t>(std::min(eh, 4e9)) : 0, p.info.height);
        if (q.extentW <= 0 || q.extentH <= 0) continue;
        q.rowBytes = (static_cast<uint64_t>(p.info.width) * static_cast<uint64_t>(q.depth) + 7) / 8;
        placed.push_back(std::move(q));
    }

    // A streamed piece keeps the rows between the lowest one any later output
    // row reads and the highest one read so far.
    for (Placed& q : placed) {
        if (q.piece->pixels != nullptr) {
            q.rows = std::make_unique<PieceRows>(q.piece->pixels, q.rowBytes);
            continue;
        }
        // least[y]: the lowest row output rows y ... H - 1 read.
        constexpr int32_t kNone = std::numeric_limits<int32_t>::max();
        std::vector<int32_t> least;
        try {
            if (!imaging::FitsBudget(H, sizeof(int32_t))) throw std::bad_alloc();
            least.assign(static_cast<size_t>(H), kNone);
        } catch (const std::bad_alloc&) {
            driver.SetPendingError(kErrorNoMemory);
            return fail();
        }
        for (uint64_t y = 0; y < H; ++y) {
            const double Y = rowY(y);
            const Span s = SpanOf(q, q.RowU(X, Y), q.RowV(X, Y), Wi);
            if (!s.empty()) least[y] = static_cast<int32_t>(s.vLo);
        }
        for (uint64_t y = H - 1; y-- > 0;) least[y] = std::min(least[y], least[y + 1]);
        uint64_t capacity = 1;
        int64_t high = -1;
        for (uint64_t y = 0; y < H; ++y) {
            const double Y = rowY(y);
            const Span s = SpanOf(q, q.RowU(X, Y), q.RowV(X, Y), Wi);
            if (s.empty()) continue;
            high = std::max(high, s.vHi);
            capacity = std::max<uint64_t>(capacity, static_cast<uint64_t>(high - least[y] + 1));
        }
        auto decoder = std::make_unique<imaging::Decoder>();
        if (!decoder->Open(q.piece->path) || decoder->rowBytes() != q.rowBytes ||
            decoder->properties().height != static_cast<uint32_t>(q.piece->info.height)) {
            if (driver.PendingError() == 0) driver.SetPendingError(kErrorPieceNotLoaded);
            return fail();
        }
        if (!imaging::FitsBudget(capacity, q.rowBytes)) {
            driver.SetPendingError(kErrorNoMemory);
            return fail();
        }
        try {
            q.ring.resize(static_cast<size_t>(capacity * q.rowBytes));
        } catch (const std::bad_alloc&) {
            driver.SetPendingError(kErrorNoMemory);
            return fail();
        }
        q.rows = std::make_unique<PieceRows>(std::move(decoder), q.rowBytes, capacity, q.ring.data());
    }

    // Painted top first: the higher order, and of equal orders the later piece.
    std::vector<Placed*> order;
    for (Placed& q : placed) order.push_back(&q);
    std::sort(order.begin(), order.end(), [](const Placed* a, const Placed* b) {
        return a->piece->order != b->piece->order ? a->piece->order > b->piece->order : a->index > b->index;
    });
    std::vector<PaintFn> paint;
    for (const Placed* q : order) paint.push_back(PaintFor(q->depth, layout.depth()));

    struct Gap {
        int64_t from, to;
    };
    std::vector<Gap> gaps, next;
    uint32_t reported = 0;
    for (uint64_t first = 0; first < H; first += bandLines) {
        const uint64_t lines = std::min<uint64_t>(bandLines, H - first);
        for (uint64_t i = 0; i < lines; ++i) {
            const uint64_t y = first + i;
            uint8_t* line = band.get() + i * lineBytes;
            const double Y = rowY(y);
            gaps.assign(1, Gap{0, Wi - 1});
            for (size_t j = 0; j < order.size(); ++j) {
                const Placed& q = *order[j];
                const double U0 = q.RowU(X, Y), V0 = q.RowV(X, Y);
                const Span s = SpanOf(q, U0, V0, Wi);
                if (s.empty()) continue;
                if (!q.rows->Through(s.vHi)) {
                    if (driver.PendingError() == 0) driver.SetPendingError(kErrorPieceNotLoaded);
                    return fail();
                }
                // Each column is written once: by the topmost piece over it.
                next.clear();
                for (const Gap& g : gaps) {
                    const int64_t from = std::max(g.from, s.xa), to = std::min(g.to, s.xb);
                    if (from > to) {
                        next.push_back(g);
                        continue;
                    }
                    paint[j](q, U0, V0, from, to, line);
                    if (g.from < from) next.push_back({g.from, from - 1});
                    if (to < g.to) next.push_back({to + 1, g.to});
                }
                gaps.swap(next);
                if (gaps.empty()) break;
            }
            for (const Gap& g : gaps) PaintWhite(layout, g.from, g.to, line);
        }
        if (engine->SCM_XferRawDataL(static_cast<unsigned>(first), static_cast<unsigned>(lines), lineBytes,
                                     lines * lineBytes, band.get()) == 0) {
            return fail();
        }
        const auto done = static_cast<uint32_t>((first + lines) * 10000 / H);
        if (done / 100 != reported / 100) {
            reported = done;
            ReportProgress(progress, done);
        }
    }
    // The pieces' files are closed before they are removed.
    placed.clear();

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
        // A file the imaging layer reads streams into the output row by row;
        // any other goes through the engine's read-back, whole.
        if (OpenStreamedPiece(copy)) continue;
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
