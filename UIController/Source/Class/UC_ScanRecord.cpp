// The scan-settings record: every field filled from the scan page, the
// general page, the duplex sub-pages, the device capabilities and the push
// event; the save record is built on the way and the holder keeps a clone.
#include <initializer_list>

#include "Class/UC_ALM.h"
#include "Class/UC_Control.h"
#include "Class/UC_LLDDrumlet.h"
#include "Class/UC_RecordHelpers.h"
#include "Class/UC_Records.h"
#include "Class/UC_UIController.h"
#include "Class/UC_UIDrumlet.h"
#include "Class/UC_UIIDInfo.h"
#include "Header/uc_codes.h"
#include "foundation/wstring.h"
#include "orb_ids.h"

namespace fennick {

using namespace records;

// The format passed in has already been converted by ExchangeSMCodeOutFormat in GetScanningParam,
// while other tests there read the raw value of the format control. Keep the two apart when adding
// a case.
bool IS_PDF_FORMAT(int32_t format) { return format == ids::format::kPdf || format == ids::format::kMultiPdf; }

// A fixed list of page ids. The push pages kPushSend and kPushButton are not named here;
// GetScanningParam tests them itself, the second one together with the attach-to-mail flag.
bool IS_PAGEID_MAIL(int32_t pageId) {
    return pageId == 3313 || pageId == 3314 || pageId == 3315 || pageId == ids::page::kPushMail ||
           pageId == ids::page::kEmail || pageId == 3340;
}

// The limit counts bytes, not characters, and the result never ends in the middle of a UTF-8
// character. With a limit of 2, the three bytes of "aé" give "a": byte 2 is a continuation byte,
// so the cut moves back from 2 to 1.
std::string CutUtf8(const std::string& text, std::size_t limit) {
    if (text.size() <= limit) {
        return text;
    }
    // text[limit] is the first byte to be dropped, and it exists because the text is longer than
    // the limit here. If it starts a character, the cut already lies between two characters and
    // the loop does not run.
    std::size_t end = limit;
    // Step back over continuation bytes to the start of the cut character.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
        --end;
    }
    return text.substr(0, end);
}

// Initialize runs once per object, whereas InitParameter runs again at the start of each
// GetScanningParam.
UC_Records::UC_Records(UC_UIController& controller) : c_(controller) { scan_.Initialize(); }

// Gives the first value stored under kUIIDScanPage, or -1 when the key is absent or its list is
// empty. The two cases are tested separately because an absent key is reported as kAbsent and not
// as 0.
int32_t UC_Records::ScanPage() {
    if (c_.UIIDInfo_GetValueNum(kUIIDScanPage) == 0 || c_.UIIDInfo_GetValueNum(kUIIDScanPage) == kAbsent) {
        return -1;
    }
    return static_cast<int32_t>(c_.UIIDInfo_GetValue(kUIIDScanPage, 0));
}

// Besides returning the page's control table, this switches the controller's current page, so
// later calls that depend on the current page see the scan page. The -1 from ScanPage ends in a
// null table, which is why GetScanningParam tests the table for null.
UC_Control* UC_Records::MakeScanPageCurrent(int32_t scanPage) {
    if (scanPage <= 0) {
        return nullptr;
    }
    if (c_.GetPageID() != scanPage) {
        c_.SetPageID(scanPage);
    }
    return c_.page(scanPage);
}

// Looks up the chosen device's display name and, if the caller passes a second string, its Bonjour
// name. False means that no device could be resolved. On true, a string that was not found is left
// as the caller set it, so callers should pass in empty strings.
bool UC_Records::DeviceNames(std::string* name, std::string* bonjour) {
    const UC_Control* general = c_.page(ids::page::kGeneral);
    if (general == nullptr) {
        return false;
    }
    const int32_t start = general->GetCtrlUiidDefStart(ids::control::kDevice);
    if (start == -1 || static_cast<uint32_t>(start) == kNoUIID) {
        return false;
    }
    // The control's value is a string id within a run that begins at start, so the difference is
    // the list index. With a start of 100 and a value of 102 the index is 2, which needs a list of
    // at least three names. A value below start gives a negative index and is refused.
    const int32_t index = general->GetCtrlValue(ids::control::kDevice) - start;
    const uint32_t count = c_.UIIDInfo_GetStringNum(static_cast<uint32_t>(start));
    if (index < 0 || count == kAbsent || static_cast<uint32_t>(index) >= count) {
        return false;
    }
    if (const std::string* text = c_.UIIDInfo_GetString(static_cast<uint32_t>(start), static_cast<uint32_t>(index))) {
        *name = *text;
    }
    // The Bonjour list runs parallel to the device names and is read with the same index. It may
    // be absent or shorter; the device name still counts as found then.
    const uint32_t bonjourCount = c_.UIIDInfo_GetStringNum(kUIIDBonjourNames);
    if (bonjour != nullptr && bonjourCount != kAbsent && static_cast<uint32_t>(index) < bonjourCount) {
        if (const std::string* text = c_.UIIDInfo_GetString(kUIIDBonjourNames, static_cast<uint32_t>(index))) {
            *bonjour = *text;
        }
    }
    return true;
}

// Returns the wanted format if the allowed list holds it, or if there is no list to restrict it.
// Otherwise the first allowed entry other than kAuto is taken: a list of kAuto, kJpeg, kTiff turns
// kMultiPdf into kJpeg. A list holding nothing but kAuto gives -1.
int32_t UC_Records::AllowedFormat(int32_t format) {
    const uint32_t count = c_.UIIDInfo_GetValueNum(kUIIDAllowedFormats);
    if (count == 0 || count == kAbsent) {
        return format;
    }
    int32_t first = -1;
    for (uint32_t i = 0; i < count; ++i) {
        const int32_t allowed = static_cast<int32_t>(c_.UIIDInfo_GetValue(kUIIDAllowedFormats, i));
        if (allowed == format) {
            return format;
        }
        // The fallback is only remembered here, not returned, because the wanted format may still
        // come later in the list.
        if (first == -1 && allowed != ids::format::kAuto) {
            first = allowed;
        }
    }
    return first;
}

// Reads a control's value and supplies a default when it has none, which Value reports as -1. The
// default is off, except for kShowThrough on a device with the CR flag, where it is on unless the
// page is one of the three excluded below.
int32_t UC_Records::CheckBox2(const UC_Control* table, int32_t id, int32_t pageId) {
    const int32_t value = Value(table, id);
    if (value != -1) {
        return value;
    }
    const bool cr = c_.lldDrumlet() != nullptr && c_.lldDrumlet()->IsCRFlag() != 0;
    return (cr && id == ids::control::kShowThrough && pageId != ids::page::kDriver && pageId != ids::page::kAuto &&
            pageId != ids::page::kPushAutomatic)
               ? ids::value::kOn
               : ids::value::kOff;
}

// Yields a resize code from 4550 to 4555. The middle-of-range code 4553 stands in when resizing is
// not wanted, when there is no general page, or when the control holds something else; a stored
// 4556, for example, becomes 4553.
int32_t UC_Records::ResizeFrom(const UC_Control* general, bool wanted) {
    int32_t resize = 4553;
    if (wanted && general != nullptr) {
        // Send devices keep their choice in a control of their own, so the device decides which of
        // the two is read.
        const bool send = c_.lldDrumlet() != nullptr && c_.lldDrumlet()->IsSendDevice() != 0;
        resize = general->GetCtrlValue(send ? ids::control::kSendResize : ids::control::kResize);
        if (resize < 4550 || resize > 4555) {
            resize = 4553;
        }
    }
    return resize;
}

// The order of the steps matters. Some setters on scan_ feed getters further down, some record
// fields are read back to choose others, and CreateSaveParam has to run before the application
// list is used. Move a block only after checking what it reads from scan_ and from the record.
void UC_Records::GetScanningParam(ISM_SCAN_PARAM* record) {
    if (UC_ALM* alm = c_.alm()) {
        alm->InitParameter();
    }
    scan_.InitParameter();

    const int32_t page = ScanPage();
    // The scan page must be in the main store's page list, or the call throws before the page is
    // made current. A missing page arrives as -1 and is looked up like the others. kPushCancel is
    // exempt, and without a main store there is no list to check against.
    if (page != ids::page::kPushCancel) {
        if (UC_UIIDInfo* main = c_.store(ids::page::kStore); main != nullptr && !main->IsValue(kPageListKey, page)) {
            Throw(kErrScanPage);
        }
    }
    scan_.SetScanPageID(static_cast<uint32_t>(page));
    UC_Control* table = MakeScanPageCurrent(page);
    const UC_Control* general = c_.page(ids::page::kGeneral);
    UC_LLDDrumlet* device = c_.lldDrumlet();
    const int32_t pushSupport = device != nullptr ? static_cast<int32_t>(device->GetPushSupportAnswer()) : 0;

    // These two are the formats for automatic scans, one for documents and one for pictures. They
    // start from fixed wishes, and AllowedFormat swaps a wish for another entry when the list does
    // not hold it.
    Must(record->SetOutFormatAutoDoc(
        static_cast<uint32_t>(scan_.ExchangeSMCodeOutFormat(AllowedFormat(ids::format::kMultiPdf)))));
    Must(record->SetOutFormatAutoPic(
        static_cast<uint32_t>(scan_.ExchangeSMCodeOutFormat(AllowedFormat(ids::format::kJpeg)))));

    // Without a control table these stay 0 and not -1, so the -1 tests further down let them
    // through and 0 is written for the scan type and the colour mode.
    int32_t format = 0;
    int32_t scanType = 0;
    int32_t colour = 0;
    int32_t saveDialog = 0;
    if (table != nullptr) {
        format = scan_.ExchangeSMCodeOutFormat(table->GetCtrlValue(ids::control::kFormat));
        scanType = scan_.ExchangeSMCodeScanType(table->GetCtrlValue(ids::control::kDocKind), page);
        colour = scan_.ExchangeSMCodeColorMode(table->GetCtrlValue(ids::control::kColour));
        saveDialog = CheckBox(table, ids::control::kSaveDialog);
    }
    const bool pdf = IS_PDF_FORMAT(format);

    if (device != nullptr) {
        Must(record->SetInterface(static_cast<uint16_t>(device->GetInterface())));
        Must(record->SetDeviceType(static_cast<uint16_t>(device->GetDeviceType() & 0xFFFF)));
        Must(record->SetDeviceType2(static_cast<uint16_t>(device->GetDeviceTypeForALM())));
    }

    std::string deviceName;
    std::string bonjour;
    const bool named = DeviceNames(&deviceName, &bonjour);
    if (named) {
        Must(record->SetProductName(CutUtf8(deviceName, kNameBytes).c_str()));
        // An empty Bonjour name is not written, so the record's field keeps what it held.
        if (!bonjour.empty()) {
            Must(record->SetBonjourName(CutUtf8(bonjour, kNameBytes).c_str()));
        }
    }

    if (table != nullptr) {
        // The image is resized only for scans that end in a mail: the after-scan choice says so,
        // the page is a mail or push-send page, or the push button page is set to attach to mail.
        // For other scans ResizeFrom gives 4553 without reading the control.
        const bool mail = table->GetCtrlValue(ids::control::kAfterMail) == ids::value::kSelected ||
                          IS_PAGEID_MAIL(page) || page == ids::page::kPushSend ||
                          (page == ids::page::kPushButton && scan_.IsAttachToEmail());
        Must(record->SetResizeImage(static_cast<uint16_t>(ResizeFrom(general, mail))));
    }
    Must(record->SetOCRLanguage(static_cast<uint16_t>(OcrLanguage(general))));
    Must(record->SetUnsharpLevel(static_cast<uint16_t>(UnsharpLevel(general))));

    // -1 stands for no usable code here and in the tests below. The field is then skipped, because
    // the cast to an unsigned type would turn -1 into a large number.
    if (scanType != -1) {
        Must(record->SetScanType(static_cast<uint32_t>(scanType)));
    }
    if (colour != -1) {
        Must(record->SetColorMode(static_cast<uint16_t>(colour)));
    }
    if (const int32_t resolution = Value(table, ids::control::kResolution); resolution != -1) {
        Must(record->SetResolution(static_cast<uint16_t>(scan_.ExchangeSMCodeResolution(resolution))));
    }
    Must(record->SetCustomWidth(MainValue(c_, 0x50003)));
    Must(record->SetCustomHeight(MainValue(c_, 0x50004)));
    Must(record->SetDeviceCompression(static_cast<uint16_t>(CheckBox(table, ids::control::kDeviceCompression))));
    // Either of the two controls being on is enough to switch the processing on.
    Must(record->SetAutoImageProcess(
        (Value(table, ids::control::kRestoreFading) == ids::value::kOn || Value(table, 3600) == ids::value::kOn)
            ? uint16_t{ids::value::kOn}
            : uint16_t{ids::value::kOff}));

    // Two groups of scans lose image corrections. Automatic and black-and-white scans lose all
    // three of the settings below; photo scans lose the second and third but keep the first. A
    // colour photo scan can therefore have USM on while descreen is off.
    const bool automatic = scanType == ids::kind::kAuto;
    const bool plain = automatic || scanType == ids::kind::kPhoto;
    const bool mono = colour == ids::colour::kBlackWhite;
    int32_t usm = scan_.ExchangeSMCodeUsm(CheckBox2(table, ids::control::kShowThrough, page), pushSupport, page);
    // The override comes after the conversion, so no result of ExchangeSMCodeUsm can switch the
    // setting back on. The two settings below follow the same order.
    if (automatic || mono) usm = ids::value::kOff;
    Must(record->SetUSM(static_cast<uint16_t>(usm)));
    int32_t descreen = scan_.ExchangeSMCodeDescreen(CheckBox(table, ids::control::kDescreen), pushSupport, page);
    if (plain || mono) descreen = ids::value::kOff;
    Must(record->SetDescreen(static_cast<uint16_t>(descreen)));
    int32_t showThrough = scan_.ExchangeSMCodeShowThrough(CheckBox(table, ids::control::kUnsharp), pushSupport, page);
    if (plain || mono) showThrough = ids::value::kOff;
    Must(record->SetReduceShowThrough(static_cast<uint16_t>(showThrough)));
    Must(record->SetCuBS((Value(table, 3605) == ids::value::kOn || Value(table, 3606) == ids::value::kOn)
                             ? uint16_t{ids::value::kOn}
                             : uint16_t{ids::value::kOff}));
    Must(record->SetAdjustSkew(
        static_cast<uint16_t>(plain ? ids::value::kOff : CheckBox(table, ids::control::kBacklight))));
    Must(record->SetAdjustDirection(
        static_cast<uint16_t>(plain ? ids::value::kOff : CheckBox(table, ids::control::kDust))));

    int32_t duplex = ids::value::kOff;
    // The control counts only while it is shown. A hidden one may still hold a value of on from
    // earlier, and that must not reach the record.
    if (table != nullptr && table->GetCtrlVisible(ids::control::kLongPaper) == ids::value::kShown) {
        duplex = scan_.ExchangeSMCodeScanSide(CheckBox(table, ids::control::kLongPaper), pushSupport);
    }
    Must(record->SetADFDuplexForAutoScan(static_cast<uint16_t>(duplex)));
    const UC_Control* duplexPage = c_.page(ids::page::kDuplexOptions);
    // A sub-page's id doubles as the id of the control that stands for it on the scan page. If the
    // scan page has no such control, the sub-page's radio buttons do not apply and the first
    // choice of each pair is used.
    const bool duplexOptions = table != nullptr && table->GetCtrlIDExist(ids::page::kDuplexOptions) != 0;
    const int32_t direction = duplexOptions
                                  ? Radio(duplexPage, {ids::control::kDuplexLongEdge, ids::control::kDuplexShortEdge})
                                  : ids::control::kDuplexLongEdge;
    Must(record->SetADFOrientation(static_cast<uint16_t>(scan_.ExchangeSMCodeDocDirect(direction, pushSupport))));
    const int32_t binding = duplexOptions
                                ? Radio(duplexPage, {ids::control::kDuplexFrontFirst, ids::control::kDuplexBackFirst})
                                : ids::control::kDuplexFrontFirst;
    Must(record->SetADFRotateRearImage(static_cast<uint16_t>(scan_.ExchangeSMCodeDuplexBind(binding, pushSupport))));
    // Same rule as for the duplex sub-page: without its control on the scan page, kBindingLeft is
    // taken.
    const bool outputOptions = table != nullptr && table->GetCtrlIDExist(ids::page::kBinding) != 0;
    const int32_t output =
        outputOptions ? Radio(c_.page(ids::page::kBinding), {ids::control::kBindingLeft, ids::control::kBindingTop})
                      : ids::control::kBindingLeft;
    Must(record->SetADFRejection(static_cast<uint16_t>(scan_.ExchangeSMCodeDuplexOutPut(output, pushSupport))));
    Must(record->SetADFAsynchronousRead(ids::value::kOn));
    Must(record->SetADFScanAdvance(static_cast<uint16_t>(device != nullptr ? device->GetADFScanAdvance() : 0)));

    if (table != nullptr) {
        // The file name is found as in DeviceNames: the control's value minus the start of its
        // string run is the index. If a check fails, the output file name is left untouched.
        const int32_t start = table->GetCtrlUiidDefStart(ids::control::kFileName);
        if (start != -1 && static_cast<uint32_t>(start) != kNoUIID) {
            const int32_t index = table->GetCtrlValue(ids::control::kFileName) - start;
            const uint32_t count = c_.UIIDInfo_GetStringNum(static_cast<uint32_t>(start));
            if (index >= 0 && count != kAbsent && static_cast<uint32_t>(index) < count) {
                if (const std::string* name =
                        c_.UIIDInfo_GetString(static_cast<uint32_t>(start), static_cast<uint32_t>(index))) {
                    SetString(record, &ISM_SCAN_PARAM::SetOutFileName, *name);
                }
            }
        }
    }

    // The flag in scan_ has to be set before the output format is chosen, since the steps below
    // ask GetHugeImage whether a TIFF needs the code for huge images.
    const int32_t huge = CheckBox(table, ids::control::kHugeImage);
    scan_.SetHugeImage(Value(table, ids::control::kHugeImage) == ids::value::kOn);
    Must(record->SetLargeSizeScan(static_cast<uint16_t>(huge)));

    // Two formats are recorded. out is the format the scan is made in, often TIFF as an
    // intermediate, and original keeps the format chosen on the page. A kMultiPdf choice without
    // the save dialog gives TIFF as out and kMultiPdf as original; a kPdf choice on an ordinary
    // page stays kPdf in both.
    int32_t out = format;
    // On the driver page a PDF without the save dialog is scanned as TIFF, and the flag in scan_
    // keeps the fact that a PDF was asked for.
    if (pdf && saveDialog != ids::value::kOn && page == ids::page::kDriver) {
        scan_.SetDftHPDF(true);
        out = ids::format::kTiff;
    }
    if (format == ids::format::kMultiPdf) {
        scan_.SetYsqAskNextPage(true);
        out = ids::format::kTiff;
    }
    if (saveDialog == ids::value::kOn || page == ids::page::kStitch) out = ids::format::kTiff;
    if (out == -1) out = ids::format::kTiff;
    // This has to follow every step that can choose TIFF, or a huge scan would keep the plain TIFF
    // code.
    if (out == ids::format::kTiff && scan_.GetHugeImage()) out = 4330;
    Must(record->SetOutFormat(static_cast<uint32_t>(out)));
    int32_t original = saveDialog == ids::value::kOn ? ids::format::kTiff : format;
    if (original == ids::format::kTiff && scan_.GetHugeImage()) original = 4330;
    Must(record->SetOriginalFormat(static_cast<uint32_t>(original)));

    Must(record->SetShowSaveDialog(static_cast<uint16_t>(saveDialog)));
    Must(record->SetIndex(0));
    Must(record->SetUIMode(page == ids::page::kDriver ? uint16_t{ids::value::kOn} : uint16_t{ids::value::kOff}));
    Must(record->SetPullPushScan(scan_.GetPushScanning() ? 4771 : 4770));
    Must(record->SetPullPushButtonType(static_cast<uint16_t>(page)));
    // All four conditions must hold. The format is taken from the control itself, and push scans,
    // stitching and manual duplex do not ask for a next page.
    const bool askNext = Value(table, ids::control::kFormat) == ids::format::kMultiPdf && page != ids::page::kStitch &&
                         scanType != ids::kind::kManualDuplex && !scan_.GetPushScanning();
    Must(record->SetAskNextPage(askNext ? uint16_t{ids::value::kOn} : uint16_t{ids::value::kOff}));
    Must(record->SetThreshold(183));

    // The second argument is the custom value kept in the main store. When the control has no
    // value, scan_ keeps the scaling it already has.
    if (const int32_t scaling = Value(table, ids::control::kCopyScaling); scaling != -1) {
        scan_.SetCopyScaling(scaling, MainValue(c_, 0x50005));
    }
    if (const int32_t dpi = Value(table, ids::control::kOutputResolution); dpi != -1) {
        scan_.SetOutputDPI(dpi, MainValue(c_, 0x50006));
    }
    // The record gets the resolution that scan_ holds, so this must follow SetOutputDPI above. It
    // is written even when the control had no value.
    Must(record->SetOutputDPI(scan_.GetOutputDPI()));
    if (const int32_t brightness = Value(table, ids::control::kBrightness); brightness != -1) {
        Must(record->SetBrightness(static_cast<int16_t>(scan_.ExchangeSMCodeBrightness(brightness))));
    }

    Must(record->SetShowThumbnailWizard(ids::value::kOff));
    Must(record->SetPDFRotationByTag(pdf ? uint16_t{ids::value::kOn} : uint16_t{ids::value::kOff}));
    SetString(record, &ISM_SCAN_PARAM::SetSoftwareName, kSoftwareName);
    if (general != nullptr && named) {
        SetString(record, &ISM_SCAN_PARAM::SetDeviceName, deviceName);
    }
    if (device != nullptr) {
        SetString(record, &ISM_SCAN_PARAM::SetProducer, device->GetProducer());
        // The maximum width and length written here are read back from the record further down as
        // the image limits for PDF scans, so they have to be set first.
        Must(record->SetMinPDFPrintWidth(device->GetMinPDFWidth()));
        Must(record->SetMinPDFPrintLength(device->GetMinPDFLength()));
        Must(record->SetMaxPDFPrintWidth(device->GetMaxPDFWidth()));
        Must(record->SetMaxPDFPrintLength(device->GetMaxPDFLength()));
    }

    Must(record->SetCompressionQuality(static_cast<uint16_t>(ShownValue(table, ids::control::kQuality, 4461))));
    Must(record->SetSearchablePDF(static_cast<uint16_t>(EnabledCheckBox(table, ids::control::kSearchable))));
    // 4480 is the fallback. If the page's format is kScanner and did not convert to kAuto, 4481 is
    // used when scan_ reports HCPDF. For other formats the compression control decides, except
    // that black-and-white scans keep 4480.
    int32_t pdfCompression = 4480;
    if (Value(table, ids::control::kFormat) != ids::format::kScanner || format == ids::format::kAuto) {
        pdfCompression = mono ? 4480 : ShownValue(table, ids::control::kCompression, 4480);
    } else if (scan_.GetHCPDF()) {
        pdfCompression = 4481;
    }
    Must(record->SetPDFCompression(static_cast<uint16_t>(pdfCompression)));

    // Must run before the next step, which reads the application list of the save record.
    CreateSaveParam();

    // A new application gets the smaller image limits only on the stitch page.
    const std::string firstApp = AppString(c_.saveParam().appList[0]);
    // rfind with position 0 looks at the start of the string alone, so this is a prefix test. A
    // host kind other than 4882, including a missing one, counts as a new application too.
    const bool newApp =
        firstApp.rfind("@NewApp", 0) == 0 || Value(c_.page(ids::page::kStore), ids::control::kHostKind) != 4882;
    // The defaults hold for formats other than PDF. A large-size scan goes first whatever its
    // format. A PDF takes the device's limits, except on the stitch page, where a new application
    // gets 10208 by 10208 and others keep 10208 by 14032.
    uint32_t width = 10208;
    uint32_t length = 14032;
    if (record->GetLargeSizeScan() == ids::value::kOn) {
        width = 21000;
        length = 30000;
    } else if (pdf && page != ids::page::kStitch) {
        width = record->GetMaxPDFPrintWidth();
        length = record->GetMaxPDFPrintLength();
    } else if (pdf && newApp) {
        length = 10208;
    }
    Must(record->SetMaxImageWidth(width));
    Must(record->SetMaxImageLength(length));
    Must(record->SetYsqDrumletNumber(8));

    // Transfer types: every result is 5150 (no JPEG transfer) unless a row
    // names it.
    int32_t transfer[4] = {5150, 5150, 5150, 5150};
    // Without the tables or the device the lookup is skipped and all four results stay 5150.
    if (UC_UIDrumlet* tables = c_.uiDrumlet(); tables != nullptr && device != nullptr) {
        // The values carry no names, so their position is what ties each one to its column in the
        // lookup. Adding or moving an entry here means changing the lookup as well.
        const int32_t values[12] = {
            Value(table, ids::control::kDocKind),
            static_cast<int32_t>(device->GetDeviceAutoSupport14A()),
            static_cast<int32_t>(device->GetTransSupportBook()),
            static_cast<int32_t>(device->GetTransSupportADF()),
            static_cast<int32_t>(device->GetTransSupportFAU()),
            static_cast<int32_t>(device->GetInterface()),
            Value(table, ids::control::kColour),
            Value(table, ids::control::kResolution),
            Value(table, ids::control::kFormat),
            static_cast<int32_t>(device->GetJpegXferDeviceCorrect()),
            Value(table, ids::control::kPaper),
            Value(table, 3600),
        };
        tables->GetXferTypeFromListTable(values, transfer);
    }
    // The four results come back in a fixed order: the device's own transfer type, then those for
    // automatic scans from the book, the ADF and the FAU.
    Must(record->SetDeviceXferType(static_cast<uint32_t>(transfer[0])));
    Must(record->SetXferTypeAutoBook(static_cast<uint32_t>(transfer[1])));
    Must(record->SetXferTypeAutoADF(static_cast<uint32_t>(transfer[2])));
    Must(record->SetXferTypeAutoFAU(static_cast<uint32_t>(transfer[3])));
    Must(record->SetJPEGXferQuality(5160));
    Must(record->SetSOHO(device != nullptr ? device->GetSOHO() : 0));

    // Stitching uses the scan area whatever the paper control says.
    if (page == ids::page::kStitch) {
        Must(record->SetPaperSize(ids::paper::kScanArea));
    } else if (int32_t paper = Value(table, ids::control::kPaper); paper != -1) {
        // k2l is kept for photo scans only; other scan types use kL instead. The swap is made on
        // the control's code, before the conversion.
        if (paper == ids::paper::k2l && scanType != ids::kind::kPhoto) paper = ids::paper::kL;
        Must(record->SetPaperSize(static_cast<uint16_t>(scan_.ExchangeSMCodePaperSize(paper))));
    }
    const int32_t feederSize = Value(table, ids::control::kFeederSize);
    // A missing feeder size is written as 0, since the cast would turn -1 into 65535.
    Must(record->SetAutoADFPaperSize(static_cast<uint16_t>(feederSize == -1 ? 0 : feederSize)));
    Must(record->SetPDFPassword(static_cast<int16_t>(EnabledCheckBox(table, ids::control::kPassword))));
    // Without a main page the field is not written at all.
    if (const UC_Control* mainWindow = c_.page(ids::page::kMain)) {
        Must(record->SetIsDocumentDuplex(
            mainWindow->GetCtrlVisible(ids::page::kDocumentDuplex) == ids::value::kShown ? 1 : 0));
    }
    Must(record->SetIsCRDevice(device != nullptr && device->IsCRFlag() != 0 ? 1 : 0));

    // Keep this as the last step. The holder takes its clone here, so a field set on the record
    // afterwards would be missing from it.
    scan_.SetScanningParam(record);
}

}  // namespace fennick
