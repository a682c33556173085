// The current device's capabilities as the settings model reads them from the
// connected-devices list: push pages by push type, the custom-rendered flag,
// what a missing model or a missing list does, and the fixed answers.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "Class/UC_LLDDrumlet.h"
#include "support/fennick_test_support.h"

namespace fennick {
namespace {

using namespace fennick::test;
namespace fs = std::filesystem;

// Setting the name alone reads nothing of the list into the result; Update does that, so it has to
// follow. The list must be written before this is called.
UC_LLDDrumlet Read(const std::string& model) {
    UC_LLDDrumlet d;
    d.SetDrumletTablePath(model);
    d.Update();
    return d;
}

// The table name matters as much as the device: pages are expected for VsxUIL02.TBL, and the tests
// pass VsxUIL01.TBL to see none.
std::vector<int32_t> PushPages(const UC_LLDDrumlet& d, const std::string& table = "VsxUIL02.TBL") {
    std::vector<int32_t> pages;
    d.GetPushPageID(&pages, table);
    return pages;
}

TEST(DeviceCapabilities, PushPagesAndFlagsFollowCrAndPush) {
    struct Case {
        // Optional, because a missing key differs from 0: with cr 0, push 0 gives usage-log type
        // 3, but no push at all gives type 0.
        std::optional<int> cr, push;
        std::vector<int32_t> pages;
        uint32_t crFlag, send, almType;
    };
    // The flag is the reverse of cr: 0 gives 1, while 1 or a missing key gives 0. Push 1 stands
    // for page 3344 alone, and 6, which is 2 + 4, for page 3319.
    const Case cases[] = {
        {0, 0x7F, {3344, 3319, 3334, 3316, 3317, 3339}, 1, 1, 1},
        {0, 6, {3319}, 1, 0, 1},  // both bits of page 3319: once
        {0, 1, {3344}, 1, 0, 2},
        {0, 0, {}, 1, 0, 3},
        {1, 0x7F, {}, 0, 0, 0},  // rendered by the driver: nothing of push
        {std::nullopt, 0x7F, {}, 0, 0, 0},
        {0, std::nullopt, {}, 1, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "cr " << c.cr.value_or(-1) << " push " << c.push.value_or(-1));
        WriteConnectedDevices({ListedDevice{"Vessa ZA540 USB", c.cr, c.push}});
        const UC_LLDDrumlet d = Read("Vessa ZA540 USB");
        ASSERT_TRUE(d.HasCapabilities());
        EXPECT_EQ(PushPages(d), c.pages);
        // Holds for every row, even the first, where all seven push bits are set.
        EXPECT_TRUE(PushPages(d, "VsxUIL01.TBL").empty());
        EXPECT_EQ(d.IsCRFlag(), c.crFlag);
        EXPECT_EQ(d.IsSendDevice(), c.send);
        EXPECT_EQ(d.GetDeviceTypeForALM(), c.almType);
    }
}

TEST(DeviceCapabilities, AListWithoutTheModelClearsAMissingOrBrokenListKeeps) {
    const fs::path list = UC_LLDDrumlet::ListPath();
    struct Case {
        const char* what;
        std::function<void()> write;
        bool kept;
    };
    const Case cases[] = {
        {"list without the model",
         [] {
             WriteConnectedDevices({ListedDevice{"Noname frontend-tester USB", {}, {}}});
         },
         false},
        {"no list", [&] { fs::remove(list); }, true},
        {"not a property list", [&] { std::ofstream(list) << "garbage"; }, true},
        {"not an array",
         [&] { std::ofstream(list) << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict/></plist>"; }, true},
    };
    // Each row writes a good list again, since the row before removed or damaged it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteConnectedDevices({ListedDevice{"Vessa ZA540 USB", 0, 0x7F}});
        UC_LLDDrumlet d = Read("Vessa ZA540 USB");
        // Makes sure there is something to lose before the list is changed.
        ASSERT_EQ(d.IsCRFlag(), 1u);
        c.write();
        // The same object is updated a second time; a new one would have no earlier capabilities
        // to keep.
        d.Update();
        EXPECT_EQ(d.HasCapabilities(), c.kept);
        EXPECT_EQ(d.IsCRFlag(), c.kept ? 1u : 0u);
        // Six is the number of pages for push 0x7F, as in the table of the test above.
        EXPECT_EQ(PushPages(d).size(), c.kept ? 6u : 0u);
    }
}

TEST(DeviceCapabilities, FixedAnswers) {
    // Never given a model and never updated, so the answers do not depend on any list on the disk.
    const UC_LLDDrumlet d;
    const std::pair<uint32_t, uint32_t> answers[] = {
        {d.GetDuplexADF(), 0},
        {d.GetReadBasePos(), 0},
        {d.GetLLDYear(), 0},
        {d.GetSFSButtonNum(), 0},
        {d.GetDeviceType(), 4620},
        {d.GetJpegTrans(), 4850},
        {d.GetMaxPDFWidth(), 9600},
        {d.GetMaxPDFLength(), 9600},
        {d.GetMinPDFWidth(), 16},
        {d.GetMinPDFLength(), 16},
        {d.GetWebManual(), 5050},
        {d.GetSOHO(), 5100},
        {d.GetTransSupportBook(), 5132},
        {d.GetTransSupportADF(), 5132},
        {d.GetTransSupportFAU(), 5132},
        {d.GetDeviceAutoSupport14A(), 5171},
        {d.GetJpegXferDeviceCorrect(), 5201},
        {d.GetADFDocSizeSupportOneside(), 5210},
        {d.GetADFDocSizeSupportDuplex(), 5210},
        {d.GetADFScanAdvance(), 5230},
        {d.GetSFS4BTNPDF(), 5181},
        {d.GetPushSupportAnswer(), 4711},
        {d.GetNWProtocolKwNP(), 5220},
        {d.GetNWProtocolTarn(), 5220},
        // Without capabilities: no duplex answer, USB, no custom rendering.
        {d.GetScanMethod(), 4630},
        {d.GetInterface(), 4720},
        {d.IsCRFlag(), 0},
    };
    for (std::size_t i = 0; i < std::size(answers); ++i) {
        // The pairs carry no names, so the row number, counted from 0, is what leads to the
        // failing answer.
        EXPECT_EQ(answers[i].first, answers[i].second) << "row " << i;
    }
    EXPECT_EQ(d.GetProducer(), "Orbellina");
    EXPECT_FALSE(d.GetDeviceID());
}

}  // namespace
}  // namespace fennick
