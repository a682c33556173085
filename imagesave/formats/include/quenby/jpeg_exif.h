// The save module's JPEG tools and its own Exif writer: a marker scan of the
// header, a header rewriter that joins the quantisation and Huffman tables and
// can strip application segments, the Exif record filled from a page's options,
// and the writer that puts the Exif APP1 segment with its thumbnail into a JPEG.
//
// Headers are read up to the start of scan only; scan data is copied in 1 MiB
// pieces. Every offset and length read from a file is checked against the bytes
// read. Outputs are written atomically: a failed write leaves the target as it
// was. Every function returns 0 or an error code.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "cmfile_class.h"
#include "foundation/wstring.h"
#include "quenby/byte_order.h"
#include "sm_image_info.h"
#include "sm_option_info.h"

namespace quenby {

// Value types of TIFF entries (the type codes of the TIFF standard).
enum ExifFormat : std::uint16_t {
    kExifFormatByte = 1,
    kExifFormatAscii = 2,
    kExifFormatShort = 3,
    kExifFormatLong = 4,
    kExifFormatRational = 5,
    kExifFormatUndefined = 7,
    kExifFormatSRational = 10,
};

// What the marker scan finds in a JPEG header (fields in this order).
struct JPEGInfomation {
    std::uint32_t xDensity;  // of the first JFIF APP0 segment, 0 if none
    std::uint32_t yDensity;
    std::uint32_t width;  // of the last frame header before the first start of scan
    std::uint32_t height;
    std::uint64_t fileSize;
    std::uint64_t exifEnd;   // first byte after the recorded Exif APP1 segment, 0 if none
    std::uint64_t restSize;  // fileSize - exifEnd when exifEnd is set, else 0
};

// One Exif image's fields. Texts are NUL-terminated 8-bit text (255 bytes at
// most in the 256-byte fields); rationals are "numerator/denominator" in
// decimal; flags are one byte, nonzero = the tag is written. Value-initialise
// it (ExifData exif{}); never clear it by a literal size.
struct ExifData {
    std::uint8_t hasImageDescription;
    char imageDescription[256];
    char make[256];
    char model[256];
    char xResolution[10];
    char yResolution[10];
    char resolutionUnit[4];
    char software[256];
    char dateTime[20];
    std::uint8_t hasArtist;
    char artist[256];                // at most 20 characters are written
    std::uint8_t hasChromaticities;  // WhitePoint, PrimaryChromaticities and Gamma
    char yCbCrPositioning[4];
    std::uint8_t hasExposureTime;
    char exposureTime[10];
    std::uint8_t hasFNumber;
    char fNumber[10];
    std::uint8_t hasISOSpeed;
    char isoSpeed[10];
    char exifVersion[8];  // four characters used
    std::uint8_t hasDateTimeOriginal;
    char dateTimeOriginal[20];
    char dateTimeDigitized[20];
    char componentsConfiguration[8];  // the writer uses the bytes 1, 2, 3, 0
    std::uint8_t hasShutterSpeed;
    char shutterSpeed[20];  // signed rational
    std::uint8_t hasAperture;
    char aperture[20];
    std::uint8_t hasFlash;
    char flash[8];
    std::uint8_t hasUserComment;
    char userComment[256];
    char flashpixVersion[8];  // four characters used
    char colorSpace[4];       // "1" sRGB, "-1" uncalibrated
    char pixelXDimension[10];
    char pixelYDimension[10];
    char thumbResolutionUnit[4];  // not read by the writer
    std::uint8_t customRendered;
    std::uint8_t hasSceneCaptureType;
    char sceneCaptureType[8];
    char gamma[8];  // used with hasChromaticities
    char thumbCompression[4];
    char thumbLength[20];  // decimal length of the thumbnail JPEG in bytes
};
static_assert(sizeof(ExifData) == 1807, "ExifData keeps its designed field widths");

// ---- Marker scan ----------------------------------------------------------------

// Offset at which an APP1 segment goes: behind the APP0 segment that directly
// follows the first FF D8 pair, else directly behind FF D8. No FF D8, an empty
// file or an APP0 length past the end: 0xAF200.
std::uint32_t getAPP1AfterPos(ICMFILE_CLASS* file, std::uint64_t* position);
// Offset of the start-of-scan marker (0 when the file is empty or has none).
std::uint32_t getSOSPos(ICMFILE_CLASS* file, std::uint64_t* position);
// Fills info from the header. Empty file, no FF D8 or a segment past the end: 0xAF200.
std::uint32_t getJPEGInfo(ICMFILE_CLASS* file, JPEGInfomation* info);

// ---- Exif entries -----------------------------------------------------------------

// Completes a 12-byte entry (tag and type already in it) for a text value read
// from a field of `capacity` bytes (at most 256 are read): count = length + 1
// for ASCII, the bare length for UNDEFINED. A count below 5 puts the bytes in
// the value field; otherwise the value field gets *runningOffset, which then
// advances by count, plus 1 when count is odd.
void setTagValue(const char* text, std::size_t capacity, std::uint8_t* entry, std::uint32_t* runningOffset,
                 CMUINT8Order order, ExifFormat format);
// "numerator/denominator" as 8 bytes (each half 4 bytes in the order); missing
// parts are 0. Unsigned and signed forms.
std::array<std::uint8_t, 8> getRational(const char* text, std::size_t capacity, CMUINT8Order order);
std::array<std::uint8_t, 8> getSRational(const char* text, std::size_t capacity, CMUINT8Order order);

// The whole APP1 segment (head, TIFF structure, thumbnail) for the record and
// thumbnail. A TIFF structure over 65,527 bytes (the segment length is 16 bits):
// 0xACA02.
std::uint32_t MakeExifSegment(const ExifData& exif, const std::uint8_t* thumbnail, std::size_t thumbnailLength,
                              std::vector<std::uint8_t>* segment);

// ---- Header rewriting -----------------------------------------------------------

// Reads the header (the bytes before the start of scan) of the open file into
// header, removing every APP1 to APP15 segment (APP0 stays). size becomes the
// file size less the removed bytes, sosPos the start of scan in the new layout.
// A failed read: 0xAF205; no start of scan: 0xAF200.
std::uint32_t CutAPPnMerker(ICMFILE_CLASS* file, std::uint64_t* size, std::uint64_t* sosPos,
                            std::vector<std::uint8_t>* header);
// Writes a copy of the open JPEG (of size bytes, start of scan at sosPos, both as
// getSOSPos and the file object give them) to outPath whose header holds one DQT
// segment with every quantisation table and one DHT segment with every Huffman
// table, in their order; with cutAppSegments also without APP1 to APP15. A
// header missing DQT, DHT or the start of scan, or sizes that do not match the
// file: 0xAF200.
std::uint32_t MergeSegment(ICMFILE_CLASS* file, std::uint64_t size, std::uint64_t sosPos,
                           const foundation::WString& outPath, bool cutAppSegments);
// Turns a scaled thumbnail JPEG into the Exif thumbnail: one DQT, one DHT, no
// APP1 to APP15.
std::uint32_t CreateExifThumbnail(const foundation::WString& inPath, const foundation::WString& outPath);

// ---- Exif record and writer ------------------------------------------------------

// Fills the record from the page's options and image property: make, model and
// software (cut to 255 bytes), resolutions truncated to whole dpi, the current
// local time of the process clock as "yyyy/mm/dd hh:mm:ss", ColorSpace 1 for
// three samples per pixel (else uncalibrated), the pixel size, CustomRendered
// when automatic image processing is on (4080). thumbLength is left as the
// caller set it. A missing option text: 0xACA02; no local time: 0xACA01.
std::uint32_t XformExifInfo(const ISM_OPTION_INFO* option, const SM_ImageProperty_Struct* property, ExifData* exif);
// Writes jpegPath with the Exif segment of exif and the first thumbLength bytes
// of thumbnailPath to outputPath (jpegPath itself when null), atomically. The
// segment goes where getAPP1AfterPos says; every Exif APP1 segment already in
// the header is dropped. A thumbLength of 0 or less: 0xA9800; a JPEG without a
// start of scan: 0xAF200. Nothing is written when a check fails.
std::uint32_t writeExifToJPEGHeader(const foundation::WString& jpegPath, const foundation::WString& thumbnailPath,
                                    const ExifData* exif, const foundation::WString* outputPath = nullptr);

// ---- Default tags of a plain JPEG -------------------------------------------------

// What a plain JPEG (format 4320) carries in its Exif block.
struct DefaultExifTags {
    std::string make = "Vessa";
    std::string model;  // written when not empty
    std::string software;
    std::string dateTime;             // "yyyy:MM:dd HH:mm:ss"
    std::uint32_t xResolution = 300;  // whole dots per inch
    std::uint32_t yResolution = 300;
    bool grey = false;  // ColorSpace uncalibrated (0xFFFF) instead of sRGB (1)
};
// The APP1 payload ("Exif", two NULs and a little-endian TIFF structure) that
// the JPEG encoder writes for these tags: IFD0 with Make, Model, Orientation 1,
// XResolution, YResolution, ResolutionUnit inches, Software, DateTime and the
// Exif IFD pointer; the Exif IFD with ExifVersion 0221, DateTimeDigitized,
// ComponentsConfiguration 1 2 3 0, FlashpixVersion 0100 and ColorSpace. Texts are
// cut to 255 bytes at a UTF-8 boundary.
std::uint32_t MakeDefaultExifPayload(const DefaultExifTags& tags, std::vector<std::uint8_t>* payload);
// The process clock's current local time as "yyyy:MM:dd HH:mm:ss"; no local
// time: 0xACA01.
std::uint32_t ExifDateTimeNow(std::string* text);

// Makes the thumbnail JPEG (largest side 160 pixels) of the JPEG at source into
// the file thumbnail; 0 or an error code. Supplied by the conversion step.
using ExifThumbnailMaker =
    std::function<std::uint32_t(const foundation::WString& source, const foundation::WString& thumbnail)>;

// The whole JPEG-to-Exif-JPEG step: joins the tables of input into a copy in
// tempFolder ("Ysq_tmpMG0.JPG"), has makeThumbnail scale that copy
// ("Ysq_tmpTH0.JPG"), turns it into the Exif thumbnail ("Ysq_tmpTH1.JPG"),
// fills the record from option and property, and writes output atomically.
// The temporary files are removed on every path; input is left as it is.
std::uint32_t XformJpegToExifJpeg(const foundation::WString& input, const foundation::WString& output,
                                  const foundation::WString& tempFolder, const ISM_OPTION_INFO* option,
                                  const SM_ImageProperty_Struct& property, const ExifThumbnailMaker& makeThumbnail);
// The same step with the thumbnail JPEG already made (at thumbnail): it becomes
// the Exif thumbnail ("Ysq_tmpTH1.JPG" in tempFolder), and the tables are joined
// and the Exif segment written in one pass from input to output, which come out
// as XformJpegToExifJpeg writes them. The temporary file is removed on every
// path; input and thumbnail are left as they are.
std::uint32_t XformJpegToExifJpegWithThumbnail(const foundation::WString& input, const foundation::WString& output,
                                               const foundation::WString& tempFolder, const ISM_OPTION_INFO* option,
                                               const SM_ImageProperty_Struct& property,
                                               const foundation::WString& thumbnail);

}  // namespace quenby
