/*
 * Checks how scanner sizes are read from the connected-devices plist and how paper ids are matched
 * against them. getFlatbedSize finds a model's entry and fills eight global doubles for flatbed
 * and feeder. isSupportSize and updatePaperSizeList then work from the flatbed width and height in
 * centimetres, which the fit tests set directly. The globals last for the whole process, so the
 * PaperSizes fixture saves them before a test and restores them after it.
 */
#include "paper_size.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "foundation/paths.h"
#include "foundation/plist.h"

namespace fs = std::filesystem;
using foundation::PlistDate;
using foundation::Value;
using foundation::WString;

namespace {

using Ids = std::vector<unsigned int>;

fs::path deviceList() { return foundation::Paths::preferencesFolder() / "KelvConnectDevicesV3.plist"; }

// One entry of the connected-devices list, as the device layer writes it.
Value entry(const std::string& model, std::optional<Value> capabilities) {
    Value e;
    e.set("modelName", model);
    e.set("interface", 0);
    e.set("connectLatest", PlistDate{7.2e8});
    if (capabilities) e.set("capabilities", std::move(*capabilities));
    return e;
}

Value capabilities(Value flatbedWidth, Value flatbedHeight, Value flatbedResolution) {
    Value c;
    c.set("name", "Scanner");
    // These three stay the same in every case, while the expected sizes change with the arguments.
    // The size must therefore come from the pixel counts and the native resolution, not from here.
    c.set("flatbed_width", 8.5);
    c.set("flatbed_height", 11.69);
    c.set("resolution", 75.0);
    c.set("flatbed_width_pixel", std::move(flatbedWidth));
    c.set("flatbed_height_pixel", std::move(flatbedHeight));
    c.set("flatbed_native_resolution", std::move(flatbedResolution));
    return c;
}

void writeList(const Value& list) {
    fs::create_directories(deviceList().parent_path());
    // A failed ASSERT leaves only this function. The calling test runs on and then fails at its
    // lookup.
    ASSERT_TRUE(foundation::plist::writeFile(deviceList(), list));
}

int lookUp(const char* model) {
    const WString name = WString::fromUtf8Lossless(model);
    return getFlatbedSize(&name);
}

struct Globals {
    double values[8];
    // Compares the eight doubles exactly, without a tolerance, and a NaN in one of them would
    // never compare equal.
    bool operator==(const Globals&) const = default;
};

// The order here, in TearDown and in the expected lists must be the same, as the values are
// matched by position alone.
Globals globals() {
    return {{flatbed_width, flatbed_height, flatbed_width_pixel, flatbed_height_pixel, flatbed_native_resolution,
             adf_width_pixel, adf_height_pixel, adf_native_resolution}};
}

// Sets only the size in centimetres. The pixel and resolution globals keep their values, which the
// fit checks below do not depend on.
void setFlatbed(double widthCm, double heightCm) {
    flatbed_width = widthCm;
    flatbed_height = heightCm;
}

// Every test starts from the values at load.
class PaperSizes : public ::testing::Test {
  protected:
    void SetUp() override { saved_ = globals(); }
    void TearDown() override {
        double* g[] = {&flatbed_width,
                       &flatbed_height,
                       &flatbed_width_pixel,
                       &flatbed_height_pixel,
                       &flatbed_native_resolution,
                       &adf_width_pixel,
                       &adf_height_pixel,
                       &adf_native_resolution};
        for (int i = 0; i < 8; ++i) *g[i] = saved_.values[i];
    }
    Globals saved_{};
};

// The height at load is 29.7, whereas a lookup that falls back computes 7016 / 600 * 2.54, about
// 29.701. The two defaults are not equal and must not be swapped in an expectation.
TEST_F(PaperSizes, ValuesAtLoad) { EXPECT_EQ(globals(), (Globals{{21.59, 29.7, 5100, 7016, 600, 5100, 8400, 600}})); }

TEST_F(PaperSizes, FlatbedAndFeederComeFromTheDeviceList) {
    const double nan = std::nan("");
    const double inf = std::numeric_limits<double>::infinity();
    const double defaultHeight = 7016.0 / 600.0 * 2.54;
    // Size is pixels / resolution * 2.54: 6600 / 600 is 11 inches, or 27.94 cm, and 3300 / 300
    // gives the same. The tiny resolution is positive and finite, but 5100 / 1e-307 exceeds the
    // range of a double and becomes infinite, so the result has to be checked and not only the
    // inputs.
    const struct Case {
        const char* what;
        Value capabilities;
        double width, height;  // centimetres expected
        double adfWidth, adfHeight, adfResolution;
    } cases[] = {
        {"letter at 600 dpi", capabilities(Value(5100.0), Value(6600.0), Value(600.0)), 21.59, 27.94, 5100, 8400, 600},
        {"integers", capabilities(Value(2550), Value(3300), Value(300)), 21.59, 27.94, 5100, 8400, 600},
        {"A3 at 300 dpi", capabilities(Value(3508.0), Value(4961.0), Value(300.0)), 3508.0 / 300.0 * 2.54,
         4961.0 / 300.0 * 2.54, 5100, 8400, 600},
        // A group that does not make sense keeps its defaults, never an infinite or NaN size.
        {"resolution 0", capabilities(Value(5100.0), Value(6600.0), Value(0.0)), 21.59, defaultHeight, 5100, 8400, 600},
        {"negative resolution", capabilities(Value(5100.0), Value(6600.0), Value(-600)), 21.59, defaultHeight, 5100,
         8400, 600},
        {"NaN resolution", capabilities(Value(5100.0), Value(6600.0), Value(nan)), 21.59, defaultHeight, 5100, 8400,
         600},
        {"infinite width", capabilities(Value(inf), Value(6600.0), Value(600.0)), 21.59, defaultHeight, 5100, 8400,
         600},
        {"text resolution", capabilities(Value(5100.0), Value(6600.0), Value("600")), 21.59, defaultHeight, 5100, 8400,
         600},
        {"tiny resolution", capabilities(Value(5100.0), Value(6600.0), Value(1e-307)), 21.59, defaultHeight, 5100, 8400,
         600},
    };
    for (const auto& c : cases) {
        // The other model comes first and would give 2.54 by 2.54 cm, so taking the wrong entry
        // shows at once.
        writeList(Value(Value::Array{entry("Other", capabilities(Value(1.0), Value(1.0), Value(1.0))),
                                     entry("Model", c.capabilities)}));
        // A model that is found counts as success even if its figures are unusable and the
        // defaults are put in.
        ASSERT_EQ(lookUp("Model"), 1) << c.what;
        // Defaults have to be written anew on each lookup. Otherwise the A3 size of an earlier
        // case would still stand here when the resolution is 0.
        EXPECT_EQ(flatbed_width, c.width) << c.what;
        EXPECT_EQ(flatbed_height, c.height) << c.what;
        EXPECT_EQ(adf_width_pixel, c.adfWidth) << c.what;
        EXPECT_EQ(adf_height_pixel, c.adfHeight) << c.what;
        EXPECT_EQ(adf_native_resolution, c.adfResolution) << c.what;
    }
}

TEST_F(PaperSizes, EachGroupNeedsAllThreeKeys) {
    Value caps = capabilities(Value(5100.0), Value(6600.0), Value(600.0));
    // Half the default width, height and resolution, so that feeder values from the list can be
    // told from the fallback of 5100, 8400 and 600.
    caps.set("adf_width_pixel", 2550.0);
    caps.set("adf_height_pixel", 4200.0);
    caps.set("adf_native_resolution", 300.0);
    writeList(Value(Value::Array{entry("Both", caps)}));
    ASSERT_EQ(lookUp("Both"), 1);
    EXPECT_EQ(globals(), (Globals{{21.59, 27.94, 5100, 6600, 600, 2550, 4200, 300}}));

    // Without one feeder key the feeder falls back; a feeder with resolution 0
    // does too, while the flatbed keeps its own values.
    Value noAdfHeight = caps;
    // Refers to the dictionary inside the copy, so the erase below changes noAdfHeight and leaves
    // caps whole for zeroAdf.
    auto& d = *noAdfHeight.asDictionary();
    // The key was set above and is sure to be found; erasing end() would be undefined.
    d.erase(std::find_if(d.begin(), d.end(), [](const auto& kv) { return kv.first == "adf_height_pixel"; }));
    Value zeroAdf = caps;
    zeroAdf.set("adf_native_resolution", 0);
    // Has one feeder key and no flatbed keys, so both groups are incomplete and both fall back,
    // yet the lookup still returns 1.
    Value noFlatbedResolution(Value::Dictionary{{"adf_width_pixel", Value(2550.0)}});
    writeList(Value(Value::Array{entry("NoAdfHeight", noAdfHeight), entry("ZeroAdf", zeroAdf),
                                 entry("Empty", noFlatbedResolution)}));
    ASSERT_EQ(lookUp("NoAdfHeight"), 1);
    EXPECT_EQ(globals(), (Globals{{21.59, 27.94, 5100, 6600, 600, 5100, 8400, 600}}));
    ASSERT_EQ(lookUp("ZeroAdf"), 1);
    EXPECT_EQ(globals(), (Globals{{21.59, 27.94, 5100, 6600, 600, 5100, 8400, 600}}));
    ASSERT_EQ(lookUp("Empty"), 1);
    EXPECT_EQ(globals(), (Globals{{21.59, 7016.0 / 600.0 * 2.54, 5100, 7016, 600, 5100, 8400, 600}}));
}

TEST_F(PaperSizes, FirstEntryWithCapabilitiesWins) {
    // The search must pass over a string, an entry without capabilities and one whose capabilities
    // are a number. It then stops at the fourth entry: going on to the fifth would give 2.54 cm.
    writeList(Value(Value::Array{
        Value("not an entry"),
        entry("Model", std::nullopt),
        entry("Model", Value(7)),  // capabilities that are no dictionary
        entry("Model", capabilities(Value(2550.0), Value(3300.0), Value(300.0))),
        entry("Model", capabilities(Value(1.0), Value(1.0), Value(1.0))),
    }));
    ASSERT_EQ(lookUp("Model"), 1);
    EXPECT_EQ(flatbed_width, 21.59);
    EXPECT_EQ(flatbed_height, 27.94);
}

TEST_F(PaperSizes, NothingChangesWithoutTheModel) {
    // Moves the globals away from their values at load. A failed lookup that reset them to the
    // defaults would then be noticed, and not only one that wrote new values.
    writeList(Value(Value::Array{entry("Model", capabilities(Value(2550.0), Value(3300.0), Value(300.0)))}));
    ASSERT_EQ(lookUp("Model"), 1);
    const Globals known = globals();

    const struct Case {
        const char* what;
        std::optional<std::string> file;  // nullopt: no file
        const char* model;
    } cases[] = {
        {"no list", std::nullopt, "Model"},
        {"model not listed", *foundation::plist::serialize(Value(Value::Array{entry("Model", std::nullopt)})), "Other"},
        {"model without capabilities", *foundation::plist::serialize(Value(Value::Array{entry("Model", std::nullopt)})),
         "Model"},
        {"root not an array", *foundation::plist::serialize(entry("Model", capabilities(1.0, 1.0, 1.0))), "Model"},
        {"damaged list", std::string("<plist><array><dict><key>modelName</key>"), "Model"},
        {"case differs",
         *foundation::plist::serialize(Value(Value::Array{entry("Model", capabilities(1.0, 1.0, 1.0))})), "model"},
    };
    for (const auto& c : cases) {
        // Removed in each round, so the case without a file does not find the one left by the case
        // before. Removing a missing file is no error.
        fs::remove(deviceList());
        // Writes the raw bytes and goes round the plist writer, which is how the damaged list gets
        // onto the disk.
        if (c.file) std::ofstream(deviceList(), std::ios::binary) << *c.file;
        EXPECT_EQ(lookUp(c.model), 0) << c.what;
        EXPECT_EQ(globals(), known) << c.what;
    }
    EXPECT_EQ(getFlatbedSize(nullptr), 0);
    EXPECT_EQ(globals(), known);
}

TEST_F(PaperSizes, FlatbedFitIsInclusive) {
    // A size fits if both sides are at least as large as the paper. For 4258, 21.0 by 29.7 is
    // enough, while 20.99 or 29.69 on one side fails. Ids without a known size, even -1, count as
    // fitting, so 1 does not prove that an id is valid.
    const struct Case {
        double width, height;
        int id;
        int fits;
    } cases[] = {
        {5100.0 / 600 * 2.54, 7016.0 / 600 * 2.54, 4258, 1},
        {5100.0 / 600 * 2.54, 7016.0 / 600 * 2.54, 4259, 1},
        {21.59, 27.94, 4258, 0},
        {21.59, 27.94, 4259, 1},
        {21.0, 29.7, 4258, 1},  // exactly A4
        {20.99, 29.7, 4258, 0},
        {21.0, 29.69, 4258, 0},
        {12.7, 17.8, 4251, 1},
        {12.7, 17.8, 4252, 0},  // the landscape twin needs the width
        {18.415, 26.67, 4268, 1},
        {18.41, 26.67, 4268, 0},
        {13.97, 21.59, 4274, 1},
        {13.97, 21.59, 4275, 0},
        {1.0, 1.0, 4253, 1},  // inside the range, no size
        {1.0, 1.0, 4300, 1},  // outside the range
        {1.0, 1.0, 4250, 1},
        {1.0, 1.0, -1, 1},
    };
    for (const auto& c : cases) {
        setFlatbed(c.width, c.height);
        EXPECT_EQ(isSupportSize(c.id), c.fits) << c.id << " on " << c.width << " x " << c.height;
    }
}

TEST_F(PaperSizes, FeederTable) {
    // The answer goes by id alone, and no flatbed size is set. Ids such as 4251, which can fit the
    // flatbed, are not taken by the feeder.
    const int takes[] = {4255, 4257, 4258, 4259, 4260, 4268};
    // Runs past the listed ids on both sides, so that a table shifted by one or open at an end is
    // caught.
    for (int id = 4240; id <= 4280; ++id) {
        const bool expected = std::find(std::begin(takes), std::end(takes), id) != std::end(takes);
        EXPECT_EQ(isSupportSizeADF(id), expected ? 1 : 0) << id;
    }
}

// Runs updatePaperSizeList on a zeroed 100-entry result and returns the ids
// written (up to the first 0).
Ids update(const Ids& source) {
    std::vector<unsigned int> padded = source;
    // The list is read for up to 100 entries, so a short source is filled up with zeros, the first
    // of which ends it.
    padded.resize(std::max<std::size_t>(padded.size(), kPaperSizeListLength), 0);
    std::vector<unsigned int> result(kPaperSizeListLength + 1, 0);
    result.back() = 0xDEADu;  // nothing may be written past the 100 entries
    EXPECT_EQ(updatePaperSizeList(padded.data(), result.data()), 0u);
    EXPECT_EQ(result.back(), 0xDEADu);
    Ids ids;
    // The bound is tested before the entry, since a full list has no 0 to stop at and the next
    // element is the guard value.
    for (unsigned int i = 0; i < kPaperSizeListLength && result[i] != 0; ++i) ids.push_back(result[i]);
    return ids;
}

TEST_F(PaperSizes, ListsFollowTheFlatbed) {
    // A landscape id such as 4252 or 4256 switches on the testing. Then 4274 and 4275 go in before
    // 4257 if they fit: 4275 needs a width of 21.59, so the 21.0 flatbed gains only 4274. With
    // 4260 in the list, 4257 to 4260 and 4268 stay even if too large, while 4252 still has to fit.
    // In the first case the 4252 stands behind the 0 and has no effect.
    const struct Case {
        const char* what;
        double width, height;
        Ids source;
        Ids expected;
    } cases[] = {
        {"no landscape id: copied unchanged", 15.0, 20.0, {4258, 4257, 4300, 0, 4252}, {4258, 4257, 4300}},
        {"A4 flatbed", 21.0, 29.7, {4252, 4257, 4258}, {4252, 4274, 4257, 4258}},
        {"letter-wide flatbed", 21.59, 29.7, {4252, 4257, 4258}, {4252, 4274, 4275, 4257, 4258}},
        {"small flatbed without 4260: all tested, inserts stay",
         15.0,
         22.0,
         {4256, 4257, 4255, 4251, 4268, 4300},
         {4274, 4255, 4251, 4300}},
        {"small flatbed with 4260: the fixed ids stay",
         15.0,
         22.0,
         {4256, 4255, 4257, 4258, 4259, 4260, 4268, 4251, 4252},
         {4255, 4274, 4257, 4258, 4259, 4260, 4268, 4251}},
        {"too small for either insert", 13.0, 13.0, {4252, 4257, 4260}, {4257, 4260}},
    };
    for (const auto& c : cases) {
        setFlatbed(c.width, c.height);
        EXPECT_EQ(update(c.source), c.expected) << c.what;
    }
}

TEST_F(PaperSizes, ListsStopAtOneHundredEntries) {
    setFlatbed(21.59, 29.7);
    // 99 copies of 4257 each gain 4274 and 4275: the result is cut at 100.
    Ids source(kPaperSizeListLength, 4257);
    // One landscape id is enough to switch the inserts on. The result is then 1 entry for 4252
    // plus 33 groups of 4274, 4275 and 4257, which makes exactly 100.
    source[0] = 4252;
    const Ids full = update(source);
    ASSERT_EQ(full.size(), kPaperSizeListLength);
    EXPECT_EQ((Ids(full.begin(), full.begin() + 4)), (Ids{4252, 4274, 4275, 4257}));

    // The source is read no further than 100 entries: a landscape id in the
    // 101st does not change how the first 100 are treated.
    Ids plain(kPaperSizeListLength, 4258);
    plain.push_back(4256);
    // Far too small for 4258, so the copies would all be dropped if the 4256 in the 101st place
    // were seen.
    setFlatbed(10.0, 10.0);
    std::vector<unsigned int> result(kPaperSizeListLength, 0);
    ASSERT_EQ(updatePaperSizeList(plain.data(), result.data()), 0u);
    EXPECT_EQ(result, Ids(kPaperSizeListLength, 4258));

    // Both lists are required, and a null for either gives the error code in place of 0.
    EXPECT_EQ(updatePaperSizeList(nullptr, result.data()), CMERR_BAD_ARGUMENT);
    EXPECT_EQ(updatePaperSizeList(plain.data(), nullptr), CMERR_BAD_ARGUMENT);
}

}  // namespace
