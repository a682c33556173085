// PDFXform: the save module's one contact with the PDF, OCR and correction
// engine. Thin wrappers translate each engine call's result into a module code
// (the OCR twins through the OCR table); on top of them stand the operations
// the workers use: open a document, add pages, finish it, thumbnail, skew and
// orientation correction, JPEG decoding and the OCR document.
//
// Order for a document: Initialize (ocr 0), PreparePDFXform, optionally
// SetThumbnail, ExecXferPatImgData or ExecXferJpegData per page,
// FinishPDFXform, Close. Correction: Initialize, PrepareAdjustSkewAndWELK,
// ExecAdjustSkewAndWELK, FinishAdjustSkewAndWELK, Close. OCR: Initialize
// (ocr 1), PrepareOCR, ExecXferPatImgDataOCR or ExecXferJpegDataOCR per page,
// FinishOCR, Close.
#pragma once

#include <cstdint>
#include <string>

#include "cmstr_class.h"
#include "hessom/hessom.h"
#include "sm_image_info.h"
#include "sm_xform_info.h"

namespace quenby {

// Half a degree: a smaller detected skew is left alone.
inline constexpr double kSkewThreshold = 0.0087266;

// The engine's language mode and sub-mode of an OCR language code (4401-4427
// but 4411 and 4421); 0xACA02 for another code or a null output.
std::uint32_t GetOCRSetting(std::uint32_t language, std::uint32_t* mode, std::uint32_t* sub);
// An engine result as a module code: the document table and the OCR table.
std::uint32_t TranslateHessomErrorCode(int result);
std::uint32_t TranslateHessomErrorCodeOCR(int result);
// The bits and samples of an engine page type (colour, grey or black and
// white) in the property; false, leaving it untouched, for another type.
bool StorePatImgSamples(std::int32_t type, SM_ImageProperty_Struct* property);

// A page made ready off the document (on a helper thread), added later in
// page order with CommitXfer or dropped with DiscardXfer. It keeps the engine
// images it was made from until then.
struct PreparedXfer {
    HessomPreparedPage* page = nullptr;
    PATIMG decoded{};   // engine pixels: a decoded landscape JPEG
    PATIMG portrait{};  // engine pixels: the page turned upright
    bool wrap = false;  // a one-line black-and-white page: wrapped at the commit
    bool ocr = false;   // results through the OCR table
};

class PDFXform {
  public:
    PDFXform();
    ~PDFXform();
    PDFXform(const PDFXform&) = delete;
    PDFXform& operator=(const PDFXform&) = delete;

    // ---- Engine wrappers ----------------------------------------------------------
    std::uint32_t Callexmodeset(int kind, std::uint32_t mode, std::uint32_t sub);
    std::uint32_t CallexmodesetOCR(int kind, std::uint32_t mode, std::uint32_t sub);
    std::uint32_t Callexopen(const foundation::WString* path, std::uint32_t options, std::uint32_t fourth);
    std::uint32_t CallexopenOCR(const foundation::WString* path, std::uint32_t options, std::uint32_t fourth);
    std::uint32_t Callexclose(unsigned long* out);
    std::uint32_t CallexcloseOCR(unsigned long* out);
    std::uint32_t Calladdimage(const foundation::WString* jpegPath);
    std::uint32_t CalladdimageOCR(const foundation::WString* jpegPath);
    std::uint32_t Callspmake(const PATIMG* image, const PATIMG_RECT* rect);
    std::uint32_t CallspmakeOCR(const PATIMG* image, const PATIMG_RECT* rect);
    std::uint32_t Callsubmodeset(int kind, const void* record);
    std::uint32_t CallsubmodesetOCR(int kind, const void* record);
    // The folder is passed whole, with a "/" added when it does not end in one.
    std::uint32_t Callchangepath(const ICMSTR_CLASS* folder);
    std::uint32_t CallchangepathOCR(const ICMSTR_CLASS* folder);
    std::uint32_t Callchangeoption(std::uint32_t options);
    std::uint32_t CallPDFthumbnail(std::uint8_t* jpeg, std::uint32_t size, std::uint32_t width, std::uint32_t height,
                                   HESSOMPDFTHUM_IMGTYPE type);
    // mode 0 decodes the pixels, 1 reads only size, resolution and type.
    std::uint32_t CallspJPEGdecode(const foundation::WString* path, unsigned long mode, PATIMG* out);
    std::uint32_t Callspdetect(const PATIMG* image, int* direction, double* angle);
    std::uint32_t Callspcorrect(const PATIMG* src, PATIMG* dst, int direction, double angle);
    std::uint32_t Callspfreeimage(PATIMG* image);
    std::uint32_t CallsetHESSOMTYPE(int value);
    // Hands the texts of the record's user and owner password holders to the
    // engine; the copies are wiped.
    std::uint32_t CallPDFpassword(int kind, int unused, const ISM_XFORM_INFO* xform);
    std::uint32_t LoadHessomModule();
    std::uint32_t FreeHessomModule();

    // ---- Operations ------------------------------------------------------------------
    std::uint32_t Initialize(const ICMSTR_CLASS* dictionaryFolder, signed char ocr);
    std::uint32_t Close();

    std::uint32_t PreparePDFXform(const ISM_XFORM_INFO* xform, const ISM_IMAGE_INFO* image);
    std::uint32_t ExecXferPatImgData(const PATIMG* page, std::uint32_t pageIndex, std::uint16_t rotationTag);
    std::uint32_t ExecXferJpegData(const ICMSTR_CLASS* jpegPath, std::uint32_t pageIndex, std::uint16_t rotationTag);
    // A portrait page from an image file whose 8-bit rows the engine encodes
    // as they are read; fields: the page's engine image without pixels.
    std::uint32_t ExecXferRowsFile(const ICMSTR_CLASS* path, const PATIMG& fields, std::uint32_t pageIndex,
                                   std::uint16_t rotationTag);
    std::uint32_t FinishPDFXform();
    // The same pages made ready on any thread (the document's records only
    // read), then added in page order on the worker's.
    std::uint32_t PrepareXferPatImgData(const PATIMG* page, std::uint32_t pageIndex, std::uint16_t rotationTag,
                                        PreparedXfer* out);
    std::uint32_t PrepareXferJpegData(const ICMSTR_CLASS* jpegPath, std::uint32_t pageIndex, std::uint16_t rotationTag,
                                      PreparedXfer* out);
    std::uint32_t PrepareXferPatImgDataOCR(const PATIMG* page, PreparedXfer* out);
    // Adds the page and frees what it held, also on failure.
    std::uint32_t CommitXfer(PreparedXfer* page);
    void DiscardXfer(PreparedXfer* page);

    std::uint32_t SetThumbnail(const PATIMG* page, const ICMSTR_CLASS* jpegPath, signed char freePage);

    std::uint32_t PrepareAdjustSkewAndWELK(const ISM_XFORM_INFO* xform, const ISM_IMAGE_INFO* image);
    std::uint32_t ExecAdjustSkewAndWELK(const PATIMG* src, PATIMG* dst, signed char* corrected);
    std::uint32_t FinishAdjustSkewAndWELK(PATIMG* dst);
    std::uint32_t ExecWELKforThumbnail(const PATIMG* src, PATIMG* dst, signed char* corrected);
    std::uint32_t AdjustSkewAndWELKCore(const PATIMG* src, PATIMG* dst, std::uint16_t skew, std::uint16_t direction,
                                        signed char* corrected);

    std::uint32_t DecodeJpegFile(const ICMSTR_CLASS* path, PATIMG* out);
    std::uint32_t FreeDecodedPatImage(PATIMG* image);

    std::uint32_t PrepareOCR(std::uint32_t inputFormat, std::uint32_t language, const ISM_IMAGE_INFO* image);
    std::uint32_t ExecXferPatImgDataOCR(const PATIMG* page);
    std::uint32_t ExecXferJpegDataOCR(const ICMSTR_CLASS* jpegPath);
    std::uint32_t FinishOCR();

    // The option word for a page (pageIndex -1: the document's default).
    std::uint32_t GetOption(std::uint32_t* out, const ISM_XFORM_INFO* xform, int pageIndex, std::uint16_t rotationTag,
                            const PATIMG* image);
    // "Vessa SC1" and the password, searchable and compression digits.
    std::uint32_t GetCreatorString(ICMSTR_CLASS* out, const ISM_XFORM_INFO* xform);
    std::uint32_t OpenHessomModule(const ISM_XFORM_INFO* xform, const ISM_IMAGE_INFO* image);
    std::uint32_t OpenHessomModuleOCR(std::uint32_t language, const ISM_IMAGE_INFO* image);

    // The held conversion record (after PreparePDFXform's adjustments).
    const ISM_XFORM_INFO* RefXformInfo() const { return xform_; }

  private:
    void DeleteClones();
    std::uint32_t CloneRecords(const ISM_XFORM_INFO* xform, const ISM_IMAGE_INFO* image);
    // Turns a landscape page upright (270 counter-clockwise is a quarter turn
    // clockwise) and sets the page's options with the tag shifted to match.
    std::uint32_t PageOptions(const PATIMG* before, bool turned, std::uint32_t pageIndex, std::uint16_t tag);
    std::uint32_t PageOptionWord(const PATIMG* before, bool turned, std::uint32_t pageIndex, std::uint16_t tag,
                                 std::uint32_t* options);
    std::uint32_t Prepare(const PATIMG* image, const foundation::WString* jpegPath, std::uint32_t options,
                          PreparedXfer* out);
    void FreeHeld(PreparedXfer* page);

    ISM_IMAGE_INFO* image_ = nullptr;
    signed char closed_ = 0;  // while set, Close does nothing
    ISM_XFORM_INFO* xform_ = nullptr;
    // A multi-page output made empty at the open, until the document is finished.
    std::string createdOutput_;
};

}  // namespace quenby
