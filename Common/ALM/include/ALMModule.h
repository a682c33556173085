// Ostrel: the usage-statistics log. Counts application starts and scan jobs in
// 157 named 16-bit counters kept in the user's counter file, and hands the file
// to the survey plug-in when one is installed.
//
// Each event is one handle: YsqALM_Initialize reads the counter file, one count
// call counts, YsqALM_Terminate writes the file back and hands it over. Every
// function returns 1 on success and 0 on failure, and nothing else is reported.
// Texts are UTF-8, borrowed for the call; a null text stands for nil.
#pragma once

#include <stdint.h>

#include "sm_scan_param.h"
#include "sm_xform_info.h"

#define YSQALM_EXPORT __attribute__((visibility("default")))

// The counters in index order: X(name), the name being the counter's element in
// the counter file.
// clang-format off
#define YSQALM_COUNTERS(X)                                                                                          \
    X(BootFromDeviceStage) X(BootFromPqm) X(BootFromFhw) X(BootFromPqt) X(BootByUser) X(Scan) X(ScanUSB) X(ScanNW)   \
    X(ScanSFS) X(ScanMFP) X(ScanMFP2) X(OneClickAutoScan) X(OneClickPhoto) X(OneClickDocument) X(OneClickDft)        \
    X(OneClickStitch) X(OneClickCustom) X(OneClickOCR) X(OneClickEMAIL) X(PushScanMFPSaveToPC) X(PushScanMFPEMail)   \
    X(PushScanSFSAutoScan) X(PushScanSFSPDF) X(PushScanSFSCopy) X(PushScanSFSMail) X(ColorModeColor)                 \
    X(ColorModeGray) X(ColorModeBW) X(ColorModeAuto) X(DocTypePhoto) X(DocTypeMagazine) X(DocTypeDocument)           \
    X(DocTypeFilmNega) X(DocTypeFilmPosi) X(DocTypeFilmAuto) X(DocTypeADFSimplex) X(DocTypeADFManualDuplex)          \
    X(DocTypeDocumentAuto) X(DocTypeADFAutoDuplex) X(DocTypeAuto) X(DocTypeADFDuplex) X(PaperSizeMultiCrop)          \
    X(PaperSizeBusinessCard) X(PaperSizeBusinessCardAuto) X(PaperSize4x6Portrait) X(PaperSize4x6Landscape)           \
    X(PaperSizeLPortrait) X(PaperSizeLLandscape) X(PaperSizeHagakiPortrait) X(PaperSizeHagakiLandscape)              \
    X(PaperSize2LPortrait) X(PaperSize2LLandscape) X(PaperSizeA5Portrait) X(PaperSizeA5Landscape) X(PaperSizeB5)     \
    X(PaperSizeA4) X(PaperSizeLetter) X(PaperSizeLegal) X(PaperSizePlaten) X(PaperSizeCustom) X(PaperSize35mmSleeve) \
    X(PaperSizeAutoMode) X(PaperSizeA6Portrait) X(PaperSizeA6Landscape) X(PaperSizeExective) X(PaperSizeOficio)      \
    X(PaperSizeFoolScap) X(PaperSizeMOficio) X(PaperSizeIndianLegal) X(PaperSizeBOficio)                             \
    X(PaperSizeStatementPortrait) X(PaperSizeStatementLandscape) X(PaperSizeElse) X(Resolution75) X(Resolution100)   \
    X(Resolution150) X(Resolution200) X(Resolution300) X(Resolution400) X(Resolution600) X(Resolution800)            \
    X(Resolution1200) X(Resolution1600) X(Resolution2400) X(Resolution3200) X(Resolution4800) X(Resolution6400)      \
    X(Resolution9600) X(Resolution12800) X(ResolutionAutoMode) X(ImageProcessAutoDocumentCorrect)                    \
    X(ImageProcessUnsharpMask) X(ImageProcessReduceShowThrough) X(ImageProcessDescreen) X(ImageProcessCuBS)          \
    X(ImageProcessAdjustSkew) X(ImageProcessRotateDocumentDirection) X(LargeImageScan) X(DeviceCompression)          \
    X(ShowSaveDialog) X(OptionChangeImageQuality) X(OptionCreateSearchablePDF) X(OptionCreateCompressedPDF)          \
    X(OptionRotateImage) X(OptionResizeImage) X(FormatJPG) X(FormatExif) X(FormatTIF) X(FormatPDF) X(FormatPDFMulti) \
    X(FormatPng) X(FormatLTIF) X(FormatAutoPhoto) X(FormatAutoDocument) X(ADFPageUnder6) X(ADFPage6to10)             \
    X(ADFPage11to15) X(ADFPage16to20) X(ADFPageOver20) X(AfterScanOpenApplication) X(AfterScanSendToApplication)     \
    X(AfterScanAttatchEMail) X(AfterScanApplyOCR) X(AfterScanCopyToFolder) X(AfterScanDoNothing)                     \
    X(AfterScanAppOSViewer) X(AfterScanAppOSFiler) X(AfterScanAppFhw) X(AfterScanAppPhotoshop) X(AfterScanAppOffice) \
    X(AfterScanAppEverNote) X(AfterScanAppDropBox) X(AfterScanAppOther) X(AfterScanAppBoxSync)                       \
    X(AfterScanAppOneDrive) X(AfterScanAppAcrobatDC) X(ToolHelpMain) X(ToolHelpScan) X(ToolHelpStitch)               \
    X(ToolHelpSpecial) X(ToolHelpAcrobatDCOK) X(ToolHelpAcrobatDCCancel) X(ToolHelpErrorPage) X(OptionSetPassword)   \
    X(EditDlgAddImage) X(EditDlgDeleteImage) X(EditDlgMoveImage) X(EditDlgZoomImage)                                 \
    X(ImageProcessUnsharpMaskLevel1) X(ImageProcessUnsharpMaskLevel2) X(ImageProcessUnsharpMaskLevel3)               \
    X(ImageProcessUnsharpMaskLevel4) X(ImageProcessUnsharpMaskLevel5) X(OneClickDocumentDuplex)                      \
    X(ExceptOneClickDocumentDuplex) X(ScanCR0) X(ScanNoCR)
// clang-format on

// Counter index, 0 to 156.
enum class YsqALM_CountID : uint32_t {
#define YSQALM_ENUMERATOR(name) name,
    YSQALM_COUNTERS(YSQALM_ENUMERATOR)
#undef YSQALM_ENUMERATOR
};

// One application start, filled by the settings model.
struct YsqALM_BootData {
    const char* launchSource;     // "DeviceStage", "Fhw_*", "Pqm", "Pqt", "User" or nil (a start by the user)
    const char* version;          // not read
    uint32_t helpMain;            // openings of the main help page
    uint32_t helpScan;            // of the scan help page
    uint32_t helpStitch;          // of the stitch help page
    uint32_t helpSpecial;         // of the special help page
    uint8_t skipLaunchSource;     // nonzero: the launch source is not counted
    uint32_t pdfPromptAccepted;   // acceptances of the outside PDF application's prompt
    uint32_t pdfPromptCancelled;  // its cancellations
    uint32_t helpErrorPage;       // openings of the error help page
};

// One scan job, filled by the settings model.
struct YsqALM_ScanExtraData {
    uint32_t pageCount;           // pages scanned
    uint32_t imageType;           // 0 photo, 1 document, 3 auto-detected document pages
    uint32_t afterScanAction;     // 3619 open with, 3620 e-mail, 3621 send to, 3622 copy to folder, 3623 OCR, 3624 none
    const char* applicationName;  // the chosen application (keyword or name); nil aborts the counting
    uint8_t rotated;              // nonzero: the user rotated an image
    uint32_t passwordSet;         // nonzero: a PDF password was set
    uint32_t imageMoved;          // nonzero: an image was moved in the edit dialog
    uint32_t zoomUsed;            // nonzero: the edit dialog's zoom was used
    uint32_t imageAdded;          // nonzero: an image was added in the edit dialog
    uint32_t imageDeleted;        // nonzero: an image was deleted in the edit dialog
};

extern "C" {

// Opens a handle and reads the counter file. The two unnamed texts are not
// read. Fails (0, *handle unchanged) for a null handle pointer, a nil or
// non-UTF-8 version or scanner text, or a counter file that exists but cannot be
// read; such a file is then left as it is.
YSQALM_EXPORT unsigned char YsqALM_Initialize(void** handle, const char* unused1, const char* unused2,
                                              const char* version, const char* scanners);
// Counts one start. 0 for a null handle or record.
YSQALM_EXPORT unsigned char YsqALM_CountUpBootData(void* handle, const YsqALM_BootData* data);
// Counts one scan job. 0 for a null handle, for a null conversion record while
// the save dialog flag is 4080, and when a setting has a value the log does not
// know (the counts made before it stay).
YSQALM_EXPORT unsigned char YsqALM_CountUpScanData(void* handle, const ISM_SCAN_PARAM* scanParam,
                                                   const YsqALM_ScanExtraData* extra, const ISM_XFORM_INFO* xform);
// Writes the counter file, hands it to the survey plug-in, frees the handle and
// clears *handle. A failed write or hand-over is not reported: the result is 1
// whenever there was a handle to free, 0 for a null pointer or handle.
YSQALM_EXPORT unsigned char YsqALM_Terminate(void** handle);

}  // extern "C"
