// The encoder front end: checks the options, converts the caller's rows to the
// output's layout, and writes through an atomic destination of the foundation
// layer (no fsync: the rename alone makes "exists" mean "complete").
#include "imaging/encoder.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <utility>

#include "codec.h"
#include "foundation/atomic_file.h"
#include "imaging/colour.h"

namespace imaging {

namespace detail {

// With 10 bytes of room, a write of 25 puts down 10 and returns 10 with ENOSPC; the next call
// finds no room and returns -1. A write of size 0 returns 0 and is no error.
long LimitedWrite(WriteLimit* limit, const void* bytes, std::size_t size) {
    const std::size_t fits = static_cast<std::size_t>(std::min<std::uint64_t>(size, limit->remaining));
    std::size_t done = 0;
    while (done < fits) {
        const ssize_t n = ::write(limit->fd, static_cast<const std::uint8_t*>(bytes) + done, fits - done);
        // A signal can interrupt the write before any byte is taken, so the same piece is tried
        // again.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    limit->remaining -= done;
    if (done < size) errno = ENOSPC;
    return done == 0 && size > 0 ? -1 : static_cast<long>(done);
}

}  // namespace detail

namespace {

// Guards the limit below, whose presence flag and value must be read and changed together. No
// value means that writes are not limited.
std::mutex g_limitMutex;
std::optional<std::uint64_t> g_writeLimit;

std::optional<std::uint64_t> WriteLimitNow() {
    std::lock_guard<std::mutex> lock(g_limitMutex);
    return g_writeLimit;
}

// A stdio stream over a limited descriptor, unbuffered, so that every write the
// codec makes meets the limit at once.
ssize_t LimitedCookieWrite(void* cookie, const char* bytes, std::size_t size) {
    const long n = detail::LimitedWrite(static_cast<detail::WriteLimit*>(cookie), bytes, size);
    // A stream's write hook reports failure with 0 and must not return a negative number, so the
    // -1 is translated here.
    return n < 0 ? 0 : n;
}

// The cookie is the limit itself and is not owned by the stream. No close hook is set, so closing
// the stream leaves the descriptor open for the AtomicFile that owns it. The buffering must be set
// before the first write.
std::FILE* OpenLimitedStream(detail::WriteLimit* limit) {
    cookie_io_functions_t functions{};
    functions.write = LimitedCookieWrite;
    std::FILE* file = ::fopencookie(limit, "w", functions);
    if (file != nullptr) std::setvbuf(file, nullptr, _IONBF, 0);
    return file;
}

}  // namespace

// Encoders copy the limit when they open, so a change affects only those opened afterwards, and
// each has its own count of the room left.
void SetEncoderWriteLimitForTest(std::optional<std::uint64_t> bytes) {
    std::lock_guard<std::mutex> lock(g_limitMutex);
    g_writeLimit = bytes;
}

// Everything that belongs to one output. The writer and the limited stream may hold raw pointers
// to the limit and use the file's descriptor, so both must be gone before the limit and the file
// are. Finish and Abandon keep to that order.
struct Encoder::Impl {
    std::unique_ptr<foundation::AtomicFile> file;
    std::unique_ptr<detail::WriteLimit> limit;  // a test's full disk
    std::FILE* limitedFile = nullptr;           // JPEG and PNG through the limit

    std::unique_ptr<detail::RowWriter> writer;
    EncodeOptions options;
    RowLayout output;
    // Empty when input and output layouts are equal; WriteRows takes that as the sign to hand the
    // caller's row straight to the writer.
    std::vector<std::uint8_t> converted;
    // Helper row for ConvertRow, sized only when the input has alpha.
    std::vector<std::uint8_t> scratch;
    std::vector<std::uint8_t> pulled;
    std::uint32_t rows = 0;
    bool finished = false;
};

Encoder::Encoder() = default;
Encoder::~Encoder() { Abandon(); }

// Keeps the first error if several follow each other. The message is taken by value because it may
// come from the AtomicFile that Abandon destroys.
bool Encoder::Fail(Error error, std::string message) {
    if (error_ == Error::None) {
        error_ = error;
        message_ = std::move(message);
    }
    Abandon();
    return false;
}

namespace {

// The layout a format stores for rows of the given layout.
RowLayout OutputLayout(Format format, const RowLayout& input, bool expandGrey) {
    RowLayout out;
    out.colourSamples = expandGrey ? 3 : input.colourSamples;
    out.bitsPerSample = input.bitsPerSample;
    if (format == Format::Jpeg) out.bitsPerSample = 8;
    if (out.bitsPerSample == 1 && out.colourSamples == 3) out.bitsPerSample = 8;
    return out;
}

}  // namespace

// Checks every option before the destination is created, so a bad request leaves no file behind.
// The order afterwards is fixed: output layout, profile check, file, stream or limit, writer, row
// buffers. Any failure goes through Fail, which takes down whatever was already built.
bool Encoder::Open(const std::filesystem::path& target, const EncodeOptions& options) {
    Abandon();
    error_ = Error::None;
    message_.clear();
    impl_ = std::make_unique<Impl>();
    impl_->options = options;
    const RowLayout& input = options.input;
    if (options.format == Format::Unknown) return Fail(Error::Argument, "no output format");
    if (options.width == 0 || options.height == 0) return Fail(Error::Argument, "no image size");
    if (!IsValidLayout(input)) return Fail(Error::Argument, "row layout not valid");
    if (options.blueFirst && (options.format != Format::Jpeg || input.colourSamples != 3 || options.expandGreyToRgb)) {
        return Fail(Error::Argument, "blue-first rows are for colour JPEG only");
    }
    if (options.format == Format::Jpeg && (options.width > 65500 || options.height > 65500)) {
        return Fail(Error::TooLarge, "JPEG sides end at 65,500 pixels");
    }
    // This is the largest width or height the PNG standard allows, 2^31 - 1.
    if (options.format == Format::Png && (options.width > 0x7FFFFFFFu || options.height > 0x7FFFFFFFu)) {
        return Fail(Error::TooLarge, "PNG size");
    }
    for (const JpegSegment& segment : options.jpegSegments) {
        // Only the sixteen application markers APP0 to APP15 are accepted. A segment's 16-bit
        // length field counts its own two bytes, which leaves 65535 - 2 = 65533 for the payload.
        if (segment.marker < 0xE0 || segment.marker > 0xEF || segment.payload.size() > 65533) {
            return Fail(Error::Argument, "application segment not valid");
        }
    }
    impl_->output = OutputLayout(options.format, input, options.expandGreyToRgb);
    // A profile that does not fit the output's colour is not carried.
    if (!impl_->options.icc.empty() &&
        !IsValidProfile(impl_->options.icc,
                        impl_->output.colourSamples == 3 ? ProfileColour::Rgb : ProfileColour::Grey)) {
        // Only the encoder's own copy of the options loses the profile, and this is not an error.
        // The writers must therefore be given impl_->options and not the caller's options, which
        // may still hold it.
        impl_->options.icc.clear();
    }
    std::error_code ec;
    const std::filesystem::path folder = target.parent_path();
    // An empty parent means that the target lies in the current folder. Checking here gives
    // NotFound for a missing folder rather than the general Io error of the file below.
    if (!folder.empty() && !std::filesystem::is_directory(folder, ec)) {
        return Fail(Error::NotFound, "no folder " + folder.string());
    }
    impl_->file = std::make_unique<foundation::AtomicFile>(target, foundation::AtomicFile::Sync::NoSync);
    if (!impl_->file->ok()) return Fail(Error::Io, impl_->file->error().message);
    detail::Destination destination;
    destination.name = target.string();
    destination.fd = impl_->file->fd();
    if (const std::optional<std::uint64_t> limit = WriteLimitNow(); limit.has_value()) {
        // The limit lives on the heap under Impl because its address is handed to the stream or
        // the TIFF writer and must stay valid until they are gone.
        impl_->limit = std::make_unique<detail::WriteLimit>(detail::WriteLimit{destination.fd, *limit});
        destination.limit = impl_->limit.get();
        if (options.format != Format::Tiff) {
            impl_->limitedFile = OpenLimitedStream(impl_->limit.get());
            if (impl_->limitedFile == nullptr) return Fail(Error::NoMemory, "limited stream");
            destination.file = impl_->limitedFile;
        }
    } else if (options.format != Format::Tiff) {
        destination.file = impl_->file->file();
        if (destination.file == nullptr) return Fail(Error::Io, impl_->file->error().message);
    }
    detail::Failure failure;
    switch (options.format) {
        case Format::Jpeg:
            impl_->writer = detail::CreateJpegWriter(destination, impl_->options, impl_->output, &failure);
            break;
        case Format::Tiff:
            impl_->writer = detail::CreateTiffWriter(destination, impl_->options, impl_->output, &failure);
            break;
        case Format::Png:
            impl_->writer = detail::CreatePngWriter(destination, impl_->options, impl_->output, &failure);
            break;
        case Format::Unknown:
            break;
    }
    if (impl_->writer == nullptr) return Fail(failure.error, failure.message);
    const std::uint64_t outRow = RowBytes(options.width, impl_->output);
    const std::uint64_t inRow = RowBytes(options.width, input);
    // Leaves room for three rows of the larger size, matching the three row buffers: converted,
    // scratch and pulled. A row of 4 MB therefore needs a budget of 12 MB.
    if (!FitsBudget(3, std::max(outRow, inRow))) return Fail(Error::TooLarge, "row over the budget");
    if (!(input == impl_->output)) impl_->converted.resize(outRow);
    if (input.alpha)
        impl_->scratch.resize(RowBytes(options.width, RowLayout{input.bitsPerSample, input.colourSamples}));
    return true;
}

// Can be called repeatedly with any number of rows until the height is reached. Rows are converted
// and written one at a time, so memory use does not grow with count. A stride of 0 means packed
// rows, and a null pointer is accepted only with a count of 0.
bool Encoder::WriteRows(const std::uint8_t* rows, std::uint32_t count, std::size_t stride) {
    if (impl_ == nullptr || impl_->writer == nullptr || impl_->finished) {
        if (error_ == Error::None) return Fail(Error::Argument, "the encoder is not open");
        return false;
    }
    if (rows == nullptr && count > 0) return Fail(Error::Argument, "no rows");
    const EncodeOptions& o = impl_->options;
    // The rows written never exceed the height, so this cannot wrap: with 90 of 100 rows written,
    // 10 more are accepted and 11 are not.
    if (count > o.height - impl_->rows) return Fail(Error::Argument, "rows past the end of the image");
    const std::uint64_t inRow = RowBytes(o.width, o.input);
    if (stride == 0) stride = static_cast<std::size_t>(inRow);
    if (stride < inRow) return Fail(Error::Argument, "row stride smaller than a row");
    detail::Failure failure;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint8_t* row = rows + stride * i;
        if (!impl_->converted.empty()) {
            if (!ConvertRow(row, o.input, impl_->converted.data(), impl_->output, o.width,
                            impl_->scratch.empty() ? nullptr : impl_->scratch.data())) {
                return Fail(Error::Argument, "rows cannot be converted to the output");
            }
            row = impl_->converted.data();
        }
        // After Fail the Impl is gone, and with it the options that o refers to, so the loop must
        // return at once.
        if (!impl_->writer->Write(row, &failure)) return Fail(failure.error, failure.message);
        ++impl_->rows;
    }
    return true;
}

// Pulls the remaining rows from the provider and feeds them to WriteRows one by one. It starts at
// the current row, so it may follow earlier WriteRows calls. Finish must still be called
// afterwards.
bool Encoder::WriteFrom(const BytesAtPosition& provider) {
    if (impl_ == nullptr || impl_->writer == nullptr) {
        if (error_ == Error::None) return Fail(Error::Argument, "the encoder is not open");
        return false;
    }
    if (!provider) return Fail(Error::Argument, "no row provider");
    const EncodeOptions& o = impl_->options;
    const std::uint64_t inRow = RowBytes(o.width, o.input);
    impl_->pulled.resize(static_cast<std::size_t>(inRow));
    while (impl_->rows < o.height) {
        // A byte offset into the packed input rows: row 5 of 300-byte rows starts at 1500. The
        // product is taken in 64 bits so that large images do not wrap.
        const std::uint64_t position = std::uint64_t{impl_->rows} * inRow;
        const std::size_t got = provider(position, impl_->pulled.data(), impl_->pulled.size());
        // A short answer is treated as failure, since a partly filled row would still hold bytes
        // of the row before.
        if (got != impl_->pulled.size()) return Fail(Error::Io, "the row provider ended early");
        if (!WriteRows(impl_->pulled.data(), 1)) return false;
    }
    return true;
}

// Completes the output in a strict order: the writer flushes its last data, the writer goes, the
// limited stream is closed, and only then is the file committed. Committing sooner could give the
// target its final name with data still unwritten.
bool Encoder::Finish() {
    if (impl_ == nullptr || impl_->writer == nullptr || impl_->finished) {
        if (error_ == Error::None) return Fail(Error::Argument, "the encoder is not open");
        return false;
    }
    if (impl_->rows != impl_->options.height) return Fail(Error::Argument, "fewer rows than the image's height");
    detail::Failure failure;
    if (!impl_->writer->Finish(&failure)) return Fail(failure.error, failure.message);
    impl_->writer.reset();
    // The exchange clears the pointer before the result is tested. If closing fails, Fail calls
    // Abandon, which would otherwise close the same stream a second time.
    if (impl_->limitedFile != nullptr && std::fclose(std::exchange(impl_->limitedFile, nullptr)) != 0) {
        return Fail(Error::Io, "write failed");
    }
    if (!impl_->file->commit()) return Fail(Error::Io, impl_->file->error().message);
    impl_->finished = true;
    return true;
}

// Called by the destructor, by Open and by Fail, and does nothing when there is no Impl. Before a
// successful Finish it discards the output; afterwards the committed file stays.
void Encoder::Abandon() {
    if (impl_ == nullptr) return;
    // The writer goes first: it may still hold the file's stream.
    impl_->writer.reset();
    if (impl_->limitedFile != nullptr) std::fclose(std::exchange(impl_->limitedFile, nullptr));
    impl_->file.reset();  // an uncommitted destination removes its file
    // A finished encoder keeps its Impl so that rowsWritten still answers; after a failure or an
    // abandoned encode it returns 0.
    if (!impl_->finished) impl_.reset();
}

std::uint32_t Encoder::rowsWritten() const { return impl_ != nullptr ? impl_->rows : 0; }
Error Encoder::error() const { return error_; }
const std::string& Encoder::message() const { return message_; }

// Adapts a source of whole rows to requests for any byte range. With 10-byte rows, 20 bytes from
// position 25 come as the last 5 of row 2, all of row 3 and the first 5 of row 4. The result is
// short when the rows end or a fetch fails, which WriteFrom reports as an error.
BytesAtPosition RowAlignedProvider(std::uint64_t rowBytes, std::uint64_t rows,
                                   std::function<bool(std::uint64_t row, std::uint8_t* destination)> fetchRow) {
    // Copies of the returned function share this one buffer, so they must not run at the same
    // time.
    auto scratch = std::make_shared<std::vector<std::uint8_t>>();
    return [rowBytes, rows, fetchRow = std::move(fetchRow), scratch](std::uint64_t position, std::uint8_t* destination,
                                                                     std::size_t count) -> std::size_t {
        if (rowBytes == 0 || destination == nullptr || !fetchRow) return 0;
        if (scratch->size() != rowBytes) scratch->resize(static_cast<std::size_t>(rowBytes));
        std::uint64_t row = position / rowBytes;
        const std::uint64_t skip = position % rowBytes;
        std::size_t delivered = 0;
        // A start inside a row needs the whole row fetched to scratch first. The copy stops at the
        // row's end or at count, whichever comes first, and from then on the loop works from row
        // starts.
        if (skip != 0 && count > 0) {
            if (row >= rows || !fetchRow(row, scratch->data())) return 0;
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(rowBytes - skip, count));
            std::memcpy(destination, scratch->data() + skip, n);
            delivered = n;
            ++row;
        }
        while (delivered < count && row < rows) {
            const std::size_t wanted = count - delivered;
            // Whole rows are fetched straight into the destination. Only a final part row goes
            // through scratch, because fetchRow fills a full row and would run past the caller's
            // buffer.
            if (wanted >= rowBytes) {
                if (!fetchRow(row, destination + delivered)) break;
                delivered += static_cast<std::size_t>(rowBytes);
            } else {
                if (!fetchRow(row, scratch->data())) break;
                std::memcpy(destination + delivered, scratch->data(), wanted);
                delivered += wanted;
            }
            ++row;
        }
        return delivered;
    };
}

// The options come by value because they are completed here. Size and layout are always taken from
// the image, while a resolution or profile already set in the options wins over the image's own.
// On an early return the encoder's destructor discards the unfinished file.
Error EncodeImage(const std::filesystem::path& target, const Image& image, EncodeOptions options) {
    options.width = image.width;
    options.height = image.height;
    options.input = image.layout;
    if (!options.resolution.known) options.resolution = image.resolution;
    if (options.icc.empty()) options.icc = image.icc;
    Encoder encoder;
    if (!encoder.Open(target, options)) return encoder.error();
    if (!encoder.WriteRows(image.pixels.data(), image.height, static_cast<std::size_t>(image.rowBytes))) {
        return encoder.error();
    }
    if (!encoder.Finish()) return encoder.error();
    return Error::None;
}

}  // namespace imaging
