/*
 * Turns a dialog id into the list of control rows for its window, partly from constant tables and
 * partly from values known only at run time. LayoutFor maps the id to a Kind, Info uses that Kind
 * as an index into kLayouts, and RowsOf either copies the constant rows found there or calls the
 * builder for a run-dependent kind. Constant rows only view their option arrays, so Own copies
 * them into OwnedRow before RowsOf hands them out. The tables never change after initialisation,
 * so a result depends on the arguments alone.
 */
#include "layouts/layouts.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "orb_ids.h"

namespace layouts {
namespace {

// The span is stored as a view and the numbers are not copied, so opts must name an array with
// static storage, like the lists below.
constexpr Row R(int32_t ctrl, int32_t str, int32_t type, int32_t value = 0, std::span<const int32_t> opts = {}) {
    return Row{ctrl, str, type, value, opts};
}
constexpr Row kBreak = R(0, 0, kLineBreak);
constexpr Row kAdv = R(0, 0, kAdvance);
constexpr Row kStep = R(0, 0, kColumnStep);
constexpr Row kSep = R(0, 0, kSeparator);

// Option lists.
constexpr int32_t o100[] = {100};
constexpr int32_t o120[] = {120};
constexpr int32_t oSegments[] = {8011, 8012};
constexpr int32_t oDuplexGrid[] = {160, 160, 160};
constexpr int32_t o160x120[] = {160, 120};
constexpr int32_t oScaleGrid[] = {100, 100, 140};
constexpr int32_t oSizeGrid[] = {100, 100, 180};
// The millimetre entry comes first and the inch entry second; DocumentSizeRows selects by string
// id, not by position, so the order only affects how the menu reads.
constexpr int32_t oUnits[] = {9140, 9135};
constexpr int32_t oAboutTop[] = {60, 300};
constexpr int32_t o200x80[] = {200, 80};
constexpr int32_t oAboutMid[] = {100, 200};
// The About entries in menu order: third-party components first, then the
// project's notices.
constexpr int32_t oAboutEntries[] = {8043, 8044, 8045, 8046, 8076, 8047, 8048, 8064, 8051, 8053, 8054, 8055,
                                     8056, 8049, 8050, 8057, 8058, 8081, 8059, 8060, 8061, 8063, 8062, 8080,
                                     8065, 8066, 8067, 8068, 8069, 8070, 8071, 8052, 8072, 8073, 8074, 8075};
// Pins the number of entries, so that one dropped or added by accident stops the build.
static_assert(std::size(oAboutEntries) == 36);
constexpr int32_t oPullHead[] = {60, 600};
constexpr int32_t o48x48[] = {48, 48};
constexpr int32_t oFill80[] = {-1, 80};
constexpr int32_t oListHead[] = {500, 160};
constexpr int32_t oNote[] = {455};
constexpr int32_t oProgressGrid[] = {120, 120, 120};
constexpr int32_t oFill60[] = {-1, 60};
constexpr int32_t o7Grid[] = {36, 100, 400};
constexpr int32_t oFill30[] = {-1, 30};
constexpr int32_t o36x36[] = {36, 36};
constexpr int32_t o7Last[] = {400, 36, 100};
constexpr int32_t o5Grid[] = {36, 120, 340};
constexpr int32_t oFill100[] = {-1, 100};
constexpr int32_t o5Last[] = {360, 36, 100};
constexpr int32_t oNextGrid[] = {150, 150, 150, 150};
constexpr int32_t oFill120[] = {-1, 120};
// The third number is what makes this a picture button: PictureStringId reads a picture only from
// a list of exactly three, here 823.
constexpr int32_t oFinish[] = {150, 48, 823};
// Button 9620 of a next-page question shows the picture P.
template <int32_t P>
constexpr int32_t oNext[] = {150, 48, P};
constexpr int32_t o580x120[] = {580, 120};
constexpr int32_t o100Fill[] = {100, -1};

// The closing buttons are shared rows, so a changed string or width here reaches each table and
// builder that uses them. Dialogs with other captions or widths spell out their own row with the
// same control id.
constexpr Row kCancel = R(kCancelId, 3900, kPushButton, kKeepValue, o100);
constexpr Row kDefaults = R(kDefaultsId, 3870, kPushButton, kKeepValue, o100);
constexpr Row kOk = R(kOkId, 3899, kPushButton, kKeepValue, o100);

constexpr Row kAddApplication[] = {
    R(8032, 0, kIconTable),
    kBreak,
    R(8011, 0, kSegmented, 0, oSegments),
    kStep,
    kBreak,
    kSep,
    kBreak,
    kAdv,
    kCancel,
    kOk,
    kBreak,
};
// Same as kAddApplication but for check box 9330, which starts off and has a line of its own
// before the separator.
constexpr Row kAddSend[] = {
    R(8032, 0, kIconTable),
    kBreak,
    R(8011, 0, kSegmented, 0, oSegments),
    kStep,
    kBreak,
    R(9330, 9329, kCheckBox, ids::value::kOff),
    kBreak,
    kSep,
    kBreak,
    kAdv,
    kCancel,
    kOk,
    kBreak,
};

// Pictures A-C and captions D-F of a manual duplex guide.
template <int32_t A, int32_t B, int32_t C, int32_t D, int32_t E, int32_t F>
constexpr Row kDuplex[] = {
    R(0, 0, kColumnWidths, 0, oDuplexGrid),
    R(0, 9447, kWrapLabel, 0, o160x120),
    kBreak,
    R(8001, 0, kImage, A),
    kStep,
    R(8002, 0, kImage, B),
    kStep,
    R(8003, 0, kImage, C),
    kBreak,
    R(0, D, kWrapLabel, 0, o160x120),
    R(0, E, kWrapLabel, 0, o160x120),
    R(0, F, kWrapLabel, 0, o160x120),
    kBreak,
    kSep,
    kBreak,
    kAdv,
    kCancel,
    kOk,
    kBreak,
};

// The column widths are set three times because the picture head, the menu part and the button
// line use different grids. The pop-up's value 8043 is a string id from oAboutEntries, not an
// index, so it must stay one of those entries. The buttons keep the usual OK and Cancel ids but
// carry their own captions, which is why kOk and kCancel are not used.
constexpr Row kAbout[] = {
    R(0, 0, kColumnWidths, 0, oAboutTop),
    R(8000, 0, kImage, 1),
    kStep,
    R(8023, 9000, kWrapLabel, 0, o200x80),
    kBreak,
    R(0, 0, kColumnWidths, 0, oAboutMid),
    kSep,
    kBreak,
    R(8025, 9136, kLabel),
    kBreak,
    R(8079, 0, kPopUp, 8043, oAboutEntries),
    kBreak,
    kSep,
    kBreak,
    R(0, 0, kColumnWidths, 0, oAboutTop),
    kAdv,
    R(kOkId, 3860, kPushButton, kKeepValue, o100),
    R(kCancelId, 3861, kPushButton, kKeepValue, o100),
    kBreak,
};

constexpr Row kMisc[] = {kAdv, kCancel, kDefaults, kOk, kBreak};
constexpr Row kDefault[] = {kAdv, kCancel, kOk, kBreak};

constexpr Row kPullSelector[] = {
    R(0, 0, kColumnWidths, 0, oPullHead),
    R(8000, 0, kImage, 7999, o48x48),
    kStep,
    R(9609, 9234, kWrapLabel, 0, oFill80),
    kBreak,
    R(0, 0, kColumnWidths, 0, oListHead),
    R(9611, 9236, kLabel),
    kAdv,
    kBreak,
    R(7042, 0, kCheckboxList),
    kBreak,
    kAdv,
    kBreak,
    R(9321, 3866, kPushButton, kKeepValue, o120),
    kAdv,
    R(9320, 9233, kPushButton, kKeepValue, o120),
    R(kOkId, 3899, kPushButton, kKeepValue, o120),
    kBreak,
};
// Unlike the pull selector it has no picture, no 9320 button, and a check box 9608 that starts on.
constexpr Row kPushSelector[] = {
    R(9610, 9443, kWrapLabel, 0, oFill80),
    kBreak,
    R(0, 0, kColumnWidths, 0, oListHead),
    R(9611, 9236, kLabel),
    kAdv,
    kBreak,
    R(7042, 0, kCheckboxList),
    kBreak,
    kAdv,
    kBreak,
    R(9608, 3904, kCheckBox, ids::value::kOn),
    kAdv,
    kBreak,
    R(9321, 3866, kPushButton, kKeepValue, o120),
    kAdv,
    R(kOkId, 3899, kPushButton, kKeepValue, o120),
    kBreak,
};
constexpr Row kAutoScan[] = {
    R(0, 0, kColumnWidths, 0, oNote),
    R(9612, 9322, kWrapLabel, 0, oFill80),
    kBreak,
    R(9613, 9323, kCheckBox, ids::value::kOff),
    kBreak,
    kAdv,
    R(9614, 3866, kPushButton, kKeepValue, o120),
    R(kOkId, 3899, kPushButton, kKeepValue, o120),
    kBreak,
};

// Text 9615 has no option list, so the table gives it no height; StretchedGuideText works out its
// final height after the layout pass. Separator 9616 has a control id, unlike kSep, because that
// calculation needs its position.
constexpr Row kSeven[] = {
    R(0, 0, kColumnWidths, 0, o7Grid),
    R(0, 9243, kLabel, 0, oFill30),
    kBreak,
    kAdv,
    kBreak,
    R(0, 0, kImage, 788, o36x36),
    kStep,
    R(0, 9244, kLabel),
    R(9615, 9248, kWrapLabel),
    kBreak,
    R(0, 0, kImage, 789, o36x36),
    kStep,
    R(0, 9245, kLabel),
    kBreak,
    R(0, 0, kImage, 821, o36x36),
    kStep,
    R(0, 9246, kLabel),
    kBreak,
    kAdv,
    kBreak,
    R(9616, 0, kSeparator),
    kBreak,
    R(0, 0, kImage, 823, o36x36),
    kStep,
    R(0, 9247, kLabel),
    R(0, 9250, kWrapLabel, 0, oFill30),
    kBreak,
    kAdv,
    kBreak,
    R(0, 0, kColumnWidths, 0, o7Last),
    R(9618, 9323, kCheckBox, ids::value::kOff),
    kAdv,
    kOk,
    kBreak,
};
// Here text 9615 has a fixed height of 100 in its options, and the separator is the anonymous
// kSep, since this guide does not rely on stretching.
constexpr Row kFive[] = {
    R(0, 0, kColumnWidths, 0, o5Grid),
    R(0, 9243, kLabel, 0, oFill30),
    kBreak,
    kAdv,
    kBreak,
    R(0, 0, kImage, 822, o36x36),
    kStep,
    R(0, 9251, kLabel),
    R(9615, 9249, kWrapLabel, 0, oFill100),
    kBreak,
    kSep,
    kBreak,
    R(0, 0, kImage, 823, o36x36),
    kStep,
    R(0, 9247, kLabel),
    R(0, 9250, kWrapLabel, 0, oFill30),
    kBreak,
    kAdv,
    kBreak,
    R(0, 0, kColumnWidths, 0, o5Last),
    R(9618, 9323, kCheckBox, ids::value::kOff),
    kAdv,
    kOk,
    kBreak,
};

// A next-page question whose next-page button shows the picture P.
template <int32_t P>
constexpr Row kNextPage[] = {
    R(0, 0, kColumnWidths, 0, oNextGrid),
    R(0, 9242, kWrapLabel, 0, oFill120),
    kBreak,
    kStep,
    R(9619, 9603, kPushButton, kKeepValue, oFinish),
    R(9620, 9602, kPushButton, kKeepValue, oNext<P>),
    kBreak,
};

// An empty optional leaves the window's offset alone, which differs from the explicit Offset{0, 0}
// of OneClick. The digits in k80 stand for x = 8 and y = 0, not for eighty.
constexpr std::optional<Offset> kNone{};
constexpr std::optional<Offset> k80{Offset{8, 0}};

// Entries must stand in the order of the Kind enum, because Info indexes by the enum's number and
// does not compare the kind field. Leaving out an entry would still compile: the array would end
// in a zeroed element, and each kind after the gap would get its neighbour's layout. When the last
// field is true the rows are empty and RowsOf calls a builder instead.
const std::array<LayoutInfo, kKindCount> kLayouts = {{
    {Kind::AddApplication, "AddApplication", kNone, kAddApplication, false},
    {Kind::AddSend, "AddSend", kNone, kAddSend, false},
    {Kind::ADFDuplexManual_TOP_LONG, "ADFDuplexManual_TOP_LONG", kNone, kDuplex<706, 707, 708, 9009, 9010, 9445>,
     false},
    {Kind::ADFDuplexManual_TOP_SHORT, "ADFDuplexManual_TOP_SHORT", kNone, kDuplex<709, 710, 711, 9012, 9013, 9446>,
     false},
    {Kind::ADFDuplexManual_LEFT_LONG, "ADFDuplexManual_LEFT_LONG", kNone, kDuplex<700, 701, 702, 9002, 9003, 9445>,
     false},
    {Kind::ADFDuplexManual_LEFT_SHORT, "ADFDuplexManual_LEFT_SHORT", kNone, kDuplex<703, 704, 705, 9005, 9006, 9446>,
     false},
    {Kind::Scaling, "Scaling", kNone, {}, true},
    {Kind::OutputDPI, "OutputDPI", kNone, {}, true},
    {Kind::DocumentSize, "DocumentSize", kNone, {}, true},
    {Kind::About, "About", kNone, kAbout, false},
    {Kind::OneClick, "OneClick", Offset{0, 0}, {}, false},
    {Kind::Misc, "Misc", kNone, kMisc, false},
    {Kind::SelectorPullScan, "SelectorPullScan", k80, kPullSelector, false},
    {Kind::SelectorPushScan, "SelectorPushScan", k80, kPushSelector, false},
    {Kind::Progress, "Progress", k80, {}, true},
    {Kind::AutoScanMessage, "AutoScanMessage", k80, kAutoScan, false},
    {Kind::SFSPushScan7Button, "SFSPushScan7Button", Offset{8, 8}, kSeven, false},
    {Kind::SFSPushScan5Button, "SFSPushScan5Button", k80, kFive, false},
    {Kind::SFSPushScanColor, "SFSPushScanColor", k80, kNextPage<788>, false},
    {Kind::SFSPushScanBlack, "SFSPushScanBlack", k80, kNextPage<789>, false},
    {Kind::SFSPushScanCustom, "SFSPushScanCustom", k80, kNextPage<821>, false},
    {Kind::SFSPushScanPDF, "SFSPushScanPDF", k80, kNextPage<822>, false},
    {Kind::MFPPushScan, "MFPPushScan", k80, {}, true},
    {Kind::Default, "Default", kNone, kDefault, false},
}};

// Searched from the top, so the first match wins and an id should appear once. Several ids may
// share a kind, as the three Misc pages do.
constexpr DialogLayout kDialogs[] = {
    {8101, Kind::AddApplication},
    {8130, Kind::AddSend},
    {8104, Kind::ADFDuplexManual_TOP_LONG},
    {8105, Kind::ADFDuplexManual_TOP_SHORT},
    {8102, Kind::ADFDuplexManual_LEFT_LONG},
    {8103, Kind::ADFDuplexManual_LEFT_SHORT},
    {ids::control::kCopyScaling, Kind::Scaling},
    {ids::control::kOutputResolution, Kind::OutputDPI},
    {ids::control::kPaper, Kind::DocumentSize},
    {8100, Kind::About},
    {ids::page::kMain, Kind::OneClick},
    {ids::page::kDuplexOptions, Kind::Misc},
    {ids::page::kOptions, Kind::Misc},
    {ids::page::kBinding, Kind::Misc},
    {8115, Kind::SelectorPullScan},
    {8116, Kind::SelectorPushScan},
    {kProgressDialog, Kind::Progress},
    {8117, Kind::AutoScanMessage},
    {8118, Kind::SFSPushScan7Button},
    {8119, Kind::SFSPushScan5Button},
    {8120, Kind::SFSPushScanColor},
    {8121, Kind::SFSPushScanBlack},
    {8122, Kind::SFSPushScanCustom},
    {8123, Kind::SFSPushScanPDF},
    {8124, Kind::MFPPushScan},
};

// A field shows a stored value outside its limits (none stored yet is -1) at
// the nearer limit, as it would bring a typed one there.
int32_t Within(int32_t value, int32_t smallest, int32_t largest) {
    // std::clamp is undefined when the lower limit exceeds the upper. That can happen for document
    // sizes, where MaxLength gives 0 for an unusable side while the smallest length is 19200; the
    // value then passes through unchanged. With proper limits, -1 in 25 to 400 becomes 25.
    return largest < smallest ? value : std::clamp(value, smallest, largest);
}

// The fields of the scale and resolution dialogs: labels before and after,
// control id, largest value.
std::vector<OwnedRow> FieldRows(int32_t before, int32_t ctrl, int32_t value, int32_t largest, int32_t after) {
    std::vector<OwnedRow> rows;
    rows.push_back({0, 0, kColumnWidths, 0, {100, 100, 140}});
    rows.push_back({0, before, kTrailingLabel, 0, {}});
    // Both dialogs share the lower limit 25, and the value is brought into range before it is
    // shown: a stored scale of 500 appears as 400. The same limits go into the options, so the two
    // uses must be changed together.
    rows.push_back({ctrl, 0, kNumericField, Within(value, 25, largest), {-1, 0, 25, largest}});
    rows.push_back({0, after, kTrailingLabel, 0, {}});
    for (const Row& r : {kBreak, kSep, kBreak, kAdv, kCancel, kDefaults, kOk, kBreak}) rows.push_back(Own(r));
    return rows;
}

}  // namespace

OwnedRow Own(const Row& row) {
    // Copies the options into a vector, so the result no longer depends on the array behind the
    // span. An empty span becomes an empty vector.
    return OwnedRow{row.ctrlId, row.stringId, row.type, row.value, {row.options.begin(), row.options.end()}};
}

std::vector<OwnedRow> Own(std::span<const Row> rows) {
    std::vector<OwnedRow> out;
    out.reserve(rows.size());
    for (const Row& r : rows) out.push_back(Own(r));
    return out;
}

// There is no range check, so kind must be one of the enum's named values; a number cast from
// outside could read past the table.
const LayoutInfo& Info(Kind kind) { return kLayouts[static_cast<std::size_t>(kind)]; }

std::span<const LayoutInfo> AllLayouts() { return kLayouts; }

std::span<const DialogLayout> DialogLayouts() { return kDialogs; }

Kind LayoutFor(int32_t dialogId, int32_t lastStatusMessage) {
    // Handled before the table search, since the table can give only one kind per id. For example,
    // 8114 with status 14 gives the colour question, while status 5 gives the progress rows. For
    // other dialog ids the status is ignored.
    if (dialogId == kProgressDialog) {
        switch (lastStatusMessage) {
            case 13:
                return Kind::SFSPushScanPDF;
            case 14:
                return Kind::SFSPushScanColor;
            case 15:
                return Kind::SFSPushScanBlack;
            case 16:
                return Kind::SFSPushScanCustom;
            default:
                return Kind::Progress;
        }
    }
    for (const DialogLayout& d : kDialogs) {
        if (d.dialogId == dialogId) return d.kind;
    }
    return Kind::Default;
}

std::vector<OwnedRow> ScalingRows(int32_t currentScale) { return FieldRows(9151, 8021, currentScale, 400, 9152); }

std::vector<OwnedRow> OutputDpiRows(int32_t currentDpi) {
    // The field's control id is the same constant that kDialogs uses as the id of this dialog.
    return FieldRows(3932, ids::control::kOutputResolution, currentDpi, 19200, 9442);
}

int32_t MaxLength(double centimetres) {
    // Also catches NaN and infinity, which would otherwise reach the conversion to an integer
    // below.
    if (!std::isfinite(centimetres) || centimetres <= 0) return 0;
    // Centimetres become inches, then units of 1/19200 inch. For 29.7 cm the product is about
    // 224503.9, which is cut to 224503, so the limit never exceeds the side through rounding up.
    const double v = std::trunc(centimetres / 2.54 * 19200.0);
    // The comparison has to come before the cast, because converting a double that does not fit
    // into int32_t is undefined. Larger sides are held at the largest int32_t.
    if (v >= static_cast<double>(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
    return static_cast<int32_t>(v);
}

std::vector<OwnedRow> DocumentSizeRows(const DocumentSizeInputs& in) {
    // Any unit other than kUnitInch selects the millimetre entry. The unit affects only this menu;
    // the widths, heights and limits below stay in 1/19200 inch.
    const int32_t unitEntry = in.unit == kUnitInch ? 9135 : 9140;
    std::vector<OwnedRow> rows;
    rows.push_back({0, 0, kColumnWidths, 0, {100, 100, 180}});
    rows.push_back({0, 9156, kTrailingLabel, 0, {}});
    const int32_t maxWidth = MaxLength(in.flatbedWidthCm), maxHeight = MaxLength(in.flatbedHeightCm);
    // A width of 0, the default of the inputs, is shown as 19200, one inch, as long as the flatbed
    // is at least that wide.
    rows.push_back({8022, 0, kNumericField, Within(in.width, kMinLength, maxWidth), {-1, 0, kMinLength, maxWidth}});
    rows.push_back({8031, 0, kLabel, 0, {}});
    rows.push_back(Own(kBreak));
    rows.push_back({0, 9121, kTrailingLabel, 0, {}});
    rows.push_back({8020, 0, kNumericField, Within(in.height, kMinLength, maxHeight), {-1, 0, kMinLength, maxHeight}});
    rows.push_back({8024, 0, kLabel, 0, {}});
    rows.push_back(Own(kBreak));
    rows.push_back({0, 9155, kTrailingLabel, 0, {}});
    rows.push_back({8019, 0, kPopUp, unitEntry, {oUnits[0], oUnits[1]}});
    for (const Row& r : {kBreak, kSep, kBreak, kAdv, kCancel, kDefaults, kOk, kBreak}) rows.push_back(Own(r));
    return rows;
}

int32_t StatusStringId(int32_t scanStatusMsg) {
    // Status 11 has a text of its own: 9104 is the box that says a scan is
    // still being finished.
    static constexpr int32_t kByStatus[] = {9324, 9303, 9305, 9306, 9304, 9307, 9309, 9310, 9311, 9302, 10303, 9308};
    // Statuses outside the table share the text of status 2. The check also protects the index
    // below, which is the status less one: status 1 reads the first entry and status 12 the last.
    if (scanStatusMsg < 1 || scanStatusMsg > 12) return 9303;
    return kByStatus[scanStatusMsg - 1];
}

// Each optional part adds its own closing break, so a part that is left out leaves no blank line
// behind. A record with all fields zero gives three rows: the column widths, the status text and a
// break.
std::vector<OwnedRow> ProgressRows(const ProgressRecord& record) {
    std::vector<OwnedRow> rows;
    rows.push_back({0, 0, kColumnWidths, 0, {oProgressGrid[0], oProgressGrid[1], oProgressGrid[2]}});
    rows.push_back({8088, StatusStringId(record.scanStatusMsg), kWrapLabel, 0, {oFill60[0], oFill60[1]}});
    rows.push_back(Own(kBreak));
    if (record.deviceStringId != 0) {
        rows.push_back({kProgressDevice, record.deviceStringId, kLabel, 0, {oFill30[0], oFill30[1]}});
        rows.push_back(Own(kBreak));
    }
    if (record.progressInfo == 1 || record.progressInfo == 2) {
        rows.push_back({8042, 0, kProgressBar, record.progressInfo == 1 ? kRangedBar : kBusyBar, {}});
        rows.push_back(Own(kBreak));
    }
    if (record.cancelButton == 1) {
        rows.push_back(Own(kStep));
        // This Cancel has its own id 9621 rather than kCancelId, so code that looks for the
        // standard close button will not find it here.
        rows.push_back({9621, 3900, kPushButton, kKeepValue, {}});
        rows.push_back(Own(kBreak));
    }
    if (record.page != 0) {
        rows.push_back(Own(kAdv));
        // The page number travels in the row's value, next to the string id of its text.
        rows.push_back({9617, 9314, kTrailingLabel, record.page, {}});
        rows.push_back(Own(kBreak));
    }
    return rows;
}

int32_t MultiPdfMessage(bool stitchWindowOpen, std::optional<int64_t> pushCapability) {
    // An open stitch window wins over whatever the device can do, and an unknown capability is
    // treated like none.
    if (stitchWindowOpen || !pushCapability) return 9601;
    const int64_t p = *pushCapability;
    // Either of the bits 2 and 4 is enough to go on. Bit 8 counts only together with one of them:
    // 10 gives 9242, 4 gives 9444, and 8 alone gives 9601.
    if ((p & 6) == 0) return 9601;
    return (p & 8) != 0 ? 9242 : 9444;
}

// The two buttons show the same strings, 9603 and 9602, as buttons 9619 and 9620 of kNextPage, but
// use the Cancel and OK ids. Their option lists have two numbers, so they have no picture.
std::vector<OwnedRow> MfpPushScanRows(int32_t messageId) {
    return {
        {0, messageId, kWrapLabel, 0, {o580x120[0], o580x120[1]}},
        Own(kBreak),
        Own(kAdv),
        {kCancelId, 9603, kPushButton, kKeepValue, {o100Fill[0], o100Fill[1]}},
        {kOkId, 9602, kPushButton, kKeepValue, {o100Fill[0], o100Fill[1]}},
        Own(kBreak),
    };
}

Rect StretchedGuideText(const Rect& laidOut, const Rect& separator, int32_t gap) {
    Rect out = laidOut;
    // Widening the first operand makes the whole subtraction 64-bit, so extreme coordinates cannot
    // overflow. For a text at y 100 with height 80 and a separator at 300, a gap of 30 gives a
    // reach of 170, which becomes the height; with the separator at 200 the reach is 70 and the
    // height stays 80.
    const int64_t reach = int64_t{separator.y} - gap - laidOut.y;
    if (reach > laidOut.height) out.height = static_cast<int32_t>(reach);
    return out;
}

// Each run-dependent kind reads only its own part of the inputs. A new kind of that sort needs a
// case here, or it would fall to the default branch and return the empty rows of its table entry.
// OneClick takes that branch and gives an empty list.
std::vector<OwnedRow> RowsOf(Kind kind, const Inputs& in) {
    switch (kind) {
        case Kind::Scaling:
            return ScalingRows(in.scale);
        case Kind::OutputDPI:
            return OutputDpiRows(in.dpi);
        case Kind::DocumentSize:
            return DocumentSizeRows(in.size);
        case Kind::Progress:
            return ProgressRows(in.progress);
        case Kind::MFPPushScan:
            return MfpPushScanRows(in.mfpMessage);
        default:
            return Own(Info(kind).rows);
    }
}

int32_t PictureStringId(const OwnedRow& row) {
    if (row.type == kImage) return row.value;
    // The count must be exactly three, so buttons with only a width, or a width and a height,
    // report no picture.
    if (row.type == kPushButton && row.options.size() == 3) return row.options[2];
    return 0;
}

std::vector<RowSet> EveryRowSet() {
    std::vector<RowSet> sets;
    for (const LayoutInfo& info : kLayouts) {
        if (info.kind == Kind::Progress) {
            // The range runs past both ends of the status table, so the fallback text is covered
            // too. Each of these sets has the ranged bar, Cancel and page 1.
            for (int32_t status = -1; status <= 16; ++status)
                sets.push_back({info.kind, ProgressRows({status, 1, 1, 1})});
            // Adds the form with the busy bar and with neither Cancel nor a page label.
            sets.push_back({info.kind, ProgressRows({0, 2, 0, 0})});
        } else if (info.kind == Kind::MFPPushScan) {
            for (int32_t m : kMfpMessages) sets.push_back({info.kind, MfpPushScanRows(m)});
        } else if (info.kind == Kind::DocumentSize) {
            for (int32_t unit : {kUnitInch, kUnitMillimetre})
                sets.push_back({info.kind, DocumentSizeRows({unit, 19200, 19200, 21.59, 29.7})});
        } else {
            // The remaining kinds give one set each; Scaling and OutputDPI are built from the
            // default inputs, 100 and 300.
            sets.push_back({info.kind, RowsOf(info.kind)});
        }
    }
    return sets;
}

}  // namespace layouts
