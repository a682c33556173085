/*
 * Turns scanned pages into a PDF, or into OCR output, by driving the Hessom engine, whose results
 * are translated into the module's own error codes. A PDF run starts with Initialize and
 * PreparePDFXform, which clones both settings records and opens the document. Pages then go in
 * through the Exec calls at once, or are prepared first and added later by CommitXfer, and
 * FinishPDFXform closes the document. The engine calls carry no document handle, so the order of
 * calls matters. The clones and createdOutput_ carry state between the steps. Separate entry
 * points decode, straighten and orient images in memory, and the OCR calls follow the same
 * prepare, transfer and finish order.
 */
#include "pdf_xform.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "catch_code.h"
#include "debug_log.h"
#include "encrypt_password.h"
#include "format_codes.h"
#include "hessom/engine.h"
#include "orb_ids.h"
#include "quenby/svm_check.h"
#include "save_module_core.h"

namespace quenby {

namespace {

constexpr std::uint32_t kCreatorCapacity = 64;
constexpr std::size_t kInfoTextBytes = 63;  // the engine's 64-byte fields keep a terminator
// One value serves both the OCR open and PrepareXferPatImgDataOCR, so a change here reaches both.
constexpr std::uint32_t kOcrOpenOptions = 97;
constexpr std::uint32_t kFourthValue = 4;
// Both words have 0x80001 in their low 32 bits, and the second also has 5 in the upper half. They
// are handed over by address, so the 64-bit type must stay.
constexpr std::uint64_t kWrapBefore = 0x80001;
constexpr std::uint64_t kWrapAfter = 0x500080001;
// SetThumbnail accepts at most one byte less than this, 4294967295, which is the largest size its
// 32-bit length argument can carry.
constexpr std::uint64_t kMaxThumbnailFile = std::uint64_t{4} << 30;
constexpr std::uint16_t kResizeThumbnail = 4555;
constexpr std::uint32_t kFormatRaw = 4333;
constexpr std::uint32_t kFormatLarge = 4330;
constexpr std::uint16_t kCompressionNormal = 4480;
constexpr std::uint16_t kCompressionHigh = 4481;

struct LanguageRow {
    std::uint32_t code, mode, sub;
};
// The engine needs the pair, as mode alone is not unique: 4408, 4409, 4419 and 4425 share mode 8
// and differ in sub. Codes 4411 and 4421 have no row, so GetOCRSetting refuses them.
constexpr LanguageRow kLanguages[] = {
    {4401, 4, 0},  {4402, 4, 256},  {4403, 16, 1},      {4404, 32, 0},    {4405, 2048, 0},
    {4406, 64, 0}, {4407, 4096, 0}, {4408, 8, 0},       {4409, 8, 4},     {4410, 32, 1},
    {4412, 16, 0}, {4413, 3, 0},    {4414, 1048576, 0}, {4415, 128, 0},   {4416, 16384, 0},
    {4417, 64, 1}, {4418, 256, 0},  {4419, 8, 3},       {4420, 32768, 0}, {4422, 8192, 5},
    {4423, 2, 0},  {4424, 128, 1},  {4425, 8, 2},       {4426, 16, 2},    {4427, 32, 2},
};

// Null and empty text both come out as an empty string, so a caller that must tell them apart has
// to test the pointer itself.
std::string Utf8(const foundation::WString* s) { return s != nullptr ? s->toUtf8() : std::string(); }
std::string Utf8(const ICMSTR_CLASS* s) { return s != nullptr ? Utf8(s->ComGetWString()) : std::string(); }

// The same searchable and orientation limits as the engine's.
bool WithinTextLimits(const PATIMG* p) {
    // A null image counts as within the limits, because the document is opened before a page is
    // known. The bounds are inclusive: 600 dpi and 10200 pixels pass, 601 or 10201 do not.
    return p == nullptr || (p->xResolution >= 75 && p->xResolution <= 600 && p->yResolution >= 75 &&
                            p->yResolution <= 600 && p->width <= 10200 && p->height <= 10200);
}
bool WithinTextLimits(const SM_ImageProperty_Struct& p) {
    return p.xResolution >= 75 && p.xResolution <= 600 && p.yResolution >= 75 && p.yResolution <= 600 &&
           p.width < 10201 && p.height < 10201;
}

// The tag of a page turned a quarter clockwise to stand upright.
std::uint32_t ShiftTag(std::uint16_t tag, std::uint16_t* shifted) {
    // The turn is already in the pixels, so the remaining display rotation drops by one step and
    // wraps at the bottom: 4751 becomes 4750, and 4750 becomes 4753. Another tag leaves shifted
    // unwritten.
    switch (tag) {
        case 4750:
            *shifted = 4753;
            return 0;
        case 4751:
            *shifted = 4750;
            return 0;
        case 4752:
            *shifted = 4751;
            return 0;
        case 4753:
            *shifted = 4752;
            return 0;
        default:
            return SVM_ERR_ARGUMENT;
    }
}

// explicit_bzero is used because the compiler may drop a plain memset on a buffer that is about to
// be discarded. It must come before clear, after which size is zero.
void Wipe(std::string& s) {
    if (!s.empty()) explicit_bzero(s.data(), s.size());
    s.clear();
}

// Returns the password as UTF-8, or an empty string when none is set. The caller owns that copy
// and must wipe it, as CallPDFpassword does.
std::string PasswordText(IEncryptPassword* holder) {
    if (holder == nullptr || holder->IsSetPassword() == 0) return {};
    foundation::WString text;
    holder->GetPassword(&text);
    // The conversion has to come first, since the UTF-16 units are zeroed in place just below.
    std::string utf8 = text.toUtf8();
    std::u16string& units = text.units();
    if (!units.empty()) explicit_bzero(units.data(), units.size() * sizeof(char16_t));
    return utf8;
}

void LogEngineLine(const std::string& line) {
    // The engine's line is passed as an argument and not as the format, so percent signs inside it
    // are printed as they are.
    const foundation::WString format = foundation::WString::fromUtf8Lossless("Hessom: %s");
    DebugLogMessageOut(&format, line.c_str());
}

}  // namespace

// Looks up the engine's mode pair for a language code. The outputs are written only when a row
// matches, so they keep their old values on failure.
std::uint32_t GetOCRSetting(std::uint32_t language, std::uint32_t* mode, std::uint32_t* sub) {
    if (mode == nullptr || sub == nullptr) return SVM_ERR_ARGUMENT;
    for (const LanguageRow& r : kLanguages) {
        if (r.code == language) {
            *mode = r.mode;
            *sub = r.sub;
            return 0;
        }
    }
    return SVM_ERR_ARGUMENT;
}

std::uint32_t TranslateHessomErrorCode(int result) {
    // Positive results count as success too; only negative ones are looked up.
    if (result >= 0) return 0;
    switch (result) {
        case HESSOM_E_LANGUAGE:
        case HESSOM_E_MISSING:
            return 0xAC90B;
        case HESSOM_E_MEMORY:
            return SVM_ERR_NO_MEMORY;
        default:
            return 0xAF200;
    }
}

// Fills in the sample layout for an image type, for example 3 samples of 8 bits for colour. An
// unknown type returns false and leaves the record as it was.
bool StorePatImgSamples(std::int32_t type, SM_ImageProperty_Struct* property) {
    switch (type) {
        case PATIMG_TYPE_COLOR:
            property->bitsPerSample = 8;
            property->samplesPerPixel = 3;
            return true;
        case PATIMG_TYPE_GRAY:
            property->bitsPerSample = 8;
            property->samplesPerPixel = 1;
            return true;
        case PATIMG_TYPE_BW:
            property->bitsPerSample = 1;
            property->samplesPerPixel = 1;
            return true;
        default:
            return false;
    }
}

// Differs from TranslateHessomErrorCode in the last cases: 0xAF200 is kept for malformed input and
// bad arguments, and other failures become 0xAF500.
std::uint32_t TranslateHessomErrorCodeOCR(int result) {
    if (result >= 0) return 0;
    switch (result) {
        case HESSOM_E_LANGUAGE:
        case HESSOM_E_MISSING:
            return 0xAC90B;
        case HESSOM_E_MEMORY:
            return SVM_ERR_NO_MEMORY;
        case HESSOM_E_MALFORMED:
        case HESSOM_E_ARGUMENT:
            return 0xAF200;
        default:
            return 0xAF500;
    }
}

PDFXform::PDFXform() = default;
// Releases the clones only; the engine's document is closed by the Finish calls.
PDFXform::~PDFXform() { DeleteClones(); }

// Resets both pointers after the release, so repeated calls, such as one from Initialize and one
// from the destructor, do nothing more.
void PDFXform::DeleteClones() {
    if (image_ != nullptr) DELETE_SM_IMAGE_INFO(&image_);
    if (xform_ != nullptr) DELETE_SM_XFORM_INFO(&xform_);
    image_ = nullptr;
    xform_ = nullptr;
}

// Replaces the held clones with copies of the given records. The old clones go first, so the
// arguments must not point at them. If the second copy fails the first stays, and the Prepare
// methods that call this then run DeleteClones.
std::uint32_t PDFXform::CloneRecords(const ISM_XFORM_INFO* xform, const ISM_IMAGE_INFO* image) {
    DeleteClones();
    if (xform != nullptr && NEW_SM_XFORM_INFO_CLONE(&xform_, xform) != 0) return SVM_ERR_NO_MEMORY;
    if (image != nullptr && NEW_SM_IMAGE_INFO_CLONE(&image_, image) != 0) return SVM_ERR_NO_MEMORY;
    return 0;
}

// ---- Engine wrappers ---------------------------------------------------------------------

std::uint32_t PDFXform::Callexmodeset(int kind, std::uint32_t mode, std::uint32_t sub) {
    // The plain and OCR wrappers make the same engine call and differ only in which translation
    // table turns a failure into a code.
    return TranslateHessomErrorCode(HessomC_exmodeset(kind, mode, sub));
}
std::uint32_t PDFXform::CallexmodesetOCR(int kind, std::uint32_t mode, std::uint32_t sub) {
    return TranslateHessomErrorCodeOCR(HessomC_exmodeset(kind, mode, sub));
}
std::uint32_t PDFXform::Callexopen(const foundation::WString* path, std::uint32_t options, std::uint32_t fourth) {
    const std::string p = Utf8(path);
    // A null path reaches the engine as null and not as an empty string; OpenHessomModule uses
    // this when the record has no output path.
    return TranslateHessomErrorCode(HessomC_exopen(path != nullptr ? p.c_str() : nullptr, options, fourth));
}
std::uint32_t PDFXform::CallexopenOCR(const foundation::WString* path, std::uint32_t options, std::uint32_t fourth) {
    const std::string p = Utf8(path);
    return TranslateHessomErrorCodeOCR(HessomC_exopen(path != nullptr ? p.c_str() : nullptr, options, fourth));
}
std::uint32_t PDFXform::Callexclose(unsigned long* out) { return TranslateHessomErrorCode(HessomC_exclose(out)); }
std::uint32_t PDFXform::CallexcloseOCR(unsigned long* out) { return TranslateHessomErrorCodeOCR(HessomC_exclose(out)); }
std::uint32_t PDFXform::Calladdimage(const foundation::WString* jpegPath) {
    // Here a null path becomes an empty string, unlike in Callexopen. The temporary string lives
    // until the engine call returns.
    return TranslateHessomErrorCode(HessomC_addimage(Utf8(jpegPath).c_str()));
}
std::uint32_t PDFXform::CalladdimageOCR(const foundation::WString* jpegPath) {
    return TranslateHessomErrorCodeOCR(HessomC_addimage(Utf8(jpegPath).c_str()));
}
std::uint32_t PDFXform::Callspmake(const PATIMG* image, const PATIMG_RECT* rect) {
    return TranslateHessomErrorCode(HessomC_spmake(image, rect));
}
std::uint32_t PDFXform::CallspmakeOCR(const PATIMG* image, const PATIMG_RECT* rect) {
    return TranslateHessomErrorCodeOCR(HessomC_spmake(image, rect));
}
std::uint32_t PDFXform::Callsubmodeset(int kind, const void* record) {
    return TranslateHessomErrorCode(HessomC_submodeset(kind, record));
}
std::uint32_t PDFXform::CallsubmodesetOCR(int kind, const void* record) {
    return TranslateHessomErrorCodeOCR(HessomC_submodeset(kind, record));
}

namespace {
// Makes the folder end in exactly the slash the engine path needs: "data/dict" becomes
// "data/dict/". A null or empty folder becomes "/", which is why Initialize skips the call when
// the length is zero.
std::string FolderWithSlash(const ICMSTR_CLASS* folder) {
    std::string f = Utf8(folder);
    if (f.empty() || f.back() != '/') f += '/';
    return f;
}
}  // namespace

std::uint32_t PDFXform::Callchangepath(const ICMSTR_CLASS* folder) {
    return TranslateHessomErrorCode(HessomC_changepath(FolderWithSlash(folder).c_str()));
}
std::uint32_t PDFXform::CallchangepathOCR(const ICMSTR_CLASS* folder) {
    return TranslateHessomErrorCodeOCR(HessomC_changepath(FolderWithSlash(folder).c_str()));
}
std::uint32_t PDFXform::Callchangeoption(std::uint32_t options) {
    return TranslateHessomErrorCode(HessomC_changeoption(options));
}
std::uint32_t PDFXform::CallPDFthumbnail(std::uint8_t* jpeg, std::uint32_t size, std::uint32_t width,
                                         std::uint32_t height, HESSOMPDFTHUM_IMGTYPE type) {
    return TranslateHessomErrorCode(HessomC_PDFthumbnail(jpeg, size, width, height, type, 1));
}
std::uint32_t PDFXform::CallspJPEGdecode(const foundation::WString* path, unsigned long mode, PATIMG* out) {
    return TranslateHessomErrorCode(HessomF_spJPEGdecode(Utf8(path).c_str(), mode, out));
}
std::uint32_t PDFXform::Callspdetect(const PATIMG* image, int* direction, double* angle) {
    return TranslateHessomErrorCode(HessomD_spdetect(image, direction, angle));
}
std::uint32_t PDFXform::Callspcorrect(const PATIMG* src, PATIMG* dst, int direction, double angle) {
    return TranslateHessomErrorCode(HessomF_spcorrect(src, dst, direction, angle));
}
std::uint32_t PDFXform::Callspfreeimage(PATIMG* image) {
    // The engine's free gives no result, so this reports success in every case.
    HessomF_spfreeimage(image);
    return 0;
}
std::uint32_t PDFXform::CallsetHESSOMTYPE(int value) { return TranslateHessomErrorCode(HessomC_setHESSOMTYPE(value)); }

// Hands both passwords to the engine, with an empty string for one that is not set. The two
// integers are ignored.
std::uint32_t PDFXform::CallPDFpassword(int, int, const ISM_XFORM_INFO* xform) {
    if (xform == nullptr) return SVM_ERR_ARGUMENT;
    std::string user = PasswordText(xform->GetUserPassword());
    std::string owner = PasswordText(xform->GetOwnerPassword());
    // The result is held back so that both copies are wiped before returning, whether the engine
    // accepted them or not.
    const int result = HessomC_PDFpassword(user.c_str(), owner.c_str());
    Wipe(user);
    Wipe(owner);
    return TranslateHessomErrorCode(result);
}

// The engine functions are called directly, so there is nothing to load or free and both calls
// succeed.
std::uint32_t PDFXform::LoadHessomModule() { return 0; }
std::uint32_t PDFXform::FreeHessomModule() { return 0; }

// ---- Operations -----------------------------------------------------------------------------

std::uint32_t PDFXform::Initialize(const ICMSTR_CLASS* dictionaryFolder, signed char ocr) {
    // The log sink is installed before the first engine call, so messages from the path change can
    // already be logged.
    return CatchCode([&] {
        SVM_CHECK(LoadHessomModule());
        hessom::SetDebugSink(LogEngineLine);
        unsigned int length = 0;
        if (dictionaryFolder != nullptr && dictionaryFolder->ComWStrlen(&length) == 0 && length > 0) {
            // The ocr flag only selects the error table; the engine gets the same folder either
            // way.
            SVM_CHECK(ocr ? CallchangepathOCR(dictionaryFolder) : Callchangepath(dictionaryFolder));
        }
        // Reached only when the folder was accepted or none was given. Clones from an earlier run
        // are dropped, so a transfer needs a new Prepare call first.
        closed_ = 0;
        DeleteClones();
    });
}

std::uint32_t PDFXform::Close() { return closed_ ? 0 : FreeHessomModule(); }

// Builds the engine's option word from the settings, the page and its tag. Outside the text limits
// the searchable and direction requests are dropped without an error, while skew is kept. The
// output is written only on success.
std::uint32_t PDFXform::GetOption(std::uint32_t* out, const ISM_XFORM_INFO* xform, int pageIndex,
                                  std::uint16_t rotationTag, const PATIMG* image) {
    if (out == nullptr || xform == nullptr) return SVM_ERR_ARGUMENT;
    std::uint32_t options = 0;
    const bool limits = WithinTextLimits(image);
    if (xform->GetSearchablePDF() == ids::value::kOn && limits) options |= HESSOM_OPT_SEARCHABLE;
    if (xform->GetAdjustSkew() == ids::value::kOn) options |= HESSOM_OPT_SKEW;
    if (xform->GetAdjustDocumentDirection() == ids::value::kOn && limits) options |= HESSOM_OPT_DIRECTION;
    if (xform->GetImageRotationByPDFTag() == ids::value::kOn) {
        // A negative index means the document as a whole, as OpenHessomModule passes -1. The tag
        // is not looked at there, so kRotationNone is accepted.
        if (pageIndex < 0) {
            options |= HESSOM_OPT_ROTATE_90;
        } else {
            // With a real page the tag must be one of the four: 4752 on page 0 gives the half
            // turn. An unknown tag fails only while rotation by tag is switched on.
            switch (rotationTag) {
                case 4750:
                    options |= HESSOM_OPT_ROTATE_0;
                    break;
                case 4751:
                    options |= HESSOM_OPT_ROTATE_90;
                    break;
                case 4752:
                    options |= HESSOM_OPT_ROTATE_180;
                    break;
                case 4753:
                    options |= HESSOM_OPT_ROTATE_270;
                    break;
                default:
                    return SVM_ERR_ARGUMENT;
            }
        }
    }
    *out = options;
    return 0;
}

// Writes a fixed prefix followed by three digits for passwords, searchable text and compression.
// Both passwords, searchable text and high compression give 312.
std::uint32_t PDFXform::GetCreatorString(ICMSTR_CLASS* out, const ISM_XFORM_INFO* xform) {
    if (out == nullptr || xform == nullptr) return SVM_ERR_ARGUMENT;
    // The password digit counts the passwords that are applied.
    int passwords = 0;
    if (xform->GetPDFPassword() == static_cast<std::int16_t>(ids::value::kOn)) {
        // The owner password weighs 2 so that the digit also tells which one is set: 1 is user
        // alone, 2 is owner alone, 3 is both.
        passwords = (xform->IsSetUserPassword() ? 1 : 0) + (xform->IsSetOwnerPassword() ? 2 : 0);
    }
    const int searchable = xform->GetSearchablePDF() == static_cast<std::int16_t>(ids::value::kOn) ? 1 : 0;
    const int compression = xform->GetPDFCompression() == static_cast<std::int16_t>(kCompressionHigh) ? 2 : 1;
    // The buffer has to exist before it is formatted into. The finished text is 12 characters
    // long, well under the capacity.
    SVM_CHECK(out->ComAllocWString(kCreatorCapacity));
    SVM_CHECK(out->ComSprintf("Vessa SC1%d%d%d", passwords, searchable, compression));
    return 0;
}

// Sets the mode, opens the document, then applies the password and the document information. Both
// Prepare methods for images use it with their clones, so changes they made to the settings count
// here.
std::uint32_t PDFXform::OpenHessomModule(const ISM_XFORM_INFO* xform, const ISM_IMAGE_INFO* image) {
    return CatchCode([&] {
        if (xform == nullptr || image == nullptr) SVM_CHECK(SVM_ERR_BUSY);
        std::uint32_t mode = 0, sub = 0;
        SVM_CHECK(GetOCRSetting(xform->GetOCRLanguage(), &mode, &sub));
        SVM_CHECK(Callexmodeset(xform->GetPDFCompression() == static_cast<std::int16_t>(kCompressionNormal) ? 0 : 2,
                                mode, sub));
        std::uint32_t options = 0;
        // No page is known yet, so the options are built without an image and the text limits drop
        // nothing. PageOptions sets the word again for each page sent directly.
        SVM_CHECK(GetOption(&options, xform, -1, kRotationNone, nullptr));
        // Checked before the document opens, so that a refusal leaves nothing open.
        const bool password = xform->GetPDFPassword() == static_cast<std::int16_t>(ids::value::kOn);
        if (password && xform->GetOwnerPassword() == nullptr) SVM_CHECK(SVM_ERR_NO_RECORD);
        const foundation::WString* out = image->GetOutFilePath();
        // An empty output path is passed as null, the same as a missing one.
        SVM_CHECK(Callexopen(out != nullptr && !out->empty() ? out : nullptr, options, kFourthValue));
        // From here on a failure closes the document again (it has no page).
        const std::uint32_t rest = CatchCode([&] {
            if (password) SVM_CHECK(CallPDFpassword(2, 0, xform));
            const SM_ImageProperty_Struct* property = image->RefImageProperty();
            // A page size outside the print range ends this block early but successfully: the
            // document stays open, without creator and producer text.
            if (property->width < xform->GetMinPDFPrintWidth() || property->width > xform->GetMaxPDFPrintWidth() ||
                property->height < xform->GetMinPDFPrintLength() || property->height > xform->GetMaxPDFPrintLength()) {
                return;
            }
            ICMSTR_CLASS* creator = nullptr;
            if (NEW_CMSTR_CLASS(&creator) != 0) SVM_CHECK(0xA982F);
            const std::uint32_t made = GetCreatorString(creator, xform);
            std::string creatorText = Utf8(creator);
            DELETE_CMSTR_CLASS(&creator);
            SVM_CHECK(made);
            std::string producer = Utf8(xform->GetProducer());
            producer.resize(foundation::utf8::cutLength(producer, kInfoTextBytes));
            creatorText.resize(foundation::utf8::cutLength(creatorText, kInfoTextBytes));
            // The record holds bare pointers into both strings, so they are cut to length first
            // and must live until the engine call returns.
            const HessomDocInfoRecord record{kHessomDocInfoHeader, creatorText.c_str(), producer.c_str()};
            SVM_CHECK(Callsubmodeset(HESSOM_SUBMODE_DOCINFO, &record));
        });
        if (rest != 0) {
            unsigned long ignored = 0;
            // The result of this close is dropped so that the caller sees the error that caused
            // it.
            Callexclose(&ignored);
            SVM_CHECK(rest);
        }
    });
}

// Starts a PDF run: clones the settings, checks the formats, creates the output file where needed
// and opens the document. On failure the clones and a file made here are removed again.
std::uint32_t PDFXform::PreparePDFXform(const ISM_XFORM_INFO* xform, const ISM_IMAGE_INFO* image) {
    bool created = false;
    std::string output;
    const std::uint32_t result = CatchCode([&] {
        if (xform == nullptr || image == nullptr) SVM_CHECK(SVM_ERR_BUSY);
        // From here on the clones are used, so the adjustments below do not touch the caller's
        // records.
        SVM_CHECK(CloneRecords(xform, image));
        const std::uint32_t in = xform_->GetXformInputType();
        const std::uint32_t outType = xform_->GetXformOutputType();
        if ((in != kFormatJpeg && in != kFormatTiff && in != kFormatLarge && in != kFormatRaw) ||
            (outType != kFormatSinglePdf && outType != kFormatMultiPdf)) {
            SVM_CHECK(SVM_ERR_MODE);
        }
        // One oversized page setting changes the whole document, and must do so before
        // OpenHessomModule reads the values. A width of 10201 pixels, for example, turns
        // searchable text off and selects normal compression.
        if (!WithinTextLimits(*image_->RefImageProperty())) {
            xform_->SetPDFCompression(static_cast<std::int16_t>(kCompressionNormal));
            xform_->SetSearchablePDF(static_cast<std::int16_t>(ids::value::kOff));
        }
        // The scan engine waits for a multi-page document's file to exist; the
        // finished document is renamed over it.
        output = Utf8(image_->GetOutFilePath());
        if (outType == kFormatMultiPdf && !output.empty()) {
            // O_EXCL makes the open succeed only when the file is new. An existing file is
            // therefore left alone, does not count as an error, and is not marked for removal
            // later.
            const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            if (fd >= 0) {
                created = true;
                ::close(fd);
            } else if (errno != EEXIST) {
                SVM_CHECK(0xAF200);
            }
        }
        SVM_CHECK(OpenHessomModule(xform_, image_));
    });
    if (result != 0) {
        DeleteClones();
        // output is a local copy of the path, so it still holds after the clones are gone.
        if (created) ::unlink(output.c_str());
    } else if (created) {
        // Remembered for FinishPDFXform, which removes the file if it is still empty after the
        // close.
        createdOutput_ = output;
    }
    return result;
}

// Works out the option word for one page without sending it to the engine, so PageOptions and the
// Prepare calls can share it. Failed checks leave through SVM_CHECK, and the callers run it inside
// CatchCode.
std::uint32_t PDFXform::PageOptionWord(const PATIMG* before, bool turned, std::uint32_t pageIndex, std::uint16_t tag,
                                       std::uint32_t* options) {
    const bool byTag = xform_->GetImageRotationByPDFTag() == ids::value::kOn;
    std::uint16_t shown = tag;
    // A landscape page tagged 4750 is stored turned, so its tag becomes 4753 and the page gets the
    // 270 option, which shows it as landscape again.
    if (turned && byTag) SVM_CHECK(ShiftTag(tag, &shown));
    *options = 0;
    SVM_CHECK(GetOption(options, xform_, static_cast<int>(pageIndex), shown, before));
    // Without tags, a turned page still has its turn undone for display.
    if (turned && !byTag) *options |= HESSOM_OPT_ROTATE_270;
    return 0;
}

// Sends the page's options to the engine; the direct transfers call it before they add the page.
std::uint32_t PDFXform::PageOptions(const PATIMG* before, bool turned, std::uint32_t pageIndex, std::uint16_t tag) {
    std::uint32_t options = 0;
    SVM_CHECK(PageOptionWord(before, turned, pageIndex, tag, &options));
    return Callchangeoption(options);
}

// Adds one image from memory, stored upright. A landscape page is first turned into a separate
// portrait copy, and the caller's image is not freed.
std::uint32_t PDFXform::ExecXferPatImgData(const PATIMG* page, std::uint32_t pageIndex, std::uint16_t rotationTag) {
    // Declared outside the checked block so that the copy is released on success and on failure
    // alike.
    PATIMG portrait{};
    const std::uint32_t result = CatchCode([&] {
        if (page == nullptr) SVM_CHECK(SVM_ERR_ARGUMENT);
        if (xform_ == nullptr) SVM_CHECK(SVM_ERR_BUSY);
        // A square page is not landscape and goes in unturned.
        const bool landscape = page->height < page->width;
        if (landscape) SVM_CHECK(Callspcorrect(page, &portrait, 270, 0.0));
        SVM_CHECK(PageOptions(page, landscape, pageIndex, rotationTag));
        // True for a black and white image of one row and at most 8 pixels. The test uses the page
        // as it came in, since a row 8 wide and 1 high is itself turned.
        const bool wrap = page->type == PATIMG_TYPE_BW && page->height == 1 && page->width < 9;
        if (wrap) SVM_CHECK(Callsubmodeset(HESSOM_SUBMODE_WRAP, &kWrapBefore));
        SVM_CHECK(Callspmake(landscape ? &portrait : page, nullptr));
        if (wrap) SVM_CHECK(Callsubmodeset(HESSOM_SUBMODE_WRAP, &kWrapAfter));
    });
    if (portrait.buffer != nullptr) Callspfreeimage(&portrait);
    return result;
}

// Adds a page that already lies in a file; fields supplies its size, resolution and type. The file
// is not decoded here and so cannot be turned, which is why a landscape page is refused.
std::uint32_t PDFXform::ExecXferRowsFile(const ICMSTR_CLASS* path, const PATIMG& fields, std::uint32_t pageIndex,
                                         std::uint16_t rotationTag) {
    return CatchCode([&] {
        if (path == nullptr || fields.height < fields.width) SVM_CHECK(SVM_ERR_ARGUMENT);
        if (xform_ == nullptr) SVM_CHECK(SVM_ERR_BUSY);
        SVM_CHECK(PageOptions(&fields, false, pageIndex, rotationTag));
        SVM_CHECK(Calladdimage(path->ComGetWString()));
    });
}

// Adds a JPEG page. A portrait or square file goes to the engine as it is, while a landscape one
// is decoded, turned and added as an image.
std::uint32_t PDFXform::ExecXferJpegData(const ICMSTR_CLASS* jpegPath, std::uint32_t pageIndex,
                                         std::uint16_t rotationTag) {
    PATIMG decoded{};
    PATIMG portrait{};
    const std::uint32_t result = CatchCode([&] {
        if (jpegPath == nullptr) SVM_CHECK(SVM_ERR_ARGUMENT);
        if (xform_ == nullptr) SVM_CHECK(SVM_ERR_BUSY);
        const foundation::WString* path = jpegPath->ComGetWString();
        // The header alone tells the size; only a landscape page is decoded.
        PATIMG header{};
        SVM_CHECK(CallspJPEGdecode(path, 1, &header));
        const bool landscape = header.height < header.width;
        if (!landscape) {
            SVM_CHECK(PageOptions(&header, false, pageIndex, rotationTag));
            SVM_CHECK(Calladdimage(path));
            return;
        }
        SVM_CHECK(CallspJPEGdecode(path, 0, &decoded));
        SVM_CHECK(Callspcorrect(&decoded, &portrait, 270, 0.0));
        SVM_CHECK(PageOptions(&decoded, true, pageIndex, rotationTag));
        // Released early so that the decoded page and its turned copy are not both held while the
        // page is made. The test after the block relies on a freed image having a null buffer.
        Callspfreeimage(&decoded);
        SVM_CHECK(Callspmake(&portrait, nullptr));
    });
    if (decoded.buffer != nullptr) Callspfreeimage(&decoded);
    if (portrait.buffer != nullptr) Callspfreeimage(&portrait);
    return result;
}

// Takes either an image or a file path, with the other null, and stores the engine's page in out.
// out->ocr must be set beforehand, because it selects the error table.
std::uint32_t PDFXform::Prepare(const PATIMG* image, const foundation::WString* jpegPath, std::uint32_t options,
                                PreparedXfer* out) {
    const std::string path = jpegPath != nullptr ? jpegPath->toUtf8() : std::string();
    const int r = HessomC_spprepare(image, jpegPath != nullptr ? path.c_str() : nullptr, options, &out->page);
    return out->ocr ? TranslateHessomErrorCodeOCR(r) : TranslateHessomErrorCode(r);
}

// Does the turning and option work of ExecXferPatImgData, but the options travel with the prepared
// page and the engine's current options stay unchanged. A turned copy may remain in out after a
// failure, so DiscardXfer is needed then too.
std::uint32_t PDFXform::PrepareXferPatImgData(const PATIMG* page, std::uint32_t pageIndex, std::uint16_t rotationTag,
                                              PreparedXfer* out) {
    return CatchCode([&] {
        if (page == nullptr || out == nullptr) SVM_CHECK(SVM_ERR_ARGUMENT);
        if (xform_ == nullptr) SVM_CHECK(SVM_ERR_BUSY);
        const bool landscape = page->height < page->width;
        if (landscape) SVM_CHECK(Callspcorrect(page, &out->portrait, 270, 0.0));
        std::uint32_t options = 0;
        SVM_CHECK(PageOptionWord(page, landscape, pageIndex, rotationTag, &options));
        // Only noted here; CommitXfer sends the two wrap words around the page itself.
        out->wrap = page->type == PATIMG_TYPE_BW && page->height == 1 && page->width < 9;
        SVM_CHECK(Prepare(landscape ? &out->portrait : page, nullptr, options, out));
    });
}

// The prepared counterpart of ExecXferJpegData. Images made for a landscape page belong to out
// until CommitXfer or DiscardXfer releases them.
std::uint32_t PDFXform::PrepareXferJpegData(const ICMSTR_CLASS* jpegPath, std::uint32_t pageIndex,
                                            std::uint16_t rotationTag, PreparedXfer* out) {
    return CatchCode([&] {
        if (jpegPath == nullptr || out == nullptr) SVM_CHECK(SVM_ERR_ARGUMENT);
        if (xform_ == nullptr) SVM_CHECK(SVM_ERR_BUSY);
        const foundation::WString* path = jpegPath->ComGetWString();
        PATIMG header{};
        SVM_CHECK(CallspJPEGdecode(path, 1, &header));
        std::uint32_t options = 0;
        if (header.height >= header.width) {
            SVM_CHECK(PageOptionWord(&header, false, pageIndex, rotationTag, &options));
            SVM_CHECK(Prepare(nullptr, path, options, out));
            return;
        }
        SVM_CHECK(CallspJPEGdecode(path, 0, &out->decoded));
        SVM_CHECK(Callspcorrect(&out->decoded, &out->portrait, 270, 0.0));
        SVM_CHECK(PageOptionWord(&out->decoded, true, pageIndex, rotationTag, &options));
        Callspfreeimage(&out->decoded);
        SVM_CHECK(Prepare(&out->portrait, nullptr, options, out));
    });
}

std::uint32_t PDFXform::PrepareXferPatImgDataOCR(const PATIMG* page, PreparedXfer* out) {
    if (page == nullptr || out == nullptr) return SVM_ERR_ARGUMENT;
    // Set before Prepare so that a failure there is already translated with the OCR table.
    out->ocr = true;
    return Prepare(page, nullptr, kOcrOpenOptions, out);
}

void PDFXform::FreeHeld(PreparedXfer* page) {
    if (page->decoded.buffer != nullptr) Callspfreeimage(&page->decoded);
    if (page->portrait.buffer != nullptr) Callspfreeimage(&page->portrait);
}

// Adds a prepared page to the open document and releases its images, whether or not that works. A
// record without a prepared page is refused before anything is released, so images it still holds
// need DiscardXfer.
std::uint32_t PDFXform::CommitXfer(PreparedXfer* page) {
    if (page == nullptr || page->page == nullptr) return SVM_ERR_ARGUMENT;
    const std::uint32_t result = CatchCode([&] {
        if (page->wrap) SVM_CHECK(Callsubmodeset(HESSOM_SUBMODE_WRAP, &kWrapBefore));
        // The pointer is cleared before the engine takes the page, so the discard below cannot
        // reach it a second time, even when the commit fails.
        const int r = HessomC_spcommit(std::exchange(page->page, nullptr));
        SVM_CHECK(page->ocr ? TranslateHessomErrorCodeOCR(r) : TranslateHessomErrorCode(r));
        if (page->wrap) SVM_CHECK(Callsubmodeset(HESSOM_SUBMODE_WRAP, &kWrapAfter));
    });
    // The pointer is still set only if the first wrap call failed, before the page was handed
    // over.
    if (page->page != nullptr) HessomC_spdiscard(std::exchange(page->page, nullptr));
    FreeHeld(page);
    return result;
}

// Drops a prepared page without adding it. The page pointer is cleared, so a later CommitXfer
// refuses the record.
void PDFXform::DiscardXfer(PreparedXfer* page) {
    if (page == nullptr) return;
    HessomC_spdiscard(std::exchange(page->page, nullptr));
    FreeHeld(page);
}

// Closes the document and returns the result of that close; tidying up the output file does not
// change it.
std::uint32_t PDFXform::FinishPDFXform() {
    unsigned long ignored = 0;
    const std::uint32_t result = Callexclose(&ignored);
    // The engine renames a whole document over the file made at the open; when
    // it wrote none (no page, or a failed write), the empty file goes too.
    if (!createdOutput_.empty()) {
        struct stat st {};
        // This has to follow the close, when the finished document would be in place. lstat does
        // not follow a symbolic link, and only an empty regular file is removed, so a written
        // document stays.
        if (::lstat(createdOutput_.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) {
            ::unlink(createdOutput_.c_str());
        }
        // Cleared so that a second finish does not touch the path again.
        createdOutput_.clear();
    }
    return result;
}

// Reads a finished JPEG thumbnail from disk and hands it to the engine with a size calculated from
// the page.
std::uint32_t PDFXform::SetThumbnail(const PATIMG* page, const ICMSTR_CLASS* jpegPath, signed char freePage) {
    std::vector<std::uint8_t> jpeg;
    const std::uint32_t result = CatchCode([&] {
        if (page == nullptr || jpegPath == nullptr) SVM_CHECK(SVM_ERR_BUSY);
        const std::string path = Utf8(jpegPath);
        std::error_code ec;
        const std::uintmax_t size = std::filesystem::file_size(path, ec);
        if (ec) SVM_CHECK(0xAF205);
        if (size > kMaxThumbnailFile - 1) SVM_CHECK(SVM_ERR_NO_MEMORY);
        std::ifstream f(path, std::ios::binary);
        jpeg.resize(static_cast<std::size_t>(size));
        if (!f || !f.read(reinterpret_cast<char*>(jpeg.data()), static_cast<std::streamsize>(size))) {
            SVM_CHECK(0xAF205);
        }
        std::uint32_t width = 0, height = 0;
        SVM_CHECK(CalcResizeRect(kResizeThumbnail, static_cast<std::uint32_t>(page->width),
                                 static_cast<std::uint32_t>(page->height), &width, &height));
        // Only the colour type is passed as 1; gray and black and white pages both pass 0.
        SVM_CHECK(CallPDFthumbnail(jpeg.data(), static_cast<std::uint32_t>(jpeg.size()), width, height,
                                   page->type == PATIMG_TYPE_COLOR ? 1 : 0));
        // Reached only on success, so after an error the caller still owns the page. When freePage
        // is set and the call succeeds, the caller must not use the image again.
        if (freePage) Callspfreeimage(const_cast<PATIMG*>(page));
    });
    return result;
}

// Prepares straightening from memory to memory; both formats must be kFormatMemory. After a
// failure the clones are gone, so ExecAdjustSkewAndWELK answers SVM_ERR_BUSY.
std::uint32_t PDFXform::PrepareAdjustSkewAndWELK(const ISM_XFORM_INFO* xform, const ISM_IMAGE_INFO* image) {
    const std::uint32_t result = CatchCode([&] {
        if (xform == nullptr || image == nullptr) SVM_CHECK(SVM_ERR_BUSY);
        SVM_CHECK(CloneRecords(xform, image));
        if (xform_->GetXformInputType() != kFormatMemory || xform_->GetXformOutputType() != kFormatMemory) {
            SVM_CHECK(SVM_ERR_MODE);
        }
        SVM_CHECK(OpenHessomModule(xform_, image_));
    });
    if (result != 0) DeleteClones();
    return result;
}

std::uint32_t PDFXform::ExecAdjustSkewAndWELK(const PATIMG* src, PATIMG* dst, signed char* corrected) {
    if (xform_ == nullptr) return SVM_ERR_BUSY;
    return AdjustSkewAndWELKCore(src, dst, xform_->GetAdjustSkew(), xform_->GetAdjustDocumentDirection(), corrected);
}

// Releases the result image only. A dst that was not filled, as when nothing needed correcting, is
// accepted if its buffer is null.
std::uint32_t PDFXform::FinishAdjustSkewAndWELK(PATIMG* dst) {
    if (dst != nullptr && dst->buffer != nullptr) Callspfreeimage(dst);
    return 0;
}

// Asks for orientation alone and reads no settings record, so it does not depend on the clones.
std::uint32_t PDFXform::ExecWELKforThumbnail(const PATIMG* src, PATIMG* dst, signed char* corrected) {
    return AdjustSkewAndWELKCore(src, dst, ids::value::kOff, ids::value::kOn, corrected);
}

// Detects skew and orientation as requested and writes a corrected copy to dst. dst holds an image
// only when corrected is 1; a page that needs nothing returns success with 0, and the caller goes
// on using src.
std::uint32_t PDFXform::AdjustSkewAndWELKCore(const PATIMG* src, PATIMG* dst, std::uint16_t skew,
                                              std::uint16_t direction, signed char* corrected) {
    return CatchCode([&] {
        if (src == nullptr || dst == nullptr || corrected == nullptr) SVM_CHECK(SVM_ERR_ARGUMENT);
        *corrected = 0;
        bool wantSkew = skew == ids::value::kOn;
        // Outside the orientation limits only the orientation request is dropped.
        bool wantDirection = direction == ids::value::kOn && WithinTextLimits(src);
        if (!wantSkew && !wantDirection) return;
        int detected = 0;
        double angle = 0.0;
        // A null pointer marks a value that is not wanted. The matching variable keeps its zero
        // and so counts as no correction in the test below.
        SVM_CHECK(Callspdetect(src, wantDirection ? &detected : nullptr, wantSkew ? &angle : nullptr));
        // Both conditions must hold to skip the work: a detected direction of 90 with an angle of
        // 0 is still corrected, and so is an angle exactly at the threshold.
        if (angle > -kSkewThreshold && angle < kSkewThreshold && detected == 0) return;
        SVM_CHECK(Callspcorrect(src, dst, detected, angle));
        *corrected = 1;
    });
}

// Decodes the whole file with mode 0, not the header alone. The image goes back to the engine
// through FreeDecodedPatImage.
std::uint32_t PDFXform::DecodeJpegFile(const ICMSTR_CLASS* path, PATIMG* out) {
    if (path == nullptr || out == nullptr) return SVM_ERR_ARGUMENT;
    return CallspJPEGdecode(path->ComGetWString(), 0, out);
}

std::uint32_t PDFXform::FreeDecodedPatImage(PATIMG* image) { return Callspfreeimage(image); }

// Opens the engine for OCR. An output path is required here, although the open itself gets a null
// path.
std::uint32_t PDFXform::OpenHessomModuleOCR(std::uint32_t language, const ISM_IMAGE_INFO* image) {
    return CatchCode([&] {
        const std::string out = image != nullptr ? Utf8(image->GetOutFilePath()) : std::string();
        if (out.empty()) SVM_CHECK(SVM_ERR_ARGUMENT);
        std::uint32_t mode = 0, sub = 0;
        SVM_CHECK(GetOCRSetting(language, &mode, &sub));
        SVM_CHECK(CallexmodesetOCR(0, mode, sub));
        SVM_CHECK(CallexopenOCR(nullptr, kOcrOpenOptions, kFourthValue));
        // The output path reaches the engine through this record, after the open. It points into
        // out, which must live until the call returns.
        const HessomOcrOutputRecord record{kHessomOcrOutputHeader, 0, out.c_str()};
        SVM_CHECK(CallsubmodesetOCR(HESSOM_SUBMODE_OCROUTPUT, &record));
    });
}

// Starts an OCR run. Only the image record is cloned, as the language comes in as an argument, and
// an earlier xform clone is left in place.
std::uint32_t PDFXform::PrepareOCR(std::uint32_t inputFormat, std::uint32_t language, const ISM_IMAGE_INFO* image) {
    return CatchCode([&] {
        if (image == nullptr) SVM_CHECK(SVM_ERR_BUSY);
        if (image_ != nullptr) DELETE_SM_IMAGE_INFO(&image_);
        image_ = nullptr;
        if (NEW_SM_IMAGE_INFO_CLONE(&image_, image) != 0) SVM_CHECK(SVM_ERR_NO_MEMORY);
        // The set of inputs differs from the PDF one: PNG is accepted here, while the large and
        // raw formats are not.
        if (inputFormat != kFormatJpeg && inputFormat != kFormatTiff && inputFormat != kFormatPng) {
            SVM_CHECK(SVM_ERR_MODE);
        }
        SVM_CHECK(OpenHessomModuleOCR(language, image_));
    });
}

// Pages go in as they are, with no turn for landscape and no options per page, so the ones given
// at the open stay in force.
std::uint32_t PDFXform::ExecXferPatImgDataOCR(const PATIMG* page) {
    if (page == nullptr) return SVM_ERR_ARGUMENT;
    return CallspmakeOCR(page, nullptr);
}

std::uint32_t PDFXform::ExecXferJpegDataOCR(const ICMSTR_CLASS* jpegPath) {
    if (jpegPath == nullptr) return SVM_ERR_ARGUMENT;
    return CalladdimageOCR(jpegPath->ComGetWString());
}

// Closes the OCR run. PrepareOCR creates no output file in advance, so there is no empty one to
// remove.
std::uint32_t PDFXform::FinishOCR() {
    unsigned long ignored = 0;
    return CallexcloseOCR(&ignored);
}

}  // namespace quenby
