// The large TIFF (format 4330): raw scanner lines streamed into an uncompressed,
// big-endian classic TIFF whose pixels follow the 8-byte header and whose single
// directory is written behind them once the last line has arrived, and the
// small reader that reads such a file back line block by line block.
//
// Numbers are written with the module's byte-order helpers; no TIFF library is
// used. All sizes are computed in 64 bits; the file stays within 2^32 bytes.
// Every operation returns 0 or an error code.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "cmfile_class.h"
#include "cmstr_class.h"
#include "foundation/atomic_file.h"
#include "foundation/wstring.h"
#include "sm_image_info.h"
#include "sm_xform_info.h"

namespace quenby {

// Format codes of the conversion record.
inline constexpr std::uint32_t kFormatLargeTiff = 4330;
inline constexpr std::uint32_t kFormatRawLines = 4333;

// The derived values of a large TIFF for an image property.
struct LargeTiffLayout {
    std::uint32_t product = 0;       // bits per sample x samples per pixel: 1, 8, 16, 24 or 48
    std::uint64_t rowBytes = 0;      // (width + 7) / 8 for 1 bit, else width x samples x bytes per sample
    std::uint64_t imageBytes = 0;    // height x rowBytes
    std::uint32_t rowsPerStrip = 0;  // at most 128 KiB a strip
    std::uint64_t stripCount = 0;
    bool stripTables = false;     // offsets and byte counts stand in tables behind the directory
    std::uint64_t ifdOffset = 0;  // imageBytes + 8
    std::uint64_t fileBytes = 0;  // the whole file
};
// The depths of raw lines: bits per sample x samples per pixel of 1x1, 8x1, 16x1, 8x3 or 16x3.
bool IsRawLineDepth(std::uint32_t bitsPerSample, std::uint32_t samplesPerPixel);
// Bytes of one packed row of such a depth.
std::uint64_t RawRowBytes(std::uint32_t width, std::uint32_t bitsPerSample, std::uint32_t samplesPerPixel);

// No size or not a raw-line depth: 0xACA01.
// A file that would not fit in 2^32 bytes: 0xAF200.
std::uint32_t CalcLargeTiffLayout(const SM_ImageProperty_Struct& property, LargeTiffLayout* layout);

// The reader's record of an open file (fields in this order).
struct TIFF {
    ICMFILE_CLASS* file;            // the open file object; created and deleted by the owner of the record
    std::uint32_t width;            // tag 256
    std::uint32_t height;           // tag 257
    std::uint32_t xResolution;      // tag 282, truncated to whole dpi (0 when the file has none)
    std::uint32_t yResolution;      // tag 283
    std::uint32_t bitsTotal;        // tag 258: the sum of the values (8, 8, 8 gives 24)
    std::uint32_t dataOffset;       // the first strip
    std::uint32_t bitsPerSample;    // 1, 8 or 16
    std::uint32_t samplesPerPixel;  // tag 277
    std::uint32_t reserved;
    std::uint32_t littleEndian;  // 0 for "MM", 1 for "II"
};

// Opens path through tiff->file and fills the record. Takes one layout: one
// image, uncompressed, chunky, contiguous strips, Photometric 1 (one sample of
// 1, 8 or 16 bits) or 2 (three samples of 8 or 16 bits), "II" or "MM". A valid
// TIFF of another layout (compressed, tiled, MinIsWhite, several images,
// BigTIFF ...): 0xACA03. A malformed or truncated file: 0xAF200. No file
// object: 0xDF300. On failure the file is closed again.
std::uint32_t TiffOpenRead(const foundation::WString* path, TIFF* tiff);
// Closes the record's file (the file object stays).
std::uint32_t TiffClose(TIFF* tiff);
// Reads size x count bytes at the file's position into destination; a file
// that ends first: 0xAF200. No file object: 0xDF300.
std::uint32_t freadOjc(void* destination, std::uint64_t size, std::uint64_t count, ICMFILE_CLASS* file);
// Sets the file position to offset and reads size x count bytes.
std::uint32_t LoadTIFFImageMultiLine(TIFF* tiff, std::uint64_t size, std::uint64_t count, void* destination,
                                     std::uint64_t offset);
// Sets the file position to the first strip.
std::uint32_t SetStartOffset(TIFF* tiff);

// Reads TIFF layouts that TiffOpenRead does not take (the device layer's LZW
// large scans, MinIsWhite, tiles) as raw lines: rows packed top to bottom, 1 bit
// most significant bit first with set bits white, 16-bit samples low byte
// first, colour in R, G, B. Provided by the imaging layer.
class RawLineSource {
  public:
    virtual ~RawLineSource() = default;
    // Opens path and describes it: width, height, bits per sample, samples per
    // pixel, resolutions (0 when the file has none).
    virtual std::uint32_t Open(const foundation::WString& path, SM_ImageProperty_Struct* property) = 0;
    // Reads the next lineCount lines into buffer.
    virtual std::uint32_t ReadLines(std::uint8_t* buffer, std::uint32_t lineCount) = 0;
};
using RawLineSourceFactory = std::function<std::unique_ptr<RawLineSource>()>;

// Writes a large TIFF from raw lines (input 4333, output 4330) and reads large
// TIFF files back. One caller thread at a time.
class LargeTiffXform {
  public:
    LargeTiffXform();
    ~LargeTiffXform();
    LargeTiffXform(const LargeTiffXform&) = delete;
    LargeTiffXform& operator=(const LargeTiffXform&) = delete;

    // Drops the records, an unfinished output (nothing is left on disk) and an
    // open read-back, and leaves the object ready for the next job.
    std::uint32_t Initialize();
    // Initialize, and frees the path strings.
    std::uint32_t Terminate();

    // ---- Writing ----
    // Clones both records (either missing: 0xACA04; records still held:
    // 0xACA00), checks the type (output 4330 from input 4333) and the output path
    // (else 0xACA03) and the layout, and starts the output with its header. The
    // output appears under its name only when FinishRawDataXform succeeds.
    std::uint32_t PrepareRawDataXform(const ISM_XFORM_INFO* xform, const ISM_IMAGE_INFO* image);
    // Appends lineCount rows, rowBytes from the start of each line, lineStride
    // bytes apart. The block must start at the rows written so far and stay
    // within the height (else 0xACA01). 16-bit samples arrive low byte first and
    // are swapped in the caller's buffer. A failure drops the job.
    std::uint32_t ExecXferRawData(std::uint32_t firstLine, std::uint32_t lineCount, std::uint64_t lineStride,
                                  std::uint64_t ignored, std::uint8_t* data);
    // Writes the directory behind the rows and puts the file under its name.
    // Fewer rows than the height: 0xACA01 and no file.
    std::uint32_t FinishRawDataXform();
    // Abandons the output; no file is left.
    std::uint32_t StopXferRawData();
    // The header is written by PrepareRawDataXform; nothing to do.
    std::uint32_t WriteFrontHeader();

    // ---- Reading back ----
    // Opens the large TIFF named by the record's input path and stores its
    // geometry in the record's property. Without infoOnly the file stays open
    // for GetRawData. done is set to 0. Another TIFF layout goes through the
    // other-layout source (none set: 0xACA03).
    std::uint32_t GetRawDataImageInfo(ISM_IMAGE_INFO* image, signed char infoOnly, std::uint8_t* done);
    // Delivers as many whole lines as fit in the buffer (a buffer smaller than a
    // line: 0xACA02; nothing open: 0xACA04); last becomes 1 with the final
    // lines, and the file is closed.
    std::uint32_t GetRawData(std::uint8_t* buffer, std::uint32_t bufferSize, std::uint32_t* bytesDelivered,
                             signed char* last);
    std::uint32_t StopGetRawData();

    // The reader of other TIFF layouts; until the imaging layer supplies one,
    // such files give 0xACA03.
    void SetOtherLayoutSource(RawLineSourceFactory factory);

  private:
    std::uint32_t CreateTiff(foundation::AtomicFile* file);
    std::uint32_t WriteRearHeader(foundation::AtomicFile* file);
    bool EnsurePathStrings();
    void ReleaseWrite();
    void ReleaseRead();

    ISM_IMAGE_INFO* image_ = nullptr;
    ISM_XFORM_INFO* xform_ = nullptr;
    std::unique_ptr<foundation::AtomicFile> out_;
    ICMSTR_CLASS* outPath_ = nullptr;
    ICMSTR_CLASS* inPath_ = nullptr;
    LargeTiffLayout layout_;  // rowBytes, rowsPerStrip, stripCount, ifdOffset of the output
    std::uint32_t rowsWritten_ = 0;

    // Read-back.
    ISM_IMAGE_INFO* readImage_ = nullptr;
    TIFF tiff_{};
    std::unique_ptr<RawLineSource> otherSource_;
    RawLineSourceFactory otherFactory_;
    std::uint64_t readRowBytes_ = 0;
    std::uint64_t totalBytes_ = 0;
    std::uint64_t deliveredBytes_ = 0;
};

}  // namespace quenby
