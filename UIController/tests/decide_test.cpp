// Page building and the decision passes on the small fixture decide.TBL, and
// the merge of one saved page, on a controller driven directly.
#include <gtest/gtest.h>

#include "Class/UC_PageSteps.h"
#include "Class/UC_UIController.h"
#include "Header/uc_codes.h"
#include "orb_ids.h"
#include "orbtest/paths.h"
#include "support/fennick_test_support.h"

namespace fennick {
namespace {

using namespace fennick::test;

// Holds a controller and the page steps that work on it, new for each test. SetUp only names the
// table; a test calls Build, or MakePage itself, to get its pages.
class Decide : public ::testing::Test {
  protected:
    void SetUp() override {
        c_.Initialize();
        c_.uiDrumlet()->SetDrumletTablePath(std::string(FENNICK_FIXTURE_DIR) + "/decide.TBL", 1024);
    }
    UC_Control& Page(int32_t id) {
        UC_Control* page = c_.page(id);
        EXPECT_NE(page, nullptr) << id;
        return *page;
    }
    // MakePage collects the controls that still need a value in undecided_, and DecideCtrlValue
    // then works through that collection, so the order is fixed.
    void Build() {
        steps_.MakePage(undecided_, {}, kAllPages);
        steps_.DecideCtrlValue(undecided_, CALLED_FROM_UPDATE, -1);
    }

    UC_UIController c_;
    // Constructed from c_, which must therefore stay declared above it.
    UC_PageSteps steps_{c_};
    UndecidedControls undecided_;
};

TEST_F(Decide, MakePageBuildsExactlyTheStartUpList) {
    steps_.MakePage(undecided_, {}, kAllPages);
    std::vector<int32_t> built;
    for (const auto& [id, page] : c_.pages()) {
        built.push_back(id);
    }
    // Page 3302 is also in the fixture, as the mutual-wait test builds it by its number, but it
    // must not appear here.
    EXPECT_EQ(built, (std::vector<int32_t>{3301, 3330}));
    // A page already built is skipped, its state kept.
    Page(3301).SetCtrlValue(3572, 4160);
    // Without the skip, the page would be built anew and the 4160 set above would be lost.
    steps_.MakePage(undecided_, {}, 3301);
    EXPECT_EQ(Page(3301).GetCtrlValue(3572), 4160);
}

TEST_F(Decide, AnInputDecidedLaterInThePassIsWaitedFor) {
    Build();
    EXPECT_EQ(Page(3301).GetCtrlValue(3572), 4162);
    // The format was listed first but waits for the kind: 4162 offers 4326.
    EXPECT_EQ(Page(3301).GetCtrlValue(3576), 4326);
    // The list size is checked with the value, because the options also depend on the kind that
    // was decided.
    EXPECT_EQ(Page(3301).GetCtrlListSize(3576), 2);
}

TEST_F(Decide, AbsentInputsTakeTheOffValueOfTheirType) {
    Build();
    for (int32_t control : {3610, 3611, 3612}) {
        SCOPED_TRACE(control);
        EXPECT_EQ(Page(3301).GetCtrlVisible(control), ids::value::kShown);
        EXPECT_EQ(Page(3301).GetCtrlValue(control), ids::value::kOn);
    }
}

TEST_F(Decide, MutualWaitIsATableFault) {
    Build();
    UndecidedControls mutual;
    // Page 3302 gets a collection of its own after the start-up pages were decided without
    // trouble, so the fault can only come from its controls.
    steps_.MakePage(mutual, {}, 3302);
    EXPECT_EQ(CodeOf([&] { steps_.DecideCtrlValue(mutual, CALLED_FROM_UPDATE, -1); }), kErrTable);
}

TEST_F(Decide, VanishedControlsEndAfterOnePass) {
    Build();
    UndecidedControls gone;
    // Entries made by hand: controls 3799 and 3798 on a page that is built, and a control on page
    // 3399, which is not.
    gone[3301] = {UndecidedEntry(3799, 1), UndecidedEntry(3798, 0)};
    gone[3399] = {UndecidedEntry(3572, 0)};
    // CodeOf gives 0 when nothing was thrown. Entries whose control is gone must not be taken for
    // the mutual wait that ends in kErrTable.
    EXPECT_EQ(CodeOf([&] { steps_.DecideCtrlValue(gone, CALLED_FROM_PAGE, -1); }), 0u);
    for (const auto& [page, entries] : gone) {
        for (int64_t entry : entries) {
            // A finished entry is overwritten with -1 and stays in its vector.
            EXPECT_EQ(entry, -1);
        }
    }
}

TEST_F(Decide, AStringTableIsAppliedOnce) {
    Build();
    EXPECT_EQ(c_.MainString(0x6020001, 0), "@Picture");
    EXPECT_EQ(c_.MainString(0x6020001, 1), "@Document");
    EXPECT_EQ(Page(3301).GetCtrlValue(3593), 0x6020001);
    // Replaces the first element, as a user's choice would, so that a second decision of control
    // 3593 has something to destroy.
    c_.UIIDInfo_SetString(0x6020001, "/home/user/Scans", 1024, 0, UIID_TYPE_STRING_ELEMENT, 3593);
    UndecidedControls again;
    again[3301] = {UndecidedEntry(3593, 0)};
    steps_.DecideCtrlValue(again, CALLED_FROM_PAGE, -1);
    EXPECT_EQ(c_.MainString(0x6020001, 0), "/home/user/Scans");
    // Still two strings: the second decision neither restored "@Picture" nor appended the table
    // again.
    EXPECT_EQ(c_.UIIDInfo_GetStringNum(0x6020001), 2u);
}

TEST_F(Decide, SavedPageMergesWithSubstitutionsAndWarnings) {
    Build();
    struct Case {
        const char* what;
        std::vector<int32_t> list;  // the new device's kinds
        int32_t saved;
        int32_t expected;
        bool warns;
    };
    // Each list starts with 4160, which is also the page's value before the merge. The first and
    // the last row therefore end at the same value, and only the warning tells an accepted value
    // from a refused one.
    const Case cases[] = {
        {"offered", {4160, 4162}, 4160, 4160, false},
        {"4162 becomes 4174", {4160, 4174}, 4162, 4174, false},
        {"4174 becomes 4162", {4160, 4162}, 4174, 4162, false},
        {"not offered: decided again", {4160, 4162}, 4169, 4160, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The steps object serves all rows, so warnings of the row before have to go first.
        steps_.ClearWarningInfo();
        UC_Control& page = Page(3301);
        page.DelCtrlList(3572);
        for (int32_t kind : c.list) {
            page.SetCtrlList(3572, kind);
        }
        page.SetCtrlValue(3572, c.list.front());
        UC_Control saved;
        // The saved page holds this one record, a copy of the current one with only the value
        // changed. The page takes ownership of it through the move.
        auto record = std::make_unique<YSQUC_CtrlProperty_struct>(page.GetCtrlProperty(3572));
        record->value = c.saved;
        saved.AddControlProperty(std::move(record));
        c_.SetPageID(3301);
        steps_.MergePageStting(3301, page, saved);
        EXPECT_EQ(Page(3301).GetCtrlValue(3572), c.expected);
        std::vector<uint32_t> warnings;
        steps_.GetWarningInfo(&warnings);
        EXPECT_EQ(warnings, c.warns ? std::vector<uint32_t>{3871} : std::vector<uint32_t>{});
        // The same page merged twice queues its warning once.
        steps_.MergePageStting(3301, page, saved);
        steps_.GetWarningInfo(&warnings);
        // The bound is one, not an exact count, because it has to hold for the rows without a
        // warning as well.
        EXPECT_LE(warnings.size(), 1u);
    }
}

class DecideWithFiles : public Decide {
  protected:
    void SetUp() override {
        // The base set-up comes first, since it initializes the controller that the strings below
        // are stored in. Build comes after them, so the pages are made with the folder and the
        // previous table already known.
        Decide::SetUp();
        folder_ = PrefFolder().string();
        c_.UIIDInfo_SetString(kUIIDPrefFolder, folder_, 1024, 0, UIID_TYPE_STRING, -1);
        c_.UIIDInfo_SetString(kUIIDPreviousTable, std::string(FENNICK_FIXTURE_DIR) + "/decide.TBL", 1024, 0,
                              UIID_TYPE_STRING, -1);
        Build();
        c_.SetPageID(ids::page::kStore);
    }
    std::vector<uint32_t> Warnings() {
        std::vector<uint32_t> out;
        steps_.GetWarningInfo(&out);
        return out;
    }
    std::string folder_;
};

// Page 3301 counts only with control 3775, which the fixture lacks: these
// cases use a copy of it as page 3303.
TEST_F(DecideWithFiles, ACheckBoxLeftAtTheOldDefaultGivesNoWarning) {
    // The new device hides 3610; the old one showed it, at its default 4080.
    for (const auto& [value, warned] : {std::pair{4080, false}, std::pair{4081, true}}) {
        SCOPED_TRACE(value);
        steps_.ClearWarningInfo();
        PageMap given;
        given[3303] = Page(3301).Clone();
        given[3303]->SetCtrlValue(3610, value);
        // A new clone for each row, so the control hidden in one row does not carry over to the
        // next.
        c_.pages()[3303] = Page(3301).Clone();
        Page(3303).SetCtrlVisible(3610, ids::value::kHidden);
        PageMap kept;
        EXPECT_TRUE(steps_.CheckDecreasedCtrl(given, folder_, kept));
        EXPECT_EQ(Warnings(), warned ? std::vector<uint32_t>{3873} : std::vector<uint32_t>{});
    }
}

TEST_F(DecideWithFiles, AMissingPageIsKeptAndReturnsWithItsDevice) {
    PageMap given;
    given[3303] = Page(3301).Clone();
    // 4160 differs from the 4162 that the tables give, so the value later shows which of the two
    // sources it came from.
    given[3303]->SetCtrlValue(3572, 4160);
    // A device without page 3303: the page goes to the saved pages.
    PageMap kept;
    ASSERT_TRUE(steps_.CheckDecreasedCtrl(given, folder_, kept));
    PageMap saved;
    bool exists = false;
    // Reads the saved pages back from the folder, which proves that the page reached the disk.
    ASSERT_TRUE(c_.AccessSavePageSettings(folder_, "", FILE_MODE_READ, exists, saved));
    ASSERT_TRUE(saved.count(3303));
    // Back on a device with the page: built from the tables, then merged from the saved pages.
    c_.pages()[3303] = Page(3301).Clone();
    EXPECT_EQ(Page(3303).GetCtrlValue(3572), 4162);
    // The map handed in is empty, so 4160 can only come from the saved pages in the folder.
    PageMap none;
    ASSERT_TRUE(steps_.MergemapPage(none, folder_, 2));
    EXPECT_EQ(Page(3303).GetCtrlValue(3572), 4160);
    EXPECT_EQ(Warnings(), std::vector<uint32_t>{});
}

// The page indicators of the main store page on the production table.
TEST(ProductionPages, OpeningAFunctionMarksItsIndicatorOnly) {
    UC_UIController c;
    c.Initialize();
    c.uiDrumlet()->SetDrumletTablePath(std::string(FENNICK_TABLE_DIR) + "/VsxUIL01.TBL", 1024);
    UC_PageSteps steps(c);
    UndecidedControls undecided;
    steps.MakePage(undecided, {}, kAllPages);
    steps.GetDeviceAndDicInfo(0);
    steps.DecideCtrlValue(undecided, CALLED_FROM_UPDATE, -1);
    // Gathers the controls of the store page whose value is 5190, the mark of an open function.
    auto marked = [&]() {
        std::vector<int32_t> out;
        for (const auto& record : c.page(ids::page::kStore)->records()) {
            if (record->value == 5190) {
                out.push_back(record->id);
            }
        }
        return out;
    };
    c.SetPageID(3303);
    EXPECT_EQ(marked(), std::vector<int32_t>{3715});
    // The whole list is compared, so this also shows that the mark on 3715 was taken away when the
    // page changed.
    c.SetPageID(3337);
    EXPECT_EQ(marked(), std::vector<int32_t>{3737});
    c.SetPageID(3323);
    // Page 3323 has no indicator on the store page, yet opening it must still clear the one
    // before.
    EXPECT_EQ(marked(), std::vector<int32_t>{});
}

}  // namespace
}  // namespace fennick
