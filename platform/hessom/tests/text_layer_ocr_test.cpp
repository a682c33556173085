// Searchable pages and orientation on the real engine with Tesseract: the text
// layer read back by pdftotext, the resolution limits, and upright turns.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "hessom/engine.h"
#include "hessom/hessom.h"
#include "support/hessom_fixtures.h"

namespace fs = std::filesystem;

namespace hessom {
namespace {

const std::vector<std::string> kLines = {"QUICK BROWN FOXES JUMP", "OVER LAZY DOGS AGAIN", "PACK MY BOX WITH",
                                         "FIVE DOZEN LIQUOR JUGS"};

class TextLayerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::path(std::getenv("TMPDIR")) / "ocr";
        fs::create_directories(dir_);
        ASSERT_EQ(HessomC_exmodeset(0, 2, 0), 0);
    }
    // Writes one page with the options and returns the path.
    fs::path Document(const std::string& name, const PATIMG& page, std::uint32_t options) {
        const fs::path pdf = dir_ / name;
        EXPECT_EQ(HessomC_exopen(pdf.c_str(), options, 4), 0);
        EXPECT_EQ(HessomC_spmake(&page, nullptr), 0);
        EXPECT_EQ(HessomC_exclose(nullptr), 0);
        return pdf;
    }
    static std::string Text(const fs::path& pdf) {
        return test::Tool("pdftotext " + test::Quote(pdf) + " -").out;
    }
    fs::path dir_;
};

TEST_F(TextLayerTest, WordsAreFoundInOrderWithinTheResolutionLimits) {
    struct Case {
        int dpi;
        std::int32_t type;
        bool text;
    };
    // The same physical page (about 4 x 1.5 inches) at each resolution.
    for (const Case c : {Case{75, PATIMG_TYPE_GRAY, true}, Case{600, PATIMG_TYPE_BW, true},
                         Case{300, PATIMG_TYPE_COLOR, true}, Case{601, PATIMG_TYPE_GRAY, false}}) {
        SCOPED_TRACE(c.dpi);
        OwnedImage page = test::TextPage(c.type, 4 * c.dpi, 3 * c.dpi / 2, c.dpi, kLines);
        const fs::path pdf = Document("t" + std::to_string(c.dpi) + ".pdf", page.image, HESSOM_OPT_SEARCHABLE);
        EXPECT_EQ(test::Tool("qpdf --check " + test::Quote(pdf)).status, 0);
        const std::string text = Text(pdf);
        if (!c.text) {
            EXPECT_EQ(text.find_first_not_of(" \n\f"), std::string::npos) << text;
            continue;
        }
        std::size_t at = 0;
        for (const char* word : {"QUICK", "FOXES", "LAZY", "AGAIN", "PACK", "DOZEN", "JUGS"}) {
            const std::size_t found = text.find(word, at);
            EXPECT_NE(found, std::string::npos) << word << " in:\n" << text;
            if (found != std::string::npos) at = found;
        }
    }
}

// A searchable JPEG page keeps its bytes: added as a file, and on the OCR road
// (a document named by its record, the page decoded and handed back).
TEST_F(TextLayerTest, SearchableJpegPagesKeepTheirBytes) {
    for (std::int32_t type : {PATIMG_TYPE_GRAY, PATIMG_TYPE_COLOR}) {
        SCOPED_TRACE(type);
        OwnedImage page = test::TextPage(type, 1200, 450, 300, kLines);
        const fs::path jpeg = dir_ / "page.jpg";
        test::WriteJpeg(page.image, jpeg, {false, 0, 1, 1, 90});  // no density: 300 dpi
        const std::string file = test::ReadAll(jpeg);
        for (bool ocrRoad : {false, true}) {
            SCOPED_TRACE(ocrRoad ? "OCR road" : "file");
            const fs::path pdf = dir_ / "searchable.pdf";
            if (ocrRoad) {
                ASSERT_EQ(HessomC_exopen(nullptr, 97, 4), 0);
                const HessomOcrOutputRecord record{kHessomOcrOutputHeader, 0, pdf.c_str()};
                ASSERT_EQ(HessomC_submodeset(HESSOM_SUBMODE_OCROUTPUT, &record), 0);
                PATIMG decoded{};
                ASSERT_EQ(HessomF_spJPEGdecode(jpeg.c_str(), 0, &decoded), 0);
                EXPECT_EQ(HessomC_spmake(&decoded, nullptr), 0);
                HessomF_spfreeimage(&decoded);
            } else {
                ASSERT_EQ(HessomC_exopen(pdf.c_str(), HESSOM_OPT_SEARCHABLE, 4), 0);
                EXPECT_EQ(HessomC_addimage(jpeg.c_str()), 0);
            }
            ASSERT_EQ(HessomC_exclose(nullptr), 0);
            EXPECT_EQ(test::FirstImageStream(pdf), file);
            EXPECT_NE(test::Tool("pdfinfo " + test::Quote(pdf)).out.find("Page size:       288 x 108 pts"),
                      std::string::npos);
            const std::string text = Text(pdf);
            for (const char* word : {"QUICK", "LAZY", "DOZEN"}) EXPECT_NE(text.find(word), std::string::npos) << text;
        }
    }
}

// A page shown turned by its rotation bits is recognised as shown: the words
// come in reading order and the first lies at the top left of the shown page.
TEST_F(TextLayerTest, TaggedPagesAreRecognisedAsShown) {
    OwnedImage upright = test::TextPage(PATIMG_TYPE_GRAY, 1200, 450, 300, kLines);
    struct Case {
        std::uint32_t bits;
        int clockwise;  // the turn the viewer applies
    };
    for (const Case c : {Case{HESSOM_OPT_ROTATE_0, 0}, Case{HESSOM_OPT_ROTATE_90, 90},
                         Case{HESSOM_OPT_ROTATE_180, 180}, Case{HESSOM_OPT_ROTATE_270, 270}}) {
        SCOPED_TRACE(c.clockwise);
        PATIMG stored{};  // turned back the other way, as scanned
        ASSERT_EQ(HessomF_spcorrect(&upright.image, &stored, c.clockwise, 0.0), 0);
        const fs::path pdf = Document("tagged.pdf", stored, HESSOM_OPT_SEARCHABLE | c.bits);
        HessomF_spfreeimage(&stored);
        const std::string text = Text(pdf);
        std::size_t at = 0;
        for (const char* word : {"QUICK", "FOXES", "LAZY", "AGAIN", "PACK", "DOZEN", "JUGS"}) {
            const std::size_t found = text.find(word, at);
            EXPECT_NE(found, std::string::npos) << word << " in:\n" << text;
            if (found != std::string::npos) at = found;
        }
        // The shown page is 288 x 108 pt; the first line starts near its top left.
        const std::string boxes = test::Tool("pdftotext -bbox " + test::Quote(pdf) + " -").out;
        std::smatch m;
        ASSERT_TRUE(std::regex_search(boxes, m,
                                      std::regex(R"re(xMin="([\d.]+)" yMin="([\d.]+)" xMax="[\d.]+" yMax="[\d.]+">QUICK<)re")))
            << boxes;
        EXPECT_LT(std::stod(m[1].str()), 144.0) << boxes;
        EXPECT_LT(std::stod(m[2].str()), 54.0) << boxes;
    }
}

TEST_F(TextLayerTest, TurnedTextIsDetectedAndShownUpright) {
    std::vector<std::string> letter;
    for (const char* words : {"THE EARLY BIRD CATCHES THE WORM", "BUT THE SECOND MOUSE GETS CHEESE",
                              "EVERY CLOUD HAS A SILVER LINING", "AND EVERY ROAD LEADS SOMEWHERE",
                              "A STITCH IN TIME SAVES NINE", "WHERE THERE IS SMOKE THERE IS FIRE",
                              "ACTIONS SPEAK LOUDER THAN WORDS", "BETTER LATE THAN NEVER AT ALL",
                              "CURIOSITY KILLED THE CAT TODAY", "DO NOT COUNT YOUR CHICKENS YET",
                              "FORTUNE FAVOURS THE BOLD ONES", "HONESTY IS THE BEST POLICY"}) {
        letter.push_back(words);
    }
    OwnedImage upright = test::TextPage(PATIMG_TYPE_GRAY, 1500, 1500, 300, letter);
    test::DrawMark(upright.image);
    // Scanned turned 90 cw, 180 and 270 cw: the correction turns back (ccw).
    for (int turnedCw : {90, 180, 270}) {
        SCOPED_TRACE(turnedCw);
        PATIMG turned{};
        ASSERT_EQ(HessomF_spcorrect(&upright.image, &turned, 360 - turnedCw, 0.0), 0);
        int direction = -1;
        ASSERT_EQ(HessomD_spdetect(&turned, &direction, nullptr), 0);
        EXPECT_EQ(direction, turnedCw);
        // Added with orientation correction (and a tag that the measure overrides).
        const fs::path pdf = Document("turn" + std::to_string(turnedCw) + ".pdf", turned,
                                      HESSOM_OPT_DIRECTION | HESSOM_OPT_ROTATE_180);
        EXPECT_EQ(test::MarkQuadrant(pdf), 0);
        HessomF_spfreeimage(&turned);
    }
    // A single line and a photo-like page are left alone.
    OwnedImage line = test::TextPage(PATIMG_TYPE_GRAY, 1500, 200, 300, {"ONE LINE ONLY"});
    OwnedImage photo = test::NoisePage(PATIMG_TYPE_GRAY, 900, 900, 300);
    for (const PATIMG* p : {&line.image, &photo.image}) {
        int direction = -1;
        ASSERT_EQ(HessomD_spdetect(p, &direction, nullptr), 0);
        EXPECT_EQ(direction, 0);
    }
}

TEST_F(TextLayerTest, MissingLanguageDataIsReported) {
    // Only the dictionary folder's data and the system folder are searched.
    ::setenv("TESSDATA_PREFIX", (dir_ / "empty").c_str(), 1);
    EXPECT_EQ(HessomC_exopen((dir_ / "x.pdf").c_str(), HESSOM_OPT_SEARCHABLE, 4), HESSOM_E_LANGUAGE);
    EXPECT_EQ(HessomC_exopen(nullptr, HESSOM_OPT_DIRECTION, 4), HESSOM_E_LANGUAGE);
    EXPECT_EQ(HessomC_exopen(nullptr, HESSOM_OPT_SKEW, 4), 0);
    // A dictionary folder holding the data is enough.
    fs::create_directories(dir_ / "dict" / "tessdata");
    fs::copy_file("/usr/share/tesseract-ocr/5/tessdata/eng.traineddata", dir_ / "dict" / "tessdata" / "eng.traineddata");
    ASSERT_EQ(HessomC_changepath((dir_ / "dict").c_str()), 0);
    EXPECT_EQ(HessomC_exopen(nullptr, HESSOM_OPT_SEARCHABLE, 4), 0);
}

}  // namespace
}  // namespace hessom
