// Text recognition through SM_*: an OCR run over saved page files, the run's
// refusals, an engine that writes nothing, and a whole scanned job to a
// searchable, password-protected multi-page document. Tesseract runs for real
// where text is checked; the refusals run on the recording fake.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "encrypt_password.h"
#include "hessom/fake_engine.h"
#include "imagefixtures/fixtures.h"
#include "imagefixtures/tools.h"
#include "orb_ids.h"
#include "orbtest/sandbox.h"
#include "support/controller_fixture.h"
#include "support/hessom_fixtures.h"
#include "support/pdf_checks.h"

using namespace quenby;
using namespace quenbytest;
namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kEnglish = 4423;
constexpr std::uint32_t kOcrOutputEmpty = 0xAF500;

// True when every word appears in the text, in this order.
bool InOrder(const std::vector<std::string>& text, const std::vector<std::string>& words) {
    auto at = text.begin();
    for (const std::string& w : words) {
        at = std::find(at, text.end(), w);
        if (at == text.end()) return false;
    }
    return true;
}

class OcrTest : public ControllerTest {
  protected:
    void SetUp() override {
        ControllerTest::SetUp();
        const fs::path root = orbtest::sandboxRoot() / "ocrjob";
        fs::remove_all(root);
        in_ = root / "in";
        work_ = root / "temp";
        out_ = root / "out";
        for (const fs::path& p : {in_, work_, out_}) fs::create_directories(p);
    }

    // A grey text page of a few inches at 300 dpi with the mark in its top-left
    // corner, above the text.
    static hessom::OwnedImage Text(std::vector<std::string> lines, int width = 1200, int height = 600) {
        lines.insert(lines.begin(), " ");
        hessom::OwnedImage page = hessom::test::TextPage(PATIMG_TYPE_GRAY, width, height, 300, lines);
        hessom::test::DrawMark(page.image);
        return page;
    }
    fs::path Jpeg(const std::string& name, const PATIMG& page, int units = 1) const {
        hessom::test::WriteJpeg(page, in_ / name, {false, units, page.xResolution, page.yResolution, 90});
        return in_ / name;
    }
    fs::path Tiff(const std::string& name, const PATIMG& page) const {
        imagefixtures::TiffImage tiff;
        tiff.pixels.width = static_cast<std::uint32_t>(page.width);
        tiff.pixels.height = static_cast<std::uint32_t>(page.height);
        for (std::int32_t y = 0; y < page.height; ++y) {
            const std::uint8_t* row = page.buffer + std::size_t{page.bytesPerLine} * y;
            tiff.pixels.data.insert(tiff.pixels.data.end(), row, row + page.width);
        }
        tiff.density = imagefixtures::Density{imagefixtures::Unit::Inch, 300, 300};
        EXPECT_TRUE(imagefixtures::WriteTiff(in_ / name, tiff));
        return in_ / name;
    }
    static SM_ImageProperty_Struct Property(const PATIMG& page) {
        return {static_cast<std::uint32_t>(page.width), static_cast<std::uint32_t>(page.height), 8, 1, 300.0, 300.0};
    }
    // Registers and hands over one page of an OCR run; the calls' results.
    static unsigned int AddOcrPage(const fs::path& in, const fs::path& out, SM_ImageProperty_Struct property) {
        Image page = MakePage(in.string(), out.string(), property);
        if (SM_CreateImageInstanceOCR(page.get()) != 1) return 0;
        return SM_ReleaseImageInstanceOCR();
    }

    fs::path in_, work_, out_;
};

// A run declared JPEG with a JPEG page (without a density: 300 dpi) and a TIFF
// page makes one document at the first page's output, with both pages' words;
// the JPEG page goes in byte for byte.
TEST_F(OcrTest, RunReadsEachPageByItsContent) {
    hessom::OwnedImage first = Text({"QUICK BROWN FOXES JUMP", "OVER LAZY DOGS AGAIN"});
    hessom::OwnedImage second = Text({"PACK MY BOX WITH", "FIVE DOZEN LIQUOR JUGS"});
    const fs::path jpeg = Jpeg("first.jpg", first.image, 0);
    const fs::path tiff = Tiff("second.tif", second.image);
    const fs::path pdf = out_ / "run.pdf";

    ASSERT_EQ(SM_SetOCRInfo(kFormatJpeg, kEnglish), 1u);
    ASSERT_EQ(SM_StartOCR(), 1u);
    ASSERT_EQ(AddOcrPage(jpeg, pdf, Property(first.image)), 1u);
    ASSERT_EQ(AddOcrPage(tiff, out_ / "unused.pdf", Property(second.image)), 1u);
    ASSERT_EQ(EndAndWait(SM_EndOCR), 0u);

    EXPECT_EQ(imagefixtures::ListFolder(out_), std::vector<std::string>{"run.pdf"});
    EXPECT_TRUE(PdfValid(pdf));
    EXPECT_EQ(PdfPages(pdf), 2);
    EXPECT_EQ(PdfPageSize(pdf, 1), "288 x 144 pts");  // 1200 x 600 px at 300 dpi
    const std::vector<std::string> words = PdfWords(pdf);
    EXPECT_TRUE(InOrder(words, {"QUICK", "FOXES", "LAZY", "AGAIN", "PACK", "DOZEN", "JUGS"}))
        << ::testing::PrintToString(words);
    const std::vector<std::string> streams = PdfImageStreams(pdf);
    ASSERT_FALSE(streams.empty());
    EXPECT_EQ(streams[0], FileBytes(jpeg));
    EXPECT_TRUE(fs::exists(jpeg) && fs::exists(tiff)) << "the page files stay";
    EXPECT_TRUE(imagefixtures::ListFolder(work_).empty());
}

// What a run refuses, on the fake: a start during a conversion, an input
// format the run does not read, an unknown language, a page without a size;
// and an engine that leaves an empty document fails the run.
TEST_F(OcrTest, RefusalsAndAnEmptyDocument) {
    hessom::FakeEngine fake;
    hessom::ScopedEngine scoped(fake);
    const fs::path page = in_ / "page.jpg";
    imagefixtures::JpegImage jpeg;
    jpeg.pixels = imagefixtures::Pattern(60, 40, 8, 1);
    ASSERT_TRUE(imagefixtures::WriteJpeg(page, jpeg));
    const SM_ImageProperty_Struct property{60, 40, 8, 1, 300.0, 300.0};

    struct Case {
        const char* name;
        std::function<void()> before;  // sets up the run
        std::uint32_t format, language;
        SM_ImageProperty_Struct property;  // width 0: the page names no file
        std::uint32_t code;
    };
    const std::vector<Case> cases = {
        {"PICT input", {}, kFormatPict, kEnglish, property, SVM_ERR_MODE},
        {"PDF input", {}, kFormatSinglePdf, kEnglish, property, SVM_ERR_MODE},
        {"language below the table", {}, kFormatJpeg, 4400, property, SVM_ERR_ARGUMENT},
        {"language above the table", {}, kFormatJpeg, 4428, property, SVM_ERR_ARGUMENT},
        {"page without a file", {}, kFormatJpeg, kEnglish, SM_ImageProperty_Struct{}, SVM_ERR_ARGUMENT},
        {"empty document", [&] { fake.SetEmptyOutput(true); }, kFormatJpeg, kEnglish, property, kOcrOutputEmpty},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(SM_InitializeSaveModule(), 1u);
        fake.SetEmptyOutput(false);
        if (c.before) c.before();
        ASSERT_EQ(SM_SetOCRInfo(c.format, c.language), 1u);
        ASSERT_EQ(SM_StartOCR(), 1u);
        AddOcrPage(c.property.width == 0 ? fs::path() : page, out_ / "run.pdf", property);
        EXPECT_EQ(EndAndWait(SM_EndOCR), c.code);
        EXPECT_TRUE(imagefixtures::ListFolder(out_).empty());
    }

    // A run does not start while a conversion job is in progress, and leaves
    // the job alone.
    ASSERT_EQ(SM_InitializeSaveModule(), 1u);
    SetJob(kFormatJpeg, kFormatTiff);
    ASSERT_EQ(SM_StartXform(), 1u);
    ASSERT_EQ(SM_SetOCRInfo(kFormatJpeg, kEnglish), 1u);
    EXPECT_EQ(SM_StartOCR(), 0u);
    EXPECT_EQ(KeptError(), SVM_ERR_BUSY);
}

struct Holder {
    IEncryptPassword* p = nullptr;
    explicit Holder(const std::string& text) {
        NEW_EncryptPassword(&p);
        foundation::WString w = W(text);
        p->SetPassword(&w);
    }
    ~Holder() { DELETE_EncryptPassword(&p); }
};

// A whole job to one searchable, password-protected multi-page document shown
// upright: three scanned JPEGs, a portrait page scanned straight, a landscape
// page scanned sideways (a portrait file tagged a quarter turn clockwise) and
// a portrait page scanned sideways (a landscape file tagged three quarters).
TEST_F(OcrTest, ScannedJpegsBecomeASearchableProtectedDocument) {
    struct Page {
        std::vector<std::string> lines;
        int width, height;  // upright
        std::int16_t tag;
        int counterClockwise;  // how the page lies in its scanned file
    };
    const std::vector<Page> pages = {
        {{"QUICK BROWN FOXES JUMP", "OVER LAZY DOGS AGAIN"}, 1200, 1500, 4750, 0},
        {{"PACK MY BOX WITH", "FIVE DOZEN LIQUOR JUGS"}, 1500, 1200, 4751, 90},
        {{"HOW VEXINGLY QUICK", "DAFT ZEBRAS JUMP"}, 1200, 1500, 4753, 270},
    };
    const std::string password = "p\xC3\xA4ss";
    Holder user(password), owner("boss");
    Xform job = MakeXform(kFormatJpeg, kFormatMultiPdf);
    job->SetSearchablePDF(static_cast<std::int16_t>(ids::value::kOn));
    job->SetImageRotationByPDFTag(ids::value::kOn);
    job->SetPDFPassword(static_cast<std::int16_t>(ids::value::kOn));
    job->SetUserPassword(user.p);
    job->SetOwnerPassword(owner.p);
    job->SetPDFCompression(4480);
    job->SetOCRLanguage(kEnglish);
    job->SetMinPDFPrintWidth(1);
    job->SetMaxPDFPrintWidth(100000);
    job->SetMinPDFPrintLength(1);
    job->SetMaxPDFPrintLength(100000);
    ASSERT_EQ(SM_SetXformInformation(job.get()), 1u);
    String folder = MakeString(work_.string());
    ASSERT_EQ(SM_SetTempFolderPath(folder.get()), 1u);
    ASSERT_EQ(SM_StartXform(), 1u);

    const fs::path pdf = out_ / "job.pdf";
    std::vector<fs::path> files;
    for (std::size_t i = 0; i < pages.size(); ++i) {
        hessom::OwnedImage upright = Text(pages[i].lines, pages[i].width, pages[i].height);
        PATIMG scanned{};
        ASSERT_EQ(HessomF_spcorrect(&upright.image, &scanned, pages[i].counterClockwise, 0.0), 0);
        files.push_back(Jpeg("scan" + std::to_string(i) + ".jpg", scanned));
        Image page = MakePage(files.back().string(), pdf.string(),
                              {static_cast<std::uint32_t>(scanned.width), static_cast<std::uint32_t>(scanned.height), 8,
                               1, 300.0, 300.0});
        HessomF_spfreeimage(&scanned);
        Options options = MakeOptions();
        options->SetRotation(pages[i].tag);
        ASSERT_EQ(SM_CreateImageInstance(page.get()), 1u) << std::hex << KeptError();
        ASSERT_EQ(SM_ReleaseImageInstance(options.get()), 1u) << std::hex << KeptError();
    }
    ASSERT_EQ(EndAndWait(), 0u);

    EXPECT_TRUE(PdfValid(pdf, password));
    EXPECT_EQ(PdfPages(pdf), -1) << "not opened without the password";
    EXPECT_EQ(PdfPages(pdf, password), 3);
    for (int n = 1; n <= 3; ++n) EXPECT_EQ(hessom::test::MarkQuadrant(pdf, password, n), 0) << "page " << n;
    const std::vector<std::string> words = PdfWords(pdf, password);
    // (The mark may hide the first letters of a line.)
    EXPECT_TRUE(InOrder(words, {"BROWN", "LAZY", "BOX", "DOZEN", "VEXINGLY", "ZEBRAS"}))
        << ::testing::PrintToString(words);
    // The two portrait scans go in unchanged; the landscape one was turned.
    const std::vector<std::string> streams = PdfImageStreams(pdf, password);
    ASSERT_EQ(streams.size(), 3u);
    EXPECT_EQ(streams[0], FileBytes(files[0]));
    EXPECT_EQ(streams[1], FileBytes(files[1]));
    EXPECT_NE(streams[2], FileBytes(files[2]));
    EXPECT_TRUE(imagefixtures::ListFolder(work_).empty());
}

// Pages recognised side by side make the same document, byte for byte, as
// pages recognised one after another: an OCR run (JPEG and TIFF pages) and a
// searchable multi-page job, five pages each, whose text comes in page order.
TEST_F(OcrTest, PagesRecognisedSideBySideGiveTheSequentialDocument) {
    const std::vector<std::vector<std::string>> lines = {{"QUICK BROWN FOXES JUMP"},
                                                         {"PACK MY BOX WITH"},
                                                         {"FIVE DOZEN LIQUOR JUGS"},
                                                         {"HOW VEXINGLY QUICK"},
                                                         {"DAFT ZEBRAS JUMP"}};
    std::vector<fs::path> files;
    std::vector<SM_ImageProperty_Struct> properties;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        hessom::OwnedImage page = Text(lines[i]);
        const std::string name = "page" + std::to_string(i);
        files.push_back(i % 2 == 0 ? Jpeg(name + ".jpg", page.image) : Tiff(name + ".tif", page.image));
        properties.push_back(Property(page.image));
    }
    enum class Road { OcrRun, SearchableJob };
    const auto run = [&](Road road, std::size_t width) -> std::string {
        EXPECT_EQ(SM_InitializeSaveModule(), 1u);
        core().SetPageWorkWidthForTest(width);
        fs::remove_all(out_);
        fs::create_directories(out_);
        const fs::path pdf = out_ / "doc.pdf";
        if (road == Road::OcrRun) {
            EXPECT_EQ(SM_SetOCRInfo(kFormatJpeg, kEnglish), 1u);
            EXPECT_EQ(SM_StartOCR(), 1u);
            for (std::size_t i = 0; i < files.size(); ++i) EXPECT_EQ(AddOcrPage(files[i], pdf, properties[i]), 1u);
            EXPECT_EQ(EndAndWait(SM_EndOCR), 0u);
        } else {
            Xform job = MakeXform(kFormatJpeg, kFormatMultiPdf);
            job->SetSearchablePDF(static_cast<std::int16_t>(ids::value::kOn));
            job->SetImageRotationByPDFTag(ids::value::kOff);
            job->SetPDFPassword(static_cast<std::int16_t>(ids::value::kOff));
            job->SetPDFCompression(4480);
            job->SetOCRLanguage(kEnglish);
            job->SetMinPDFPrintWidth(1);
            job->SetMaxPDFPrintWidth(100000);
            job->SetMinPDFPrintLength(1);
            job->SetMaxPDFPrintLength(100000);
            EXPECT_EQ(SM_SetXformInformation(job.get()), 1u);
            String folder = MakeString(work_.string());
            EXPECT_EQ(SM_SetTempFolderPath(folder.get()), 1u);
            EXPECT_EQ(SM_StartXform(), 1u);
            for (std::size_t i = 0; i < files.size(); ++i) {
                Image page = MakePage(files[i].string(), pdf.string(), properties[i]);
                Options options = MakeOptions();
                EXPECT_EQ(SM_CreateImageInstance(page.get()), 1u) << std::hex << KeptError();
                EXPECT_EQ(SM_ReleaseImageInstance(options.get()), 1u) << std::hex << KeptError();
            }
            EXPECT_EQ(EndAndWait(), 0u);
        }
        EXPECT_EQ(PdfPages(pdf), 5);
        EXPECT_TRUE(InOrder(PdfWords(pdf), {"BROWN", "BOX", "DOZEN", "VEXINGLY", "ZEBRAS"}))
            << ::testing::PrintToString(PdfWords(pdf));
        EXPECT_TRUE(imagefixtures::ListFolder(work_).empty());
        return FileBytes(pdf);
    };
    for (const Road road : {Road::OcrRun, Road::SearchableJob}) {
        SCOPED_TRACE(road == Road::OcrRun ? "OCR run" : "searchable job");
        const std::string sequential = run(road, 1);
        const std::string sideBySide = run(road, 4);
        ASSERT_FALSE(sequential.empty());
        EXPECT_TRUE(sequential == sideBySide) << "the documents differ";
    }
    core().SetPageWorkWidthForTest(0);
}

}  // namespace
