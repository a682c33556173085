// JPEG through libjpeg-turbo: the streaming decoder (DCT scaling, JFIF density,
// Exif orientation, ICC from APP2, CMYK to RGB) and the baseline encoder.
//
// libjpeg reports errors by calling error_exit, which must not return: it
// longjmps back into the C-style function that made the library call. Those
// functions (named Jpeg*C) hold no C++ object with a destructor, so nothing is
// skipped by the jump. Messages never reach stderr.
#include <climits>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

// clang-format off: jpeglib.h needs stdio first
#include <jerror.h>
#include <jpeglib.h>
// clang-format on

#include "codec.h"
#include "imaging/colour.h"

namespace imaging::detail {

namespace {

// Why a library call failed. The kind is recorded before the jump and read by KindToError after
// it; kJpegNoFailure tells JpegErrorExit that no more specific reason has been noted.
enum JpegFailKind { kJpegNoFailure = 0, kJpegError, kJpegTruncated, kJpegTooManyScans };

// pub must stay the first member: the library knows only a jpeg_error_mgr pointer, and the
// callbacks cast cinfo->err back to the whole struct.
struct JpegErrorManager {
    jpeg_error_mgr pub;
    // Usable only while the function that called setjmp is still running, which is why it is armed
    // anew in one Jpeg*C function after another and not once at opening.
    std::jmp_buf jump;
    int kind;
    char message[JMSG_LENGTH_MAX];
};

extern "C" void JpegErrorExit(j_common_ptr cinfo) {
    auto* err = reinterpret_cast<JpegErrorManager*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, err->message);
    // A kind set earlier, such as kJpegTruncated by JpegEmitMessage, is kept.
    if (err->kind == kJpegNoFailure) err->kind = kJpegError;
    std::longjmp(err->jump, 1);
}

// Warnings are dropped, except the end of data: a truncated file is an error,
// not an image whose rest is grey.
extern "C" void JpegEmitMessage(j_common_ptr cinfo, int level) {
    // Levels from 0 up are trace messages; -1 is a warning, after which the library would carry
    // on.
    if (level >= 0) return;
    if (cinfo->err->msg_code == JWRN_JPEG_EOF) {
        // The kind goes in first because JpegErrorExit does not return, and it fills in kJpegError
        // when none is set.
        reinterpret_cast<JpegErrorManager*>(cinfo->err)->kind = kJpegTruncated;
        JpegErrorExit(cinfo);
    }
    cinfo->err->num_warnings++;
}

extern "C" void JpegOutputMessage(j_common_ptr) {}

extern "C" void JpegProgress(j_common_ptr cinfo) {
    if (!cinfo->is_decompressor) return;
    // A progressive file can hold a great many scans, each one more pass over the image, so a
    // small file could cost a lot of time. The library calls this hook as it works, which lets the
    // cap stop it midway.
    if (reinterpret_cast<j_decompress_ptr>(cinfo)->input_scan_number > static_cast<int>(kMaxJpegScans)) {
        auto* err = reinterpret_cast<JpegErrorManager*>(cinfo->err);
        err->kind = kJpegTooManyScans;
        // There is no library message for this case, so the text is written here and msg_code is
        // not touched.
        std::snprintf(err->message, sizeof err->message, "more than %u progressive scans", kMaxJpegScans);
        std::longjmp(err->jump, 1);
    }
}

void InitErrorManager(JpegErrorManager* err) {
    // This fills in the defaults, so the overrides must come after it. format_message stays the
    // library's own and supplies the text in JpegErrorExit.
    jpeg_std_error(&err->pub);
    err->pub.error_exit = JpegErrorExit;
    err->pub.emit_message = JpegEmitMessage;
    err->pub.output_message = JpegOutputMessage;
    err->kind = kJpegNoFailure;
    err->message[0] = '\0';
}

// ---- Decoding ------------------------------------------------------------------------------

struct JpegReadState {
    jpeg_decompress_struct cinfo;
    JpegErrorManager err;
    jpeg_progress_mgr progress;
    // Closed by JpegDestroyC; null when the source is in memory.
    std::FILE* file;
    // Set once the decompressor exists, so that JpegDestroyC knows whether there is one to
    // destroy.
    int created;
    // Allocated with malloc by jpeg_read_icc_profile, hence the plain free in JpegDestroyC.
    JOCTET* icc;
    unsigned int iccLength;
};

// Creates the decompressor on a file or memory and reads the header.
int JpegOpenC(JpegReadState* s, const unsigned char* data, unsigned long size, unsigned long budget) {
    InitErrorManager(&s->err);
    // The error manager has to be in place first, since even jpeg_create_decompress reports
    // through it. That call clears the rest of the struct, so the memory limit and the progress
    // hook can be set only afterwards.
    s->cinfo.err = &s->err.pub;
    if (setjmp(s->err.jump)) return 0;
    jpeg_create_decompress(&s->cinfo);
    s->created = 1;
    s->cinfo.mem->max_memory_to_use = static_cast<long>(budget);
    s->progress.progress_monitor = JpegProgress;
    s->cinfo.progress = &s->progress;
    if (data != nullptr) {
        jpeg_mem_src(&s->cinfo, data, size);
    } else {
        jpeg_stdio_src(&s->cinfo, s->file);
    }
    // Markers are kept only when this is asked for before jpeg_read_header. APP1 carries the Exif
    // block and APP2 the ICC profile; a segment's length field has 16 bits, so 0xFFFF keeps it
    // whole.
    jpeg_save_markers(&s->cinfo, JPEG_APP0 + 1, 0xFFFF);
    jpeg_save_markers(&s->cinfo, JPEG_APP0 + 2, 0xFFFF);
    jpeg_read_header(&s->cinfo, TRUE);
    // A missing or inconsistent profile is no error; the image is opened without one.
    if (!jpeg_read_icc_profile(&s->cinfo, &s->icc, &s->iccLength)) {
        s->icc = nullptr;
        s->iccLength = 0;
    }
    return 1;
}

// Second step, after JpegOpenC: fixes the output settings and has the library work out
// output_width and output_height without decoding, so that Open can check the row size first.
// Scaled sides round up: 1001 pixels at 1/8 give 126.
int JpegStartC(JpegReadState* s, unsigned int denominator, J_COLOR_SPACE outSpace) {
    if (setjmp(s->err.jump)) return 0;
    s->cinfo.out_color_space = outSpace;
    s->cinfo.scale_num = 1;
    s->cinfo.scale_denom = denominator;
    s->cinfo.dct_method = JDCT_ISLOW;
    jpeg_calc_output_dimensions(&s->cinfo);
    return 1;
}

// For a progressive file this call takes in all the scans, so the memory limit, the scan cap and
// the end-of-data error can strike here, before a single row is delivered.
int JpegStartDecompressC(JpegReadState* s) {
    if (setjmp(s->err.jump)) return 0;
    jpeg_start_decompress(&s->cinfo);
    return 1;
}

// Decodes the next row, from the top down. The buffer must hold output_width pixels in the colour
// space given to JpegStartC.
int JpegReadRowC(JpegReadState* s, unsigned char* row) {
    if (setjmp(s->err.jump)) return 0;
    JSAMPROW rows[1] = {row};
    while (jpeg_read_scanlines(&s->cinfo, rows, 1) != 1) {
        // A suspending source cannot occur with the file and memory sources.
    }
    return 1;
}

// Works wherever opening stopped, and a second call does nothing, since each resource is marked as
// gone once released. The decompressor goes before the file it reads from.
void JpegDestroyC(JpegReadState* s) {
    if (s->created) jpeg_destroy_decompress(&s->cinfo);
    s->created = 0;
    if (s->icc != nullptr) std::free(s->icc);
    s->icc = nullptr;
    if (s->file != nullptr) std::fclose(s->file);
    s->file = nullptr;
}

Error KindToError(int kind, int messageCode) {
    // Decided by kind alone: JpegProgress leaves messageCode as it was, so the code says nothing
    // about this failure.
    if (kind == kJpegTooManyScans) return Error::TooLarge;
    // Working memory over the budget (there is no backing store).
    if (kind == kJpegError && (messageCode == JERR_OUT_OF_MEMORY || messageCode == JERR_NO_BACKING_STORE ||
                               messageCode == JERR_IMAGE_TOO_BIG || messageCode == JERR_WIDTH_OVERFLOW)) {
        return Error::TooLarge;
    }
    // Truncated files end up here too.
    return Error::Corrupt;
}

class JpegReader final : public RowReader {
  public:
    // Zero means "not acquired" for the decompressor, the profile and the file, so the destructor
    // can run even when Open fails at its first check.
    JpegReader() { std::memset(&state_, 0, sizeof state_); }
    ~JpegReader() override { JpegDestroyC(&state_); }

    bool Open(const Source& source, const DecodeOptions& options, std::uint64_t budget, ImageProperties* p,
              Failure* failure) {
        const std::uint32_t denominator = options.scaleDenominator;
        if (denominator != 1 && denominator != 2 && denominator != 4 && denominator != 8) {
            return failure->Set(Error::Argument, "JPEG scale must be 1/1, 1/2, 1/4 or 1/8");
        }
        if (!source.InMemory()) {
            // Kept in the state from the start, so the destructor closes it whichever later step
            // fails.
            state_.file = std::fopen(source.path.c_str(), "rb");
            if (state_.file == nullptr) return failure->Set(Error::NotFound, "cannot open " + source.path.string());
        }
        // max_memory_to_use is a long, which has 32 bits on Windows; a larger budget is cut to
        // LONG_MAX so that it cannot turn negative.
        const unsigned long limit = budget > static_cast<std::uint64_t>(LONG_MAX) ? LONG_MAX : budget;
        if (!JpegOpenC(&state_, source.data, source.size, limit)) return Fail(failure);
        jpeg_decompress_struct& c = state_.cinfo;
        J_COLOR_SPACE out = JCS_RGB;
        ProfileColour profileColour = ProfileColour::Rgb;
        // The library turns YCbCr into RGB and YCCK into CMYK, but not CMYK into RGB.
        // Four-component files are therefore read as CMYK, and the last step is left to
        // ColourTransform.
        switch (c.jpeg_color_space) {
            case JCS_GRAYSCALE:
                out = JCS_GRAYSCALE;
                profileColour = ProfileColour::Grey;
                break;
            case JCS_YCbCr:
            case JCS_RGB:
                break;
            case JCS_CMYK:
            case JCS_YCCK:
                out = JCS_CMYK;
                profileColour = ProfileColour::Cmyk;
                cmyk_ = true;
                break;
            default:
                return failure->Set(Error::Unsupported, "JPEG colour space not supported");
        }
        if (!JpegStartC(&state_, denominator, out)) return Fail(failure);
        width_ = c.output_width;
        // Components as the library delivers them: a CMYK row needs 4 bytes a pixel in scratch_,
        // although the caller receives 3.
        const std::uint64_t components = out == JCS_GRAYSCALE ? 1 : out == JCS_CMYK ? 4 : 3;
        if (!FitsBudget(components, width_, budget)) return failure->Set(Error::TooLarge, "JPEG row over the budget");

        p->format = Format::Jpeg;
        p->width = c.output_width;
        p->height = c.output_height;
        p->fileBitsPerSample = 8;
        p->rows = out == JCS_GRAYSCALE ? kGrey8 : kRgb24;
        p->grey = out == JCS_GRAYSCALE;
        p->fromCmyk = cmyk_;
        p->hasAlpha = false;
        p->imageCount = 1;
        std::vector<std::uint8_t> icc;
        if (state_.icc != nullptr) icc.assign(state_.icc, state_.icc + state_.iccLength);
        // A profile that fails the check against the file's own kind of colour is dropped without
        // an error.
        const bool validIcc = !icc.empty() && IsValidProfile(icc, profileColour);
        // Unit 1 is per inch, 2 per centimetre; unit 0 gives only a pixel aspect ratio and is
        // passed over. A density of 118 per centimetre becomes 299.72.
        if (c.saw_JFIF_marker && c.X_density > 0 && c.Y_density > 0 && (c.density_unit == 1 || c.density_unit == 2)) {
            const double factor = c.density_unit == 2 ? 2.54 : 1.0;
            p->resolution = Resolution{true, c.X_density * factor, c.Y_density * factor};
        }
        for (jpeg_saved_marker_ptr m = c.marker_list; m != nullptr; m = m->next) {
            if (m->marker != JPEG_APP0 + 1) continue;
            Resolution exifResolution;
            ParseExifBlock(m->data, m->data_length, &p->orientation, &exifResolution);
            // The JFIF density wins and the Exif one only fills a gap. The orientation has no such
            // rival, so it is written straight into p.
            if (!p->resolution.known && exifResolution.known) p->resolution = exifResolution;
            break;
        }
        if (cmyk_) {
            // Adobe writes CMYK JPEGs inverted.
            transform_ =
                ColourTransform::CmykToRgb(validIcc ? icc : std::vector<std::uint8_t>{}, c.saw_Adobe_marker != 0);
            // A CMYK profile no longer describes the rows once they are RGB, so the sRGB profile
            // is reported in its place.
            if (validIcc) p->icc = SrgbProfile();
            scratch_.resize(4 * static_cast<std::size_t>(width_));
        } else if (validIcc) {
            p->icc = std::move(icc);
        }
        // Must come after JpegStartC, as the output settings cannot change once decompression has
        // started.
        if (!JpegStartDecompressC(&state_)) return Fail(failure);
        return true;
    }

    // Continues where the previous call stopped. On failure the rows before the failing one are
    // already in destination.
    bool Read(std::uint8_t* destination, std::uint32_t count, std::size_t stride, Failure* failure) override {
        for (std::uint32_t i = 0; i < count; ++i) {
            std::uint8_t* row = destination + stride * i;
            if (cmyk_) {
                if (!JpegReadRowC(&state_, scratch_.data())) return Fail(failure);
                transform_->Apply(scratch_.data(), row, width_);
            } else if (!JpegReadRowC(&state_, row)) {
                return Fail(failure);
            }
        }
        return true;
    }

  private:
    // Reads what the jump left in the error manager, so it belongs directly after a Jpeg*C call
    // that returned 0.
    bool Fail(Failure* failure) {
        return failure->Set(KindToError(state_.err.kind, state_.err.pub.msg_code),
                            std::string("JPEG: ") + state_.err.message);
    }

    JpegReadState state_;
    bool cmyk_ = false;
    std::uint32_t width_ = 0;
    std::vector<std::uint8_t> scratch_;
    std::unique_ptr<ColourTransform> transform_;
};

// ---- Encoding ------------------------------------------------------------------------------

struct JpegWriteState {
    jpeg_compress_struct cinfo;
    JpegErrorManager err;
    int created;
};

// Plain values only, so that a jump out of JpegWriteStartC skips no destructor. Quality and
// density are clamped beforehand in JpegWriter::Start.
struct JpegWriteSettings {
    unsigned int width;
    unsigned int height;
    int components;
    int blueFirst;  // colour rows as B, G, R
    int quality;
    int densityUnit;
    unsigned int xDensity;
    unsigned int yDensity;
};

int JpegWriteStartC(JpegWriteState* s, std::FILE* file, const JpegWriteSettings* settings) {
    InitErrorManager(&s->err);
    s->cinfo.err = &s->err.pub;
    if (setjmp(s->err.jump)) return 0;
    jpeg_create_compress(&s->cinfo);
    s->created = 1;
    jpeg_stdio_dest(&s->cinfo, file);
    s->cinfo.image_width = settings->width;
    s->cinfo.image_height = settings->height;
    s->cinfo.input_components = settings->components;
    s->cinfo.in_color_space = settings->components == 1 ? JCS_GRAYSCALE : settings->blueFirst ? JCS_EXT_BGR : JCS_RGB;
    // Needs in_color_space to be set, and overwrites quality, sampling and density, so those have
    // to follow it.
    jpeg_set_defaults(&s->cinfo);
    jpeg_set_quality(&s->cinfo, settings->quality, TRUE);
    if (settings->components == 3) {
        // 4:2:0 below quality 90, 4:4:4 from 90.
        const int factor = settings->quality < 90 ? 2 : 1;
        // Only luma is changed; chroma keeps the 1x1 of the defaults. With luma at 2x2, four
        // pixels share one sample of each chroma component.
        s->cinfo.comp_info[0].h_samp_factor = factor;
        s->cinfo.comp_info[0].v_samp_factor = factor;
    }
    s->cinfo.dct_method = JDCT_ISLOW;
    s->cinfo.write_JFIF_header = TRUE;
    s->cinfo.density_unit = static_cast<UINT8>(settings->densityUnit);
    s->cinfo.X_density = static_cast<UINT16>(settings->xDensity);
    s->cinfo.Y_density = static_cast<UINT16>(settings->yDensity);
    // Writes the start of the file with the JFIF header. Further markers can be added from here
    // until the first row.
    jpeg_start_compress(&s->cinfo, TRUE);
    return 1;
}

int JpegWriteMarkerC(JpegWriteState* s, int marker, const unsigned char* data, unsigned int length) {
    if (setjmp(s->err.jump)) return 0;
    jpeg_write_marker(&s->cinfo, marker, data, length);
    return 1;
}

// The library spreads a long profile over several APP2 segments, the form jpeg_read_icc_profile
// joins again when reading.
int JpegWriteIccC(JpegWriteState* s, const unsigned char* data, unsigned int length) {
    if (setjmp(s->err.jump)) return 0;
    jpeg_write_icc_profile(&s->cinfo, data, length);
    return 1;
}

int JpegWriteRowC(JpegWriteState* s, const unsigned char* row) {
    if (setjmp(s->err.jump)) return 0;
    // The library's row type is not const, but compression only reads from it.
    JSAMPROW rows[1] = {const_cast<JSAMPROW>(row)};
    jpeg_write_scanlines(&s->cinfo, rows, 1);
    return 1;
}

// Writes out what is still buffered and the end marker. The library reports an error when fewer
// than image_height rows were written.
int JpegWriteFinishC(JpegWriteState* s) {
    if (setjmp(s->err.jump)) return 0;
    jpeg_finish_compress(&s->cinfo);
    return 1;
}

// Frees the library's memory only; the FILE is left open.
void JpegWriteDestroyC(JpegWriteState* s) {
    if (s->created) jpeg_destroy_compress(&s->cinfo);
    s->created = 0;
}

class JpegWriter final : public RowWriter {
  public:
    JpegWriter() { std::memset(&state_, 0, sizeof state_); }
    ~JpegWriter() override { JpegWriteDestroyC(&state_); }

    bool Start(const Destination& destination, const EncodeOptions& options, const RowLayout& layout,
               Failure* failure) {
        JpegWriteSettings settings{};
        settings.width = options.width;
        settings.height = options.height;
        settings.components = static_cast<int>(layout.colourSamples);
        settings.blueFirst = options.blueFirst && layout.colourSamples == 3 ? 1 : 0;
        // Values outside the range move to its nearer end: 0 becomes 1 and 150 becomes 100.
        settings.quality = options.jpegQuality < 1 ? 1 : options.jpegQuality > 100 ? 100 : options.jpegQuality;
        if (options.resolution.known && options.resolution.x > 0 && options.resolution.y > 0) {
            // JFIF stores densities as whole 16-bit numbers: 299.72 becomes 300, 0.3 becomes 1 and
            // 70000 becomes 65535.
            auto whole = [](double dpi) -> unsigned int {
                const double rounded = dpi + 0.5;
                return rounded < 1 ? 1u : rounded > 65535 ? 65535u : static_cast<unsigned int>(rounded);
            };
            settings.densityUnit = 1;
            settings.xDensity = whole(options.resolution.x);
            settings.yDensity = whole(options.resolution.y);
        } else {
            // Unit 0 with 1 by 1 says that pixels are square and gives no physical size.
            settings.densityUnit = 0;
            settings.xDensity = 1;
            settings.yDensity = 1;
        }
        if (!JpegWriteStartC(&state_, destination.file, &settings)) return Fail(failure);
        // These follow the JFIF header in the caller's order, ahead of the profile.
        for (const JpegSegment& segment : options.jpegSegments) {
            if (!JpegWriteMarkerC(&state_, segment.marker, segment.payload.data(),
                                  static_cast<unsigned int>(segment.payload.size()))) {
                return Fail(failure);
            }
        }
        if (!options.icc.empty() &&
            !JpegWriteIccC(&state_, options.icc.data(), static_cast<unsigned int>(options.icc.size()))) {
            return Fail(failure);
        }
        return true;
    }

    bool Write(const std::uint8_t* row, Failure* failure) override {
        return JpegWriteRowC(&state_, row) ? true : Fail(failure);
    }
    bool Finish(Failure* failure) override { return JpegWriteFinishC(&state_) ? true : Fail(failure); }

  private:
    bool Fail(Failure* failure) {
        // The library's only failures while writing are the file's.
        return failure->Set(Error::Io, std::string("JPEG: ") + state_.err.message);
    }
    JpegWriteState state_;
};

}  // namespace

std::unique_ptr<RowReader> OpenJpeg(const Source& source, const DecodeOptions& options, std::uint64_t budget,
                                    ImageProperties* properties, Failure* failure) {
    auto reader = std::make_unique<JpegReader>();
    // On failure the reader is destroyed on return, which also closes a file it had opened.
    if (!reader->Open(source, options, budget, properties, failure)) return nullptr;
    return reader;
}

std::unique_ptr<RowWriter> CreateJpegWriter(const Destination& destination, const EncodeOptions& options,
                                            const RowLayout& layout, Failure* failure) {
    auto writer = std::make_unique<JpegWriter>();
    if (!writer->Start(destination, options, layout, failure)) return nullptr;
    return writer;
}

}  // namespace imaging::detail
