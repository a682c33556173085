// The save record (how to save, which applications to hand the files to),
// the report of a finished scan, and the intake of a scanner-button event.
#include <algorithm>

#include "Class/UC_ALM.h"
#include "Class/UC_Control.h"
#include "Class/UC_RecordHelpers.h"
#include "Class/UC_Records.h"
#include "Class/UC_UIController.h"
#include "Class/UC_UIDrumlet.h"
#include "Class/UC_UIIDInfo.h"
#include "orb_ids.h"

namespace fennick {

using namespace records;

namespace {

// Decides how a finished scan is saved and which applications its files are offered to, and
// reports the scan to the usage log. CreateSaveParam does the deciding: it reads the scan page's
// controls, picks a hand-off row through ChooseHandOff and fills the save record kept by the
// controller. GetSaveParam later copies that record out, and SetScanningParam resolves its first
// application to a name for the log, so both depend on CreateSaveParam having run. The constant is
// the most applications the list is filled with.
constexpr uint32_t kAppSlots = 16;

// Where the hand-off list comes from: a drop-down D (0: a built-in row), the
// radio R whose fallback application applies, and the usage-log choice U.
struct HandOff {
    int32_t dropDown = 0;
    int32_t radio = 0;
    int32_t usage = 0;
    uint32_t builtIn = 0;  // kUIIDPrinterApp or kUIIDNoApp without a drop-down
};

// The first match wins, so the order is the priority: a button event asking for mail beats the
// selected radios, and a selected radio beats the page-based defaults below it. On page kOcr with
// kAfterPrint selected, for example, the print row is returned.
HandOff ChooseHandOff(const UC_Control* table, int32_t page, bool mailEvent) {
    auto selected = [&](int32_t id) { return Value(table, id) == ids::value::kSelected; };
    if (page == ids::page::kPushButton && mailEvent)
        return {ids::control::kMailWith, ids::control::kAfterMail, ids::control::kAfterMail};
    if (selected(ids::control::kAfterOpen))
        return {Value(table, ids::control::kHugeImage) == ids::value::kOn ? ids::control::kOpenHugeWith
                                                                          : ids::control::kOpenWith,
                ids::control::kAfterOpen, ids::control::kAfterOpen};
    if (selected(ids::control::kAfterPrint))
        return {ids::control::kPrintWith, ids::control::kAfterPrint, ids::control::kAfterPrint};
    if (selected(ids::control::kAfterDocument))
        return {ids::control::kDocumentWith, ids::control::kAfterDocument, ids::control::kAfterDocument};
    if (selected(ids::control::kAfterOcr) || page == ids::page::kOcr)
        return {ids::control::kOcrWith, ids::control::kAfterOcr, ids::control::kAfterOcr};
    if (selected(ids::control::kAfterMail) || page == ids::page::kEmail || page == ids::page::kPushMail ||
        page == 3340 || page == 3314 || page == 3313 || page == 3315) {
        return {ids::control::kMailWith, ids::control::kAfterMail, ids::control::kAfterMail};
    }
    // The fallback application follows the print radio while the usage log records mail; the two
    // fields differ only in this row.
    if (page == ids::page::kPushSend)
        return {ids::control::kSendTo, ids::control::kAfterPrint, ids::control::kAfterMail};
    if (page == ids::page::kPushCopy) return {0, 0, 0, kUIIDPrinterApp};
    return {0, 0, ids::control::kAfterNothing, kUIIDNoApp};
}

}  // namespace

std::string UC_Records::AppString(uint32_t uiid) {
    if (uiid == 0) {
        return {};
    }
    // Turns the UIID into a zero-based string index: key plus 3 gives 2. The key itself gives -1,
    // which is raised to 0, so a scalar UIID reads its first string. The signed 64-bit arithmetic
    // keeps that -1 from wrapping.
    const int64_t index = static_cast<int64_t>(uiid) - static_cast<int64_t>(GetKeyInUIID(uiid)) - 1;
    const uint32_t at = index < 0 ? 0 : static_cast<uint32_t>(index);
    const uint32_t count = c_.UIIDInfo_GetStringNum(uiid);
    if (count == kAbsent || at >= count) {
        return {};
    }
    const std::string* text = c_.UIIDInfo_GetString(uiid, at);
    return text ? *text : std::string();
}

void UC_Records::CreateSaveParam() {
    const int32_t page = ScanPage();
    const UC_Control* table = MakeScanPageCurrent(page);
    UTLP_SaveParam& save = c_.saveParam();
    UC_UIDrumlet* tables = c_.uiDrumlet();

    save.saveMode = CheckBox(table, ids::control::kSaveDialog) == ids::value::kOn ? 1 : 0;
    // Driver PDF overrides the save-dialog choice, so mode 1 cannot survive this step.
    if (scan_.GetDftHPDF()) {
        save.saveMode = Value(table, ids::control::kFormat) == ids::format::kMultiPdf ? 4 : 3;
    }
    // With the dialog off, the format decides. It is exchanged first because the control may hold
    // a placeholder that stands for the format in the button event. Formats other than the two PDF
    // kinds leave the mode as it was.
    if (save.saveMode != 1 && table != nullptr) {
        const int32_t format = scan_.ExchangeSMCodeOutFormat(table->GetCtrlValue(ids::control::kFormat));
        if (format == ids::format::kMultiPdf) save.saveMode = 4;
        if (format == ids::format::kPdf) save.saveMode = 3;
    }

    // The record is reused between scans; clearing it keeps entries of a longer earlier list from
    // remaining behind a shorter new one.
    std::fill(std::begin(save.appList), std::end(save.appList), 0u);
    save.appCount = 0;
    save.fallbackApp = 0;

    auto setAppString = [&](uint32_t uiid, void (UC_UIDrumlet::*query)(std::string*) const) {
        std::string text;
        if (tables != nullptr) {
            (tables->*query)(&text);
        }
        c_.UIIDInfo_SetString(uiid, text, kNameBytes, 0, UIID_TYPE_STRING, -1);
    };

    // A missing store page or control reads as -1 and takes this branch too. It returns early with
    // a single entry, no fallback application and no usage choice passed to the log.
    if (Value(c_.page(ids::page::kStore), ids::control::kHostKind) != 4882) {
        save.appList[0] = kUIIDPhotoApp;
        save.appCount = 1;
        setAppString(kUIIDPhotoApp, &UC_UIDrumlet::GetAppFhw);
        return;
    }

    const bool mailEvent = page == ids::page::kPushButton && scan_.IsAttachToEmail();
    HandOff hand = ChooseHandOff(table, page, mailEvent);
    // A drop-down the page does not hold falls back to the no-application row,
    // never to an entry of 0xFFFFFFFF.
    if (hand.dropDown != 0 && Value(table, hand.dropDown) == -1) {
        // The usage choice is replaced as well, so the log receives kAfterNothing rather than the
        // radio that was selected.
        hand = {0, 0, ids::control::kAfterNothing, kUIIDNoApp};
    }

    if (hand.dropDown == 0) {
        save.appList[0] = hand.builtIn;
        save.fallbackApp = hand.builtIn;
        save.appCount = 1;
        setAppString(hand.builtIn,
                     hand.builtIn == kUIIDPrinterApp ? &UC_UIDrumlet::GetAppPrinter : &UC_UIDrumlet::GetAppNone);
    } else {
        const uint32_t chosen = static_cast<uint32_t>(table->GetCtrlValue(hand.dropDown));
        save.appList[0] = chosen;
        // The list holds the drop-down's strings but its last: at least the
        // chosen entry, at most 16 entries.
        const int32_t start = table->GetCtrlUiidDefStart(hand.dropDown);
        uint32_t strings = 0;
        // Without a list start the string count stays 0 and the list holds just the chosen entry.
        if (start != -1 && static_cast<uint32_t>(start) != kNoUIID) {
            strings = c_.UIIDInfo_GetStringNum(static_cast<uint32_t>(start));
            if (strings == kAbsent) strings = 0;
        }
        // 5 strings give 4 entries, 20 give 16, and 0 or 1 give 1. Testing for at least one string
        // first prevents the unsigned subtraction from wrapping.
        const uint32_t count = std::clamp<uint32_t>(strings >= 1 ? strings - 1 : 0, 1, kAppSlots);
        uint32_t n = 1;
        // The chosen entry already sits in slot 0 and is skipped here, so it is not listed twice.
        // With start 100, 4 strings and 101 chosen, the list becomes 101, 100, 102.
        for (uint32_t i = 0; strings >= 2 && i + 1 < strings && n < count; ++i) {
            const uint32_t uiid = static_cast<uint32_t>(start) + i;
            if (uiid != chosen) {
                save.appList[n++] = uiid;
            }
        }
        save.appCount = static_cast<uint16_t>(n);
        save.fallbackApp = kUIIDFallbackApp;
        std::string fallback;
        if (tables != nullptr) {
            tables->GetInsuranceApplication(hand.radio, &fallback);
        }
        // The text is stored even when it is empty, so a fallback name from an earlier scan does
        // not linger under this UIID.
        c_.UIIDInfo_SetString(kUIIDFallbackApp, fallback, kNameBytes, 0, UIID_TYPE_STRING, -1);
    }
    if (UC_ALM* alm = c_.alm()) {
        alm->SetSelectOpenApp(static_cast<uint32_t>(hand.usage));
    }
}

// Copies the kept record without rebuilding it; control changes made since CreateSaveParam are not
// reflected.
void UC_Records::GetSaveParam(UTLP_SaveParam* param) {
    const UTLP_SaveParam& kept = c_.saveParam();
    param->saveMode = kept.saveMode;
    std::copy(std::begin(kept.appList), std::end(kept.appList), std::begin(param->appList));
    param->appCount = kept.appCount;
    param->fallbackApp = kept.fallbackApp;
}

void UC_Records::SetScanningParam(const UTLP_ScannedParam* param) {
    if (UC_ALM* alm = c_.alm()) {
        alm->SetScannedPage(param->scannedPages);
        alm->SetImageType(param->imageType);
        // Slot 0 is the chosen application; a zero entry yields an empty name.
        alm->SetOpenAppName(AppString(c_.saveParam().appList[0]));
        // A scan saved through the save dialog counts when its conversion
        // record is built.
        const ISM_SCAN_PARAM* kept = scan_.GetSMScanParamRef();
        // Without a kept scan-settings record nothing is counted.
        if (kept != nullptr && kept->GetShowSaveDialog() != ids::value::kOn) {
            alm->CountUpScanData(kept, nullptr);
        }
    }
    // Outside the log block, so the detection result reaches the scan holder even when there is no
    // usage log.
    scan_.SetAutoFilmDetect(param->filmDetect);
}

void UC_Records::SetPushScan(const uint8_t* event, uint32_t size) { scan_.SavePushEvent(event, size); }

}  // namespace fennick
