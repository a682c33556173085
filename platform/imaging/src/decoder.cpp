// The decoder front end: tells the format from the bytes and hands the work
// to the format's back end.
#include "imaging/decoder.h"

#include <sys/stat.h>

#include <cstring>

#include "codec.h"

namespace imaging {

struct Decoder::Impl {
    std::unique_ptr<detail::RowReader> reader;
};

Decoder::Decoder() = default;
Decoder::~Decoder() = default;

// Dropping the back end makes every failure final: later ReadRows calls return false and keep this
// error until the next Open, OpenMemory or Close. Returning false lets callers fail in a single
// statement.
bool Decoder::Fail(Error error, std::string message) {
    error_ = error;
    message_ = std::move(message);
    impl_.reset();
    return false;
}

namespace {

// Settles the budget before the back end sees it, so a 0 in the options becomes the process-wide
// value here. A null result comes with the reason in failure.
std::unique_ptr<detail::RowReader> OpenBackend(Format format, const detail::Source& source,
                                               const DecodeOptions& options, ImageProperties* properties,
                                               detail::Failure* failure) {
    const std::uint64_t budget = options.byteBudget != 0 ? options.byteBudget : ByteBudget();
    switch (format) {
        case Format::Jpeg:
            return detail::OpenJpeg(source, options, budget, properties, failure);
        case Format::Tiff:
            return detail::OpenTiff(source, options, budget, properties, failure);
        case Format::Png:
            return detail::OpenPng(source, options, budget, properties, failure);
        case Format::Unknown:
            break;
    }
    failure->Set(Error::UnknownFormat, "not a JPEG, TIFF or PNG file");
    return nullptr;
}

}  // namespace

// Starts by closing, so one decoder can be opened repeatedly and no row count or error carries
// over from the previous image.
bool Decoder::Open(const std::filesystem::path& path, const DecodeOptions& options) {
    Close();
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return Fail(Error::NotFound, "no file " + path.string());
    // Testing the type before the file is opened gives folders a clear error and keeps the open
    // from waiting on a named pipe that has no writer.
    if (!S_ISREG(st.st_mode)) return Fail(Error::NotFound, "not a regular file: " + path.string());
    const Format format = DetectFileFormat(path);
    detail::Source source;
    source.path = path;
    detail::Failure failure;
    auto reader = OpenBackend(format, source, options, &properties_, &failure);
    if (reader == nullptr) return Fail(failure.error, failure.message);
    impl_ = std::make_unique<Impl>();
    impl_->reader = std::move(reader);
    // Can only be worked out now, because the back end fills in the width and row layout while it
    // opens.
    rowBytes_ = RowBytes(properties_.width, properties_.rows);
    return true;
}

// Follows the same path as Open, but the non-null data pointer is what marks the source as memory.
// The source only points at the caller's bytes; no copy is made here.
bool Decoder::OpenMemory(const std::uint8_t* data, std::size_t size, const DecodeOptions& options) {
    Close();
    if (data == nullptr || size == 0) return Fail(Error::UnknownFormat, "no bytes");
    detail::Source source;
    source.data = data;
    source.size = size;
    detail::Failure failure;
    auto reader = OpenBackend(DetectFormat(data, size), source, options, &properties_, &failure);
    if (reader == nullptr) return Fail(failure.error, failure.message);
    impl_ = std::make_unique<Impl>();
    impl_->reader = std::move(reader);
    rowBytes_ = RowBytes(properties_.width, properties_.rows);
    return true;
}

void Decoder::Close() {
    impl_.reset();
    properties_ = ImageProperties{};
    rowBytes_ = 0;
    rowsRead_ = 0;
    error_ = Error::None;
    message_.clear();
}

const ImageProperties& Decoder::properties() const { return properties_; }
std::uint64_t Decoder::rowBytes() const { return rowBytes_; }
std::uint32_t Decoder::rowsRead() const { return rowsRead_; }
Error Decoder::error() const { return error_; }
const std::string& Decoder::message() const { return message_; }

// Delivers the next count rows in order; there is no way back except to open again. A stride of 0
// means tightly packed rows. A wrong argument also goes through Fail, so it ends the decode just
// as a damaged file does.
bool Decoder::ReadRows(std::uint8_t* destination, std::uint32_t count, std::size_t stride) {
    if (impl_ == nullptr) {
        // An error already recorded by an earlier failure is kept, so the caller still sees the
        // first cause.
        if (error_ == Error::None) return Fail(Error::Argument, "the decoder is not open");
        return false;
    }
    if (destination == nullptr) return Fail(Error::Argument, "no destination");
    // Rows read never exceed the height, so the subtraction cannot wrap, whereas adding count to
    // the rows read could. With a height of 100 and 90 rows read, a count of 11 is refused.
    if (count > properties_.height - rowsRead_) return Fail(Error::Argument, "rows past the end of the image");
    if (stride == 0) stride = static_cast<std::size_t>(rowBytes_);
    if (stride < rowBytes_) return Fail(Error::Argument, "row stride smaller than a row");
    detail::Failure failure;
    if (!impl_->reader->Read(destination, count, stride, &failure)) return Fail(failure.error, failure.message);
    // Counted only after the whole batch has arrived; a failed batch adds nothing.
    rowsRead_ += count;
    return true;
}

// Opening is enough to fill the properties, so no row is decoded. With a null properties pointer
// the call just tells whether the file opens.
Error ReadProperties(const std::filesystem::path& path, ImageProperties* properties, const DecodeOptions& options) {
    Decoder decoder;
    if (!decoder.Open(path, options)) return decoder.error();
    if (properties != nullptr) *properties = decoder.properties();
    return Error::None;
}

// Decodes into a local image and moves it out at the end, so a failure at any point leaves the
// caller's image and properties as they were.
Error DecodeImage(const std::filesystem::path& path, Image* image, const DecodeOptions& options,
                  ImageProperties* properties) {
    if (image == nullptr) return Error::Argument;
    Decoder decoder;
    if (!decoder.Open(path, options)) return decoder.error();
    const ImageProperties& p = decoder.properties();
    Image result;
    if (const Error e = AllocateImage(&result, p.width, p.height, p.rows, options.byteBudget); e != Error::None) {
        return e;
    }
    // Rows in pieces, so that a failure part way does not wait for the rest.
    for (std::uint32_t y = 0; y < p.height; y += 64) {
        // The last piece is whatever remains: a height of 150 is read as 64, 64 and 22 rows.
        const std::uint32_t count = std::min<std::uint32_t>(64, p.height - y);
        if (!decoder.ReadRows(result.Row(y), count, static_cast<std::size_t>(result.rowBytes))) return decoder.error();
    }
    result.resolution = p.resolution;
    result.icc = p.icc;
    *image = std::move(result);
    if (properties != nullptr) *properties = p;
    return Error::None;
}

}  // namespace imaging
