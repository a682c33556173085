// The engine adapter over the recording fake: option words, document opening,
// document information, passwords, codes, landscape turns, the skew threshold,
// the OCR document and the odds (thumbnail size, a long dictionary folder).
// Then on the real engine: the multi-page file's life and pages shown upright.
#include "pdf_xform.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "encrypt_password.h"
#include "foundation/atomic_file.h"
#include "hessom/fake_engine.h"
#include "orb_ids.h"
#include "support/controller_fixture.h"
#include "support/hessom_fixtures.h"

namespace fs = std::filesystem;

namespace quenby {
namespace {

using quenbytest::Image;
using quenbytest::MakePage;
using quenbytest::MakeXform;
using quenbytest::String;
using quenbytest::W;
using quenbytest::Xform;

// Owns one password object for a test: made in the constructor, released in the destructor. An
// empty text leaves SetPassword uncalled, so the record can be given an object that holds no
// password, which is not the same as giving it no object. Keep a holder in one place, since a copy
// would release the same pointer again.
struct Holder {
    IEncryptPassword* p = nullptr;
    explicit Holder(const std::string& text) {
        NEW_EncryptPassword(&p);
        if (!text.empty()) {
            foundation::WString w = W(text);
            p->SetPassword(&w);
        }
    }
    ~Holder() { DELETE_EncryptPassword(&p); }
};

// Makes an image descriptor for tests on the fake engine. The size is a claim only: a 5000 x 7000
// page still points at the same 64 static bytes, so nothing may read its pixels. Tests on the real
// engine allocate their pages with Marked instead.
PATIMG Page(std::int32_t w, std::int32_t h, std::int32_t dpi, std::int32_t type = PATIMG_TYPE_GRAY) {
    static unsigned char pixels[64];
    PATIMG p{};
    p.buffer = pixels;
    p.width = w;
    p.height = h;
    p.xResolution = p.yResolution = dpi;
    p.type = type;
    // The line length is worked out from type and width, so the descriptor agrees with itself even
    // though no such line exists in the buffer.
    p.bytesPerLine = static_cast<std::uint32_t>(hessom::PackedLineBytes(type, w));
    return p;
}

// A JPEG header of w x h (no scan data: the fake only reads the header).
std::string JpegHeader(int w, int h) {
    std::string j = "\xFF\xD8\xFF\xC0";
    // The explicit length is needed because the literal starts with a zero byte; without it the
    // string would be built empty and the sizes below would land in the wrong place.
    j += std::string("\x00\x11\x08", 3);
    // Height goes before width, and the high byte before the low one: 300 becomes 0x01 0x2C, that
    // is 1 x 256 + 44.
    j += static_cast<char>(h >> 8);
    j += static_cast<char>(h & 0xFF);
    j += static_cast<char>(w >> 8);
    j += static_cast<char>(w & 0xFF);
    // Zero bytes again, so the length of 10 is spelled out.
    j += std::string("\x03\x01\x11\x00\x02\x11\x00\x03\x11\x00", 10);
    j += "\xFF\xDA\x00\x02\xFF\xD9";
    return j;
}

// A JPEG to PDF record with everything off and wide print limits.
Xform Job(std::uint32_t output = kFormatSinglePdf) {
    // Each test starts from this neutral record and switches on just what it examines, so a
    // changed option word or creator digit can be traced to one setting. The input type is JPEG
    // unless the test calls SetXformType afterwards.
    Xform x = MakeXform(kFormatJpeg, output);
    x->SetSearchablePDF(static_cast<std::int16_t>(ids::value::kOff));
    x->SetAdjustSkew(ids::value::kOff);
    x->SetAdjustDocumentDirection(ids::value::kOff);
    x->SetImageRotationByPDFTag(ids::value::kOff);
    x->SetPDFPassword(static_cast<std::int16_t>(ids::value::kOff));
    x->SetPDFCompression(4480);
    x->SetOCRLanguage(4423);
    // Limits of 1 to 100000 let the pages of the other tests through, so the submodeset call with
    // the document information is there for them to inspect.
    x->SetMinPDFPrintWidth(1);
    x->SetMaxPDFPrintWidth(100000);
    x->SetMinPDFPrintLength(1);
    x->SetMaxPDFPrintLength(100000);
    return x;
}

// Wraps a plain string in the string object that the adapter takes. The longest one used here is
// the dictionary folder of 1999 characters, well under the 4096 passed.
String Str(const std::string& s) {
    String out;
    NEW_CMSTR_CLASS_STR_LEN(&out.p, s.c_str(), 4096);
    return out;
}

// Runs the adapter against a recording fake: a test makes calls on xf_, then reads from fake_
// which engine calls came out, in what order and with what values. SetResult makes a named engine
// call fail, Clear drops the calls recorded so far, and LiveBuffers shows whether an image buffer
// was left unfreed.
class PDFXformTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // TMPDIR must be set, because a path cannot be built from a null pointer. The folder is
        // kept between tests, so a file of the same name may still be there from an earlier one.
        dir_ = fs::path(std::getenv("TMPDIR")) / "xform";
        fs::create_directories(dir_);
    }
    // The default size is an A4 page at 300 dpi: 2480 / 300 x 25.4 gives 210 mm. An empty name
    // stays an empty path rather than becoming the folder itself, and the engine is then opened
    // with a null path.
    Image Doc(const std::string& name, std::uint32_t w = 2480, std::uint32_t h = 3508, double dpi = 300) {
        SM_ImageProperty_Struct p{w, h, 8, 3, dpi, dpi};
        return MakePage("", name.empty() ? "" : (dir_ / name).string(), p);
    }
    fs::path File(const std::string& name, const std::string& bytes) const {
        const fs::path p = dir_ / name;
        // The stream is a temporary, so it is flushed and closed at the end of this statement and
        // the file is complete when the path is returned. A file already there is overwritten.
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }
    // Folds the two results of GetOption into one number, the error code if there is one and the
    // option word otherwise, so a table can list both. The start value 0xDEAD would show up if
    // GetOption reported success without writing the word.
    std::uint32_t Options(const Xform& x, int index, std::uint16_t tag, const PATIMG* image) {
        std::uint32_t out = 0xDEAD;
        const std::uint32_t r = xf_.GetOption(&out, x.get(), index, tag, image);
        return r != 0 ? r : out;
    }

    // The order of these members matters. The fake must exist before scoped_ puts it in place, and
    // xf_ comes last so that it is destroyed first, while the fake engine is still there to take
    // its calls.
    hessom::FakeEngine fake_;
    hessom::ScopedEngine scoped_{fake_};
    PDFXform xf_;
    fs::path dir_;
};

TEST_F(PDFXformTest, OptionWordFollowsTheSettingsAndThePageLimits) {
    struct Case {
        const char* name;
        std::int32_t w, h, dpi;
        std::uint32_t expected;  // with searchable, skew and direction on
    };
    // The limits are inclusive: 75 to 600 dpi and up to 10200 pixels on either side. Within them
    // the word is 0x1 for searchable text, 0x2 for skew and 0x4 for direction, together 0x7.
    // Beyond them just the skew bit is left, so 601 dpi gives 0x2.
    const std::vector<Case> cases = {
        {"600 dpi", 5000, 7000, 600, 0x7},
        {"601 dpi", 5000, 7000, 601, 0x2},
        {"75 dpi", 500, 700, 75, 0x7},
        {"74 dpi", 500, 700, 74, 0x2},
        {"10,200 px", 10200, 10200, 300, 0x7},
        {"10,201 px wide", 10201, 100, 300, 0x2},
        {"10,201 px tall", 100, 10201, 300, 0x2},
    };
    Xform x = Job();
    x->SetSearchablePDF(static_cast<std::int16_t>(ids::value::kOn));
    x->SetAdjustSkew(ids::value::kOn);
    x->SetAdjustDocumentDirection(ids::value::kOn);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const PATIMG p = Page(c.w, c.h, c.dpi);
        EXPECT_EQ(Options(x, 0, 4750, &p), c.expected);
    }
    EXPECT_EQ(Options(x, -1, 4750, nullptr), 0x7u);  // no image: no limits
    x->SetAdjustSkew(ids::value::kOff);
    x->SetSearchablePDF(static_cast<std::int16_t>(ids::value::kOff));
    EXPECT_EQ(Options(x, -1, 4750, nullptr), 0x4u);

    Xform tags = Job();
    tags->SetImageRotationByPDFTag(ids::value::kOn);
    // The rotation lies in the bits of 0x700, and the values do not rise with the tag: 4751 gives
    // 0x700 while 4753 gives 0x300. Tags next to the range, 4749 and 4754, and zero are refused
    // with 0xACA02, which Options returns in place of a word.
    const std::vector<std::pair<std::uint16_t, std::uint32_t>> byTag = {
        {4750, 0x100}, {4751, 0x700}, {4752, 0x500}, {4753, 0x300}, {4754, 0xACA02}, {4749, 0xACA02}, {0, 0xACA02}};
    for (const auto& [tag, expected] : byTag) {
        SCOPED_TRACE(tag);
        EXPECT_EQ(Options(tags, 3, tag, nullptr), expected);
    }
    // With index -1 the unknown tag 4999 is not refused, unlike 4754 with index 3 above; the word
    // is the full 0x700.
    EXPECT_EQ(Options(tags, -1, 4999, nullptr), 0x700u);
    EXPECT_EQ(Options(Job(), 0, 4999, nullptr), 0u);  // tags off: the tag is not read
}

TEST_F(PDFXformTest, PrepareChecksTypesAndAdjustsOutOfLimitPages) {
    struct Case {
        std::uint32_t in, out, result;
    };
    // An unsupported type on either side gives 0xACA03, whether the input is PNG or memory or the
    // output is TIFF.
    const std::vector<Case> cases = {
        {kFormatJpeg, kFormatSinglePdf, 0},
        {kFormatTiff, kFormatMultiPdf, 0},
        {4330, kFormatSinglePdf, 0},
        {4333, kFormatMultiPdf, 0},
        {kFormatPng, kFormatSinglePdf, 0xACA03},
        {kFormatJpeg, kFormatTiff, 0xACA03},
        {kFormatMemory, kFormatSinglePdf, 0xACA03},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        Xform x = Job();
        // Replaces the types that Job has set and leaves its other settings alone.
        x->SetXformType(c.in, c.out);
        Image img = Doc("t.pdf");
        EXPECT_EQ(xf_.PreparePDFXform(x.get(), img.get()), c.result);
        EXPECT_EQ(xf_.RefXformInfo() != nullptr, c.result == 0);  // clones freed on failure
        if (c.result == 0) {
            // A finish belongs to a successful prepare; it closes the document before the next
            // case opens one under the same name.
            EXPECT_EQ(xf_.FinishPDFXform(), 0u);
        }
    }
    // A missing record has its own code, 0xACA04, apart from the 0xACA03 of an unsupported type.
    EXPECT_EQ(xf_.PreparePDFXform(nullptr, Doc("t.pdf").get()), 0xACA04u);

    // At 601 dpi: normal compression, no searchable text, and the digit says so.
    Xform x = Job();
    x->SetPDFCompression(4481);
    x->SetSearchablePDF(static_cast<std::int16_t>(ids::value::kOn));
    fake_.Clear();
    ASSERT_EQ(xf_.PreparePDFXform(x.get(), Doc("hi.pdf", 4000, 5000, 601).get()), 0u);
    // RefXformInfo gives the adapter's own adjusted copy. The record passed in keeps its settings,
    // which is why the same x can be prepared again below at 600 dpi and get high compression and
    // searchable text.
    EXPECT_EQ(xf_.RefXformInfo()->GetPDFCompression(), 4480);
    EXPECT_EQ(xf_.RefXformInfo()->GetSearchablePDF(), static_cast<std::int16_t>(ids::value::kOff));
    EXPECT_EQ(fake_.CallsNamed("exmodeset").at(0).ints.at(0), 0);
    EXPECT_EQ(fake_.CallsNamed("exopen").at(0).ints.at(0), 0u);
    // In the creator text the last digit follows the compression and the one before it the
    // searchable text. Both were asked for, which would be 1012, but the 601 dpi page lost both,
    // so 1001 is written.
    EXPECT_EQ(fake_.CallsNamed("submodeset").at(0).texts.at(0), "Vessa SC1001");
    // The same job at 600 dpi keeps both.
    fake_.Clear();
    ASSERT_EQ(xf_.PreparePDFXform(x.get(), Doc("ok.pdf", 4000, 5000, 600).get()), 0u);
    EXPECT_EQ(fake_.CallsNamed("exmodeset").at(0).ints.at(0), 2);
    EXPECT_EQ(fake_.CallsNamed("exopen").at(0).ints.at(0), 1u);
    EXPECT_EQ(fake_.CallsNamed("submodeset").at(0).texts.at(0), "Vessa SC1012");
}

TEST_F(PDFXformTest, MultiPageOutputExistsFromTheOpen) {
    const fs::path out = dir_ / "multi.pdf";
    ASSERT_EQ(xf_.PreparePDFXform(Job(kFormatMultiPdf).get(), Doc("multi.pdf").get()), 0u);
    EXPECT_TRUE(fs::exists(out));
    EXPECT_EQ(fs::file_size(out), 0u);
    // A refused open removes the file it made.
    fs::remove(out);
    fake_.SetResult("exopen", HESSOM_E_NOT_WRITTEN);
    EXPECT_EQ(xf_.PreparePDFXform(Job(kFormatMultiPdf).get(), Doc("multi.pdf").get()), 0xAF200u);
    EXPECT_FALSE(fs::exists(out));
    // Single-page output is not made before it is complete.
    fake_.SetResult("exopen", 0);
    ASSERT_EQ(xf_.PreparePDFXform(Job().get(), Doc("single.pdf").get()), 0u);
    EXPECT_FALSE(fs::exists(dir_ / "single.pdf"));
    ASSERT_EQ(xf_.FinishPDFXform(), 0u);

    // Finished with no page, or with a failed write, the empty file goes; a
    // document written over it stays, and so does a file that was there before.
    const PATIMG page = Page(20, 30, 300);
    struct Case {
        const char* name;
        bool before;
        int pages;
        int closeResult;
        bool stays;
    };
    // What decides is whether the adapter made the file itself and whether a page was added and
    // the close succeeded.
    for (const Case& c :
         {Case{"no page", false, 0, 0, false}, Case{"failed write", false, 1, HESSOM_E_NOT_WRITTEN, false},
          Case{"written", false, 1, 0, true}, Case{"there before", true, 0, 0, true}}) {
        SCOPED_TRACE(c.name);
        // Cases may leave the file behind, so each one starts without it; removing a file that is
        // not there is no error.
        fs::remove(out);
        // This file is empty, just like the one the adapter makes at the open. Size alone
        // therefore cannot tell them apart, and the adapter has to remember whether the file was
        // there before.
        if (c.before) File("multi.pdf", "");
        ASSERT_EQ(xf_.PreparePDFXform(Job(kFormatMultiPdf).get(), Doc("multi.pdf").get()), 0u);
        for (int i = 0; i < c.pages; ++i) ASSERT_EQ(xf_.ExecXferPatImgData(&page, i, 4750), 0u);
        fake_.SetResult("exclose", c.closeResult);
        // The result is not checked because the failed write is expected to report an error here;
        // this loop is about the file alone.
        xf_.FinishPDFXform();
        fake_.SetResult("exclose", 0);
        EXPECT_EQ(fs::exists(out), c.stays);
    }
}

TEST_F(PDFXformTest, OpenPassesModeLanguagePathAndDocumentInformation) {
    Xform x = Job();
    x->SetOCRLanguage(4402);
    x->SetPDFCompression(4481);
    // The length is 8 + 50 + 3 + 3 = 64 bytes, one more than fits. Cutting by bytes alone would
    // leave two of the last character's three bytes, so the text has to end at 8 + 50 + 3 = 61.
    const std::string producer = "Scanner " + std::string(50, 'x') + "\xE6\x97\xA5\xE6\x9C\xAC";  // 64 bytes
    foundation::WString wp = W(producer);
    x->SetProducer(&wp);
    ASSERT_EQ(xf_.OpenHessomModule(x.get(), Doc("o.pdf").get()), 0u);
    // The order is part of the contract: modes are set before the document is opened, and the
    // document information is written into the open document.
    ASSERT_EQ(fake_.Names(), (std::vector<std::string>{"exmodeset", "exopen", "submodeset"}));
    // The 2 comes from compression 4481, and 4 and 256 are the mode and sub-mode that
    // GetOCRSetting gives for language 4402.
    EXPECT_EQ(fake_.CallsNamed("exmodeset")[0].ints, (std::vector<std::int64_t>{2, 4, 256}));
    const hessom::FakeCall open = fake_.CallsNamed("exopen")[0];
    EXPECT_EQ(open.texts[0], (dir_ / "o.pdf").string());
    // The 0 says that searchable text is off. The 4 is not the language mode, although it matches
    // here: the OCR open passes 4 as well, with language mode 32.
    EXPECT_EQ(open.ints, (std::vector<std::int64_t>{0, 4}));
    const hessom::FakeCall info = fake_.CallsNamed("submodeset")[0];
    EXPECT_EQ(info.ints[0], HESSOM_SUBMODE_DOCINFO);
    EXPECT_EQ(info.word, 0x1100180001u);
    EXPECT_EQ(info.texts[0], "Vessa SC1002");
    // Cut to 63 bytes before the three-byte character that would not fit.
    EXPECT_EQ(info.texts[1], producer.substr(0, 61));

    fake_.Clear();
    ASSERT_EQ(xf_.OpenHessomModule(x.get(), Doc("").get()), 0u);
    EXPECT_TRUE(fake_.CallsNamed("exopen")[0].nullTexts[0]);  // no output path
}

TEST_F(PDFXformTest, DocumentInformationOnlyWithinThePrintLimits) {
    Xform x = Job();
    x->SetMinPDFPrintWidth(100);
    x->SetMaxPDFPrintWidth(200);
    x->SetMinPDFPrintLength(300);
    x->SetMaxPDFPrintLength(400);
    // Both ends of both ranges count as inside, and one side out of range is enough to drop the
    // information. The open itself still succeeds.
    const std::vector<std::tuple<std::uint32_t, std::uint32_t, bool>> cases = {
        {100, 300, true},  {200, 400, true},  {150, 350, true},  {99, 350, false},
        {201, 350, false}, {150, 299, false}, {150, 401, false},
    };
    for (const auto& [w, h, info] : cases) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        fake_.Clear();
        ASSERT_EQ(xf_.OpenHessomModule(x.get(), Doc("p.pdf", w, h).get()), 0u);
        EXPECT_EQ(fake_.CallsNamed("submodeset").size(), info ? 1u : 0u);
        // OpenHessomModule was called directly, without a prepare, so the test closes the document
        // through the engine rather than with FinishPDFXform.
        HessomC_exclose(nullptr);
    }
}

TEST_F(PDFXformTest, PasswordsReachTheEngineAndTheCreatorDigit) {
    struct Case {
        std::string user, owner;
        std::int16_t setting;
        const char* creator;
    };
    // The hundreds digit adds up the passwords present: 1 for the user, 2 for the owner, 3 for
    // both. With setting 4081 the digit is 0 although both holders have text, because the setting
    // is looked at before the holders.
    const std::vector<Case> cases = {
        {"", "", 4080, "Vessa SC1001"},      {"u\xC3\xA9", "", 4080, "Vessa SC1101"},
        {"", "boss", 4080, "Vessa SC1201"},  {"u", "boss", 4080, "Vessa SC1301"},
        {"u", "boss", 4081, "Vessa SC1001"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.creator);
        Holder user(c.user), owner(c.owner);
        Xform x = Job();
        x->SetPDFPassword(c.setting);
        x->SetUserPassword(user.p);
        x->SetOwnerPassword(owner.p);
        fake_.Clear();
        ASSERT_EQ(xf_.OpenHessomModule(x.get(), Doc("p.pdf").get()), 0u);
        EXPECT_EQ(fake_.CallsNamed("submodeset").at(0).texts.at(0), c.creator);
        const auto calls = fake_.CallsNamed("PDFpassword");
        if (c.setting == 4081) {
            EXPECT_TRUE(calls.empty());
        } else {
            // The call is made even when both texts are empty, as in the first case. The engine
            // then receives two empty strings, in the order user, owner.
            ASSERT_EQ(calls.size(), 1u);
            EXPECT_EQ(calls[0].texts, (std::vector<std::string>{c.user, c.owner}));
        }
        HessomC_exclose(nullptr);
    }
    // Passwords on without an owner holder: refused, and no document stays open.
    Xform x = Job();
    x->SetPDFPassword(static_cast<std::int16_t>(ids::value::kOn));
    fake_.Clear();
    EXPECT_EQ(xf_.OpenHessomModule(x.get(), Doc("p.pdf").get()), 0xACA00u);
    EXPECT_TRUE(fake_.CallsNamed("exopen").empty());
}

TEST_F(PDFXformTest, LanguageCodesAndResultTranslation) {
    // Each row is the language code, the engine's mode and its sub-mode. Several codes share a
    // mode and differ in the sub-mode alone: 4408, 4409, 4419 and 4425 all give 8, with 0, 4, 3
    // and 2.
    const std::vector<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>> valid = {
        {4401, 4, 0},  {4402, 4, 256},  {4403, 16, 1},      {4404, 32, 0},    {4405, 2048, 0},
        {4406, 64, 0}, {4407, 4096, 0}, {4408, 8, 0},       {4409, 8, 4},     {4410, 32, 1},
        {4412, 16, 0}, {4413, 3, 0},    {4414, 1048576, 0}, {4415, 128, 0},   {4416, 16384, 0},
        {4417, 64, 1}, {4418, 256, 0},  {4419, 8, 3},       {4420, 32768, 0}, {4422, 8192, 5},
        {4423, 2, 0},  {4424, 128, 1},  {4425, 8, 2},       {4426, 16, 2},    {4427, 32, 2},
    };
    for (const auto& [code, mode, sub] : valid) {
        SCOPED_TRACE(code);
        std::uint32_t m = 0, s = 0;
        ASSERT_EQ(GetOCRSetting(code, &m, &s), 0u);
        EXPECT_EQ(m, mode);
        EXPECT_EQ(s, sub);
    }
    // 4411 and 4421 are gaps inside the range, and 4400 and 4428 lie just outside its ends, so a
    // plain range check would not be enough.
    for (std::uint32_t bad : {4411u, 4421u, 4400u, 4428u, 0u}) {
        std::uint32_t m = 0, s = 0;
        EXPECT_EQ(GetOCRSetting(bad, &m, &s), 0xACA02u) << bad;
    }
    std::uint32_t m = 0;
    // The code 4423 is valid, so the refusal can come from the null output alone. Both outputs are
    // required.
    EXPECT_EQ(GetOCRSetting(4423, &m, nullptr), 0xACA02u);
    EXPECT_EQ(GetOCRSetting(4423, nullptr, &m), 0xACA02u);

    // Each row is the engine result, its PDF code and its OCR code. Zero and positive results
    // count as success. An unlisted negative one such as -2000 falls back to 0xAF200 for PDF and
    // 0xAF500 for OCR. -1001 and -1003 stay 0xAF200 in both tables, so the OCR table is not the
    // PDF one with that code swapped.
    const std::vector<std::tuple<int, std::uint32_t, std::uint32_t>> codes = {
        {0, 0, 0},
        {5, 0, 0},
        {-1008, 0xAC90B, 0xAC90B},
        {-1007, 0xAF200, 0xAF500},
        {-1006, 0xAF200, 0xAF500},
        {-1005, 0xAF200, 0xAF500},
        {-1004, 0xAC90B, 0xAC90B},
        {-1003, 0xAF200, 0xAF200},
        {-1002, 0xA9800, 0xA9800},
        {-1001, 0xAF200, 0xAF200},
        {-1, 0xAF200, 0xAF500},
        {-2000, 0xAF200, 0xAF500},
    };
    for (const auto& [result, pdf, ocr] : codes) {
        SCOPED_TRACE(result);
        EXPECT_EQ(TranslateHessomErrorCode(result), pdf);
        EXPECT_EQ(TranslateHessomErrorCodeOCR(result), ocr);
    }
}

TEST_F(PDFXformTest, LandscapePagesAreTurnedAndTheirTagShifted) {
    struct Case {
        std::uint16_t byTag;
        std::uint16_t tag;
        bool landscape;
        std::uint32_t rotation;  // rotation bits of the page's option word
    };
    // A landscape page is turned by 270 before it is added, so its tag moves back one step to make
    // up for it, and 4750 wraps round to 4753. Tag 4751 thus gets the 0x100 of 4750, and 4750 gets
    // the 0x300 of 4753. With tags off a turned page gets 0x300 whatever its tag, and a portrait
    // page gets 0.
    const std::vector<Case> cases = {
        {ids::value::kOn, 4750, true, 0x300},  {ids::value::kOn, 4751, true, 0x100},
        {ids::value::kOn, 4752, true, 0x700},  {ids::value::kOn, 4753, true, 0x500},
        {ids::value::kOn, 4750, false, 0x100}, {ids::value::kOn, 4753, false, 0x300},
        {ids::value::kOff, 4750, true, 0x300}, {ids::value::kOff, 4752, true, 0x300},
        {ids::value::kOff, 4751, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.byTag) + "/" + std::to_string(c.tag) + (c.landscape ? " landscape" : ""));
        Xform x = Job();
        x->SetImageRotationByPDFTag(c.byTag);
        ASSERT_EQ(xf_.PreparePDFXform(x.get(), Doc("l.pdf").get()), 0u);
        // Drops the calls of the prepare, so that the list of names below holds the calls for the
        // page alone.
        fake_.Clear();
        const PATIMG page = c.landscape ? Page(30, 20, 300) : Page(20, 30, 300);
        ASSERT_EQ(xf_.ExecXferPatImgData(&page, 2, c.tag), 0u);
        const auto names = fake_.Names();
        if (c.landscape) {
            // The turned copy is freed after spmake, since spmake reads it; freeing it earlier
            // would hand the engine a dead buffer.
            ASSERT_EQ(names, (std::vector<std::string>{"spcorrect", "changeoption", "spmake", "spfreeimage"}));
            const hessom::FakeCall turn = fake_.CallsNamed("spcorrect")[0];
            EXPECT_EQ(turn.ints[0], 270);
            EXPECT_EQ(turn.angle, 0.0);
            EXPECT_EQ(fake_.CallsNamed("spmake")[0].image->width, 20);  // the portrait copy
        } else {
            ASSERT_EQ(names, (std::vector<std::string>{"changeoption", "spmake"}));
            // A portrait page goes to the engine in the caller's own buffer, with no copy to free.
            EXPECT_EQ(fake_.CallsNamed("spmake")[0].image->buffer, page.buffer);
        }
        EXPECT_EQ(fake_.CallsNamed("changeoption")[0].ints[0] & 0x700, c.rotation);
        EXPECT_EQ(fake_.LiveBuffers(), 0u);
        ASSERT_EQ(xf_.FinishPDFXform(), 0u);
    }
    // An unknown tag on a turned page, with tags on.
    Xform x = Job();
    x->SetImageRotationByPDFTag(ids::value::kOn);
    ASSERT_EQ(xf_.PreparePDFXform(x.get(), Doc("l.pdf").get()), 0u);
    const PATIMG wide = Page(30, 20, 300);
    EXPECT_EQ(xf_.ExecXferPatImgData(&wide, 0, 4760), 0xACA02u);
    // The refusal must not leave a turned copy behind, just as with a page that succeeds.
    EXPECT_EQ(fake_.LiveBuffers(), 0u);
    EXPECT_EQ(xf_.ExecXferPatImgData(nullptr, 0, 4750), 0xACA02u);
}

TEST_F(PDFXformTest, OneLineBlackAndWhitePagesAreWrapped) {
    ASSERT_EQ(xf_.PreparePDFXform(Job().get(), Doc("w.pdf").get()), 0u);
    struct Case {
        std::int32_t w, h, type;
        bool wrapped;
    };
    // All three conditions have to hold. One pixel more in width, a second line or a grey image
    // each gives a page with no submodeset call at all.
    for (const Case c : {Case{8, 1, PATIMG_TYPE_BW, true}, Case{9, 1, PATIMG_TYPE_BW, false},
                         Case{8, 2, PATIMG_TYPE_BW, false}, Case{8, 1, PATIMG_TYPE_GRAY, false}}) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " type " + std::to_string(c.type));
        fake_.Clear();
        const PATIMG p = Page(c.w, c.h, 300, c.type);
        ASSERT_EQ(xf_.ExecXferPatImgData(&p, 0, 4750), 0u);
        const auto wraps = fake_.CallsNamed("submodeset");
        if (!c.wrapped) {
            EXPECT_TRUE(wraps.empty());
            continue;
        }
        // One line is landscape: it is turned first, and its copy is the page added.
        EXPECT_EQ(fake_.Names(), (std::vector<std::string>{"spcorrect", "changeoption", "submodeset", "spmake",
                                                           "submodeset", "spfreeimage"}));
        // One submodeset comes right before spmake and the other right after it, with different
        // words, so the setting surrounds this single page.
        EXPECT_EQ(wraps[0].word, 0x80001u);
        EXPECT_EQ(wraps[1].word, 0x500080001u);
    }
}

TEST_F(PDFXformTest, JpegPagesEmbedWhenPortraitAndTurnWhenLandscape) {
    Xform x = Job();
    x->SetImageRotationByPDFTag(ids::value::kOn);
    ASSERT_EQ(xf_.PreparePDFXform(x.get(), Doc("j.pdf").get()), 0u);
    const String portrait = Str(File("p.jpg", JpegHeader(200, 300)).string());
    const String landscape = Str(File("l.jpg", JpegHeader(300, 200)).string());

    // A portrait JPEG has its header decoded for the size, and then the file itself is handed over
    // by path. Its picture data is not decoded here, so no image buffer has to be freed.
    fake_.Clear();
    ASSERT_EQ(xf_.ExecXferJpegData(portrait.get(), 0, 4751), 0u);
    EXPECT_EQ(fake_.Names(), (std::vector<std::string>{"spJPEGdecode", "changeoption", "addimage"}));
    EXPECT_EQ(fake_.CallsNamed("spJPEGdecode")[0].ints[0], 1);  // the header only
    EXPECT_EQ(fake_.CallsNamed("changeoption")[0].ints[0], 0x700);
    EXPECT_EQ(fake_.CallsNamed("addimage")[0].texts[0], (dir_ / "p.jpg").string());

    fake_.Clear();
    ASSERT_EQ(xf_.ExecXferJpegData(landscape.get(), 1, 4751), 0u);
    // The header is read first, and the full decode follows once the page proves to be landscape.
    // The first spfreeimage must be for the decoded picture, because spmake still needs the turned
    // one; the second releases that.
    EXPECT_EQ(fake_.Names(), (std::vector<std::string>{"spJPEGdecode", "spJPEGdecode", "spcorrect", "changeoption",
                                                       "spfreeimage", "spmake", "spfreeimage"}));
    EXPECT_EQ(fake_.CallsNamed("spJPEGdecode")[1].ints[0], 0);
    EXPECT_EQ(fake_.CallsNamed("spcorrect")[0].ints[0], 270);
    EXPECT_EQ(fake_.CallsNamed("changeoption")[0].ints[0], 0x100);  // 4751 shifted to 4750
    EXPECT_EQ(fake_.LiveBuffers(), 0u);

    // A failing turn frees what was decoded.
    fake_.SetResult("spcorrect", HESSOM_E_MEMORY);
    EXPECT_EQ(xf_.ExecXferJpegData(landscape.get(), 2, 4750), 0xA9800u);
    EXPECT_EQ(fake_.LiveBuffers(), 0u);
}

TEST_F(PDFXformTest, SkewThresholdAndDetectionRequests) {
    struct Case {
        double angle;
        int direction;
        bool corrected;
    };
    // The limit lies between 0.0087265 and 0.0087266 and applies to the size of the angle,
    // whatever its sign. A detected direction counts by itself: 90 with an angle of 0.0 is still
    // corrected.
    const std::vector<Case> cases = {
        {0.0087266, 0, true},   {-0.0087266, 0, true}, {0.0087265, 0, false},
        {-0.0087265, 0, false}, {0.0, 90, true},       {0.0, 0, false},
    };
    const PATIMG page = Page(20, 30, 300);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.angle) + " / " + std::to_string(c.direction));
        fake_.Clear();
        fake_.SetDetection(c.direction, c.angle);
        PATIMG dst{};
        // Starts at -1, a value that is never expected, so the check also proves that the flag was
        // written when nothing was corrected.
        signed char corrected = -1;
        ASSERT_EQ(xf_.AdjustSkewAndWELKCore(&page, &dst, ids::value::kOn, ids::value::kOn, &corrected), 0u);
        EXPECT_EQ(corrected, c.corrected ? 1 : 0);
        ASSERT_EQ(fake_.CallsNamed("spcorrect").size(), c.corrected ? 1u : 0u);
        if (c.corrected) {
            // Direction and angle reach spcorrect just as detected, with the sign unchanged; the
            // threshold decides whether to correct, not by how much.
            EXPECT_EQ(fake_.CallsNamed("spcorrect")[0].ints[0], c.direction);
            EXPECT_EQ(fake_.CallsNamed("spcorrect")[0].angle, c.angle);
        }
        ASSERT_EQ(xf_.FinishAdjustSkewAndWELK(&dst), 0u);
    }
    EXPECT_EQ(fake_.LiveBuffers(), 0u);

    // What is asked: skew only, direction only (the thumbnail), both; and at
    // 1200 dpi with both on only the angle.
    struct Ask {
        std::uint16_t skew, direction;
        std::int32_t dpi;
        bool wantAngle, wantDirection, detect;
    };
    // At 1200 dpi the direction is given up, as in the option word. A job that wants both still
    // gets its angle, but one that wants the direction alone has nothing left to ask, so spdetect
    // is not called at all.
    for (const Ask a : {Ask{ids::value::kOn, ids::value::kOff, 300, true, false, true},
                        Ask{ids::value::kOff, ids::value::kOn, 300, false, true, true},
                        Ask{ids::value::kOn, ids::value::kOn, 1200, true, false, true},
                        Ask{ids::value::kOff, ids::value::kOn, 1200, false, false, false},
                        Ask{ids::value::kOff, ids::value::kOff, 300, false, false, false}}) {
        fake_.Clear();
        const PATIMG p = Page(20, 30, a.dpi);
        PATIMG dst{};
        signed char corrected = -1;
        ASSERT_EQ(xf_.AdjustSkewAndWELKCore(&p, &dst, a.skew, a.direction, &corrected), 0u);
        const auto detect = fake_.CallsNamed("spdetect");
        ASSERT_EQ(detect.size(), a.detect ? 1u : 0u);
        if (a.detect) {
            EXPECT_EQ(detect[0].wantAngle, a.wantAngle);
            EXPECT_EQ(detect[0].wantDirection, a.wantDirection);
        }
    }
    PATIMG dst{};
    signed char corrected = 0;
    EXPECT_EQ(xf_.AdjustSkewAndWELKCore(nullptr, &dst, ids::value::kOn, ids::value::kOn, &corrected), 0xACA02u);
    EXPECT_EQ(xf_.AdjustSkewAndWELKCore(&page, &dst, ids::value::kOn, ids::value::kOn, nullptr), 0xACA02u);

    // The correction road opens the engine without a file, for memory pages only.
    Xform mem = Job();
    // Memory input is what PreparePDFXform refuses with 0xACA03, so the two prepare methods do not
    // stand in for each other.
    mem->SetXformType(kFormatMemory, kFormatMemory);
    fake_.Clear();
    ASSERT_EQ(xf_.PrepareAdjustSkewAndWELK(mem.get(), Doc("").get()), 0u);
    EXPECT_TRUE(fake_.CallsNamed("exopen").at(0).nullTexts[0]);
    EXPECT_EQ(xf_.PrepareAdjustSkewAndWELK(Job().get(), Doc("").get()), 0xACA03u);
}

TEST_F(PDFXformTest, OcrDocumentIsNamedByItsRecord) {
    Image img = Doc("ocr.pdf");
    ASSERT_EQ(xf_.PrepareOCR(kFormatTiff, 4404, img.get()), 0u);
    EXPECT_EQ(fake_.Names(), (std::vector<std::string>{"exmodeset", "exopen", "submodeset"}));
    EXPECT_EQ(fake_.CallsNamed("exmodeset")[0].ints, (std::vector<std::int64_t>{0, 32, 0}));
    const hessom::FakeCall open = fake_.CallsNamed("exopen")[0];
    // The document is opened with a null path, and its name reaches the engine afterwards in the
    // submodeset record checked below.
    EXPECT_TRUE(open.nullTexts[0]);
    EXPECT_EQ(open.ints, (std::vector<std::int64_t>{97, 4}));
    const hessom::FakeCall record = fake_.CallsNamed("submodeset")[0];
    EXPECT_EQ(record.ints[0], HESSOM_SUBMODE_OCROUTPUT);
    EXPECT_EQ(record.word, 0x100001u);
    EXPECT_EQ(record.texts[0], (dir_ / "ocr.pdf").string());

    // Engine failures come through the OCR table.
    fake_.SetResult("spmake", HESSOM_E_RECOGNITION);
    const PATIMG p = Page(20, 30, 300);
    EXPECT_EQ(xf_.ExecXferPatImgDataOCR(&p), 0xAF500u);
    EXPECT_EQ(xf_.ExecXferPatImgDataOCR(nullptr), 0xACA02u);
    fake_.SetResult("addimage", HESSOM_E_LANGUAGE);
    // The test makes no such file: the scripted addimage result decides the outcome.
    EXPECT_EQ(xf_.ExecXferJpegDataOCR(Str("/x.jpg").get()), 0xAC90Bu);
    EXPECT_EQ(xf_.FinishOCR(), 0u);

    // 4330 is accepted as input for a PDF but not for OCR. The lines after it try a language in a
    // gap of the table, an empty output path, which would leave the document without a name, and a
    // missing image property.
    EXPECT_EQ(xf_.PrepareOCR(4330, 4404, img.get()), 0xACA03u);
    EXPECT_EQ(xf_.PrepareOCR(kFormatJpeg, 4411, img.get()), 0xACA02u);
    EXPECT_EQ(xf_.PrepareOCR(kFormatJpeg, 4404, Doc("").get()), 0xACA02u);
    EXPECT_EQ(xf_.PrepareOCR(kFormatJpeg, 4404, nullptr), 0xACA04u);
}

TEST_F(PDFXformTest, ThumbnailSizeAndLongDictionaryFolder) {
    ASSERT_EQ(xf_.PreparePDFXform(Job().get(), Doc("t.pdf").get()), 0u);
    const String thumb = Str(File("t.jpg", JpegHeader(75, 106)).string());
    PATIMG page = Page(2480, 3508, 300, PATIMG_TYPE_COLOR);
    ASSERT_EQ(xf_.SetThumbnail(&page, thumb.get(), 0), 0u);
    const hessom::FakeCall t = fake_.CallsNamed("PDFthumbnail").at(0);
    // The size comes from the page, not from the JPEG header. The longer side is 106 and the other
    // is rounded down: 106 x 2480 / 3508 = 74.9 gives 74, although the header says 75. The 1 after
    // the height marks a colour page.
    EXPECT_EQ(t.ints,
              (std::vector<std::int64_t>{static_cast<std::int64_t>(JpegHeader(75, 106).size()), 74, 106, 1, 1}));
    EXPECT_EQ(t.bytes, JpegHeader(75, 106).size());
    PATIMG grey = Page(300, 200, 300);
    fake_.Clear();
    ASSERT_EQ(xf_.SetThumbnail(&grey, thumb.get(), 0), 0u);
    // The same portrait JPEG now goes with a landscape page, so the sides change over: 106 x 200 /
    // 300 = 70.7 gives 70. The value after the height is 0 for a grey page.
    EXPECT_EQ(fake_.CallsNamed("PDFthumbnail").at(0).ints,
              (std::vector<std::int64_t>{static_cast<std::int64_t>(JpegHeader(75, 106).size()), 106, 70, 0, 1}));
    EXPECT_EQ(xf_.SetThumbnail(&grey, Str((dir_ / "none.jpg").string()).get(), 0), 0xAF205u);
    EXPECT_EQ(xf_.SetThumbnail(nullptr, thumb.get(), 0), 0xACA04u);

    // The dictionary folder reaches the engine whole, with its slash.
    const std::string folder = "/" + std::string(1998, 'd');
    ASSERT_EQ(xf_.Initialize(Str(folder).get(), 0), 0u);
    EXPECT_EQ(fake_.CallsNamed("changepath").at(0).texts.at(0), folder + "/");
    fake_.Clear();
    // With an empty folder the engine's path is left alone; adding the slash regardless would have
    // pointed it at the root.
    ASSERT_EQ(xf_.Initialize(Str("").get(), 1), 0u);
    EXPECT_TRUE(fake_.CallsNamed("changepath").empty());
}

// ---- On the real engine --------------------------------------------------------------

class PDFXformEngineTest : public ::testing::Test {
  protected:
    // This fixture puts no fake in place, so its pages need real pixels and the results are read
    // back from the PDF files. It uses a folder of its own, apart from the files of the
    // fake-engine tests.
    void SetUp() override {
        dir_ = fs::path(std::getenv("TMPDIR")) / "engine";
        fs::create_directories(dir_);
    }
    static Xform TaggedJob(std::uint32_t output, std::uint16_t byTag) {
        Xform x = Job(output);
        x->SetImageRotationByPDFTag(byTag);
        return x;
    }
    // Takes size and resolution from the page itself, so the record of the output always agrees
    // with the pixels that are added.
    Image Doc(const std::string& name, const PATIMG& page) const {
        SM_ImageProperty_Struct p{static_cast<std::uint32_t>(page.width),
                                  static_cast<std::uint32_t>(page.height),
                                  8,
                                  1,
                                  double(page.xResolution),
                                  double(page.yResolution)};
        return MakePage("", (dir_ / name).string(), p);
    }
    // A grey page with the mark in its top-left corner.
    static hessom::OwnedImage Marked(int w, int h) {
        hessom::OwnedImage page;
        // EXPECT is used because the ASSERT macros return without a value, which does not compile
        // in a function that returns a page.
        EXPECT_EQ(page.Allocate(w, h, PATIMG_TYPE_GRAY, 100, 100), 0);
        // Fills whole lines, including any padding at their ends. The product is formed in size_t.
        std::memset(page.image.buffer, 0xFF, std::size_t{page.image.bytesPerLine} * h);
        hessom::test::DrawMark(page.image);
        return page;
    }
    static std::string Pages(const fs::path& pdf) {
        const std::string info = hessom::test::Tool("pdfinfo " + hessom::test::Quote(pdf)).out;
        const std::size_t at = info.find("Pages:");
        // If there is no such line, the whole output is returned, so that the failed comparison
        // shows what pdfinfo printed. If the line is the last and has no line break, the count
        // becomes huge and substr stops at the end of the text.
        return at == std::string::npos ? info : info.substr(at, info.find('\n', at) - at);
    }

    PDFXform xf_;
    fs::path dir_;
};

// The scan engine waits for a multi-page document's file: it exists, empty,
// from the open, is replaced by the whole document at the end, and goes when no
// page was added.
TEST_F(PDFXformEngineTest, MultiPageFileExistsFromTheOpenAndIsWholeAfterTheClose) {
    hessom::OwnedImage page = Marked(200, 300);
    const fs::path out = dir_ / "multi.pdf";
    ASSERT_EQ(
        xf_.PreparePDFXform(TaggedJob(kFormatMultiPdf, ids::value::kOn).get(), Doc("multi.pdf", page.image).get()), 0u);
    EXPECT_TRUE(fs::exists(out));
    for (std::uint32_t i = 0; i < 3; ++i) {
        ASSERT_EQ(xf_.ExecXferPatImgData(&page.image, i, 4750), 0u);
        // The file stays empty after each page, so whoever waits for it never sees half a
        // document.
        EXPECT_EQ(fs::file_size(out), 0u);
    }
    ASSERT_EQ(xf_.FinishPDFXform(), 0u);
    EXPECT_EQ(hessom::test::Tool("qpdf --check " + hessom::test::Quote(out)).status, 0);
    // Compares the text with the spacing that pdfinfo prints, not just the number.
    EXPECT_EQ(Pages(out), "Pages:           3");

    const fs::path none = dir_ / "none.pdf";
    ASSERT_EQ(xf_.PreparePDFXform(TaggedJob(kFormatMultiPdf, ids::value::kOn).get(), Doc("none.pdf", page.image).get()),
              0u);
    EXPECT_TRUE(fs::exists(none));
    ASSERT_EQ(xf_.FinishPDFXform(), 0u);
    EXPECT_FALSE(fs::exists(none));
    // Once both documents are finished, no entry whose name starts with a dot may be left beside
    // them.
    for (const auto& e : fs::directory_iterator(dir_)) EXPECT_NE(e.path().filename().string()[0], '.') << e.path();
}

// A multi-page document that cannot be written at the end (a full volume)
// fails the finish, and the file made at the open goes with it.
TEST_F(PDFXformEngineTest, MultiPageFileGoesWhenTheDocumentCannotBeWritten) {
    hessom::OwnedImage page = Marked(200, 300);
    // The document gets a folder to itself, so the check at the end can demand that it is empty
    // and would also notice anything left next to the file.
    fs::create_directories(dir_ / "full");
    const fs::path out = dir_ / "full" / "doc.pdf";
    ASSERT_EQ(
        xf_.PreparePDFXform(TaggedJob(kFormatMultiPdf, ids::value::kOn).get(), Doc("full/doc.pdf", page.image).get()),
        0u);
    EXPECT_TRUE(fs::exists(out));
    for (std::uint32_t i = 0; i < 2; ++i) ASSERT_EQ(xf_.ExecXferPatImgData(&page.image, i, 4750), 0u);
    // The hook returns an errno value, and 0 lets the step go on. It fails just the write of this
    // one target, and it is set after the pages are added, so the prepare and the pages run
    // undisturbed.
    foundation::setAtomicFileFaultHook([&](foundation::AtomicFileStep step, const fs::path& target) {
        return step == foundation::AtomicFileStep::Write && target == out ? ENOSPC : 0;
    });
    // EXPECT rather than ASSERT, so that the next line is reached even on failure. The hook refers
    // to the local variable out and must be cleared before the test returns.
    EXPECT_EQ(xf_.FinishPDFXform(), 0xAF200u);
    foundation::setAtomicFileFaultHook({});
    EXPECT_TRUE(fs::is_empty(dir_ / "full"));
}

// Pages scanned turned as their tag says are shown upright, portrait and
// landscape, engine image and JPEG. Without tags a landscape page, which goes
// in turned, is shown as scanned.
TEST_F(PDFXformEngineTest, TaggedAndLandscapePagesAreShownUpright) {
    struct Case {
        std::uint16_t byTag;
        std::uint16_t tag;
        int clockwise;  // the turn that shows the scanned page upright
    };
    const std::vector<Case> cases = {{ids::value::kOn, 4750, 0},
                                     {ids::value::kOn, 4751, 90},
                                     {ids::value::kOn, 4752, 180},
                                     {ids::value::kOn, 4753, 270},
                                     {ids::value::kOff, 4752, 0}};
    for (const Case& c : cases) {
        for (bool landscape : {false, true}) {
            for (bool jpeg : {false, true}) {
                SCOPED_TRACE(std::to_string(c.byTag) + "/" + std::to_string(c.tag) +
                             (landscape ? " landscape" : " portrait") + (jpeg ? " jpeg" : " engine image"));
                hessom::OwnedImage upright = landscape ? Marked(300, 200) : Marked(200, 300);
                PATIMG scanned{};
                // Turning the upright page by the same number makes the page as scanned. With tag
                // 4751 an upright 200 x 300 page becomes 300 x 200, so it goes in as landscape:
                // the adapter turns it and shifts its tag to 4750, and the viewer must still show
                // it as portrait.
                ASSERT_EQ(HessomF_spcorrect(&upright.image, &scanned, c.clockwise, 0.0), 0);
                const fs::path pdf = dir_ / "shown.pdf";
                ASSERT_EQ(
                    xf_.PreparePDFXform(TaggedJob(kFormatSinglePdf, c.byTag).get(), Doc("shown.pdf", scanned).get()),
                    0u);
                if (jpeg) {
                    const fs::path file = dir_ / "scanned.jpg";
                    // A complete JPEG made from the same pixels, since the real engine has to
                    // decode it, unlike the bare headers used with the fake.
                    hessom::test::WriteJpeg(scanned, file, {false, 1, 100, 100, 90});
                    ASSERT_EQ(xf_.ExecXferJpegData(Str(file.string()).get(), 0, c.tag), 0u);
                } else {
                    ASSERT_EQ(xf_.ExecXferPatImgData(&scanned, 0, c.tag), 0u);
                }
                ASSERT_EQ(xf_.FinishPDFXform(), 0u);
                // The turned page is a plain descriptor that frees nothing by itself. It is
                // released after the finish, when the document no longer needs it.
                HessomF_spfreeimage(&scanned);
                // Marked draws in the top-left corner, so quadrant 0 means that the mark is back
                // where it began.
                EXPECT_EQ(hessom::test::MarkQuadrant(pdf), 0);
                hessom::PixPtr shown = hessom::test::Render(pdf, 20, false);
                ASSERT_TRUE(shown);
                // The shape is checked as well as the mark: the rendered page must be wider than
                // high just when the upright page was.
                EXPECT_EQ(pixGetWidth(shown.get()) > pixGetHeight(shown.get()), landscape);
            }
        }
    }
}

}  // namespace
}  // namespace quenby
