// Searchable pages and orientation on the real engine with Tesseract: the text
// layer read back by pdftotext, the resolution limits, upright turns, and the
// OCR languages with their fallback to English.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "foundation/paths.h"
#include "hessom/engine.h"
#include "hessom/hessom.h"
#include "recognizer.h"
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
    static std::string Text(const fs::path& pdf) { return test::Tool("pdftotext " + test::Quote(pdf) + " -").out; }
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
    for (const Case c : {Case{HESSOM_OPT_ROTATE_0, 0}, Case{HESSOM_OPT_ROTATE_90, 90}, Case{HESSOM_OPT_ROTATE_180, 180},
                         Case{HESSOM_OPT_ROTATE_270, 270}}) {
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
        ASSERT_TRUE(std::regex_search(
            boxes, m, std::regex(R"re(xMin="([\d.]+)" yMin="([\d.]+)" xMax="[\d.]+" yMax="[\d.]+">QUICK<)re")))
            << boxes;
        EXPECT_LT(std::stod(m[1].str()), 144.0) << boxes;
        EXPECT_LT(std::stod(m[2].str()), 54.0) << boxes;
    }
}

TEST_F(TextLayerTest, TurnedTextIsDetectedAndShownUpright) {
    std::vector<std::string> letter;
    for (const char* words :
         {"THE EARLY BIRD CATCHES THE WORM", "BUT THE SECOND MOUSE GETS CHEESE", "EVERY CLOUD HAS A SILVER LINING",
          "AND EVERY ROAD LEADS SOMEWHERE", "A STITCH IN TIME SAVES NINE", "WHERE THERE IS SMOKE THERE IS FIRE",
          "ACTIONS SPEAK LOUDER THAN WORDS", "BETTER LATE THAN NEVER AT ALL", "CURIOSITY KILLED THE CAT TODAY",
          "DO NOT COUNT YOUR CHICKENS YET", "FORTUNE FAVOURS THE BOLD ONES", "HONESTY IS THE BEST POLICY"}) {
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
        const fs::path pdf =
            Document("turn" + std::to_string(turnedCw) + ".pdf", turned, HESSOM_OPT_DIRECTION | HESSOM_OPT_ROTATE_180);
        EXPECT_EQ(test::MarkQuadrant(pdf), 0);
        HessomF_spfreeimage(&turned);
    }
    // A single line and a photo-like page are left alone.
    OwnedImage line = test::TextPage(PATIMG_TYPE_GRAY, 1500, 200, 300, {"ONE LINE ONLY"});
    OwnedImage photo = test::NoisePage(PATIMG_TYPE_GRAY, 900, 600, 300);
    for (const PATIMG* p : {&line.image, &photo.image}) {
        int direction = -1;
        ASSERT_EQ(HessomD_spdetect(p, &direction, nullptr), 0);
        EXPECT_EQ(direction, 0);
    }
}

// Without a confident orientation (a single line, a photo) a page keeps its
// pixels and its tag's turn: scanned turned and tagged so, it shows upright;
// scanned turned without a tag, it shows as scanned.
TEST_F(TextLayerTest, UnsureOrientationLeavesPixelsAndTagStanding) {
    OwnedImage line = test::TextPage(PATIMG_TYPE_GRAY, 2400, 200, 300,
                                     {"THE EARLY BIRD CATCHES THE WORM BUT THE SECOND MOUSE GETS THE CHEESE"});
    test::DrawMark(line.image);
    OwnedImage photo = test::NoisePage(PATIMG_TYPE_GRAY, 900, 600, 300);
    test::DrawMark(photo.image);
    struct Case {
        int scannedCcw;  // how the page lies in its pixels
        std::uint32_t bits;
        int rotate;    // the shown page's /Rotate
        int quadrant;  // where the mark is shown
    };
    const std::vector<Case> cases = {{180, HESSOM_OPT_ROTATE_180, 180, 0},
                                     {90, HESSOM_OPT_ROTATE_90, 90, 0},
                                     {270, HESSOM_OPT_ROTATE_270, 270, 0},
                                     {180, HESSOM_OPT_ROTATE_0, 0, 3}};
    for (const auto& [name, upright] : {std::pair{"one line", &line.image}, std::pair{"photo", &photo.image}}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(name) + " scanned " + std::to_string(c.scannedCcw) + " shown " +
                         std::to_string(c.rotate));
            PATIMG scanned{};
            ASSERT_EQ(HessomF_spcorrect(upright, &scanned, c.scannedCcw, 0.0), 0);
            int direction = -1;
            ASSERT_EQ(HessomD_spdetect(&scanned, &direction, nullptr), 0);
            EXPECT_EQ(direction, 0);
            const fs::path pdf = Document("unsure.pdf", scanned, HESSOM_OPT_DIRECTION | c.bits);
            EXPECT_EQ(test::MarkQuadrant(pdf), c.quadrant);
            const std::string info = test::Tool("pdfinfo " + test::Quote(pdf)).out;
            EXPECT_NE(info.find("Page rot:        " + std::to_string(c.rotate) + "\n"), std::string::npos) << info;
            // The image is the scanned pixels' size: nothing was turned.
            const std::string list = test::Tool("pdfimages -list " + test::Quote(pdf)).out;
            std::smatch m;
            ASSERT_TRUE(std::regex_search(list, m, std::regex(R"(image\s+(\d+)\s+(\d+))"))) << list;
            EXPECT_EQ(std::stoi(m[1].str()), scanned.width);
            EXPECT_EQ(std::stoi(m[2].str()), scanned.height);
            HessomF_spfreeimage(&scanned);
        }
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
    fs::copy_file("/usr/share/tesseract-ocr/5/tessdata/eng.traineddata",
                  dir_ / "dict" / "tessdata" / "eng.traineddata");
    ASSERT_EQ(HessomC_changepath((dir_ / "dict").c_str()), 0);
    EXPECT_EQ(HessomC_exopen(nullptr, HESSOM_OPT_SEARCHABLE, 4), 0);
}

// The raw data of the first stream that `key` (as "/Thumb" or "/Tx0")
// refers to, read with qpdf; empty when there is none.
std::string StreamOf(const fs::path& pdf, const std::string& key) {
    const fs::path qdf = pdf.string() + ".qdf";
    if (test::Tool("qpdf --qdf --object-streams=disable " + test::Quote(pdf) + " " + test::Quote(qdf)).status != 0) {
        return {};
    }
    const std::string objects = test::ReadAll(qdf);
    std::smatch m;
    if (!std::regex_search(objects, m, std::regex(key + R"( (\d+) 0 R)"))) return {};
    const auto r = test::Tool("qpdf --show-object=" + m[1].str() + " --raw-stream-data " + test::Quote(qdf));
    fs::remove(qdf);
    return r.status == 0 ? r.out : std::string();
}

// High compression makes a smaller image only: the page is recognised at its
// full resolution, so its text layer, and its thumbnail, are those of the
// normal document.
TEST_F(TextLayerTest, HighCompressionKeepsTheTextLayerAndThumbnail) {
    OwnedImage page = test::TextPage(PATIMG_TYPE_GRAY, 2400, 900, 600, kLines);
    const fs::path jpeg = dir_ / "fine.jpg";
    test::WriteJpeg(page.image, jpeg, {false, 1, 600, 600, 90});
    OwnedImage small = test::TextPage(PATIMG_TYPE_COLOR, 106, 40, 100, {"THUMB"});
    const fs::path thumbnail = dir_ / "thumb.jpg";
    test::WriteJpeg(small.image, thumbnail, {false, 1, 100, 100, 90});
    const std::string thumb = test::ReadAll(thumbnail);
    for (bool file : {false, true}) {
        SCOPED_TRACE(file ? "JPEG file" : "engine image");
        std::string layers[2], boxes[2];
        for (int kind : {0, 2}) {
            const fs::path pdf = dir_ / ("kind" + std::to_string(kind) + ".pdf");
            ASSERT_EQ(HessomC_exmodeset(kind, 2, 0), 0);
            ASSERT_EQ(HessomC_exopen(pdf.c_str(), HESSOM_OPT_SEARCHABLE, 4), 0);
            ASSERT_EQ(HessomC_PDFthumbnail(reinterpret_cast<const std::uint8_t*>(thumb.data()),
                                           static_cast<std::uint32_t>(thumb.size()), 106, 40, 1, 1),
                      0);
            ASSERT_EQ(file ? HessomC_addimage(jpeg.c_str()) : HessomC_spmake(&page.image, nullptr), 0);
            ASSERT_EQ(HessomC_exclose(nullptr), 0);
            // The image itself is 600 dpi, or 200 under high compression.
            const std::string list = test::Tool("pdfimages -list " + test::Quote(pdf)).out;
            EXPECT_NE(list.find(kind == 0 ? "2400   900" : " 800   300"), std::string::npos) << list;
            EXPECT_EQ(StreamOf(pdf, "/Thumb"), thumb);
            layers[kind / 2] = StreamOf(pdf, "/Tx0");
            boxes[kind / 2] = test::Tool("pdftotext -bbox " + test::Quote(pdf) + " -").out;
        }
        EXPECT_NE(layers[0], "");
        EXPECT_EQ(layers[1], layers[0]);
        EXPECT_NE(boxes[0].find(">QUICK<"), std::string::npos) << boxes[0];
        EXPECT_EQ(boxes[1], boxes[0]);
    }
    ASSERT_EQ(HessomC_exmodeset(0, 2, 0), 0);
}

// The text layers of every page share one copy of the glyph-less font.
TEST_F(TextLayerTest, TheFontIsEmbeddedOncePerDocument) {
    const fs::path pdf = dir_ / "three.pdf";
    ASSERT_EQ(HessomC_exopen(pdf.c_str(), HESSOM_OPT_SEARCHABLE, 4), 0);
    const std::vector<std::vector<std::string>> pages = {
        {"FIRST PAGE OF THREE"}, {"SECOND PAGE OF THREE"}, {"THIRD PAGE OF THREE"}};
    for (const auto& lines : pages) {
        OwnedImage page = test::TextPage(PATIMG_TYPE_GRAY, 1200, 300, 300, lines);
        ASSERT_EQ(HessomC_spmake(&page.image, nullptr), 0);
    }
    ASSERT_EQ(HessomC_exclose(nullptr), 0);
    EXPECT_EQ(test::Tool("qpdf --check " + test::Quote(pdf)).status, 0);
    const std::string text = Text(pdf);
    for (const char* word : {"FIRST", "SECOND", "THIRD"}) EXPECT_NE(text.find(word), std::string::npos) << text;

    const fs::path qdf = dir_ / "three.qdf";
    ASSERT_EQ(test::Tool("qpdf --qdf --object-streams=disable " + test::Quote(pdf) + " " + test::Quote(qdf)).status, 0);
    const std::string objects = test::ReadAll(qdf);
    const auto count = [&](const std::string& pattern) {
        const std::regex re(pattern);
        return std::distance(std::sregex_iterator(objects.begin(), objects.end(), re), std::sregex_iterator());
    };
    EXPECT_EQ(count(R"(/Tx0 \d+ 0 R)"), 3);
    EXPECT_EQ(count(R"(/FontFile2 \d+ 0 R)"), 1);
    EXPECT_EQ(count(R"(/Type /FontDescriptor)"), 1);
    // Every layer's font resource names the same object.
    std::set<std::string> fonts;
    int layers = 0;
    const std::regex fontRef(R"(/Font\s*<<\s*/([\w-]+)\s+(\d+) 0 R\s*>>)");
    for (auto it = std::sregex_iterator(objects.begin(), objects.end(), fontRef); it != std::sregex_iterator(); ++it) {
        fonts.insert((*it)[2].str());
        ++layers;
    }
    EXPECT_EQ(layers, 3);
    EXPECT_EQ(fonts.size(), 1u);
}

// Each OCR language (mode, sub) names its Tesseract data; five valid pairs
// have none of their own and recognise as English; anything else is unknown.
TEST(LanguageTable, ModeAndSubNameTheTesseractLanguage) {
    struct Case {
        std::uint32_t mode, sub;
        const char* name;
        bool fallback;
    };
    const std::vector<Case> cases = {
        {4, 0, "chi_sim", false}, {4, 256, "chi_tra", false}, {16, 1, "ces", false},   {32, 0, "deu", false},
        {2048, 0, "dan", false},  {64, 0, "spa", false},      {4096, 0, "fin", false}, {8, 0, "fra", false},
        {32, 1, "hun", false},    {16, 0, "ita", false},      {3, 0, "jpn", false},    {1048576, 0, "kor", false},
        {128, 0, "nld", false},   {16384, 0, "nor", false},   {64, 1, "pol", false},   {256, 0, "por", false},
        {8, 3, "rus", false},     {32768, 0, "swe", false},   {8192, 5, "tur", false}, {2, 0, "eng", false},
        {8, 4, "eng", true},      {128, 1, "eng", true},      {8, 2, "eng", true},     {16, 2, "eng", true},
        {32, 2, "eng", true},     {8, 1, "", false},          {2, 1, "", false},       {4, 1, "", false},
        {0, 0, "", false},        {8192, 0, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.mode) + "/" + std::to_string(c.sub));
        bool fallback = !c.fallback;
        EXPECT_EQ(LanguageName(c.mode, c.sub, &fallback), c.name);
        EXPECT_EQ(fallback, c.fallback);
        EXPECT_EQ(HessomC_exmodeset(0, c.mode, c.sub), c.name[0] == '\0' ? HESSOM_E_ARGUMENT : HESSOM_OK);
    }
}

// A language without data, in the dictionary folder or the system's, is
// recognised as English with a debug line saying so; a pair without a language
// of its own says so when it is chosen; a language with data is used as it is.
TEST_F(TextLayerTest, LanguagesWithoutDataRecogniseAsEnglish) {
    // The system folder holds English only; the dictionary folder what a case puts there.
    const fs::path system = dir_ / "system";
    const fs::path dictionary = dir_ / "dictionary";
    fs::create_directories(system);
    for (const char* f : {"eng.traineddata", "pdf.ttf"}) {
        fs::create_symlink(foundation::Paths::tessdataFolder() / f, system / f);
    }
    const char* prefix = std::getenv("TESSDATA_PREFIX");
    const std::string previous = prefix != nullptr ? prefix : "";
    ::setenv("TESSDATA_PREFIX", system.c_str(), 1);
    std::vector<std::string> lines;
    SetDebugSink([&](const std::string& line) { lines.push_back(line); });

    struct Case {
        const char* name;
        std::uint32_t mode, sub;
        bool ownData;  // the dictionary folder holds the language's data
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {"German without data", 32, 0, false, {"OCR language data deu is missing; recognising as eng"}},
        {"German with data", 32, 0, true, {}},
        {"pair without a language", 8, 4, false, {"OCR language 8/4 recognises as eng"}},
        {"English", 2, 0, false, {}},
    };
    OwnedImage page = test::TextPage(PATIMG_TYPE_GRAY, 1200, 450, 300, kLines);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dictionary);
        fs::create_directories(dictionary / "tessdata");
        // English's model under the language's name stands for its data.
        if (c.ownData) fs::copy_file(system / "eng.traineddata", dictionary / "tessdata" / "deu.traineddata");
        ASSERT_EQ(HessomC_changepath(dictionary.c_str()), 0);
        lines.clear();
        ASSERT_EQ(HessomC_exmodeset(0, c.mode, c.sub), 0);
        const fs::path pdf = Document("language.pdf", page.image, HESSOM_OPT_SEARCHABLE);
        EXPECT_EQ(lines, c.lines);
        const std::string text = Text(pdf);
        for (const char* word : {"QUICK", "LAZY", "DOZEN"}) EXPECT_NE(text.find(word), std::string::npos) << text;
    }
    SetDebugSink({});
    ASSERT_EQ(HessomC_changepath(""), 0);
    if (prefix != nullptr) {
        ::setenv("TESSDATA_PREFIX", previous.c_str(), 1);
    } else {
        ::unsetenv("TESSDATA_PREFIX");
    }
}

}  // namespace
}  // namespace hessom
