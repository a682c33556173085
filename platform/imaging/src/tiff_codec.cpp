// TIFF through libtiff 4.5: the streaming decoder (any compression, strips or
// tiles, chunky or separate planes, MinIsWhite, palette, CMYK, alpha) and the
// uncompressed encoder.
//
// Files are opened with TIFFOpenExt in mode "rm": no memory mapping, so a file
// cut short under the reader cannot fault it, and file pages do not count as our
// memory. Each handle has its own error and warning handlers, which keep the
// message and print nothing; libtiff's single allocations are capped by the
// byte budget.
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <vector>

#include "codec.h"
#include "imaging/colour.h"

namespace imaging::detail {

namespace {

// Passed to the handlers as their user pointer, so it must outlive the TIFF handle. Reader and
// writer hold it as a member and close the handle first.
struct MessageSink {
    std::string error;
};

// Keeps the first message of a handle; later ones find error filled and are dropped, so follow-up
// errors do not hide the first. Texts over 511 characters are cut.
extern "C" int TiffErrorHandler(TIFF*, void* user, const char* module, const char* format, va_list args) {
    auto* sink = static_cast<MessageSink*>(user);
    if (sink != nullptr && sink->error.empty()) {
        char text[512];
        std::vsnprintf(text, sizeof text, format, args);
        sink->error = std::string(module != nullptr ? module : "TIFF") + ": " + text;
    }
    return 1;  // handled: libtiff's global handler (stderr) is not called
}

extern "C" int TiffWarningHandler(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// Returns null when libtiff cannot allocate. The caller frees the options right after opening,
// whether the open worked or not.
TIFFOpenOptions* MakeOptions(MessageSink* sink, std::uint64_t budget) {
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    if (options == nullptr) return nullptr;
    // tmsize_t is signed, so a budget above INT64_MAX would turn negative in the cast without this
    // cap.
    const std::uint64_t cap = std::min<std::uint64_t>(budget, static_cast<std::uint64_t>(INT64_MAX));
    TIFFOpenOptionsSetMaxSingleMemAlloc(options, static_cast<tmsize_t>(cap));
    TIFFOpenOptionsSetErrorHandlerExtR(options, TiffErrorHandler, sink);
    TIFFOpenOptionsSetWarningHandlerExtR(options, TiffWarningHandler, sink);
    return options;
}

// ---- Bytes in memory as a TIFF client ----------------------------------------------------

struct MemoryFile {
    // Borrowed bytes, so they must outlive the TIFF handle that reads them.
    const std::uint8_t* data;
    std::uint64_t size;
    // May lie beyond size after a seek; MemoryRead then returns 0.
    std::uint64_t position;
};

// Returns what is left when less than asked: with size 100 and position 90, a request for 20
// copies 10. libtiff compares the count with its request and reports the short read itself.
extern "C" tmsize_t MemoryRead(thandle_t handle, void* buffer, tmsize_t size) {
    auto* m = static_cast<MemoryFile*>(handle);
    if (size <= 0 || m->position >= m->size) return 0;
    const std::uint64_t n = std::min<std::uint64_t>(static_cast<std::uint64_t>(size), m->size - m->position);
    std::memcpy(buffer, m->data + m->position, n);
    m->position += n;
    return static_cast<tmsize_t>(n);
}
// Memory is opened for reading only; zero bytes written counts as a failed write.
extern "C" tmsize_t MemoryWrite(thandle_t, void*, tmsize_t) { return 0; }
// Seeking past the end is accepted, as with files. A target that would overflow 64 bits gives -1
// and leaves the position as it was.
extern "C" toff_t MemorySeek(thandle_t handle, toff_t offset, int whence) {
    auto* m = static_cast<MemoryFile*>(handle);
    std::uint64_t base = 0;
    if (whence == SEEK_CUR) base = m->position;
    if (whence == SEEK_END) base = m->size;
    if (offset > UINT64_MAX - base) return static_cast<toff_t>(-1);
    m->position = base + offset;
    return m->position;
}
// Reports success without releasing anything, as the bytes belong to the caller.
extern "C" int MemoryClose(thandle_t) { return 0; }
extern "C" toff_t MemorySize(thandle_t handle) { return static_cast<MemoryFile*>(handle)->size; }
// 0 means that no mapping is available, so libtiff falls back to the read callback. The writer's
// handle uses it too.
extern "C" int NoMap(thandle_t, void**, toff_t*) { return 0; }
extern "C" void NoUnmap(thandle_t, void*, toff_t) {}

// ---- Decoding ----------------------------------------------------------------------------

enum class Kind { Grey, Palette, Rgb, Cmyk, Rgba };

// libtiff hands out 16-bit samples in the host's order. memcpy is used because raw rows need not
// be aligned for 16-bit access.
inline std::uint16_t Native16(const std::uint8_t* p) {
    std::uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}
// The row layout is low byte first on any host, so output goes through here and not through a
// plain copy.
inline void StoreLe16(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}

// Open picks one of four ways to get rows: libtiff's RGBA reader, tiles, separate planes in
// strips, or single scanlines. Read then delivers rows in order; the band buffers are refilled at
// band starts only, so rows cannot be skipped or read again.
class TiffReader final : public RowReader {
  public:
    // The RGBA image refers to tif_, so it ends before the handle is closed.
    ~TiffReader() override {
        if (rgbaStarted_) TIFFRGBAImageEnd(&rgba_);
        if (tif_ != nullptr) TIFFClose(tif_);
    }

    bool Open(const Source& source, const DecodeOptions& options, std::uint64_t budget, ImageProperties* p,
              Failure* failure) {
        budget_ = budget;
        flatten_ = options.flattenAlpha;
        unspecifiedIsAlpha_ = options.unspecifiedExtraIsAlpha;
        if (options.scaleDenominator != 1) return failure->Set(Error::Argument, "TIFF has no scaled decoding");
        TIFFOpenOptions* openOptions = MakeOptions(&sink_, budget);
        if (openOptions == nullptr) return failure->Set(Error::NoMemory, "TIFF options");
        if (source.InMemory()) {
            // libtiff keeps the address of memory_, which is why it is a member and not a local.
            memory_ = MemoryFile{source.data, source.size, 0};
            tif_ = TIFFClientOpenExt("memory", "rm", &memory_, MemoryRead, MemoryWrite, MemorySeek, MemoryClose,
                                     MemorySize, NoMap, NoUnmap, openOptions);
        } else {
            tif_ = TIFFOpenExt(source.path.c_str(), "rm", openOptions);
        }
        // Freed before the null test, so that a failed open does not leak it.
        TIFFOpenOptionsFree(openOptions);
        if (tif_ == nullptr) return Fail(failure, Error::Corrupt);

        const tdir_t count = TIFFNumberOfDirectories(tif_);
        if (count == 0) return Fail(failure, Error::Corrupt);
        // Compared before the cast to tdir_t, so an index too wide for that type is refused and
        // cannot wrap to another image.
        if (options.imageIndex >= count) return failure->Set(Error::Argument, "no such image in the TIFF");
        // Has to come before Describe, as the tags and sizes read there belong to the current
        // directory.
        if (!TIFFSetDirectory(tif_, static_cast<tdir_t>(options.imageIndex))) return Fail(failure, Error::Corrupt);
        p->imageCount = count;
        return Describe(p, failure);
    }

    // row_ moves on after a row has succeeded. The caller must stay within the image height, which
    // is not checked here.
    bool Read(std::uint8_t* destination, std::uint32_t count, std::size_t stride, Failure* failure) override {
        for (std::uint32_t i = 0; i < count; ++i) {
            if (!ReadRow(destination + stride * i, failure)) return false;
            ++row_;
        }
        return true;
    }

  private:
    // Uses libtiff's first message when there is one, since it says more than the fixed text.
    bool Fail(Failure* failure, Error error) {
        return failure->Set(error, sink_.error.empty() ? std::string("TIFF: cannot read") : sink_.error);
    }

    // Reads the tags, chooses kind_, and fills p and full_ from it. PrepareBuffers comes last
    // because its sizes depend on both.
    bool Describe(ImageProperties* p, Failure* failure) {
        std::uint32_t width = 0, height = 0;
        // Later code divides by and clamps to these values, so zero is refused here.
        if (!TIFFGetField(tif_, TIFFTAG_IMAGEWIDTH, &width) || !TIFFGetField(tif_, TIFFTAG_IMAGELENGTH, &height) ||
            width == 0 || height == 0) {
            return failure->Set(Error::Corrupt, "TIFF without a size");
        }
        width_ = width;
        height_ = height;
        std::uint16_t bps = 1, spp = 1, photometric = 0, planar = PLANARCONFIG_CONTIG, format = SAMPLEFORMAT_UINT;
        std::uint16_t compression = COMPRESSION_NONE, orientation = ORIENTATION_TOPLEFT, inkset = INKSET_CMYK;
        // The Defaulted calls fill in the standard value for an absent tag, such as 1 bit and 1
        // sample.
        TIFFGetFieldDefaulted(tif_, TIFFTAG_BITSPERSAMPLE, &bps);
        TIFFGetFieldDefaulted(tif_, TIFFTAG_SAMPLESPERPIXEL, &spp);
        TIFFGetFieldDefaulted(tif_, TIFFTAG_PLANARCONFIG, &planar);
        TIFFGetFieldDefaulted(tif_, TIFFTAG_SAMPLEFORMAT, &format);
        TIFFGetFieldDefaulted(tif_, TIFFTAG_COMPRESSION, &compression);
        TIFFGetFieldDefaulted(tif_, TIFFTAG_ORIENTATION, &orientation);
        TIFFGetFieldDefaulted(tif_, TIFFTAG_INKSET, &inkset);
        // Photometric has no default, and without it samples cannot be told apart as grey, palette
        // or ink.
        if (!TIFFGetField(tif_, TIFFTAG_PHOTOMETRIC, &photometric)) {
            return failure->Set(Error::Corrupt, "TIFF without Photometric");
        }
        std::uint16_t extraCount = 0;
        std::uint16_t* extraTypes = nullptr;
        // The array belongs to libtiff. It is used only within this method, while the directory
        // stays current.
        TIFFGetFieldDefaulted(tif_, TIFFTAG_EXTRASAMPLES, &extraCount, &extraTypes);
        // An undefined sample format is read as unsigned; signed and floating-point samples would
        // give wrong tones.
        if (format != SAMPLEFORMAT_UINT && format != SAMPLEFORMAT_VOID) {
            return failure->Set(Error::Unsupported, "TIFF samples are not unsigned integers");
        }
        bps_ = bps;
        spp_ = spp;
        planar_ = planar;
        const bool smallBits = bps == 1 || bps == 2 || bps == 4;
        std::uint32_t colours = 0;
        std::uint16_t extras = 0;
        minIsWhite_ = photometric == PHOTOMETRIC_MINISWHITE;
        // The JPEG codec is asked to convert to RGB itself, so from here on the image is treated
        // as RGB. The mode changes the decoded sizes, so it is set before PrepareBuffers asks for
        // them.
        if (photometric == PHOTOMETRIC_YCBCR && compression == COMPRESSION_JPEG) {
            TIFFSetField(tif_, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
            photometric = PHOTOMETRIC_RGB;
        }
        switch (photometric) {
            case PHOTOMETRIC_MINISBLACK:
            case PHOTOMETRIC_MINISWHITE:
                kind_ = Kind::Grey;
                colours = 1;
                break;
            case PHOTOMETRIC_PALETTE:
                kind_ = Kind::Palette;
                colours = 1;
                break;
            case PHOTOMETRIC_RGB:
                kind_ = Kind::Rgb;
                colours = 3;
                break;
            case PHOTOMETRIC_SEPARATED:
                // The four-ink conversion below needs cyan, magenta, yellow and black; other ink
                // sets are left to the RGBA reader.
                kind_ = inkset == INKSET_CMYK ? Kind::Cmyk : Kind::Rgba;
                colours = 4;
                break;
            default:
                // Other colour spaces, YCbCr without JPEG among them, go to libtiff's RGBA reader
                // or are refused by it later.
                kind_ = Kind::Rgba;
                break;
        }
        if (kind_ != Kind::Rgba) {
            // Rows are indexed by colours within a pixel, so fewer samples would read past it.
            if (spp < colours) return failure->Set(Error::Corrupt, "TIFF with too few samples");
            // Samples beyond the colours: RGB with 4 samples has 1 extra.
            extras = static_cast<std::uint16_t>(spp - colours);
            // Palette indexes go up to 8 bits, grey takes 1, 2, 4, 8 or 16, and RGB and CMYK 8 or
            // 16.
            const bool depthOk = kind_ == Kind::Palette ? (smallBits || bps == 8)
                                 : kind_ == Kind::Grey  ? (smallBits || bps == 8 || bps == 16)
                                                        : (bps == 8 || bps == 16);
            // Packed sub-byte samples with more than one sample a pixel, or separate
            // planes of them, go through libtiff's RGBA reader.
            if (!depthOk) return failure->Set(Error::Unsupported, "TIFF bit depth not supported");
            if (smallBits && (extras != 0 || planar != PLANARCONFIG_CONTIG)) kind_ = Kind::Rgba;
        }
        if (kind_ == Kind::Palette) {
            std::uint16_t *r = nullptr, *g = nullptr, *b = nullptr;
            if (!TIFFGetField(tif_, TIFFTAG_COLORMAP, &r, &g, &b)) return failure->Set(Error::Corrupt, "no colour map");
            // One entry for each possible index, 16 for 4 bits, so no pixel can point outside
            // palette_.
            const std::size_t entries = std::size_t{1} << bps;
            // Colour maps are meant to span 0 to 65535, but some hold 0 to 255. If every entry is
            // below 256 the values are taken as they are; shifting them by 8 would turn the whole
            // palette black.
            bool eightBit = true;
            for (std::size_t i = 0; i < entries; ++i) eightBit = eightBit && r[i] < 256 && g[i] < 256 && b[i] < 256;
            palette_.resize(3 * entries);
            for (std::size_t i = 0; i < entries; ++i) {
                palette_[3 * i] = static_cast<std::uint8_t>(eightBit ? r[i] : r[i] >> 8);
                palette_[3 * i + 1] = static_cast<std::uint8_t>(eightBit ? g[i] : g[i] >> 8);
                palette_[3 * i + 2] = static_cast<std::uint8_t>(eightBit ? b[i] : b[i] >> 8);
            }
        }

        // The layout delivered before alpha is flattened.
        RowLayout full;
        bool alpha = false, premultiplied = false;
        // Only the first extra sample can be alpha. For CMYK extras are ignored, and palette
        // images get a layout without alpha below.
        if (kind_ != Kind::Rgba && extras > 0 && extraTypes != nullptr && kind_ != Kind::Cmyk) {
            alpha = extraTypes[0] == EXTRASAMPLE_ASSOCALPHA || extraTypes[0] == EXTRASAMPLE_UNASSALPHA ||
                    (unspecifiedIsAlpha_ && extraTypes[0] == EXTRASAMPLE_UNSPECIFIED);
            // Associated alpha means that the colours are already multiplied by it, which
            // FlattenOverWhite must know to avoid doing it twice.
            premultiplied = extraTypes[0] == EXTRASAMPLE_ASSOCALPHA;
        }
        std::vector<std::uint8_t> icc;
        {
            std::uint32_t iccLength = 0;
            void* iccData = nullptr;
            if (TIFFGetField(tif_, TIFFTAG_ICCPROFILE, &iccLength, &iccData) && iccData != nullptr && iccLength > 0) {
                const auto* bytes = static_cast<const std::uint8_t*>(iccData);
                // Copied because the tag's memory belongs to libtiff.
                icc.assign(bytes, bytes + iccLength);
            }
        }
        switch (kind_) {
            case Kind::Grey:
                // 1 bit stays packed and 16 stays 16, while 2 and 4 bits are widened to 8 by
                // Convert.
                full = RowLayout{bps == 1 ? 1u : bps == 16 ? 16u : 8u, 1, alpha, premultiplied};
                if (!icc.empty() && IsValidProfile(icc, ProfileColour::Grey)) p->icc = icc;
                break;
            case Kind::Palette:
                full = kRgb24;
                if (!icc.empty() && IsValidProfile(icc, ProfileColour::Rgb)) p->icc = icc;
                break;
            case Kind::Rgb:
                full = RowLayout{bps == 16 ? 16u : 8u, 3, alpha, premultiplied};
                if (!icc.empty() && IsValidProfile(icc, ProfileColour::Rgb)) p->icc = icc;
                break;
            case Kind::Cmyk: {
                // Rows leave as RGB, so the CMYK profile itself is not reported. A valid one
                // drives the transform and sRGB is reported in its place; otherwise the transform
                // gets an empty profile and p->icc is left alone.
                full = kRgb24;
                const bool valid = !icc.empty() && IsValidProfile(icc, ProfileColour::Cmyk);
                cmyk_ = ColourTransform::CmykToRgb(valid ? icc : std::vector<std::uint8_t>{}, false);
                if (valid) p->icc = SrgbProfile();
                p->fromCmyk = true;
                break;
            }
            case Kind::Rgba: {
                char message[1024] = {};
                // Both calls write their reason into message, which goes into the failure text.
                if (!TIFFRGBAImageOK(tif_, message) || !TIFFRGBAImageBegin(&rgba_, tif_, 0, message)) {
                    return failure->Set(Error::Unsupported, std::string("TIFF: ") + message);
                }
                // Set only after a successful begin, as the destructor must not end an image that
                // was not started.
                rgbaStarted_ = true;
                // Orientation is reported, not applied here.
                rgba_.req_orientation = ORIENTATION_TOPLEFT;
                rgba_.orientation = ORIENTATION_TOPLEFT;
                // libtiff's RGBA rasters carry colours multiplied by alpha, so the layout is
                // premultiplied whenever it has alpha.
                alpha = rgba_.alpha != 0;
                full = RowLayout{8, 3, alpha, alpha};
                if (photometric == PHOTOMETRIC_SEPARATED) p->fromCmyk = true;
                break;
            }
        }
        full_ = full;
        p->format = Format::Tiff;
        p->width = width_;
        p->height = height_;
        // Tells what the file has and stays true when the rows are flattened.
        p->hasAlpha = full.alpha;
        p->fileBitsPerSample = bps;
        p->grey = full.colourSamples == 1;
        p->rows = full;
        if (flatten_ && full.alpha) {
            p->rows.alpha = false;
            p->rows.premultiplied = false;
        }
        // Values outside 1 to 8 are reported as 1, which is upright.
        p->orientation = orientation >= 1 && orientation <= 8 ? orientation : 1;
        float xres = 0, yres = 0;
        std::uint16_t unit = RESUNIT_INCH;
        // The comparison with 0 also rejects NaN, and isfinite rejects infinity.
        const bool hasX = TIFFGetField(tif_, TIFFTAG_XRESOLUTION, &xres) && xres > 0 && std::isfinite(xres);
        const bool hasY = TIFFGetField(tif_, TIFFTAG_YRESOLUTION, &yres) && yres > 0 && std::isfinite(yres);
        TIFFGetFieldDefaulted(tif_, TIFFTAG_RESOLUTIONUNIT, &unit);
        if ((hasX || hasY) && (unit == RESUNIT_INCH || unit == RESUNIT_CENTIMETER)) {
            const double factor = unit == RESUNIT_CENTIMETER ? 2.54 : 1.0;
            // One valid axis stands in for a missing one. Values per centimetre are multiplied by
            // 2.54, so 118.11 becomes about 300 per inch. With no absolute unit nothing is set.
            p->resolution = Resolution{true, (hasX ? xres : yres) * factor, (hasY ? yres : xres) * factor};
        }
        return PrepareBuffers(failure);
    }

    // Sizes the buffers of the chosen path and sets bandRows_, which ReadRow uses to tell the
    // paths apart: 0 means scanlines, anything else the rows decoded together. Each size is held
    // against the budget before its buffer is allocated.
    bool PrepareBuffers(Failure* failure) {
        const std::uint64_t fullRow = RowBytes(width_, full_);
        if (!FitsBudget(4, fullRow, budget_)) return failure->Set(Error::TooLarge, "TIFF row over the budget");
        fullRow_.resize(fullRow);
        if (kind_ == Kind::Rgba) {
            std::uint32_t rows = 0;
            if (TIFFIsTiled(tif_)) {
                TIFFGetField(tif_, TIFFTAG_TILELENGTH, &rows);
            } else {
                TIFFGetFieldDefaulted(tif_, TIFFTAG_ROWSPERSTRIP, &rows);
            }
            // Follows the file's strip or tile height, but at most 256 rows and at most the image.
            // An absent RowsPerStrip defaults to a huge value and becomes 256; an image of 100
            // rows then gets 100.
            bandRows_ = std::clamp<std::uint32_t>(rows, 1, 256);
            bandRows_ = std::min(bandRows_, height_);
            // The raster takes 4 bytes a pixel whatever the depth in the file.
            if (!FitsBudget(bandRows_, 4ull * width_, budget_)) return failure->Set(Error::TooLarge, "TIFF band");
            raster_.resize(static_cast<std::size_t>(bandRows_) * width_);
            return true;
        }
        // Rows of the file's interleaved samples.
        const std::uint64_t bitsPerPixel = std::uint64_t{bps_} * spp_;
        // Bytes of one interleaved row, rounded up: 10 pixels of 1 bit take 2, 10 pixels of four
        // 8-bit samples take 40. Separate planes are brought to this form too.
        chunkyRow_ = (std::uint64_t{width_} * bitsPerPixel + 7) / 8;
        // Four 8-bit inks a pixel, the form handed to the colour transform.
        if (kind_ == Kind::Cmyk) cmykRow_.resize(4 * static_cast<std::size_t>(width_));
        if (TIFFIsTiled(tif_)) {
            std::uint32_t tileWidth = 0, tileLength = 0;
            // Zero sizes are refused because LoadBand steps by the width and divides by the
            // length.
            if (!TIFFGetField(tif_, TIFFTAG_TILEWIDTH, &tileWidth) ||
                !TIFFGetField(tif_, TIFFTAG_TILELENGTH, &tileLength) || tileWidth == 0 || tileLength == 0) {
                return failure->Set(Error::Corrupt, "TIFF tiles without a size");
            }
            tileWidth_ = tileWidth;
            // One band is one row of tiles across the image.
            bandRows_ = tileLength;
            const std::uint64_t tileBytes = TIFFTileSize64(tif_);
            // libtiff returns 0 when it cannot compute the size. tile_ holds one tile, of a single
            // plane when planes are separate.
            if (tileBytes == 0 || !FitsBudget(1, tileBytes, budget_)) return failure->Set(Error::TooLarge, "TIFF tile");
            tile_.resize(tileBytes);
        } else if (planar_ == PLANARCONFIG_SEPARATE) {
            std::uint32_t rows = 0;
            TIFFGetFieldDefaulted(tif_, TIFFTAG_ROWSPERSTRIP, &rows);
            // The default for an absent tag is larger than any height and becomes one strip of the
            // whole image.
            bandRows_ = std::clamp<std::uint32_t>(rows, 1, height_);
            const std::uint64_t stripBytes = TIFFStripSize64(tif_);
            if (stripBytes == 0 || !FitsBudget(1, stripBytes, budget_)) return failure->Set(Error::TooLarge, "strip");
            tile_.resize(stripBytes);
        } else {
            bandRows_ = 0;  // scanlines one at a time
            const std::uint64_t scanline = TIFFScanlineSize64(tif_);
            // Convert reads chunkyRow_ bytes from the scanline, so a shorter one would be read
            // past its end.
            if (scanline < chunkyRow_) return failure->Set(Error::Corrupt, "TIFF scanline size");
            if (!FitsBudget(1, scanline, budget_))
                return failure->Set(Error::TooLarge, "TIFF scanline over the budget");
            // Sized by libtiff's scanline and not by chunkyRow_, since TIFFReadScanline may write
            // the longer of the two.
            band_.resize(scanline);
            return true;
        }
        std::uint64_t bandBytes = 0;
        // Covers the interleaved band, which exists beside the single tile or strip checked above.
        if (!FitsBudget(bandRows_, chunkyRow_, budget_, &bandBytes)) {
            return failure->Set(Error::TooLarge, "TIFF band over the budget");
        }
        band_.resize(bandBytes);
        return true;
    }

    // Fills band_ with the rows from bandStart_ on, interleaved.
    bool LoadBand(Failure* failure) {
        // Rounds down to the start of a band: row 70 with bands of 32 starts at 64. In an image of
        // 80 rows that band has 16 left.
        bandStart_ = row_ - row_ % bandRows_;
        const std::uint32_t rows = std::min(bandRows_, height_ - bandStart_);
        // Used for separate planes only. Those have 8 or 16 bits here, because smaller samples in
        // planes were sent to the RGBA reader.
        const std::uint32_t bytesPerSample = bps_ / 8;
        // Each plane has its own tiles or strips with one sample a pixel; chunky data is read as a
        // single plane holding all samples.
        const std::uint16_t planes = planar_ == PLANARCONFIG_SEPARATE ? spp_ : 1;
        const std::uint32_t samplesInTile = planar_ == PLANARCONFIG_SEPARATE ? 1 : spp_;
        if (TIFFIsTiled(tif_)) {
            // Steps by the full tile width even at the right edge, as libtiff decodes edge tiles
            // with their padding.
            const std::uint64_t tileRow = (std::uint64_t{tileWidth_} * bps_ * samplesInTile + 7) / 8;
            for (std::uint32_t x = 0; x < width_; x += tileWidth_) {
                // The last tile may reach past the image: with width 100 and tiles of 64 the
                // second gives 36 columns, and its padding is left out.
                const std::uint32_t columns = std::min(tileWidth_, width_ - x);
                for (std::uint16_t plane = 0; plane < planes; ++plane) {
                    // Tiles are addressed by pixel position. The whole tile is decoded, though
                    // rows below the image are not copied.
                    if (TIFFReadTile(tif_, tile_.data(), x, bandStart_, 0, plane) < 0)
                        return Fail(failure, Error::Corrupt);
                    for (std::uint32_t r = 0; r < rows; ++r) {
                        const std::uint8_t* from = tile_.data() + tileRow * r;
                        std::uint8_t* to = band_.data() + chunkyRow_ * r;
                        if (planes == 1) {
                            // Chunky: whole bytes of pixels when the depth allows,
                            // else bit by bit.
                            const std::uint64_t bits = std::uint64_t{bps_} * spp_;
                            // With whole bytes a pixel the column offset x * bits / 8 is exact, so
                            // a row of the tile moves in one copy.
                            if (bits % 8 == 0) {
                                std::memcpy(to + x * bits / 8, from, columns * bits / 8);
                            } else {
                                for (std::uint32_t c = 0; c < columns * bits; ++c) {
                                    // Counts bits from the left of the image row: tile column 16
                                    // with 1 bit and c = 3 gives bit 19, which is mask 0x10 of
                                    // byte 2.
                                    const std::uint64_t dst = x * bits + c;
                                    const bool set = from[c >> 3] & (0x80 >> (c & 7));
                                    if (set) {
                                        to[dst >> 3] |= static_cast<std::uint8_t>(0x80 >> (dst & 7));
                                    } else {
                                        // Bits are cleared as well as set, because band_ still
                                        // holds the previous band.
                                        to[dst >> 3] &= static_cast<std::uint8_t>(~(0x80 >> (dst & 7)));
                                    }
                                }
                            }
                        } else {
                            for (std::uint32_t c = 0; c < columns; ++c) {
                                // Puts the sample in its place within the pixel: with three 8-bit
                                // samples, pixel 5 of plane 1 goes to byte 16.
                                std::memcpy(to + (std::uint64_t{x + c} * spp_ + plane) * bytesPerSample,
                                            from + std::uint64_t{c} * bytesPerSample, bytesPerSample);
                            }
                        }
                    }
                }
            }
            return true;
        }
        // Separate planes in strips.
        const std::uint32_t stripsPerPlane = (height_ + bandRows_ - 1) / bandRows_;
        // Strips are numbered plane after plane. With 100 rows in strips of 32 a plane has 4, so
        // the second band of plane 2 is strip 1 + 2 * 4 = 9.
        const std::uint32_t strip = bandStart_ / bandRows_;
        const std::uint64_t planeRow = std::uint64_t{width_} * bytesPerSample;
        for (std::uint16_t plane = 0; plane < planes; ++plane) {
            const tmsize_t got = TIFFReadEncodedStrip(tif_, strip + plane * stripsPerPlane, tile_.data(),
                                                      static_cast<tmsize_t>(tile_.size()));
            // Asks only for the rows this band needs, since the last strip may be short. Fewer
            // bytes would leave rows of an earlier strip in tile_ and mix them into the image.
            if (got < 0 || static_cast<std::uint64_t>(got) < planeRow * rows) return Fail(failure, Error::Corrupt);
            for (std::uint32_t r = 0; r < rows; ++r) {
                const std::uint8_t* from = tile_.data() + planeRow * r;
                std::uint8_t* to = band_.data() + chunkyRow_ * r;
                for (std::uint32_t c = 0; c < width_; ++c) {
                    std::memcpy(to + (std::uint64_t{c} * spp_ + plane) * bytesPerSample,
                                from + std::uint64_t{c} * bytesPerSample, bytesPerSample);
                }
            }
        }
        return true;
    }

    // Produces row row_ in the full layout, flattened if asked. row_ itself is advanced by Read.
    bool ReadRow(std::uint8_t* destination, Failure* failure) {
        // A row with alpha is longer than its flattened form, so it is built in fullRow_ and not
        // in the caller's buffer.
        std::uint8_t* out = flatten_ && full_.alpha ? fullRow_.data() : destination;
        if (kind_ == Kind::Rgba) {
            // Decodes the next band when its first row is reached; the rows after it come from
            // raster_.
            if (row_ == 0 || row_ % bandRows_ == 0) {
                const std::uint32_t rows = std::min(bandRows_, height_ - row_);
                // Tells libtiff which image row the raster starts at. The raster is filled from
                // its top row down.
                rgba_.row_offset = static_cast<int>(row_);
                rgba_.col_offset = 0;
                if (!TIFFRGBAImageGet(&rgba_, raster_.data(), width_, rows)) return Fail(failure, Error::Corrupt);
            }
            const std::uint32_t* pixels = raster_.data() + std::size_t{row_ % bandRows_} * width_;
            const std::uint32_t channels = full_.alpha ? 4 : 3;
            for (std::uint32_t x = 0; x < width_; ++x) {
                // A raster pixel packs its four channels into one 32-bit number; the macros take
                // them out by value, so the host's byte order does not matter.
                out[channels * x] = static_cast<std::uint8_t>(TIFFGetR(pixels[x]));
                out[channels * x + 1] = static_cast<std::uint8_t>(TIFFGetG(pixels[x]));
                out[channels * x + 2] = static_cast<std::uint8_t>(TIFFGetB(pixels[x]));
                if (full_.alpha) out[channels * x + 3] = static_cast<std::uint8_t>(TIFFGetA(pixels[x]));
            }
        } else {
            const std::uint8_t* raw = nullptr;
            // All three conditions matter: no band to cut rows from, no flattening to follow, and
            // a stored row that equals the delivered one.
            if (bandRows_ == 0 && out == destination && RowsAsStored()) {
                // The file's rows are the layout's: read straight into place.
                if (TIFFReadScanline(tif_, out, row_, 0) < 0) return Fail(failure, Error::Corrupt);
                return true;
            }
            if (bandRows_ == 0) {
                if (TIFFReadScanline(tif_, band_.data(), row_, 0) < 0) return Fail(failure, Error::Corrupt);
                raw = band_.data();
            } else {
                // Rows come in order, so a new band starts exactly when row_ is a multiple of
                // bandRows_.
                if (row_ % bandRows_ == 0 || row_ == 0) {
                    if (!LoadBand(failure)) return false;
                }
                // Relative to the band: row 70 in the band starting at 64 is its row 6.
                raw = band_.data() + chunkyRow_ * (row_ - bandStart_);
            }
            Convert(raw, out);
        }
        // out differs from destination only when alpha has to be flattened; fullRow_ then holds
        // the row with alpha.
        if (out != destination) FlattenOverWhite(out, destination, width_, full_);
        return true;
    }

    // One interleaved file row to the full layout.
    void Convert(const std::uint8_t* raw, std::uint8_t* out) {
        const std::uint32_t w = width_;
        switch (kind_) {
            case Kind::Grey:
                if (bps_ == 1) {
                    const std::size_t bytes = (w + 7) / 8;
                    // In the layout a set bit is white; MinIsWhite stores white as 0, so its bytes
                    // are inverted.
                    if (minIsWhite_) {
                        InvertBytes(raw, out, bytes);
                    } else {
                        std::memcpy(out, raw, bytes);
                    }
                } else if (bps_ == 2 || bps_ == 4) {
                    const std::uint32_t max = (1u << bps_) - 1;
                    for (std::uint32_t x = 0; x < w; ++x) {
                        const std::uint64_t bit = std::uint64_t{x} * bps_;
                        // Samples are packed from the high bits down. For 2 bits and x = 5 the
                        // sample starts at bit 10: byte 1, shifted right by 8 - 2 - 2 = 4.
                        const std::uint32_t v = (raw[bit >> 3] >> (8 - bps_ - (bit & 7))) & max;
                        // Spreads the range over 0 to 255 exactly: 5 of 15 becomes 85 and 2 of 3
                        // becomes 170.
                        const std::uint32_t grey = v * 255 / max;
                        out[x] = static_cast<std::uint8_t>(minIsWhite_ ? 255 - grey : grey);
                    }
                } else {
                    CopySamples(raw, out, 1);
                }
                break;
            case Kind::Rgb:
                CopySamples(raw, out, 3);
                break;
            case Kind::Palette: {
                const std::uint32_t max = (1u << bps_) - 1;
                for (std::uint32_t x = 0; x < w; ++x) {
                    const std::uint64_t bit = std::uint64_t{x} * bps_;
                    // The mask keeps packed indexes below 1 << bps_, the number of entries in
                    // palette_.
                    const std::uint32_t index = bps_ == 8 ? raw[x] : (raw[bit >> 3] >> (8 - bps_ - (bit & 7))) & max;
                    std::memcpy(out + 3 * x, palette_.data() + 3 * index, 3);
                }
                break;
            }
            case Kind::Cmyk:
                for (std::uint32_t x = 0; x < w; ++x) {
                    for (std::uint32_t c = 0; c < 4; ++c) {
                        // Steps by spp_, so samples after the four inks are skipped.
                        const std::uint64_t index = std::uint64_t{x} * spp_ + c;
                        // 16-bit inks keep their high byte, as the transform is fed 8-bit samples.
                        cmykRow_[4 * x + c] =
                            bps_ == 16 ? static_cast<std::uint8_t>(Native16(raw + 2 * index) >> 8) : raw[index];
                    }
                }
                cmyk_->Apply(cmykRow_.data(), out, w);
                break;
            case Kind::Rgba:
                // Rows of this kind are unpacked in ReadRow and do not come here.
                break;
        }
    }

    // Whether a stored row is already a row of the layout: grey or colour, no
    // extra samples, nothing to invert, whole bytes in the host's order (or 1 bit).
    bool RowsAsStored() const {
        // The band_ size test compares libtiff's scanline with the row computed from the tags. If
        // libtiff's were longer, reading straight into the caller's row would write past its end.
        if ((kind_ != Kind::Grey && kind_ != Kind::Rgb) || minIsWhite_ || full_.samples() != spp_ ||
            band_.size() != chunkyRow_) {
            return false;
        }
        // libtiff delivers 16 bits in host order, which is the layout's order on a little-endian
        // host only.
        if (bps_ == 16) return std::endian::native == std::endian::little;
        return bps_ == 8 || (bps_ == 1 && kind_ == Kind::Grey);
    }

    // Colour samples (and the first extra sample when it is alpha) of 8 or 16
    // bits, MinIsWhite inverted, 16 bits stored low byte first.
    void CopySamples(const std::uint8_t* raw, std::uint8_t* out, std::uint32_t colours) {
        const std::uint32_t outSamples = colours + (full_.alpha ? 1 : 0);
        // Rows as stored (no extra samples, nothing inverted, 16 bits already
        // low byte first) are copied whole.
        if (outSamples == spp_ && !minIsWhite_ && (bps_ == 8 || std::endian::native == std::endian::little)) {
            std::memcpy(out, raw, std::size_t{width_} * spp_ * (bps_ / 8));
            return;
        }
        for (std::uint32_t x = 0; x < width_; ++x) {
            for (std::uint32_t c = 0; c < outSamples; ++c) {
                // Input and output step differently: with 4 samples in and 3 out, sample 1 of
                // pixel 2 is read at 9 and written at 7.
                const std::uint64_t in = std::uint64_t{x} * spp_ + c;
                const std::uint64_t o = std::uint64_t{x} * outSamples + c;
                // Only colours are inverted; alpha means the same in both grey forms.
                const bool invert = minIsWhite_ && c < colours;
                if (bps_ == 16) {
                    const std::uint32_t v = Native16(raw + 2 * in);
                    StoreLe16(out + 2 * o, invert ? 65535 - v : v);
                } else {
                    out[o] = static_cast<std::uint8_t>(invert ? 255 - raw[in] : raw[in]);
                }
            }
        }
    }

    TIFF* tif_ = nullptr;
    MessageSink sink_;
    // libtiff holds this address while tif_ is open, so a reader must not be moved.
    MemoryFile memory_{};
    std::uint64_t budget_ = 0;
    bool flatten_ = true;
    bool unspecifiedIsAlpha_ = false;
    Kind kind_ = Kind::Grey;
    bool minIsWhite_ = false;
    std::uint32_t width_ = 0, height_ = 0;
    std::uint16_t bps_ = 0, spp_ = 0, planar_ = PLANARCONFIG_CONTIG;
    // The row before flattening. It stays unchanged after Describe, as the buffer sizes and
    // FlattenOverWhite depend on it.
    RowLayout full_;
    std::vector<std::uint8_t> palette_;
    std::unique_ptr<ColourTransform> cmyk_;
    std::vector<std::uint8_t> cmykRow_;
    std::vector<std::uint8_t> fullRow_;
    std::uint64_t chunkyRow_ = 0;
    // Rows decoded at a time; 0 selects reading by scanlines.
    std::uint32_t bandRows_ = 0;
    std::uint32_t bandStart_ = 0;
    std::uint32_t tileWidth_ = 0;
    // Interleaved rows of the current band, or a single scanline when bandRows_ is 0.
    std::vector<std::uint8_t> band_;
    // One decoded tile or strip before it is placed in band_.
    std::vector<std::uint8_t> tile_;
    std::uint32_t row_ = 0;
    TIFFRGBAImage rgba_{};
    bool rgbaStarted_ = false;
    std::vector<std::uint32_t> raster_;
};

// ---- Encoding ------------------------------------------------------------------------------

// The writer's handle: the destination's descriptor and, in tests, its limit.
struct FdHandle {
    // Borrowed from the destination, which closes it.
    int fd = -1;
    WriteLimit* limit = nullptr;
};

extern "C" tmsize_t FdRead(thandle_t handle, void* buffer, tmsize_t size) {
    return ::read(static_cast<FdHandle*>(handle)->fd, buffer, static_cast<std::size_t>(size));
}
// Repeats after partial writes: when 60 of 100 bytes go out, the next call sends the other 40. An
// interrupted call is retried. A failure after some progress returns the short count, which
// libtiff sees as an error because it differs from the size asked.
extern "C" tmsize_t FdWrite(thandle_t handle, void* buffer, tmsize_t size) {
    auto* h = static_cast<FdHandle*>(handle);
    // With a limit set, the whole request goes through LimitedWrite and the loop below is not
    // used.
    if (h->limit != nullptr) return LimitedWrite(h->limit, buffer, static_cast<std::size_t>(size));
    const auto* bytes = static_cast<const std::uint8_t*>(buffer);
    tmsize_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(h->fd, bytes + done, static_cast<std::size_t>(size - done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return done > 0 ? done : -1;
        done += n;
    }
    return done;
}
// A failed lseek returns -1, which the cast turns into the all-ones offset that libtiff takes as
// failure.
extern "C" toff_t FdSeek(thandle_t handle, toff_t offset, int whence) {
    return static_cast<toff_t>(::lseek(static_cast<FdHandle*>(handle)->fd, static_cast<off_t>(offset), whence));
}
extern "C" int FdClose(thandle_t) { return 0; }  // the atomic destination owns the descriptor
// Gives 0 when the size cannot be read, as there is no separate error value.
extern "C" toff_t FdSize(thandle_t handle) {
    struct stat st {};
    if (::fstat(static_cast<FdHandle*>(handle)->fd, &st) != 0) return 0;
    return static_cast<toff_t>(st.st_size);
}

constexpr std::uint64_t kUncompressedStripBytes = std::uint64_t{1} << 20;

// Needs Start, one Write for each row from the top down, then Finish. Uncompressed rows are
// gathered into strips here; compressed rows are passed to libtiff one at a time.
class TiffWriter final : public RowWriter {
  public:
    // Closes the handle when Finish was not reached; Finish clears tif_, so the handle is not
    // closed twice.
    ~TiffWriter() override {
        if (tif_ != nullptr) TIFFClose(tif_);
    }

    bool Start(const Destination& destination, const EncodeOptions& options, const RowLayout& layout,
               Failure* failure) {
        layout_ = layout;
        width_ = options.width;
        const std::uint64_t rowBytes = RowBytes(options.width, layout);
        // Classic TIFF ends at 4 GiB; larger images are written as BigTIFF.
        const bool big = std::uint64_t{options.height} * rowBytes > (std::uint64_t{4000} << 20);
        // The shift keeps the value under the signed maximum. In practice it leaves single
        // allocations uncapped, since encoding has no byte budget.
        TIFFOpenOptions* openOptions = MakeOptions(&sink_, UINT64_MAX >> 2);
        if (openOptions == nullptr) return failure->Set(Error::NoMemory, "TIFF options");
        // A member because libtiff keeps its address until the handle is closed.
        handle_ = FdHandle{destination.fd, destination.limit};
        // The mode "w8" selects BigTIFF. The switch comes at 4000 MiB of pixels, 96 MiB below the
        // limit, which leaves space for the tags, the profile and the strip tables.
        tif_ = TIFFClientOpenExt(destination.name.c_str(), big ? "w8" : "w", &handle_, FdRead, FdWrite, FdSeek, FdClose,
                                 FdSize, NoMap, NoUnmap, openOptions);
        TIFFOpenOptionsFree(openOptions);
        if (tif_ == nullptr) return Fail(failure);
        std::uint16_t compression = COMPRESSION_NONE;
        if (options.tiffCompression == TiffCompression::Lzw) compression = COMPRESSION_LZW;
        // Group 4 codes black and white runs, so deeper rows are refused before any tag is set.
        if (options.tiffCompression == TiffCompression::Group4) {
            if (layout.bitsPerSample != 1) return failure->Set(Error::Argument, "TIFF: Group 4 takes 1-bit rows only");
            compression = COMPRESSION_CCITTFAX4;
        }
        // Group 4 codes the page as one strip. Uncompressed strips are about
        // 1 MiB, each gathered here and written in one call: the kernel takes a
        // page file of 26 MB in large folios then, which halves its cost of
        // writing, reading back and removing the file against 64 KiB writes.
        // LZW keeps its 64 KiB strips.
        const std::uint64_t stripBytes = compression == COMPRESSION_NONE ? kUncompressedStripBytes : 65536;
        // As many whole rows as fit the strip size, at least one. An RGB row of 7440 bytes gives
        // 140 rows uncompressed and 8 with LZW; a row longer than the strip size gets a strip of
        // its own.
        const std::uint32_t rowsPerStrip =
            compression == COMPRESSION_CCITTFAX4
                ? options.height
                : static_cast<std::uint32_t>(
                      std::clamp<std::uint64_t>(stripBytes / std::max<std::uint64_t>(rowBytes, 1), 1, options.height));
        // The chain stops at the first tag that libtiff refuses. TIFFSetField takes untyped
        // arguments, so each value must have the type its tag expects. Samples per pixel counts
        // colours only, so rows must come without alpha.
        bool ok = TIFFSetField(tif_, TIFFTAG_IMAGEWIDTH, options.width) &&
                  TIFFSetField(tif_, TIFFTAG_IMAGELENGTH, options.height) &&
                  TIFFSetField(tif_, TIFFTAG_BITSPERSAMPLE, static_cast<std::uint16_t>(layout.bitsPerSample)) &&
                  TIFFSetField(tif_, TIFFTAG_SAMPLESPERPIXEL, static_cast<std::uint16_t>(layout.colourSamples)) &&
                  TIFFSetField(tif_, TIFFTAG_PHOTOMETRIC,
                               layout.colourSamples == 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK) &&
                  TIFFSetField(tif_, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
                  TIFFSetField(tif_, TIFFTAG_COMPRESSION, compression) &&
                  TIFFSetField(tif_, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT) &&
                  TIFFSetField(tif_, TIFFTAG_ROWSPERSTRIP, rowsPerStrip);
        if (ok && options.resolution.known && options.resolution.x > 0 && options.resolution.y > 0) {
            // Written as given with the inch unit, so options.resolution is in pixels per inch.
            ok = TIFFSetField(tif_, TIFFTAG_XRESOLUTION, static_cast<float>(options.resolution.x)) &&
                 TIFFSetField(tif_, TIFFTAG_YRESOLUTION, static_cast<float>(options.resolution.y)) &&
                 TIFFSetField(tif_, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
        }
        if (ok && !options.icc.empty()) {
            ok = TIFFSetField(tif_, TIFFTAG_ICCPROFILE, static_cast<std::uint32_t>(options.icc.size()),
                              options.icc.data());
        }
        if (!ok) return Fail(failure);
        rowBytes_ = static_cast<std::size_t>(rowBytes);
        // A nonzero stripRows_ is what makes Write and Finish gather strips. scratch_ then holds a
        // full strip, 140 * 7440 = 1041600 bytes in the example above, and otherwise one row.
        if (compression == COMPRESSION_NONE) {
            stripRows_ = rowsPerStrip;
            scratch_.resize(rowBytes_ * stripRows_);
        } else {
            scratch_.resize(rowBytes_);
        }
        return true;
    }

    bool Write(const std::uint8_t* row, Failure* failure) override {
        // The row's slot in the strip: with 140 rows a strip, row 141 goes to slot 1. Without
        // gathering there is a single slot.
        std::uint8_t* to = scratch_.data() + (stripRows_ == 0 ? 0 : rowBytes_ * (row_ % stripRows_));
        std::memcpy(to, row, rowBytes_);
        // libtiff wants 16-bit samples in host order, while rows are low byte first. The swap
        // works on the copy, as the caller's row is const.
        if (layout_.bitsPerSample == 16 && std::endian::native == std::endian::big) {
            SwapSixteen(to, to, rowBytes_ / 2);
        }
        if (stripRows_ == 0) {
            if (TIFFWriteScanline(tif_, to, row_++, 0) < 0) return Fail(failure);
            return true;
        }
        ++row_;
        // row_ already counts this row, so a multiple of stripRows_ means that the strip is full.
        // WriteStrip relies on this order for its strip number.
        if (row_ % stripRows_ == 0 && !WriteStrip(stripRows_)) return Fail(failure);
        return true;
    }

    // To be called once, after the last row. Both ways out close the handle and clear tif_, so the
    // destructor has nothing left to close.
    bool Finish(Failure* failure) override {
        // The last strip, when the height is not a whole number of strips.
        if (stripRows_ != 0 && row_ % stripRows_ != 0 && !WriteStrip(row_ % stripRows_)) {
            TIFFClose(tif_);
            tif_ = nullptr;
            return Fail(failure);
        }
        // Flushing writes the buffered data and the directory. It is done apart from closing
        // because TIFFClose returns nothing and could not report a full disk.
        const bool ok = TIFFFlush(tif_) == 1;
        TIFFClose(tif_);
        tif_ = nullptr;
        // sink_ outlives the handle, so its message can still be read after the close.
        return ok ? true : Fail(failure);
    }

  private:
    // An uncompressed strip goes from scratch_ to the file in one write.
    bool WriteStrip(std::uint32_t rows) {
        const tmsize_t bytes = static_cast<tmsize_t>(rowBytes_ * rows);
        // row_ - 1 is the last row gathered: after 140 rows the strip is 0, and after a final 150
        // it is 1. A count other than the bytes asked for means failure.
        return TIFFWriteEncodedStrip(tif_, (row_ - 1) / stripRows_, scratch_.data(), bytes) == bytes;
    }
    bool Fail(Failure* failure) {
        return failure->Set(Error::Io, sink_.error.empty() ? std::string("TIFF: cannot write") : sink_.error);
    }
    TIFF* tif_ = nullptr;
    FdHandle handle_;
    MessageSink sink_;
    RowLayout layout_;
    std::uint32_t width_ = 0;
    // Rows accepted so far, which is also the index of the next row.
    std::uint32_t row_ = 0;
    std::size_t rowBytes_ = 0;
    std::uint32_t stripRows_ = 0;  // rows of an uncompressed strip; 0: rows go to libtiff one by one
    // Uncompressed: the strip being gathered; else the row handed to libtiff.
    std::vector<std::uint8_t> scratch_;
};

}  // namespace

// The caller owns the reader. On null, failure holds the reason and the destructor has closed the
// handle; properties may be partly filled.
std::unique_ptr<RowReader> OpenTiff(const Source& source, const DecodeOptions& options, std::uint64_t budget,
                                    ImageProperties* properties, Failure* failure) {
    auto reader = std::make_unique<TiffReader>();
    if (!reader->Open(source, options, budget, properties, failure)) return nullptr;
    return reader;
}

// On null, failure holds the reason. The descriptor stays open in either case, as it belongs to
// the destination.
std::unique_ptr<RowWriter> CreateTiffWriter(const Destination& destination, const EncodeOptions& options,
                                            const RowLayout& layout, Failure* failure) {
    auto writer = std::make_unique<TiffWriter>();
    if (!writer->Start(destination, options, layout, failure)) return nullptr;
    return writer;
}

}  // namespace imaging::detail
