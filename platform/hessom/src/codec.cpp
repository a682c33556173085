/*
 * Moves pages between JPEG data and the engine's images on top of the imaging layer. The three
 * encodings share one pipe: EncodeJpeg pushes rows from a buffer, while EncodeJpegRows and
 * TranscodeJpeg push them straight from a decoder. The pipe scales the rows where needed, writes
 * them to a temporary file and hands back its bytes. ReducedSide fixes the target size for all
 * three, and the stored resolution follows that size. EncodeJpegRows needs a decoder opened by
 * OpenRowsFile with no rows read yet. Imaging errors are translated into HESSOM_E codes on the way
 * out.
 */
#include "codec.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include "foundation/paths.h"
#include "hessom/engine.h"
#include "imaging/decoder.h"
#include "imaging/encoder.h"
#include "imaging/operations.h"

namespace hessom {
namespace {

// Serves the decoder and the scaler. An error without a case of its own is put down to the data
// and becomes HESSOM_E_MALFORMED.
int DecodeCode(imaging::Error e) {
    switch (e) {
        case imaging::Error::None:
            return HESSOM_OK;
        case imaging::Error::NotFound:
            return HESSOM_E_MISSING;
        case imaging::Error::TooLarge:
        case imaging::Error::NoMemory:
            return HESSOM_E_MEMORY;
        case imaging::Error::Argument:
            return HESSOM_E_ARGUMENT;
        default:
            return HESSOM_E_MALFORMED;
    }
}

// Differs from DecodeCode in its default: what goes wrong while encoding, NotFound included, means
// that the output was not written.
int EncodeCode(imaging::Error e) {
    switch (e) {
        case imaging::Error::None:
            return HESSOM_OK;
        case imaging::Error::TooLarge:
        case imaging::Error::NoMemory:
            return HESSOM_E_MEMORY;
        case imaging::Error::Argument:
            return HESSOM_E_ARGUMENT;
        default:
            return HESSOM_E_NOT_WRITTEN;
    }
}

// JFIF stores density in 16-bit fields, hence the upper bound; the lower one keeps a tiny value
// from becoming 0. So 199.96 gives 200 and 0.3 gives 1.
std::uint32_t WholeDpi(double dpi) { return static_cast<std::uint32_t>(std::clamp(std::lround(dpi), 1L, 65535L)); }

// Rows on their way to a JPEG: area-averaged to the target size when it is
// smaller, then encoded by the imaging layer into a hidden file of the scratch
// folder, which is read back and removed.
class JpegPipe {
  public:
    // One pipe makes one JPEG: Open, then Push once for each source row from the top, then Finish.
    explicit JpegPipe(const std::filesystem::path& scratch) : scratch_(scratch) {}
    // Removes the temporary file on success as well as on failure, since Finish has read the bytes
    // by then. An empty path_ means that Open stopped before creating it.
    ~JpegPipe() {
        encoder_.Abandon();
        if (!path_.empty()) ::unlink(path_.c_str());
    }

    // blueFirst: colour rows come in the engine's B, G, R order (the scaler
    // averages samples alike in either order; the encoder reads them so).
    int Open(std::uint32_t width, std::uint32_t height, std::uint32_t targetWidth, std::uint32_t targetHeight,
             const imaging::RowLayout& layout, double xDpi, double yDpi, int quality, bool blueFirst = false) {
        // Without a change of size scaler_ stays null, and Push hands rows straight to the
        // encoder.
        if (targetWidth != width || targetHeight != height) {
            scaler_ = std::make_unique<imaging::AreaScaler>(width, height, targetWidth, targetHeight, layout);
            if (const int r = DecodeCode(scaler_->status()); r < 0) return r;
        }
        const std::filesystem::path folder = scratch_.empty() ? foundation::Paths::workFolder() : scratch_;
        if (folder.empty()) return HESSOM_E_NOT_WRITTEN;
        std::string name = (folder / ".hessom-page-XXXXXX").string();
        // Creates the file and fills in the X characters in place, so pages encoded at the same
        // time get different names. The encoder opens the file by path, so the descriptor is not
        // kept.
        const int fd = ::mkstemp(name.data());
        if (fd < 0) return HESSOM_E_NOT_WRITTEN;
        ::close(fd);
        // Set before the encoder opens, so that the destructor also removes the file when that
        // fails.
        path_ = name;
        imaging::EncodeOptions o;
        o.format = imaging::Format::Jpeg;
        o.width = targetWidth;
        o.height = targetHeight;
        o.input = layout;
        // Density shrinks with the pixels, which keeps the printed size. A width of 2480 at 300
        // dpi brought down to 1653 gives 300 * 1653 / 2480 = 199.96, stored as 200.
        o.resolution = imaging::Resolution{true, double(WholeDpi(xDpi * targetWidth / width)),
                                           double(WholeDpi(yDpi * targetHeight / height))};
        o.jpegQuality = quality;
        o.blueFirst = blueFirst;
        if (!encoder_.Open(path_, o)) return EncodeFailure();
        out_.width = static_cast<std::int32_t>(targetWidth);
        out_.height = static_cast<std::int32_t>(targetHeight);
        out_.components = static_cast<std::int32_t>(layout.colourSamples);
        return HESSOM_OK;
    }

    // When the height is reduced there are fewer target rows than pushes, so some pushes write
    // nothing. On false the caller takes the code from EncodeFailure.
    bool Push(const std::uint8_t* row) {
        if (!scaler_) return encoder_.WriteRows(row, 1);
        return scaler_->PushRow(row, [this](const std::uint8_t* scaled) { return encoder_.WriteRows(scaled, 1); });
    }

    // The encoder has to finish before the file is read back, or the JPEG would lack its end. *out
    // is changed only on success.
    int Finish(EncodedJpeg* out) {
        if (!encoder_.Finish()) return EncodeFailure();
        std::ifstream f(path_, std::ios::binary);
        out_.bytes.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
        if (!f.is_open() || out_.bytes.empty()) return HESSOM_E_NOT_WRITTEN;
        *out = std::move(out_);
        return HESSOM_OK;
    }

    // The encoder may hold no error when a push failed, for instance in the scaler. EncodeCode
    // would turn that into HESSOM_OK, so HESSOM_E_NOT_WRITTEN is returned instead.
    int EncodeFailure() const {
        DebugLine("JPEG page not encoded: " + encoder_.message());
        return encoder_.error() != imaging::Error::None ? EncodeCode(encoder_.error()) : HESSOM_E_NOT_WRITTEN;
    }

  private:
    std::filesystem::path scratch_;
    std::unique_ptr<imaging::AreaScaler> scaler_;
    imaging::Encoder encoder_;
    std::string path_;
    EncodedJpeg out_;
};

// Every row of an opened decoder through the pipe, one at a time.
int PipeRows(imaging::Decoder& decoder, JpegPipe& pipe, EncodedJpeg* out) {
    // One buffer serves every row. The pipe must have been opened with this decoder's width,
    // height and row layout, because Push gets no lengths to check.
    std::vector<std::uint8_t> row(static_cast<std::size_t>(decoder.rowBytes()));
    for (std::uint32_t y = 0; y < decoder.properties().height; ++y) {
        if (!decoder.ReadRows(row.data(), 1)) return DecodeCode(decoder.error());
        if (!pipe.Push(row.data())) return pipe.EncodeFailure();
    }
    return pipe.Finish(out);
}

}  // namespace

// 2480 pixels at 300 dpi with a limit of 200 give floor(1653.33) = 1653. Rounding down keeps the
// result from exceeding the limit, and the minimum of 1 saves a one-pixel side from becoming 0.
std::int32_t ReducedSide(std::int32_t pixels, double dpi, int maxDpi) {
    // Written as a negation so that a NaN dpi also returns the side unchanged.
    if (maxDpi <= 0 || !(dpi > maxDpi)) return pixels;
    const double reduced = std::floor(double(pixels) * maxDpi / dpi);
    return std::max<std::int32_t>(1, static_cast<std::int32_t>(reduced));
}

int DecodeJpeg(const std::string& bytes, OwnedImage* out) {
    imaging::Decoder decoder;
    imaging::DecodeOptions options;
    options.byteBudget = PageByteBudget();
    if (!decoder.OpenMemory(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), options)) {
        return DecodeCode(decoder.error());
    }
    const imaging::ImageProperties& p = decoder.properties();
    if (p.rows != imaging::kGrey8 && p.rows != imaging::kRgb24) return HESSOM_E_MALFORMED;
    const std::int32_t type = p.rows == imaging::kGrey8 ? PATIMG_TYPE_GRAY : PATIMG_TYPE_COLOR;
    // Checks the decoder's unsigned sizes before they are narrowed to 32-bit signed values below.
    if (const int r = CheckPageSize(p.width, p.height, type); r < 0) return r;
    // Filled locally and moved out at the end, so a failed decode leaves *out as it was.
    OwnedImage image;
    if (const int r =
            image.Allocate(static_cast<std::int32_t>(p.width), static_cast<std::int32_t>(p.height), type, 0, 0);
        r < 0) {
        return r;
    }
    const std::uint32_t stride = image.image.bytesPerLine;
    if (!decoder.ReadRows(image.image.buffer, p.height, stride)) return DecodeCode(decoder.error());
    if (type == PATIMG_TYPE_COLOR) {
        // The decoder delivers red first while engine images hold blue first, so each row is
        // swapped in place.
        for (std::uint32_t y = 0; y < p.height; ++y) {
            std::uint8_t* row = image.image.buffer + std::size_t{stride} * y;
            imaging::SwapRedBlue(row, row, p.width);
        }
    }
    *out = std::move(image);
    return HESSOM_OK;
}

int EncodeJpeg(const PATIMG& image, const JpegQuality& quality, const std::filesystem::path& scratch,
               EncodedJpeg* out) {
    // Bilevel pages are refused: the pipe is only opened for 8-bit grey or 24-bit colour rows.
    if (image.type != PATIMG_TYPE_COLOR && image.type != PATIMG_TYPE_GRAY) return HESSOM_E_ARGUMENT;
    const bool colour = image.type == PATIMG_TYPE_COLOR;
    const auto width = static_cast<std::uint32_t>(image.width);
    const auto height = static_cast<std::uint32_t>(image.height);
    JpegPipe pipe(scratch);
    // Each side is reduced by its own resolution. A page of 300 by 600 dpi with a limit of 200
    // shrinks by 1.5 across and by 3 down, ending at 200 both ways.
    if (const int r = pipe.Open(width, height, ReducedSide(image.width, image.xResolution, quality.maxDpi),
                                ReducedSide(image.height, image.yResolution, quality.maxDpi),
                                colour ? imaging::kRgb24 : imaging::kGrey8, image.xResolution, image.yResolution,
                                quality.quality, colour);
        r < 0) {
        return r;
    }
    // The engine's B, G, R rows go to the encoder as they are.
    for (std::uint32_t y = 0; y < height; ++y) {
        if (!pipe.Push(image.buffer + std::size_t{image.bytesPerLine} * y)) return pipe.EncodeFailure();
    }
    return pipe.Finish(out);
}

int OpenRowsFile(const char* path, imaging::Decoder* decoder, PATIMG* fields) {
    if (path == nullptr) return HESSOM_E_ARGUMENT;
    imaging::DecodeOptions options;
    options.byteBudget = PageByteBudget();
    if (!decoder->Open(path, options)) return DecodeCode(decoder->error());
    const imaging::ImageProperties& p = decoder->properties();
    // A file without a known resolution is refused here, because both the reduction and the stored
    // density are worked out from it.
    if ((p.rows != imaging::kGrey8 && p.rows != imaging::kRgb24) || !p.resolution.known) return HESSOM_E_ARGUMENT;
    const std::int32_t type = p.rows == imaging::kGrey8 ? PATIMG_TYPE_GRAY : PATIMG_TYPE_COLOR;
    if (const int r = CheckPageSize(p.width, p.height, type); r < 0) return r;
    *fields = PATIMG{};
    fields->width = static_cast<std::int32_t>(p.width);
    fields->height = static_cast<std::int32_t>(p.height);
    fields->type = type;
    fields->xResolution = static_cast<std::int32_t>(WholeDpi(p.resolution.x));
    fields->yResolution = static_cast<std::int32_t>(WholeDpi(p.resolution.y));
    return HESSOM_OK;
}

int EncodeJpegRows(imaging::Decoder& decoder, const PATIMG& fields, const JpegQuality& quality,
                   const std::filesystem::path& scratch, EncodedJpeg* out) {
    const imaging::ImageProperties& p = decoder.properties();
    JpegPipe pipe(scratch);
    // blueFirst keeps its default of false: these rows come from the decoder red first, unlike
    // those of an engine image.
    if (const int r = pipe.Open(p.width, p.height, ReducedSide(fields.width, fields.xResolution, quality.maxDpi),
                                ReducedSide(fields.height, fields.yResolution, quality.maxDpi), p.rows,
                                fields.xResolution, fields.yResolution, quality.quality);
        r < 0) {
        return r;
    }
    return PipeRows(decoder, pipe, out);
}

int TranscodeJpeg(const std::string& bytes, const JpegInfo& info, const JpegQuality& quality,
                  const std::filesystem::path& scratch, EncodedJpeg* out) {
    const std::int32_t targetWidth = ReducedSide(info.width, info.xDpi, quality.maxDpi);
    const std::int32_t targetHeight = ReducedSide(info.height, info.yDpi, quality.maxDpi);
    imaging::DecodeOptions options;
    options.byteBudget = PageByteBudget();
    // The largest DCT scale that keeps both sides at or above the target.
    for (std::int32_t d : {8, 4, 2}) {
        // Take 4960 by 7016 at 600 dpi with a limit of 200, so a target of 1653 by 2338. Dividing
        // by 8 or 4 gives widths of 620 and 1240, too small; 2 gives 2480 by 3508 and is chosen.
        // The pipe can then only shrink the rows further, never enlarge them.
        if ((info.width + d - 1) / d >= targetWidth && (info.height + d - 1) / d >= targetHeight) {
            options.scaleDenominator = static_cast<std::uint32_t>(d);
            break;
        }
    }
    imaging::Decoder decoder;
    if (!decoder.OpenMemory(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), options)) {
        return DecodeCode(decoder.error());
    }
    const imaging::ImageProperties& p = decoder.properties();
    if (p.rows != imaging::kGrey8 && p.rows != imaging::kRgb24) return HESSOM_E_MALFORMED;
    JpegPipe pipe(scratch);
    // The decoded rows may already be scaled, so their resolution is derived first: 600 * 2480 /
    // 4960 = 300 dpi in the example above. The pipe then takes it down to the target, about 200.
    if (const int r = pipe.Open(p.width, p.height, static_cast<std::uint32_t>(targetWidth),
                                static_cast<std::uint32_t>(targetHeight), p.rows, info.xDpi * p.width / info.width,
                                info.yDpi * p.height / info.height, quality.quality);
        r < 0) {
        return r;
    }
    return PipeRows(decoder, pipe, out);
}

}  // namespace hessom
