/*
 * Checks the core's text lookup, its conversion between lengths and text, and the locale facts and
 * preset sizes it answers from. The string folder, the pinned locale and LANG outlive a single
 * call, so the fixture points the folder at the source tree before a test and undoes all three
 * afterwards. Tests that need other conditions replace the folder or pin a locale themselves. The
 * length cases pass their locale as an argument instead and so do not depend on that shared state.
 */
#include "core/strings.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <fstream>

#include "coretest/recording_hosts.h"
#include "modelfake/model_fake.h"
#include "orbtest/paths.h"

namespace {

class StringsTest : public ::testing::Test {
  protected:
    void SetUp() override { core::SetStringsFolder(std::filesystem::path(ORB_SOURCE_DIR) / "resources/strings"); }
    void TearDown() override {
        core::SetStringsFolder({});
        core::PinLocale(std::nullopt);
        ::unsetenv("LANG");
    }
    // Built before SetUp and destroyed after TearDown, so the fake model is in place for the whole
    // test.
    coretest::CoreFixture fx;
};

// Ids of zero or below give no value, while a positive id missing from the table gives an empty
// string; callers can tell the two apart.
TEST_F(StringsTest, IdsByRange) {
    modelfake::FakeModel::instance().setString(61440, "from the model");
    ASSERT_TRUE(core::m_UIControll.Initialize(0));
    EXPECT_EQ(core::ReadStringData(0, 0), std::nullopt);
    EXPECT_EQ(core::ReadStringData(0, -5), std::nullopt);
    EXPECT_EQ(core::ReadStringData(0, 61440), "from the model");
    EXPECT_EQ(core::ReadStringData(0, 9153), "Orbellina");
    EXPECT_EQ(core::ReadStringData(0, 3899), "OK");
    EXPECT_EQ(core::ReadStringData(0, 9999), "");  // not in the table
    EXPECT_EQ(core::ReadStringData(0, 9135), "in");
}

TEST_F(StringsTest, LanguageFileFirstThenEnglish) {
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / "strings";
    std::filesystem::create_directories(dir);
    // Each temporary stream closes at the end of its statement, so both files are complete before
    // the folder is set.
    std::ofstream(dir / "en.toml") << "\"3899\" = \"OK\"\n\"3900\" = \"Cancel\"\n";
    std::ofstream(dir / "de.toml") << "\"3900\" = \"Abbrechen\"\n";
    ::setenv("LANG", "de_DE.UTF-8", 1);
    core::SetStringsFolder(dir);
    EXPECT_EQ(core::Text(0, 3900), "Abbrechen");
    EXPECT_EQ(core::Text(0, 3899), "OK");
    // A language that is not a plain code names no file.
    ::setenv("LANG", "../en", 1);
    // Set again after LANG changes, so the check does not depend on whether the language is read
    // here or at lookup.
    core::SetStringsFolder(dir);
    EXPECT_EQ(core::Text(0, 3900), "Cancel");
}

// 19200 units make one inch, so 163200 is 8.5 inches, or 215.9 mm. Millimetres print one decimal
// and inches two; the plain unit is not scaled.
TEST_F(StringsTest, LengthsBothWaysInOneLocale) {
    struct Case {
        core::LocaleFacts locale;
        int length;
        int unit;
        const char* text;
    } cases[] = {
        {core::LocaleFacts::C(), 19200, core::kUnitMillimetre, "25.4"},
        {core::LocaleFacts::C(), 19200, core::kUnitInch, "1.00"},
        {core::LocaleFacts::German(), 19200, core::kUnitMillimetre, "25,4"},
        {core::LocaleFacts::German(), 19200, core::kUnitInch, "1,00"},
        {core::LocaleFacts::C(), 9600, core::kUnitMillimetre, "12.7"},
        {core::LocaleFacts::C(), 163200, core::kUnitMillimetre, "215.9"},
        {core::LocaleFacts::C(), 400, core::kUnitPlain, "400"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(core::LengthToString(c.length, c.unit, c.locale), c.text) << c.text;
        bool parsed = false;
        EXPECT_EQ(core::StringToLength(c.text, c.unit, parsed, c.locale), c.length) << c.text;
        EXPECT_TRUE(parsed) << c.text;
    }
    // A number written in one locale is not misread in the other.
    bool parsed = true;
    // The flag starts true, so this check passes only if the call clears it; the text is rejected
    // rather than cut to 25.
    core::StringToLength("25,4", core::kUnitMillimetre, parsed, core::LocaleFacts::C());
    EXPECT_FALSE(parsed);
    core::StringToLength("abc", core::kUnitInch, parsed, core::LocaleFacts::C());
    EXPECT_FALSE(parsed);
    core::StringToLength("", core::kUnitInch, parsed, core::LocaleFacts::C());
    EXPECT_FALSE(parsed);
}

TEST_F(StringsTest, ClampsToThe32BitRange) {
    EXPECT_EQ(core::CompareToInt(3e9), INT_MAX);
    EXPECT_EQ(core::CompareToInt(-3e9), INT_MIN);
    EXPECT_EQ(core::CompareToInt(2147483647.0), INT_MAX);
    EXPECT_EQ(core::CompareToInt(-2147483648.0), INT_MIN);
    EXPECT_EQ(core::CompareToInt(12.9), 12);
    // NaN fails every ordered comparison, so range checks alone would not catch it.
    EXPECT_EQ(core::CompareToInt(std::nan("")), 0);
    bool parsed = false;
    // 99999999 inches times 19200 is about 1.9e12, far past the int range, so the result stops at
    // the limit.
    EXPECT_EQ(core::StringToLength("99999999", core::kUnitInch, parsed, core::LocaleFacts::C()), INT_MAX);
    EXPECT_EQ(core::StringToLength("-99999999", core::kUnitMillimetre, parsed, core::LocaleFacts::C()), INT_MIN);
}

TEST_F(StringsTest, UnitsAndCountryFromTheLocale) {
    core::LocaleFacts us;
    us.metric = false;
    us.paperWidthMm = 216;
    us.country = "US";
    core::PinLocale(us);
    EXPECT_EQ(core::GetLengthUnit(), core::kUnitInch);
    EXPECT_TRUE(core::IsLetter());
    EXPECT_EQ(core::GetDestCountry(), 5241);
    // Only the country is set; the default facts must supply metric units and a paper width that
    // is not Letter.
    core::LocaleFacts jp;
    jp.country = "JP";
    core::PinLocale(jp);
    EXPECT_EQ(core::GetLengthUnit(), core::kUnitMillimetre);
    EXPECT_FALSE(core::IsLetter());
    EXPECT_EQ(core::GetDestCountry(), 5240);
    core::PinLocale(std::nullopt);
    EXPECT_EQ(core::CurrentLocale().decimalPoint, '.');  // the test runs in the C locale
}

TEST_F(StringsTest, PresetSizes) {
    struct Case {
        int id;
        double w, h;
        int type;
    } cases[] = {{9122, 19842, 14030, 0x402}, {9123, 9921, 14030, 0x202}, {9124, 9921, 7015, 0x201},
                 {9125, 8598, 6070, 0x201},   {9130, 10200, 6600, 0x201}, {9131, 10208, 7016, 0x201}};
    for (const Case& c : cases) {
        // Starts with a nonzero origin, so the comparison shows that the origin is reset as well
        // as the size.
        core::PresetRect r{5, 5, 1, 1};
        core::GetPresetSize(c.id, r);
        EXPECT_EQ(r, (core::PresetRect{0, 0, c.w, c.h})) << c.id;
        EXPECT_EQ(core::GetPresetType(c.id), c.type) << c.id;
    }
    // An id without a preset must leave the caller's rectangle as it was and give type 0.
    core::PresetRect r{5, 5, 1, 1};
    core::GetPresetSize(9127, r);
    EXPECT_EQ(r, (core::PresetRect{5, 5, 1, 1}));
    EXPECT_EQ(core::GetPresetType(9127), 0);
}

}  // namespace
