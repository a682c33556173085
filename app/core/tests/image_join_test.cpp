#include "core/image_join.h"
#include "core/raw_image.h"
#include "dispatch/clock.h"
#include "image_support.h"
#include "imagefixtures/tools.h"

namespace {

using imagetest::EngineFixture;
using imagetest::WritePage;
namespace fs = std::filesystem;

constexpr double kDpi = 300;

class JoinTest : public EngineFixture {
  protected:
    // A solid piece of w x h pixels placed at (x, y) output pixels.
    core::MergePiece Piece(const std::string& name, int depth, uint32_t w, uint32_t h, double x, double y, int order,
                           uint32_t value) {
        const std::string path = Page(name);
        WritePage(path, imaging::Format::Tiff, w, h, depth, kDpi,
                  [&](uint32_t, uint32_t, int k) { return depth == 24 ? value + 10 * static_cast<uint32_t>(k) : value; });
        core::MergePiece p;
        p.path = path;
        const double cw = w * 600 / kDpi, ch = h * 600 / kDpi;
        p.cornerX[1] = cw;
        p.cornerY[2] = ch;
        p.m[2] = x * 600 / kDpi;
        p.m[5] = y * 600 / kDpi;
        p.order = order;
        return p;
    }
    core::MergeCrop Crop(double w, double h) const { return {0, 0, w * 600 / kDpi, h * 600 / kDpi}; }

    // The joined output's rows, read back through the imaging layer.
    imaging::Image Joined(const std::string& path) {
        imaging::Image image;
        EXPECT_EQ(imaging::DecodeImage(path, &image), imaging::Error::None) << path;
        if (image.pixels.empty()) ADD_FAILURE() << "no output";
        return image;
    }
    std::string Name() const { return (dir_ / "out" / "IMG_0001.jpg").string(); }
    std::string Output() const { return (dir_ / "out" / "IMG_0001.tif").string(); }
};

TEST_F(JoinTest, TheHigherOrderLiesOnTopATieGoesToTheLaterPieceAndUncoveredIsWhite) {
    struct Case {
        int orderA, orderB;
        uint8_t overlap;
    } cases[] = {{1, 2, 200}, {2, 1, 50}, {1, 1, 200}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.orderA << " " << c.orderB);
        std::vector<core::MergePiece> pieces = {Piece("a.tif", 8, 20, 10, 0, 0, c.orderA, 50),
                                                Piece("b.tif", 8, 20, 10, 10, 0, c.orderB, 200)};
        // 40 pixels wide: the pieces end at 30.
        ASSERT_EQ(core::ExecuteImageStitch(*driver_, 123456, pieces, Crop(40, 10), Name(), nullptr), 0u);
        EXPECT_TRUE(driver_->Shown().empty());
        const imaging::Image out = Joined(Output());
        ASSERT_EQ(out.width, 40u);
        ASSERT_EQ(out.height, 10u);
        EXPECT_EQ(out.layout, imaging::kGrey8);  // all pieces 8-bit: one 8-bit sample
        for (uint32_t y : {0u, 9u}) {
            EXPECT_EQ(out.Row(y)[5], 50);
            EXPECT_EQ(out.Row(y)[15], c.overlap);
            EXPECT_EQ(out.Row(y)[25], 200);
            EXPECT_EQ(out.Row(y)[35], 255);
        }
        // The pieces' files are gone and the output is handed on.
        EXPECT_FALSE(fs::exists(pieces[0].path));
        EXPECT_FALSE(fs::exists(pieces[1].path));
        EXPECT_EQ(driver_->StitchOutputs().back(), Output());
        fs::remove(Output());
    }
}

TEST_F(JoinTest, TheLargestSourceDepthDecidesTheOutput) {
    std::vector<core::MergePiece> pieces = {Piece("grey.tif", 8, 10, 6, 0, 0, 0, 80),
                                            Piece("colour.tif", 24, 10, 6, 10, 0, 1, 100)};
    ASSERT_EQ(core::ExecuteImageStitch(*driver_, 123456, pieces, Crop(20, 6), Name(), nullptr), 0u);
    const auto info = imagefixtures::RunTool("tiffinfo " + imagefixtures::Quote(Output()));
    EXPECT_NE(info.output.find("Bits/Sample: 8"), std::string::npos) << info.output;
    EXPECT_NE(info.output.find("Samples/Pixel: 3"), std::string::npos) << info.output;
    EXPECT_NE(info.output.find("Image Width: 20 Image Length: 6"), std::string::npos) << info.output;
    const imaging::Image out = Joined(Output());
    ASSERT_EQ(out.height, 6u);
    const uint8_t* grey = out.Row(3) + 3 * 2;
    const uint8_t* colour = out.Row(3) + 3 * 15;
    EXPECT_EQ(std::vector<int>(grey, grey + 3), (std::vector<int>{80, 80, 80}));
    EXPECT_EQ(std::vector<int>(colour, colour + 3), (std::vector<int>{100, 110, 120}));
}

// A piece whose matrix has no inverse and a piece whose corners reach one
// pixel past its loaded image: neither is read outside its pixels (the
// sanitizer builds run this too), and what they do not cover is white.
TEST_F(JoinTest, DegeneratePiecesAndCornersPastTheImageReadNothingOutside) {
    core::MergePiece flat = Piece("flat.tif", 8, 8, 8, 0, 0, 5, 10);
    flat.m[0] = flat.m[1] = flat.m[3] = flat.m[4] = 0;  // det = 0
    core::MergePiece wide = Piece("wide.tif", 8, 8, 8, 0, 0, 1, 90);
    wide.cornerX[1] += 600 / kDpi;  // one pixel more than the file has
    wide.cornerY[2] += 600 / kDpi;
    std::vector<core::MergePiece> pieces = {flat, wide};
    ASSERT_EQ(core::ExecuteImageStitch(*driver_, 123456, pieces, Crop(12, 12), Name(), nullptr), 0u);
    const imaging::Image out = Joined(Output());
    ASSERT_EQ(out.height, 12u);
    EXPECT_EQ(out.Row(7)[7], 90);
    EXPECT_EQ(out.Row(7)[8], 255);
    EXPECT_EQ(out.Row(8)[7], 255);
}

TEST_F(JoinTest, APieceThatDoesNotLoadStopsTheJoinAndKeepsTheOthers) {
    std::vector<core::MergePiece> pieces = {Piece("a.tif", 8, 4, 4, 0, 0, 0, 1), Piece("b.tif", 8, 4, 4, 4, 0, 1, 2)};
    fs::remove(pieces[1].path);
    EXPECT_EQ(core::ExecuteImageStitch(*driver_, 123456, pieces, Crop(8, 4), Name(), nullptr),
              core::kErrorPieceNotLoaded);
    EXPECT_EQ(driver_->Shown(), std::vector<uint32_t>{core::kErrorRawFileMissing});
    EXPECT_TRUE(fs::exists(pieces[0].path));
    EXPECT_FALSE(fs::exists(Output()));
}

TEST_F(JoinTest, AnEngineRunThatNeverEndsIsCancelledAndReportedWithinTheBounds) {
    auto clock = std::make_shared<dispatch::ManualClock>();
    clock->setAutoAdvance(true);
    dispatch::ScopedClock scoped(clock);
    const dispatch::SteadyTime start = clock->now();
    std::vector<core::MergePiece> pieces = {Piece("a.tif", 8, 4, 4, 0, 0, 0, 1)};
    engine_.Override<&SCM_EndXform>([] { return static_cast<unsigned char>(1); });  // the run never ends
    engine_.Override<&SCM_GetProgressInfo>([](SM_ProgressInfo_struct* p, bool) {
        *p = SM_ProgressInfo_struct{};
        return static_cast<unsigned char>(1);
    });
    // The join reports its failure itself: the message shows once, the piece stays.
    EXPECT_EQ(core::ExecuteImageStitch(*driver_, 123456, pieces, Crop(4, 4), Name(), nullptr), 0u);
    EXPECT_EQ(driver_->Shown(), std::vector<uint32_t>{core::kErrorJoinFailed});
    EXPECT_TRUE(engine_.Called("SCM_SetCancelFlag"));
    EXPECT_TRUE(fs::exists(pieces[0].path));
    EXPECT_TRUE(driver_->StitchOutputs().empty());
    EXPECT_LT(clock->now() - start, std::chrono::seconds(300 + 60 + 180 + 5));
}

}  // namespace
