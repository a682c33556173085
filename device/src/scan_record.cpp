/*
 * Classifies a scan by the numeric codes in its settings record, and a device by its list of unit
 * types. The functions keep no state. The pull and push tests build on the two interface tests,
 * which also reject a null record before anything is read from it.
 */
#include "scan_record.h"

#include <algorithm>

#include "orb_ids.h"

namespace lorrow {

bool isUSBScan(const ISM_SCAN_PARAM* p) { return p != nullptr && p->GetInterface() == 4720; }
bool isLANScan(const ISM_SCAN_PARAM* p) { return p != nullptr && p->GetInterface() == 4721; }
// Interface 4720 with 4770 is a USB pull, and 4720 with 4771 a USB push.
bool isUSBPull(const ISM_SCAN_PARAM* p) { return isUSBScan(p) && p->GetPullPushScan() == 4770; }
bool isUSBPush(const ISM_SCAN_PARAM* p) { return isUSBScan(p) && p->GetPullPushScan() == 4771; }
bool isLANPull(const ISM_SCAN_PARAM* p) { return isLANScan(p) && p->GetPullPushScan() == 4770; }
bool isLANPush(const ISM_SCAN_PARAM* p) { return isLANScan(p) && p->GetPullPushScan() == 4771; }

// The interface plays no part here, and the mail button is excluded even for a multi-page PDF.
bool isPushMultiPagePDF(const ISM_SCAN_PARAM* p) {
    return p != nullptr && p->GetPullPushScan() == 4771 && p->GetOriginalFormat() == ids::format::kMultiPdf &&
           p->GetPullPushButtonType() != ids::page::kPushMail;
}

bool isADFPossibility(const ISM_SCAN_PARAM* p) {
    if (p == nullptr) return false;
    switch (p->GetScanType()) {
        case ids::kind::kScanner:
        case ids::kind::kFeeder:
        case ids::kind::kManualDuplex:
        case ids::kind::kDuplex:
        case ids::kind::kAuto:
        case 4171:
        case 4173:
            return true;
        default:
            return false;
    }
}

bool isBothADFPossibility(const ISM_SCAN_PARAM* p) {
    if (p == nullptr) return false;
    const auto t = p->GetScanType();
    // Duplex and 4171 are enough alone. Auto and scanner count only with the duplex setting on,
    // and the remaining types give false.
    return t == ids::kind::kDuplex || t == 4171 ||
           ((t == ids::kind::kAuto || t == ids::kind::kScanner) && p->GetADFDuplexForAutoScan() == ids::value::kOn);
}

bool hasFeeder(const std::vector<imagecapture::FunctionalUnitType>& types) {
    return std::find(types.begin(), types.end(), imagecapture::FunctionalUnitType::DocumentFeeder) != types.end();
}

bool hasFilmUnit(const std::vector<imagecapture::FunctionalUnitType>& types) {
    for (auto t : types) {
        // Either film type is enough, and an empty list gives false.
        if (t == imagecapture::FunctionalUnitType::PositiveTransparency ||
            t == imagecapture::FunctionalUnitType::NegativeTransparency) {
            return true;
        }
    }
    return false;
}

}  // namespace lorrow
