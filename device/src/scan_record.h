// What a scan-settings record asks of the device layer: the interface and the
// pull or push scan, a push-button multi-page PDF run, whether the feeder may
// (or both its sides may) take part; and what a device's units offer. Each is
// false for a null record.
#pragma once

#include <vector>

#include "imagecapture/device.h"
#include "sm_scan_param.h"

namespace lorrow {

bool isUSBScan(const ISM_SCAN_PARAM* p);
bool isLANScan(const ISM_SCAN_PARAM* p);
bool isUSBPull(const ISM_SCAN_PARAM* p);
bool isUSBPush(const ISM_SCAN_PARAM* p);
bool isLANPull(const ISM_SCAN_PARAM* p);
bool isLANPush(const ISM_SCAN_PARAM* p);
bool isPushMultiPagePDF(const ISM_SCAN_PARAM* p);
bool isADFPossibility(const ISM_SCAN_PARAM* p);
bool isBothADFPossibility(const ISM_SCAN_PARAM* p);
bool hasFeeder(const std::vector<imagecapture::FunctionalUnitType>& types);
bool hasFilmUnit(const std::vector<imagecapture::FunctionalUnitType>& types);

}  // namespace lorrow
