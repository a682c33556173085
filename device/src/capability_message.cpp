// The "CCAP_" capability message of a scan request, built from its record,
// the device's units and the feeder detection of the scan's common state.
#include "lorrow/ica_scan_param.h"
#include "lorrow/ica_scan_state.h"
#include "lorrow/ica_utility.h"
#include "orb_ids.h"
#include "scan_record.h"

using foundation::Value;
using imagecapture::FunctionalUnitType;

// Pairs a type name with a number; dictionaryOfCustomCapability files one such pair under each
// capability it puts in.
Value Kelvo_ICAScanParam::dictionayOfCCapWithType(const std::string& type, std::int64_t value) {
    Value d;
    d.set(YSQICA_CAP_TYP, type);
    d.set(YSQICA_CAP_VAL, value);
    return d;
}

Value Kelvo_ICAScanParam::dictionaryOfCustomCapability(imagecapture::ICScannerDevice& device,
                                                       const Kelvo_ICADeviceCommon& common) const {
    // No caller: the scan request sends no capability message.
    const ISM_SCAN_PARAM* r = scanParam_;
    // Without a record the result is a default Value, lacking even the message key that closes a
    // normal run.
    if (r == nullptr) return Value();
    Value d;
    auto put = [&](const char* name, std::int64_t v) {
        d.set(name, dictionayOfCCapWithType(YSQICA_CCAP_TYP_ONEVALUE, v));
    };
    // The capabilities go in only with the UI mode off; in any other mode the message holds just
    // the YSQ key.
    if (r->GetUIMode() == ids::value::kOff) {
        const auto scanType = r->GetScanType();
        const auto paper = r->GetPaperSize();
        // Processing that is not on gives 0; when it is on, an automatic scan gives 3 and the
        // other types 2.
        put("CCAP_AUTO_IMAGE_PROCESS",
            r->GetAutoImageProcess() != ids::value::kOn ? 0 : (scanType == ids::kind::kAuto ? 3 : 2));
        put("CCAP_COLOR_MATCHING", 0);
        // Automatic and scanner scans choose between two record fields: a detection result of 2
        // takes the ADF one, anything else the book one. Other scan types use the device's
        // transfer type.
        const std::uint32_t xfer =
            (scanType == ids::kind::kAuto || scanType == ids::kind::kScanner)
                ? (common.docAutoDetect() == 2 ? r->GetXferTypeAutoADF() : r->GetXferTypeAutoBook())
                : r->GetDeviceXferType();
        // Above 4 the transfer type decides and the format key is set either way; at 4 or below it
        // is set only when device compression is on. With number 5, transfer type 5151 and quality
        // 5162 the format is 2 and the compression 3; with another transfer type the format is 0
        // and no compression key appears.
        if (r->GetYsqDrumletNumber() > 4) {
            put("CCAP_DATA_FORMAT", xfer == 5151 ? 2 : 0);
            if (xfer == 5151) {
                const auto q = r->GetJPEGXferQuality();
                put("CCAP_JPEG_COMPRESSION", q == 5162 ? 3 : (q == 5161 ? 2 : 1));
            }
        } else if (r->GetDeviceCompression() == ids::value::kOn) {
            put("CCAP_DATA_FORMAT", 1);
            put("CCAP_JPEG_COMPRESSION", 1);
        }
        put("CCAP_AUTOSCAN", scanType == ids::kind::kAuto ? 3 : 0);
        put("CCAP_MULTICROP_SLANT", paper == ids::paper::k2l ? 2 : (paper == ids::paper::kL ? 1 : 0));
        if (scanType >= 4164 && scanType <= 4166) {
            const auto colour = r->GetColorMode();
            // 4 stays for scan type 4166 and for a colour mode that is neither colour nor grey.
            // Scan type 4165 gives 1 in colour and 3 in grey.
            std::int64_t film = 4;
            if (scanType == 4164 && colour == ids::colour::kColour)
                film = 0;
            else if (scanType == 4165 && colour == ids::colour::kColour)
                film = 1;
            else if (scanType == 4164 && colour == ids::colour::kGrey)
                film = 2;
            else if (scanType == 4165 && colour == ids::colour::kGrey)
                film = 3;
            put("CCAP_FILMTYPE", film);
            put("CCAP_FILMSCAN", r->GetShowThumbnailWizard() == ids::value::kOn ? 1 : 0);
        }
        if (paper == 4242) put("CCAP_AUTOROTATE_IMAGE", 3);
        const auto selected = device.selectedFunctionalUnit();
        // False also when no unit is selected, so the rear-image key below is then not held back
        // for a scanner scan.
        const bool flatbedSelected = selected && selected->type() == FunctionalUnitType::Flatbed;
        if (lorrow::isBothADFPossibility(r) && (scanType != ids::kind::kScanner || !flatbedSelected)) {
            put("CCAP_ROTATE_REAR_IMAGE", 0);
        }
        put("CCAP_ADF_ASYNCHRONOUS_READ", r->GetADFAsynchronousRead() == ids::value::kOn ? 1 : 0);
        put("CCAP_PULL_PUSH", r->GetPullPushScan() == 4771 ? 1 : 2);
        put("CCAP_MULTIPAGE_SCAN",
            lorrow::isPushMultiPagePDF(r) &&
                    (scanType == ids::kind::kPhoto || scanType == 4161 || scanType == ids::kind::kDocument)
                ? 1
                : 0);
        if (r->GetPullPushScan() == 4771) {
            // 8 stays for a button type the switch does not list. The key is left out altogether
            // unless the pull/push setting is 4771.
            std::int64_t button = 8;
            switch (r->GetPullPushButtonType()) {
                case ids::page::kPushAutomatic:
                    button = 5;
                    break;
                case ids::page::kPushCopy:
                    button = 6;
                    break;
                case ids::page::kPushMail:
                    button = 7;
                    break;
                case ids::page::kPushPdf:
                    button = 3;
                    break;
                case 3320:
                    button = 0;
                    break;
                case 3321:
                    button = 1;
                    break;
                case 3322:
                    button = 2;
                    break;
                case ids::page::kPushCancel:
                    button = 4;
                    break;
                case ids::page::kPushSend:
                    button = 9;
                    break;
                default:
                    break;
            }
            put("CCAP_PUSH_BUTTON", button);
        }
        // Needs both a feeder among the device's units and an automatic scan; otherwise the key is
        // absent rather than 0.
        if (lorrow::hasFeeder(device.availableFunctionalUnitTypes()) && scanType == ids::kind::kAuto) {
            put("CCAP_DUPLEXENABLED", r->GetADFDuplexForAutoScan() == ids::value::kOn ? 1 : 0);
        }
        if (r->GetColorMode() != ids::colour::kBlackWhite) put("CCAP_BRIGHTNESS", r->GetBrightness());
    }
    d.set(YSQICA_MESSAGE_YSQ_KEY, YSQICA_MESSAGE_YSQ_OBJ);
    return d;
}
