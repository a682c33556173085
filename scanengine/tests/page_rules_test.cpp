// The engine's rules without threads: the scan area asked of the device and
// the names of the converted pages.
#include "page_rules.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

#include "foundation/error.h"
#include "pardew/bindings.h"

namespace pardew {
namespace {

// Checks four functions by calling them directly and comparing with fixed expectations. Scan areas
// and page suffixes are table driven: each row becomes a test of its own, and a row carries both
// the inputs and the expected result or failure. Pixel lengths are compared with a 32-bit
// calculation repeated in the test, and code meanings are looked up in loops. The wrapper below
// creates a fresh parameter object for each area row and releases it when the row ends, so no
// setting carries over.
class Settings {
  public:
    // ASSERT macros cannot be used in a constructor, so a failed creation is recorded and the test
    // body still runs.
    Settings() { EXPECT_EQ(NEW_SM_SCAN_PARAM(&p_), 0u); }
    ~Settings() { DELETE_SM_SCAN_PARAM(&p_); }
    ISM_SCAN_PARAM* operator->() const { return p_; }
    const ISM_SCAN_PARAM& operator*() const { return *p_; }

  private:
    // Owned by this object: copying it would hand the same pointer to DELETE_SM_SCAN_PARAM twice.
    ISM_SCAN_PARAM* p_ = nullptr;
};

struct Area {
    const char* name;
    std::uint16_t paper;
    std::uint16_t resolution;
    std::uint32_t scanType;
    std::uint16_t uiMode;
    double width, height;
    // 0 means that no exception is expected; for other values width and height are not compared.
    std::uint32_t code;  // thrown instead
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Area.
void PrintTo(const Area& a, std::ostream* os) { *os << a.name; }

class ScanAreaTest : public ::testing::TestWithParam<Area> {};

TEST_P(ScanAreaTest, TheDeviceIsAskedForThisArea) {
    const Area& a = GetParam();
    Settings settings;
    settings->SetPaperSize(a.paper);
    settings->SetResolution(a.resolution);
    settings->SetScanType(a.scanType);
    settings->SetUIMode(a.uiMode);
    // Lengths count 19200 to the inch: 8.5 * 19200 = 163200. They are set for every row, so the
    // legal and A4 rows also show that a fixed paper ignores them.
    settings->SetCustomWidth(163200);  // 8.5 x 11 inches
    settings->SetCustomHeight(211200);
    try {
        const ScanSize size = ComputeScanSize(*settings);
        // Reached only when nothing was thrown, so a row that expects a code fails here.
        EXPECT_EQ(a.code, 0u);
        EXPECT_EQ(size.width, a.width);
        EXPECT_EQ(size.height, a.height);
    } catch (const foundation::CodeError& e) {
        EXPECT_EQ(e.code(), a.code);
    }
}

// Fractions of a pixel are dropped: legal at 75 dpi is 637.5 wide and expects 637. At 12800 dpi A4
// is divided by 1.5, while the custom size is expected undivided. The last two rows pair
// resolution 4296, which fails on its own, with another scan type or UI mode and expect 0 x 0
// without an error, so those settings must take effect before the resolution is rejected.
INSTANTIATE_TEST_SUITE_P(Papers, ScanAreaTest,
                         ::testing::Values(Area{"a4_300", 4258, 4284, 4167, 4081, 2480, 3507, 0},
                                           Area{"letter_300", 4259, 4284, 4167, 4081, 2550, 3300, 0},
                                           Area{"legal_75", 4260, 4280, 4167, 4081, 637, 1050, 0},
                                           // From 32,768 pixels the product passes 2^31.
                                           Area{"legal_2400", 4260, 4290, 4167, 4081, 20400, 33600, 0},
                                           Area{"a4_3200", 4258, 4291, 4167, 4081, 26456, 37417, 0},
                                           Area{"legal_4800", 4260, 4292, 4167, 4081, 40800, 67200, 0},
                                           Area{"a4_12800", 4258, 4295, 4167, 4081, 105827, 149669, 0},
                                           Area{"custom_12800_divisor_1", 4262, 4295, 4167, 4081, 163200, 211200, 0},
                                           Area{"custom_300", 4262, 4284, 4167, 4081, 2550, 3300, 0},
                                           Area{"custom_9600", 4262, 4294, 4167, 4081, 81600, 105600, 0},
                                           Area{"device_chooses_4261", 4261, 4284, 4167, 4081, 0, 0, 0},
                                           Area{"device_chooses_4240", 4240, 4284, 4167, 4081, 0, 0, 0},
                                           Area{"paper_without_entry", 4265, 4284, 4167, 4081, 0, 0, 0},
                                           Area{"resolution_4296", 4258, 4296, 4167, 4081, 0, 0, 0xBCA0F},
                                           Area{"resolution_4279", 4258, 4279, 4167, 4081, 0, 0, 0xBCA0F},
                                           Area{"automatic_scan_type", 4258, 4296, 4170, 4081, 0, 0, 0},
                                           Area{"driver_window", 4258, 4296, 4167, 4080, 0, 0, 0}),
                         [](const ::testing::TestParamInfo<Area>& i) { return std::string(i.param.name); });

// Where the product stays below 2^31, the result is the one 32-bit arithmetic
// gave, for every paper and resolution.
TEST(PaperPixelsTest, InRangeResultsAreUnchanged) {
    const std::uint32_t lengths[] = {41575,  67276,  68788,  75591,  76800,  79371,  96000,  105600, 111875,
                                     115200, 134552, 137575, 139200, 158741, 162520, 163200, 163276, 194268,
                                     201600, 211200, 224504, 240000, 249600, 257764, 260788, 268347, 268800};
    int compared = 0;
    for (std::uint16_t id = 4280; id <= 4295; ++id) {
        const float step = 19200.0f / static_cast<float>(ResolutionDpi(id));
        for (std::uint32_t length : lengths) {
            // 16.16 fixed point: 158741 at 300 dpi has step 64, giving about 2480.33 pixels, and
            // the shift below leaves 2480. The 0.5 rounds the last fraction bit, not the pixel.
            const float scaled = static_cast<float>(length) / step * 65536.0f + 0.5f;
            // Converting a float of 2^31 or more to int32 is undefined. Length 268800 at 2400 dpi
            // gives 33600 pixels, above the limit of 32768, and is skipped.
            if (!(scaled < 2147483648.0f)) continue;
            const std::int32_t narrow = static_cast<std::int32_t>(scaled) >> 16;
            EXPECT_EQ(PaperPixels(length, id), static_cast<std::uint64_t>(narrow)) << length << " at " << id;
            ++compared;
        }
    }
    // Guards against a loop that skips nearly everything and still passes; 16 resolutions by 27
    // lengths give at most 432 comparisons.
    EXPECT_GT(compared, 200);
}

struct Suffix {
    std::uint32_t format;
    std::uint16_t pullPush;
    const char* suffix;  // null: not supported
};

// This suite has no name generator, so the printed pair is what identifies a failing row; format
// alone would not, as 4326 appears twice.
void PrintTo(const Suffix& s, std::ostream* os) { *os << s.format << "/" << s.pullPush; }

class PageSuffixTest : public ::testing::TestWithParam<Suffix> {};

TEST_P(PageSuffixTest, PagesAreNamedByFormat) {
    const Suffix& s = GetParam();
    const char* got = PageSuffix(s.format, s.pullPush);
    if (s.suffix == nullptr) {
        EXPECT_EQ(got, nullptr);
    } else {
        ASSERT_NE(got, nullptr);
        EXPECT_STREQ(got, s.suffix);
    }
}

// Suffixes are printf patterns: page 7 becomes _0007. Only for 4326 do the rows vary the second
// value, which switches the suffix from pdf to tif.
INSTANTIATE_TEST_SUITE_P(Formats, PageSuffixTest,
                         ::testing::Values(Suffix{4320, 4770, "_%04u.jpg"}, Suffix{4321, 4770, "_%04u.jpg"},
                                           Suffix{4322, 4770, "_%04u.tif"}, Suffix{4330, 4770, "_%04u.tif"},
                                           Suffix{4323, 4770, "_%04u.png"}, Suffix{4325, 4770, "_%04u.pdf"},
                                           Suffix{4326, 4770, "_%04u.pdf"}, Suffix{4326, 4771, "_%04u.tif"},
                                           Suffix{4324, 4770, nullptr}, Suffix{4331, 4770, nullptr},
                                           Suffix{0, 4770, nullptr}));

TEST(CodeMeaningTest, EveryOwnCodeHasALineAndOthersNone) {
    for (std::uint32_t code :
         {0xB7900u, 0xBF400u, 0xBCA00u, 0xBCA01u, 0xBCA04u, 0xBCA0Fu, 0xB0C00u, 0xB0D00u, 0xB1B00u, 0xB1C00u}) {
        const char* meaning = CodeMeaning(code);
        // Must be fatal, because the next line builds a std::string, which may not be done from
        // null.
        ASSERT_NE(meaning, nullptr) << std::hex << code;
        EXPECT_GT(std::string(meaning).size(), 10u);
    }
    for (std::uint32_t code : {0u, 0xA0B0Du, 0xF9200u, 0xB9800u}) EXPECT_EQ(CodeMeaning(code), nullptr) << code;
}

}  // namespace
}  // namespace pardew
