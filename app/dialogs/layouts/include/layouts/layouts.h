// The built-in layouts of the generic dialog window as rows of control
// descriptors (control id, string id, type, value, option list), without any
// toolkit. The window appends the rows of the layout its dialog id selects
// after the settings model's rows; values that depend on the run come from
// the small functions below.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace layouts {

// Control types the built-in layouts use.
enum : int32_t {
    kLineBreak = 3400,
    kAdvance = 3402,
    kLabel = 3403,      // one line
    kWrapLabel = 3404,  // wraps; height from the option list
    kTrailingLabel = 3405,
    kSeparator = 3406,
    kImage = 3407,  // the value is the string id naming the picture
    kColumnStep = 3414,
    kColumnWidths = 3415,
    kPushButton = 3417,  // three options: width, height, string id naming its picture
    kCheckBox = 3419,
    kSegmented = 3423,
    kPopUp = 3424,         // options: string ids of the entries; value: the selected one
    kNumericField = 3427,  // options: width, height, smallest, largest
    kIconTable = 3434,
    kProgressBar = 3498,
    kCheckboxList = 3499,
};

// Values with a fixed meaning.
enum : int32_t {
    kKeepValue = 4056,
    kUnitInch = 4661,
    kUnitMillimetre = 4662,
};

// Close buttons.
enum : int32_t { kOkId = 1, kCancelId = 2, kDefaultsId = 3635 };

// One row. The option list points into static storage for the constant
// tables; OwnedRow holds its own for rows built at run time.
struct Row {
    int32_t ctrlId = 0;
    int32_t stringId = 0;
    int32_t type = 0;
    int32_t value = 0;
    std::span<const int32_t> options{};
};

struct OwnedRow {
    int32_t ctrlId = 0;
    int32_t stringId = 0;
    int32_t type = 0;
    int32_t value = 0;
    std::vector<int32_t> options;

    friend bool operator==(const OwnedRow&, const OwnedRow&) = default;
};

OwnedRow Own(const Row& row);
std::vector<OwnedRow> Own(std::span<const Row> rows);

enum class Kind {
    AddApplication,
    AddSend,
    ADFDuplexManual_TOP_LONG,
    ADFDuplexManual_TOP_SHORT,
    ADFDuplexManual_LEFT_LONG,
    ADFDuplexManual_LEFT_SHORT,
    Scaling,
    OutputDPI,
    DocumentSize,
    About,
    OneClick,
    Misc,
    SelectorPullScan,
    SelectorPushScan,
    Progress,
    AutoScanMessage,
    SFSPushScan7Button,
    SFSPushScan5Button,
    SFSPushScanColor,
    SFSPushScanBlack,
    SFSPushScanCustom,
    SFSPushScanPDF,
    MFPPushScan,
    Default,
};
inline constexpr int kKindCount = 24;

struct Offset {
    int32_t x = 0;
    int32_t y = 0;
    friend bool operator==(const Offset&, const Offset&) = default;
};

struct LayoutInfo {
    Kind kind;
    std::string_view name;         // the method suffix: UpdateUILayout<name>
    std::optional<Offset> offset;  // none: the layout leaves the offset as it is
    // The constant rows; empty for the layouts built from run-time values
    // (Scaling, OutputDPI, DocumentSize, Progress, MFPPushScan) and OneClick.
    std::span<const Row> rows;
    bool runDependent;
};

const LayoutInfo& Info(Kind kind);
std::span<const LayoutInfo> AllLayouts();

// The dialog ids that name a layout of their own; every other id takes
// Default. 8114 is listed with Progress: its choice follows the status message.
struct DialogLayout {
    int32_t dialogId;
    Kind kind;
};
std::span<const DialogLayout> DialogLayouts();

inline constexpr int32_t kProgressDialog = 8114;

// The layout of a dialog id. For the progress dialog, the status message of
// the last progress record picks the next-page question (13 PDF, 14 colour,
// 15 black and white, 16 custom) or the progress rows (anything else).
Kind LayoutFor(int32_t dialogId, int32_t lastStatusMessage = 0);

// --- Run-dependent rows -------------------------------------------------

// The custom scale and output resolution fields with their current value.
std::vector<OwnedRow> ScalingRows(int32_t currentScale);
std::vector<OwnedRow> OutputDpiRows(int32_t currentDpi);

// The largest length in 1/19200 inch for a flatbed side in centimetres,
// truncated toward zero (0 for a side that is not a positive finite length).
int32_t MaxLength(double centimetres);

struct DocumentSizeInputs {
    int32_t unit = kUnitInch;  // setting 0x50000
    int32_t width = 0;         // setting 0x50003, 1/19200 inch
    int32_t height = 0;        // setting 0x50004
    double flatbedWidthCm = 21.59;
    double flatbedHeightCm = 29.7;
};
inline constexpr int32_t kMinLength = 19200;  // one inch
std::vector<OwnedRow> DocumentSizeRows(const DocumentSizeInputs& in);

// The fields of a progress record that the progress rows read.
struct ProgressRecord {
    int32_t scanStatusMsg = 0;
    int32_t progressInfo = 0;    // 1 ranged bar, 2 busy bar, else none
    int32_t cancelButton = 0;    // 1 shows Cancel
    int32_t page = 0;            // not 0: the page label
    int32_t deviceStringId = 0;  // not 0: a line with the scanner's name (a model string)
};
// The line of the scanner's name under the status.
inline constexpr int32_t kProgressDevice = 8089;
// The ranged bar's value; the window maps it to its own range.
inline constexpr int32_t kRangedBar = 1;
inline constexpr int32_t kBusyBar = 0;
int32_t StatusStringId(int32_t scanStatusMsg);
std::vector<OwnedRow> ProgressRows(const ProgressRecord& record);

// The message of the multifunction printer's next-page question: 9601 while
// a stitch window is open or the device's push capability is unknown, else
// 9242 or 9444 by the capability bits.
int32_t MultiPdfMessage(bool stitchWindowOpen, std::optional<int64_t> pushCapability);
std::vector<OwnedRow> MfpPushScanRows(int32_t messageId);
inline constexpr int32_t kMfpMessages[] = {9601, 9242, 9444};

// The seven-button guide's text 9615 after the layout pass, in window
// coordinates with y growing downward: it keeps its top and grows to end
// `gap` pixels above separator 9616, never shorter than laid out.
struct Rect {
    int32_t x = 0;
    int32_t y = 0;
    int32_t width = 0;
    int32_t height = 0;
    friend bool operator==(const Rect&, const Rect&) = default;
};
inline constexpr int32_t kGuideTextGap = 30;
Rect StretchedGuideText(const Rect& laidOut, const Rect& separator, int32_t gap = kGuideTextGap);

// The rows of a layout for given inputs; constant layouts ignore them.
struct Inputs {
    int32_t scale = 100;
    int32_t dpi = 300;
    DocumentSizeInputs size{};
    ProgressRecord progress{};
    int32_t mfpMessage = 9601;
};
std::vector<OwnedRow> RowsOf(Kind kind, const Inputs& in = {});

// The string id that names a row's picture, or 0: an image's value, a
// picture button's third option.
int32_t PictureStringId(const OwnedRow& row);

// Every row set a layout can produce (each progress form, each message), for
// checks that every string and picture the tables name exists.
struct RowSet {
    Kind kind;
    std::vector<OwnedRow> rows;
};
std::vector<RowSet> EveryRowSet();

}  // namespace layouts
