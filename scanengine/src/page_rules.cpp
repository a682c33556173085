/*
 * Turns the scan settings and what the device reports about a page into the values the rest of a
 * scan works with. Lengths stay in 1/19200 inch until ComputeScanSize converts them, through
 * PaperPixels for listed papers and by integer division for custom ones. The format functions
 * depend on each other through the caller: AutomaticFormat picks a format from the page's image
 * type, ChooseOutputType takes that as its last argument, and PageSuffix needs the resolved
 * format. DocumentKind and RotationOf share the same test for feeder or detected pages.
 */
#include "page_rules.h"

#include <algorithm>
#include <array>
#include <initializer_list>

#include "orb_ids.h"
#include "pardew_check.h"
#include "scan_resolution.h"

namespace pardew {
namespace {

struct Paper {
    std::uint16_t id;
    std::uint32_t width;  // 1/19200 inch
    std::uint32_t height;
};

// For example 163200 x 211200 is 8.5 x 11 inches. Many sizes appear twice with the sides swapped,
// under an id for each direction, so width and height must not be reordered.
constexpr Paper kPapers[] = {
    {4242, 68788, 41575},   {4243, 41575, 68788},   {4244, 68788, 41575},   {4245, 76800, 115200},
    {4246, 115200, 76800},  {4247, 67276, 96000},   {4248, 96000, 67276},   {4249, 75591, 111875},
    {4250, 111875, 75591},  {4251, 96000, 134552},  {4252, 134552, 96000},  {4253, 96000, 134552},
    {4254, 134552, 96000},  {4255, 111875, 158741}, {4256, 158741, 111875}, {4257, 137575, 194268},
    {4258, 158741, 224504}, {4259, 163200, 211200}, {4260, 163200, 268800}, {4266, 79371, 111875},
    {4267, 111875, 79371},  {4268, 139200, 201600}, {4269, 163200, 240000}, {4270, 163276, 268347},
    {4271, 163276, 257764}, {4272, 163200, 249600}, {4273, 162520, 260788}, {4274, 105600, 163200},
    {4275, 163200, 105600},
};

// Papers whose area the device decides.
constexpr std::uint16_t kDevicePapers[] = {4261, 4240, 4241, 4263, 4264};

// Scan types of the document feeder.
bool IsFeederScanType(std::uint32_t scanType) {
    // 4170, the automatic type, is not in the list: its pages are treated like feeder pages only
    // when Detected() says so.
    for (std::uint32_t t : {4167u, 4168u, 4169u, 4171u, 4173u}) {
        if (scanType == t) return true;
    }
    return false;
}

bool Detected(const ScannedPage& page) { return page.autoDetect == 2 || page.docAutoDetect == 2; }

bool ValidResolution(std::uint16_t id) { return ScanResolutionDpi(id) != 0; }

}  // namespace

std::uint32_t ResolutionDpi(std::uint16_t resolutionId) { return ScanResolutionDpi(resolutionId); }

// At 300 dpi a step is 64 units, so a side of 68788 gives 1074.8125 and the result is 1074. An
// unknown resolution id gives 0 here instead of an exception.
std::uint64_t PaperPixels(std::uint32_t length, std::uint16_t resolutionId) {
    if (!ValidResolution(resolutionId)) return 0;
    // In single precision, as the paper sizes are computed.
    const float step = 19200.0f / static_cast<float>(ScanResolutionDpi(resolutionId));
    // The 0.5 is added after scaling by 65536, so it rounds to 1/65536 of a pixel, not to a whole
    // pixel; the shift then drops the fraction.
    const float scaled = static_cast<float>(length) / step * 65536.0f + 0.5f;
    // The product passes 2^31 from 32,768 pixels: keep it in 64 bits.
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(scaled)) >> 16;
}

ScanSize ComputeScanSize(const ISM_SCAN_PARAM& settings) {
    if (settings.GetScanType() == kScanTypeAutomatic || settings.GetUIMode() == ids::value::kOn) return {};
    const std::uint16_t resolution = settings.GetResolution();
    // Comes after the automatic and UI mode return, so those scans accept any resolution id, but
    // before the paper tests, so a bad id throws even for device papers. The throw also keeps the
    // division below from seeing a dpi of 0.
    if (!ValidResolution(resolution)) PARDEW_CHECK(PARDEW_ERR_UNSUPPORTED);
    const std::uint16_t paper = settings.GetPaperSize();
    if (std::find(std::begin(kDevicePapers), std::end(kDevicePapers), paper) != std::end(kDevicePapers)) return {};
    if (paper == kPaperCustom) {
        // In 16-bit integers, as the custom size is computed.
        const std::uint16_t divisor = static_cast<std::uint16_t>(19200 / ScanResolutionDpi(resolution));
        // The division happens before the cast to double, so the fraction is lost: at 300 dpi the
        // divisor is 64 and 5000 units give 78, not 78.125.
        return {static_cast<double>(settings.GetCustomWidth() / divisor),
                static_cast<double>(settings.GetCustomHeight() / divisor)};
    }
    for (const Paper& p : kPapers) {
        if (p.id == paper) {
            return {static_cast<double>(PaperPixels(p.width, resolution)),
                    static_cast<double>(PaperPixels(p.height, resolution))};
        }
    }
    // A paper id found in neither table is no error; the device chooses its area.
    return {};
}

std::uint32_t AutomaticFormat(const ISM_SCAN_PARAM& settings, std::uint64_t imageType) {
    return imageType == 1 ? settings.GetOutFormatAutoPic() : settings.GetOutFormatAutoDoc();
}

// 4331 ends in the default case and gives null, so the automatic format must be resolved first.
// Page 12 becomes "_0012"; numbers above 9999 simply grow longer.
const char* PageSuffix(std::uint32_t outFormat, std::uint16_t pullPush) {
    switch (outFormat) {
        case kFormatJpeg:
        case kFormatJpegExif:
            return "_%04u.jpg";
        case kFormatTiff:
        case kFormatLargeTiff:
            return "_%04u.tif";
        case kFormatPng:
            return "_%04u.png";
        case kFormatSinglePdf:
            return "_%04u.pdf";
        case kFormatMultiPdf:
            // Must agree with ChooseOutputType, which gives a push run TIFF pages.
            return pullPush == kPushScan ? "_%04u.tif" : "_%04u.pdf";
        default:
            return nullptr;
    }
}

std::optional<OutputChoice> ChooseOutputType(std::uint32_t outFormat, std::uint16_t pullPush, std::uint32_t automatic) {
    switch (outFormat) {
        case kFormatJpeg:
        case kFormatJpegExif:
            return OutputChoice{kFormatJpegExif, std::nullopt};
        case kFormatTiff:
        case kFormatLargeTiff:
            return OutputChoice{kFormatTiff, std::nullopt};
        case kFormatPng:
        case kFormatSinglePdf:
            return OutputChoice{outFormat, std::nullopt};
        case kFormatMultiPdf:
            // A push run saves TIFF pages; otherwise the pages go into one
            // document, as the automatic document format has them.
            if (pullPush == kPushScan) return OutputChoice{kFormatTiff, kFormatTiff};
            return OutputChoice{kFormatMultiPdf, std::nullopt};
        case kFormatAutomatic:
            // The value is not checked here: whatever the caller passes becomes both the output
            // type and the cloned format.
            return OutputChoice{automatic, automatic};
        default:
            return std::nullopt;
    }
}

// Detection outranks the scan type: a 4170 page with image type 1 is kind 0, but kind 3 once
// either detection field is 2.
std::uint32_t DocumentKind(std::uint32_t scanType, const ScannedPage& firstPage) {
    if (IsFeederScanType(scanType) || Detected(firstPage)) return 3;
    if (scanType == kScanTypeAutomatic) return firstPage.imageType == 1 ? 0 : 1;
    for (std::uint32_t photo : {4160u, 4164u, 4165u, 4166u}) {
        if (scanType == photo) return 0;
    }
    return 1;
}

std::uint16_t RotationOf(const ISM_SCAN_PARAM& settings, const ScannedPage& page, std::uint32_t pageNumber) {
    const std::uint32_t scanType = settings.GetScanType();
    if (!IsFeederScanType(scanType) && !Detected(page)) return kRotationUpright;
    const bool twoSided = scanType == 4169 || settings.GetADFDuplexForAutoScan() == ids::value::kOn;
    // 4171 has rear sides without counting as two-sided, so its even pages are rears even with the
    // duplex setting off.
    const bool oneSidedSheet = !twoSided && scanType != 4171;
    // Relies on both sides of each sheet being counted: a page left out of the numbering would
    // swap front and rear for those after it.
    const bool rear = pageNumber % 2 == 0;
    const bool rotateRear = settings.GetADFRotateRearImage() == 3616;
    // With type 4169 and orientation 3614, page 1 gets 4753 and page 2 gets 4751 if rears are
    // rotated. With another orientation the same pages get 4750 and 4752.
    if (settings.GetADFOrientation() == 3614) {
        if (oneSidedSheet || !rear) return 4753;
        return rotateRear ? 4751 : 4753;
    }
    if (oneSidedSheet || !rear) return kRotationUpright;
    return rotateRear ? 4752 : kRotationUpright;
}

}  // namespace pardew
