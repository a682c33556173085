// The road from the stitch model to one joined file: pieces written through
// the imaging layer, placed by the layout model on bitmaps the real engine
// reads back, and joined by the core's end of a stitch run into a lossless
// TIFF read back through the imaging layer.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>

#include "core/raw_image.h"
#include "core/stitch_port.h"
#include "image_support.h"
#include "stitch/stitch_controller.h"

namespace {

namespace fs = std::filesystem;
using imagetest::WritePage;
using stitch::CStitchController;

constexpr int kUicid = 123456;
// 5 canvas units a pixel: a piece of one 4960 x 7015 cell is 992 x 1403 pixels.
constexpr double kDpi = 120;
constexpr double kScale = kDpi / 75;  // the model's loads at full size
constexpr uint32_t kWidth = 1888, kHeight = 1403;

// The original document: every pixel its own colour.
std::array<uint8_t, 3> Original(uint32_t x, uint32_t y) {
    return {static_cast<uint8_t>(x & 0xFF), static_cast<uint8_t>(y & 0xFF),
            static_cast<uint8_t>((x >> 8) * 32 + (y >> 8))};
}

// The layout model as the join reads an open stitch window.
class ModelStitch final : public core::StitchObject {
  public:
    ModelStitch(const CStitchController& model, core::StitchRect crop) : model_(model), crop_(crop) {}
    std::string GetFileName() const override { return model_.GetFilePath(); }
    int GetImageCount() const override { return model_.GetImageCount(); }
    std::vector<core::SMergeItem> GetItem() const override {
        return {model_.GetItem(), model_.GetItem() + model_.GetImageCount()};
    }
    core::StitchRect GetCrop() const override { return crop_; }

  private:
    const CStitchController& model_;
    core::StitchRect crop_;
};

class StitchJoinTest : public imagetest::EngineFixture {
  protected:
    stitch::StitchServices Services() {
        stitch::StitchServices s;
        s.loadRaw = [this](const std::string& path, core::ImageInfo& info, int mode, int value) {
            return core::LoadRawImageData(*driver_, nullptr, kUicid, path, info, mode, value, nullptr);
        };
        s.isLetter = [] { return false; };
        s.isRightToLeft = [] { return false; };
        return s;
    }
    // Columns [x0, x0 + w) of the original as a 24-bit piece, turned half
    // round when `turned` (as the flatbed gives the second half); the
    // columns in [markFrom, markTo) are magenta.
    std::string Cut(const std::string& name, uint32_t x0, uint32_t w, bool turned, uint32_t markFrom = 0,
                    uint32_t markTo = 0) {
        const std::string path = Page(name);
        WritePage(path, imaging::Format::Tiff, w, kHeight, 24, kDpi, [&](uint32_t x, uint32_t y, int k) -> uint32_t {
            const uint32_t ox = x0 + (turned ? w - 1 - x : x), oy = turned ? kHeight - 1 - y : y;
            if (ox >= markFrom && ox < markTo) return k == 1 ? 0 : 255;
            return Original(ox, oy)[size_t(k)];
        });
        return path;
    }
    imaging::Image Joined(const std::string& path) {
        imaging::Image image;
        EXPECT_EQ(imaging::DecodeImage(path, &image), imaging::Error::None) << path;
        return image;
    }
    static std::array<uint8_t, 3> At(const imaging::Image& image, uint32_t x, uint32_t y) {
        const uint8_t* p = image.Row(y) + 3 * x;
        return {p[0], p[1], p[2]};
    }
};

TEST_F(StitchJoinTest, TwoOverlappingPiecesGiveBackTheDocumentAndTheUpperPieceWinsTheOverlap) {
    constexpr std::array<uint8_t, 3> kMagenta{255, 0, 255};
    // Left piece: columns 0..991, its overlap with the right piece (896..991)
    // marked. Right piece: columns 896..1887, delivered half-turned.
    for (bool leftOnTop : {false, true}) {
        SCOPED_TRACE(leftOnTop);
        CStitchController model(Services());
        model.CreateImage(9921, 7015);
        const std::string left = Cut("left.tif", 0, 992, false, 896, 992);
        ASSERT_EQ(model.SetImage(left, kScale, kUicid), 0);
        ASSERT_EQ(model.SetImage(Cut("right.tif", 896, 992, true), kScale, kUicid), 1);
        ASSERT_EQ(model.GetItem()[1].info.rotation, stitch::kRotate180);
        ASSERT_EQ(model.GetItem()[0].info.resolution, 120);
        // 480 units (96 pixels) to the left: the right piece's columns start at 896.
        model.SetActive(1);
        model.MoveItem(-480, 0);
        ASSERT_DOUBLE_EQ(model.GetItemRect(1).x, 4480);
        if (leftOnTop) model.SetActive(0);
        ModelStitch stitch(model, {0, 0, 9440, 7015});
        ASSERT_EQ(core::EndStitchScan(*driver_, core::kStitchJoin, &stitch, nullptr, kUicid), core::kStitchJoin);
        EXPECT_TRUE(driver_->Shown().empty());

        // The output takes the first piece's name with the output's extension.
        ASSERT_EQ(driver_->StitchOutputs().size(), leftOnTop ? 2u : 1u);
        const std::string output = driver_->StitchOutputs().back();
        EXPECT_EQ(output, left);
        const imaging::Image out = Joined(output);
        ASSERT_EQ(out.width, kWidth);
        ASSERT_EQ(out.height, kHeight);
        ASSERT_EQ(out.layout, imaging::kRgb24);
        int differ = 0, marked = 0, markedOutside = 0;
        for (uint32_t y = 0; y < kHeight; ++y) {
            for (uint32_t x = 0; x < kWidth; ++x) {
                const auto p = At(out, x, y);
                if (p == kMagenta) {
                    ++marked;
                    markedOutside += x < 896 || x >= 992;
                } else if (p != Original(x, y)) {
                    ++differ;
                }
            }
        }
        EXPECT_EQ(differ, 0);
        // The marked overlap shows exactly where the left piece lies on top.
        EXPECT_EQ(marked, leftOnTop ? int(96 * kHeight) : 0);
        EXPECT_EQ(markedOutside, 0);
        // Only the output is left of the pieces.
        EXPECT_FALSE(fs::exists(Page("right.tif")));
        fs::remove(output);
    }
}

TEST_F(StitchJoinTest, AnEmptiedSlotIsLeftOutAndAFailedJoinKeepsEveryPiece) {
    CStitchController model(Services());
    model.CreateImage(9921, 7015);
    const std::string a = Cut("a.tif", 0, 992, false), b = Cut("b.tif", 896, 992, true),
                      c = Cut("c.tif", 0, 400, false);
    ASSERT_EQ(model.SetImage(a, kScale, kUicid), 0);
    ASSERT_EQ(model.SetImage(b, kScale, kUicid), 1);
    ASSERT_EQ(model.SetImage(c, kScale, kUicid), 2);
    // Slot 2 is emptied: its file goes, its slot stays counted.
    model.SetActive(2);
    model.DeleteItem();
    ASSERT_EQ(model.GetImageCount(), 3);
    ASSERT_FALSE(fs::exists(c));
    ModelStitch stitch(model, {0, 0, 9920, 7015});
    const core::StitchJob job = core::StitchJobOf(stitch);
    ASSERT_EQ(job.pieces.size(), 2u);
    EXPECT_EQ(job.pieces[0].path, a);
    EXPECT_EQ(job.pieces[1].path, b);

    // A piece that no longer loads: its error is shown once, nothing is
    // deleted, and the answer keeps the window and its pieces.
    fs::rename(b, b + ".away");
    EXPECT_EQ(core::EndStitchScan(*driver_, core::kStitchJoin, &stitch, nullptr, kUicid), core::kStitchJoinKept);
    ASSERT_EQ(core_.boxes->shown().size(), 1u);
    EXPECT_EQ(core_.boxes->shown()[0].code, core::kErrorPieceNotLoaded);
    EXPECT_TRUE(fs::exists(a));
    fs::rename(b + ".away", b);

    // No output rectangle (the window did not answer): no join, pieces kept.
    ModelStitch noCrop(model, {});
    EXPECT_EQ(core::EndStitchScan(*driver_, core::kStitchJoin, &noCrop, nullptr, kUicid), core::kStitchJoinKept);
    EXPECT_TRUE(fs::exists(a) && fs::exists(b));
    EXPECT_TRUE(driver_->StitchOutputs().empty());

    // Now the two placed pieces join; the emptied slot is not missed.
    EXPECT_EQ(core::EndStitchScan(*driver_, core::kStitchJoin, &stitch, nullptr, kUicid), core::kStitchJoin);
    ASSERT_EQ(driver_->StitchOutputs().size(), 1u);
    EXPECT_EQ(Joined(driver_->StitchOutputs()[0]).width, 1984u);
    EXPECT_FALSE(fs::exists(b));
}

TEST_F(StitchJoinTest, ADiscardDeletesThePiecesAndPassesOverMissingOnes) {
    CStitchController model(Services());
    model.CreateImage(9921, 7015);
    const std::string a = Cut("a.tif", 0, 100, false), b = Cut("b.tif", 100, 100, false);
    ASSERT_EQ(model.SetImage(a, kScale, kUicid), 0);
    ASSERT_EQ(model.SetImage(b, kScale, kUicid), 1);
    fs::remove(a);
    ModelStitch stitch(model, {0, 0, 2000, 7015});
    EXPECT_EQ(core::EndStitchScan(*driver_, core::kStitchDiscard, &stitch, nullptr, kUicid), core::kStitchDiscard);
    EXPECT_FALSE(fs::exists(b));
    EXPECT_TRUE(core_.boxes->shown().empty());
    // Other results pass through untouched.
    EXPECT_EQ(core::EndStitchScan(*driver_, 7, &stitch, nullptr, kUicid), 7);
}

TEST_F(StitchJoinTest, APieceSmallerThanItsCellLeavesTheRestWhite) {
    // 40 pixels narrower than its 992-pixel cell.
    CStitchController model(Services());
    model.CreateImage(9921, 7015);
    ASSERT_EQ(model.SetImage(Cut("small.tif", 0, 952, false), kScale, kUicid), 0);
    ModelStitch stitch(model, {0, 0, 4960, 7015});
    ASSERT_EQ(core::EndStitchScan(*driver_, core::kStitchJoin, &stitch, nullptr, kUicid), core::kStitchJoin);
    const imaging::Image out = Joined(driver_->StitchOutputs().at(0));
    ASSERT_EQ(out.width, 992u);
    for (auto [x, y] : {std::pair{0u, 0u}, std::pair{951u, 1402u}}) EXPECT_EQ(At(out, x, y), Original(x, y));
    for (auto [x, y] : {std::pair{952u, 0u}, std::pair{991u, 1402u}})
        EXPECT_EQ(At(out, x, y), (std::array<uint8_t, 3>{255, 255, 255})) << x;
}

}  // namespace
