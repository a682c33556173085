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
#include "orb_ids.h"

namespace fennick {

using namespace records;

// The answer lands in request: 0 for no further page, 1 for one more page of a multi-page PDF, and
// 2 to 5 for the manual duplex order. It starts at 0, so a page that matches neither test below
// asks for nothing.
void UC_Records::GetRequireNextParam(UTLP_RequireNextParam* param, uint32_t phase) {
    param->size = sizeof(UTLP_RequireNextParam);
    param->request = 0;
    // Phase 4 leaves before any page is looked up, so its answer is 0 whatever the settings are.
    if (phase == 4) {
        return;
    }
    const int32_t page = ScanPage();
    const UC_Control* table = c_.page(page);
    const int32_t kind = Value(table, ids::control::kDocKind);
    // Manual duplex reaches this branch in phase 3 alone. With the multi-page format and that
    // kind, phase 3 can give 1, while phase 2 falls through to the duplex test and gives 2 to 5.
    // Phase 1 is shut out here for any kind.
    if (Value(table, ids::control::kFormat) == ids::format::kMultiPdf &&
        (kind != ids::kind::kManualDuplex || phase == 3) && phase != 1) {
        if (scan_.GetPushScanning()) {
            // During a push scan the push page decides, and a push page other than these two keeps
            // 0. The driver page test applies only when no push scan is running.
            const uint32_t pushPage = scan_.GetPushScanPageID();
            if (pushPage == ids::page::kPushPdf || pushPage == ids::page::kPushSend) param->request = 1;
        } else if (page != ids::page::kDriver) {
            param->request = 1;
        }
    }
    if (param->request != 1 && kind == ids::kind::kManualDuplex && phase != 3) {
        const UC_Control* duplex = c_.page(ids::page::kDuplexOptions);
        // The absent value counts when the whole duplex page is missing, not when one control is.
        // With no page the defaults read as long edge and front first, which gives request 2.
        auto selected = [&](int32_t id, int32_t absent) {
            return (duplex ? duplex->GetCtrlValue(id) : absent) == ids::value::kSelected;
        };
        const bool longEdge = selected(ids::control::kDuplexLongEdge, ids::value::kSelected);
        const bool shortEdge = selected(ids::control::kDuplexShortEdge, ids::value::kUnselected);
        const bool front = selected(ids::control::kDuplexFrontFirst, ids::value::kSelected);
        const bool back = selected(ids::control::kDuplexBackFirst, ids::value::kUnselected);
        // The order settles overlaps: long edge is tried before short edge, and front before back.
        // Short edge with back first gives 5. A page where no pair is selected has no valid answer
        // and throws.
        if (longEdge && front)
            param->request = 2;
        else if (longEdge && back)
            param->request = 3;
        else if (shortEdge && front)
            param->request = 4;
        else if (shortEdge && back)
            param->request = 5;
        else
            Throw(kErrRecordSteps);
    }
}

// Purposes 0 and 3 describe a conversion after the save dialog, and 1 and 2 one without it. The
// settings are gathered from the scanned page, the dialog page, the general page and the device,
// and any of these may be null.
void UC_Records::GetXFormInfo(ISM_XFORM_INFO* info, uint32_t purpose) {
    if (purpose > 3) {
        Throw(kErrBadArgument);
    }
    const bool afterDialog = purpose == 0 || purpose == 3;
    const int32_t dialogPage = purpose == 3 ? ids::page::kSaveDialogPdf : ids::page::kSaveDialog;
    if (afterDialog) {
        // Load the dialog page from the scanned page, as opening the dialog
        // does, and leave the open page as it was.
        const int32_t open = c_.GetPageID();
        // MergeSaveDlgInfo takes the current page as the dialog, so the page has to be switched
        // first. Another implementation of the page steps makes the cast null, and the copy is
        // then skipped.
        if (auto* pages = dynamic_cast<UC_PageSteps*>(&c_.pageSteps()); pages != nullptr && c_.page(dialogPage)) {
            c_.SetPageID(dialogPage);
            pages->MergeSaveDlgInfo(true);
            // An id of 0 means that no page was open, so there is none to go back to and the
            // dialog page stays current.
            if (open != 0) c_.SetPageID(open);
        }
    }
    const int32_t page = ScanPage();
    const UC_Control* scanTable = c_.page(page);
    const UC_Control* dialog = c_.page(dialogPage);
    // Choices the user can change in the dialog are read from the dialog page after it has closed,
    // otherwise from the scanned page.
    const UC_Control* options = afterDialog ? dialog : scanTable;
    const UC_Control* general = c_.page(ids::page::kGeneral);
    UC_LLDDrumlet* device = c_.lldDrumlet();
    int32_t saveDialog = Value(scanTable, ids::control::kSaveDialog);
    // A page without this control counts as one with the dialog off, so the format below is not
    // looked up on the dialog page because of a -1.
    if (saveDialog == -1) saveDialog = ids::value::kOff;

    std::string deviceName;
    if (general != nullptr && DeviceNames(&deviceName, nullptr)) {
        SetString(info, &ISM_XFORM_INFO::SetDeviceName, deviceName);
    }
    SetString(info, &ISM_XFORM_INFO::SetSoftwareName, kSoftwareName);
    SetString(info, &ISM_XFORM_INFO::SetCreator, std::string());
    SetString(info, &ISM_XFORM_INFO::SetProducer, device != nullptr ? device->GetProducer() : std::string());

    const bool huge = scan_.GetHugeImage();
    const uint32_t input = huge ? 4330 : ids::format::kTiff;
    int32_t output = ids::format::kTiff;
    if (afterDialog) {
        if (dialog != nullptr) output = scan_.ExchangeSMCodeOutFormat(dialog->GetCtrlValue(ids::control::kFormat));
    } else if (page != ids::page::kStitch) {
        output =
            scan_.ExchangeSMCodeOutFormat(saveDialog != ids::value::kOff ? Value(dialog, ids::control::kFormat)
                                                                         : Value(scanTable, ids::control::kFormat));
    } else if (saveDialog != ids::value::kOn) {
        // For stitching with the save dialog on, this branch is not entered and the output stays
        // TIFF. Purpose 1 also turns a multi-page PDF back into TIFF.
        output = scan_.ExchangeSMCodeOutFormat(Value(scanTable, ids::control::kFormat));
        if (output == ids::format::kMultiPdf && purpose == 1) output = ids::format::kTiff;
    }
    // A page without a format control converts to TIFF, as the scan record does.
    if (output == -1) output = ids::format::kTiff;
    // A huge image has its own code in place of TIFF on both sides. Huge with TIFF output becomes
    // 4330 to 4330, and huge with another format becomes 4330 to that format.
    if (output == ids::format::kTiff && huge) output = 4330;
    Must(info->SetXformType(input, static_cast<uint32_t>(output)));

    const bool plainKind = (page == ids::page::kCustom || page == ids::page::kEmail) &&
                           (Value(options, ids::control::kDocKind) == ids::kind::kAuto ||
                            Value(options, ids::control::kDocKind) == ids::kind::kPhoto);
    // With neither a dialog page nor a plain kind there is no source for this setting, and info
    // keeps what it had.
    if (dialog != nullptr || plainKind) {
        Must(info->SetAdjustSkew(
            static_cast<uint16_t>(plainKind ? ids::value::kOff : CheckBox(dialog, ids::control::kBacklight))));
    }
    int32_t direction = dialog != nullptr ? CheckBox(dialog, ids::control::kDust) : 0;
    // The checkbox counts only for purposes 1 and 2, on a scanned page that shows the control, and
    // not for a plain kind. Otherwise the direction is off.
    if (scanTable == nullptr || scanTable->GetCtrlVisible(ids::control::kDust) != ids::value::kShown || afterDialog ||
        plainKind) {
        direction = ids::value::kOff;
    }
    Must(info->SetAdjustDocumentDirection(static_cast<uint16_t>(direction)));

    if (scanTable != nullptr) {
        const bool mail = scanTable->GetCtrlValue(ids::control::kAfterMail) == ids::value::kSelected ||
                          IS_PAGEID_MAIL(page) || page == ids::page::kPushSend;
        Must(info->SetResizeImage(static_cast<int16_t>(ResizeFrom(general, mail))));
    }
    Must(info->SetOCRLanguage(static_cast<uint32_t>(OcrLanguage(general))));
    Must(info->SetUnsharpLevel(static_cast<uint16_t>(UnsharpLevel(general))));
    Must(info->SetImageCompression(static_cast<int16_t>(ShownValue(options, ids::control::kQuality, 4461))));
    if (scanTable != nullptr && options != nullptr) {
        const int32_t scanFormat = scanTable->GetCtrlValue(ids::control::kFormat);
        int32_t compression = 4480;
        // Black and white gives 4480 before the options are consulted. A scanner format that does
        // not resolve to automatic ignores them as well and takes 4481 or 4480 from GetHCPDF.
        if (scanFormat != ids::format::kScanner || scan_.ExchangeSMCodeOutFormat(scanFormat) == ids::format::kAuto) {
            compression = scanTable->GetCtrlValue(ids::control::kColour) == ids::colour::kBlackWhite
                              ? 4480
                              : ShownValue(options, ids::control::kCompression, 4480);
        } else if (scan_.GetHCPDF()) {
            compression = 4481;
        }
        Must(info->SetPDFCompression(static_cast<int16_t>(compression)));
    }
    Must(info->SetSearchablePDF(static_cast<int16_t>(EnabledCheckBox(options, ids::control::kSearchable))));
    Must(info->SetPDFPassword(static_cast<int16_t>(EnabledCheckBox(options, ids::control::kPassword))));
    if (scanTable != nullptr) {
        const int32_t format = scan_.ExchangeSMCodeOutFormat(scanTable->GetCtrlValue(ids::control::kFormat));
        Must(info->SetImageRotationByPDFTag(IS_PDF_FORMAT(format) ? uint16_t{ids::value::kOn}
                                                                  : uint16_t{ids::value::kOff}));
    }
    if (device != nullptr) {
        Must(info->SetMinPDFPrintWidth(device->GetMinPDFWidth()));
        Must(info->SetMinPDFPrintLength(device->GetMinPDFLength()));
        Must(info->SetMaxPDFPrintWidth(device->GetMaxPDFWidth()));
        Must(info->SetMaxPDFPrintLength(device->GetMaxPDFLength()));
    }
    if (afterDialog) {
        // Counting comes last because it is handed the finished info. It needs the scan parameters
        // as well, and purposes 1 and 2 are not counted here.
        if (UC_ALM* alm = c_.alm(); alm != nullptr && scan_.GetSMScanParamRef() != nullptr) {
            alm->CountUpScanData(scan_.GetSMScanParamRef(), info);
        }
    }
}

}  // namespace fennick
