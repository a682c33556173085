// The PDF workers through SM_* on the real engine: documents of scanned files
// and of raw lines, one per page or one per job, each with its thumbnail;
// pages read by their content; cancel; resized pages; nothing left in the
// temporary folder. Checked with qpdf and poppler's tools.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "hessom/engine.h"
#include "hessom/fake_engine.h"
#include "imagefixtures/fixtures.h"
#include "imagefixtures/tools.h"
#include "imaging/decoder.h"
#include "imaging/encoder.h"
#include "imaging/operations.h"
#include "orb_ids.h"
#include "orbtest/sandbox.h"
#include "support/controller_fixture.h"
#include "support/hessom_fixtures.h"
#include "support/pdf_checks.h"

using namespace quenby;
using namespace quenbytest;
namespace fs = std::filesystem;

namespace {

// The engine the module uses, but a hook runs before the thumbnail is handed over.
class HookedEngine : public hessom::Engine {
  public:
    std::function<void()> beforeThumbnail;
    hessom::Engine& real = hessom::RealEngine();

    int exmodeset(int kind, std::uint32_t mode, std::uint32_t sub) override { return real.exmodeset(kind, mode, sub); }
    int exopen(const char* path, std::uint32_t options, std::uint32_t fourth) override {
        return real.exopen(path, options, fourth);
    }
    int exclose(unsigned long* out) override { return real.exclose(out); }
    int addimage(const char* jpegPath) override { return real.addimage(jpegPath); }
    int spmake(const PATIMG* image, const PATIMG_RECT* rect) override { return real.spmake(image, rect); }
    int submodeset(int kind, const void* record) override { return real.submodeset(kind, record); }
    int changepath(const char* folder) override { return real.changepath(folder); }
    int changeoption(std::uint32_t options) override { return real.changeoption(options); }
    int PDFthumbnail(const std::uint8_t* jpeg, std::uint32_t size, std::uint32_t width, std::uint32_t height,
                     HESSOMPDFTHUM_IMGTYPE type, int last) override {
        if (beforeThumbnail) beforeThumbnail();
        return real.PDFthumbnail(jpeg, size, width, height, type, last);
    }
    int setHESSOMTYPE(int value) override { return real.setHESSOMTYPE(value); }
    int PDFpassword(const char* user, const char* owner) override { return real.PDFpassword(user, owner); }
    int spJPEGdecode(const char* path, unsigned long mode, PATIMG* out) override {
        return real.spJPEGdecode(path, mode, out);
    }
    int spcorrect(const PATIMG* src, PATIMG* dst, int direction, double angle) override {
        return real.spcorrect(src, dst, direction, angle);
    }
    int spfreeimage(PATIMG* image) override { return real.spfreeimage(image); }
    int spdetect(const PATIMG* image, int* direction, double* angle) override {
        return real.spdetect(image, direction, angle);
    }
};

// Page size in points from pdfinfo's "w x h pts" text.
std::pair<double, double> Points(const std::string& size) {
    std::smatch m;
    if (!std::regex_search(size, m, std::regex(R"(([\d.]+) x ([\d.]+) pts)"))) return {0, 0};
    return {std::stod(m[1].str()), std::stod(m[2].str())};
}

class PdfWorkerTest : public ControllerTest {
  protected:
    void SetUp() override {
        ControllerTest::SetUp();
        const fs::path root = orbtest::sandboxRoot() / "pdfjob";
        fs::remove_all(root);
        in_ = root / "in";
        work_ = root / "temp";
        out_ = root / "out";
        for (const fs::path& p : {in_, work_, out_}) fs::create_directories(p);
    }

    // A PDF job with everything optional off.
    static Xform PdfJob(std::uint32_t input, std::uint32_t output, std::int16_t resize = kResizeNone) {
        Xform x = MakeXform(input, output, resize);
        x->SetSearchablePDF(static_cast<std::int16_t>(ids::value::kOff));
        x->SetImageRotationByPDFTag(ids::value::kOff);
        x->SetPDFPassword(static_cast<std::int16_t>(ids::value::kOff));
        x->SetPDFCompression(4480);
        x->SetOCRLanguage(4423);
        x->SetMinPDFPrintWidth(1);
        x->SetMaxPDFPrintWidth(100000);
        x->SetMinPDFPrintLength(1);
        x->SetMaxPDFPrintLength(100000);
        return x;
    }
    void Start(const Xform& job) {
        ASSERT_EQ(SM_SetXformInformation(job.get()), 1u);
        String folder = MakeString(work_.string());
        ASSERT_EQ(SM_SetTempFolderPath(folder.get()), 1u);
        ASSERT_EQ(SM_StartXform(), 1u) << std::hex << KeptError();
    }
    // Creates and releases a page with the properties its scanned file was made with.
    void AddPage(const fs::path& in, const fs::path& out, std::int16_t rotation = kRotationNone) {
        Image page = MakePage(in.string(), out.string(), scanned_[in]);
        Options options = MakeOptions();
        options->SetRotation(rotation);
        ASSERT_EQ(SM_CreateImageInstance(page.get()), 1u) << std::hex << KeptError();
        ASSERT_EQ(SM_ReleaseImageInstance(options.get()), 1u) << std::hex << KeptError();
    }
    // Waits (bounded, in real time) until the worker has finished n pages.
    static bool AwaitFinished(std::uint32_t n) {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        SM_ProgressInfo_struct info{};
        while (std::chrono::steady_clock::now() < limit) {
            SM_GetProgressInfo(&info);
            if (info.finishedImgCount >= n) return true;
            std::this_thread::yield();
        }
        return false;
    }

    // A scanned JPEG of w x h at dpi, white with the mark in its top-left corner.
    fs::path ScannedJpeg(const std::string& name, int w, int h, int dpi = 100, std::int32_t type = PATIMG_TYPE_COLOR) {
        hessom::OwnedImage page;
        EXPECT_EQ(page.Allocate(w, h, type, dpi, dpi), 0);
        std::memset(page.image.buffer, 0xFF, std::size_t{page.image.bytesPerLine} * h);
        hessom::test::DrawMark(page.image);
        hessom::test::WriteJpeg(page.image, in_ / name, {false, 1, dpi, dpi, 90});
        scanned_[in_ / name] = {static_cast<std::uint32_t>(w),
                                static_cast<std::uint32_t>(h),
                                8,
                                type == PATIMG_TYPE_COLOR ? 3u : 1u,
                                double(dpi),
                                double(dpi)};
        return in_ / name;
    }
    fs::path ScannedTiff(const std::string& name, std::uint32_t w, std::uint32_t h, double dpi = 100) {
        imagefixtures::TiffImage tiff;
        tiff.pixels = imagefixtures::Pattern(w, h, 8, 3);
        tiff.density = imagefixtures::Density{imagefixtures::Unit::Inch, dpi, dpi};
        EXPECT_TRUE(imagefixtures::WriteTiff(in_ / name, tiff));
        scanned_[in_ / name] = {w, h, 8, 3, dpi, dpi};
        return in_ / name;
    }

    fs::path in_, work_, out_;
    std::map<fs::path, SM_ImageProperty_Struct> scanned_;
};

// Three pages: one document of three pages, or three of one; each document
// has one thumbnail (a DCT stream within 106 pixels) and the JPEG pages go in
// byte for byte.
TEST_F(PdfWorkerTest, PagesMakeOneDocumentOrOneEachWithItsThumbnail) {
    for (std::uint32_t output : {kFormatMultiPdf, kFormatSinglePdf}) {
        SCOPED_TRACE(output);
        ASSERT_EQ(SM_InitializeSaveModule(), 1u);
        fs::remove_all(out_);
        fs::create_directories(out_);
        const std::vector<fs::path> pages = {ScannedJpeg("a.jpg", 200, 300), ScannedJpeg("b.jpg", 240, 320),
                                             ScannedJpeg("c.jpg", 160, 240, 100, PATIMG_TYPE_GRAY)};
        Start(PdfJob(kFormatJpeg, output));
        for (std::size_t i = 0; i < pages.size(); ++i) AddPage(pages[i], out_ / ("p" + std::to_string(i) + ".pdf"));
        ASSERT_EQ(EndAndWait(), 0u);

        std::vector<fs::path> documents;
        if (output == kFormatMultiPdf) {
            documents = {out_ / "p0.pdf"};
            EXPECT_EQ(imagefixtures::ListFolder(out_), std::vector<std::string>{"p0.pdf"});
        } else {
            documents = {out_ / "p0.pdf", out_ / "p1.pdf", out_ / "p2.pdf"};
        }
        std::vector<std::string> streams;
        for (const fs::path& pdf : documents) {
            SCOPED_TRACE(pdf.filename().string());
            EXPECT_TRUE(PdfValid(pdf));
            const Thumbnail thumb = PdfThumbnail(pdf);
            EXPECT_EQ(thumb.count, 1);
            EXPECT_NE(thumb.dictionary.find("/DCTDecode"), std::string::npos) << thumb.dictionary;
            std::smatch m;
            ASSERT_TRUE(std::regex_search(thumb.dictionary, m, std::regex(R"(/Height (\d+))")));
            EXPECT_EQ(std::stoi(m[1].str()), 106) << "the page is portrait";
            for (const std::string& s : PdfImageStreams(pdf)) streams.push_back(s);
        }
        EXPECT_EQ(PdfPages(documents[0]), output == kFormatMultiPdf ? 3 : 1);
        ASSERT_EQ(streams.size(), pages.size());
        for (std::size_t i = 0; i < pages.size(); ++i) EXPECT_EQ(streams[i], FileBytes(pages[i])) << i;
        EXPECT_TRUE(imagefixtures::ListFolder(work_).empty());
        EXPECT_TRUE(fs::exists(pages[0])) << "the scanned files stay";
    }
}

// The thumbnail of a JPEG page is decoded reduced, and that of a plain TIFF
// scaled from its rows as they are read: neither is held whole, and each
// still matches the page: against the whole page decoded and area averaged to
// the thumbnail's size, it differs by little more than the thumbnail's own
// JPEG error (a colour page, so that a channel mix-up would show).
TEST_F(PdfWorkerTest, APagesThumbnailMatchesTheWholePageAveraged) {
    constexpr int kW = 1000, kH = 1400;
    hessom::OwnedImage page;
    ASSERT_EQ(page.Allocate(kW, kH, PATIMG_TYPE_COLOR, 200, 200), 0);
    for (int y = 0; y < kH; ++y) {
        std::uint8_t* row = page.image.buffer + std::size_t{page.image.bytesPerLine} * y;
        for (int x = 0; x < kW; ++x) {
            // B, G, R: a blue ramp down, a red ramp across, a green block top left.
            row[3 * x] = static_cast<std::uint8_t>(y * 255 / kH);
            row[3 * x + 1] = x < kW / 3 && y < kH / 3 ? 200 : 40;
            row[3 * x + 2] = static_cast<std::uint8_t>(x * 255 / kW);
        }
    }
    const fs::path jpegScan = in_ / "colour.jpg";
    hessom::test::WriteJpeg(page.image, jpegScan, {false, 1, 200, 200, 92});
    const fs::path tiffScan = in_ / "colour.tif";
    {
        imaging::Image rgb;
        ASSERT_EQ(imaging::AllocateImage(&rgb, kW, kH, imaging::kRgb24), imaging::Error::None);
        for (int y = 0; y < kH; ++y) {
            imaging::SwapRedBlue(page.image.buffer + std::size_t{page.image.bytesPerLine} * y, rgb.Row(y), kW);
        }
        rgb.resolution = {true, 200, 200};
        imaging::EncodeOptions options;
        options.format = imaging::Format::Tiff;
        options.resolution = rgb.resolution;
        ASSERT_EQ(imaging::EncodeImage(tiffScan, rgb, options), imaging::Error::None);
    }
    for (const fs::path& scan : {jpegScan, tiffScan}) {
        SCOPED_TRACE(scan.filename().string());
        scanned_[scan] = {kW, kH, 8, 3, 200.0, 200.0};
        const fs::path pdf = out_ / (scan.stem().string() + scan.extension().string().substr(1) + ".pdf");
        Start(PdfJob(kFormatJpeg, kFormatMultiPdf));
        AddPage(scan, pdf);
        ASSERT_EQ(EndAndWait(), 0u) << std::hex << KeptError();

        const std::string thumbBytes = PdfThumbnailBytes(pdf);
        ASSERT_FALSE(thumbBytes.empty());
        imaging::Decoder thumbDecoder;
        ASSERT_TRUE(
            thumbDecoder.OpenMemory(reinterpret_cast<const std::uint8_t*>(thumbBytes.data()), thumbBytes.size()));
        const imaging::ImageProperties tp = thumbDecoder.properties();
        ASSERT_EQ(tp.height, 106u);
        ASSERT_EQ(tp.rows, imaging::kRgb24);
        std::vector<std::uint8_t> thumb(std::size_t{tp.width} * tp.height * 3);
        ASSERT_TRUE(thumbDecoder.ReadRows(thumb.data(), tp.height));

        imaging::Image whole;
        ASSERT_EQ(imaging::DecodeImage(scan, &whole), imaging::Error::None);
        imaging::AreaScaler scaler(whole.width, whole.height, tp.width, tp.height, whole.layout);
        std::vector<std::uint8_t> expected;
        for (std::uint32_t y = 0; y < whole.height; ++y) {
            ASSERT_TRUE(scaler.PushRow(whole.Row(y), [&](const std::uint8_t* row) {
                expected.insert(expected.end(), row, row + std::size_t{tp.width} * 3);
                return true;
            }));
        }
        ASSERT_EQ(expected.size(), thumb.size());
        double sum = 0;
        int worst = 0;
        for (std::size_t i = 0; i < thumb.size(); ++i) {
            const int d = std::abs(int(thumb[i]) - int(expected[i]));
            sum += d;
            worst = std::max(worst, d);
        }
        EXPECT_LT(sum / thumb.size(), 2.5);
        EXPECT_LT(worst, 48);
        EXPECT_TRUE(imagefixtures::ListFolder(work_).empty());
    }
}

// Whatever a job's label says, each page is read by its content: a JPEG goes
// in unchanged, a TIFF is decoded; large-size scans arrive labelled 4330.
TEST_F(PdfWorkerTest, EachPageIsReadByItsContent) {
    struct Case {
        const char* name;
        std::uint32_t input;
        std::vector<fs::path> pages;
        std::vector<bool> jpeg;
    };
    const std::vector<Case> cases = {
        {"TIFF job with a JPEG page",
         kFormatTiff,
         {ScannedTiff("t.tif", 90, 120), ScannedJpeg("j.jpg", 90, 120)},
         {false, true}},
        {"JPEG job with a TIFF page",
         kFormatJpeg,
         {ScannedJpeg("j.jpg", 90, 120), ScannedTiff("t.tif", 90, 120)},
         {true, false}},
        {"large-size scan",
         kFormatLargeTiff,
         {ScannedTiff("t.tif", 90, 120), ScannedJpeg("j.jpg", 90, 120)},
         {false, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(SM_InitializeSaveModule(), 1u);
        const fs::path pdf = out_ / "doc.pdf";
        fs::remove(pdf);
        Start(PdfJob(c.input, kFormatMultiPdf));
        for (const fs::path& p : c.pages) AddPage(p, pdf);
        ASSERT_EQ(EndAndWait(), 0u) << std::hex << KeptError();
        EXPECT_TRUE(PdfValid(pdf));
        EXPECT_EQ(PdfPages(pdf), 2);
        const std::vector<std::string> streams = PdfImageStreams(pdf);
        ASSERT_EQ(streams.size(), 2u);
        for (std::size_t i = 0; i < 2; ++i) {
            if (c.jpeg[i]) {
                EXPECT_EQ(streams[i], FileBytes(c.pages[i])) << i;
            }
        }
        // The decoded page at 100 dpi: 90 x 120 px is 64.8 x 86.4 pt.
        EXPECT_EQ(Points(PdfPageSize(pdf, c.jpeg[0] ? 2 : 1)), std::make_pair(64.8, 86.4));
        EXPECT_TRUE(imagefixtures::ListFolder(work_).empty());
    }
}

// A multi-page job ended before its first page writes nothing and never opens
// a document.
TEST_F(PdfWorkerTest, MultiPageJobWithoutPagesLeavesNothing) {
    Start(PdfJob(kFormatJpeg, kFormatMultiPdf));
    EXPECT_EQ(EndAndWait(), 0u);
    EXPECT_TRUE(imagefixtures::ListFolder(out_).empty());

    hessom::FakeEngine fake;
    hessom::ScopedEngine scoped(fake);
    ASSERT_EQ(SM_InitializeSaveModule(), 1u);
    Start(PdfJob(kFormatJpeg, kFormatMultiPdf));
    EXPECT_EQ(EndAndWait(), 0u);
    EXPECT_TRUE(fake.CallsNamed("exopen").empty());
    EXPECT_TRUE(fake.CallsNamed("exclose").empty());
}

// A cancel between pages leaves a valid document of the pages finished; a
// cancel while a document is being opened leaves no document at all.
TEST_F(PdfWorkerTest, CancelKeepsFinishedPagesAndNoHalfOpenedDocument) {
    const fs::path a = ScannedJpeg("a.jpg", 200, 300), b = ScannedJpeg("b.jpg", 200, 300);
    Start(PdfJob(kFormatJpeg, kFormatMultiPdf));
    AddPage(a, out_ / "doc.pdf");
    AddPage(b, out_ / "doc.pdf");
    ASSERT_TRUE(AwaitFinished(2));
    ASSERT_EQ(SM_SetCancelFlag(), 1u);
    EXPECT_EQ(EndAndWait(), SVM_ERR_CANCELLED);
    EXPECT_TRUE(PdfValid(out_ / "doc.pdf"));
    EXPECT_EQ(PdfPages(out_ / "doc.pdf"), 2);
    EXPECT_TRUE(imagefixtures::ListFolder(work_).empty());

    HookedEngine hooked;
    hessom::ScopedEngine scoped(hooked);
    for (std::uint32_t output : {kFormatMultiPdf, kFormatSinglePdf}) {
        SCOPED_TRACE(output);
        ASSERT_EQ(SM_InitializeSaveModule(), 1u);
        fs::remove_all(out_);
        fs::create_directories(out_);
        // The thumbnail is the last step of opening the document.
        hooked.beforeThumbnail = [] { SM_SetCancelFlag(); };
        Start(PdfJob(kFormatJpeg, output));
        AddPage(a, out_ / "doc.pdf");
        EXPECT_EQ(EndAndWait(), SVM_ERR_CANCELLED);
        hooked.beforeThumbnail = nullptr;
        EXPECT_TRUE(imagefixtures::ListFolder(out_).empty());
        EXPECT_TRUE(imagefixtures::ListFolder(work_).empty());
    }
}

// A page resized to a box keeps its physical size: fewer pixels, lower
// resolution, the same page in points (within the 1 % that whole-dpi
// resolutions of a small page allow).
TEST_F(PdfWorkerTest, ResizedPageKeepsItsPhysicalSize) {
    const fs::path scan = ScannedJpeg("big.jpg", 1000, 1400, 200);  // 5 x 7 inches
    for (std::uint32_t output : {kFormatSinglePdf, kFormatMultiPdf}) {
        SCOPED_TRACE(output);
        ASSERT_EQ(SM_InitializeSaveModule(), 1u);
        const fs::path pdf = out_ / "resized.pdf";
        fs::remove(pdf);
        Start(PdfJob(kFormatJpeg, output, 4550));  // into 640 x 480
        AddPage(scan, pdf);
        ASSERT_EQ(EndAndWait(), 0u) << std::hex << KeptError();
        EXPECT_TRUE(PdfValid(pdf));
        // The image itself is the resized one.
        const std::string list = imagefixtures::RunTool("pdfimages -list " + imagefixtures::Quote(pdf)).output;
        const auto [w, h] = Points(PdfPageSize(pdf));
        EXPECT_NEAR(w, 360.0, 3.6) << list;
        EXPECT_NEAR(h, 504.0, 5.0) << list;
        std::smatch m;
        ASSERT_TRUE(std::regex_search(list, m, std::regex(R"(image\s+(\d+)\s+(\d+))"))) << list;
        EXPECT_LE(std::stoi(m[1].str()), 640) << list;
        EXPECT_LE(std::stoi(m[2].str()), 640) << list;
        EXPECT_TRUE(imagefixtures::ListFolder(work_).empty());
    }
}

// Raw lines of a colour page (a red block in the top-left corner) make a
// document in memory or, resized, through the temporary TIFF; the red stays
// red and the block stays where it was.
TEST_F(PdfWorkerTest, RawPagesInMemoryAndResized) {
    constexpr std::uint32_t kW = 200, kH = 300;
    struct Case {
        const char* name;
        std::uint32_t output;
        std::int16_t resize;
    };
    const Case cases[] = {{"single in memory", kFormatSinglePdf, kResizeNone},
                          {"multi in memory", kFormatMultiPdf, kResizeNone},
                          {"single resized", kFormatSinglePdf, 4554},
                          {"multi resized", kFormatMultiPdf, 4554}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(SM_InitializeSaveModule(), 1u);
        const fs::path pdf = out_ / "raw.pdf";
        fs::remove(pdf);
        Start(PdfJob(kFormatRawLines, c.output, c.resize));
        for (int n = 0; n < 2; ++n) {
            Image page = MakePage("", pdf.string(), SM_ImageProperty_Struct{kW, kH, 8, 3, 100.0, 100.0});
            ASSERT_EQ(SM_CreateImageInstance(page.get()), 1u) << std::hex << KeptError();
            std::vector<std::uint8_t> lines(std::size_t{kW} * 3 * kH, 0xFF);
            for (std::uint32_t y = 20; y < 80; ++y) {
                for (std::uint32_t x = 20; x < 80; ++x) {
                    std::uint8_t* p = &lines[(std::size_t{y} * kW + x) * 3];
                    p[0] = 230, p[1] = 20, p[2] = 20;
                }
            }
            // In two blocks; a page in memory takes them in any order.
            const std::uint64_t row = kW * 3;
            const bool reversed = c.resize == kResizeNone;
            for (std::uint32_t first : {reversed ? 150u : 0u, reversed ? 0u : 150u}) {
                ASSERT_EQ(SM_XferRawData(first, 150, row, 150 * row, lines.data() + first * row), 1u)
                    << std::hex << KeptError();
            }
            Options options = MakeOptions();
            ASSERT_EQ(SM_ReleaseImageInstance(options.get()), 1u) << std::hex << KeptError();
            if (c.output == kFormatSinglePdf) {
                ASSERT_TRUE(AwaitFinished(1));
                break;
            }
        }
        ASSERT_EQ(EndAndWait(), 0u) << std::hex << KeptError();
        EXPECT_TRUE(PdfValid(pdf));
        EXPECT_EQ(PdfPages(pdf), c.output == kFormatMultiPdf ? 2 : 1);
        const auto [w, h] = Points(PdfPageSize(pdf));
        EXPECT_NEAR(w, 144.0, 1.0);
        EXPECT_NEAR(h, 216.0, 1.0);
        hessom::PixPtr shown = hessom::test::Render(pdf, 50, true);
        ASSERT_TRUE(shown);
        l_int32 r = 0, g = 0, b = 0;
        pixGetRGBPixel(shown.get(), 25, 25, &r, &g, &b);  // inside the block
        EXPECT_GT(r, 180);
        EXPECT_LT(b, 80);
        EXPECT_LT(g, 80);
        pixGetRGBPixel(shown.get(), 75, 120, &r, &g, &b);  // paper
        EXPECT_GT(b, 200);
        EXPECT_TRUE(imagefixtures::ListFolder(work_).empty());
    }
}

}  // namespace
