#include "record.h"

#include "orb_ids.h"

namespace orbscan {

std::uint32_t FillRecord(ISM_SCAN_PARAM& r, const Options& o, const std::string& device,
                         const foundation::WString& outFileName, std::uint32_t firstIndex) {
    const foundation::WString software = foundation::WString::fromUtf8Lossless("Orbellina");
    const foundation::WString deviceName = foundation::WString::fromUtf8Lossless(device);
    const std::uint32_t codes[] = {
        r.SetProductName(device.c_str()),
        r.SetDeviceName(&deviceName),
        r.SetSoftwareName(&software),
        r.SetProducer(&software),
        r.SetOutFileName(&outFileName),
        r.SetIndex(firstIndex),
        r.SetOutFormat(o.format),
        r.SetOriginalFormat(o.format),
        // The automatic format: photos as JPEG with Exif, documents as PDF.
        r.SetOutFormatAutoPic(4321),
        r.SetOutFormatAutoDoc(4325),
        r.SetUIMode(ids::value::kOff),  // the engine drives the scanner; no driver panel
        r.SetPullPushScan(4770),        // pulled from here, not pushed from the scanner
        r.SetScanType(o.scanType),
        r.SetPaperSize(o.paper),
        r.SetResolution(o.resolutionId),
        r.SetColorMode(o.colour),
        r.SetInterface(4720),
        // The largest page the device layer accepts.
        r.SetMaxImageWidth(21000),
        r.SetMaxImageLength(30000),
        // PDF files carry their creator and producer for pages up to that size.
        r.SetMaxPDFPrintWidth(21000),
        r.SetMaxPDFPrintLength(30000),
        r.SetLimitedScanNum(0),
        r.SetTotalScanNum(0),
        r.SetLargeSizeScan(ids::value::kOff),
        r.SetCompressionQuality(4461),
        r.SetPDFCompression(4480),
        r.SetResizeImage(4553),
        r.SetSearchablePDF(ids::value::kOff),
        r.SetOCRLanguage(4423),  // English, the application's own fallback
        r.SetAdjustSkew(ids::value::kOff),
        r.SetAdjustDirection(ids::value::kOff),
        r.SetAutoImageProcess(ids::value::kOff),
        r.SetADFOrientation(3613),      // pages as they come, not turned
        r.SetADFRotateRearImage(3615),  // rear sides not turned
        r.SetADFDuplexForAutoScan(ids::value::kOff),
    };
    for (std::uint32_t code : codes) {
        if (code != 0) return code;
    }
    return 0;
}

}  // namespace orbscan
