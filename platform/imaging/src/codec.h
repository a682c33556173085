// Inside the imaging layer: what the decoder and encoder front ends share with
// the codec back ends. Each back end keeps its library's setjmp/longjmp error
// handling inside small C-style functions with no C++ object alive across them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "imaging/decoder.h"
#include "imaging/encoder.h"

namespace imaging::detail {

// Where a decoder reads from: a file, or bytes in memory.
struct Source {
    std::filesystem::path path;
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    bool InMemory() const { return data != nullptr; }
};

struct Failure {
    Error error = Error::None;
    std::string message;
    bool Set(Error e, std::string m) {
        error = e;
        message = std::move(m);
        return false;
    }
};

// A decoding back end: the header has been read when it exists; Read delivers
// the next rows in the layout the properties name.
class RowReader {
  public:
    virtual ~RowReader() = default;
    virtual bool Read(std::uint8_t* destination, std::uint32_t count, std::size_t stride, Failure* failure) = 0;
};

std::unique_ptr<RowReader> OpenJpeg(const Source& source, const DecodeOptions& options, std::uint64_t budget,
                                    ImageProperties* properties, Failure* failure);
std::unique_ptr<RowReader> OpenTiff(const Source& source, const DecodeOptions& options, std::uint64_t budget,
                                    ImageProperties* properties, Failure* failure);
std::unique_ptr<RowReader> OpenPng(const Source& source, const DecodeOptions& options, std::uint64_t budget,
                                   ImageProperties* properties, Failure* failure);

// An encoding back end on an open stdio stream or descriptor of the atomic
// destination. Rows come in the layout OutputLayout gives for the options.
class RowWriter {
  public:
    virtual ~RowWriter() = default;
    virtual bool Write(const std::uint8_t* row, Failure* failure) = 0;
    virtual bool Finish(Failure* failure) = 0;
};

// The room left in a destination that a test limits (a full disk's stand-in).
struct WriteLimit {
    int fd = -1;
    std::uint64_t remaining = 0;
};
// Writes what fits within the limit to its descriptor; a short count (or -1
// when nothing fits) with errno ENOSPC once the room is used up.
long LimitedWrite(WriteLimit* limit, const void* bytes, std::size_t size);

struct Destination {
    std::FILE* file = nullptr;    // JPEG and PNG
    int fd = -1;                  // TIFF
    std::string name;             // for messages
    WriteLimit* limit = nullptr;  // TIFF: writes go through it when set
};

std::unique_ptr<RowWriter> CreateJpegWriter(const Destination& destination, const EncodeOptions& options,
                                            const RowLayout& layout, Failure* failure);
std::unique_ptr<RowWriter> CreateTiffWriter(const Destination& destination, const EncodeOptions& options,
                                            const RowLayout& layout, Failure* failure);
std::unique_ptr<RowWriter> CreatePngWriter(const Destination& destination, const EncodeOptions& options,
                                           const RowLayout& layout, Failure* failure);

// The orientation (1 to 8), and the resolution when the block has one, from an
// Exif APP1 payload ("Exif\0\0" and a TIFF structure). Bounded by size.
void ParseExifBlock(const std::uint8_t* data, std::size_t size, std::uint32_t* orientation, Resolution* resolution);

}  // namespace imaging::detail
