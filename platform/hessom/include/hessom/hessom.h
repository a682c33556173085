// The PDF, OCR and correction engine's C call set. Every function forwards to
// the installed hessom::Engine (engine.h); the real engine is the default.
//
// Results: 0 or more is success; a negative result is one of the HESSOM_E_*
// codes below. Direction values (HessomD_spdetect, HessomF_spcorrect) are
// counter-clockwise degrees (0, 90, 180, 270); angles are radians.
#pragma once

#include <cstddef>
#include <cstdint>

// Pixel types of the engine image.
enum : std::int32_t {
    PATIMG_TYPE_BW = 33,      // 1 bit per pixel, a set bit is black
    PATIMG_TYPE_GRAY = 8,     // 8 bits per pixel
    PATIMG_TYPE_COLOR = 136,  // 24 bits per pixel, stored blue, green, red
};

// The engine image: one page in memory. The layout is fixed (48 bytes,
// little-endian), because the record crosses the engine boundary by offset.
struct PATIMG {
    unsigned char* buffer;       // pixel rows, top to bottom; null when none
    std::uint32_t bytesPerLine;  //
    std::int32_t width;          // pixels
    std::int32_t height;         // lines
    std::int32_t xResolution;    // whole dots per inch
    std::int32_t yResolution;    //
    std::int32_t type;           // PATIMG_TYPE_*
    std::uint32_t reserved32;    // zero when the module fills the record
    std::uint32_t unused;        // not used by the module
    std::uint64_t reserved64;    // zero when the module fills the record
};

static_assert(sizeof(PATIMG) == 48);
static_assert(offsetof(PATIMG, buffer) == 0);
static_assert(offsetof(PATIMG, bytesPerLine) == 8);
static_assert(offsetof(PATIMG, width) == 12);
static_assert(offsetof(PATIMG, height) == 16);
static_assert(offsetof(PATIMG, xResolution) == 20);
static_assert(offsetof(PATIMG, yResolution) == 24);
static_assert(offsetof(PATIMG, type) == 28);
static_assert(offsetof(PATIMG, reserved32) == 32);
static_assert(offsetof(PATIMG, unused) == 36);
static_assert(offsetof(PATIMG, reserved64) == 40);

// A part of an engine image, in pixels (right and bottom exclusive).
struct PATIMG_RECT {
    std::int32_t left;
    std::int32_t top;
    std::int32_t right;
    std::int32_t bottom;
};

// Colour kind of a thumbnail handed to HessomC_PDFthumbnail: 1 colour, 0 other.
using HESSOMPDFTHUM_IMGTYPE = std::int32_t;

// Result codes.
enum : int {
    HESSOM_OK = 0,
    HESSOM_E_ARGUMENT = -1001,     // bad argument or call order
    HESSOM_E_MEMORY = -1002,       // out of memory or over the size cap
    HESSOM_E_MALFORMED = -1003,    // input malformed
    HESSOM_E_MISSING = -1004,      // input missing
    HESSOM_E_NOT_WRITTEN = -1005,  // output not written
    HESSOM_E_RECOGNITION = -1006,  // recognition failed
    HESSOM_E_CORRECTION = -1007,   // detection or correction failed
    HESSOM_E_LANGUAGE = -1008,     // language data missing
};

// Option word of HessomC_exopen and HessomC_changeoption.
enum : std::uint32_t {
    HESSOM_OPT_SEARCHABLE = 0x1,  // invisible text layer
    HESSOM_OPT_SKEW = 0x2,        // straighten skew while adding a page
    HESSOM_OPT_DIRECTION = 0x4,   // turn the page upright while adding it
    HESSOM_OPT_ROTATE_MASK = 0x700,
    HESSOM_OPT_ROTATE_0 = 0x100,
    HESSOM_OPT_ROTATE_270 = 0x300,
    HESSOM_OPT_ROTATE_180 = 0x500,
    HESSOM_OPT_ROTATE_90 = 0x700,
};

// Sub-mode records of HessomC_submodeset. Each record starts with a 64-bit
// header: u16 version 1, u16 record size in bytes, u32 layout.
enum : int {
    HESSOM_SUBMODE_WRAP = 0,         // the one-line wrap (accepted, ignored)
    HESSOM_SUBMODE_DOCINFO = 150,    // HessomDocInfoRecord
    HESSOM_SUBMODE_OCROUTPUT = 151,  // HessomOcrOutputRecord
};

struct HessomDocInfoRecord {
    std::uint64_t header;  // 0x1100180001
    const char* creator;   // UTF-8, zero-terminated, may be null
    const char* producer;  //
};
static_assert(sizeof(HessomDocInfoRecord) == 24);
inline constexpr std::uint64_t kHessomDocInfoHeader = 0x1100180001ull;

struct HessomOcrOutputRecord {
    std::uint32_t header;  // 0x100001
    std::uint32_t zero;
    const char* path;  // UTF-8 output document
};
static_assert(sizeof(HessomOcrOutputRecord) == 16);
inline constexpr std::uint32_t kHessomOcrOutputHeader = 0x100001u;

#define HESSOM_API extern "C"

// Compression kind (0 normal, 2 high) and OCR language (mode and sub) of the
// documents opened next.
HESSOM_API int HessomC_exmodeset(int kind, std::uint32_t mode, std::uint32_t sub);
// Opens a document at path with the option word. A null path only sets the
// options (for correction, or for an output named by sub-mode 151). The fourth
// value is accepted and ignored.
HESSOM_API int HessomC_exopen(const char* path, std::uint32_t options, std::uint32_t fourth);
// Completes the open document (nothing open: success). out may be null.
HESSOM_API int HessomC_exclose(unsigned long* out);
// Adds a JPEG file as the next page. Another image file (TIFF, PNG) of 8-bit
// grey or colour rows with a known resolution is encoded row by row, as the
// engine image of its pixels would be; with pixel work (text, skew,
// orientation) in the option word it is refused (HESSOM_E_ARGUMENT).
HESSOM_API int HessomC_addimage(const char* jpegPath);
// Adds an engine image as the next page; rect must be null.
HESSOM_API int HessomC_spmake(const PATIMG* image, const PATIMG_RECT* rect);
HESSOM_API int HessomC_submodeset(int kind, const void* record);
// The dictionary folder; its "tessdata/" holds language data.
HESSOM_API int HessomC_changepath(const char* folder);
// The option word for the next page.
HESSOM_API int HessomC_changeoption(std::uint32_t options);
// A JPEG thumbnail for page 1 of the open document; the last value is ignored.
HESSOM_API int HessomC_PDFthumbnail(const std::uint8_t* jpeg, std::uint32_t size, std::uint32_t width,
                                    std::uint32_t height, HESSOMPDFTHUM_IMGTYPE type, int last);
// Accepted and ignored.
HESSOM_API int HessomC_setHESSOMTYPE(int value);
// Passwords (UTF-8; null or empty = not set) of the documents completed next.
HESSOM_API int HessomC_PDFpassword(const char* user, const char* owner);
// Decodes a JPEG file: mode 0 the pixels (type 136 as blue, green, red, or 8),
// mode 1 only size, resolution and type (no buffer).
HESSOM_API int HessomF_spJPEGdecode(const char* path, unsigned long mode, PATIMG* out);
// Turns src by direction (counter-clockwise degrees) and straightens it by
// angle into dst, whose pixels the engine allocates.
HESSOM_API int HessomF_spcorrect(const PATIMG* src, PATIMG* dst, int direction, double angle);
// Frees pixels the engine handed out (once); other buffers are left alone.
HESSOM_API int HessomF_spfreeimage(PATIMG* image);
// Detects the correction direction and the skew angle; either output may be null.
HESSOM_API int HessomD_spdetect(const PATIMG* image, int* direction, double* angle);

// Pages made ready on several threads at once and added in page order.
struct HessomPreparedPage;
// Does a page's work that needs no document (correction, recognition,
// encoding) under the option word given: an engine image, or else the JPEG
// file at jpegPath as addimage takes it. Safe to call from several threads at
// once. The image and file stay as they are until the page is committed or
// discarded.
HESSOM_API int HessomC_spprepare(const PATIMG* image, const char* jpegPath, std::uint32_t options,
                                 HessomPreparedPage** out);
// Adds a prepared page to the open document as the next page, and frees it.
HESSOM_API int HessomC_spcommit(HessomPreparedPage* page);
// Frees a prepared page that will not be added (null: nothing).
HESSOM_API void HessomC_spdiscard(HessomPreparedPage* page);
