// The field table of the scan-settings record SM_SCAN_PARAM, in the order of its
// getters. Each entry is X(Kind, Name, Getter, Setter, Reset):
//   Kind   storage and access (sm_record_field.h);
//   Reset  what InitParameter does with the field: ZERO sets it to zero once the
//          output file name has been emptied, CLEAR empties it in InitParameter's
//          own steps (window handle, text buffers, strings), KEEP keeps it.
// The record's members, getters, setters and clone are all generated from it,
// and so is the clone test.
//
// The window handle comes first and is kept apart: its getter precedes
// InitParameter. HEAD runs from GetProductName to GetOwnerPassword and TAIL from
// GetTotalScanNum to the end; IsSetUserPassword and IsSetOwnerPassword stand
// between them. PAIR(a, b) marks the one pair whose setters stand in the
// reverse order of their getters.
#pragma once

// Nothing here is compiled until a caller passes a macro as X, which is applied to the entries in
// turn, so one list yields matching declarations wherever it is expanded. With
// SMFIELD_DECLARE_GETTER, the entry below becomes a pure virtual GetWndHandle() const returning
// smfield::Handle; that macro takes the fifth argument, Reset, through its "...". ISM_SCAN_PARAM
// expands the three parts once for getters and then again for setters, with its hand-written
// methods in between. Entry order is therefore the order of the virtual functions, and code on
// both sides of a library boundary must be built from the same table.
#define SM_SCAN_PARAM_FIELDS_LEAD(X) X(Handle, WndHandle, GetWndHandle, SetWndHandle, CLEAR)

// PAIR exists because one list must give two orders. Getters pass SMFIELD_IN_ORDER, so
// GetLargeSizeScan is declared before GetResolution; setters pass SMFIELD_REVERSED, so
// SetResolution comes before SetLargeSizeScan. The commas inside each X(...) are shielded by its
// parentheses, so PAIR still sees two arguments. Kind also fixes the range: a u16 setter given
// 65,536 receives 0, while the resolution ids 4280 to 4296 fit. Kinds can differ from those of the
// conversion record: OCRLanguage is u16 here and u32 there, and SearchablePDF is u16 here but i16
// there, so 65,535 would arrive as -1.
#define SM_SCAN_PARAM_FIELDS_HEAD(X, PAIR)                                               \
    X(Text, ProductName, GetProductName, SetProductName, CLEAR)                          \
    X(Text, BonjourName, GetBonjourName, SetBonjourName, CLEAR)                          \
    X(String, OutFileName, GetOutFileName, SetOutFileName, CLEAR)                        \
    X(u32, OutFormat, GetOutFormat, SetOutFormat, ZERO)                                  \
    X(u32, OutFormatAutoDoc, GetOutFormatAutoDoc, SetOutFormatAutoDoc, ZERO)             \
    X(u32, OutFormatAutoPic, GetOutFormatAutoPic, SetOutFormatAutoPic, ZERO)             \
    X(u32, OriginalFormat, GetOriginalFormat, SetOriginalFormat, ZERO)                   \
    X(u32, Index, GetIndex, SetIndex, ZERO)                                              \
    X(u32, MaxImageWidth, GetMaxImageWidth, SetMaxImageWidth, ZERO)                      \
    X(u32, MaxImageLength, GetMaxImageLength, SetMaxImageLength, ZERO)                   \
    X(u32, MinPDFPrintWidth, GetMinPDFPrintWidth, SetMinPDFPrintWidth, ZERO)             \
    X(u32, MinPDFPrintLength, GetMinPDFPrintLength, SetMinPDFPrintLength, ZERO)          \
    X(u32, MaxPDFPrintWidth, GetMaxPDFPrintWidth, SetMaxPDFPrintWidth, ZERO)             \
    X(u32, MaxPDFPrintLength, GetMaxPDFPrintLength, SetMaxPDFPrintLength, ZERO)          \
    X(u16, UIMode, GetUIMode, SetUIMode, ZERO)                                           \
    X(u16, PullPushScan, GetPullPushScan, SetPullPushScan, ZERO)                         \
    X(u16, PullPushButtonType, GetPullPushButtonType, SetPullPushButtonType, ZERO)       \
    X(u16, DeviceCompression, GetDeviceCompression, SetDeviceCompression, ZERO)          \
    X(u32, ScanType, GetScanType, SetScanType, ZERO)                                     \
    X(u16, PaperSize, GetPaperSize, SetPaperSize, ZERO)                                  \
    X(u16, AutoADFPaperSize, GetAutoADFPaperSize, SetAutoADFPaperSize, ZERO)             \
    X(u32, CustomWidth, GetCustomWidth, SetCustomWidth, ZERO)                            \
    X(u32, CustomHeight, GetCustomHeight, SetCustomHeight, ZERO)                         \
    X(u16, ColorMode, GetColorMode, SetColorMode, ZERO)                                  \
    X(u16, AskNextPage, GetAskNextPage, SetAskNextPage, ZERO)                            \
    X(u16, ShowSaveDialog, GetShowSaveDialog, SetShowSaveDialog, ZERO)                   \
    X(u16, Threshold, GetThreshold, SetThreshold, ZERO)                                  \
    X(i16, Brightness, GetBrightness, SetBrightness, ZERO)                               \
    PAIR(X(u16, LargeSizeScan, GetLargeSizeScan, SetLargeSizeScan, ZERO),                \
         X(u16, Resolution, GetResolution, SetResolution, ZERO))                         \
    X(u16, ShowThumbnailWizard, GetShowThumbnailWizard, SetShowThumbnailWizard, ZERO)    \
    X(u16, ADFRotateRearImage, GetADFRotateRearImage, SetADFRotateRearImage, ZERO)       \
    X(u16, ADFRejection, GetADFRejection, SetADFRejection, ZERO)                         \
    X(u16, ADFOrientation, GetADFOrientation, SetADFOrientation, ZERO)                   \
    X(u16, ADFAsynchronousRead, GetADFAsynchronousRead, SetADFAsynchronousRead, ZERO)    \
    X(u16, ADFDuplexForAutoScan, GetADFDuplexForAutoScan, SetADFDuplexForAutoScan, ZERO) \
    X(u16, ADFScanAdvance, GetADFScanAdvance, SetADFScanAdvance, ZERO)                   \
    X(u16, USM, GetUSM, SetUSM, ZERO)                                                    \
    X(u16, Descreen, GetDescreen, SetDescreen, ZERO)                                     \
    X(u16, CuBS, GetCuBS, SetCuBS, ZERO)                                                 \
    X(u16, ReduceShowThrough, GetReduceShowThrough, SetReduceShowThrough, ZERO)          \
    X(u16, AutoImageProcess, GetAutoImageProcess, SetAutoImageProcess, ZERO)             \
    X(u16, OCRLanguage, GetOCRLanguage, SetOCRLanguage, ZERO)                            \
    X(u16, SearchablePDF, GetSearchablePDF, SetSearchablePDF, ZERO)                      \
    X(u16, AdjustSkew, GetAdjustSkew, SetAdjustSkew, ZERO)                               \
    X(u16, AdjustDirection, GetAdjustDirection, SetAdjustDirection, ZERO)                \
    X(u16, CompressionQuality, GetCompressionQuality, SetCompressionQuality, ZERO)       \
    X(u16, PDFCompression, GetPDFCompression, SetPDFCompression, ZERO)                   \
    X(u16, ResizeImage, GetResizeImage, SetResizeImage, ZERO)                            \
    X(u16, PDFRotationByTag, GetPDFRotationByTag, SetPDFRotationByTag, ZERO)             \
    X(String, SoftwareName, GetSoftwareName, SetSoftwareName, CLEAR)                     \
    X(String, DeviceName, GetDeviceName, SetDeviceName, CLEAR)                           \
    X(String, Producer, GetProducer, SetProducer, CLEAR)                                 \
    X(u16, Interface, GetInterface, SetInterface, ZERO)                                  \
    X(u16, DeviceType, GetDeviceType, SetDeviceType, ZERO)                               \
    X(u32, DeviceXferType, GetDeviceXferType, SetDeviceXferType, ZERO)                   \
    X(u32, XferTypeAutoBook, GetXferTypeAutoBook, SetXferTypeAutoBook, ZERO)             \
    X(u32, XferTypeAutoADF, GetXferTypeAutoADF, SetXferTypeAutoADF, ZERO)                \
    X(u32, XferTypeAutoFAU, GetXferTypeAutoFAU, SetXferTypeAutoFAU, ZERO)                \
    X(u32, JPEGXferQuality, GetJPEGXferQuality, SetJPEGXferQuality, ZERO)                \
    X(u16, YsqDrumletNumber, GetYsqDrumletNumber, SetYsqDrumletNumber, ZERO)             \
    X(u32, SOHO, GetSOHO, SetSOHO, ZERO)                                                 \
    X(i16, PDFPassword, GetPDFPassword, SetPDFPassword, KEEP)                            \
    X(Holder, UserPassword, GetUserPassword, SetUserPassword, KEEP)                      \
    X(Holder, OwnerPassword, GetOwnerPassword, SetOwnerPassword, KEEP)

// There is no PAIR parameter here, so setters follow the getter order exactly. UnsharpLevel is the
// one entry that InitParameter zeroes; a record reused for another scan still holds the previous
// TotalScanNum, OutputDPI and the other KEEP values until their setters are called. The i8 entries
// are signed char, not bool, so a stored 200 reads back as -56. Even an entry appended at the very
// end moves the virtual slot of every setter, because ISM_SCAN_PARAM declares its setters after
// all the getters. A new last entry also needs a continuation backslash on the line before it, or
// the macro ends early.
#define SM_SCAN_PARAM_FIELDS_TAIL(X)                                        \
    X(u32, TotalScanNum, GetTotalScanNum, SetTotalScanNum, KEEP)            \
    X(i8, LimitedScanNum, IsLimitedScanNum, SetLimitedScanNum, KEEP)        \
    X(u32, OutputDPI, GetOutputDPI, SetOutputDPI, KEEP)                     \
    X(u32, DriverKind, GetDriverKind, SetDriverKind, KEEP)                  \
    X(u16, UnsharpLevel, GetUnsharpLevel, SetUnsharpLevel, ZERO)            \
    X(u16, DeviceType2, GetDeviceType2, SetDeviceType2, KEEP)               \
    X(i8, IsDocumentDuplex, GetIsDocumentDuplex, SetIsDocumentDuplex, KEEP) \
    X(i8, IsCRDevice, GetIsCRDevice, SetIsCRDevice, KEEP)

// Every field in getter order.
#define SM_SCAN_PARAM_FIELDS(X) \
    SM_SCAN_PARAM_FIELDS_LEAD(X) SM_SCAN_PARAM_FIELDS_HEAD(X, SMFIELD_IN_ORDER) SM_SCAN_PARAM_FIELDS_TAIL(X)
