// The scan-settings record: every field filled from the scan page, the
// general page, the duplex sub-pages, the device capabilities and the push
// event; the save record is built on the way and the holder keeps a clone.
#include <initializer_list>

#include "Class/UC_ALM.h"
#include "Class/UC_Control.h"
#include "Class/UC_LLDDrumlet.h"
#include "Class/UC_Records.h"
#include "Class/UC_UIController.h"
#include "Class/UC_UIDrumlet.h"
#include "Class/UC_UIIDInfo.h"
#include "Header/uc_codes.h"
#include "Class/UC_RecordHelpers.h"
#include "foundation/wstring.h"

namespace fennick {

using namespace records;

bool IS_PDF_FORMAT(int32_t format) { return format == 4325 || format == 4326; }

bool IS_PAGEID_MAIL(int32_t pageId)
{
    return pageId == 3313 || pageId == 3314 || pageId == 3315 || pageId == 3318 || pageId == 3337 || pageId == 3340;
}

std::string CutUtf8(const std::string& text, std::size_t limit)
{
    if (text.size() <= limit) {
        return text;
    }
    std::size_t end = limit;
    // Step back over continuation bytes to the start of the cut character.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
        --end;
    }
    return text.substr(0, end);
}

UC_Records::UC_Records(UC_UIController& controller) : c_(controller) { scan_.Initialize(); }

int32_t UC_Records::ScanPage()
{
    if (c_.UIIDInfo_GetValueNum(kUIIDScanPage) == 0 || c_.UIIDInfo_GetValueNum(kUIIDScanPage) == kAbsent) {
        return -1;
    }
    return static_cast<int32_t>(c_.UIIDInfo_GetValue(kUIIDScanPage, 0));
}

UC_Control* UC_Records::MakeScanPageCurrent(int32_t scanPage)
{
    if (scanPage <= 0) {
        return nullptr;
    }
    if (c_.GetPageID() != scanPage) {
        c_.SetPageID(scanPage);
    }
    return c_.page(scanPage);
}

bool UC_Records::DeviceNames(std::string* name, std::string* bonjour)
{
    const UC_Control* general = c_.page(kGeneralPage);
    if (general == nullptr) {
        return false;
    }
    const int32_t start = general->GetCtrlUiidDefStart(kDeviceChooser);
    if (start == -1 || static_cast<uint32_t>(start) == kNoUIID) {
        return false;
    }
    const int32_t index = general->GetCtrlValue(kDeviceChooser) - start;
    const uint32_t count = c_.UIIDInfo_GetStringNum(static_cast<uint32_t>(start));
    if (index < 0 || count == kAbsent || static_cast<uint32_t>(index) >= count) {
        return false;
    }
    if (const std::string* text = c_.UIIDInfo_GetString(static_cast<uint32_t>(start), static_cast<uint32_t>(index))) {
        *name = *text;
    }
    const uint32_t bonjourCount = c_.UIIDInfo_GetStringNum(kUIIDBonjourNames);
    if (bonjour != nullptr && bonjourCount != kAbsent && static_cast<uint32_t>(index) < bonjourCount) {
        if (const std::string* text = c_.UIIDInfo_GetString(kUIIDBonjourNames, static_cast<uint32_t>(index))) {
            *bonjour = *text;
        }
    }
    return true;
}

int32_t UC_Records::AllowedFormat(int32_t format)
{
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
        if (first == -1 && allowed != 4331) {
            first = allowed;
        }
    }
    return first;
}

int32_t UC_Records::CheckBox2(const UC_Control* table, int32_t id, int32_t pageId)
{
    const int32_t value = Value(table, id);
    if (value != -1) {
        return value;
    }
    const bool cr = c_.lldDrumlet() != nullptr && c_.lldDrumlet()->IsCRFlag() != 0;
    return (cr && id == 3782 && pageId != 3305 && pageId != 3301 && pageId != 3316) ? kOn : kOff;
}

int32_t UC_Records::ResizeFrom(const UC_Control* general, bool wanted)
{
    int32_t resize = 4553;
    if (wanted && general != nullptr) {
        const bool send = c_.lldDrumlet() != nullptr && c_.lldDrumlet()->IsSendDevice() != 0;
        resize = general->GetCtrlValue(send ? 3708 : 3583);
        if (resize < 4550 || resize > 4555) {
            resize = 4553;
        }
    }
    return resize;
}

void UC_Records::GetScanningParam(ISM_SCAN_PARAM* record)
{
    if (UC_ALM* alm = c_.alm()) {
        alm->InitParameter();
    }
    scan_.InitParameter();

    const int32_t page = ScanPage();
    if (page != kCancelPushPage) {
        if (UC_UIIDInfo* main = c_.store(kMainPage); main != nullptr && !main->IsValue(kPageListKey, page)) {
            Throw(kErrScanPage);
        }
    }
    scan_.SetScanPageID(static_cast<uint32_t>(page));
    UC_Control* table = MakeScanPageCurrent(page);
    const UC_Control* general = c_.page(kGeneralPage);
    UC_LLDDrumlet* device = c_.lldDrumlet();
    const int32_t pushSupport = device != nullptr ? static_cast<int32_t>(device->GetPushSupportAnswer()) : 0;

    Must(record->SetOutFormatAutoDoc(static_cast<uint32_t>(scan_.ExchangeSMCodeOutFormat(AllowedFormat(4326)))));
    Must(record->SetOutFormatAutoPic(static_cast<uint32_t>(scan_.ExchangeSMCodeOutFormat(AllowedFormat(4321)))));

    int32_t format = 0;
    int32_t scanType = 0;
    int32_t colour = 0;
    int32_t saveDialog = 0;
    if (table != nullptr) {
        format = scan_.ExchangeSMCodeOutFormat(table->GetCtrlValue(3576));
        scanType = scan_.ExchangeSMCodeScanType(table->GetCtrlValue(3572), page);
        colour = scan_.ExchangeSMCodeColorMode(table->GetCtrlValue(3573));
        saveDialog = CheckBox(table, 3609);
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
        if (!bonjour.empty()) {
            Must(record->SetBonjourName(CutUtf8(bonjour, kNameBytes).c_str()));
        }
    }

    if (table != nullptr) {
        const bool mail = table->GetCtrlValue(3620) == kSelected || IS_PAGEID_MAIL(page) || page == 3339 ||
                          (page == 3344 && scan_.IsAttachToEmail());
        Must(record->SetResizeImage(static_cast<uint16_t>(ResizeFrom(general, mail))));
    }
    Must(record->SetOCRLanguage(static_cast<uint16_t>(OcrLanguage(general))));
    Must(record->SetUnsharpLevel(static_cast<uint16_t>(UnsharpLevel(general))));

    if (scanType != -1) {
        Must(record->SetScanType(static_cast<uint32_t>(scanType)));
    }
    if (colour != -1) {
        Must(record->SetColorMode(static_cast<uint16_t>(colour)));
    }
    if (const int32_t resolution = Value(table, 3575); resolution != -1) {
        Must(record->SetResolution(static_cast<uint16_t>(scan_.ExchangeSMCodeResolution(resolution))));
    }
    Must(record->SetCustomWidth(MainValue(c_, 0x50003)));
    Must(record->SetCustomHeight(MainValue(c_, 0x50004)));
    Must(record->SetDeviceCompression(static_cast<uint16_t>(CheckBox(table, 3611))));
    Must(record->SetAutoImageProcess(
        (Value(table, 3599) == kOn || Value(table, 3600) == kOn) ? uint16_t{kOn} : uint16_t{kOff}));

    const bool automatic = scanType == 4170;
    const bool plain = automatic || scanType == 4160;
    const bool mono = colour == 4222;
    int32_t usm = scan_.ExchangeSMCodeUsm(CheckBox2(table, 3782, page), pushSupport, page);
    if (automatic || mono) usm = kOff;
    Must(record->SetUSM(static_cast<uint16_t>(usm)));
    int32_t descreen = scan_.ExchangeSMCodeDescreen(CheckBox(table, 3604), pushSupport, page);
    if (plain || mono) descreen = kOff;
    Must(record->SetDescreen(static_cast<uint16_t>(descreen)));
    int32_t showThrough = scan_.ExchangeSMCodeShowThrough(CheckBox(table, 3603), pushSupport, page);
    if (plain || mono) showThrough = kOff;
    Must(record->SetReduceShowThrough(static_cast<uint16_t>(showThrough)));
    Must(record->SetCuBS((Value(table, 3605) == kOn || Value(table, 3606) == kOn) ? uint16_t{kOn} : uint16_t{kOff}));
    Must(record->SetAdjustSkew(static_cast<uint16_t>(plain ? kOff : CheckBox(table, 3607))));
    Must(record->SetAdjustDirection(static_cast<uint16_t>(plain ? kOff : CheckBox(table, 3608))));

    int32_t duplex = kOff;
    if (table != nullptr && table->GetCtrlVisible(3601) == kVisible) {
        duplex = scan_.ExchangeSMCodeScanSide(CheckBox(table, 3601), pushSupport);
    }
    Must(record->SetADFDuplexForAutoScan(static_cast<uint16_t>(duplex)));
    const UC_Control* duplexPage = c_.page(kDuplexPage);
    const bool duplexOptions = table != nullptr && table->GetCtrlIDExist(kDuplexPage) != 0;
    const int32_t direction = duplexOptions ? Radio(duplexPage, {3613, 3614}) : 3613;
    Must(record->SetADFOrientation(static_cast<uint16_t>(scan_.ExchangeSMCodeDocDirect(direction, pushSupport))));
    const int32_t binding = duplexOptions ? Radio(duplexPage, {3615, 3616}) : 3615;
    Must(record->SetADFRotateRearImage(static_cast<uint16_t>(scan_.ExchangeSMCodeDuplexBind(binding, pushSupport))));
    const bool outputOptions = table != nullptr && table->GetCtrlIDExist(kOutputPage) != 0;
    const int32_t output = outputOptions ? Radio(c_.page(kOutputPage), {3617, 3618}) : 3617;
    Must(record->SetADFRejection(static_cast<uint16_t>(scan_.ExchangeSMCodeDuplexOutPut(output, pushSupport))));
    Must(record->SetADFAsynchronousRead(kOn));
    Must(record->SetADFScanAdvance(static_cast<uint16_t>(device != nullptr ? device->GetADFScanAdvance() : 0)));

    if (table != nullptr) {
        const int32_t start = table->GetCtrlUiidDefStart(kFileName);
        if (start != -1 && static_cast<uint32_t>(start) != kNoUIID) {
            const int32_t index = table->GetCtrlValue(kFileName) - start;
            const uint32_t count = c_.UIIDInfo_GetStringNum(static_cast<uint32_t>(start));
            if (index >= 0 && count != kAbsent && static_cast<uint32_t>(index) < count) {
                if (const std::string* name =
                        c_.UIIDInfo_GetString(static_cast<uint32_t>(start), static_cast<uint32_t>(index))) {
                    SetString(record, &ISM_SCAN_PARAM::SetOutFileName, *name);
                }
            }
        }
    }

    const int32_t huge = CheckBox(table, kHugeImage);
    scan_.SetHugeImage(Value(table, kHugeImage) == kOn);
    Must(record->SetLargeSizeScan(static_cast<uint16_t>(huge)));

    int32_t out = format;
    if (pdf && saveDialog != kOn && page == kDriverPage) {
        scan_.SetDftHPDF(true);
        out = 4322;
    }
    if (format == 4326) {
        scan_.SetYsqAskNextPage(true);
        out = 4322;
    }
    if (saveDialog == kOn || page == kStitchPage) out = 4322;
    if (out == -1) out = 4322;
    if (out == 4322 && scan_.GetHugeImage()) out = 4330;
    Must(record->SetOutFormat(static_cast<uint32_t>(out)));
    int32_t original = saveDialog == kOn ? 4322 : format;
    if (original == 4322 && scan_.GetHugeImage()) original = 4330;
    Must(record->SetOriginalFormat(static_cast<uint32_t>(original)));

    Must(record->SetShowSaveDialog(static_cast<uint16_t>(saveDialog)));
    Must(record->SetIndex(0));
    Must(record->SetUIMode(page == kDriverPage ? uint16_t{kOn} : uint16_t{kOff}));
    Must(record->SetPullPushScan(scan_.GetPushScanning() ? 4771 : 4770));
    Must(record->SetPullPushButtonType(static_cast<uint16_t>(page)));
    const bool askNext =
        Value(table, 3576) == 4326 && page != kStitchPage && scanType != 4168 && !scan_.GetPushScanning();
    Must(record->SetAskNextPage(askNext ? uint16_t{kOn} : uint16_t{kOff}));
    Must(record->SetThreshold(183));

    if (const int32_t scaling = Value(table, 3584); scaling != -1) {
        scan_.SetCopyScaling(scaling, MainValue(c_, 0x50005));
    }
    if (const int32_t dpi = Value(table, 3773); dpi != -1) {
        scan_.SetOutputDPI(dpi, MainValue(c_, 0x50006));
    }
    Must(record->SetOutputDPI(scan_.GetOutputDPI()));
    if (const int32_t brightness = Value(table, 3645); brightness != -1) {
        Must(record->SetBrightness(static_cast<int16_t>(scan_.ExchangeSMCodeBrightness(brightness))));
    }

    Must(record->SetShowThumbnailWizard(kOff));
    Must(record->SetPDFRotationByTag(pdf ? uint16_t{kOn} : uint16_t{kOff}));
    SetString(record, &ISM_SCAN_PARAM::SetSoftwareName, kSoftwareName);
    if (general != nullptr && named) {
        SetString(record, &ISM_SCAN_PARAM::SetDeviceName, deviceName);
    }
    if (device != nullptr) {
        SetString(record, &ISM_SCAN_PARAM::SetProducer, device->GetProducer());
        Must(record->SetMinPDFPrintWidth(device->GetMinPDFWidth()));
        Must(record->SetMinPDFPrintLength(device->GetMinPDFLength()));
        Must(record->SetMaxPDFPrintWidth(device->GetMaxPDFWidth()));
        Must(record->SetMaxPDFPrintLength(device->GetMaxPDFLength()));
    }

    Must(record->SetCompressionQuality(static_cast<uint16_t>(ShownValue(table, 3587, 4461))));
    Must(record->SetSearchablePDF(static_cast<uint16_t>(EnabledCheckBox(table, 3610))));
    int32_t pdfCompression = 4480;
    if (Value(table, 3576) != 4332 || format == 4331) {
        pdfCompression = mono ? 4480 : ShownValue(table, 3588, 4480);
    } else if (scan_.GetHCPDF()) {
        pdfCompression = 4481;
    }
    Must(record->SetPDFCompression(static_cast<uint16_t>(pdfCompression)));

    CreateSaveParam();

    // A new application gets the smaller image limits only on the stitch page.
    const std::string firstApp = AppString(c_.saveParam().appList[0]);
    const bool newApp =
        firstApp.rfind("@NewApp", 0) == 0 || Value(c_.page(kMainPage), 3681) != 4882;
    uint32_t width = 10208;
    uint32_t length = 14032;
    if (record->GetLargeSizeScan() == kOn) {
        width = 21000;
        length = 30000;
    } else if (pdf && page != kStitchPage) {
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
    if (UC_UIDrumlet* tables = c_.uiDrumlet(); tables != nullptr && device != nullptr) {
        const int32_t values[12] = {
            Value(table, 3572),
            static_cast<int32_t>(device->GetDeviceAutoSupport14A()),
            static_cast<int32_t>(device->GetTransSupportBook()),
            static_cast<int32_t>(device->GetTransSupportADF()),
            static_cast<int32_t>(device->GetTransSupportFAU()),
            static_cast<int32_t>(device->GetInterface()),
            Value(table, 3573),
            Value(table, 3575),
            Value(table, 3576),
            static_cast<int32_t>(device->GetJpegXferDeviceCorrect()),
            Value(table, 3574),
            Value(table, 3600),
        };
        tables->GetXferTypeFromListTable(values, transfer);
    }
    Must(record->SetDeviceXferType(static_cast<uint32_t>(transfer[0])));
    Must(record->SetXferTypeAutoBook(static_cast<uint32_t>(transfer[1])));
    Must(record->SetXferTypeAutoADF(static_cast<uint32_t>(transfer[2])));
    Must(record->SetXferTypeAutoFAU(static_cast<uint32_t>(transfer[3])));
    Must(record->SetJPEGXferQuality(5160));
    Must(record->SetSOHO(device != nullptr ? device->GetSOHO() : 0));

    if (page == kStitchPage) {
        Must(record->SetPaperSize(4261));
    } else if (int32_t paper = Value(table, 3574); paper != -1) {
        if (paper == 4241 && scanType != 4160) paper = 4240;
        Must(record->SetPaperSize(static_cast<uint16_t>(scan_.ExchangeSMCodePaperSize(paper))));
    }
    const int32_t feederSize = Value(table, 3775);
    Must(record->SetAutoADFPaperSize(static_cast<uint16_t>(feederSize == -1 ? 0 : feederSize)));
    Must(record->SetPDFPassword(static_cast<int16_t>(EnabledCheckBox(table, 3757))));
    if (const UC_Control* mainWindow = c_.page(kMainWindowPage)) {
        Must(record->SetIsDocumentDuplex(mainWindow->GetCtrlVisible(3345) == kVisible ? 1 : 0));
    }
    Must(record->SetIsCRDevice(device != nullptr && device->IsCRFlag() != 0 ? 1 : 0));

    scan_.SetScanningParam(record);
}

}  // namespace fennick
