// ImageToImageXform: the save module's conversion object for every conversion
// that needs no worker of its own. Each conversion is a Prepare, Exec and Finish
// triple on one object; Initialize between two conversions drops the records a
// Prepare cloned, so that the next Prepare is accepted.
//
//  - Exif image (4320 to 4321): the JPEG with the module's Exif block and
//    thumbnail; the input is removed.
//  - File data (4320, 4322 or 4330 to 4320, 4321, 4322, 4323 or 4330): the image
//    turned upright, alpha flattened over white, grey expanded to R, G, B for
//    4321, the default Exif tags for 4320.
//  - File to engine image (4320, 4322, 4323 or 4330 to 4329) and engine image to
//    TIFF (4329 to 4322).
//  - Read-back of a saved file's pixels in blocks, and the resolution probe.
//
// Files are read by content through the imaging layer (a JPEG labelled 4322
// converts like any JPEG). Outputs are written atomically: a failed conversion
// leaves no output. A file without a resolution counts as 300 dpi. One thread
// uses an object at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cmstr_class.h"
#include "foundation/wstring.h"
#include "imaging/decoder.h"
#include "imaging/encoder.h"
#include "quenby/jpeg_exif.h"
#include "quenby/patimg.h"
#include "sm_image_info.h"
#include "sm_option_info.h"
#include "sm_xform_info.h"

namespace quenby {

// The resolution used for a file that records none.
inline constexpr double kDefaultResolution = 300.0;
// Longest side and JPEG quality of the Exif thumbnail.
inline constexpr std::uint32_t kThumbnailSide = 160;
inline constexpr int kThumbnailQuality = 75;

// The JPEG quality of a conversion record's image compression code: 4460 gives
// 42, 4461 gives 67, any other 99.
int JpegQualityOf(std::int16_t imageCompression);

// Codes of an imaging failure while reading a source (0xAF207; over the byte
// budget 0xA9800) and while writing an output (0xAF207; no folder 0xAF400).
std::uint32_t ReadFailureCode(imaging::Error error);
std::uint32_t WriteFailureCode(imaging::Error error);

class ImageToImageXform {
  public:
    ImageToImageXform();
    ~ImageToImageXform();
    ImageToImageXform(const ImageToImageXform&) = delete;
    ImageToImageXform& operator=(const ImageToImageXform&) = delete;

    // ---- Lifecycle ----
    // Drops the held records; the object accepts the next Prepare.
    std::uint32_t Initialize();
    // Drops the records and any read-back.
    std::uint32_t Terminate();
    std::uint32_t SetTempFolderPath(const ICMSTR_CLASS* path);
    const ISM_IMAGE_INFO* GetImageInfo() const { return image_; }
    std::uint32_t GetErrorMessage() const;
    void SetErrorMessage(std::uint32_t code);
    // The image type of a format code; Unknown for 4329, 4331, 4333, PICT and PDF.
    static imaging::Format SelectFileFormat(std::uint32_t code);
    std::uint32_t SetImageOption(void*, const ISM_XFORM_INFO*) { return 0; }
    std::uint32_t GetPixelFormat(std::uint32_t, std::uint32_t, std::uint32_t*) { return 0; }

    // ---- Conversions ----
    std::uint32_t PrepareExifImgXform(const ISM_XFORM_INFO* xform, const ISM_IMAGE_INFO* image,
                                      const ISM_OPTION_INFO* option);
    std::uint32_t ExecXferExifImg();
    std::uint32_t FinishExifImgXform() { return 0; }

    std::uint32_t PrepareFileDataXform(const ISM_XFORM_INFO* xform, const ISM_IMAGE_INFO* image);
    std::uint32_t ExecXferFileData();
    std::uint32_t FinishFileDataXform() { return 0; }

    std::uint32_t PrepareFileToPatImgXform(const ISM_XFORM_INFO* xform, const ISM_IMAGE_INFO* image);
    // Fills page with a new pixel buffer (malloc'ed; its owner frees it with
    // free). A page that already holds a buffer: 0xACA04. A buffer above the
    // byte budget: 0xA9800.
    std::uint32_t ExecXferFileToPatImg(PATIMG* page);
    std::uint32_t FinishFileToPatImgXform() { return 0; }

    std::uint32_t PreparePatImgToTiffXform(const ISM_XFORM_INFO* xform, const ISM_IMAGE_INFO* image);
    // A page without pixels, or whose rows do not fit its bytes per row: 0xACA05.
    std::uint32_t ExecXferPatImgToTiffXform(const PATIMG* page);
    std::uint32_t FinishPatImgToTiffXform() { return 0; }

    // ---- Read-back ----
    // Stores the geometry of the file named by the record's input path in the
    // record: packed rows of 1 bit (set = white), 8 or 16 bits grey, 8 or 16 bits
    // R, G, B (alpha flattened over white; 16 bits low byte first). Without
    // infoOnly the object keeps a copy of the record for GetRawData. *result = 0.
    std::uint32_t GetRawDataImageInfo(ISM_IMAGE_INFO* image, std::int8_t infoOnly, std::uint8_t* result);
    // Copies the next bufferSize bytes of those rows (the remainder at the end,
    // with *last = 1). Nothing to read: 0xACA04.
    std::uint32_t GetRawData(std::uint8_t* buffer, std::uint32_t bufferSize, std::uint32_t* bytesDelivered,
                             std::int8_t* last);
    std::uint32_t StopGetRawData();

    // ---- Shared helpers ----
    // The file's resolution rounded to whole dpi; 300 x 300 for an empty path or
    // a file without one. A missing file: 0xAF200.
    static std::uint32_t GetResolutionImageIO(const ICMSTR_CLASS* path, int& xResolution, int& yResolution);
    // The Exif thumbnail's picture: source fitted into 160 pixels, upright, as a
    // JPEG of quality 75.
    static std::uint32_t CreateThumbnail(const ICMSTR_CLASS* source, const ICMSTR_CLASS* thumbnail);
    // The default Exif tags of a 4320 output as a JPEG application segment.
    static std::uint32_t SetDefaultExifTag(std::vector<imaging::JpegSegment>* segments,
                                           const SM_ImageProperty_Struct* property, const ISM_XFORM_INFO* xform);

  private:
    std::uint32_t CloneRecords(const ISM_XFORM_INFO* xform, const ISM_IMAGE_INFO* image,
                               const ISM_OPTION_INFO* option);
    void ReleaseRecords();
    void ReleaseReadBack();

    ISM_IMAGE_INFO* image_ = nullptr;
    ISM_XFORM_INFO* xform_ = nullptr;
    ISM_OPTION_INFO* option_ = nullptr;
    foundation::WString tempFolder_;
    mutable std::mutex errorMutex_;
    std::uint32_t error_ = 0;
    JPEGInfomation jpegInfo_{};

    // Read-back.
    std::unique_ptr<imaging::Decoder> readDecoder_;
    std::vector<std::uint8_t> readRow_;
    std::uint64_t readRowOffset_ = 0;  // bytes of readRow_ already delivered
    std::uint64_t totalBytes_ = 0;
    std::uint64_t deliveredBytes_ = 0;
};

}  // namespace quenby
