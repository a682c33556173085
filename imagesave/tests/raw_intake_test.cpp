// Raw line intake through SM_XferRawData: the layout each destination stores
// for each depth, the caller's buffer changed only where the conversion is done
// in place, strides, ranges and the lines a page must get; the line routines on
// their own; and read-back of saved files as raw lines.
#include "raw_intake.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "imagefixtures/fixtures.h"
#include "imagefixtures/tools.h"
#include "orb_ids.h"
#include "support/controller_fixture.h"

using namespace quenby;
using namespace quenbytest;
namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

namespace {

// What a writer was handed: the lines of every block, back to back.
struct Handed {
    std::mutex mutex;
    Bytes bytes;
    // One entry for each block handed over, so a test can see whether the lines came packed.
    std::vector<std::uint64_t> strides;
    int prepared = 0;
};

// Accepts everything and writes nothing, so what a test finds in the record is the outcome of the
// intake's conversion alone. The line number and the size it is given are not looked at.
class CapturingWriter final : public RawPageWriter {
  public:
    explicit CapturingWriter(std::shared_ptr<Handed> handed) : handed_(std::move(handed)) {}
    std::uint32_t Initialize() override { return 0; }
    std::uint32_t SetTempFolderPath(const ICMSTR_CLASS*) override { return 0; }
    std::uint32_t PrepareRawDataXform(const ISM_XFORM_INFO*, const ISM_IMAGE_INFO*) override {
        std::lock_guard lock(handed_->mutex);
        ++handed_->prepared;
        return 0;
    }
    std::uint32_t ExecXferRawData(std::uint32_t, std::uint32_t count, std::uint64_t stride, std::uint64_t,
                                  std::uint8_t* data) override {
        std::lock_guard lock(handed_->mutex);
        // Copies the full stride of each line, padding included. A line passed on unpacked would
        // therefore show up as extra bytes in the comparison.
        handed_->bytes.insert(handed_->bytes.end(), data, data + count * stride);
        handed_->strides.push_back(stride);
        return 0;
    }
    std::uint32_t FinishRawDataXform() override { return 0; }
    std::uint32_t StopXferRawData() override { return 0; }
    std::uint32_t Terminate() override { return 0; }

  private:
    // Shared with the fixture, because the writer itself is moved into the core and the test could
    // not reach it there.
    std::shared_ptr<Handed> handed_;
};

// How the stored lines are made from the raw ones.
enum class Kind {
    Same,          // unchanged
    Grey8From1,    // 1 bit to 0 / 255
    Rgb24From1,    // 1 bit to 0 / 255 in three samples
    Inverted,      // 1 bit, every bit inverted
    Rgb24From8,    // grey repeated three times
    HighBytes,     // 16-bit samples to their high bytes
    Rgb24From16,   // the high byte repeated three times
    Bgr24,         // first and third sample exchanged
    HighBytesBgr,  // 48 bits to the high bytes of the third, second and first sample
};

// Not a multiple of 8, so a 1-bit line ends inside a byte. Packed lines are 2 bytes at 1 bit, 13
// at 8, 26 at 16, 39 at 24 and 78 at 48 bits.
constexpr std::uint32_t kWidth = 13;
constexpr std::uint32_t kHeight = 3;

// At 1 bit the length is rounded up to whole bytes: (13 + 7) / 8 = 2. The other depths fill their
// bytes exactly.
std::uint64_t PackedBytes(std::uint32_t bpp) { return bpp == 1 ? (kWidth + 7) / 8 : std::uint64_t{kWidth} * bpp / 8; }

// Raw lines whose every byte differs from its neighbours (16-bit samples have
// distinct high and low bytes).
Bytes RawLines(std::uint32_t bpp, std::uint64_t stride) {
    // Padding keeps the value 0xEE, so padding stored by mistake would spoil the comparison.
    Bytes lines(stride * kHeight, 0xEE);
    for (std::uint32_t y = 0; y < kHeight; ++y) {
        // Some cases use a stride shorter than the line. The limit keeps each line within its own
        // stride and the last one within the buffer.
        for (std::uint64_t i = 0; i < std::min(PackedBytes(bpp), stride); ++i) {
            lines[y * stride + i] = static_cast<std::uint8_t>(i * 37 + y * 101 + 5);
        }
    }
    return lines;
}

// The stored form of one packed raw line, worked out pixel by pixel.
Bytes Expected(Kind kind, std::uint32_t bpp, const std::uint8_t* line) {
    Bytes out;
    // The leftmost pixel is the highest bit. The first line starts with 5 and 42, binary 00000101
    // and 00101010, so pixels 5, 7, 10 and 12 are set and the rest are not.
    auto bit = [&](std::uint32_t x) { return (line[x / 8] >> (7 - x % 8)) & 1; };
    switch (kind) {
        case Kind::Same:
            out.assign(line, line + PackedBytes(bpp));
            break;
        case Kind::Inverted:
            // Inverts whole bytes, so the 3 spare bits at the end of the line are inverted along
            // with the pixels: 5 and 42 become 250 and 213.
            for (std::uint64_t i = 0; i < PackedBytes(bpp); ++i) out.push_back(static_cast<std::uint8_t>(~line[i]));
            break;
        case Kind::Grey8From1:
            for (std::uint32_t x = 0; x < kWidth; ++x) out.push_back(bit(x) ? 255 : 0);
            break;
        case Kind::Rgb24From1:
            for (std::uint32_t x = 0; x < kWidth; ++x) out.insert(out.end(), 3, bit(x) ? 255 : 0);
            break;
        case Kind::Rgb24From8:
            for (std::uint32_t x = 0; x < kWidth; ++x) out.insert(out.end(), 3, line[x]);
            break;
        case Kind::HighBytes:
            // Starts at 1 because the high byte of a sample comes second: from 5, 42 the 42 is
            // kept. 26 bytes become 13.
            for (std::uint64_t i = 1; i < PackedBytes(bpp); i += 2) out.push_back(line[i]);
            break;
        case Kind::Rgb24From16:
            // Byte 2x + 1 is the high byte of pixel x, stored three times, so 26 bytes become 39.
            for (std::uint32_t x = 0; x < kWidth; ++x) out.insert(out.end(), 3, line[2 * x + 1]);
            break;
        case Kind::Bgr24:
            for (std::uint32_t x = 0; x < kWidth; ++x) {
                // 5, 42, 79 becomes 79, 42, 5. The length stays the same, which is what allows the
                // intake to do this in the caller's buffer.
                out.insert(out.end(), {line[3 * x + 2], line[3 * x + 1], line[3 * x]});
            }
            break;
        case Kind::HighBytesBgr:
            for (std::uint32_t x = 0; x < kWidth; ++x) {
                // High bytes only, last sample first: 5, 42, 79, 116, 153, 190 becomes 190, 116,
                // 42.
                out.insert(out.end(), {line[6 * x + 5], line[6 * x + 3], line[6 * x + 1]});
            }
            break;
    }
    return out;
}

struct Target {
    const char* name;
    std::uint32_t output;
    std::int16_t resize;
    std::uint16_t skew;
    bool memory;  // kept in the slot's page; else handed to a writer
    bool large;   // the large-TIFF writer
};

const Target k4320{"4320", kFormatJpeg, kResizeNone, ids::value::kOff, false, false};
const Target k4321{"4321", kFormatJpegExif, kResizeNone, ids::value::kOff, false, false};
const Target k4322{"4322", kFormatTiff, kResizeNone, ids::value::kOff, false, false};
// A JPEG job with a resize is expected to store its lines as the TIFF targets do. A 1-bit line
// therefore stays at 1 bit, while the JPEG target without a resize gets 8-bit grey.
const Target k4322Resized{"4322 (resized JPEG)", kFormatJpeg, 4550, ids::value::kOff, false, false};
const Target k4323{"4323", kFormatPng, kResizeNone, ids::value::kOff, false, false};
const Target k4325{"4325", kFormatSinglePdf, kResizeNone, ids::value::kOff, true, false};
// The output is a TIFF file, but with the correction on the page is kept in memory first, so its
// lines take the same layout as those of a PDF page.
const Target k4329{"4329 (corrected)", kFormatTiff, kResizeNone, ids::value::kOn, true, false};
const Target k4330{"4330", kFormatLargeTiff, kResizeNone, ids::value::kOff, false, true};

struct LayoutCase {
    std::uint32_t bits, samples;
    Target target;
    Kind kind;
};

std::vector<LayoutCase> LayoutCases() {
    struct Depth {
        std::uint32_t bits, samples;
        Kind k4320, k4321, k4322, k4323, k4325, k4329, k4330;
    };
    // One row for each depth, one column for each target. The TIFF, PNG and large-TIFF columns
    // take every depth unchanged. The two JPEG columns bring it down to 8 bits a sample, and the
    // two memory columns also turn colour to blue first and invert 1-bit lines.
    const Depth depths[] = {
        {1, 1, Kind::Grey8From1, Kind::Rgb24From1, Kind::Same, Kind::Same, Kind::Inverted, Kind::Inverted, Kind::Same},
        {8, 1, Kind::Same, Kind::Rgb24From8, Kind::Same, Kind::Same, Kind::Same, Kind::Same, Kind::Same},
        {16, 1, Kind::HighBytes, Kind::Rgb24From16, Kind::Same, Kind::Same, Kind::HighBytes, Kind::HighBytes,
         Kind::Same},
        {8, 3, Kind::Same, Kind::Same, Kind::Same, Kind::Same, Kind::Bgr24, Kind::Bgr24, Kind::Same},
        {16, 3, Kind::HighBytes, Kind::HighBytes, Kind::Same, Kind::Same, Kind::HighBytesBgr, Kind::HighBytesBgr,
         Kind::Same},
    };
    std::vector<LayoutCase> cases;
    for (const Depth& d : depths) {
        cases.push_back({d.bits, d.samples, k4320, d.k4320});
        cases.push_back({d.bits, d.samples, k4321, d.k4321});
        cases.push_back({d.bits, d.samples, k4322, d.k4322});
        // Uses the column of k4322, not one of its own. Together with it the five depths give 5 *
        // 8 = 40 cases.
        cases.push_back({d.bits, d.samples, k4322Resized, d.k4322});
        cases.push_back({d.bits, d.samples, k4323, d.k4323});
        cases.push_back({d.bits, d.samples, k4325, d.k4325});
        cases.push_back({d.bits, d.samples, k4329, d.k4329});
        cases.push_back({d.bits, d.samples, k4330, d.k4330});
    }
    return cases;
}

class IntakeTest : public ControllerTest {
  protected:
    void SetUp() override {
        ControllerTest::SetUp();
        // Put in place after the base class has set up and before a page is created. The first
        // writer takes the lines of ordinary image files, the second those of the large TIFF.
        core().SetRawWritersForTest(std::make_unique<CapturingWriter>(image_),
                                    std::make_unique<CapturingWriter>(large_));
    }

    // Keeps a raw job for the target and creates one page of the depth.
    void CreatePage(const Target& t, std::uint32_t bits, std::uint32_t samples, std::uint32_t height = kHeight) {
        // The job has to be set before the page is created, since the page belongs to it and its
        // settings decide where the lines go.
        SetJob(kFormatRawLines, t.output, t.resize, t.skew);
        Image page = MakePage("", (temp_ / "out").string(),
                              SM_ImageProperty_Struct{kWidth, height, bits, samples, 300.0, 300.0});
        ASSERT_EQ(SM_CreateImageInstance(page.get()), 1u) << std::hex << KeptError();
    }

    // What was stored of the page: the page in memory, or what a writer got.
    Bytes Stored(const Target& t, std::uint64_t bytes) {
        if (t.memory) {
            const PATIMG* page = core().RefPatImg(0);
            if (page == nullptr || page->buffer == nullptr) return {};
            // The whole page can be larger than what a test asks for, so the smaller of the two is
            // copied. The lines are compared as one run, so they must lie in the page without
            // gaps.
            const std::uint64_t size = std::uint64_t{page->bytesPerLine} * static_cast<std::uint64_t>(page->height);
            return Bytes(page->buffer, page->buffer + std::min(bytes, size));
        }
        Handed& h = t.large ? *large_ : *image_;
        std::lock_guard lock(h.mutex);
        return h.bytes;
    }

    bool NothingStored(const Target& t) {
        // 13 * 6 * 3 bytes cover the page at 48 bits, the widest depth here.
        const Bytes stored = Stored(t, std::uint64_t{kWidth} * 6 * kHeight);
        // A page in memory may already be allocated, so one full of zeros counts as nothing
        // stored. An empty result passes as well, as it does when a writer got no block.
        return std::all_of(stored.begin(), stored.end(), [](std::uint8_t b) { return b == 0; });
    }

    // One record for each writer, so lines sent to the wrong one are found lacking in the one that
    // is checked.
    std::shared_ptr<Handed> image_ = std::make_shared<Handed>();
    std::shared_ptr<Handed> large_ = std::make_shared<Handed>();
};

class LayoutTest : public IntakeTest, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(LayoutTest, LinesAreStoredInTheirDestinationsLayout) {
    const LayoutCase& c = GetParam();
    const std::uint32_t bpp = c.bits * c.samples;
    CreatePage(c.target, c.bits, c.samples);
    const std::uint64_t packed = PackedBytes(bpp);
    Bytes lines = RawLines(bpp, packed);
    // Kept because the call may change the lines; both the expected result and the check of the
    // caller's buffer start from these bytes.
    const Bytes original = lines;
    ASSERT_EQ(SM_XferRawData(0, kHeight, packed, lines.size(), lines.data()), 1u) << std::hex << KeptError();

    Bytes expected;
    for (std::uint32_t y = 0; y < kHeight; ++y) {
        const Bytes line = Expected(c.kind, bpp, original.data() + y * packed);
        expected.insert(expected.end(), line.begin(), line.end());
    }
    EXPECT_EQ(Stored(c.target, expected.size()), expected);
    // Conversions that keep the line's length run in the caller's buffer.
    const bool inPlace = c.kind == Kind::Inverted || c.kind == Kind::Bgr24;
    EXPECT_EQ(lines, inPlace ? expected : original) << (inPlace ? "changed in place" : "left alone");
    if (!c.target.memory) {
        for (std::uint64_t stride : (c.target.large ? large_ : image_)->strides) {
            EXPECT_EQ(stride, expected.size() / kHeight) << "writers get packed stored lines";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Table, LayoutTest, ::testing::ValuesIn(LayoutCases()),
                         [](const ::testing::TestParamInfo<LayoutCase>& i) {
                             std::string name =
                                 std::to_string(i.param.bits * i.param.samples) + "bit_" + i.param.target.name;
                             for (char& ch : name) {
                                 // gtest allows only letters, digits and underscores in these
                                 // names, so "4322 (resized JPEG)" ends as 4322__resized_JPEG_.
                                 // The bit count in front keeps the names of one target apart. The
                                 // cast is needed because isalnum is undefined for negative
                                 // values.
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             }
                             return name;
                         });

TEST_F(IntakeTest, StridesMustHoldTheLineAndOnlyTheLineIsRead) {
    struct Case {
        const char* name;
        std::uint32_t bits, samples;
        Target target;
        std::int64_t extra;  // stride minus the packed line
        Kind kind;
        std::uint32_t code;
    };
    // The colour stride is 39 + 5 = 44 bytes. The grey one is 13 + 26 = 39, just the length of the
    // stored colour line. The short ones fall below the packed line: 38 for 39, 1 for 2 and 72 for
    // 78.
    const Case cases[] = {
        {"padded colour for a PDF", 8, 3, k4325, 5, Kind::Bgr24, 0},
        {"padded 1 bit for a PDF", 1, 1, k4325, 3, Kind::Inverted, 0},
        {"padded grey for TIFF", 8, 1, k4322, 1, Kind::Same, 0},
        // A stride equal to the stored line by chance is no reason to work in place.
        {"grey with the colour line's stride", 8, 1, k4321, 2 * kWidth, Kind::Rgb24From8, 0},
        {"short colour", 8, 3, k4325, -1, Kind::Same, SVM_ERR_ARGUMENT},
        {"short 1 bit", 1, 1, k4322, -1, Kind::Same, SVM_ERR_ARGUMENT},
        {"short 48 bits", 16, 3, k4320, -6, Kind::Same, SVM_ERR_ARGUMENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(SM_InitializeSaveModule(), 1u);
        // No case in this table uses the large-TIFF target, so clearing the one record is enough.
        image_->bytes.clear();
        const std::uint32_t bpp = c.bits * c.samples;
        CreatePage(c.target, c.bits, c.samples);
        const std::uint64_t packed = PackedBytes(bpp);
        // A negative extra wraps in the unsigned sum and still gives the right stride: 78 and -6
        // make 72.
        const std::uint64_t stride = packed + c.extra;
        // The lines lie at the end of a buffer: reading past the last one is caught by ASan.
        Bytes lines = RawLines(bpp, stride);
        // The last line has no padding after it: with a stride of 44 the buffer is 2 * 44 + 39 =
        // 127 bytes, not 132. The intake must accept that size and not ask for a full stride after
        // the last line.
        lines.resize(stride * (kHeight - 1) + (c.extra < 0 ? stride : packed));
        const Bytes original = lines;
        const unsigned int rc = SM_XferRawData(0, kHeight, stride, lines.size(), lines.data());
        if (c.code != 0) {
            EXPECT_EQ(rc, 0u);
            EXPECT_EQ(KeptError(), c.code);
            EXPECT_TRUE(NothingStored(c.target));
            continue;
        }
        ASSERT_EQ(rc, 1u) << std::hex << KeptError();
        Bytes expected;
        for (std::uint32_t y = 0; y < kHeight; ++y) {
            const Bytes line = Expected(c.kind, bpp, original.data() + y * stride);
            expected.insert(expected.end(), line.begin(), line.end());
        }
        EXPECT_EQ(Stored(c.target, expected.size()), expected);
        // Inversion and sample exchange also leave the buffer alone here; they run in place only
        // when the lines come packed.
        EXPECT_EQ(lines, original) << "the caller's buffer is not touched";
    }
}

TEST_F(IntakeTest, DepthsWithoutALayoutAreRefused) {
    // 32 bits: four samples of 8 bits, kept in memory for a PDF.
    CreatePage(k4325, 8, 4);
    Bytes lines(kWidth * 4 * kHeight);
    EXPECT_EQ(SM_XferRawData(0, kHeight, kWidth * 4, lines.size(), lines.data()), 0u);
    EXPECT_EQ(KeptError(), SVM_ERR_MODE);
}

TEST_F(IntakeTest, LinesBeyondTheHeightStoreNothing) {
    for (const Target& t : {k4325, k4322, k4330}) {
        SCOPED_TRACE(t.name);
        ASSERT_EQ(SM_InitializeSaveModule(), 1u);
        image_->bytes.clear();
        large_->bytes.clear();
        CreatePage(t, 8, 1, 1000);
        Bytes lines(kWidth * 20, 0x5A);
        // 990 + 20 = 1010 passes the height of 1000. The first ten lines would still fit, but the
        // block is refused as a whole and not cut to size.
        EXPECT_EQ(SM_XferRawData(990, 20, kWidth, lines.size(), lines.data()), 0u);
        EXPECT_EQ(KeptError(), SVM_ERR_RANGE);
        const Bytes stored = Stored(t, std::uint64_t{kWidth} * 1000);
        EXPECT_EQ(std::count(stored.begin(), stored.end(), 0x5A), 0) << "not one line copied";
    }
}

// The line routines on their own: each stays within the bytes it is given.
TEST(LineRoutines, RefuseLinesThatDoNotFit) {
    std::uint8_t source[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    std::uint8_t destination[12] = {};
    struct Case {
        const char* name;
        std::uint32_t rc;
    };
    // The routines run while this table is being built, so every call is over before the first
    // code is checked.
    const Case cases[] = {
        {"1 bit to colour, 4 pixels into 11 bytes", SortOneLine1(source, 1, 4, destination, 11, 0, 1, 0, 0)},
        {"1 bit to grey, 9 pixels from one byte", SortOneLine1(source, 1, 9, destination, 12, 0, 0, 1, 0)},
        {"1 bit inverted, 12 bytes into 11", SortOneLine1(source, 12, 96, destination, 11, 0, 0, 0, 1)},
        {"8 bits to colour, 5 pixels into 14 bytes", SortOneLine8(source, 5, destination, 14, 1)},
        {"16 bits to colour, 6 samples into 17 bytes", SortOneLine16(source, 12, destination, 17, 1, 1)},
        {"24 bits swapped, 12 bytes into 11", SortOneLine24(source, 12, destination, 11, 0, 1)},
        {"48 bits to 24, 2 pixels into 5 bytes", SortOneLine48(source, 12, destination, 5, 1, 0)},
        {"null source", SortOneLine8(nullptr, 1, destination, 12, 0)},
        {"null destination", SortOneLine24(source, 3, nullptr, 12, 0, 0)},
        {"alignment without a destination", AlignmentData(source, 4, 1, 8, 4, nullptr, 4, 0, 0, 0, 0, 0, 0)},
        {"alignment with a short stride", AlignmentData(source, 4, 1, 24, 11, destination, 12, 0, 0, 0, 1, 0, 0)},
        {"alignment into a short line", AlignmentData(source, 4, 1, 8, 4, destination, 11, 0, 1, 0, 0, 0, 0)},
        {"in place, but the line grows", AlignmentData(source, 4, 1, 8, 12, source, 12, 1, 1, 0, 0, 0, 0)},
    };
    // Each length is short by the least amount or nearly so: 4 pixels in colour need 12 bytes and
    // get 11, 9 pixels at 1 bit need 2 source bytes, 5 pixels need 15 and get 14, 6 samples need
    // 18 and get 17. In the last row source and destination are the same buffer, and 4 grey bytes
    // growing to 12 would overwrite pixels not yet read.
    for (const Case& c : cases) EXPECT_EQ(c.rc, SVM_ERR_ARGUMENT) << c.name;
    // The destination starts as zeros and the source holds none, so a single copied byte would
    // show.
    for (std::uint8_t b : destination) EXPECT_EQ(b, 0) << "nothing written";

    // 48 bits swapped alone exchange the first and third sample, whole.
    std::uint8_t pixel[6] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
    std::uint8_t swapped[6] = {};
    ASSERT_EQ(SortOneLine48(pixel, 6, swapped, 6, 0, 1), 0u);
    EXPECT_EQ(Bytes(swapped, swapped + 6), (Bytes{0x55, 0x66, 0x33, 0x44, 0x11, 0x22}));
}

}  // namespace
