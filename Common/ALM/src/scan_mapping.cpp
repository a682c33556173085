// Counting one scan job: the settings of the job mapped to counters.
#include <cstdint>
#include <optional>

#include "foundation/wstring.h"
#include "orb_ids.h"
#include "ostrel/alm_handler.h"

using foundation::WString;

namespace {

using enum YsqALM_CountID;

// Setting values of the scan-settings and conversion records.
constexpr std::uint32_t kNetworkInterface = 4721;
// A job with this function skips the colour mode, document type, paper and resolution counters,
// and with them the checks that could end the counting there.
constexpr std::uint32_t kFunctionDft = 3305;
constexpr std::uint32_t kFunctionAutoScan = 3301;
constexpr std::uint32_t kFunctionCustom = 3307;
constexpr std::uint32_t kFunctionEMail = 3337;
// Has no entry in kFunctions because the after-scan action decides its counter: e-mail (3620)
// counts PushScanMFPEMail, any other action PushScanMFPSaveToPC.
constexpr std::uint32_t kFunctionMFPPush = 3344;
// Has no entry in kFunctions either. It is counted through the document duplex flag, so a job with
// this function but without the flag adds to no function counter.
constexpr std::uint32_t kFunctionDocumentDuplex = 3345;
constexpr std::uint32_t kActionAttachEMail = 3620;
constexpr std::uint32_t kScanTypeAuto = 4170;
// Stands for two document types. CountScanSettings replaces it by 4169 or 4167 before any table is
// searched, which is why kDocumentTypes does not list it.
constexpr std::uint32_t kScanTypeAutoADF = 4173;
constexpr std::uint32_t kScanTypeADFSimplex = 4167;
constexpr std::uint32_t kScanTypeADFAutoDuplex = 4169;
// Names no file format by itself; the image type of the job decides whether the PDF rules, the
// picture rules or neither apply.
constexpr std::uint32_t kFormatAuto = 4331;
constexpr std::uint32_t kImagePhoto = 0;
constexpr std::uint32_t kImageDocument = 1;
constexpr std::uint32_t kImageAutoDocumentPages = 3;
constexpr std::uint32_t kResizeNone = 4553;
constexpr std::uint32_t kQualityStandard = 4461;
constexpr std::uint32_t kPDFCompressionNone = 4480;

struct Entry {
    std::uint32_t value;
    YsqALM_CountID id;
};

// Returns the first entry with the value. A missing value is left to the caller to judge: for
// functions, colour modes, document types and formats it ends the counting, for papers it falls
// back to PaperSizeElse, and for after-scan actions it is passed over.
template <std::size_t N>
std::optional<YsqALM_CountID> lookUp(const Entry (&table)[N], std::uint32_t value) {
    for (const Entry& e : table) {
        if (e.value == value) return e.id;
    }
    return std::nullopt;
}

// Function ids; 3344 and 3345 are decided apart.
constexpr Entry kFunctions[] = {
    {3301, OneClickAutoScan},    {3302, OneClickPhoto},       {3303, OneClickDocument},    {3305, OneClickDft},
    {3306, OneClickStitch},      {3307, OneClickCustom},      {3309, PushScanMFPSaveToPC}, {3310, PushScanMFPSaveToPC},
    {3311, PushScanMFPSaveToPC}, {3312, PushScanMFPSaveToPC}, {3313, PushScanMFPEMail},    {3314, PushScanMFPEMail},
    {3315, PushScanMFPEMail},    {3340, PushScanMFPEMail},    {3316, PushScanSFSAutoScan}, {3317, PushScanSFSCopy},
    {3318, PushScanSFSMail},     {3339, PushScanSFSMail},     {3319, PushScanSFSPDF},      {3320, PushScanSFSPDF},
    {3321, PushScanSFSPDF},      {3322, PushScanSFSPDF},      {3336, OneClickOCR},         {3337, OneClickEMAIL},
};

// Automatic colour is not listed, because it follows from scan type 4170 and not from the colour
// mode setting.
constexpr Entry kColorModes[] = {{4220, ColorModeColor}, {4221, ColorModeGray}, {4222, ColorModeBW}};

// Several scan types may share a counter, as 4162 and 4172 do. Type 4170 is missing because it
// counts DocTypeAuto before this table is consulted.
constexpr Entry kDocumentTypes[] = {
    {4160, DocTypePhoto},      {4161, DocTypeMagazine},        {4162, DocTypeDocument},
    {4172, DocTypeDocument},   {4163, DocTypeDocumentAuto},    {4174, DocTypeDocumentAuto},
    {4164, DocTypeFilmNega},   {4165, DocTypeFilmPosi},        {4166, DocTypeFilmAuto},
    {4167, DocTypeADFSimplex}, {4168, DocTypeADFManualDuplex}, {4169, DocTypeADFAutoDuplex},
    {4171, DocTypeADFDuplex},
};

// Paper ids; any other counts PaperSizeElse.
constexpr Entry kPapers[] = {
    {4240, PaperSizeMultiCrop},
    {4241, PaperSizeMultiCrop},
    {4242, PaperSizeBusinessCardAuto},
    {4243, PaperSizeBusinessCard},
    {4244, PaperSizeBusinessCard},
    {4245, PaperSize4x6Portrait},
    {4246, PaperSize4x6Landscape},
    {4247, PaperSizeLPortrait},
    {4248, PaperSizeLLandscape},
    {4249, PaperSizeHagakiPortrait},
    {4250, PaperSizeHagakiLandscape},
    {4251, PaperSize2LPortrait},
    {4252, PaperSize2LLandscape},
    {4255, PaperSizeA5Portrait},
    {4256, PaperSizeA5Landscape},
    {4257, PaperSizeB5},
    {4258, PaperSizeA4},
    {4259, PaperSizeLetter},
    {4260, PaperSizeLegal},
    {4261, PaperSizePlaten},
    {4262, PaperSizeCustom},
    {4263, PaperSize35mmSleeve},
    {4264, PaperSizeAutoMode},
    {4266, PaperSizeA6Portrait},
    {4267, PaperSizeA6Landscape},
    {4268, PaperSizeExective},
    {4269, PaperSizeOficio},
    {4270, PaperSizeBOficio},
    {4271, PaperSizeMOficio},
    {4272, PaperSizeFoolScap},
    {4273, PaperSizeIndianLegal},
    {4274, PaperSizeStatementPortrait},
    {4275, PaperSizeStatementLandscape},
};

// Resolutions 4280-4295 in order, then 4296.
constexpr YsqALM_CountID kResolutions[] = {
    Resolution75,   Resolution100,  Resolution150,  Resolution200,   Resolution300,      Resolution400,
    Resolution600,  Resolution800,  Resolution1200, Resolution1600,  Resolution2400,     Resolution3200,
    Resolution4800, Resolution6400, Resolution9600, Resolution12800, ResolutionAutoMode,
};
// The distance from this value is the index into kResolutions, so the array must stay in id order
// without gaps: 4284 gives index 4, Resolution300, and 4296 gives index 16, ResolutionAutoMode.
constexpr std::uint32_t kFirstResolution = 4280;

// Unsharp levels 5400-5404.
constexpr YsqALM_CountID kUnsharpLevels[] = {ImageProcessUnsharpMaskLevel1, ImageProcessUnsharpMaskLevel2,
                                             ImageProcessUnsharpMaskLevel3, ImageProcessUnsharpMaskLevel4,
                                             ImageProcessUnsharpMaskLevel5};
// Used like kFirstResolution: level 5402 gives index 2, ImageProcessUnsharpMaskLevel3.
constexpr std::uint32_t kFirstUnsharpLevel = 5400;

constexpr Entry kFormats[] = {{4320, FormatJPG}, {4321, FormatExif},     {4322, FormatTIF}, {4323, FormatPng},
                              {4325, FormatPDF}, {4326, FormatPDFMulti}, {4330, FormatLTIF}};

constexpr Entry kAfterScanActions[] = {{3619, AfterScanOpenApplication},   {3620, AfterScanAttatchEMail},
                                       {3621, AfterScanSendToApplication}, {3622, AfterScanCopyToFolder},
                                       {3623, AfterScanApplyOCR},          {3624, AfterScanDoNothing}};

// The chosen application, tested in order; the first test that holds counts.
enum class Test { Equal, Like, ContainsIgnoringCase };
struct ApplicationRule {
    Test test;
    const char* text;
    YsqALM_CountID id;
};
// The order decides when a name fits more than one rule: a name holding both "PHOTOSHOP" and
// "MICROSOFT OFFICE" counts for the first only. A name that fits no rule counts AfterScanAppOther.
constexpr ApplicationRule kApplications[] = {
    {Test::Equal, "@Viewer", AfterScanAppOSViewer},
    {Test::Equal, "@Filer", AfterScanAppOSFiler},
    {Test::Like, "@NewApp*", AfterScanAppFhw},
    {Test::ContainsIgnoringCase, "PHOTOSHOP", AfterScanAppPhotoshop},
    {Test::ContainsIgnoringCase, "MICROSOFT OFFICE", AfterScanAppOffice},
    {Test::Equal, "@Evernote", AfterScanAppEverNote},
    {Test::Equal, "@DropBox", AfterScanAppDropBox},
    {Test::Equal, "@Box Sync", AfterScanAppBoxSync},
    {Test::Equal, "@OneDrive", AfterScanAppOneDrive},
    {Test::Equal, "AdobeDC", AfterScanAppAcrobatDC},
};

// The name must not be null; CountScanSettings checks that before the call.
YsqALM_CountID applicationCounter(const char* name) {
    // A name that is not UTF-8 matches none of the keywords.
    const std::optional<WString> wide = WString::fromUtf8(name);
    if (!wide) return AfterScanAppOther;
    for (const ApplicationRule& rule : kApplications) {
        const WString text = WString::fromUtf8Lossless(rule.text);
        bool holds = false;
        switch (rule.test) {
            case Test::Equal:
                holds = *wide == text;
                break;
            case Test::Like:
                holds = wide->matchesLike(text);
                break;
            case Test::ContainsIgnoringCase:
                holds = wide->find(text, true) != WString::npos;
                break;
        }
        if (holds) return rule.id;
    }
    return AfterScanAppOther;
}

// The feeder scan types whose page count is counted.
bool isFeederJob(std::uint32_t scanType, std::uint32_t imageType) {
    // Expects the scan type as the record holds it, so 4173 is listed here although the document
    // type rule never sees it. The second group may or may not have used the feeder, and only
    // image type 3 makes it count: 4163 with image type 1 does not.
    switch (scanType) {
        case 4167:
        case 4168:
        case 4169:
        case 4171:
        case 4173:
            return true;
        case 4174:
        case 4170:
        case 4163:
            return imageType == kImageAutoDocumentPages;
        default:
            return false;
    }
}

// Each limit is the first page count of the next band: 5 pages count ADFPageUnder6, 6 pages
// ADFPage6to10, 20 pages ADFPage16to20 and 21 pages ADFPageOver20. Zero pages fall into the lowest
// band.
YsqALM_CountID feederPages(std::uint32_t pages) {
    if (pages < 6) return ADFPageUnder6;
    if (pages < 11) return ADFPage6to10;
    if (pages < 16) return ADFPage11to15;
    if (pages < 21) return ADFPage16to20;
    return ADFPageOver20;
}

}  // namespace

bool YsqALM_Handler::CountUpScanData(const ISM_SCAN_PARAM* scanParam, const YsqALM_ScanExtraData* extra,
                                     const ISM_XFORM_INFO* xform) {
    // A missing settings or extra record is not a failure: nothing is counted and the result is
    // true.
    if (!enabled_ || scanParam == nullptr || extra == nullptr) return true;
    // CountScanSettings reads the conversion record without a check whenever the save dialog flag
    // is on, so this test must come first. It also runs before any counter has changed.
    if (xform == nullptr && scanParam->GetShowSaveDialog() == ids::value::kOn) return false;
    return CountScanSettings(*scanParam, *extra, xform);
}

// Each rule counts one counter; a value a rule does not know ends the counting
// with false, and what was counted before stays.
bool YsqALM_Handler::CountScanSettings(const ISM_SCAN_PARAM& p, const YsqALM_ScanExtraData& e,
                                       const ISM_XFORM_INFO* x) {
    const std::uint32_t saveDialog = p.GetShowSaveDialog();
    const bool fromXform = saveDialog == ids::value::kOn;  // the conversion record decides
    // With a flag that is neither on nor off, the searchable PDF, image quality and compressed PDF
    // rules are skipped, while the format is still taken from the scan settings.
    const bool optionsKnown = saveDialog == ids::value::kOn || saveDialog == ids::value::kOff;  // rules 9, 12, 13 apply
    // Only this local copy is resolved below; the feeder page rule reads the record's own value
    // again.
    std::uint32_t scanType = p.GetScanType();
    if (scanType == kScanTypeAutoADF) {
        scanType = p.GetADFDuplexForAutoScan() != ids::value::kOff ? kScanTypeADFAutoDuplex : kScanTypeADFSimplex;
    }
    const std::uint32_t format = fromXform ? x->GetXformOutputType() : p.GetOriginalFormat();
    const std::uint32_t image = e.imageType;
    const std::uint32_t function = p.GetPullPushButtonType();

    // Device and interface.
    CountUp(p.GetIsCRDevice() ? ScanCR0 : ScanNoCR);
    // Counted ahead of every rule that can stop, so a job with an unknown setting still adds to
    // Scan.
    CountUp(Scan);
    switch (p.GetDeviceType2()) {
        case 1:
            CountUp(ScanSFS);
            break;
        case 2:
            CountUp(ScanMFP);
            break;
        case 3:
            CountUp(ScanMFP2);
            break;
        default:
            break;
    }
    if (p.GetIsDocumentDuplex()) {
        // The flag and the function are separate settings: with the flag set, function 3345 counts
        // as the one-click duplex job and any other function as the exception.
        CountUp(function == kFunctionDocumentDuplex ? OneClickDocumentDuplex : ExceptOneClickDocumentDuplex);
    }
    CountUp(p.GetInterface() == kNetworkInterface ? ScanNW : ScanUSB);

    // Function.
    if (function == kFunctionMFPPush) {
        CountUp(e.afterScanAction == kActionAttachEMail ? PushScanMFPEMail : PushScanMFPSaveToPC);
    } else if (function != kFunctionDocumentDuplex) {
        const std::optional<YsqALM_CountID> id = lookUp(kFunctions, function);
        // Function 3304, for example, is in no table: the device and interface counts stay and
        // nothing further is counted.
        if (!id) return false;
        CountUp(*id);
    }

    // Colour mode, document type, paper and resolution.
    if (function != kFunctionDft) {
        // The colour mode is not looked up for an automatic scan, so an unknown value there does
        // not end the counting.
        if (scanType == kScanTypeAuto) {
            CountUp(ColorModeAuto);
            CountUp(DocTypeAuto);
        } else {
            const std::optional<YsqALM_CountID> color = lookUp(kColorModes, p.GetColorMode());
            if (!color) return false;
            CountUp(*color);
            const std::optional<YsqALM_CountID> type = lookUp(kDocumentTypes, scanType);
            if (!type) return false;
            CountUp(*type);
        }
        // The paper setting is ignored in these cases. Function 3301 counts PaperSizeAutoMode with
        // any scan type, 3307 and 3337 only with scan type 4170.
        if (function == kFunctionAutoScan ||
            (scanType == kScanTypeAuto && (function == kFunctionEMail || function == kFunctionCustom))) {
            CountUp(PaperSizeAutoMode);
        } else {
            // Paper is the one setting in this block with a fallback: 4253 is not in the table and
            // counts PaperSizeElse instead of ending the job.
            CountUp(lookUp(kPapers, p.GetPaperSize()).value_or(PaperSizeElse));
        }
        const std::uint32_t resolution = p.GetResolution();
        // Accepts 4280 to 4296. For 4297 the distance is 17, the length of the array, and the
        // counting ends.
        if (resolution < kFirstResolution || resolution - kFirstResolution >= std::size(kResolutions)) return false;
        CountUp(kResolutions[resolution - kFirstResolution]);
    }

    // Image options.
    const struct {
        std::uint32_t value;
        YsqALM_CountID id;
    } options[] = {
        {p.GetAutoImageProcess(), ImageProcessAutoDocumentCorrect},
        {p.GetUSM(), ImageProcessUnsharpMask},
        {p.GetReduceShowThrough(), ImageProcessReduceShowThrough},
        {p.GetDescreen(), ImageProcessDescreen},
        {p.GetCuBS(), ImageProcessCuBS},
        {p.GetAdjustSkew(), ImageProcessAdjustSkew},
        {p.GetAdjustDirection(), ImageProcessRotateDocumentDirection},
        {p.GetLargeSizeScan(), LargeImageScan},
        {p.GetDeviceCompression(), DeviceCompression},
        {saveDialog, ShowSaveDialog},
    };
    for (const auto& option : options) {
        // Any value other than on counts nothing and is not an error.
        if (option.value == ids::value::kOn) CountUp(option.id);
    }

    // An automatic format with image type 3 is neither PDF nor picture, so the rules for
    // searchable PDF, quality and compression all pass it by.
    const bool pdf = format == 4325 || format == 4326 || (format == kFormatAuto && image == kImageDocument);
    const bool picture = format == 4320 || format == 4321 || (format == kFormatAuto && image == kImagePhoto);

    // Searchable PDF.
    if (pdf && optionsKnown) {
        const std::int32_t searchable = fromXform ? x->GetSearchablePDF() : p.GetSearchablePDF();
        if (searchable == static_cast<std::int32_t>(ids::value::kOn)) CountUp(OptionCreateSearchablePDF);
    }
    if (p.GetResizeImage() != kResizeNone) CountUp(OptionResizeImage);
    if (p.GetUSM() == ids::value::kOn) {
        // The level is checked only while the unsharp mask is on. An unknown level ends the
        // counting here, before the quality, format, feeder and after-scan rules.
        const std::uint32_t level = p.GetUnsharpLevel();
        if (level < kFirstUnsharpLevel || level - kFirstUnsharpLevel >= std::size(kUnsharpLevels)) return false;
        CountUp(kUnsharpLevels[level - kFirstUnsharpLevel]);
    }
    // Image quality and compressed PDF.
    if (picture && optionsKnown) {
        const std::int32_t quality = fromXform ? x->GetImageCompression() : p.GetCompressionQuality();
        // Any quality other than 4461 counts as a change, whichever record it came from.
        if (quality != static_cast<std::int32_t>(kQualityStandard)) CountUp(OptionChangeImageQuality);
    }
    if (pdf && optionsKnown) {
        const std::int32_t compression = fromXform ? x->GetPDFCompression() : p.GetPDFCompression();
        if (compression != static_cast<std::int32_t>(kPDFCompressionNone)) CountUp(OptionCreateCompressedPDF);
    }
    if (e.rotated != 0) CountUp(OptionRotateImage);

    // Format.
    if (format == kFormatAuto) {
        // Image type 3 with the automatic format adds to no format counter and the counting goes
        // on.
        if (image == kImagePhoto) CountUp(FormatAutoPhoto);
        if (image == kImageDocument) CountUp(FormatAutoDocument);
    } else {
        const std::optional<YsqALM_CountID> id = lookUp(kFormats, format);
        if (!id) return false;
        CountUp(*id);
    }

    // Feeder pages, by the job's own scan type.
    if (isFeederJob(p.GetScanType(), image)) CountUp(feederPages(e.pageCount));

    // After-scan action and application.
    if (const std::optional<YsqALM_CountID> id = lookUp(kAfterScanActions, e.afterScanAction)) CountUp(*id);
    // By now the after-scan action has been counted; a null name loses only the application
    // counter and the flags below.
    if (e.applicationName == nullptr) return false;
    CountUp(applicationCounter(e.applicationName));

    // Extra flags.
    if (e.passwordSet != 0) CountUp(OptionSetPassword);
    // The edit flags are tested, not added up: a job adds at most 1 to each counter, even if the
    // field holds 3.
    if (e.imageAdded != 0) CountUp(EditDlgAddImage);
    if (e.imageDeleted != 0) CountUp(EditDlgDeleteImage);
    if (e.imageMoved != 0) CountUp(EditDlgMoveImage);
    if (e.zoomUsed != 0) CountUp(EditDlgZoomImage);
    return true;
}
