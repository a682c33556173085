// Formats by content, error names, the byte budget and whole images.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>

#include "imaging/imaging.h"

namespace imaging {

namespace {
// Relaxed ordering is enough on this value because it stands alone: no other data is published
// through it.
std::atomic<std::uint64_t> gByteBudget{kDefaultByteBudget};
}

// Each signature is compared only after the size shows that enough bytes are there, so a short or
// empty buffer gives Unknown rather than a read past its end.
Format DetectFormat(const std::uint8_t* bytes, std::size_t size) {
    if (bytes == nullptr) return Format::Unknown;
    if (size >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF) return Format::Jpeg;
    if (size >= 4) {
        // Both byte orders are listed, II for little-endian and MM for big-endian, each with 42
        // for classic TIFF and 43 for BigTIFF.
        static const std::uint8_t kTiff[][4] = {
            {'I', 'I', 42, 0}, {'M', 'M', 0, 42}, {'I', 'I', 43, 0}, {'M', 'M', 0, 43}};
        for (const auto& magic : kTiff) {
            if (std::memcmp(bytes, magic, 4) == 0) return Format::Tiff;
        }
    }
    static const std::uint8_t kPng[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    if (size >= 8 && std::memcmp(bytes, kPng, 8) == 0) return Format::Png;
    return Format::Unknown;
}

// Eight bytes cover the longest signature, PNG's. A shorter file passes on the count actually
// read, and a file that cannot be opened is reported as Unknown.
Format DetectFileFormat(const std::filesystem::path& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return Format::Unknown;
    std::uint8_t head[8] = {};
    const std::size_t got = std::fread(head, 1, sizeof head, file);
    std::fclose(file);
    return DetectFormat(head, got);
}

const char* FormatName(Format format) {
    switch (format) {
        case Format::Jpeg:
            return "JPEG";
        case Format::Tiff:
            return "TIFF";
        case Format::Png:
            return "PNG";
        case Format::Unknown:
            break;
    }
    return "unknown";
}

const char* ErrorName(Error error) {
    switch (error) {
        case Error::None:
            return "none";
        case Error::NotFound:
            return "not found";
        case Error::UnknownFormat:
            return "unknown format";
        case Error::Corrupt:
            return "corrupt";
        case Error::Unsupported:
            return "unsupported";
        case Error::TooLarge:
            return "too large";
        case Error::Io:
            return "i/o";
        case Error::Argument:
            return "argument";
        case Error::NoMemory:
            return "no memory";
    }
    return "?";
}

std::uint64_t ByteBudget() { return gByteBudget.load(std::memory_order_relaxed); }

void SetByteBudget(std::uint64_t bytes) { gByteBudget.store(bytes, std::memory_order_relaxed); }

// A budget of 0 stands for the process-wide one. The limit is inclusive: 100 rows of 300 bytes fit
// a budget of 30,000 but not 29,999. The total is written even when it is over the budget, but
// left untouched when the product would overflow.
bool FitsBudget(std::uint64_t rows, std::uint64_t rowBytes, std::uint64_t budget, std::uint64_t* total) {
    if (budget == 0) budget = ByteBudget();
    // Dividing first finds the overflow without performing it; a wrapped product could look small
    // enough to pass.
    if (rowBytes != 0 && rows > UINT64_MAX / rowBytes) return false;
    const std::uint64_t bytes = rows * rowBytes;
    if (total != nullptr) *total = bytes;
    return bytes <= budget;
}

// Size fields and layout are set only after the pixels exist. A refused argument or size leaves
// the image as it was, while a failed allocation empties its pixels and keeps the other fields.
Error AllocateImage(Image* image, std::uint32_t width, std::uint32_t height, const RowLayout& layout,
                    std::uint64_t budget) {
    if (image == nullptr || width == 0 || height == 0 || !IsValidLayout(layout)) return Error::Argument;
    const std::uint64_t rowBytes = RowBytes(width, layout);
    std::uint64_t bytes = 0;
    // The second test matters where size_t is narrower than 64 bits, since the cast below would
    // otherwise shorten the buffer.
    if (!FitsBudget(height, rowBytes, budget, &bytes) || bytes > SIZE_MAX) return Error::TooLarge;
    try {
        image->pixels.assign(static_cast<std::size_t>(bytes), 0);
    } catch (const std::bad_alloc&) {
        image->pixels.clear();
        return Error::NoMemory;
    } catch (const std::length_error&) {
        image->pixels.clear();
        return Error::TooLarge;
    }
    image->width = width;
    image->height = height;
    image->layout = layout;
    image->rowBytes = rowBytes;
    return Error::None;
}

}  // namespace imaging
