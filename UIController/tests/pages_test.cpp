// The settings pages on the production tables, through the exported
// functions: building, opening, the virtual UIIDs, actions and merges.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "support/model_session.h"

namespace fennick {
namespace {

using namespace fennick::test;

constexpr uint32_t kAbsentValue = 0xFFFFFFFF;
constexpr uint32_t kErrIndex = 0xE9802;

ModelDevice Flatbed(std::string name = "Vessa ZA210") { return ModelDevice{std::move(name)}; }

ModelDevice DuplexFeeder(std::string name = "Vessa DS530") {
    ModelDevice d{std::move(name)};
    d.feeder = true;
    d.duplex = true;
    return d;
}

ModelDevice PushDevice(std::string name, int push, bool network) {
    ModelDevice d{std::move(name)};
    d.table = "VsxUIL02.TBL";
    d.cr = 0;
    d.push = push;
    d.network = network;
    return d;
}

bool Contains(const std::vector<uint32_t>& list, uint32_t value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

TEST(Pages, EveryPageBuildsForModelAndSaneNames) {
    for (const ModelDevice& device :
         {Flatbed("Vessa ZA210"), Flatbed("test:0"), DuplexFeeder(), PushDevice("Vessa NW40", 124, true)}) {
        SCOPED_TRACE(device.model);
        ClearSettings();
        ModelSession model({device});
        ASSERT_TRUE(model.Start()) << std::hex << model.LastError();
        std::vector<uint32_t> pages = model.Functions();
        ASSERT_FALSE(pages.empty());
        pages.push_back(3300);
        for (uint32_t page : pages) {
            SCOPED_TRACE(page);
            if (IS_PUSH_SCAN(static_cast<int32_t>(page))) {
                continue;  // the push pages of VsxUIL02.TBL are not in the tables yet
            }
            const uint32_t count = model.Open(static_cast<int>(page));
            EXPECT_NE(count, kAbsentValue);
            EXPECT_GT(count, 0u);
        }
        // No web-manual key for these names: an empty string, not a failure.
        EXPECT_EQ(model.String(0x20013), "");
        EXPECT_EQ(model.LastError(), 0u);
    }
}

TEST(Pages, FunctionListHasNoDuplicatesAfterRefreshes) {
    ModelSession model({Flatbed(), DuplexFeeder()});
    ASSERT_TRUE(model.Start());
    const std::vector<uint32_t> first = model.Functions();
    for (int refresh = 0; refresh < 3; ++refresh) {
        ASSERT_EQ(UIController_Update(model.handle(), 2), 1u) << std::hex << model.LastError();
        model.Open(3302);
    }
    const std::vector<uint32_t> now = model.Functions();
    EXPECT_EQ(std::set<uint32_t>(now.begin(), now.end()).size(), now.size());
    EXPECT_EQ(now, first);
    EXPECT_EQ(model.LastError(), 0u);
}

TEST(Pages, DefaultsOfThePhotoPageFollowTheLocale) {
    for (uint32_t locale : {4670u, 4671u}) {
        ClearSettings();
        ModelSession model({Flatbed()}, locale);
        ASSERT_TRUE(model.Start());
        model.Open(3302);
        EXPECT_EQ(model.Value(3572), 4160u);
        EXPECT_EQ(model.Value(3573), 4220u);
        EXPECT_EQ(model.Value(3574), locale == 4670 ? 4258u : 4259u);
        EXPECT_EQ(model.Value(3575), 4284u);
        EXPECT_EQ(model.Value(3576), 4321u);
        EXPECT_EQ(model.String(model.Value(3593)), "@Picture");
        EXPECT_EQ(model.String(model.Value(3594)), "IMG");
        EXPECT_EQ(model.Value(3619), 4100u);
        EXPECT_EQ(model.String(model.Value(3577)), "@Viewer");
        EXPECT_EQ(model.LastError(), 0u);
    }
}

TEST(Pages, ControlsFollowEachOther) {
    ModelSession model({DuplexFeeder()});
    ASSERT_TRUE(model.Start());
    model.Open(3307);
    // Black and white drops JPEG and the PDF compression.
    ASSERT_TRUE(model.Act(3573, 4222));
    model.Get(0x1000FFFF);
    EXPECT_FALSE(Contains(model.List(3576), 4321u));
    // A PDF format enables the searchable check box and shows the quality only for JPEG.
    ASSERT_TRUE(model.Act(3573, 4220));
    ASSERT_TRUE(model.Act(3576, 4325));
    EXPECT_EQ(model.Property(3610, 0x1F3F0000), 4020u);
    EXPECT_EQ(model.Property(3587, 0x1F4F0000), 4001u);
    EXPECT_EQ(model.Property(3588, 0x1F4F0000), 4000u);
    ASSERT_TRUE(model.Act(3576, 4321));
    EXPECT_EQ(model.Property(3610, 0x1F3F0000), 4021u);
    EXPECT_EQ(model.Property(3587, 0x1F4F0000), 4000u);
    // The duplex feeder's kind opens both sub-dialog buttons and feeder sizes only.
    ASSERT_TRUE(model.Act(3572, 4169));
    EXPECT_EQ(model.Property(3325, 0x1F4F0000), 4000u);
    EXPECT_EQ(model.Property(3333, 0x1F4F0000), 4000u);
    EXPECT_FALSE(Contains(model.List(3574), 4262u));
    EXPECT_FALSE(Contains(model.List(3575), 4288u));
    // The automatic kind turns the save dialog off on the custom page.
    ASSERT_TRUE(model.Act(3609, 4080));
    ASSERT_TRUE(model.Act(3572, 4170));
    EXPECT_EQ(model.Value(3609), 4081u);
    EXPECT_EQ(model.LastError(), 0u);
}

TEST(Pages, PerDocumentValuesReturnAfterTheKindChangesTwice) {
    ModelSession model({DuplexFeeder()});
    ASSERT_TRUE(model.Start());
    model.Open(3307);
    ASSERT_TRUE(model.Act(3572, 4162));
    ASSERT_TRUE(model.Act(3575, 4288));
    ASSERT_TRUE(model.Act(3572, 4167));
    model.Get(0x1000FFFF);
    ASSERT_TRUE(model.Act(3575, 4281));
    ASSERT_TRUE(model.Act(3572, 4162));
    EXPECT_EQ(model.Value(3575), 4288u);
    ASSERT_TRUE(model.Act(3572, 4167));
    EXPECT_EQ(model.Value(3575), 4281u);
    // Values survive the end and a new start.
    model.End();
    ModelSession again({DuplexFeeder()});
    ASSERT_TRUE(again.Start());
    again.Open(3307);
    EXPECT_EQ(again.Value(3572), 4167u);
    EXPECT_EQ(again.Value(3575), 4281u);
    ASSERT_TRUE(again.Act(3572, 4162));
    EXPECT_EQ(again.Value(3575), 4288u);
    EXPECT_EQ(again.LastError(), 0u);
}

// ---------------------------------------------------------------------------
// Virtual UIIDs

TEST(VirtualIds, AnswerTheOpenPage) {
    ModelSession model({Flatbed()});
    ASSERT_TRUE(model.Start());
    UIController_SetValue(model.handle(), 0x1000C, 4790);  // European OCR part installed
    ASSERT_EQ(UIController_Update(model.handle(), 2), 1u);
    const uint32_t count = model.Open(3323);
    ASSERT_NE(count, kAbsentValue);
    const uint32_t language = model.Position(3589);
    ASSERT_NE(language, 0u);

    struct Row {
        const char* what;
        uint32_t uiid;
        uint32_t expected;
        uint32_t error;
    };
    const Row rows[] = {
        {"first control id (the chooser's caption)", 0x1F0F0001, 11001, 0},
        {"type of the language", 0x1F1F0000 + language, 3424, 0},
        {"caption", 0x1F2F0000 + language, 10051, 0},
        {"enable", 0x1F3F0000 + language, 4020, 0},
        {"visible", 0x1F4F0000 + language, 4000, 0},
        {"value", 0x1F5F0000 + language, 4423, 0},
        {"list size", 0x1F6F0000 + language, 16, 0},
        {"entry 0", 0x100F0000 + language, 4423, 0},
        {"entry 15", 0x10FF0000 + language, 4422, 0},
        {"OCR language", 0x1001F, 4423, 0},
        {"current page", 0x10002, 3323, 0},
        {"UI table count", 0x50021, 8, 0},
        {"current device", 0x2000000, 0x2000001, 0},
        {"unlisted base", 0x10100001, kAbsentValue, 0},
        {"position 0", 0x1F0F0000, kAbsentValue, kErrIndex},
        {"past the end", 0x1F0F0000 + count + 1, kAbsentValue, kErrIndex},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const uint32_t before = model.LastError();
        EXPECT_EQ(model.Get(row.uiid), row.expected);
        if (row.error != 0) {
            EXPECT_EQ(model.LastError(), row.error);
        } else {
            EXPECT_EQ(model.LastError(), before);
        }
    }
}

TEST(VirtualIds, FormatEntriesFollowTheAllowedList) {
    ModelSession model({Flatbed()});
    ASSERT_TRUE(model.Start());
    model.Open(3307);
    const uint32_t format = model.Position(3576);
    EXPECT_EQ(model.List(3576), (std::vector<uint32_t>{4321, 4322, 4323, 4325, 4326}));
    model.Set(0x1000001, 4325);
    EXPECT_EQ(model.List(3576), (std::vector<uint32_t>{kAbsentValue, kAbsentValue, kAbsentValue, 4325, kAbsentValue}));
    EXPECT_EQ(model.Get(0x1F6F0000 + format), 5u);
    EXPECT_EQ(model.LastError(), 0u);
}

TEST(VirtualIds, SaveDialogTakesTheScanPageOnceAndGivesItBack) {
    ModelSession model({Flatbed()});
    ASSERT_TRUE(model.Start());
    model.Open(3303);
    ASSERT_TRUE(model.Act(3576, 4323));
    ASSERT_TRUE(model.Act(3703, 4080));
    model.Set(0x10007, 3303);
    // The dated-folder answer follows the scan page.
    EXPECT_EQ(model.Get(0x50020), 4080u);
    model.Open(3327);
    EXPECT_EQ(model.Value(3576), 4323u);
    EXPECT_EQ(model.Value(3703), 4080u);
    ASSERT_TRUE(model.Act(3576, 4322));
    // Opening the dialog again while on it copies nothing over the change.
    model.Set(0x10002, 3327);
    EXPECT_EQ(model.Value(3576), 4322u);
    model.Open(3303);
    EXPECT_EQ(model.Value(3576), 4322u);
    EXPECT_EQ(model.LastError(), 0u);
}

// The file-name history crosses to the save dialog and back in its own order,
// the chosen name with it, and a name typed in the dialog comes back chosen.
TEST(VirtualIds, SaveDialogKeepsTheFileNameHistoryInOrderWithItsChoice) {
    ModelSession model({Flatbed()});
    ASSERT_TRUE(model.Start());
    model.Open(3303);
    const uint32_t start = model.Value(3594);
    ASSERT_EQ(model.String(start), "IMG");
    // Each new name goes first: [Receipt, Invoice, IMG] with Receipt chosen.
    for (const char* name : {"Invoice", "Receipt"}) {
        ASSERT_EQ(UIController_SetString(model.handle(), start, name, 64), 1u) << std::hex << model.LastError();
    }
    ASSERT_TRUE(model.Act(3594, static_cast<int>(start)));
    auto names = [&model] {
        std::vector<std::string> out;
        for (uint32_t uiid : model.List(3594)) {
            out.push_back(model.String(uiid));
        }
        return out;
    };
    ASSERT_EQ(names(), (std::vector<std::string>{"Receipt", "Invoice", "IMG"}));
    model.Set(0x10007, 3303);

    model.Open(3327);
    EXPECT_EQ(names(), (std::vector<std::string>{"Receipt", "Invoice", "IMG"}));
    EXPECT_EQ(model.String(model.Value(3594)), "Receipt");
    // Typed in the dialog's field: stored under the field's first entry.
    const uint32_t dialogStart = model.Value(3594);
    ASSERT_EQ(UIController_SetString(model.handle(), dialogStart, "Tax", 64), 1u);
    ASSERT_TRUE(model.Act(3594, static_cast<int>(dialogStart)));

    model.Open(3303);
    EXPECT_EQ(names(), (std::vector<std::string>{"Tax", "Receipt", "Invoice", "IMG"}));
    EXPECT_EQ(model.String(model.Value(3594)), "Tax");
    EXPECT_EQ(model.LastError(), 0u);
}

// ---------------------------------------------------------------------------
// Actions

TEST(Actions, HugeImageWithEveryRadioOffSelectsTheViewer) {
    ModelSession model({Flatbed()});
    ASSERT_TRUE(model.Start());
    model.Open(3302);
    for (int radio = 3619; radio <= 3624; ++radio) {
        ASSERT_TRUE(model.Act(radio, 4101));
    }
    ASSERT_TRUE(model.Act(3612, 4080));
    EXPECT_EQ(model.Value(3619), 4100u);
    // With the huge-image box on, the opener list is the one that starts with the filer.
    EXPECT_EQ(model.Property(3578, 0x1F4F0000), 4000u);
    EXPECT_EQ(model.Property(3577, 0x1F4F0000), 4001u);
    EXPECT_EQ(model.String(model.Value(3578)), "@Filer");
}

TEST(Actions, KindIsNotRememberedAndTheActionKindChangesNothing) {
    std::vector<uint32_t> seen;
    for (int kind : {0, 1, 7}) {
        ModelSession model({DuplexFeeder()});
        ASSERT_TRUE(model.Start());
        model.Open(3303);
        ASSERT_EQ(UIController_SetUIAction(model.handle(), kind, 3572, 4162), 1u);
        ASSERT_EQ(UIController_SetUIAction(model.handle(), kind, 3573, 4221), 1u);
        ASSERT_EQ(UIController_SetUIAction(model.handle(), kind, 3572, 4167), 1u);
        ASSERT_EQ(UIController_SetUIAction(model.handle(), kind, 3572, 4162), 1u);
        seen.push_back(model.Value(3572));
        seen.push_back(model.Value(3573));
        seen.push_back(model.Value(3574));
    }
    EXPECT_EQ(seen, (std::vector<uint32_t>{4162, 4221, 4258, 4162, 4221, 4258, 4162, 4221, 4258}));
}

TEST(Actions, CodedIdsLeaveNoError) {
    ModelSession model({Flatbed()});
    ASSERT_TRUE(model.Start());
    model.Open(3302);
    for (int id : {1, 2, 8019, 9320, 9613, 9618, 3631, 3633, 3634, 3637, 3648, 3649, 0x50027, 0x5003E}) {
        EXPECT_TRUE(model.Act(id, 4056)) << id;
    }
    EXPECT_EQ(model.LastError(), 0u);
}

// Restoring the defaults while a dialog of the main store page (3574 custom
// size, 3584 copy scaling, 3773 output resolution; none is a page) is current
// puts its control back to the table's value; the custom-size dialog also
// takes the length unit of the start-up facts, else 4662.
TEST(Actions, RestoringADialogOfTheMainStoreGoesBackToTheTable) {
    struct Case {
        const char* what;
        int dialog;
        int control;
        int unit;           // 0: none given
        uint32_t expected;  // of 0x50000; 1 (as set before) when the dialog leaves it
    };
    const Case cases[] = {
        {"custom size, no length unit", 3574, 3676, 0, 4662},
        {"custom size, unit 4661 given", 3574, 3676, 4661, 4661},
        {"copy scaling", 3584, 3678, 0, 1},
        {"output resolution", 3773, 3774, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ClearSettings();
        ModelSession model({Flatbed()});
        ASSERT_TRUE(model.Start());
        if (c.unit != 0) {
            ASSERT_TRUE(model.Set(0x10001, c.unit));
        }
        model.Open(3330);
        const uint32_t original = model.Value(c.control);
        ASSERT_TRUE(model.Act(c.control, 100000));
        ASSERT_EQ(model.Value(c.control), 100000u);
        ASSERT_TRUE(model.Set(0x50000, 1));

        ASSERT_TRUE(model.Set(0x10002, c.dialog));
        ASSERT_TRUE(model.Act(3635, 4056)) << std::hex << model.LastError();
        EXPECT_EQ(model.Get(0x50000), c.expected);
        EXPECT_EQ(model.Get(0x10002), static_cast<uint32_t>(c.dialog));
        model.Open(3330);
        EXPECT_EQ(model.Value(c.control), original);
        EXPECT_EQ(model.LastError(), 0u);
    }
}

TEST(Actions, DeletedDropDownEntryMovesOnlyPagesPastTheEnd) {
    ModelSession model({Flatbed()});
    ASSERT_TRUE(model.Start());
    // Three save folders: the two of the table and one the user added.
    model.Open(3302);
    UIController_SetString(model.handle(), 0x6020003, "/home/user/Scans", 1024);
    ASSERT_TRUE(model.Act(3593, 0x6020003));
    model.Open(3303);
    ASSERT_TRUE(model.Act(3593, 0x6020002));
    // The added folder is removed: the list holds two again.
    UIController_SetValue(model.handle(), 0x602FFFF, 2);
    ASSERT_TRUE(model.Act(3593, 0x6020001));
    model.Open(3302);
    EXPECT_EQ(model.Value(3593), 0x6020001u);
    model.Open(3303);
    EXPECT_EQ(model.Value(3593), 0x6020001u);
    model.Open(3307);
    EXPECT_EQ(model.Value(3593), 0x6020001u);
    EXPECT_EQ(model.LastError(), 0u);
}

// ---------------------------------------------------------------------------
// Merges after a change of device

TEST(Merges, OfferedValuesReturnAndLostOnesWarnOncePerPage) {
    ModelSession model({DuplexFeeder(), Flatbed()});
    ASSERT_TRUE(model.Start());
    model.Open(3303);
    ASSERT_TRUE(model.Act(3572, 4167));
    ASSERT_TRUE(model.Act(3573, 4221));
    model.Open(3302);
    ASSERT_TRUE(model.Act(3575, 4285));
    // To the flatbed: the feeder kind is gone from 3303 (and from the OCR and
    // e-mail pages, whose default it was), the photo page keeps its choice.
    model.Open(3323);
    ASSERT_TRUE(model.Act(3592, 0x2000002));
    ASSERT_EQ(UIController_Update(model.handle(), 2), 1u) << std::hex << model.LastError();
    EXPECT_EQ(model.Warnings(), (std::vector<uint32_t>{3873, 3906, 3907}));
    model.Open(3303);
    EXPECT_EQ(model.Value(3572), 4162u);
    EXPECT_EQ(model.Value(3573), 4221u);
    model.Open(3302);
    EXPECT_EQ(model.Value(3575), 4285u);
    // Back to the feeder: the devices share one settings folder, so the
    // flatbed's choices come along, all offered, without a warning.
    model.Open(3323);
    ASSERT_TRUE(model.Act(3592, 0x2000001));
    ASSERT_EQ(UIController_Update(model.handle(), 2), 1u) << std::hex << model.LastError();
    EXPECT_EQ(model.Warnings(), std::vector<uint32_t>{});
    model.Open(3303);
    EXPECT_EQ(model.Value(3572), 4162u);
    EXPECT_EQ(model.Value(3573), 4221u);
    EXPECT_EQ(model.LastError(), 0u);
}

TEST(Merges, AChooserOutsideTheDevicesSavesTheCurrentDevice) {
    {
        ModelSession model({Flatbed(), DuplexFeeder()});
        ASSERT_TRUE(model.Start());
        model.Open(3302);
        ASSERT_TRUE(model.Act(3575, 4285));
        // The chooser names a device that was never registered.
        model.Open(3323);
        ASSERT_TRUE(model.Act(3592, 0x2000009)) << std::hex << model.LastError();
        model.End();
    }
    // The current device's settings were saved, and it stays chosen.
    ModelSession again({Flatbed(), DuplexFeeder()});
    ASSERT_TRUE(again.Start());
    EXPECT_EQ(again.Get(0x2000000), 0x2000001u);
    again.Open(3302);
    EXPECT_EQ(again.Value(3575), 4285u);
}

// The scanner chosen in the main window's list, or in the general page's,
// is the one both lists show after the change, also when the new device
// reads other tables (the pages are built again from them).
TEST(Merges, TheChosenDeviceIsShownByEveryChooserAfterTheChange) {
    struct Case {
        int chosenOn;
        int device;
    };
    for (const Case c : {Case{3300, 0x2000003}, Case{3300, 0x2000002}, Case{3323, 0x2000003}}) {
        SCOPED_TRACE(testing::Message() << "on " << c.chosenOn << " to " << std::hex << c.device);
        ClearSettings();
        ModelSession model({Flatbed("Vessa ZA120"), Flatbed(), PushDevice("Vessa ZA540", 0x3F, false)});
        ASSERT_TRUE(model.Start()) << std::hex << model.LastError();
        model.Open(c.chosenOn);
        ASSERT_TRUE(model.Act(3592, c.device));
        ASSERT_EQ(UIController_Update(model.handle(), 2), 1u) << std::hex << model.LastError();
        EXPECT_EQ(model.Get(0x2000000), static_cast<uint32_t>(c.device));
        for (int page : {3300, 3323}) {
            model.Open(page);
            EXPECT_EQ(model.Value(3592), static_cast<uint32_t>(c.device)) << "page " << page;
        }
    }
}

TEST(Merges, PushDeviceAndPlainDeviceSwitchBothWays) {
    ModelSession model({PushDevice("Vessa NW40", 124, true), PushDevice("Vessa ZU10", 1, false), Flatbed()});
    ASSERT_TRUE(model.Start()) << std::hex << model.LastError();
    for (int device : {0x2000002, 0x2000003, 0x2000001}) {
        model.Open(3323);
        ASSERT_TRUE(model.Act(3592, device));
        ASSERT_EQ(UIController_Update(model.handle(), 2), 1u) << std::hex << model.LastError();
        EXPECT_EQ(model.Get(0x2000000), static_cast<uint32_t>(device));
        // The device's button pages too: each function it offers is built.
        for (uint32_t page : model.Functions()) {
            EXPECT_NE(model.Open(static_cast<int>(page)), kAbsentValue) << page;
        }
    }
    EXPECT_EQ(model.LastError(), 0u);
}

}  // namespace
}  // namespace fennick
