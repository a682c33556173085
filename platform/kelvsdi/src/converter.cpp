// The built-in KelvSDI, on the imaging layer (decoding, area-average scaling,
// TIFF encoding).
#include "converter.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

#include "imaging/decoder.h"
#include "imaging/encoder.h"
#include "imaging/operations.h"
#include "kelvsdi/photo.h"
#include "page_ops.h"

namespace kelvsdi {

namespace fs = std::filesystem;
using foundation::Value;

namespace {

// Names handed to conversions that are still writing them, so that pages
// converted at once on several threads never pick the same free name. A
// conversion's names are let go when it ends; its files exist by then.
class NameClaims {
  public:
    NameClaims() = default;
    NameClaims(const NameClaims&) = delete;
    NameClaims& operator=(const NameClaims&) = delete;
    ~NameClaims() {
        std::lock_guard<std::mutex> lock(mutex());
        for (const auto& p : mine_) claimed().erase(p);
    }

    // "<stem>.tiff" beside the source, else "<stem> <n>.tiff" with the first
    // free n: neither an existing file nor a name claimed by any conversion.
    fs::path claim(const fs::path& source) {
        const std::string stem = (source.parent_path() / source.stem()).string();
        std::lock_guard<std::mutex> lock(mutex());
        auto used = [&](const fs::path& p) {
            std::error_code ec;
            return fs::exists(p, ec) || claimed().count(p) != 0;
        };
        fs::path p = stem + ".tiff";
        for (unsigned n = 1; used(p); ++n) p = fmt::format("{} {}.tiff", stem, n);
        claimed().insert(p);
        mine_.push_back(p);
        return p;
    }

  private:
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static std::set<fs::path>& claimed() {
        static auto* names = new std::set<fs::path>();
        return *names;
    }
    std::vector<fs::path> mine_;
};

// The row layout a page of BPS is stored in.
imaging::RowLayout layoutOf(int bps) {
    switch (bps) {
        case 1:
            return imaging::kBilevel;
        case 8:
            return imaging::kGrey8;
        case 16:
            return imaging::kGrey16;
        case 48:
            return imaging::kRgb48;
        default:
            return imaging::kRgb24;
    }
}

// Writes one output page in the layout BPS asks for. The page is a private
// file that the save module reads once and deletes, so it is written
// uncompressed: LZW cost most of the page's time for nothing. 1-bit pages stay
// Group 4, which is both smaller and fast.
imaging::EncodeOptions pageOptions(std::uint32_t width, std::uint32_t height, int bps, double dpi) {
    imaging::EncodeOptions o;
    o.format = imaging::Format::Tiff;
    o.width = width;
    o.height = height;
    o.resolution = imaging::Resolution{true, dpi, dpi};
    o.input = layoutOf(bps);
    o.tiffCompression = bps == 1 ? imaging::TiffCompression::Group4 : imaging::TiffCompression::None;
    return o;
}

bool writePage(const Page& page, const Region& r, int bps, double dpi, const fs::path& target) {
    const imaging::EncodeOptions o = pageOptions(r.w, r.h, bps, dpi);
    const int threshold = bps == 1 ? otsuThreshold(page, r) : 0;
    imaging::Encoder encoder;
    if (!encoder.Open(target, o)) return false;
    std::vector<std::uint8_t> out(static_cast<std::size_t>(imaging::RowBytes(r.w, o.input)));
    for (std::uint32_t y = 0; y < r.h; ++y) {
        convertRow(page, r, y, bps, threshold, out.data());
        if (!encoder.WriteRows(out.data(), 1)) return false;
    }
    return encoder.Finish();
}

// Hands rows to an encoder a band at a time on a thread of its own, so that
// the next band is decoded while the last one goes into the file. Two bands
// are in flight, never the page. Without a thread the bands are written on
// the caller's.
class BandWriter {
  public:
    BandWriter(imaging::Encoder& encoder, std::size_t rowBytes)
        : encoder_(encoder),
          rowBytes_(rowBytes),
          bandRows_(static_cast<std::uint32_t>(
              std::clamp<std::size_t>((512u << 10) / std::max<std::size_t>(rowBytes, 1), 1, 256))) {
        for (Band& b : bands_) b.rows.resize(rowBytes_ * bandRows_);
        try {
            thread_ = std::thread([this] { Write(); });
        } catch (const std::system_error&) {
        }
    }
    // Stops the writer; bands not yet written are dropped (the caller abandons the file).
    ~BandWriter() {
        {
            std::lock_guard<std::mutex> lock(m_);
            stop_ = drop_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable()) thread_.join();
    }
    BandWriter(const BandWriter&) = delete;
    BandWriter& operator=(const BandWriter&) = delete;

    // Where the next row goes.
    std::uint8_t* Row() { return bands_[filling_].rows.data() + rowBytes_ * bands_[filling_].count; }
    // The row is filled; false once a write failed.
    bool Commit() { return ++bands_[filling_].count < bandRows_ ? !Failed() : Hand(); }
    // Writes the rows left and waits until every band is in the file; false
    // when a write failed.
    bool Flush() {
        const bool handed = bands_[filling_].count == 0 || Hand();
        {
            std::lock_guard<std::mutex> lock(m_);
            stop_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable()) thread_.join();
        return handed && !failed_;
    }

  private:
    struct Band {
        std::vector<std::uint8_t> rows;
        std::uint32_t count = 0;
        bool handed = false;
    };

    bool Failed() {
        std::lock_guard<std::mutex> lock(m_);
        return failed_;
    }

    // Gives the filled band to the writer and takes the other once it is written.
    bool Hand() {
        if (!thread_.joinable()) {
            if (!encoder_.WriteRows(bands_[filling_].rows.data(), bands_[filling_].count)) failed_ = true;
            bands_[filling_].count = 0;
            return !failed_;
        }
        std::unique_lock<std::mutex> lock(m_);
        bands_[filling_].handed = true;
        changed_.notify_all();
        filling_ = 1 - filling_;
        changed_.wait(lock, [&] { return !bands_[filling_].handed || failed_; });
        bands_[filling_].count = 0;
        return !failed_;
    }

    void Write() {
        std::size_t at = 0;
        std::unique_lock<std::mutex> lock(m_);
        for (;;) {
            changed_.wait(lock, [&] { return bands_[at].handed || stop_; });
            if (drop_ || !bands_[at].handed) return;
            lock.unlock();
            const bool ok = encoder_.WriteRows(bands_[at].rows.data(), bands_[at].count);
            lock.lock();
            bands_[at].handed = false;
            if (!ok) failed_ = true;
            changed_.notify_all();
            if (!ok) return;
            at = 1 - at;
        }
    }

    imaging::Encoder& encoder_;
    const std::size_t rowBytes_;
    const std::uint32_t bandRows_;
    std::array<Band, 2> bands_;
    std::size_t filling_ = 0;
    std::mutex m_;
    std::condition_variable changed_;
    bool stop_ = false;
    bool drop_ = false;
    bool failed_ = false;
    std::thread thread_;
};

// Streams rows to target in the layout of bps; 1 bit takes a first pass that
// gathers the luminance for the threshold. The paper lift's table needs the
// whole page: it is sampled during the first pass, which is made as if the
// lift left the page as it is (as it leaves white paper), and only when it
// does not is that pass made again with the table. 0, or the answers of
// PageRows::run with -4 for a failed write. *photo: the photo test of the rows
// written.
int streamPage(PageRows& rows, int bps, bool liftsPaper, const fs::path& target, bool* photo) {
    std::optional<PaperSampler> paper;
    if (liftsPaper) paper.emplace(rows.width(), rows.height(), rows.channels());
    // After the first pass: whether it is to be made again with the lift.
    auto again = [&] {
        if (!paper) return false;
        const std::optional<ToneTable> lift = paper->lift();
        paper.reset();
        rows.setLift(lift);
        return lift.has_value();
    };
    int threshold = 0;
    if (bps == 1) {
        LumaHistogram hist{};
        do {
            hist = {};
            const int e = rows.run(
                [&](const std::uint8_t* row) {
                    addLuma(row, rows.width(), rows.channels(), hist);
                    return true;
                },
                paper ? &*paper : nullptr);
            if (e != 0) return e;
        } while (again());
        threshold = otsuThreshold(hist);
    }
    const imaging::EncodeOptions o = pageOptions(rows.width(), rows.height(), bps, rows.resolution());
    const auto rowBytes = static_cast<std::size_t>(imaging::RowBytes(rows.width(), o.input));
    for (;;) {
        imaging::Encoder encoder;
        if (!encoder.Open(target, o)) return -4;
        BandWriter writer(encoder, rowBytes);  // ends before the encoder
        PhotoSampler sampler(rows.width(), rows.height(), rows.channels());
        std::uint32_t y = 0;
        bool written = true;
        const int e = rows.run(
            [&](const std::uint8_t* row) {
                sampler.add(y++, row);
                convertRow(row, rows.channels(), rows.width(), bps, threshold, writer.Row());
                written = writer.Commit();
                return written;
            },
            paper ? &*paper : nullptr);
        if (!written) return -4;
        if (e != 0) return e;
        if (again()) continue;  // the unfinished file is abandoned
        if (!writer.Flush() || !encoder.Finish()) return -4;
        *photo = sampler.photo();
        return 0;
    }
}

// What a page is, from rows streamed past without holding the page: whether
// it is a photo, and whether the paper lift would change it.
struct Look {
    bool photo = false;
    bool liftChanges = false;
};

std::optional<Look> streamedLook(const fs::path& file) {
    imaging::Decoder decoder;
    if (!decoder.Open(file)) return std::nullopt;
    const imaging::ImageProperties& p = decoder.properties();
    const int channels = p.rows.colourSamples == 3 ? 3 : 1;
    std::vector<std::uint8_t> row(static_cast<std::size_t>(decoder.rowBytes()));
    std::vector<std::uint8_t> eight(static_cast<std::size_t>(p.width) * channels);
    PhotoSampler photo(p.width, p.height, channels);
    PaperSampler paper(p.width, p.height, channels);
    for (std::uint32_t y = 0; y < p.height; ++y) {
        if (!decoder.ReadRows(row.data(), 1)) return std::nullopt;
        toEightBit(row.data(), p, channels, eight.data());
        photo.add(y, eight.data());
        paper.add(y, eight.data());
    }
    return Look{photo.photo(), paper.lift().has_value()};
}

}  // namespace

bool Steps::liftsPaper() const { return (reduce & 0x10000000u) != 0 || docType == 4096; }

bool Steps::wholePage() const { return mc3 != 0 || descreen || docType == 8192; }

bool Steps::changesPixels() const {
    return wholePage() || std::clamp(ausm, 0, 5) != 0 || std::clamp(brightness, -400, 400) != 0;
}

int convertWholePage(std::vector<Value>& results, const fs::path& source, const Steps& steps) {
    Page page;
    double dpi = 0;
    if (const int e = loadPage(source, KelvSDI::byteBudget(), &page, &dpi); e != 0) return e;
    unsigned outputResolution = steps.outputResolution;
    if (outputResolution == 0) outputResolution = static_cast<unsigned>(std::lround(dpi));
    if (steps.descreen) smooth(page, 1.0);
    if (std::lround(dpi) != static_cast<long>(outputResolution)) {
        if (!resample(page, dpi, outputResolution, KelvSDI::byteBudget())) return -3;
    }
    if (steps.liftsPaper()) liftPaper(page);
    if (steps.docType == 8192) smooth(page, 0.5);
    unsharpMask(page, std::clamp(steps.ausm, 0, 5));
    addBrightness(page, std::clamp(steps.brightness, -400, 400));

    const double out = outputResolution;
    const bool edgeCrop = (steps.attr & 0x8000u) == 0;
    std::vector<Region> regions;
    const bool wholePhoto = isPhoto(page, Region{0, 0, page.width, page.height});
    if (steps.mc3 != 0) {
        auto found = findRegions(page, out, edgeCrop);
        if (steps.mc3 == 1) {
            if (wholePhoto && !found.empty()) regions.push_back(largest(found));
        } else if (steps.mc3 == 2) {
            if (!found.empty()) regions.push_back(largest(found));
        } else {
            regions = std::move(found);
        }
    }
    if (regions.empty()) regions.push_back(Region{0, 0, page.width, page.height});

    std::vector<fs::path> written;
    NameClaims names;
    for (const auto& r : regions) {
        const fs::path target = names.claim(source);
        if (!writePage(page, r, steps.bps, out, target)) {
            // Nothing is left behind by a failed conversion.
            for (const auto& w : written) {
                std::error_code ec;
                fs::remove(w, ec);
            }
            results.clear();
            return -4;
        }
        written.push_back(target);
        Value d;
        d.set("URL", target.string());
        d.set("PHOTO", isPhoto(page, r) ? 1 : 0);
        results.push_back(std::move(d));
    }
    return 0;
}

int convertStreamed(std::vector<Value>& results, const fs::path& source, const Steps& steps) {
    PageRows rows;
    if (const int e = rows.open(source, KelvSDI::byteBudget(), steps.outputResolution); e != 0) return e;
    rows.setSharpening(std::clamp(steps.ausm, 0, 5));
    rows.setBrightness(std::clamp(steps.brightness, -400, 400));
    NameClaims names;
    const fs::path target = names.claim(source);
    bool photo = false;
    if (const int e = streamPage(rows, steps.bps, steps.liftsPaper(), target, &photo); e != 0) return e;
    Value d;
    d.set("URL", target.string());
    d.set("PHOTO", photo ? 1 : 0);
    results.push_back(std::move(d));
    return 0;
}

namespace {

class Converter final : public KelvSDI {
  public:
    int ChangeResolution(const fs::path& file, unsigned outputResolution, const std::string*) override {
        if (outputResolution == 0) return -1;
        PageRows rows;
        if (rows.open(file, KelvSDI::byteBudget(), outputResolution) != 0) return -1;
        imaging::ImageProperties props;
        if (imaging::ReadProperties(file, &props) != imaging::Error::None) return -1;
        const int bps = props.rows.bitsPerSample == 1 ? 1
                        : rows.channels() == 3        ? (props.rows.bitsPerSample == 16 ? 48 : 24)
                                                      : (props.rows.bitsPerSample == 16 ? 16 : 8);
        // Written beside the file and renamed over it.
        bool photo = false;
        return streamPage(rows, bps, false, file, &photo) == 0 ? 0 : -1;
    }

    int ConvertJpegToTiff(std::vector<Value>& results, const fs::path& source, int mc3, int bps,
                          unsigned outputResolution, bool descreen, std::uint32_t docType, std::uint32_t reduce,
                          std::uint32_t attr, int ausm, int brightness) override {
        if (bps != 1 && bps != 8 && bps != 16 && bps != 24 && bps != 48) return -1;
        if (mc3 < 0 || mc3 > 3) return -1;
        const Steps steps{mc3, bps, outputResolution, descreen, docType, reduce, attr, ausm, brightness};
        if (!steps.changesPixels() && passThrough(results, source, bps, outputResolution, steps.liftsPaper())) {
            return 0;
        }
        return steps.wholePage() ? convertWholePage(results, source, steps) : convertStreamed(results, source, steps);
    }

  private:
    // A TIFF that already is the page asked for (its depth, its resolution, one
    // image, paper the lift would leave as it is) becomes the output by a
    // rename: no decode of the whole page, and no second encoding of a page a
    // driver wrote losslessly.
    static bool passThrough(std::vector<Value>& results, const fs::path& source, int bps, unsigned outputResolution,
                            bool liftsPaper) {
        imaging::ImageProperties p;
        if (imaging::ReadProperties(source, &p) != imaging::Error::None) return false;
        if (p.format != imaging::Format::Tiff || p.imageCount != 1 || p.hasAlpha || p.rows != layoutOf(bps)) {
            return false;
        }
        if (!p.resolution.known || p.resolution.x <= 0 || std::lround(p.resolution.x) != std::lround(p.resolution.y)) {
            return false;
        }
        if (outputResolution != 0 && std::lround(p.resolution.x) != static_cast<long>(outputResolution)) return false;
        const std::optional<Look> look = streamedLook(source);
        if (!look || (liftsPaper && look->liftChanges)) return false;
        NameClaims names;
        const fs::path target = names.claim(source);
        std::error_code ec;
        fs::rename(source, target, ec);
        if (ec) return false;
        Value d;
        d.set("URL", target.string());
        d.set("PHOTO", look->photo ? 1 : 0);
        results.push_back(std::move(d));
        return true;
    }
};

}  // namespace

std::unique_ptr<KelvSDI> makeConverter() { return std::make_unique<Converter>(); }

}  // namespace kelvsdi
