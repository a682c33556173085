// The model's queries of the user-interface tables on the fixture VsxUI001.TBL:
// what each query makes of the rows, its row-count and list-size refusals, and
// the three decisions (list, state, strings) with the flatbed and document-size
// rules.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Class/UC_UIDrumlet.h"
#include "Header/uc_codes.h"
#include "orb_ids.h"
#include "orbtest/paths.h"
#include "paper_size.h"
#include "support/fennick_test_support.h"

namespace fennick {
namespace {

using namespace fennick::test;
using Ids = std::vector<int32_t>;
using Items = std::vector<YSQUC_SearchItem_struct>;

// The flatbed size the decisions read, set for one case and restored after.
class FlatbedSize {
  public:
    // The initialiser list saves both globals before the body overwrites them. Because the
    // destructor puts them back, a case that leaves early cannot pass its flatbed on to the next
    // one.
    FlatbedSize(double widthCm, double heightCm) : width_(flatbed_width), height_(flatbed_height) {
        flatbed_width = widthCm;
        flatbed_height = heightCm;
    }
    ~FlatbedSize() {
        flatbed_width = width_;
        flatbed_height = height_;
    }
    FlatbedSize(const FlatbedSize&) = delete;
    FlatbedSize& operator=(const FlatbedSize&) = delete;

  private:
    double width_;
    double height_;
};

// Every test gets its own query object on the fixture tables. The decision tests feed it through
// Input, where slot 46 carries the kind that the table rows are keyed on: Input(46, 4300) builds
// the item {0, 0, 4300, 46}.
class TableQueries : public ::testing::Test {
  protected:
    void SetUp() override { d_.SetDrumletTablePath(std::string(FENNICK_FIXTURE_DIR) + "/VsxUI001.TBL", 1024); }

    // A search item as the rule engine fills it: the input's slot and value.
    static Items Input(int32_t slot, int32_t value) { return {YSQUC_SearchItem_struct{0, 0, value, slot}}; }

    UC_UIDrumlet d_;
};

TEST_F(TableQueries, ListsOfValuesKeepRowOrder) {
    Ids pages;
    d_.GetInitializeList(&pages);
    // The ids are out of numeric order on purpose: a query that sorted its result would put 3301
    // first and fail.
    EXPECT_EQ(pages, (Ids{3330, 3323, 3301, 3316}));

    Ids controls{1};  // results are appended
    d_.GetControlIDList(&controls, 3102);
    EXPECT_EQ(controls, (Ids{1, 3572, 3576, 3574, 3676, 3677, 3609, 3580}));

    // For a list query, no rows is a valid answer and leaves the output empty. The single-row
    // queries of the next test refuse the same situation.
    Ids none;
    d_.GetControlIDList(&none, 3106);
    EXPECT_TRUE(none.empty());

    Ids everyDocs;
    d_.GetCtrlsSavedEveryDocs(&everyDocs);
    EXPECT_EQ(everyDocs, (Ids{3576, 3574}));
}

TEST_F(TableQueries, SingleRowQueriesRefuseAnyOtherCount) {
    EXPECT_EQ(d_.GetInitializeTable(3301), 3102);
    EXPECT_EQ(d_.GetTableNoFromOtherList(3576, 3301), 4101);

    struct Case {
        const char* what;
        std::function<void()> call;
        // The code a case expects unless it names its own; only the last case does, because there
        // the argument is refused and not the table.
        uint32_t code = kErrTable;
    };
    YSQUC_CtrlProperty_struct record;
    const Case refused[] = {
        {"page with two control lists (over the list size of 1)", [&] { d_.GetInitializeTable(3399); }},
        {"page without a control list", [&] { d_.GetInitializeTable(3398); }},
        {"control without a table on the page", [&] { d_.GetTableNoFromOtherList(3576, 3316); }},
        {"control without properties", [&] { d_.GetControlProperty(&record, 3999); }},
        {"state table of two rows",
         [&] {
             // With kNoTable for the list and string tables, the state table also decides the
             // value. Two rows are too few here and the four of the next case too many, so the
             // pair brackets the accepted size of three.
             YSQUC_CtrlProperty_struct r{
                 .listTable = kNoTable, .stateTable = 4202, .stringTable = kNoTable, .list = {}};
             d_.DecideValueFromStateTable(&r, {}, UPDATE_VALUE_DEFAULT, 0, 0);
         }},
        {"state table of four rows (over the list size of 3)",
         [&] {
             YSQUC_CtrlProperty_struct r{
                 .listTable = kNoTable, .stateTable = 4203, .stringTable = kNoTable, .list = {}};
             d_.DecideValueFromStateTable(&r, {}, UPDATE_VALUE_DEFAULT, 0, 0);
         }},
        {"search list of 21 rows (over 20)",
         [&] {
             Items items;
             d_.GetSearchItemList(&items, 3613, false);
         }},
        {"string list of 33 rows (over 32)",
         [&] {
             // The table number is the only field that matters to this case; the limit concerns
             // the rows read, so no search items are needed to reach it.
             YSQUC_CtrlProperty_struct r{.stringTable = 6002, .list = {}};
             std::vector<std::string> strings;
             d_.DecideValueFromStringTable(r, &strings, {}, UPDATE_VALUE_DEFAULT);
         }},
        {"search row with a slot other than page or control",
         [&] {
             Items items;
             d_.GetSearchItemList(&items, 3612, false);
         }},
        {"dependants of a kind other than page or control",
         [&] {
             Ids ids;
             // The dependants test uses kind 3 for a page and kind 5 for a control. Kind 4 lies
             // between them and must be refused, not answered with an empty list.
             d_.GetListDependOnSearchID(&ids, 4, 3572);
         },
         kErrBadArgument},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(CodeOf(c.call), c.code);
    }
}

TEST_F(TableQueries, ControlPropertyRecordTakesTheThirteenRowsInOrder) {
    YSQUC_CtrlProperty_struct record;
    d_.GetControlProperty(&record, 3580);
    const YSQUC_CtrlProperty_struct expected{.type = 3410,
                                             .id = 3580,
                                             .stringId = 103580,
                                             .visible = 4000,
                                             .enable = 4020,
                                             .value = 0x6050001,
                                             .valueObject = 0,
                                             .listTable = 3150,
                                             .stateTable = 3150,
                                             .stringTable = 6001,
                                             .uiidStart = 0x6050001,
                                             .uiidEnd = 0x6050010,
                                             .specialRun = 4056,
                                             .save = 4140,
                                             .async = 0,
                                             .list = {}};
    // Compares the whole record, so a row read into the wrong field fails even when the other
    // fields are right. The list must still be empty, as the properties name the list table
    // without reading its entries.
    EXPECT_EQ(record, expected);
    // Row 6 is the state table, row 7 the list table.
    d_.GetControlProperty(&record, 3609);
    // Control 3580 names 3150 for both tables, so swapping the two would go unseen there. Control
    // 3609 has 4205 and 3150 and shows the difference.
    EXPECT_EQ(record.stateTable, 4205);
    EXPECT_EQ(record.listTable, 3150);
    EXPECT_EQ(record.value, 4081);
}

TEST_F(TableQueries, SearchItemsPairAPageWithAControlInEitherOrder) {
    struct Case {
        int32_t control;
        // Chooses which rows make the items: for control 3576, true pairs page 3301 with control
        // 3572, while false pairs the same page with 3550.
        bool flag;
        Items expected;
    };
    const Case cases[] = {
        {3576, true, {{3301, 3572, 0, 0}}},   // page, control, end mark
        {3574, true, {{3301, 3572, 0, 0}}},   // control, page
        {3576, false, {{3301, 3550, 0, 0}}},  // later controls have no page of their own
        {3609, false, {}},                    // a control without a page
        {3653, true, {}},                     // no rows
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.control);
        Items items;
        d_.GetSearchItemList(&items, c.control, c.flag);
        // The first two numbers of an item are the page and the control. Value and slot are still
        // 0, as this query only says what to look up; compare Input, which fills those two and
        // leaves the page and control 0.
        EXPECT_EQ(items, c.expected);
    }
}

TEST_F(TableQueries, DependantsAreTheClosureInOrderOfDiscovery) {
    struct Case {
        const char* what;
        int32_t kind;
        int32_t id;
        Ids expected;
    };
    // An id already found is not added again, which is what ends the walk through the mutual pair.
    // The starting id does not count as found: from 3574 the walk reaches 3576 and comes back to
    // 3574, so both are in the result. From 3572, which nothing in the pair leads back to, the
    // start itself is absent.
    const Case cases[] = {
        {"through a mutual pair (3576 and 3574)", 5, 3572, {3576, 3574}},
        {"the mutual pair itself ends", 5, 3574, {3576, 3574}},
        {"a page's list ends at its end mark", 3, 3301, {3572, 3576, 3574}},
        {"a list without its end mark", 5, 3589, {3592}},
        {"no rows", 5, 3653, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Ids ids;
        d_.GetListDependOnSearchID(&ids, c.kind, c.id);
        EXPECT_EQ(ids, c.expected);
    }
}

TEST_F(TableQueries, ApplicationStrings) {
    // The text starts as "kept" so that a query without an entry can be told from one that writes
    // an empty string: control 3600 must leave it as it was.
    std::string text = "kept";
    d_.GetInsuranceApplication(3576, &text);
    EXPECT_EQ(text, "@Viewer");  // the first list entry, not the first row
    text = "kept";
    d_.GetInsuranceApplication(3600, &text);
    EXPECT_EQ(text, "kept");
    d_.GetAppFhw(&text);
    EXPECT_EQ(text, "Fhw Scan");
    d_.GetAppNone(&text);
    EXPECT_EQ(text, "None");
    d_.GetAppPrinter(&text);
    EXPECT_EQ(text, "Printer");
}

TEST_F(TableQueries, TransferTypesFromTheLastRowNamingEach) {
    struct Case {
        int32_t kind;
        std::vector<int32_t> expected;
    };
    const Case cases[] = {
        // 5140 listed, then unlisted twice: the last row rules; 5141 unlisted.
        {4300, {5150, 5150, -1, -1}},
        {4301, {-1, -1, -1, 5151}},
        {4399, {-1, -1, -1, -1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        // Only the kind differs between the cases. The other eleven values are fixed, so a change
        // in the results comes from the kind alone.
        int32_t values[12] = {c.kind, 5171, 5132, 5132, 5132, 0, 1, 2, 3, 5201, 4, 5};
        // The results start at -1, the value the cases expect wherever no transfer type applies.
        // Kind 4399 must therefore come back just as it went in.
        int32_t results[4] = {-1, -1, -1, -1};
        d_.GetXferTypeFromListTable(values, results);
        EXPECT_EQ(std::vector<int32_t>(results, results + 4), c.expected);
    }
}

// Modes 0/1/2 against the formats of kind 4300 ({4325, 4326 default, 4327}),
// and of kind 4301 (no rows).
TEST_F(TableQueries, ListDecisionByMode) {
    struct Case {
        const char* what;
        UPDATE_VALUE mode;
        int32_t kind;
        // Type 3432 is the free value: under GIVEN and KEEP it may hold a number outside the list,
        // such as 4330. The default mode still replaces it with 4326.
        int32_t type;
        int32_t present;
        int32_t given;
        int32_t expected;
    };
    // The fallback for a value outside the list depends on the mode. With 4330 against {4325,
    // 4326, 4327}, GIVEN takes the first entry, 4325, while KEEP takes the default, 4326. A given
    // 0 means no value was given and also leads to 4326. An empty list has nothing to check
    // against, so the present or given value stands. A present 4056 survives all three modes, even
    // when another value is given.
    const Case cases[] = {
        {"default: in list", UPDATE_VALUE_DEFAULT, 4300, 3424, 4327, 0, 4326},
        {"default: not in list", UPDATE_VALUE_DEFAULT, 4300, 3424, 4330, 0, 4326},
        {"default: empty list keeps", UPDATE_VALUE_DEFAULT, 4301, 3424, 4330, 0, 4330},
        {"default: free value", UPDATE_VALUE_DEFAULT, 4300, 3432, 4330, 0, 4326},
        {"default: 4056 kept", UPDATE_VALUE_DEFAULT, 4300, 3424, 4056, 0, 4056},
        {"given: in list", UPDATE_VALUE_GIVEN, 4300, 3424, 4325, 4327, 4327},
        {"given: not in list takes the first entry", UPDATE_VALUE_GIVEN, 4300, 3424, 4325, 4330, 4325},
        {"given: empty list", UPDATE_VALUE_GIVEN, 4301, 3424, 4325, 4330, 4330},
        {"given: free value", UPDATE_VALUE_GIVEN, 4300, 3432, 4325, 4330, 4330},
        {"given: 4056 kept", UPDATE_VALUE_GIVEN, 4300, 3424, 4056, 4327, 4056},
        {"given 0 takes the default", UPDATE_VALUE_GIVEN, 4300, 3424, 4325, 0, 4326},
        {"keep: in list", UPDATE_VALUE_KEEP, 4300, 3424, 4327, 0, 4327},
        {"keep: not in list takes the default", UPDATE_VALUE_KEEP, 4300, 3424, 4330, 0, 4326},
        {"keep: empty list", UPDATE_VALUE_KEEP, 4301, 3424, 4330, 0, 4330},
        {"keep: free value", UPDATE_VALUE_KEEP, 4300, 3432, 4330, 0, 4330},
        {"keep: 4056 kept", UPDATE_VALUE_KEEP, 4300, 3424, 4056, 0, 4056},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        YSQUC_CtrlProperty_struct record{.type = c.type, .id = 3576, .value = c.present, .listTable = 4101, .list = {}};
        record.list = {1, 2, 3};  // rebuilt whatever the mode
        d_.DecideValueFromListTable(&record, Input(46, c.kind), c.mode, c.given);
        EXPECT_EQ(record.value, c.expected);
        // The list depends on the kind alone, so it is checked in the 4056 and free-value cases
        // too, where the value does not come from it.
        EXPECT_EQ(record.list, c.kind == 4300 ? Ids({4325, 4326, 4327}) : Ids{});
    }
    // The value object is the first row's slot.
    YSQUC_CtrlProperty_struct record{.id = 3576, .listTable = 4101, .list = {}};
    // Kind 4303 offers no entries, yet the value object is still set to 7; it does not depend on
    // the list having anything in it.
    d_.DecideValueFromListTable(&record, Input(46, 4303), UPDATE_VALUE_DEFAULT, 0);
    EXPECT_EQ(record.valueObject, 7);
    EXPECT_TRUE(record.list.empty());
}

// Width 158741 (21.0 cm) and height 224504 (29.7 cm) defaults on three flatbeds.
TEST_F(TableQueries, FlatbedClampOfWidthAndHeightDefaults) {
    struct Case {
        const char* what;
        double widthCm;
        double heightCm;
        int32_t listTable;
        Ids expectedList;
    };
    // Sizes are in units of 1/19200 inch. A flatbed of 14.0 cm gives 14.0 / 2.54 * 19200 =
    // 105826.77, cut to 105826. A default that is too large first falls to the matching A5 side
    // and takes the flatbed's own size only if that does not fit either: 20.0 cm still holds 14.8
    // cm, 14.0 cm does not. A default that fits leaves the list whole, with 163200 still in it; a
    // clamped one leaves just the new value.
    const Case cases[] = {
        {"21.0 cm wide on 21.5 stays", 21.5, 29.7, 4103, {158741, 163200}},
        {"21.0 cm wide on 20.0 becomes 14.8 cm", 20.0, 29.7, 4103, {111875}},
        {"21.0 cm wide on 14.0 becomes the flatbed", 14.0, 29.7, 4103, {105826}},
        {"29.7 cm high on 29.8 stays", 21.5, 29.8, 4104, {224504}},
        {"29.7 cm high on 25.0 becomes 21.0 cm", 21.5, 25.0, 4104, {158741}},
        {"29.7 cm high on 20.0 becomes the flatbed", 21.5, 20.0, 4104, {151181}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Must live until the decision below has run, as that reads the globals; it puts them back
        // at the end of each pass.
        FlatbedSize flatbed(c.widthCm, c.heightCm);
        YSQUC_CtrlProperty_struct record{.id = 3676, .listTable = c.listTable, .list = {}};
        d_.DecideValueFromListTable(&record, Input(46, 1), UPDATE_VALUE_DEFAULT, 0);
        EXPECT_EQ(record.list, c.expectedList);
        EXPECT_EQ(record.value, c.expectedList.front());
        // Table 4103 yields the width object 71 and table 4104 the height object 72. FlatbedClamp
        // uses these numbers to pick the side it compares.
        EXPECT_EQ(record.valueObject, c.listTable == 4103 ? 71 : 72);
    }
    // The letter sizes and values that fit, without the table.
    struct Clamp {
        int32_t value;
        int32_t valueObject;
        double widthCm;
        double heightCm;
        int32_t expected;
    };
    // Letter sizes fall back in inches: 163200 / 19200 = 8.5 and 105600 / 19200 = 5.5. A 20.0 cm
    // flatbed is 7.87 in wide, so 8.5 in becomes 5.5 in. At 13.0 cm, or 5.12 in, even that is too
    // wide and the flatbed gives 98267. In height, 25.0 cm is 9.84 in, enough for 8.5 in in place
    // of 11.
    const Clamp clamps[] = {
        {163200, 71, 20.0, 29.7, 105600},                                    // 8.5 in on a flatbed at least 5.5 in wide
        {163200, 71, 13.0, 29.7, 98267},                                     // narrower: the flatbed width
        {211200, 72, 21.5, 25.0, 163200},                                    // 11 in on a flatbed at least 8.5 in high
        {211200, 72, 21.5, 20.0, 151181}, {100000, 71, 14.0, 20.0, 100000},  // fits
        {300000, 73, 1.0, 1.0, 300000},                                      // not a width or height
    };
    for (const Clamp& c : clamps) {
        SCOPED_TRACE(c.value);
        // The flatbed is passed in as arguments here, so this part needs no FlatbedSize and leaves
        // the globals alone.
        EXPECT_EQ(UC_UIDrumlet::FlatbedClamp(c.value, c.valueObject, c.widthCm, c.heightCm), c.expected);
    }
}

// The document size is checked against the sizes the flatbed takes; the
// record's own list is left whole.
TEST_F(TableQueries, DocumentSizeRule) {
    struct Case {
        const char* what;
        int32_t kind;  // 10: {4256, 4258 default, 4255, 4262}; 11: {4256, 4257, 4259 default}; 12: {4256, 4258 default}
        double widthCm;
        double heightCm;
        UPDATE_VALUE mode;
        int32_t present;
        int32_t expected;
    };
    // A present size stays if it is offered and fits; otherwise the default is tried, then the
    // default's smaller counterpart, and at last 0. On 20.0 by 27.94 cm, 4256 is too wide and A4
    // (4258) too large, so A5 (4255) is taken. The counterpart need not be offered: 4274 is not
    // among the sizes of kind 11. Mode 0 also keeps a fitting present size, unlike the plain list
    // decision. Mode 1 skips the fit check and takes 4258 even on 14.0 by 20.0 cm.
    const Case cases[] = {
        {"present size fits", 10, 21.59, 29.7, UPDATE_VALUE_KEEP, 4256, 4256},
        {"mode 0 keeps a present size that fits", 10, 21.59, 29.7, UPDATE_VALUE_DEFAULT, 4262, 4262},
        {"present size not offered: the default", 10, 21.59, 29.7, UPDATE_VALUE_KEEP, 4257, 4258},
        {"present size too wide, default too high: A4 becomes A5", 10, 20.0, 27.94, UPDATE_VALUE_KEEP, 4256, 4255},
        {"default does not fit: letter becomes half letter", 11, 20.0, 27.0, UPDATE_VALUE_KEEP, 4256, 4274},
        {"nothing fits: 0", 12, 14.0, 20.0, UPDATE_VALUE_DEFAULT, 4256, 0},
        {"mode 1 takes the value given", 12, 14.0, 20.0, UPDATE_VALUE_GIVEN, 4256, 4258},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FlatbedSize flatbed(c.widthCm, c.heightCm);
        YSQUC_CtrlProperty_struct record{.type = 3424, .id = 3574, .value = c.present, .listTable = 4105, .list = {}};
        d_.DecideValueFromListTable(&record, Input(46, c.kind), c.mode, 4258);
        EXPECT_EQ(record.value, c.expected);
        // The count is that of the sizes offered, whatever the flatbed, even where the value ends
        // as 0 or as a size outside the list.
        EXPECT_EQ(record.list.size(), c.kind == 10 ? 4u : c.kind == 11 ? 3u : 2u);
    }
}

// The state table of 3609 keyed on the kind: 4300 shows, enables and gives
// 4080; 4301 hides, disables and gives 4081; 4302 shows, disables, 4080.
TEST_F(TableQueries, StateDecisionByMode) {
    struct Case {
        const char* what;
        UPDATE_VALUE mode;
        int32_t kind;
        int32_t id;
        int32_t type;
        // The control whose change led to this decision is passed as the caller; 3421 is the one
        // number here that alters the outcome.
        int32_t caller;
        int32_t given;
        int32_t expected;
    };
    // Every record starts with 4085, which no row of the table gives, so an expected 4085 means
    // the present value was held. GIVEN takes the given value only while the control is shown and
    // enabled; when disabled, it falls back to the row's 4080. KEEP holds the present value while
    // shown, but a hidden control takes the row's 4081. Caller 3421 and the check box type 3419
    // are exceptions that hold 4085 even then. Caller 3421 also stops a given value on a disabled
    // control.
    const Case cases[] = {
        {"default", UPDATE_VALUE_DEFAULT, 4300, 3609, 3420, 0, 0, 4080},
        {"given while shown and enabled", UPDATE_VALUE_GIVEN, 4300, 3609, 3420, 0, 4081, 4081},
        {"given 0", UPDATE_VALUE_GIVEN, 4300, 3609, 3420, 0, 0, 4080},
        {"given while disabled", UPDATE_VALUE_GIVEN, 4302, 3609, 3420, 0, 4081, 4080},
        {"given while disabled, caller 3421", UPDATE_VALUE_GIVEN, 4302, 3609, 3420, 3421, 4081, 4085},
        {"keep while shown", UPDATE_VALUE_KEEP, 4300, 3609, 3420, 0, 0, 4085},
        {"keep while hidden", UPDATE_VALUE_KEEP, 4301, 3609, 3420, 0, 0, 4081},
        {"keep while hidden, caller 3421", UPDATE_VALUE_KEEP, 4301, 3609, 3420, 3421, 0, 4085},
        {"keep while hidden, a check box", UPDATE_VALUE_KEEP, 4301, 3609, 3419, 0, 0, 4085},
        {"keep while disabled, control 3610", UPDATE_VALUE_KEEP, 4302, 3610, 3420, 0, 0, 4085},
        {"keep while disabled, control 3757", UPDATE_VALUE_KEEP, 4302, 3757, 3420, 0, 0, 4085},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        YSQUC_CtrlProperty_struct record{.type = c.type,
                                         .id = c.id,
                                         .value = 4085,
                                         .listTable = kNoTable,
                                         .stateTable = 4205,
                                         .stringTable = kNoTable,
                                         .list = {}};
        d_.DecideValueFromStateTable(&record, Input(46, c.kind), c.mode, c.given, c.caller);
        EXPECT_EQ(record.value, c.expected);
        // Visibility and enable state follow the row in every mode, including the cases where the
        // value is held.
        EXPECT_EQ(record.visible, c.kind == 4301 ? ids::value::kHidden : ids::value::kShown);
        EXPECT_EQ(record.enable, c.kind == 4300 ? ids::value::kEnabled : ids::value::kDisabled);
    }
    // A control with a list or string table takes only visibility and enable state.
    YSQUC_CtrlProperty_struct listed{
        .id = 3609, .value = 4085, .listTable = 4101, .stateTable = 4205, .stringTable = kNoTable, .list = {}};
    // The row for kind 4301 would give 4081. The value stays 4085 because the record names a list
    // table, which is what decides the value for such a control.
    d_.DecideValueFromStateTable(&listed, Input(46, 4301), UPDATE_VALUE_DEFAULT, 0, 0);
    EXPECT_EQ(listed.value, 4085);
    EXPECT_EQ(listed.visible, ids::value::kHidden);
}

TEST_F(TableQueries, StringDecisionPutsTheDefaultFirstInModeZero) {
    const YSQUC_CtrlProperty_struct record{.id = 3580, .stringTable = 6001, .list = {}};
    struct Case {
        UPDATE_VALUE mode;
        int32_t kind;
        std::vector<std::string> expected;
    };
    // Only the default mode moves an entry: Beta goes to the front and Alpha and Gamma keep their
    // row order behind it. The other modes return plain row order, and a kind without strings adds
    // nothing.
    const Case cases[] = {
        {UPDATE_VALUE_DEFAULT, 4300, {"Beta", "Alpha", "Gamma"}},
        {UPDATE_VALUE_GIVEN, 4300, {"Alpha", "Beta", "Gamma"}},
        {UPDATE_VALUE_KEEP, 4300, {"Alpha", "Beta", "Gamma"}},
        {UPDATE_VALUE_DEFAULT, 4301, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        // The entry already present shows that strings are appended, and that the default goes
        // first among the new ones and not ahead of older ones.
        std::vector<std::string> strings{"before"};
        d_.DecideValueFromStringTable(record, &strings, Input(46, c.kind), c.mode);
        std::vector<std::string> expected{"before"};
        expected.insert(expected.end(), c.expected.begin(), c.expected.end());
        EXPECT_EQ(strings, expected);
    }
}

}  // namespace
}  // namespace fennick
