// The controller's pure rules: the resize rule, the engine page description,
// the mode of a transform type and the route of a raw page.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <ostream>

#include "orb_ids.h"
#include "quenby/svm_check.h"
#include "save_module_core.h"

using namespace quenby;

namespace {

// One row of the resize table: a size code and a source size go in, a return code and the fitted
// size come out. When rc is not 0 the last two fields are never compared, so the refused rows fill
// them with 0.
struct ResizeCase {
    std::uint16_t code;
    std::uint32_t width, height;
    std::uint32_t rc, outWidth, outHeight;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ResizeCase. Without it a failing row would be shown as raw bytes instead of, say,
// 4550:2550x3300.
void PrintTo(const ResizeCase& c, std::ostream* os) { *os << c.code << ":" << c.width << "x" << c.height; }

class CalcResizeRectTest : public ::testing::TestWithParam<ResizeCase> {};

// Runs once for each row of the table. The return code is asserted first because it decides which
// pair of checks below makes sense.
TEST_P(CalcResizeRectTest, FitsTheBox) {
    const ResizeCase& c = GetParam();
    // Two different marker values, neither of them a result in the table, so an output left
    // unwritten shows up on success and a stray write shows up on failure.
    std::uint32_t w = 0xDEAD, h = 0xBEEF;
    ASSERT_EQ(CalcResizeRect(c.code, c.width, c.height, &w, &h), c.rc);
    if (c.rc == 0) {
        EXPECT_EQ(w, c.outWidth);
        EXPECT_EQ(h, c.outHeight);
    } else {
        EXPECT_EQ(w, 0xDEADu);  // nothing written on failure
        EXPECT_EQ(h, 0xBEEFu);
    }
}

// The bound side takes the box length and the other side is scaled with integer division:
// 2550x3300 under 4550 gives 2550 * 480 / 3300 = 370.9, kept as 370, by 480. In the large rows,
// 100000000 * 480 is far above 32 bits, yet the quotient by 3000000000 must still be 16. The
// refused codes include 4553, which lies between accepted ones, so a plain range check on the code
// would not pass.
INSTANTIATE_TEST_SUITE_P(
    Table, CalcResizeRectTest,
    ::testing::Values(
        // Fits already: the size stays, never enlarged.
        ResizeCase{4550, 640, 480, 0, 640, 480}, ResizeCase{4555, 50, 20, 0, 50, 20},
        // Width-bound: height at box width, truncated.
        ResizeCase{4550, 2550, 3300, 0, 370, 480}, ResizeCase{4550, 3300, 2550, 0, 621, 480},
        ResizeCase{4551, 1000, 700, 0, 800, 560}, ResizeCase{4552, 2048, 1000, 0, 1024, 500},
        ResizeCase{4554, 1601, 1000, 0, 160, 99},
        // Height-bound: width at box height.
        ResizeCase{4555, 1000, 2000, 0, 53, 106}, ResizeCase{4554, 100, 1000, 0, 12, 120},
        // A side truncated to 0 becomes 1.
        ResizeCase{4555, 1, 10000, 0, 1, 106}, ResizeCase{4555, 10000, 1, 0, 106, 1},
        // Products beyond 32 bits do not wrap.
        ResizeCase{4550, 100000000, 3000000000u, 0, 16, 480}, ResizeCase{4552, 4000000000u, 50000000, 0, 1024, 12},
        // Refused codes and sizes.
        ResizeCase{4553, 100, 100, SVM_ERR_ARGUMENT, 0, 0}, ResizeCase{4549, 100, 100, SVM_ERR_ARGUMENT, 0, 0},
        ResizeCase{4556, 100, 100, SVM_ERR_ARGUMENT, 0, 0}, ResizeCase{4550, 0, 100, SVM_ERR_ARGUMENT, 0, 0},
        ResizeCase{4550, 100, 0, SVM_ERR_ARGUMENT, 0, 0}));

// Each output is null in turn while the code and the 10x10 size are acceptable, so the refusal can
// come from the pointer alone.
TEST(CalcResizeRect, NullOutputsAreRefused) {
    std::uint32_t w = 0;
    EXPECT_EQ(CalcResizeRect(4550, 10, 10, nullptr, &w), SVM_ERR_ARGUMENT);
    EXPECT_EQ(CalcResizeRect(4550, 10, 10, &w, nullptr), SVM_ERR_ARGUMENT);
}

// One row for the page description: the property handed in, the expected return code, and the
// fields expected in the PATIMG. Rows with a non-zero rc leave the remaining fields at 0, and
// these are not compared.
struct PatImgCase {
    SM_ImageProperty_Struct property;
    std::uint32_t rc;
    std::int32_t type;
    std::uint32_t bytesPerLine;
    std::int32_t xDpi, yDpi;
};

void PrintTo(const PatImgCase& c, std::ostream* os) {
    const SM_ImageProperty_Struct& p = c.property;
    *os << p.width << "x" << p.height << "x" << p.bitsPerSample << "x" << p.samplesPerPixel << "@" << p.xResolution
        << "x" << p.yResolution;
}

class SetPATIMGParamTest : public ::testing::TestWithParam<PatImgCase> {};

TEST_P(SetPATIMGParamTest, DescribesThePage) {
    const PatImgCase& c = GetParam();
    PATIMG image;
    // Fills every field with a non-zero pattern, so a field the call forgets to set cannot pass as
    // 0. This matters most for the two reserved fields, which are expected to be cleared.
    std::memset(&image, 0xA5, sizeof image);
    // A single byte is enough because only its address is compared. Rows describe pages of
    // thousands of bytes, so SetPATIMGParam must not touch the pixels. The pointer is set after
    // the memset, which would otherwise overwrite it.
    unsigned char pixels = 0;
    image.buffer = &pixels;
    ASSERT_EQ(SetPATIMGParam(&c.property, &image), c.rc);
    if (c.rc != 0) {
        // One field stands for the whole struct here: four bytes of 0xA5 read back as 0xA5A5A5A5
        // as long as the line length has not been written.
        EXPECT_EQ(image.bytesPerLine, 0xA5A5A5A5u) << "nothing written on failure";
        return;
    }
    EXPECT_EQ(image.buffer, &pixels) << "the pixels are not the description's business";
    EXPECT_EQ(image.type, c.type);
    EXPECT_EQ(image.bytesPerLine, c.bytesPerLine);
    EXPECT_EQ(image.width, static_cast<std::int32_t>(c.property.width));
    EXPECT_EQ(image.height, static_cast<std::int32_t>(c.property.height));
    EXPECT_EQ(image.xResolution, c.xDpi);
    EXPECT_EQ(image.yResolution, c.yDpi);
    EXPECT_EQ(image.reserved32, 0u);
    EXPECT_EQ(image.reserved64, 0u);
}

// NaN compares false with every number, so a check written only as "too large" or "too small"
// would let it through to the integer conversion.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Line lengths follow from width and type: 1001 colour pixels take 1001 * 3 = 3003 bytes, and 1001
// black and white pixels take (1001 + 7) / 8 = 126. Width 0x60000000 fits a signed 32-bit field by
// itself, but times 3 it is 0x120000000, which would wrap to 0x20000000, so the line length needs
// its own check.
INSTANTIATE_TEST_SUITE_P(Table, SetPATIMGParamTest,
                         ::testing::Values(
                             // Colour (3 or 4 samples): type 136, 3 bytes a pixel; resolutions truncated.
                             PatImgCase{{1001, 7, 8, 3, 300.9, 299.99}, 0, PATIMG_TYPE_COLOR, 3003, 300, 299},
                             PatImgCase{{10, 7, 8, 4, 200.4, 199.6}, 0, PATIMG_TYPE_COLOR, 30, 200, 199},
                             PatImgCase{{10, 7, 16, 3, 72, 72}, 0, PATIMG_TYPE_COLOR, 30, 72, 72},
                             // Black and white: (w + 7) / 8.
                             PatImgCase{{1001, 3, 1, 1, 600, 600}, 0, PATIMG_TYPE_BW, 126, 600, 600},
                             PatImgCase{{8, 3, 1, 1, 600, 600}, 0, PATIMG_TYPE_BW, 1, 600, 600},
                             // Grey, 16-bit described as 8-bit.
                             PatImgCase{{1001, 3, 8, 1, 150, 150}, 0, PATIMG_TYPE_GRAY, 1001, 150, 150},
                             PatImgCase{{1001, 3, 16, 1, 150, 150}, 0, PATIMG_TYPE_GRAY, 1001, 150, 150},
                             // Other sample counts: the mode error.
                             PatImgCase{{10, 10, 8, 2, 300, 300}, SVM_ERR_MODE, 0, 0, 0, 0},
                             PatImgCase{{10, 10, 8, 0, 300, 300}, SVM_ERR_MODE, 0, 0, 0, 0},
                             // Values the engine's fields cannot hold.
                             PatImgCase{{0x80000000u, 10, 8, 1, 300, 300}, SVM_ERR_ARGUMENT, 0, 0, 0, 0},
                             PatImgCase{{10, 0x80000000u, 8, 1, 300, 300}, SVM_ERR_ARGUMENT, 0, 0, 0, 0},
                             PatImgCase{{0x60000000u, 10, 8, 3, 300, 300}, SVM_ERR_ARGUMENT, 0, 0, 0, 0},
                             PatImgCase{{10, 10, 8, 1, 1e12, 300}, SVM_ERR_ARGUMENT, 0, 0, 0, 0},
                             PatImgCase{{10, 10, 8, 1, 300, kNaN}, SVM_ERR_ARGUMENT, 0, 0, 0, 0}));

// A null pointer is reported with a different constant from the out-of-range values in the table.
// Each argument is null once while the other is valid.
TEST(SetPATIMGParam, NullArgumentsGiveTheEngineImageCode) {
    SM_ImageProperty_Struct property{10, 10, 8, 1, 300, 300};
    PATIMG image{};
    EXPECT_EQ(SetPATIMGParam(nullptr, &image), SVM_ERR_NULL_PATIMG);
    EXPECT_EQ(SetPATIMGParam(&property, nullptr), SVM_ERR_NULL_PATIMG);
}

// One row for the route choice: output format, resize code and the two correction switches go in;
// the route and the temporary file name it leads to come out.
struct RouteCase {
    std::uint32_t output;
    std::int16_t resize;
    std::uint16_t skew, direction;
    RawRoute route;
    const char* tempName;  // slot 7 in folder "/w/", or null
};

void PrintTo(const RouteCase& c, std::ostream* os) {
    *os << c.output << "/" << c.resize << "/" << c.skew << "/" << c.direction;
}

class RawRouteTest : public ::testing::TestWithParam<RouteCase> {};

// Checks two functions in sequence: the route chosen from the job's settings, then the name format
// belonging to that route. Routes without a temporary file must give a null format, and the test
// ends there.
TEST_P(RawRouteTest, ChoosesTheStore) {
    const RouteCase& c = GetParam();
    const RawRoute route = ChooseRawRoute(c.output, c.resize, c.skew, c.direction);
    EXPECT_EQ(route, c.route);
    const char* format = RawRouteTempFormat(route);
    if (c.tempName == nullptr) {
        EXPECT_EQ(format, nullptr);
        return;
    }
    // Has to stop the test on null, since the format is converted to a wide string just below.
    ASSERT_NE(format, nullptr);
    foundation::WString out;
    const foundation::WString folder = foundation::WString::fromUtf8Lossless("/w/");
    const foundation::WString wformat = foundation::WString::fromUtf8Lossless(format);
    // The format takes the folder first and the slot number second. The folder brings its own
    // trailing slash, and slot 7 is padded to three digits, giving /w/Ysq_tmpTF007.TIF.
    ASSERT_EQ(ComWSprintf(&out, 0, &wformat, &folder, 7), 0u);
    EXPECT_EQ(out.toUtf8(), c.tempName);
}

constexpr std::uint16_t On = ids::value::kOn;
constexpr std::uint16_t Off = ids::value::kOff;
constexpr std::int16_t NoResize = static_cast<std::int16_t>(kResizeNone);

// The rows fix the order of the decisions. PDF output is looked at first, so corrections set to On
// change nothing there; next a correction wins over resizing, as with 4550 and On giving InMemory;
// then a resize code gives TempTiff; only then does the output format choose. The TIFF row with 0
// for both switches shows that 0 counts as no correction, just as Off does.
INSTANTIATE_TEST_SUITE_P(Table, RawRouteTest,
                         ::testing::Values(
                             // PDF outputs: the resize code alone decides, corrections do not.
                             RouteCase{kFormatSinglePdf, 4550, Off, Off, RawRoute::TempTiff, "/w/Ysq_tmpTF007.TIF"},
                             RouteCase{kFormatMultiPdf, NoResize, On, On, RawRoute::InMemory, nullptr},
                             RouteCase{kFormatSinglePdf, NoResize, Off, Off, RawRoute::InMemory, nullptr},
                             // A correction keeps the page in memory whatever the resize code.
                             RouteCase{kFormatJpegExif, 4550, On, Off, RawRoute::InMemory, nullptr},
                             RouteCase{kFormatTiff, NoResize, Off, On, RawRoute::InMemory, nullptr},
                             // Resizing goes through a temporary TIFF.
                             RouteCase{kFormatJpegExif, 4555, Off, Off, RawRoute::TempTiff, "/w/Ysq_tmpTF007.TIF"},
                             RouteCase{kFormatLargeTiff, 4551, Off, Off, RawRoute::TempTiff, "/w/Ysq_tmpTF007.TIF"},
                             // JPEG with Exif: a temporary JPEG that gets the block later.
                             RouteCase{kFormatJpegExif, NoResize, Off, Off, RawRoute::TempJpeg, "/w/Ysq_tmpEX007.JPG"},
                             // Straight to the output.
                             RouteCase{kFormatLargeTiff, NoResize, Off, Off, RawRoute::LargeTiff, nullptr},
                             RouteCase{kFormatJpeg, NoResize, Off, Off, RawRoute::ImageWriter, nullptr},
                             RouteCase{kFormatTiff, NoResize, 0, 0, RawRoute::ImageWriter, nullptr},
                             RouteCase{kFormatPng, NoResize, Off, Off, RawRoute::ImageWriter, nullptr}));

// One row for the mode lookup: the input and output format codes, and the mode expected once they
// are combined.
struct ModeCase {
    std::uint32_t input, output;
    XformMode mode;
};

void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.input << "->" << c.output; }

class ModeOfXformTypeTest : public ::testing::TestWithParam<ModeCase> {};

// The pair is packed by MakeXformType and taken apart again by ModeOfXformType, so the two must
// agree on the layout of the combined value.
TEST_P(ModeOfXformTypeTest, Dispatches) {
    const ModeCase& c = GetParam();
    EXPECT_EQ(ModeOfXformType(MakeXformType(c.input, c.output)), c.mode);
}

// Input 4333 selects the raw modes and the other inputs the image modes, while the output picks
// image file, single PDF (4325) or multi-page PDF (4326). An input of 0 still maps to
// ImageToImageFile, so this lookup does not vouch for the input format. Outputs outside the
// handled set give None, including 4333, which is accepted as an input only.
INSTANTIATE_TEST_SUITE_P(
    Table, ModeOfXformTypeTest,
    ::testing::Values(ModeCase{4333, 4320, XformMode::RawToImageFile}, ModeCase{4333, 4330, XformMode::RawToImageFile},
                      ModeCase{4333, 4327, XformMode::RawToImageFile}, ModeCase{4333, 4325, XformMode::RawToSinglePDF},
                      ModeCase{4333, 4326, XformMode::RawToMultiPDF}, ModeCase{4322, 4321, XformMode::ImageToImageFile},
                      ModeCase{4330, 4322, XformMode::ImageToImageFile}, ModeCase{0, 4323, XformMode::ImageToImageFile},
                      ModeCase{4320, 4325, XformMode::ImageToSinglePDF},
                      ModeCase{4320, 4326, XformMode::ImageToMultiPDF}, ModeCase{4333, 4331, XformMode::None},
                      ModeCase{4333, 4329, XformMode::None}, ModeCase{4322, 4333, XformMode::None},
                      ModeCase{0xA, 0xCA00, XformMode::None}));

}  // namespace
