// Whether another page is wanted after a scan, and the conversion record of
// the conversions the application runs itself (after the save dialog, for
// stitching, for a change of format).
#include "Class/UC_ALM.h"
#include "Class/UC_Control.h"
#include "Class/UC_LLDDrumlet.h"
#include "Class/UC_PageSteps.h"
#include "Class/UC_RecordHelpers.h"
#include "Class/UC_Records.h"
#include "Class/UC_UIController.h"

namespace fennick {

using namespace records;

void UC_Records::GetRequireNextParam(UTLP_RequireNextParam* param, uint32_t phase)
{
    param->size = sizeof(UTLP_RequireNextParam);
    param->request = 0;
    if (phase == 4) {
        return;
    }
    const int32_t page = ScanPage();
    const UC_Control* table = c_.page(page);
    const int32_t kind = Value(table, kDocKind);
    if (Value(table, 3576) == 4326 && (kind != 4168 || phase == 3) && phase != 1) {
        if (scan_.GetPushScanning()) {
            const uint32_t pushPage = scan_.GetPushScanPageID();
            if (pushPage == 3319 || pushPage == 3339) param->request = 1;
        } else if (page != kDriverPage) {
            param->request = 1;
        }
    }
    if (param->request != 1 && kind == 4168 && phase != 3) {
        const UC_Control* duplex = c_.page(kDuplexPage);
        auto selected = [&](int32_t id, int32_t absent) {
            return (duplex ? duplex->GetCtrlValue(id) : absent) == kSelected;
        };
        const bool longEdge = selected(3613, kSelected);
        const bool shortEdge = selected(3614, kUnselected);
        const bool front = selected(3615, kSelected);
        const bool back = selected(3616, kUnselected);
        if (longEdge && front) param->request = 2;
        else if (longEdge && back) param->request = 3;
        else if (shortEdge && front) param->request = 4;
        else if (shortEdge && back) param->request = 5;
        else Throw(kErrRecordSteps);
    }
}

void UC_Records::GetXFormInfo(ISM_XFORM_INFO* info, uint32_t purpose)
{
    if (purpose > 3) {
        Throw(kErrBadArgument);
    }
    const bool afterDialog = purpose == 0 || purpose == 3;
    const int32_t dialogPage = purpose == 3 ? kSaveDialogPdfPage : kSaveDialogPage;
    if (afterDialog) {
        // Load the dialog page from the scanned page, as opening the dialog
        // does, and leave the open page as it was.
        const int32_t open = c_.GetPageID();
        if (auto* pages = dynamic_cast<UC_PageSteps*>(&c_.pageSteps()); pages != nullptr && c_.page(dialogPage)) {
            c_.SetPageID(dialogPage);
            pages->MergeSaveDlgInfo(true);
            if (open != 0) c_.SetPageID(open);
        }
    }
    const int32_t page = ScanPage();
    const UC_Control* scanTable = c_.page(page);
    const UC_Control* dialog = c_.page(dialogPage);
    const UC_Control* options = afterDialog ? dialog : scanTable;
    const UC_Control* general = c_.page(kGeneralPage);
    UC_LLDDrumlet* device = c_.lldDrumlet();
    int32_t saveDialog = Value(scanTable, kSaveDialog);
    if (saveDialog == -1) saveDialog = kOff;

    std::string deviceName;
    if (general != nullptr && DeviceNames(&deviceName, nullptr)) {
        SetString(info, &ISM_XFORM_INFO::SetDeviceName, deviceName);
    }
    SetString(info, &ISM_XFORM_INFO::SetSoftwareName, kSoftwareName);
    SetString(info, &ISM_XFORM_INFO::SetCreator, std::string());
    SetString(info, &ISM_XFORM_INFO::SetProducer, device != nullptr ? device->GetProducer() : std::string());

    const bool huge = scan_.GetHugeImage();
    const uint32_t input = huge ? 4330 : 4322;
    int32_t output = 4322;
    if (afterDialog) {
        if (dialog != nullptr) output = scan_.ExchangeSMCodeOutFormat(dialog->GetCtrlValue(3576));
    } else if (page != kStitchPage) {
        output = scan_.ExchangeSMCodeOutFormat(saveDialog != kOff ? Value(dialog, 3576) : Value(scanTable, 3576));
    } else if (saveDialog != kOn) {
        output = scan_.ExchangeSMCodeOutFormat(Value(scanTable, 3576));
        if (output == 4326 && purpose == 1) output = 4322;
    }
    // A page without a format control converts to TIFF, as the scan record does.
    if (output == -1) output = 4322;
    if (output == 4322 && huge) output = 4330;
    Must(info->SetXformType(input, static_cast<uint32_t>(output)));

    const bool plainKind = (page == 3307 || page == 3337) &&
                           (Value(options, kDocKind) == 4170 || Value(options, kDocKind) == 4160);
    if (dialog != nullptr || plainKind) {
        Must(info->SetAdjustSkew(static_cast<uint16_t>(plainKind ? kOff : CheckBox(dialog, 3607))));
    }
    int32_t direction = dialog != nullptr ? CheckBox(dialog, 3608) : 0;
    if (scanTable == nullptr || scanTable->GetCtrlVisible(3608) != kVisible || afterDialog || plainKind) {
        direction = kOff;
    }
    Must(info->SetAdjustDocumentDirection(static_cast<uint16_t>(direction)));

    if (scanTable != nullptr) {
        const bool mail = scanTable->GetCtrlValue(3620) == kSelected || IS_PAGEID_MAIL(page) || page == 3339;
        Must(info->SetResizeImage(static_cast<int16_t>(ResizeFrom(general, mail))));
    }
    Must(info->SetOCRLanguage(static_cast<uint32_t>(OcrLanguage(general))));
    Must(info->SetUnsharpLevel(static_cast<uint16_t>(UnsharpLevel(general))));
    Must(info->SetImageCompression(static_cast<int16_t>(ShownValue(options, 3587, 4461))));
    if (scanTable != nullptr && options != nullptr) {
        const int32_t scanFormat = scanTable->GetCtrlValue(3576);
        int32_t compression = 4480;
        if (scanFormat != 4332 || scan_.ExchangeSMCodeOutFormat(scanFormat) == 4331) {
            compression = scanTable->GetCtrlValue(3573) == 4222 ? 4480 : ShownValue(options, 3588, 4480);
        } else if (scan_.GetHCPDF()) {
            compression = 4481;
        }
        Must(info->SetPDFCompression(static_cast<int16_t>(compression)));
    }
    Must(info->SetSearchablePDF(static_cast<int16_t>(EnabledCheckBox(options, 3610))));
    Must(info->SetPDFPassword(static_cast<int16_t>(EnabledCheckBox(options, 3757))));
    if (scanTable != nullptr) {
        const int32_t format = scan_.ExchangeSMCodeOutFormat(scanTable->GetCtrlValue(3576));
        Must(info->SetImageRotationByPDFTag(IS_PDF_FORMAT(format) ? uint16_t{kOn} : uint16_t{kOff}));
    }
    if (device != nullptr) {
        Must(info->SetMinPDFPrintWidth(device->GetMinPDFWidth()));
        Must(info->SetMinPDFPrintLength(device->GetMinPDFLength()));
        Must(info->SetMaxPDFPrintWidth(device->GetMaxPDFWidth()));
        Must(info->SetMaxPDFPrintLength(device->GetMaxPDFLength()));
    }
    if (afterDialog) {
        if (UC_ALM* alm = c_.alm(); alm != nullptr && scan_.GetSMScanParamRef() != nullptr) {
            alm->CountUpScanData(scan_.GetSMScanParamRef(), info);
        }
    }
}

}  // namespace fennick
