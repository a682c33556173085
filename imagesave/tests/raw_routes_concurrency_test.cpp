// The controller's raw routes with the real writers: a raw page created for
// the Exif JPEG, TIFF and large TIFF, fed to the controller's writer directly
// (as raw intake will) and released, complete or after a failure.
#include <gtest/gtest.h>

#include <filesystem>

#include "imagefixtures/fixtures.h"
#include "imagefixtures/tools.h"
#include "imaging/decoder.h"
#include "orbtest/sandbox.h"
#include "support/controller_fixture.h"

using namespace quenby;
using namespace quenbytest;
namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<std::uint8_t>;

struct RouteCase {
    const char* name;
    std::uint32_t output;
    std::uint32_t lineSamples;  // of the lines the writer takes
    bool temporary;             // written to the slot's temporary JPEG, not the output
    const char* file;           // the file the release completes
};

class RawRouteTest : public ControllerTest, public ::testing::WithParamInterface<RouteCase> {
  protected:
    void SetUp() override {
        ControllerTest::SetUp();
        folder_ = orbtest::sandboxRoot() / "routes";
        fs::remove_all(folder_);
        fs::create_directories(folder_);
        Xform job = MakeXform(kFormatRawLines, GetParam().output);
        ASSERT_EQ(SM_SetXformInformation(job.get()), 1u);
        String temp = MakeString(folder_.string());
        ASSERT_EQ(SM_SetTempFolderPath(temp.get()), 1u);
    }

    // Creates the page and feeds all its lines to the route's writer.
    void CreateAndFeed(const imagefixtures::Pixels& lines) {
        Image page = MakePage("", (folder_ / "page.out").string(),
                              SM_ImageProperty_Struct{lines.width, lines.height, 8, 1, 300, 300});
        ASSERT_EQ(SM_CreateImageInstance(page.get()), 1u);
        RawPageWriter& writer =
            GetParam().output == kFormatLargeTiff ? core().RefLargeTiffWriter() : core().RefImageWriter();
        const std::uint64_t row = lines.RowBytes();
        for (std::uint32_t y = 0; y < lines.height; y += 16) {
            const std::uint32_t n = std::min(16u, lines.height - y);
            std::vector<std::uint8_t> block(lines.Row(y), lines.Row(y) + row * n);
            ASSERT_EQ(writer.ExecXferRawData(y, n, row, block.size(), block.data()), 0u) << y;
        }
    }

    fs::path folder_;
};

TEST_P(RawRouteTest, ReleaseCompletesTheFile) {
    const RouteCase& c = GetParam();
    const imagefixtures::Pixels lines = imagefixtures::Pattern(90, 70, 8, c.lineSamples);
    CreateAndFeed(lines);
    Options options = MakeOptions();
    ASSERT_EQ(SM_ReleaseImageInstance(options.get()), 1u);
    EXPECT_EQ(KeptError(), 0u);
    const fs::path file = folder_ / c.file;
    imaging::Decoder decoder;
    ASSERT_TRUE(decoder.Open(file)) << decoder.message();
    EXPECT_EQ(decoder.properties().width, 90u);
    EXPECT_EQ(decoder.properties().height, 70u);
    if (!c.temporary) {
        Bytes rows(decoder.rowBytes() * 70);
        ASSERT_TRUE(decoder.ReadRows(rows.data(), 70));
        EXPECT_EQ(rows, lines.data);
        EXPECT_EQ(imagefixtures::RunTool("tiffinfo " + imagefixtures::Quote(file) + " > /dev/null").status, 0);
    } else {
        EXPECT_EQ(decoder.properties().rows, imaging::kRgb24);  // grey lines come as R, G, B for this route
        EXPECT_FALSE(fs::exists(folder_ / "page.out")) << "the Exif JPEG is written later by the worker";
    }
    EXPECT_EQ(core().GetTotalImgCount(), 1u);
}

TEST_P(RawRouteTest, ReleaseWithAKeptErrorDeletesTheFile) {
    const RouteCase& c = GetParam();
    const imagefixtures::Pixels lines = imagefixtures::Pattern(90, 70, 8, c.lineSamples);
    CreateAndFeed(lines);
    EXPECT_EQ(SM_SetCancelFlag(), 1u);
    Options options = MakeOptions();
    EXPECT_EQ(SM_ReleaseImageInstance(options.get()), 0u);
    EXPECT_EQ(KeptError(), SVM_ERR_CANCELLED);
    EXPECT_TRUE(imagefixtures::ListFolder(folder_).empty());
    EXPECT_EQ(core().GetOutFileName(0), nullptr) << "the slot is freed";
}

INSTANTIATE_TEST_SUITE_P(Routes, RawRouteTest,
                         ::testing::Values(RouteCase{"ExifJpeg", kFormatJpegExif, 3, true, "Ysq_tmpEX000.JPG"},
                                           RouteCase{"Tiff", kFormatTiff, 1, false, "page.out"},
                                           RouteCase{"LargeTiff", kFormatLargeTiff, 1, false, "page.out"}),
                         [](const ::testing::TestParamInfo<RouteCase>& info) { return info.param.name; });

}  // namespace
