// Raw jobs through SM_* on the worker thread: lines saved as TIFF and large
// TIFF read back unchanged, lines read from a file saved and read again
// unchanged, the straight TIFF route that only counts, read-back of a TIFF
// written by libtiff as R, G, B,
// lines that do not make a whole page, a raw page with correction, and the
// temporary folder after a failed job.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "imagefixtures/fixtures.h"
#include "imagefixtures/tools.h"
#include "orb_ids.h"
#include "support/file_job_fixture.h"
#include "support/image_checks.h"

using namespace quenby;
using namespace quenbytest;
namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<std::uint8_t>;

class RawJobTest : public FileJobTest {
  protected:
    // Keeps a raw job and starts it.
    void StartRaw(std::uint32_t output, std::int16_t resize = kResizeNone, std::uint16_t skew = ids::value::kOff) {
        SetFileJob(kFormatRawLines, output, resize, skew);
        ASSERT_EQ(SM_StartXform(), 1u);
    }
    // Creates a page of the lines' geometry; false when refused.
    static bool Create(const imagefixtures::Pixels& lines, const fs::path& out) {
        Image page = MakePage("", out.string(),
                              SM_ImageProperty_Struct{lines.width, lines.height, lines.bits, lines.samples, 300, 300});
        return SM_CreateImageInstance(page.get()) == 1;
    }
    // Hands lines [first, first + count) of the page to the module; its result.
    static unsigned int Feed(imagefixtures::Pixels lines, std::uint32_t first, std::uint32_t count) {
        const std::uint64_t row = lines.RowBytes();
        return SM_XferRawData(first, count, row, row * count, lines.Row(first));
    }
    static unsigned int Release() {
        Options options = MakeOptions();
        return SM_ReleaseImageInstance(options.get());
    }
    // Reads a saved file back as raw lines through SM_*, in pieces of `piece` bytes.
    Bytes ReadBack(std::uint32_t format, const fs::path& file, SM_ImageProperty_Struct* geometry,
                   std::uint32_t piece = 1000) {
        EXPECT_EQ(SM_InitializeSaveModule(), 1u);
        Xform job = MakeXform(format, kFormatRawLines);
        EXPECT_EQ(SM_SetXformInformation(job.get()), 1u);
        Image page = MakePage(file.string(), "");
        std::uint8_t result = 0;
        EXPECT_EQ(SM_GetRawDataImageInfo(page.get(), 0, &result), 1u) << std::hex << KeptError();
        *geometry = *page->RefImageProperty();
        Bytes read, buffer(piece);
        std::int8_t last = 0;
        while (last == 0) {
            std::uint32_t delivered = 0;
            if (SM_GetRawData(buffer.data(), piece, &delivered, &last) != 1) {
                ADD_FAILURE() << std::hex << KeptError();
                break;
            }
            read.insert(read.end(), buffer.begin(), buffer.begin() + delivered);
        }
        EXPECT_EQ(SM_StopGetRawData(), 1u);
        return read;
    }
    // Every format and depth the two TIFF writers keep.
    struct TiffDepth {
        std::uint32_t format, bits, samples;
        std::string Name() const { return std::to_string(format) + ": " + std::to_string(bits * samples) + " bits"; }
    };
    static std::vector<TiffDepth> TiffDepths() {
        std::vector<TiffDepth> depths;
        for (std::uint32_t format : {std::uint32_t{kFormatTiff}, kFormatLargeTiff}) {
            for (const auto& [bits, samples] : {std::pair{1u, 1u}, {8u, 1u}, {16u, 1u}, {8u, 3u}, {16u, 3u}}) {
                // The large TIFF holds 8 and 16 bits.
                if (format != kFormatLargeTiff || bits != 1) depths.push_back({format, bits, samples});
            }
        }
        return depths;
    }
};

// Lines saved by a raw job and read back give the same lines, for every depth
// the two TIFF writers keep (16-bit samples low byte first both ways).
TEST_F(RawJobTest, SavedLinesReadBackUnchanged) {
    for (const TiffDepth& d : TiffDepths()) {
        SCOPED_TRACE(d.Name());
        ASSERT_EQ(SM_InitializeSaveModule(), 1u);
        const imagefixtures::Pixels lines = imagefixtures::Pattern(37, 23, d.bits, d.samples);
        const fs::path file = out_ / "stitched.tif";
        fs::remove(file);
        StartRaw(d.format);
        ASSERT_TRUE(Create(lines, file)) << std::hex << KeptError();
        ASSERT_EQ(Feed(lines, 0, 10), 1u) << std::hex << KeptError();
        ASSERT_EQ(Feed(lines, 10, 13), 1u) << std::hex << KeptError();
        ASSERT_EQ(Release(), 1u) << std::hex << KeptError();
        ASSERT_EQ(EndAndWait(), 0u);
        EXPECT_EQ(imagefixtures::RunTool("tiffinfo " + imagefixtures::Quote(file) + " >/dev/null").status, 0);

        SM_ImageProperty_Struct geometry{};
        // Pieces of two lines and a bit: readers of whole lines fill two.
        const auto piece = static_cast<std::uint32_t>(2 * lines.RowBytes() + 5);
        EXPECT_EQ(ReadBack(d.format, file, &geometry, piece), lines.data);
        EXPECT_EQ(geometry.width, 37u);
        EXPECT_EQ(geometry.height, 23u);
        EXPECT_EQ(geometry.bitsPerSample, d.bits);
        EXPECT_EQ(geometry.samplesPerPixel, d.samples);
        EXPECT_TRUE(imagefixtures::ListFolder(work_).empty());
    }
}

// Lines read back from a file, saved again by a raw job and read back once
// more are the lines first read, at every depth and through either TIFF.
TEST_F(RawJobTest, ReadWriteReadGivesTheSameLines) {
    for (const TiffDepth& d : TiffDepths()) {
        SCOPED_TRACE(d.Name());
        imagefixtures::TiffImage tiff;
        tiff.pixels = imagefixtures::Pattern(29, 17, d.bits, d.samples);
        const fs::path first = in_ / "first.tif";
        ASSERT_TRUE(imagefixtures::WriteTiff(first, tiff));
        SM_ImageProperty_Struct geometry{};
        const Bytes read = ReadBack(d.format, first, &geometry);
        ASSERT_EQ(read.size(), tiff.pixels.data.size());

        // The lines as read, in the geometry read, saved by a raw job.
        imagefixtures::Pixels lines = tiff.pixels;
        lines.width = geometry.width;
        lines.height = geometry.height;
        lines.bits = geometry.bitsPerSample;
        lines.samples = geometry.samplesPerPixel;
        lines.data = read;
        const fs::path again = out_ / "again.tif";
        fs::remove(again);
        ASSERT_EQ(SM_InitializeSaveModule(), 1u);
        StartRaw(d.format);
        ASSERT_TRUE(Create(lines, again)) << std::hex << KeptError();
        ASSERT_EQ(Feed(lines, 0, lines.height), 1u) << std::hex << KeptError();
        ASSERT_EQ(Release(), 1u) << std::hex << KeptError();
        ASSERT_EQ(EndAndWait(), 0u);

        SM_ImageProperty_Struct second{};
        EXPECT_EQ(ReadBack(d.format, again, &second), read);
        EXPECT_EQ(second.width, geometry.width);
        EXPECT_EQ(second.height, geometry.height);
        EXPECT_EQ(second.bitsPerSample, geometry.bitsPerSample);
        EXPECT_EQ(second.samplesPerPixel, geometry.samplesPerPixel);
    }
}

// Without correction or resizing a raw TIFF page is whole when it is
// released: the worker only counts it, touching neither the file nor the
// engine.
TEST_F(RawJobTest, StraightTiffRouteOnlyCounts) {
    const imagefixtures::Pixels lines = imagefixtures::Pattern(40, 30, 8, 3);
    Gate released;
    core().SetWorkerBodyForTest(XformMode::RawToImageFile, [&](SaveModuleCore& module) {
        released.Wait();
        return module.XformThreadRawToImage();
    });
    StartRaw(kFormatTiff);
    const std::vector<fs::path> files = {out_ / "a.tif", out_ / "b.tif"};
    for (const fs::path& file : files) {
        ASSERT_TRUE(Create(lines, file)) << std::hex << KeptError();
        ASSERT_EQ(Feed(lines, 0, 30), 1u) << std::hex << KeptError();
        ASSERT_EQ(Release(), 1u) << std::hex << KeptError();
    }
    // Whole before the worker has run.
    struct Identity {
        std::string bytes;
        ino_t inode;
        timespec modified;
    };
    std::vector<Identity> before;
    for (const fs::path& file : files) {
        EXPECT_EQ(imagefixtures::RunTool("tiffinfo " + imagefixtures::Quote(file) + " >/dev/null").status, 0);
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        const std::vector<std::uint8_t> bytes = imagefixtures::ReadBytes(file);
        before.push_back({std::string(bytes.begin(), bytes.end()), st.st_ino, st.st_mtim});
    }
    engine_.Clear();
    released.Open();
    ASSERT_EQ(EndAndWait(), 0u) << std::hex << KeptError();
    SM_ProgressInfo_struct info{};
    ASSERT_EQ(SM_GetProgressInfo(&info), 1u);
    EXPECT_EQ(info.finishedImgCount, 2u);
    for (std::size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(files[i].string());
        struct stat st {};
        ASSERT_EQ(::stat(files[i].c_str(), &st), 0);
        const std::vector<std::uint8_t> bytes = imagefixtures::ReadBytes(files[i]);
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), before[i].bytes);
        EXPECT_EQ(st.st_ino, before[i].inode);
        EXPECT_EQ(st.st_mtim.tv_sec, before[i].modified.tv_sec);
        EXPECT_EQ(st.st_mtim.tv_nsec, before[i].modified.tv_nsec);
    }
    EXPECT_EQ(engine_.Names(), std::vector<std::string>{});
    EXPECT_TRUE(imagefixtures::ListFolder(work_).empty());
    core().SetWorkerBodyForTest(XformMode::RawToImageFile, {});
}

// A colour TIFF written by libtiff reads back as R, G, B whichever reader
// the job names.
TEST_F(RawJobTest, ReadBackIsRedGreenBlue) {
    for (std::uint32_t bits : {8u, 16u}) {
        imagefixtures::TiffImage tiff;
        tiff.pixels = imagefixtures::Pattern(19, 7, bits, 3);
        const fs::path file = in_ / "colour.tif";
        ASSERT_TRUE(imagefixtures::WriteTiff(file, tiff));
        for (std::uint32_t format : {std::uint32_t{kFormatTiff}, kFormatLargeTiff}) {
            SCOPED_TRACE(std::to_string(format) + ": " + std::to_string(bits) + " bits a sample");
            SM_ImageProperty_Struct geometry{};
            EXPECT_EQ(ReadBack(format, file, &geometry), tiff.pixels.data);
        }
    }
}

// Lines that do not make a whole page are refused as out of range and leave
// no file: out of order or surplus at once (the caller then releases or stops
// the page, or initialises the module), missing at the release.
TEST_F(RawJobTest, LinesThatDoNotMakeAPageLeaveNoFile) {
    const imagefixtures::Pixels lines = imagefixtures::Pattern(30, 20, 8, 1);
    struct Case {
        const char* name;
        std::uint32_t output;
        std::vector<std::pair<std::uint32_t, std::uint32_t>> blocks;  // first, count
        bool failsAtRelease;
        std::function<void()> abandon = [] { Release(); };
    };
    const std::vector<Case> cases = {
        {"TIFF, out of order", kFormatTiff, {{10, 10}, {0, 10}}, false},
        {"TIFF, missing", kFormatTiff, {{0, 10}, {11, 9}}, false},
        {"TIFF, short", kFormatTiff, {{0, 19}}, true},
        {"TIFF, surplus", kFormatTiff, {{0, 20}, {19, 2}}, false},
        {"TIFF, out of order, stopped", kFormatTiff, {{10, 10}, {0, 10}}, false, [] { SM_StopXferRawData(); }},
        {"TIFF, out of order, module initialised",
         kFormatTiff,
         {{10, 10}, {0, 10}},
         false,
         [] { SM_InitializeSaveModule(); }},
        {"large TIFF, out of order", kFormatLargeTiff, {{10, 10}, {0, 10}}, false},
        {"large TIFF, short", kFormatLargeTiff, {{0, 19}}, true},
        {"PDF page in memory, short", kFormatSinglePdf, {{0, 5}, {10, 10}}, true},
        {"PDF page in memory, surplus", kFormatSinglePdf, {{0, 20}, {15, 6}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(SM_InitializeSaveModule(), 1u);
        fs::remove_all(out_);
        fs::create_directories(out_);
        StartRaw(c.output);
        ASSERT_TRUE(Create(lines, out_ / "page.out"));
        bool refused = false;
        for (const auto& [first, count] : c.blocks) {
            if (Feed(lines, first, count) != 1) {
                refused = true;
                EXPECT_EQ(KeptError(), SVM_ERR_RANGE);
                break;
            }
        }
        EXPECT_EQ(refused, !c.failsAtRelease);
        c.abandon();
        if (c.failsAtRelease) {
            EXPECT_EQ(KeptError(), SVM_ERR_RANGE);
        }
        EndAndWait();
        EXPECT_TRUE(imagefixtures::ListFolder(out_).empty());
        EXPECT_TRUE(imagefixtures::ListFolder(work_).empty());
    }
}

// A raw page with skew and orientation correction is kept in memory and
// turned as the engine measured it before it is saved.
TEST_F(RawJobTest, RawPageIsCorrected) {
    const imagefixtures::Pixels lines = imagefixtures::Pattern(24, 16, 8, 3);
    engine_.SetDetection(180, 0.0);
    SetFileJob(kFormatRawLines, kFormatTiff, kResizeNone, ids::value::kOn, ids::value::kOn);
    ASSERT_EQ(SM_StartXform(), 1u);
    ASSERT_TRUE(Create(lines, out_ / "page.tif"));
    ASSERT_EQ(Feed(lines, 0, 16), 1u) << std::hex << KeptError();
    ASSERT_EQ(Release(), 1u) << std::hex << KeptError();
    ASSERT_EQ(EndAndWait(), 0u) << std::hex << KeptError();
    const auto detections = engine_.CallsNamed("spdetect");
    ASSERT_EQ(detections.size(), 1u);
    EXPECT_TRUE(detections[0].wantAngle && detections[0].wantDirection);
    SM_ImageProperty_Struct geometry{};
    EXPECT_EQ(ReadBack(kFormatTiff, out_ / "page.tif", &geometry), TurnedByHand(lines, 2).data);
    EXPECT_TRUE(imagefixtures::ListFolder(work_).empty());
}

// A job that fails leaves none of its temporary files, not even those of the
// pages still queued behind the failed one: resized pages wait as temporary
// TIFFs, and the first page fails (its folder does not exist, or the engine
// cannot open its document).
TEST_F(RawJobTest, FailedJobLeavesNoTemporaryFiles) {
    const imagefixtures::Pixels lines = imagefixtures::Pattern(64, 48, 8, 1);
    struct Case {
        const char* name;
        std::uint32_t output;
        XformMode mode;
        std::uint32_t (SaveModuleCore::*worker)();
    };
    const Case cases[] = {
        {"PNG", kFormatPng, XformMode::RawToImageFile, &SaveModuleCore::XformThreadRawToImage},
        {"single-page PDF", kFormatSinglePdf, XformMode::RawToSinglePDF, &SaveModuleCore::XformThreadRawToPDF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(SM_InitializeSaveModule(), 1u);
        engine_.SetResult("exopen", -1005);
        // The real worker, held until every page is queued.
        Gate queued;
        core().SetWorkerBodyForTest(c.mode, [&](SaveModuleCore& module) {
            queued.Wait();
            return (module.*c.worker)();
        });
        StartRaw(c.output, 4554);
        for (const char* name : {"missing/a.out", "b.out", "c.out"}) {
            ASSERT_TRUE(Create(lines, out_ / name)) << std::hex << KeptError();
            ASSERT_EQ(Feed(lines, 0, 48), 1u) << std::hex << KeptError();
            ASSERT_EQ(Release(), 1u) << std::hex << KeptError();
        }
        EXPECT_EQ(imagefixtures::ListFolder(work_).size(), 3u);
        queued.Open();
        EXPECT_NE(EndAndWait(), 0u);
        EXPECT_TRUE(imagefixtures::ListFolder(work_).empty())
            << ::testing::PrintToString(imagefixtures::ListFolder(work_));
        EXPECT_TRUE(imagefixtures::ListFolder(out_).empty());
        core().SetWorkerBodyForTest(c.mode, {});
        engine_.SetResult("exopen", 0);
    }
}

}  // namespace
