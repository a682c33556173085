// What the scan engine needs of the device layer: the six calls of the
// scanner facade Kelvo_ICAScanner it makes, and the objects that come back.
// The engine binds the device layer through a thin adapter; tests bind a
// scripted fake.
//
// Every call runs on the caller's thread and may block (a page that is still
// being scanned). Errors come back through the last argument as {domain, code,
// message}; a driver error carries kICADriverErrorDomain, and its code -9924
// means the scan was cancelled.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/error.h"
#include "lorrow/ica_errors.h"
#include "lorrow/ica_scanner.h"  // YSQICA_SETEVENT_TYPE: 0 cancel, 1 end of a multi-page run, 2 next page
#include "sm_image_info.h"
#include "sm_scan_param.h"

#define PARDEW_EXPORT __attribute__((visibility("default")))

namespace pardew {

// The error domain of image-capture driver errors (the device layer's).
inline constexpr const char* kICADriverErrorDomain = YSQICA_ERROR_DOMAIN_ICADRIVER;
// The driver's code of a cancelled scan.
inline constexpr long kICADriverCancelled = -9924;

// The scanner of one scan, as the device layer hands it out: kept and passed
// back only.
class PARDEW_EXPORT ScanDevice {
  public:
    virtual ~ScanDevice();
};

// One scanned page.
struct ScannedPage {
    std::string imageURL;  // path of the scanned file; empty when the page came without one
    std::optional<SM_ImageProperty_Struct> imageProperty;
    std::uint64_t imageType = 0;  // 1 photo, 0 unknown
    std::uint64_t autoDetect = 0;
    std::uint64_t docAutoDetect = 0;  // 2 = detected
    bool isAlreadyAutoImageProcess = false;
};

// A snapshot of the running scan, for the device half of the progress record.
struct ScanStatus {
    std::uint32_t progress = 0;
    std::uint32_t scanStatus = 0;
    std::uint32_t scanStatusMsg = 0;
    std::uint32_t scanStatusProgressInfo = 0;
    std::uint32_t scanStatusCancelButton = 0;
    std::uint32_t scanPage = 0;
};

// Scan area in pixels at the scan resolution; (0, 0) lets the device choose.
struct ScanSize {
    double width = 0;
    double height = 0;
};

class PARDEW_EXPORT ScanDeviceFacade {
  public:
    virtual ~ScanDeviceFacade();

    // Names of the attached scanners; nullopt with an error on failure.
    virtual std::optional<std::vector<std::string>> YsqICA_GetDSNames(foundation::Error* error) = 0;
    // The scanner of that product name, or null (normally with an error).
    virtual std::shared_ptr<ScanDevice> YsqICA_GetScanDevice(const std::string& productName,
                                                             const ISM_SCAN_PARAM* scanParam,
                                                             foundation::Error* error) = 0;
    // Starts the scan job; its pages are saved under files named from
    // `savePath`. False on failure; the error may also be set with true.
    virtual bool YsqICA_RequestScan(const std::shared_ptr<ScanDevice>& device, const ISM_SCAN_PARAM* scanParam,
                                    const ScanSize* scanSize, const std::string& savePath,
                                    foundation::Error* error) = 0;
    // The next scanned page, waiting for it; nullopt when no page is left or
    // on an error.
    virtual std::optional<ScannedPage> YsqICA_GetImageProperty(const std::shared_ptr<ScanDevice>& device,
                                                               const ISM_SCAN_PARAM* scanParam,
                                                               foundation::Error* error) = 0;
    // Passes an event to the scan job; may come from any thread at any time.
    virtual bool YsqICA_SetEvent(const std::shared_ptr<ScanDevice>& device, YSQICA_SETEVENT_TYPE eventType,
                                 foundation::Error* error) = 0;
    // A snapshot of the running scan, or nullopt.
    virtual std::optional<ScanStatus> YsqICA_GetStatus(const std::shared_ptr<ScanDevice>& device,
                                                       foundation::Error* error) = 0;
};

}  // namespace pardew
