/*
 * Checks how a page file is turned into a 32-bit raw image of full or reduced size.
 * ComputeRawGeometry is tested by itself first: it takes a mode, a value and the page's size and
 * gives the reduction factor, the image size, the canvas and the image's place on it. The load
 * tests then write real pages, run LoadRawImageData with a driver double and compare pixels, image
 * info, progress and shown codes. A load that makes no image returns null and must still let go of
 * the engine.
 */
#include "core/raw_image.h"

#include <thread>

#include "image_support.h"

namespace {

using imagetest::EngineFixture;
using imagetest::WritePage;

// Mode 0 fits the page into a square: 3508 / 160 is rounded up to 22, the sides become 2550 / 22 =
// 115 and 3508 / 22 = 159, both rounded down, and x0 is (160 - 115) / 2 = 22. Mode 3 uses the same
// factor with a canvas no larger than the image. Mode 1 takes a resolution, 300 / 75 = 4, and mode
// 2 takes the factor itself.
TEST(RawGeometryTest, ModesAndValuesPlaceTheImageOnItsCanvas) {
    struct Case {
        int mode, value;
        uint32_t width, height, dpi;
        uint32_t f;
        uint64_t w, h, cw, ch, x0, y0;
    } cases[] = {
        // A4 at 300 dpi into a 160-pixel square: f = 22, centred across.
        {0, 160, 2550, 3508, 300, 22, 115, 159, 160, 160, 22, 0},
        {3, 160, 2550, 3508, 300, 22, 115, 159, 115, 159, 0, 0},
        {1, 75, 2550, 3508, 300, 4, 637, 877, 637, 877, 0, 0},
        {1, 600, 2550, 3508, 300, 1, 2550, 3508, 2550, 3508, 0, 0},  // never below 1
        {2, 1, 7, 5, 300, 1, 7, 5, 7, 5, 0, 0},
        {2, 3, 10, 10, 300, 3, 3, 3, 3, 3, 0, 0},
        // Landscape: centred down.
        {0, 100, 400, 200, 300, 4, 100, 50, 100, 100, 0, 25},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " value " << c.value);
        const auto g = core::ComputeRawGeometry(c.mode, c.value, c.width, c.height, c.dpi);
        // Must stop the test on failure, since the lines below read through g.
        ASSERT_TRUE(g.has_value());
        EXPECT_EQ(g->factor, c.f);
        EXPECT_EQ(g->width, c.w);
        EXPECT_EQ(g->height, c.h);
        EXPECT_EQ(g->canvasWidth, c.cw);
        EXPECT_EQ(g->canvasHeight, c.ch);
        EXPECT_EQ(g->x0, c.x0);
        EXPECT_EQ(g->y0, c.y0);
    }
}

// A refusal is an empty result, not a geometry with zero sides. A factor of 200 on a side of 100
// rounds down to 0 and is refused for that reason.
TEST(RawGeometryTest, ValuesThatMakeNoImageAreRefused) {
    struct Case {
        int mode, value;
        uint32_t width, height;
    } cases[] = {
        {0, 0, 100, 100},    // would divide by zero
        {2, 0, 100, 100},    //
        {1, -5, 100, 100},   //
        {2, 1, 0, 100},      // no width
        {0, 160, 100, 0},    // no height
        {2, 200, 100, 100},  // reduced to nothing
        {4, 1, 100, 100},    // no such mode
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " value " << c.value);
        EXPECT_FALSE(core::ComputeRawGeometry(c.mode, c.value, c.width, c.height, 300).has_value());
    }
    // Sides at the 32-bit limit still give 64-bit sizes without wrapping.
    const auto g = core::ComputeRawGeometry(2, 1, 0xFFFFFFFFu, 0xFFFFFFFFu, 300);
    ASSERT_TRUE(g.has_value());
    // The product of the two largest 32-bit sides is still below 2 to the power of 64, so it can
    // be compared exactly.
    EXPECT_EQ(g->canvasWidth * g->canvasHeight, 0xFFFFFFFFull * 0xFFFFFFFFull);
}

// Wraps the load with the fixture's driver. The caller owns the returned buffer, and null means
// that no image was made.
class RawLoadTest : public EngineFixture {
  protected:
    std::unique_ptr<uint8_t[]> Load(const std::string& path, core::ImageInfo& info, int mode, int value,
                                    core::ProgressCallback progress = nullptr) {
        return core::LoadRawImageData(*driver_, nullptr, 123456, path, info, mode, value, progress);
    }
};

// Full size, factor 1: every pixel comes back as the file has it, in the
// canvas's [255, a, b, c] form; 16-bit samples by their high byte.
TEST_F(RawLoadTest, FullSizeLoadIsAnIdenticalCopyAtEveryDepth) {
    struct Case {
        int depth;
        bool colour;
        uint32_t max;
    } cases[] = {{1, false, 1}, {8, false, 255}, {16, false, 65535}, {24, true, 255}, {48, true, 65535}};
    const uint32_t W = 37, H = 23;  // odd sizes: 1-bit rows end inside a byte
    for (const Case& c : cases) {
        SCOPED_TRACE(c.depth);
        // The factors differ for x, y and channel, so a shifted row or swapped channels would show
        // up as wrong pixels. Depths 16 and 48 multiply by 257 to fill both bytes: at x = 1, y = 0
        // the first sample is 131 * 257 = 0x8383, of which the load keeps 0x83.
        auto sample = [&](uint32_t x, uint32_t y, int k) -> uint32_t {
            if (c.depth == 1) return (x * 7 + y * 3) % 5 < 2 ? 1 : 0;
            const uint32_t v = (x * 131 + y * 71 + static_cast<uint32_t>(k) * 997) * (c.max == 255 ? 1 : 257);
            return v % (c.max + 1);
        };
        const std::string path = Page("depth" + std::to_string(c.depth) + ".tif");
        WritePage(path, imaging::Format::Tiff, W, H, c.depth, 300, sample);
        core::ImageInfo info;
        info.rotation = 4751;
        auto raw = Load(path, info, core::kRawFactor, 1);
        ASSERT_NE(raw, nullptr);
        EXPECT_EQ(info.fileDepth, c.depth);
        EXPECT_EQ(info.dataDepth, 32);
        EXPECT_EQ(info.width, static_cast<int>(W));
        EXPECT_EQ(info.height, static_cast<int>(H));
        EXPECT_EQ(info.resolution, 300);
        EXPECT_EQ(info.rotation, 4751);  // the rotation stays
        int wrong = 0;
        for (uint32_t y = 0; y < H; ++y) {
            for (uint32_t x = 0; x < W; ++x) {
                // Four bytes per pixel and no padding between rows, even at an odd width.
                const uint8_t* p = raw.get() + (y * W + x) * 4;
                for (int k = 0; k < 3; ++k) {
                    // A page without colour has one sample per pixel, which must appear in all
                    // three places.
                    const uint32_t s = sample(x, y, c.colour ? k : 0);
                    // A 1-bit sample is spread to 0 or 255, 8-bit samples stay as they are, and
                    // wider ones lose their low byte.
                    const uint32_t want = c.depth == 1 ? (s != 0 ? 255 : 0) : c.max == 255 ? s : s >> 8;
                    if (p[0] != 255 || p[1 + k] != want) ++wrong;
                }
            }
        }
        // Counted and checked once, so that a broken load gives one failure and not one for every
        // sample.
        EXPECT_EQ(wrong, 0);
    }
    EXPECT_TRUE(driver_->Shown().empty());
}

TEST_F(RawLoadTest, AThumbnailAveragesItsBlocksIntoTheCentredSquare) {
    const uint32_t W = 2550, H = 3508;
    // The value changes only every 22 pixels, which is the factor that a 160-pixel square gives
    // for this page.
    auto sample = [](uint32_t x, uint32_t y, int) { return (x / 22 * 3 + y / 22 * 5) & 0xFF; };
    const std::string path = Page("a4.tif");
    WritePage(path, imaging::Format::Tiff, W, H, 8, 300, sample);
    std::vector<uint32_t> reports;
    core::ImageInfo info;
    auto raw =
        Load(path, info, core::kRawFitSquare, 160, [&](SM_ProgressInfo_struct p) { reports.push_back(p.progress); });
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(info.width, 160);
    EXPECT_EQ(info.height, 160);
    EXPECT_EQ(info.fileDepth, 8);
    // The resolution shrinks with the image: 300 / 22 is 13 in whole numbers.
    EXPECT_EQ(info.resolution, 300 / 22);
    // The image is 115 x 159 at (22, 0): the columns left and right of it stay 0.
    auto px = [&](int x, int y) { return raw.get() + (y * 160 + x) * 4; };
    // Column 21 is the last one before the image and 22 + 115 = 137 the first one behind it. The
    // image has 159 rows, so row 159 is empty too. Outside the image even the first byte is 0,
    // while inside it is 255.
    EXPECT_EQ(px(21, 80)[0], 0);
    EXPECT_EQ(px(22 + 115, 80)[0], 0);
    EXPECT_EQ(px(159, 159)[0], 0);
    // Each block is one value of the pattern, so its average is that value.
    for (int r : {0, 57, 158}) {
        for (int c : {0, 60, 114}) {
            const uint8_t* p = px(22 + c, r);
            // Multiplying by 22 goes back to the block's first pixel in the page. For c = 60 and r
            // = 57 that gives 60 * 3 + 57 * 5 = 465, and its low byte 209 is expected.
            const uint32_t want = sample(static_cast<uint32_t>(c) * 22, static_cast<uint32_t>(r) * 22, 0);
            EXPECT_EQ(p[0], 255);
            EXPECT_EQ(p[1], want) << r << "," << c;
            EXPECT_EQ(p[3], want);
        }
    }
    ASSERT_FALSE(reports.empty());
    // Progress runs from 0 to 10000, and both ends must be reported.
    EXPECT_EQ(reports.front(), 0u);
    EXPECT_EQ(reports.back(), 10000u);
}

// A missing file and a lack of memory show a code; values that give no geometry end quietly. The
// 16-pixel page reduced by 40 is one of the quiet ones, as 16 / 40 is 0.
TEST_F(RawLoadTest, LoadsThatMakeNoImageEndWithTheirCodes) {
    const std::string page = Page("small.tif");
    WritePage(page, imaging::Format::Tiff, 16, 16, 8, 300, [](uint32_t x, uint32_t, int) { return x; });
    struct Case {
        const char* what;
        std::string path;
        int mode, value;
        bool hugeHeader;
        std::vector<uint32_t> shown;
    } cases[] = {
        {"missing file", Page("none.tif"), 2, 1, false, {core::kErrorRawFileMissing}},
        {"value 0", page, 2, 0, false, {}},
        {"mode 0 value 0", page, 0, 0, false, {}},
        {"reduced to nothing", page, 2, 40, false, {}},
        {"21000 x 30000 over the budget", page, 2, 1, true, {core::kErrorNoMemory}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new driver for each case, so that Shown() holds the codes of this load alone.
        coretest::DriverDouble driver((dir_ / "temp").string());
        if (c.hugeHeader) {
            engine_.Override<&SCM_GetRawDataImageInfo>([](ISM_IMAGE_INFO* image, bool infoOnly, unsigned char* r) {
                // The engine fills in the real header first, and then the size is replaced. The
                // page on disk stays small, but at four bytes per pixel the canvas would need
                // 21000 * 30000 * 4 = 2,520,000,000 bytes.
                const unsigned char ok = SCM_GetRawDataImageInfo(image, infoOnly, r);
                SM_ImageProperty_Struct p = *image->RefImageProperty();
                p.width = 21000;
                p.height = 30000;
                p.bitsPerSample = 8;
                p.samplesPerPixel = 3;
                image->SetImageProperty(&p);
                return ok;
            });
        }
        core::ImageInfo info;
        auto raw = core::LoadRawImageData(driver, nullptr, 123456, c.path, info, c.mode, c.value, nullptr);
        EXPECT_EQ(raw, nullptr);
        EXPECT_EQ(driver.Shown(), c.shown);
        // The engine has to be free again after every one of these endings, or the next load could
        // not have it.
        EXPECT_FALSE(driver.EngineHeld());
        // Takes the override away, so that it does not outlive its case.
        engine_.Override<&SCM_GetRawDataImageInfo>(nullptr);
    }
}

// The callback cancels at the first report of 2000 or more, a fifth of the way, and from then on
// counts the reports that still come.
TEST_F(RawLoadTest, ACancelFromAnotherThreadStopsTheLoad) {
    const std::string path = Page("tall.tif");
    WritePage(path, imaging::Format::Tiff, 64, 400, 8, 300, [](uint32_t x, uint32_t y, int) { return x ^ y; });
    // Stays at -1 until the cancel and is then set to 0, so that a further report would raise it
    // to 1.
    int rowsAfterCancel = -1;
    core::ImageInfo info;
    auto raw = Load(path, info, core::kRawFactor, 1, [&](SM_ProgressInfo_struct p) {
        // Stands before the cancel below, so the report that triggers the cancel is not counted
        // itself.
        if (rowsAfterCancel >= 0) ++rowsAfterCancel;
        if (p.progress >= 2000 && rowsAfterCancel < 0) {
            // The join makes sure that the cancel has been set before the callback returns to the
            // load.
            std::thread([&] { driver_->SetCancel(); }).join();
            rowsAfterCancel = 0;
        }
    });
    EXPECT_EQ(raw, nullptr);
    EXPECT_EQ(rowsAfterCancel, 0) << "the load went on after the cancel";
    // A cancel is not an error: nothing is shown and the last error stays 0.
    EXPECT_TRUE(driver_->Shown().empty());
    EXPECT_EQ(driver_->LastError(), 0u);
    EXPECT_TRUE(engine_.Called("SCM_StopGetRawData"));
    EXPECT_FALSE(driver_->EngineHeld());

    // The next load clears the flag and runs.
    EXPECT_NE(Load(path, info, core::kRawFactor, 4), nullptr);
}

TEST_F(RawLoadTest, AnEngineFailureIsShownWithTheEnginesCode) {
    const std::string path = Page("p.tif");
    WritePage(path, imaging::Format::Tiff, 32, 32, 8, 300, [](uint32_t x, uint32_t, int) { return x; });
    // A result of 0 from the engine means failure, and the load then has to ask for the code.
    engine_.Override<&SCM_GetRawData>(
        [](unsigned char*, unsigned, unsigned*, signed char*) { return static_cast<unsigned char>(0); });
    engine_.Override<&SCM_GetErrorMessage>([](unsigned* code) {
        *code = 0xACA04;
        return static_cast<unsigned char>(1);
    });
    core::ImageInfo info;
    EXPECT_EQ(Load(path, info, core::kRawFactor, 1), nullptr);
    // The code is passed on unchanged and shown exactly once.
    EXPECT_EQ(driver_->Shown(), std::vector<uint32_t>{0xACA04});
}

}  // namespace
