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
    // A solid piece of w x h pixels at dpi placed at (x, y) pixels of 300 dpi.
    core::MergePiece Piece(const std::string& name, int depth, uint32_t w, uint32_t h, double x, double y, int order,
                           uint32_t value, double dpi = kDpi) {
        const std::string path = Page(name);
        WritePage(path, imaging::Format::Tiff, w, h, depth, dpi, [&](uint32_t, uint32_t, int k) {
            return depth == 24 ? value + 10 * static_cast<uint32_t>(k) : value;
        });
        core::MergePiece p;
        p.path = path;
        const double cw = w * 600 / dpi, ch = h * 600 / dpi;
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

// Pieces of one physical size scanned at other resolutions: the output takes
// the highest, and each piece is scaled from its own, so both halves are
// filled edge to edge.
TEST_F(JoinTest, APieceOfAnotherResolutionIsScaledFromItsOwn) {
    struct Case {
        double dpiA, dpiB;
        uint32_t outW, outH;  // at the higher resolution
    } cases[] = {{300, 150, 40, 10}, {150, 300, 40, 10}, {300, 600, 80, 20}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.dpiA << " dpi beside " << c.dpiB << " dpi");
        // Each piece is 20 x 10 pixels at 300 dpi; B lies right of A.
        auto px = [](double dpi, double n) { return static_cast<uint32_t>(n * dpi / kDpi); };
        std::vector<core::MergePiece> pieces = {
            Piece("a.tif", 8, px(c.dpiA, 20), px(c.dpiA, 10), 0, 0, 0, 50, c.dpiA),
            Piece("b.tif", 8, px(c.dpiB, 20), px(c.dpiB, 10), 20, 0, 0, 200, c.dpiB)};
        ASSERT_EQ(core::ExecuteImageStitch(*driver_, 123456, pieces, Crop(40, 10), Name(), nullptr), 0u);
        const imaging::Image out = Joined(Output());
        ASSERT_EQ(out.width, c.outW);
        ASSERT_EQ(out.height, c.outH);
        std::string rows;
        for (uint32_t y = 0; y < out.height; ++y) {
            for (uint32_t x = 0; x < out.width; ++x) {
                const int want = x < out.width / 2 ? 50 : 200;
                if (out.Row(y)[x] != want) {
                    rows += testing::PrintToString(std::make_pair(x, y)) + " ";
                    break;
                }
            }
        }
        EXPECT_EQ(rows, "") << "first wrong column of each row";
        fs::remove(Output());
    }
}

// A piece turned a quarter, a half and three quarters: every output pixel is
// the piece's pixel the turn puts there, however the rows of the file are
// reached.
TEST_F(JoinTest, ATurnedPieceShowsEveryPixelWhereTheTurnPutsIt) {
    constexpr uint32_t w = 13, h = 7;
    auto sample = [](uint32_t x, uint32_t y, int k) { return k == 0 ? x * 17 : k == 1 ? y * 29 : 77 + x + y; };
    const double cw = w * 600 / kDpi, ch = h * 600 / kDpi;
    struct Case {
        const char* turn;
        double m[6];
        uint32_t outW, outH;
        // The piece's pixel at output pixel (x, y).
        std::pair<uint32_t, uint32_t> (*from)(uint32_t x, uint32_t y);
    } cases[] = {
        {"quarter", {0, -1, ch, 1, 0, 0}, h, w, [](uint32_t x, uint32_t y) { return std::make_pair(y, h - 1 - x); }},
        {"half",
         {-1, 0, cw, 0, -1, ch},
         w,
         h,
         [](uint32_t x, uint32_t y) { return std::make_pair(w - 1 - x, h - 1 - y); }},
        {"three quarters",
         {0, 1, 0, -1, 0, cw},
         h,
         w,
         [](uint32_t x, uint32_t y) { return std::make_pair(w - 1 - y, x); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.turn);
        const std::string path = Page("turned.tif");
        WritePage(path, imaging::Format::Tiff, w, h, 24, kDpi, sample);
        core::MergePiece p;
        p.path = path;
        p.cornerX[1] = cw;
        p.cornerY[2] = ch;
        std::copy(std::begin(c.m), std::end(c.m), std::begin(p.m));
        ASSERT_EQ(core::ExecuteImageStitch(*driver_, 123456, {p}, Crop(c.outW, c.outH), Name(), nullptr), 0u);
        const imaging::Image out = Joined(Output());
        ASSERT_EQ(out.width, c.outW);
        ASSERT_EQ(out.height, c.outH);
        int wrong = 0;
        for (uint32_t y = 0; y < out.height; ++y) {
            for (uint32_t x = 0; x < out.width; ++x) {
                const auto [u, v] = c.from(x, y);
                for (int k = 0; k < 3; ++k) {
                    if (out.Row(y)[3 * x + k] != (sample(u, v, k) & 0xFF) && wrong++ < 5) {
                        ADD_FAILURE() << "pixel " << x << "," << y << " channel " << k;
                    }
                }
            }
        }
        EXPECT_EQ(wrong, 0);
        fs::remove(Output());
    }
}

// A piece whose file breaks off after its first rows: the join stops with the
// piece's error, shown once, and every piece stays for another try.
TEST_F(JoinTest, APieceThatBreaksOffWhileItIsReadStopsTheJoinAndKeepsThePieces) {
    std::vector<core::MergePiece> pieces = {Piece("a.tif", 8, 40, 400, 0, 0, 0, 1),
                                            Piece("b.tif", 8, 40, 400, 40, 0, 1, 2)};
    // A JPEG's header comes first: the file opens, and its rows end halfway.
    pieces[1].path = Page("b.jpg");
    WritePage(pieces[1].path, imaging::Format::Jpeg, 40, 400, 8, kDpi,
              [](uint32_t x, uint32_t y, int) { return (x * 37 + y * 11) & 0xFF; });
    fs::resize_file(pieces[1].path, fs::file_size(pieces[1].path) / 2);
    bool shown = false;
    EXPECT_EQ(core::ExecuteImageStitch(*driver_, 123456, pieces, Crop(80, 400), Name(), nullptr, {}, &shown), 0u);
    EXPECT_TRUE(shown);
    EXPECT_EQ(driver_->Shown().size(), 1u);
    EXPECT_TRUE(fs::exists(pieces[0].path));
    EXPECT_TRUE(fs::exists(pieces[1].path));
    EXPECT_FALSE(fs::exists(Output()));
    EXPECT_TRUE(driver_->StitchOutputs().empty());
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
