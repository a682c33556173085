/*
 * Checks the dialog layout tables with GoogleTest: which layout a dialog id selects, where it is
 * offset and which rows it holds. Related layouts are compared by blanking or cutting the fields
 * that may differ and requiring the rest to be equal, so a stray change to one row shows up. The
 * later tests pass run-time values, such as a progress record or a stored number, to the row
 * builders and read the results back by control id. The tests share no mutable state, so their
 * order does not matter.
 */
#include "layouts/layouts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include "orb_ids.h"

namespace layouts {
namespace {

// PictureStringId gives 0 for a row to be skipped, and the set drops repeats, so callers compare
// which pictures appear, not how often or in what order.
std::set<int32_t> PicturesOf(const std::vector<OwnedRow>& rows) {
    std::set<int32_t> out;
    for (const OwnedRow& r : rows) {
        if (int32_t p = PictureStringId(r)) out.insert(p);
    }
    return out;
}

// Returns the first row with the control id, or null. The result points into the caller's vector
// and dies with it, so one taken from a temporary list has to be used within the same expression.
const OwnedRow* Find(const std::vector<OwnedRow>& rows, int32_t ctrlId) {
    auto it = std::find_if(rows.begin(), rows.end(), [&](const OwnedRow& r) { return r.ctrlId == ctrlId; });
    return it == rows.end() ? nullptr : &*it;
}

// Gives the position of the first match, or -1. As -1 sorts before every real index, pair an order
// check with one that the row exists.
std::ptrdiff_t IndexOf(const std::vector<OwnedRow>& rows, int32_t ctrlId) {
    auto it = std::find_if(rows.begin(), rows.end(), [&](const OwnedRow& r) { return r.ctrlId == ctrlId; });
    return it == rows.end() ? -1 : it - rows.begin();
}

// Every layout: the dialog ids that select it, its offset and its row count.
TEST(LayoutTable, EachLayoutHasItsDialogsOffsetAndRowCount) {
    struct Case {
        Kind kind;
        std::vector<int32_t> dialogs;
        std::optional<Offset> offset;
        std::size_t rows;
    };
    // No offset and Offset{0, 0} are different results: OneClick must have a zero offset,
    // AddApplication none at all.
    const std::optional<Offset> none;
    const Offset side{8, 0};
    const Case cases[] = {
        {Kind::AddApplication, {8101}, none, 11},
        {Kind::AddSend, {8130}, none, 13},
        {Kind::ADFDuplexManual_TOP_LONG, {8104}, none, 19},
        {Kind::ADFDuplexManual_TOP_SHORT, {8105}, none, 19},
        {Kind::ADFDuplexManual_LEFT_LONG, {8102}, none, 19},
        {Kind::ADFDuplexManual_LEFT_SHORT, {8103}, none, 19},
        {Kind::Scaling, {3584}, none, 12},
        {Kind::OutputDPI, {3773}, none, 12},
        {Kind::DocumentSize, {3574}, none, 19},
        {Kind::About, {8100}, none, 19},
        {Kind::OneClick, {3300}, Offset{0, 0}, 0},
        {Kind::Misc, {3325, 3326, 3333}, none, 5},
        {Kind::SelectorPullScan, {8115}, side, 18},
        {Kind::SelectorPushScan, {8116}, side, 17},
        {Kind::Progress, {8114}, side, 3},
        {Kind::AutoScanMessage, {8117}, side, 9},
        {Kind::SFSPushScan7Button, {8118}, Offset{8, 8}, 34},
        {Kind::SFSPushScan5Button, {8119}, side, 24},
        {Kind::SFSPushScanColor, {8120}, side, 7},
        {Kind::SFSPushScanBlack, {8121}, side, 7},
        {Kind::SFSPushScanCustom, {8122}, side, 7},
        {Kind::SFSPushScanPDF, {8123}, side, 7},
        {Kind::MFPPushScan, {8124}, side, 6},
        {Kind::Default, {3327, 8106, 8113, 8125, 8129, 1234}, none, 4},
    };
    // Stops the test when a kind is added without a case here. With the distinct-name check after
    // the loop, it also shows that no kind is listed twice in place of another.
    ASSERT_EQ(std::size(cases), static_cast<std::size_t>(kKindCount));
    ASSERT_EQ(AllLayouts().size(), static_cast<std::size_t>(kKindCount));
    std::set<std::string_view> names;
    for (const Case& c : cases) {
        const LayoutInfo& info = Info(c.kind);
        SCOPED_TRACE(std::string(info.name));
        EXPECT_EQ(info.kind, c.kind);
        names.insert(info.name);
        EXPECT_EQ(info.offset, c.offset);
        EXPECT_EQ(RowsOf(c.kind).size(), c.rows);
        for (int32_t id : c.dialogs) EXPECT_EQ(LayoutFor(id), c.kind) << id;
        // Every row list but the main window's ends its last line.
        const auto rows = RowsOf(c.kind);
        // OneClick has no rows, and back() on an empty vector is undefined.
        if (!rows.empty()) {
            EXPECT_EQ(rows.back().type, kLineBreak);
        }
    }
    EXPECT_EQ(names.size(), static_cast<std::size_t>(kKindCount));
    // The dialog-id table names each dialog once.
    std::set<int32_t> ids;
    // insert().second is false for an id already in the set, so a repeated entry fails and prints
    // its id.
    for (const DialogLayout& d : DialogLayouts()) EXPECT_TRUE(ids.insert(d.dialogId).second) << d.dialogId;
}

// A layout without an offset counts as not vertical, and so do the side layouts at {8, 0}; {8, 8}
// is the one that must be found.
TEST(LayoutTable, OnlyTheSevenButtonGuideHasAVerticalOffset) {
    for (const LayoutInfo& info : AllLayouts()) {
        const bool seven = info.kind == Kind::SFSPushScan7Button;
        EXPECT_EQ(info.offset && info.offset->y != 0, seven) << info.name;
    }
}

// Messages 13 to 16 swap the progress dialog for one of four guides, and 12 and 17 pin both ends
// of that range. -14 checks that the sign counts and it is not taken for 14.
TEST(LayoutTable, TheProgressDialogFollowsTheLastStatusMessage) {
    const std::pair<int32_t, Kind> cases[] = {
        {13, Kind::SFSPushScanPDF},    {14, Kind::SFSPushScanColor}, {15, Kind::SFSPushScanBlack},
        {16, Kind::SFSPushScanCustom}, {12, Kind::Progress},         {17, Kind::Progress},
        {0, Kind::Progress},           {-14, Kind::Progress},
    };
    for (auto [status, kind] : cases) EXPECT_EQ(LayoutFor(kProgressDialog, status), kind) << status;
    // The status message means nothing to other dialogs.
    EXPECT_EQ(LayoutFor(8120, 13), Kind::SFSPushScanColor);
}

// The closing run the editing dialogs share: line break, separator, line
// break, advance, Cancel, (Defaults), OK, line break; buttons 100 wide.
TEST(LayoutRows, EditingDialogsEndWithTheClosingRun) {
    const std::pair<Kind, bool> cases[] = {
        {Kind::AddApplication, false},
        {Kind::AddSend, false},
        {Kind::ADFDuplexManual_TOP_LONG, false},
        {Kind::ADFDuplexManual_LEFT_SHORT, false},
        {Kind::Scaling, true},
        {Kind::OutputDPI, true},
        {Kind::DocumentSize, true},
    };
    for (auto [kind, defaults] : cases) {
        SCOPED_TRACE(std::string(Info(kind).name));
        const auto rows = RowsOf(kind);
        // Built row by row because Defaults sits between Cancel and OK: the run has 8 rows with it
        // and 7 without. Whole rows are compared, so a changed width or string id fails too.
        std::vector<OwnedRow> tail{{0, 0, kLineBreak, 0, {}},
                                   {0, 0, kSeparator, 0, {}},
                                   {0, 0, kLineBreak, 0, {}},
                                   {0, 0, kAdvance, 0, {}},
                                   {kCancelId, 3900, kPushButton, kKeepValue, {100}}};
        if (defaults) tail.push_back({kDefaultsId, 3870, kPushButton, kKeepValue, {100}});
        tail.push_back({kOkId, 3899, kPushButton, kKeepValue, {100}});
        tail.push_back({0, 0, kLineBreak, 0, {}});
        // With a shorter list, the iterator below would point before the first row, which is
        // undefined, so the test must stop here.
        ASSERT_GE(rows.size(), tail.size());
        EXPECT_TRUE(std::equal(tail.begin(), tail.end(), rows.end() - static_cast<std::ptrdiff_t>(tail.size())));
    }
    // The settings-page and plain dialogs are that run from the advance on.
    const auto misc = RowsOf(Kind::Misc);
    const auto scaling = RowsOf(Kind::Scaling);
    // Scaling's last 5 rows are advance, Cancel, Defaults, OK and line break, which Misc must
    // match in that order.
    EXPECT_TRUE(std::equal(misc.begin(), misc.end(), scaling.end() - 5));
    auto plain = misc;
    // Index 2 is Defaults; without it the 5 rows of Misc become the 4 of Default.
    plain.erase(plain.begin() + 2);
    EXPECT_EQ(RowsOf(Kind::Default), plain);
}

// Cuts the check box and the row after it out of the send list and requires the remainder to equal
// the application list: 13 rows less 2 gives 11.
TEST(LayoutRows, ApplicationListsDifferOnlyInTheFolderCheckBox) {
    const auto app = RowsOf(Kind::AddApplication);
    const auto send = RowsOf(Kind::AddSend);
    EXPECT_EQ(Find(app, 9330), nullptr);
    const OwnedRow* box = Find(send, 9330);
    // Stops before box is dereferenced. A found box also means that IndexOf below cannot give -1,
    // which would be a bad index.
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->type, kCheckBox);
    EXPECT_EQ(box->value, ids::value::kOff);
    const auto at = IndexOf(send, 9330);
    EXPECT_LT(IndexOf(send, 8011), at);
    EXPECT_EQ(send[static_cast<std::size_t>(at) + 2].type, kSeparator);
    auto withoutBox = send;
    withoutBox.erase(withoutBox.begin() + at, withoutBox.begin() + at + 2);
    EXPECT_EQ(withoutBox, app);
    EXPECT_EQ(Find(app, 8011)->options, (std::vector<int32_t>{8011, 8012}));
}

// The four lists must match once six fields are zeroed; those fields are then checked against the
// table, where a to c are pictures and d to f caption strings. The last caption follows the second
// half of the kind: 9445 for both LONG kinds, 9446 for both SHORT ones.
TEST(LayoutRows, DuplexVariantsDifferOnlyInPicturesAndCaptions) {
    struct Case {
        Kind kind;
        int32_t a, b, c, d, e, f;
    };
    const Case cases[] = {
        {Kind::ADFDuplexManual_TOP_LONG, 706, 707, 708, 9009, 9010, 9445},
        {Kind::ADFDuplexManual_TOP_SHORT, 709, 710, 711, 9012, 9013, 9446},
        {Kind::ADFDuplexManual_LEFT_LONG, 700, 701, 702, 9002, 9003, 9445},
        {Kind::ADFDuplexManual_LEFT_SHORT, 703, 704, 705, 9005, 9006, 9446},
    };
    // Rows 4, 6, 8 (pictures 8001-8003) and 10-12 (captions), counted from 1.
    auto blank = [](std::vector<OwnedRow> rows) {
        // The list is taken by value, so zeroing leaves the caller's rows intact for the exact
        // checks. The fixed indexes need at least 12 rows; the table test expects 19.
        for (int i : {3, 5, 7}) rows[i].value = 0;
        for (int i : {9, 10, 11}) rows[i].stringId = 0;
        return rows;
    };
    const auto first = blank(RowsOf(cases[0].kind));
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(Info(c.kind).name));
        const auto rows = RowsOf(c.kind);
        EXPECT_EQ(blank(rows), first);
        // Equal lists could all carry the same wrong control ids, so the ids are pinned as well.
        EXPECT_EQ((std::vector<int32_t>{rows[3].ctrlId, rows[5].ctrlId, rows[7].ctrlId}),
                  (std::vector<int32_t>{8001, 8002, 8003}));
        EXPECT_EQ((std::vector<int32_t>{rows[3].value, rows[5].value, rows[7].value}),
                  (std::vector<int32_t>{c.a, c.b, c.c}));
        EXPECT_EQ((std::vector<int32_t>{rows[9].stringId, rows[10].stringId, rows[11].stringId}),
                  (std::vector<int32_t>{c.d, c.e, c.f}));
    }
}

TEST(LayoutRows, NextPageFamilyDiffersOnlyInTheNextPagePicture) {
    const std::pair<Kind, int32_t> cases[] = {{Kind::SFSPushScanColor, 788},
                                              {Kind::SFSPushScanBlack, 789},
                                              {Kind::SFSPushScanCustom, 821},
                                              {Kind::SFSPushScanPDF, 822}};
    auto base = RowsOf(Kind::SFSPushScanColor);
    // Option 2 of row 5 is the picture id, the one field allowed to differ. It is zeroed here and
    // in each list below, so that everything else must be equal.
    base[5].options[2] = 0;
    for (auto [kind, picture] : cases) {
        auto rows = RowsOf(kind);
        ASSERT_EQ(rows[5].ctrlId, 9620);
        EXPECT_EQ(rows[5].options, (std::vector<int32_t>{150, 48, picture}));
        EXPECT_EQ(Find(rows, 9619)->options, (std::vector<int32_t>{150, 48, 823}));
        rows[5].options[2] = 0;
        EXPECT_EQ(rows, base);
    }
}

// Whole sets are compared, so an extra picture fails as well as a missing one. 822, the PDF
// guide's next-page picture, belongs to the five-button guide and not to the seven-button one.
TEST(LayoutRows, PanelGuidesShowTheirButtonsPictures) {
    EXPECT_EQ(PicturesOf(RowsOf(Kind::SFSPushScan7Button)), (std::set<int32_t>{788, 789, 821, 823}));
    EXPECT_EQ(PicturesOf(RowsOf(Kind::SFSPushScan5Button)), (std::set<int32_t>{822, 823}));
    // Only the seven-button guide names its separator, which the window
    // measures the stretched text against.
    EXPECT_NE(Find(RowsOf(Kind::SFSPushScan7Button), 9616), nullptr);
    EXPECT_EQ(Find(RowsOf(Kind::SFSPushScan5Button), 9616), nullptr);
}

TEST(LayoutRows, OnlyThePullSelectorHasPushSettingsAndOnlyThePushSelectorItsCheckBox) {
    for (const RowSet& set : EveryRowSet()) {
        // Comparing two truth values catches both errors: the control missing from its own
        // selector, and the control turning up in another row set.
        EXPECT_EQ(Find(set.rows, 9320) != nullptr, set.kind == Kind::SelectorPullScan) << Info(set.kind).name;
        EXPECT_EQ(Find(set.rows, 9608) != nullptr, set.kind == Kind::SelectorPushScan) << Info(set.kind).name;
    }
    EXPECT_EQ(Find(RowsOf(Kind::SelectorPushScan), 9608)->value, ids::value::kOn);
    // Neither selection has Cancel; their buttons are 120 wide.
    for (Kind k : {Kind::SelectorPullScan, Kind::SelectorPushScan}) {
        const auto rows = RowsOf(k);
        EXPECT_EQ(Find(rows, kCancelId), nullptr);
        EXPECT_EQ(Find(rows, kOkId)->options, std::vector<int32_t>{120});
    }
}

TEST(LayoutRows, AboutListsItsEntriesAndPutsOkFirst) {
    const auto rows = RowsOf(Kind::About);
    const OwnedRow* list = Find(rows, 8079);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->value, 8043);
    // Ids 8043 to 8081 are 39, less 8077, 8078 and 8079 makes 36. With the size fixed, the set
    // comparison below also rules out repeats. The entries are not in numeric order, as 8076 at
    // index 4 shows, so some positions are pinned separately.
    ASSERT_EQ(list->options.size(), 36u);
    EXPECT_EQ(list->options[0], 8043);
    EXPECT_EQ(list->options[4], 8076);
    EXPECT_EQ(list->options[17], 8081);
    std::set<int32_t> expected;
    for (int32_t id = 8043; id <= 8081; ++id) {
        if (id < 8077 || id > 8079) expected.insert(id);
    }
    EXPECT_EQ(std::set<int32_t>(list->options.begin(), list->options.end()), expected);
    // OK comes before Cancel here, the reverse of the closing run in the editing dialogs.
    EXPECT_LT(IndexOf(rows, kOkId), IndexOf(rows, kCancelId));
    EXPECT_EQ(Find(rows, kOkId)->stringId, 3860);
    EXPECT_EQ(Find(rows, kCancelId)->stringId, 3861);
    EXPECT_EQ(Find(rows, 8000)->value, 1);
}

// Three rows are there in every case; a bar adds 2, Cancel 3 and a non-zero page 3, so the last
// case has 3 + 2 + 3 + 3 = 11. A bar appears for progressInfo 1 and 2 but not 3, and Cancel for
// cancelButton 1 but not 2, so being non-zero is not enough.
TEST(RunRows, ProgressRowsFollowTheRecord) {
    struct Case {
        ProgressRecord record;
        std::size_t rows;
        int32_t status;
        std::optional<int32_t> bar;
        bool cancel;
    };
    const Case cases[] = {
        {{1, 0, 0, 0}, 3, 9324, {}, false},         {{0, 0, 0, 0}, 3, 9303, {}, false},
        {{-1, 3, 0, 0}, 3, 9303, {}, false},        {{13, 0, 0, 0}, 3, 9303, {}, false},
        {{5, 1, 0, 0}, 5, 9304, kRangedBar, false}, {{11, 2, 0, 0}, 5, 10303, kBusyBar, false},
        {{12, 0, 1, 0}, 6, 9308, {}, true},         {{10, 0, 2, 4}, 6, 9302, {}, false},
        {{2, 1, 1, 7}, 11, 9303, kRangedBar, true},
    };
    for (const Case& c : cases) {
        // Packs three fields into one number to identify a failing case: {12, 0, 1, 0} prints
        // 12010.
        SCOPED_TRACE(c.record.scanStatusMsg * 1000 + c.record.progressInfo * 100 + c.record.cancelButton * 10);
        const auto rows = ProgressRows(c.record);
        EXPECT_EQ(rows.size(), c.rows);
        EXPECT_EQ(Find(rows, 8088)->stringId, c.status);
        const OwnedRow* bar = Find(rows, 8042);
        EXPECT_EQ(bar != nullptr, c.bar.has_value());
        // A mismatch has already failed above; this guard just keeps a null pointer or an empty
        // optional from being dereferenced.
        if (bar && c.bar) {
            EXPECT_EQ(bar->value, *c.bar);
        }
        const OwnedRow* cancel = Find(rows, 9621);
        EXPECT_EQ(cancel != nullptr, c.cancel);
        if (cancel) {
            EXPECT_TRUE(cancel->options.empty());
        }
        const OwnedRow* page = Find(rows, 9617);
        EXPECT_EQ(page != nullptr, c.record.page != 0);
        if (page) {
            EXPECT_EQ(page->value, c.record.page);
            EXPECT_EQ(page->stringId, 9314);
        }
    }
    // Every status message outside 1-12 gives 9303, and 1-12 give twelve texts.
    std::set<int32_t> texts;
    // The twelve texts include 9303 for message 2, the same text as the fallback, so the other
    // eleven must differ from it.
    for (int32_t s = 1; s <= 12; ++s) texts.insert(StatusStringId(s));
    EXPECT_EQ(texts.size(), 12u);
    for (int32_t s : {std::numeric_limits<int32_t>::min(), -1, 0, 13, 16, 17}) EXPECT_EQ(StatusStringId(s), 9303);
}

// The last two options are the lowest and highest values a field takes, such as 25 and 400 for
// scaling.
TEST(RunRows, FieldLimitsAndValues) {
    const auto scale = ScalingRows(150);
    EXPECT_EQ(Find(scale, 8021)->options, (std::vector<int32_t>{-1, 0, 25, 400}));
    EXPECT_EQ(Find(scale, 8021)->value, 150);
    const auto dpi = OutputDpiRows(600);
    EXPECT_EQ(Find(dpi, 3773)->options, (std::vector<int32_t>{-1, 0, 25, 19200}));
    EXPECT_EQ(Find(dpi, 3773)->value, 600);
    EXPECT_EQ(dpi[1].stringId, 3932);
    EXPECT_EQ(dpi[3].stringId, 9442);

    // The library's first flatbed, then another device's.
    auto size = DocumentSizeRows({kUnitInch, 40000, 50000, 21.59, 29.7});
    EXPECT_EQ(Find(size, 8022)->options, (std::vector<int32_t>{-1, 0, 19200, 163200}));
    EXPECT_EQ(Find(size, 8020)->options, (std::vector<int32_t>{-1, 0, 19200, 224503}));
    EXPECT_EQ(Find(size, 8022)->value, 40000);
    EXPECT_EQ(Find(size, 8020)->value, 50000);
    size = DocumentSizeRows({kUnitInch, 1, 2, 30.5, 43.2});
    EXPECT_EQ(Find(size, 8022)->options[3], 230551);
    EXPECT_EQ(Find(size, 8020)->options[3], 326551);
    EXPECT_EQ(Find(size, 8020)->options[2], kMinLength);
}

// Runs one stored number through four fields with different limits. 100000 shows as 400 in scaling
// and 19200 in dpi, but unchanged as width and height.
TEST(RunRows, AStoredValueOutsideTheLimitsIsShownAtTheNearerOne) {
    // None stored yet (-1), just outside either limit, the limits themselves.
    struct Case {
        int32_t stored, shownScale, shownWidth;
    };
    const Case cases[] = {{-1, 25, kMinLength},   {24, 25, kMinLength},  {25, 25, kMinLength},  {400, 400, kMinLength},
                          {401, 400, kMinLength}, {163200, 400, 163200}, {163201, 400, 163200}, {100000, 400, 100000}};
    for (const Case& c : cases) {
        EXPECT_EQ(Find(ScalingRows(c.stored), 8021)->value, c.shownScale) << c.stored;
        EXPECT_EQ(Find(OutputDpiRows(c.stored), 3773)->value, std::clamp(c.stored, 25, 19200)) << c.stored;
        const auto size = DocumentSizeRows({kUnitInch, c.stored, c.stored, 21.59, 29.7});
        // Width and height part at 163201: the width drops to 163200, while the height keeps
        // 163201, being below 224503.
        EXPECT_EQ(Find(size, 8022)->value, c.shownWidth) << c.stored;
        EXPECT_EQ(Find(size, 8020)->value, std::clamp(c.stored, kMinLength, 224503)) << c.stored;
    }
}

// Units other than inches, 0 included, fall to entry 9140. The order of the two entries stays the
// same whichever is selected.
TEST(RunRows, UnitPopUpShowsInchesOnlyForTheInchUnit) {
    const std::pair<int32_t, int32_t> cases[] = {{kUnitInch, 9135}, {kUnitMillimetre, 9140}, {4660, 9140}, {0, 9140}};
    for (auto [unit, entry] : cases) {
        const auto rows = DocumentSizeRows({unit, 19200, 19200, 21.59, 29.7});
        EXPECT_EQ(Find(rows, 8019)->value, entry) << unit;
        EXPECT_EQ(Find(rows, 8019)->options, (std::vector<int32_t>{9140, 9135}));
    }
}

// Zero, negative, NaN and infinite sizes must give 0, since converting a floating value that does
// not fit an integer is undefined. 1e12 is finite but comes to about 7.6e15 units, so it is capped
// at the largest int32_t.
TEST(RunRows, MaxLengthRefusesWhatIsNotALength) {
    EXPECT_EQ(MaxLength(2.54), 19200);
    EXPECT_EQ(MaxLength(0.0), 0);
    EXPECT_EQ(MaxLength(-3.0), 0);
    EXPECT_EQ(MaxLength(std::nan("")), 0);
    EXPECT_EQ(MaxLength(std::numeric_limits<double>::infinity()), 0);
    EXPECT_EQ(MaxLength(1e12), std::numeric_limits<int32_t>::max());
}

// Stitching wins over the push value: 14 gives 9242 alone but 9601 with it. An absent push value
// counts like 0. Otherwise 2 or 4 gives 9444, 8 gives 9601, and 8 joined with 2 (10) or with 2 and
// 4 (14) gives 9242.
TEST(RunRows, MultifunctionQuestionTakesTheMessageOfEachRun) {
    const std::tuple<bool, std::optional<int64_t>, int32_t> cases[] = {
        {true, 14, 9601}, {false, std::nullopt, 9601}, {false, 0, 9601},  {false, 8, 9601}, {false, 2, 9444},
        {false, 4, 9444}, {false, 10, 9242},           {false, 14, 9242},
    };
    for (auto [stitch, push, message] : cases) EXPECT_EQ(MultiPdfMessage(stitch, push), message);
    for (int32_t m : kMfpMessages) {
        Inputs in;
        in.mfpMessage = m;
        const auto rows = RowsOf(Kind::MFPPushScan, in);
        EXPECT_EQ(rows[0].stringId, m);
        // Cancel carries the finish text, OK the next-page text.
        EXPECT_EQ(Find(rows, kCancelId)->stringId, 9603);
        EXPECT_EQ(Find(rows, kOkId)->stringId, 9602);
        EXPECT_LT(IndexOf(rows, kCancelId), IndexOf(rows, kOkId));
    }
}

// The seven-button guide's text grows down toward the separator and stops
// short of it; it never shrinks.
TEST(RunRows, GuideTextStretchesDownToTheSeparator) {
    struct Case {
        Rect text, separator, expected;
    };
    // Text at y 60 with the separator at 200 grows to 200 - 30 - 60 = 110, where 30 is the gap
    // this row implies. At 107 the room is exactly the present 17, and at 100 only 10, so the
    // height stays. The last case subtracts a huge y from the smallest int32_t, which would
    // overflow in 32 bits.
    const Case cases[] = {
        {{44, 60, 400, 17}, {8, 200, 536, 2}, {44, 60, 400, 110}},
        {{44, 60, 400, 17}, {8, 107, 536, 2}, {44, 60, 400, 17}},
        {{44, 60, 400, 17}, {8, 100, 536, 2}, {44, 60, 400, 17}},
        {{44, 60, 400, 120}, {8, 150, 536, 2}, {44, 60, 400, 120}},
        {{44, 60, 400, 17}, {8, 20, 536, 2}, {44, 60, 400, 17}},
        {{0, std::numeric_limits<int32_t>::max() - 5, 10, 1},
         {0, std::numeric_limits<int32_t>::min(), 10, 2},
         {0, std::numeric_limits<int32_t>::max() - 5, 10, 1}},
    };
    for (const Case& c : cases) {
        const Rect r = StretchedGuideText(c.text, c.separator);
        EXPECT_EQ(r, c.expected) << c.text.height << " " << c.separator.y;
        EXPECT_GE(r.height, c.text.height);
        // The bottom edge meets the gap only if the text grew. One already too tall, ending at 60
        // + 120 = 180 against 150 - 30 = 120, keeps its own bottom.
        if (r.height > c.text.height) {
            EXPECT_EQ(r.y + r.height, c.separator.y - kGuideTextGap);
        }
    }
}

}  // namespace
}  // namespace layouts
