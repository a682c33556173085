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
//  - Streamed raw encoding (4333 to 4320, 4321, 4322, 4323 or 4330): blocks of
//    raw lines handed to an encoder thread through a condition lock.
//  - Quarter turns of a file by its rotation code (to TIFF, keeping the depth),
//    scaling into a resize box, and the 160-pixel thumbnail.
//  - The large-TIFF source (4330 to 4320, 4321, 4322, 4323 or 4330): any TIFF
//    read row by row through the imaging layer and pushed into the encoder.
//
// Large TIFF (4330) is read like TIFF (4322) everywhere: the format of a file
// comes from its content.
//
// Files are read by content through the imaging layer (a JPEG labelled 4322
// converts like any JPEG). Outputs are written atomically: a failed conversion
// leaves no output. A file without a resolution counts as 300 dpi. One thread
// uses an object at a time.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cmstr_class.h"
#include "dispatch/condition_lock.h"
#include "foundation/wstring.h"
#include "imaging/decoder.h"
#include "imaging/encoder.h"
#include "imaging/operations.h"
#include "quenby/jpeg_exif.h"
#include "quenby/patimg.h"
#include "sm_image_info.h"
#include "sm_option_info.h"
#include "sm_xform_info.h"

struct COM_THREAD_RECORD;

namespace quenby {

// The resolution used for a file that records none.
inline constexpr double kDefaultResolution = 300.0;
// Longest side and JPEG quality of the Exif thumbnail.
inline constexpr std::uint32_t kThumbnailSide = 160;
inline constexpr int kThumbnailQuality = 75;

// The JPEG quality of a conversion record's image compression code: 4460 gives
// 42, 4461 gives 67, any other 99.
int JpegQualityOf(std::int16_t imageCompression);

// The clockwise angle of a rotation code: 4751 gives 90, 4752 180, 4753 270,
// 4750 and every other value 0.
int RotationAngleOf(std::int16_t rotationCode);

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

    // While a file-data or large-TIFF conversion writes the Exif JPEG (4321),
    // it also writes that JPEG's thumbnail (as the thumbnail scaler makes it) to
    // path, from the rows on their way, so that the Exif step need not decode
    // the JPEG again. A thumbnail that cannot be made is left out. Initialize
    // clears it.
    void SetThumbnailOutput(const foundation::WString& path) { thumbnailOutput_ = path; }
    // The Exif image conversion takes its thumbnail from path when the file is
    // there (else it scales the JPEG), and removes it. Initialize clears it.
    void SetPreparedThumbnail(const foundation::WString& path) { preparedThumbnail_ = path; }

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
    // A JPEG is then decoded at 1/denominator of its size (2, 4 or 8; 1: whole)
    // through DCT scaling, its resolution scaled with it; other files whole.
    void SetDecodeScale(std::uint32_t denominator) { decodeScale_ = denominator; }
    // ExecScaleChange gives a source without a profile the one an engine
    // image's TIFF carries: sRGB for colour, grey gamma 2.2 for 8-bit grey.
    void SetEngineProfiles(bool on) { engineProfiles_ = on; }

    std::uint32_t PreparePatImgToTiffXform(const ISM_XFORM_INFO* xform, const ISM_IMAGE_INFO* image);
    // A page without pixels, or whose rows do not fit its bytes per row: 0xACA05.
    std::uint32_t ExecXferPatImgToTiffXform(const PATIMG* page);
    std::uint32_t FinishPatImgToTiffXform() { return 0; }

    // ---- Streamed raw encoding ----
    // Opens the output (atomically: nothing appears under its name until the
    // encoding has succeeded) for raw lines of the image record's geometry. For
    // output 4321 a grey page is encoded with three samples, and the held record
    // then says 8 bits x 3: the lines must come so. The rows taken are packed
    // raw lines; for JPEG outputs 8 bits a sample. Input other than 4333, or an
    // output not written here: 0xACA03. No output path: 0xAF307.
    std::uint32_t PrepareRawDataXform(const ISM_XFORM_INFO* xform, const ISM_IMAGE_INFO* image);
    // Hands lines [firstLine, firstLine + lineCount) to the encoder; the block
    // with first line 0 starts the encoder thread. A block is copied, so the
    // caller's data is free once this returns. A stored error (0xA0B0D stop,
    // 0xACA05 a missing block, 0xAF207 a failed write, 0xACA01 a short page) is
    // returned at once. bytesPerLine other than RawLineBytes(), or data shorter
    // than the lines: 0xACA02. A block that does not start where the last one
    // ended or runs past the height: 0xACA01. A dataSize of 0 hands no block.
    std::uint32_t ExecXferRawData(std::uint32_t firstLine, std::uint32_t lineCount, std::uint64_t bytesPerLine,
                                  std::uint64_t dataSize, std::uint8_t* data);
    // Waits for the encoder and releases the run. Fewer lines than the height
    // stop the encoder first: 0xACA01. The encoder's failure (0xAF207) or a
    // stored error is returned, and then no file is left.
    std::uint32_t FinishRawDataXform();
    // Ends a run early: stores 0xA0B0D, wakes and waits for the encoder (at most
    // 180 s on the process clock; past that 0xAF207) and leaves no file. Nothing
    // prepared: 0xACA04.
    std::uint32_t StopXferRawData();
    // The bytes of one line ExecXferRawData takes.
    std::uint64_t RawLineBytes() const { return rawRowBytes_; }
    // Whether an encoder thread runs (started and not yet collected).
    bool IsEncoding() const { return encoderThread_ != nullptr; }
    // The encoder thread's body and its clean-up.
    static void* XformThreadToImageFile(void* object);
    static void II_XformThreadCleanupHandler(ImageToImageXform* object);
    // The encoder's row fetch: copies up to size bytes of the image from byte
    // offset on, waiting for the block that holds them; 0 once an error is stored.
    std::size_t GetBytesAtOffset(std::uint64_t offset, std::uint8_t* destination, std::size_t size);

    // ---- Rotation ----
    // Input 4320, 4322 or 4330 to TIFF (4322), turned by the option record's
    // rotation code and upright by the file's orientation, keeping depth,
    // profile and resolution (exchanged for quarter turns).
    std::uint32_t PrepareImageRotation(const ISM_XFORM_INFO* xform, const ISM_IMAGE_INFO* image,
                                       const ISM_OPTION_INFO* option);
    // A missing input writes nothing and returns 0.
    std::uint32_t ExecImageRotation();
    std::uint32_t FinishImageRotation() { return 0; }
    // Turns *image upright by an orientation value (3, 6 and 8 turn; the rest
    // leave it): 0 or 0xA9807.
    static std::uint32_t GetRotatedImage(imaging::Image* image, std::uint32_t orientation);
    // *out = image turned clockwise by degrees; only exact quarter turns are
    // made, any other angle gives none (0xA9807).
    static std::uint32_t CGImageRotatedByAngle(const imaging::Image& image, double degrees, imaging::Image* out);

    // ---- Scaling ----
    // Input 4320 to 4320, 4321, 4322, 4323 or 4330; input 4322 or 4330 to 4320,
    // 4322, 4323 or 4330.
    std::uint32_t PrepareScaleChange(const ISM_XFORM_INFO* xform, const ISM_IMAGE_INFO* image);
    // Scales the upright image to CalcResizeRect's size for the record's resize
    // code and stores the size and the scaled resolution (a resized page keeps
    // its physical size) in the held record. Not exactly one image: 0xACA01.
    std::uint32_t ExecScaleChange();
    std::uint32_t FinishScaleChange() { return 0; }
    // The 160-pixel thumbnail of source as an RGB JPEG of quality 75 (the type's
    // output format; the resize code does not change the size). Input code of
    // type not 4320, 4321, 4322 or 4330: 0xACA02.
    static std::uint32_t ExecScaleChangeForThumbnail(const ICMSTR_CLASS* source, const ICMSTR_CLASS* destination,
                                                     std::uint32_t type, std::uint16_t resizeCode);

    // ---- Large-TIFF source ----
    // Input 4330 to 4320, 4321, 4322, 4323 or 4330 (an uncompressed TIFF).
    std::uint32_t PrepareLTiffXform(const ISM_XFORM_INFO* xform, const ISM_IMAGE_INFO* image);
    // A file to be turned upright is turned into a uniquely named intermediate
    // in the temporary folder, removed on every exit.
    std::uint32_t ExecXferLTiffData();
    std::uint32_t FinishLTiffXform() { return 0; }
    // The rows the large-TIFF source hands the encoder for a file's rows and an
    // output: JPEG takes 8 bits (1 bit as 0 and 255, 16 bits by the high byte),
    // JPEG with Exif R, G, B; other outputs the rows as stored.
    static imaging::RowLayout LTiffTargetLayout(const imaging::RowLayout& file, std::uint32_t output);
    // Converts count rows of width pixels from the file's layout to the target
    // layout. 0, or 0xACA03 for a layout it does not convert.
    static std::uint32_t GetLTIFFileBytesAtOffset(const std::uint8_t* fileRows, const imaging::RowLayout& file,
                                                  std::uint8_t* targetRows, const imaging::RowLayout& target,
                                                  std::uint32_t width, std::uint32_t count);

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
    // The Exif thumbnail's picture: the thumbnail scaler on source.
    static std::uint32_t CreateThumbnail(const ICMSTR_CLASS* source, const ICMSTR_CLASS* thumbnail);
    // The default Exif tags of a 4320 output as a JPEG application segment.
    static std::uint32_t SetDefaultExifTag(std::vector<imaging::JpegSegment>* segments,
                                           const SM_ImageProperty_Struct* property, const ISM_XFORM_INFO* xform);

  private:
    // Stores code unless an error is stored (the first wins) and wakes both
    // sides of the hand-off.
    void StoreRawError(std::uint32_t code);
    bool RawErrorSet() const { return GetErrorMessage() != 0; }
    // Waits (until the deadline of the process clock) for the encoder thread to
    // end and collects it; false on a timeout.
    bool WaitEncoderEnd(dispatch::SteadyTime deadline);
    // Stops a live encoding (180 s bound) and releases the run.
    std::uint32_t EndRawRun(std::uint32_t stopCode);
    void ReleaseRawRun();

    void WriteThumbnail(imaging::ThumbnailRows* rows, const imaging::Resolution& resolution);
    std::uint32_t CloneRecords(const ISM_XFORM_INFO* xform, const ISM_IMAGE_INFO* image, const ISM_OPTION_INFO* option);
    void ReleaseRecords();
    void ReleaseReadBack();

    ISM_IMAGE_INFO* image_ = nullptr;
    std::uint32_t decodeScale_ = 1;
    bool engineProfiles_ = false;
    ISM_XFORM_INFO* xform_ = nullptr;
    ISM_OPTION_INFO* option_ = nullptr;
    foundation::WString tempFolder_;
    mutable std::mutex errorMutex_;
    std::uint32_t error_ = 0;
    JPEGInfomation jpegInfo_{};
    foundation::WString thumbnailOutput_;
    foundation::WString preparedThumbnail_;

    // Streamed raw encoding. The block and its line numbers are touched only
    // under handoff_; the encoder is used by the encoder thread while it runs
    // and by the feeder's thread before and after.
    bool rawPrepared_ = false;
    std::unique_ptr<dispatch::ConditionLock> handoff_;
    std::vector<std::uint8_t> block_;
    bool hasBlock_ = false;
    std::uint64_t blockFirst_ = 0;
    std::uint32_t blockLines_ = 0;
    std::unique_ptr<imaging::Encoder> rawEncoder_;
    std::uint64_t rawRowBytes_ = 0;
    std::uint32_t rawHeight_ = 0;
    std::uint64_t linesFed_ = 0;
    bool encoderStarted_ = false;
    COM_THREAD_RECORD* encoderThread_ = nullptr;
    std::mutex encoderEndMutex_;  // guards encoderEnded_ and rawCommitted_
    std::condition_variable encoderEndCv_;
    bool encoderEnded_ = false;
    bool rawCommitted_ = false;  // the encoder completed the file

    // Read-back.
    std::unique_ptr<imaging::Decoder> readDecoder_;
    std::vector<std::uint8_t> readRow_;
    std::uint64_t readRowOffset_ = 0;  // bytes of readRow_ already delivered
    std::uint64_t totalBytes_ = 0;
    std::uint64_t deliveredBytes_ = 0;
};

}  // namespace quenby
