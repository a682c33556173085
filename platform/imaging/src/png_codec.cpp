// PNG through libpng 1.6: the streaming decoder (palette and tRNS expanded,
// pHYs, iCCP, user limits) and the encoder (default zlib level, pHYs, iCCP).
//
// libpng reports errors by longjmp to png_jmpbuf. Every library call is made
// from a C-style function (named Png*C) that sets the jump point and holds no
// C++ object with a destructor; the error callback keeps the message and prints
// nothing.
#include <png.h>

#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <vector>

#include "codec.h"
#include "imaging/colour.h"

namespace imaging::detail {

namespace {

// Largest width or height accepted from a PNG header.
constexpr png_uint_32 kMaxPngSide = 1000000;
// Most bytes a single ancillary chunk (iCCP, eXIf, text) may expand to.
constexpr png_alloc_size_t kMaxPngChunk = png_alloc_size_t{16} << 20;

// Text of the last libpng error, kept in a plain array so that a longjmp past its holder skips no
// destructor. Both codec classes zero their state, so an empty text means that libpng reported
// nothing.
struct PngMessage {
    char text[256];
};

// libpng requires that this callback does not return. The jump lands in the setjmp of the Png*C
// function now running, with value 1, which makes that function return 0. Longer messages are cut
// to 255 characters.
extern "C" void PngError(png_structp png, png_const_charp message) {
    auto* m = static_cast<PngMessage*>(png_get_error_ptr(png));
    if (m != nullptr) std::snprintf(m->text, sizeof m->text, "PNG: %s", message);
    png_longjmp(png, 1);
}

// Having a callback at all replaces libpng's default one, which prints to stderr; the work goes on
// after a warning.
extern "C" void PngWarning(png_structp, png_const_charp) {}

// Borrowed bytes with a read position. PngReadMemory keeps position <= size, which its length test
// relies on.
struct PngMemory {
    const unsigned char* data;
    png_size_t size;
    png_size_t position;
};

// libpng expects exactly length bytes or an error; a short read cannot be reported through the
// return type.
extern "C" void PngReadMemory(png_structp png, png_bytep out, png_size_t length) {
    auto* m = static_cast<PngMemory*>(png_get_io_ptr(png));
    // Compares with the bytes left, so no sum can overflow: with size 100 and position 90, a
    // length of 20 exceeds 10. png_error does not return, so the copy below is not reached.
    if (length > m->size - m->position) png_error(png, "unexpected end of data");
    std::memcpy(out, m->data + m->position, length);
    m->position += length;
}

// ---- Decoding ------------------------------------------------------------------------------

struct PngReadState {
    // Plain data, so that PngReader can clear it with memset and the C-style functions can share
    // it across a longjmp. Null pointers mean "not created yet" to PngDestroyC.
    png_structp png;
    png_infop info;
    PngMessage message;
    // Owned, and closed by PngDestroyC. Null selects the bytes in memory as the input.
    std::FILE* file;
    PngMemory memory;
};

// bitDepth and colourType describe the file. channels, rowBitDepth and rowBytes are read after the
// transformations are set and describe the rows delivered.
struct PngHeader {
    png_uint_32 width;
    png_uint_32 height;
    int bitDepth;
    int colourType;
    int interlace;
    int hasTrns;
    int hasPhys;
    png_uint_32 physX;
    png_uint_32 physY;
    int physUnit;
    // Points into libpng's info structure, so it must be copied before PngDestroyC runs.
    png_bytep icc;
    png_uint_32 iccLength;
    int channels;
    int rowBitDepth;
    png_size_t rowBytes;
};

// Reads everything before the pixels and fixes the row transformations. On 0 the structures
// created so far stay in s, and PngDestroyC must still release them.
int PngOpenC(PngReadState* s, PngHeader* h, unsigned long maxChunk, int keepBilevel) {
    s->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &s->message, PngError, PngWarning);
    if (s->png == nullptr) return 0;
    s->info = png_create_info_struct(s->png);
    if (s->info == nullptr) return 0;
    // A jump point is valid only while the function that set it is active, so each later wrapper
    // sets its own before calling the library.
    if (setjmp(png_jmpbuf(s->png))) return 0;
    // The limits must be set before png_read_info, which already checks the header and expands the
    // ancillary chunks.
    png_set_user_limits(s->png, kMaxPngSide, kMaxPngSide);
    png_set_chunk_malloc_max(s->png, maxChunk);
    // Bounds how many text and unknown chunks are stored; the cap above limits just the size of
    // one.
    png_set_chunk_cache_max(s->png, 1000);
    if (s->file != nullptr) {
        png_init_io(s->png, s->file);
    } else {
        png_set_read_fn(s->png, &s->memory, PngReadMemory);
    }
    png_read_info(s->png, s->info);
    png_get_IHDR(s->png, s->info, &h->width, &h->height, &h->bitDepth, &h->colourType, &h->interlace, nullptr, nullptr);
    h->hasTrns = png_get_valid(s->png, s->info, PNG_INFO_tRNS) != 0;
    h->hasPhys = png_get_pHYs(s->png, s->info, &h->physX, &h->physY, &h->physUnit) != 0;
    png_charp name = nullptr;
    int compression = 0;
    if (!png_get_iCCP(s->png, s->info, &name, &compression, &h->icc, &h->iccLength)) {
        h->icc = nullptr;
        h->iccLength = 0;
    }
    // Palette to R, G, B; tRNS to alpha; 2 and 4 bits (and 1 bit with tRNS) to 8;
    // 16 bits low byte first. Plain 1-bit grey stays packed: a set bit is white.
    if (h->colourType == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(s->png);
    if (h->hasTrns) png_set_tRNS_to_alpha(s->png);
    // Without this step 2-bit and 4-bit grey would stay packed, which the row layout does not
    // know. A 4-bit value of 5 becomes 85.
    if (h->colourType == PNG_COLOR_TYPE_GRAY && h->bitDepth < 8 && !(keepBilevel && h->bitDepth == 1 && !h->hasTrns)) {
        png_set_expand_gray_1_2_4_to_8(s->png);
    }
    // PNG stores the high byte first: a sample stored as 12 34 (hex) arrives as 34 12.
    if (h->bitDepth == 16) png_set_swap(s->png);
    // Must be requested before the update below, which freezes the row set-up that png_read_image
    // later uses.
    if (h->interlace != PNG_INTERLACE_NONE) png_set_interlace_handling(s->png);
    // Recomputes the row description from the transformations. A 4-bit palette image 10 pixels
    // wide without tRNS then reports 3 channels of 8 bits and 30 bytes a row.
    png_read_update_info(s->png, s->info);
    h->channels = png_get_channels(s->png, s->info);
    h->rowBitDepth = png_get_bit_depth(s->png, s->info);
    h->rowBytes = png_get_rowbytes(s->png, s->info);
    return 1;
}

// Reads the next row in file order. PngReader uses it for images without interlacing, where one
// call yields one finished row.
int PngReadRowC(PngReadState* s, unsigned char* row) {
    if (setjmp(png_jmpbuf(s->png))) return 0;
    png_read_row(s->png, row, nullptr);
    return 1;
}

// Runs all interlace passes, so rows needs one pointer for each image row, each to a full row of
// bytes.
int PngReadImageC(PngReadState* s, unsigned char** rows) {
    if (setjmp(png_jmpbuf(s->png))) return 0;
    png_read_image(s->png, rows);
    return 1;
}

// Works on a partly opened state too. The pointers are cleared, so a second call does nothing, and
// the file is closed after libpng has let go of it.
void PngDestroyC(PngReadState* s) {
    if (s->png != nullptr) png_destroy_read_struct(&s->png, s->info != nullptr ? &s->info : nullptr, nullptr);
    s->png = nullptr;
    s->info = nullptr;
    if (s->file != nullptr) std::fclose(s->file);
    s->file = nullptr;
}

// Open is called once, then Read takes rows from the top down. Plain images are decoded row by
// row; interlaced ones are decoded whole in Open and then copied out.
class PngReader final : public RowReader {
  public:
    PngReader() { std::memset(&state_, 0, sizeof state_); }
    ~PngReader() override { PngDestroyC(&state_); }

    // Some of p may already be filled when a later step fails. Whatever was opened is released by
    // the destructor.
    bool Open(const Source& source, const DecodeOptions& options, std::uint64_t budget, ImageProperties* p,
              Failure* failure) {
        if (options.scaleDenominator != 1) return failure->Set(Error::Argument, "PNG has no scaled decoding");
        flatten_ = options.flattenAlpha;
        if (source.InMemory()) {
            // Only the pointer is kept, so the source bytes must outlive the reader.
            state_.memory = PngMemory{source.data, source.size, 0};
        } else {
            state_.file = std::fopen(source.path.c_str(), "rb");
            if (state_.file == nullptr) return failure->Set(Error::NotFound, "cannot open " + source.path.string());
        }
        PngHeader h{};
        // The smaller of the budget and 16 MiB: a budget of 4 MiB caps a chunk at 4 MiB, one of 1
        // GiB at 16 MiB.
        const unsigned long maxChunk = static_cast<unsigned long>(std::min<std::uint64_t>(budget, kMaxPngChunk));
        if (!PngOpenC(&state_, &h, maxChunk, 1)) return Fail(failure);
        width_ = h.width;
        height_ = h.height;
        // After expansion 1 channel is grey, 2 grey with alpha, 3 colour and 4 colour with alpha.
        const bool grey = h.channels <= 2;
        const bool alpha = h.channels == 2 || h.channels == 4;
        full_ = RowLayout{static_cast<std::uint32_t>(h.rowBitDepth), grey ? 1u : 3u, alpha, false};
        // The buffers and copies below are sized by rowBytes, while the converters count with
        // RowBytes, so the two must agree.
        if (!IsValidLayout(full_) || h.rowBytes != RowBytes(width_, full_)) {
            return failure->Set(Error::Unsupported, "PNG row layout not supported");
        }
        // Counts two rows because flattening holds the row with alpha beside the row it writes.
        if (!FitsBudget(2, h.rowBytes, budget)) return failure->Set(Error::TooLarge, "PNG row over the budget");
        p->format = Format::Png;
        p->width = width_;
        p->height = height_;
        p->fileBitsPerSample = static_cast<std::uint32_t>(h.bitDepth);
        p->rows = full_;
        p->hasAlpha = alpha;
        p->grey = grey;
        // rows tells what Read delivers, while hasAlpha still tells what the file has. full_ keeps
        // its alpha, since FlattenOverWhite needs the layout of its input.
        if (flatten_ && alpha) p->rows.alpha = false;
        if (h.hasPhys && h.physUnit == PNG_RESOLUTION_METER && h.physX > 0 && h.physY > 0) {
            // Pixels per metre to pixels per inch: 11811 * 0.0254 is 299.9994. Without the metre
            // unit pHYs gives just an aspect ratio, so no resolution is set.
            p->resolution = Resolution{true, h.physX * 0.0254, h.physY * 0.0254};
        }
        if (h.icc != nullptr && h.iccLength > 0) {
            // Copied because libpng owns the bytes. A profile that does not fit the delivered
            // colour is dropped and decoding goes on; palette images count as RGB here.
            std::vector<std::uint8_t> icc(h.icc, h.icc + h.iccLength);
            if (IsValidProfile(icc, grey ? ProfileColour::Grey : ProfileColour::Rgb)) p->icc = std::move(icc);
        }
        rowBytes_ = h.rowBytes;
        if (flatten_ && alpha) scratch_.resize(rowBytes_);
        if (h.interlace != PNG_INTERLACE_NONE) {
            // Interlaced rows arrive in passes over the whole image.
            std::uint64_t bytes = 0;
            if (!FitsBudget(height_, rowBytes_, budget, &bytes)) {
                return failure->Set(Error::TooLarge, "interlaced PNG over the budget");
            }
            whole_.resize(bytes);
            std::vector<unsigned char*> rows(height_);
            // libpng writes the pixels through these pointers into whole_, so the pointer list
            // itself can go after the call.
            for (std::uint32_t y = 0; y < height_; ++y) rows[y] = whole_.data() + rowBytes_ * y;
            if (!PngReadImageC(&state_, rows.data())) return Fail(failure);
        }
        return true;
    }

    // row_ carries on from call to call. The caller must not ask for more rows than the image has;
    // nothing here compares row_ with height_.
    bool Read(std::uint8_t* destination, std::uint32_t count, std::size_t stride, Failure* failure) override {
        for (std::uint32_t i = 0; i < count; ++i) {
            std::uint8_t* out = destination + stride * i;
            // Rows with alpha are longer than flattened ones and might not fit the caller's
            // stride, so they go through scratch_ first.
            std::uint8_t* row = flatten_ && full_.alpha ? scratch_.data() : out;
            if (!whole_.empty()) {
                std::memcpy(row, whole_.data() + rowBytes_ * row_, rowBytes_);
            } else if (!PngReadRowC(&state_, row)) {
                return Fail(failure);
            }
            if (row != out) FlattenOverWhite(row, out, width_, full_);
            ++row_;
        }
        return true;
    }

  private:
    // The error kind is chosen by words in the message: "PNG: unexpected end of data" holds none
    // of the three and gives Corrupt. The text is empty when a structure could not be created
    // without an error call.
    bool Fail(Failure* failure) {
        const std::string text = state_.message.text;
        // The user limits and the chunk cap give these messages.
        const bool large = text.find("exceeds") != std::string::npos || text.find("too large") != std::string::npos ||
                           text.find("limit") != std::string::npos;
        return failure->Set(large ? Error::TooLarge : Error::Corrupt, text.empty() ? "PNG: cannot read" : text);
    }

    PngReadState state_;
    bool flatten_ = true;
    // row_ is the index of the next row to deliver.
    std::uint32_t width_ = 0, height_ = 0, row_ = 0;
    RowLayout full_;
    std::size_t rowBytes_ = 0;
    std::vector<std::uint8_t> scratch_;
    // Filled for interlaced images only; Read takes a non-empty vector as the sign to copy from
    // it.
    std::vector<std::uint8_t> whole_;
};

// ---- Encoding ------------------------------------------------------------------------------

struct PngWriteState {
    png_structp png;
    png_infop info;
    PngMessage message;
};

// Plain values, so that PngWriteStartC touches no C++ object. The icc pointer is borrowed for that
// one call, as libpng copies the profile.
struct PngWriteSettings {
    png_uint_32 width;
    png_uint_32 height;
    int bitDepth;
    int colourType;
    int hasPhys;
    png_uint_32 physX;
    png_uint_32 physY;
    const unsigned char* icc;
    png_uint_32 iccLength;
};

// Writes the header chunks ahead of the first row. pHYs and iCCP have to be set before
// png_write_info, which puts them in the file.
int PngWriteStartC(PngWriteState* s, std::FILE* file, const PngWriteSettings* settings) {
    s->png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &s->message, PngError, PngWarning);
    if (s->png == nullptr) return 0;
    s->info = png_create_info_struct(s->png);
    if (s->info == nullptr) return 0;
    if (setjmp(png_jmpbuf(s->png))) return 0;
    png_init_io(s->png, file);
    png_set_IHDR(s->png, s->info, settings->width, settings->height, settings->bitDepth, settings->colourType,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (settings->hasPhys) {
        png_set_pHYs(s->png, s->info, settings->physX, settings->physY, PNG_RESOLUTION_METER);
    }
    if (settings->icc != nullptr) {
        png_set_iCCP(s->png, s->info, "ICC Profile", PNG_COMPRESSION_TYPE_BASE, settings->icc, settings->iccLength);
    }
    png_write_info(s->png, s->info);
    // Rows come in low byte first and PNG stores the high byte first.
    if (settings->bitDepth == 16) png_set_swap(s->png);
    return 1;
}

// The byte swap is done on libpng's own copy, so the caller's row stays unchanged.
int PngWriteRowC(PngWriteState* s, const unsigned char* row) {
    if (setjmp(png_jmpbuf(s->png))) return 0;
    png_write_row(s->png, row);
    return 1;
}

int PngWriteEndC(PngWriteState* s) {
    if (setjmp(png_jmpbuf(s->png))) return 0;
    png_write_end(s->png, nullptr);
    return 1;
}

// Frees the structures without finishing the image or closing the FILE, which belongs to the
// destination.
void PngWriteDestroyC(PngWriteState* s) {
    if (s->png != nullptr) png_destroy_write_struct(&s->png, s->info != nullptr ? &s->info : nullptr);
    s->png = nullptr;
    s->info = nullptr;
}

// Needs Start, then one Write for each row from the top down, then Finish. Without Finish the file
// lacks its end chunk.
class PngWriter final : public RowWriter {
  public:
    PngWriter() { std::memset(&state_, 0, sizeof state_); }
    ~PngWriter() override { PngWriteDestroyC(&state_); }

    bool Start(const Destination& destination, const EncodeOptions& options, const RowLayout& layout,
               Failure* failure) {
        PngWriteSettings settings{};
        settings.width = options.width;
        settings.height = options.height;
        settings.bitDepth = static_cast<int>(layout.bitsPerSample);
        // Neither colour type has alpha, so the rows must come without it.
        settings.colourType = layout.colourSamples == 3 ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_GRAY;
        if (options.resolution.known && options.resolution.x > 0 && options.resolution.y > 0) {
            settings.hasPhys = 1;
            // Pixels per inch to whole pixels per metre: 300 / 0.0254 is 11811.02, stored as
            // 11811.
            settings.physX = static_cast<png_uint_32>(std::lround(options.resolution.x / 0.0254));
            settings.physY = static_cast<png_uint_32>(std::lround(options.resolution.y / 0.0254));
        }
        if (!options.icc.empty()) {
            settings.icc = options.icc.data();
            settings.iccLength = static_cast<png_uint_32>(options.icc.size());
        }
        if (!PngWriteStartC(&state_, destination.file, &settings)) return Fail(failure);
        return true;
    }

    bool Write(const std::uint8_t* row, Failure* failure) override {
        return PngWriteRowC(&state_, row) ? true : Fail(failure);
    }
    bool Finish(Failure* failure) override { return PngWriteEndC(&state_) ? true : Fail(failure); }

  private:
    bool Fail(Failure* failure) {
        return failure->Set(Error::Io, state_.message.text[0] != '\0' ? state_.message.text : "PNG: cannot write");
    }
    PngWriteState state_;
};

}  // namespace

// The caller owns the reader. Null means failure is set and everything opened has been released.
std::unique_ptr<RowReader> OpenPng(const Source& source, const DecodeOptions& options, std::uint64_t budget,
                                   ImageProperties* properties, Failure* failure) {
    auto reader = std::make_unique<PngReader>();
    if (!reader->Open(source, options, budget, properties, failure)) return nullptr;
    return reader;
}

// Null means failure is set; header bytes may already have gone to the destination by then.
std::unique_ptr<RowWriter> CreatePngWriter(const Destination& destination, const EncodeOptions& options,
                                           const RowLayout& layout, Failure* failure) {
    auto writer = std::make_unique<PngWriter>();
    if (!writer->Start(destination, options, layout, failure)) return nullptr;
    return writer;
}

}  // namespace imaging::detail
