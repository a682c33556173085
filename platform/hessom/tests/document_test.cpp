// The real engine's documents, checked with qpdf and poppler's tools: pages of
// every kind, page sizes, embedded JPEG bytes, turns, document information,
// thumbnails, passwords, file handling and bad input.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "dispatch/clock.h"
#include "foundation/atomic_file.h"
#include "foundation/paths.h"
#include "hessom/engine.h"
#include "hessom/hessom.h"
#include "pdf_document.h"
#include "support/hessom_fixtures.h"

namespace fs = std::filesystem;

namespace hessom {
namespace {

using test::Quote;
using test::ReadAll;
using test::Tool;

// Gives the tests one folder under TMPDIR, which must be set. Nothing empties it between tests, so
// a test writes its input files itself and removes or replaces any name it needs in a known state.
class DocumentTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::path(std::getenv("TMPDIR")) / "doc";
        fs::create_directories(dir_);
        // Each test starts from this accepted mode; CallOrderAndBadRecordsAreRefused shows two
        // combinations that are turned down.
        ASSERT_EQ(HessomC_exmodeset(0, 2, 0), 0);
    }
    fs::path Path(const std::string& name) const { return dir_ / name; }

    // A colour or grey JPEG page of w x h at 300 dpi with a mark in its corner.
    fs::path Jpeg(const std::string& name, std::int32_t type, int w, int h, const test::JpegOptions& o = {}) {
        // The 0xFF fill means white for colour and grey only. In a black-and-white page set bits
        // are black, so such pages come from MarkedPage instead.
        OwnedImage page;
        EXPECT_EQ(page.Allocate(w, h, type, 300, 300), 0);
        std::memset(page.image.buffer, 0xFF, std::size_t{page.image.bytesPerLine} * h);
        test::DrawMark(page.image);
        const fs::path p = Path(name);
        test::WriteJpeg(page.image, p, o);
        return p;
    }

    // Builds a white page with the mark, held in memory for HessomC_spmake. White is 0 for
    // black-and-white pages and 0xFF for the others, so the fill depends on the type.
    static OwnedImage MarkedPage(std::int32_t type, int w, int h, int dpi) {
        OwnedImage page;
        EXPECT_EQ(page.Allocate(w, h, type, dpi, dpi), 0);
        std::memset(page.image.buffer, type == PATIMG_TYPE_BW ? 0 : 0xFF, std::size_t{page.image.bytesPerLine} * h);
        test::DrawMark(page.image);
        return page;
    }

    // The extra options are pasted straight after the command name, so they must begin with a
    // space.
    static std::string Info(const fs::path& pdf, const std::string& extra = "") {
        return Tool("pdfinfo" + extra + " " + Quote(pdf)).out;
    }
    // qpdf exits with a non-zero status for warnings as well as errors, so a file that is merely
    // repairable fails too. An encrypted file needs its password here.
    static void ExpectValid(const fs::path& pdf, const std::string& password = "") {
        const auto r =
            Tool("qpdf --check" + (password.empty() ? "" : " --password=" + Quote(password)) + " " + Quote(pdf));
        EXPECT_EQ(r.status, 0) << r.out;
    }

    fs::path dir_;
};

TEST_F(DocumentTest, PagesOfEveryKindMakeAValidDocumentWithTheirSizes) {
    // At 300 dpi this is 2480 * 72 / 300 = 595.2 by 3508 * 72 / 300 = 841.92 points, the A4 size
    // expected for page 1.
    const fs::path jpeg = Jpeg("a4.jpg", PATIMG_TYPE_COLOR, 2480, 3508);
    const fs::path pdf = Path("kinds.pdf");
    ASSERT_EQ(HessomC_exopen(pdf.c_str(), 0, 4), 0);
    ASSERT_EQ(HessomC_addimage(jpeg.c_str()), 0);
    OwnedImage colour = MarkedPage(PATIMG_TYPE_COLOR, 200, 300, 100);
    OwnedImage grey = MarkedPage(PATIMG_TYPE_GRAY, 150, 100, 150);
    // 203 pixels do not fill whole bytes: a row needs 26 bytes with 5 bits unused, so the encoder
    // must stop at the width and not at the byte. At 72 dpi one pixel is one point.
    OwnedImage bits = MarkedPage(PATIMG_TYPE_BW, 203, 144, 72);
    ASSERT_EQ(HessomC_spmake(&colour.image, nullptr), 0);
    ASSERT_EQ(HessomC_spmake(&grey.image, nullptr), 0);
    ASSERT_EQ(HessomC_spmake(&bits.image, nullptr), 0);
    ASSERT_EQ(HessomC_exclose(nullptr), 0);

    ExpectValid(pdf);
    const std::string info = Tool("pdfinfo -f 1 -l 4 " + Quote(pdf)).out;
    // The search strings include pdfinfo's column padding, so their spaces must stay exactly as
    // they are.
    EXPECT_NE(info.find("Pages:           4"), std::string::npos) << info;
    EXPECT_NE(info.find("Page    1 size:  595.2 x 841.92 pts"), std::string::npos) << info;
    EXPECT_NE(info.find("Page    2 size:  144 x 216 pts"), std::string::npos) << info;
    EXPECT_NE(info.find("Page    3 size:  72 x 48 pts"), std::string::npos) << info;
    EXPECT_NE(info.find("Page    4 size:  203 x 144 pts"), std::string::npos) << info;

    const std::string list = Tool("pdfimages -list " + Quote(pdf)).out;
    // pdfimages numbers images from 0 across the document, so image 3 on page 4 also shows that
    // each earlier page holds a single image. The black-and-white page must be stored as 1-bit
    // CCITT data.
    EXPECT_TRUE(std::regex_search(list, std::regex(R"(\n\s+1\s+0 image\s+2480\s+3508\s+rgb\s+3\s+8\s+jpeg)"))) << list;
    EXPECT_TRUE(std::regex_search(list, std::regex(R"(\n\s+4\s+3 image\s+203\s+144\s+gray\s+1\s+1\s+ccitt)"))) << list;

    // The JPEG page's stream is the file, byte for byte.
    ASSERT_EQ(Tool("pdfimages -j -f 1 -l 1 " + Quote(pdf) + " " + Quote(Path("out"))).status, 0);
    EXPECT_EQ(ReadAll(Path("out-000.jpg")), ReadAll(jpeg));
    // Set bits render black, on white, where they were drawn.
    for (int page = 2; page <= 4; ++page) {
        SCOPED_TRACE(page);
        const fs::path one = Path("page.pdf");
        // Each page is split into a file of its own, since the mark is looked for in a one-page
        // document; the dot after --pages stands for the input file.
        ASSERT_EQ(Tool("qpdf " + Quote(pdf) + " --pages . " + std::to_string(page) + " -- " + Quote(one)).status, 0);
        EXPECT_EQ(test::MarkQuadrant(one), 0);
    }
}

TEST_F(DocumentTest, JpegDensityDecidesThePageSize) {
    struct Case {
        const char* name;
        std::int32_t type;
        test::JpegOptions options;
        const char* size;
    };
    // Density units follow JFIF: 1 is per inch, 2 per centimetre, 0 none. 118 per cm is 299.72
    // dpi, and 200 * 72 / 299.72 = 48.0448, so the density is not rounded to a whole dpi first.
    // Without a unit the 1 x 1 is ignored and 300 dpi assumed: 200 * 72 / 300 = 48.
    const std::vector<Case> cases = {
        {"200 dpi", PATIMG_TYPE_COLOR, {false, 1, 200, 200, 90}, "72 x 108 pts"},
        {"dots per cm", PATIMG_TYPE_GRAY, {false, 2, 118, 118, 90}, "48.0448 x 72.0673 pts"},
        {"no density", PATIMG_TYPE_COLOR, {false, 0, 1, 1, 90}, "48 x 72 pts"},
        {"progressive grey", PATIMG_TYPE_GRAY, {true, 1, 100, 100, 90}, "144 x 216 pts"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path jpeg = Jpeg(std::string(c.name) + ".jpg", c.type, 200, 300, c.options);
        const fs::path pdf = Path(std::string(c.name) + ".pdf");
        ASSERT_EQ(HessomC_exopen(pdf.c_str(), 0, 4), 0);
        ASSERT_EQ(HessomC_addimage(jpeg.c_str()), 0);
        ASSERT_EQ(HessomC_exclose(nullptr), 0);
        ExpectValid(pdf);
        EXPECT_NE(Info(pdf).find(std::string("Page size:       ") + c.size), std::string::npos) << Info(pdf);
        ASSERT_EQ(Tool("pdfimages -j " + Quote(pdf) + " " + Quote(Path("x"))).status, 0);
        // The embedded stream equals the input file for the progressive and density-less files
        // too, so none of them is re-encoded on the way in.
        EXPECT_EQ(ReadAll(Path("x-000.jpg")), ReadAll(jpeg));
    }
}

// Option bits 0x100..0x700 become /Rotate 0, 270, 180 and 90: a page scanned
// turned is shown upright by its tag.
TEST_F(DocumentTest, RotationBitsTurnTheShownPage) {
    struct Case {
        std::uint32_t bits;
        int quadrant;  // where the top-left mark is shown
    };
    // /Rotate turns clockwise, and quadrants count along the rows: 0 top left, 1 top right, 2
    // bottom left, 3 bottom right. 0x700 is a turn of 90, which takes the top-left mark to the top
    // right, quadrant 1.
    const std::vector<Case> cases = {{0x100, 0}, {0x700, 1}, {0x500, 3}, {0x300, 2}};
    const fs::path jpeg = Jpeg("turn.jpg", PATIMG_TYPE_COLOR, 200, 300);
    OwnedImage bits = MarkedPage(PATIMG_TYPE_BW, 300, 200, 100);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bits);
        // File pages and memory pages go in through different calls, and both must follow the
        // option bits.
        for (bool engineImage : {false, true}) {
            const fs::path pdf = Path("turn.pdf");
            // Opened with 0x700 on purpose: the later call must replace these bits, not add to
            // them. With 0x100 merged in, the result would still be 0x700 and the mark would show
            // in quadrant 1, not 0.
            ASSERT_EQ(HessomC_exopen(pdf.c_str(), 0x700, 4), 0);
            ASSERT_EQ(HessomC_changeoption(c.bits), 0);
            ASSERT_EQ(engineImage ? HessomC_spmake(&bits.image, nullptr) : HessomC_addimage(jpeg.c_str()), 0);
            ASSERT_EQ(HessomC_exclose(nullptr), 0);
            EXPECT_EQ(test::MarkQuadrant(pdf), c.quadrant);
        }
    }
}

TEST_F(DocumentTest, DocumentInformationAndThumbnail) {
    const fs::path jpeg = Jpeg("p.jpg", PATIMG_TYPE_COLOR, 200, 300);
    const fs::path thumb = Jpeg("t.jpg", PATIMG_TYPE_COLOR, 75, 106);
    const fs::path pdf = Path("info.pdf");
    ASSERT_EQ(HessomC_exopen(pdf.c_str(), 0, 4), 0);
    // UTF-8 with an accented letter and two CJK characters. The latter do not fit PDF's one-byte
    // text encoding, so the string has to be converted for pdfinfo to print it back unchanged.
    const std::string producer = "Scanner \xC3\xA9\xE6\x97\xA5\xE6\x9C\xAC";
    // The record holds plain pointers, so producer has to live at least until the call that reads
    // it.
    HessomDocInfoRecord record{kHessomDocInfoHeader, "Vessa SC1012", producer.c_str()};
    ASSERT_EQ(HessomC_submodeset(HESSOM_SUBMODE_DOCINFO, &record), 0);
    const std::string t = ReadAll(thumb);
    // Given while the document is open and before its first page, the page that will carry it. The
    // 75 x 106 passed here matches the JPEG's own size.
    ASSERT_EQ(HessomC_PDFthumbnail(reinterpret_cast<const std::uint8_t*>(t.data()), t.size(), 75, 106, 1, 1), 0);
    ASSERT_EQ(HessomC_addimage(jpeg.c_str()), 0);
    // The second page lets the final count catch a thumbnail attached to every page.
    ASSERT_EQ(HessomC_addimage(jpeg.c_str()), 0);
    ASSERT_EQ(HessomC_exclose(nullptr), 0);

    ExpectValid(pdf);
    const std::string info = Info(pdf);
    EXPECT_NE(info.find("Creator:         Vessa SC1012"), std::string::npos) << info;
    EXPECT_NE(info.find("Producer:        " + producer), std::string::npos) << info;
    EXPECT_NE(info.find("CreationDate:"), std::string::npos) << info;
    // Page 1 carries the thumbnail as a DCT stream of at most 106 pixels.
    const fs::path qdf = Path("info.qdf");
    // QDF form with object streams off leaves each dictionary as readable text; packed into
    // compressed streams, the keys would escape the searches below.
    ASSERT_EQ(Tool("qpdf --qdf --object-streams=disable " + Quote(pdf) + " " + Quote(qdf)).status, 0);
    const std::string objects = ReadAll(qdf);
    EXPECT_TRUE(std::regex_search(objects, std::regex(R"(/Thumb \d+ 0 R)"))) << objects.substr(0, 2000);
    // The match keeps iterators into objects, so that string must outlive it. The captured group
    // is the thumbnail's object number.
    const std::smatch m = [&] {
        std::smatch s;
        std::regex_search(objects, s, std::regex(R"(/Thumb (\d+) 0 R)"));
        return s;
    }();
    ASSERT_FALSE(m.empty());
    // Asks the QDF file, not the original, because qpdf renumbers objects when it writes one and
    // the number was read from there.
    const std::string shown = Tool("qpdf --show-object=" + m[1].str() + " " + Quote(qdf)).out;
    EXPECT_NE(shown.find("/Filter /DCTDecode"), std::string::npos) << shown;
    EXPECT_NE(shown.find("/Height 106"), std::string::npos) << shown;
    EXPECT_NE(shown.find("/Width 75"), std::string::npos) << shown;
    // Only page 1 has one.
    const std::regex thumbKey("/Thumb ");
    // The iterator keeps a pointer to its expression, so thumbKey has to be a named object. A
    // default-built iterator marks the end of the matches.
    EXPECT_EQ(std::distance(std::sregex_iterator(objects.begin(), objects.end(), thumbKey), std::sregex_iterator()), 1);
}

TEST_F(DocumentTest, PasswordsEncryptWithAes256) {
    const fs::path jpeg = Jpeg("p.jpg", PATIMG_TYPE_COLOR, 200, 300);
    struct Case {
        const char* name;
        std::string user, owner;
        bool needsPassword;
        bool modify;
    };
    // A user password alone locks opening but restricts nothing. An owner password alone leaves
    // the file open to read but forbids changes. Two empty strings mean no encryption at all.
    const std::vector<Case> cases = {
        {"user", "s\xC3\xA9same", "", true, true},
        {"owner", "", "boss", false, false},
        {"both", "open", "boss", true, false},
        {"neither", "", "", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path pdf = Path(std::string(c.name) + ".pdf");
        ASSERT_EQ(HessomC_exopen(pdf.c_str(), 0, 4), 0);
        ASSERT_EQ(HessomC_PDFpassword(c.user.c_str(), c.owner.c_str()), 0);
        ASSERT_EQ(HessomC_addimage(jpeg.c_str()), 0);
        ASSERT_EQ(HessomC_exclose(nullptr), 0);
        // Without a password pdfinfo can open the file unless a user password was set, so the
        // owner-only document must still open.
        EXPECT_EQ(Tool("pdfinfo " + Quote(pdf)).status != 0, c.needsPassword);
        if (!c.user.empty()) {
            EXPECT_EQ(Tool("pdfinfo -upw " + Quote(c.user) + " " + Quote(pdf)).status, 0);
            ExpectValid(pdf, c.user);
        }
        const std::string pw = c.user.empty() ? "" : " --password=" + Quote(c.user);
        // The user password, when there is one, opens the file here, so the permissions listed are
        // those a reader gets, not the owner's.
        const std::string enc = Tool("qpdf --show-encryption" + pw + " " + Quote(pdf)).out;
        if (c.user.empty() && c.owner.empty()) {
            EXPECT_NE(enc.find("File is not encrypted"), std::string::npos) << enc;
            continue;
        }
        // Revision 6 with the AESv3 crypt filter is PDF's AES-256 encryption; an older revision
        // would show a different number.
        EXPECT_NE(enc.find("R = 6"), std::string::npos) << enc;
        EXPECT_NE(enc.find("AESv3"), std::string::npos) << enc;
        EXPECT_NE(enc.find(std::string("modify other: ") + (c.modify ? "allowed" : "not allowed")), std::string::npos)
            << enc;
        EXPECT_NE(enc.find("print high resolution: allowed"), std::string::npos) << enc;
        EXPECT_NE(enc.find("extract for any purpose: allowed"), std::string::npos) << enc;
    }
    // The passwords belong to the document they were given for.
    const fs::path next = Path("next.pdf");
    ASSERT_EQ(HessomC_exopen(next.c_str(), 0, 4), 0);
    ASSERT_EQ(HessomC_addimage(jpeg.c_str()), 0);
    ASSERT_EQ(HessomC_exclose(nullptr), 0);
    // No password was given after this open, so a leftover from the last encrypted case would make
    // pdfinfo fail here.
    EXPECT_EQ(Tool("pdfinfo " + Quote(next)).status, 0);
}

TEST_F(DocumentTest, FilesAppearWholeOrNotAtAll) {
    const fs::path jpeg = Jpeg("p.jpg", PATIMG_TYPE_COLOR, 200, 300);
    // An unwritable folder.
    const fs::path locked = Path("locked");
    fs::create_directories(locked);
    ::chmod(locked.c_str(), 0500);
    if (::access(locked.c_str(), W_OK) != 0) {  // root writes anywhere
        // The open itself reports the unwritable folder, so the caller learns of it before any
        // page is encoded, and no partial file stays behind.
        EXPECT_EQ(HessomC_exopen((locked / "x.pdf").c_str(), 0, 4), HESSOM_E_NOT_WRITTEN);
        EXPECT_TRUE(fs::is_empty(locked));
    }
    // A missing parent folder is an error and is not created.
    EXPECT_EQ(HessomC_exopen((dir_ / "missing" / "x.pdf").c_str(), 0, 4), HESSOM_E_NOT_WRITTEN);

    // A close with no page leaves nothing (and an existing output alone).
    const fs::path empty = Path("empty.pdf");
    ASSERT_EQ(HessomC_exopen(empty.c_str(), 0, 4), 0);
    // Closing without pages counts as success, although no document is written.
    ASSERT_EQ(HessomC_exclose(nullptr), 0);
    EXPECT_FALSE(fs::exists(empty));
    test::WriteAll(empty, "");
    ASSERT_EQ(HessomC_exopen(empty.c_str(), 0, 4), 0);
    ASSERT_EQ(HessomC_exclose(nullptr), 0);
    // file_size throws when the file is gone, so this catches both a removed output and one
    // replaced by a document with content.
    EXPECT_EQ(fs::file_size(empty), 0u);

    // While pages are added only a hidden file exists; the output appears at close.
    const fs::path out = Path("whole.pdf");
    ASSERT_EQ(HessomC_exopen(out.c_str(), 0, 4), 0);
    ASSERT_EQ(HessomC_addimage(jpeg.c_str()), 0);
    EXPECT_FALSE(fs::exists(out));
    ASSERT_EQ(HessomC_exclose(nullptr), 0);
    ExpectValid(out);
    // Names starting with a dot are the hidden files of unfinished documents. This also covers the
    // two documents closed without pages above.
    for (const auto& e : fs::directory_iterator(dir_)) EXPECT_NE(e.path().filename().string()[0], '.') << e.path();
}

// A process killed while it encodes a page leaves the page's files only in
// the document's own folder (a run's folder, which the next run collects),
// never in the private work folder, where nothing would ever remove them.
TEST_F(DocumentTest, AKilledEncodingLeavesItsFilesOnlyBesideTheDocument) {
    const fs::path work = foundation::Paths::workFolder();
    ASSERT_FALSE(work.empty());
    const fs::path run = Path("run");
    fs::create_directories(run);
    // 3000 x 4000 colour pixels are 36 million bytes, large enough for an encoding to last until
    // the polling below can notice its file. Made before the fork, so that the child has its own
    // copy.
    OwnedImage page = MarkedPage(PATIMG_TYPE_COLOR, 3000, 4000, 300);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit, so it never runs the rest of the test, the test framework's
    // reporting or exit handlers inherited from the parent.
    if (child == 0) {
        // Repeating the document gives the parent many encodings to catch, in case it misses the
        // first.
        for (int i = 0; i < 200; ++i) {
            if (HessomC_exopen((run / "doc.pdf").c_str(), 0, 4) != 0) ::_exit(2);
            HessomC_spmake(&page.image, nullptr);
            HessomC_exclose(nullptr);
        }
        ::_exit(0);
    }
    // Looks for a page file directly inside the folder. The error code keeps iteration from
    // throwing when the child creates or removes files meanwhile, or when the folder is missing;
    // the name is matched anywhere, so a leading dot does not hide it.
    const auto encoding = [](const fs::path& folder) {
        std::error_code ec;
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            if (it->path().filename().string().find("hessom-page-") != std::string::npos) return true;
        }
        return false;
    };
    // Killed the moment a page's file exists, wherever it is.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Tells a caught encoding from a run that ended at the deadline; without it the check of the
    // work folder could pass with nothing ever encoded.
    bool seen = false;
    while (!(seen = encoding(run) || encoding(work)) && std::chrono::steady_clock::now() < deadline) ::usleep(100);
    ::kill(child, SIGKILL);
    // The child is reaped before the folders are checked, so nothing can change them any more.
    // SIGKILL cannot be caught, which rules out any cleanup by the child.
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(seen) << "no page was encoded";
    EXPECT_FALSE(encoding(work)) << "a page's file was left in the work folder";
    EXPECT_TRUE(encoding(run));
}

// A write that fails while the document is written at the close (a full
// volume part way, or the rename over the output refused) leaves neither the
// document nor its hidden file, keeps what stood at the path, and reports the
// failure; the next document is written as usual.
TEST_F(DocumentTest, FailedWriteAtCloseLeavesNothing) {
    // Three noise pages: their JPEGs take more than one of the writer's chunks.
    OwnedImage photo = test::NoisePage(PATIMG_TYPE_COLOR, 900, 900, 300);
    const fs::path jpeg = Path("photo.jpg");
    test::WriteJpeg(photo.image, jpeg, {false, 1, 300, 300, 95});
    // Guards the case that fails on the second write: if the whole document fitted in one chunk,
    // that write would never happen and the close would succeed.
    ASSERT_GT(fs::file_size(jpeg), 150'000u);
    struct Case {
        const char* name;
        foundation::AtomicFileStep step;
        int okCalls;    // calls of that step that succeed before the failure
        bool existing;  // a file stands at the output's path
    };
    // Between them the cases stop the first write, a later write and the final rename, with and
    // without an older file that must survive.
    const std::vector<Case> cases = {
        {"volume full after the first chunk", foundation::AtomicFileStep::Write, 1, false},
        {"volume full at once", foundation::AtomicFileStep::Write, 0, false},
        {"volume full, a file at the path", foundation::AtomicFileStep::Write, 1, true},
        {"rename refused", foundation::AtomicFileStep::Rename, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path pdf = Path("full.pdf");
        // Clears what the previous case left, since a case that keeps an existing file ends with
        // it still in place.
        fs::remove(pdf);
        if (c.existing) test::WriteAll(pdf, "earlier");
        int calls = 0;
        // Returns 0 to let a step go ahead or an errno value to fail it, and ignores other steps
        // and other files. With okCalls = 1 the first write passes (0 < 1) and the second gets
        // ENOSPC (1 < 1 is false).
        foundation::setAtomicFileFaultHook([&](foundation::AtomicFileStep step, const fs::path& target) {
            if (step != c.step || target != pdf) return 0;
            return calls++ < c.okCalls ? 0 : ENOSPC;
        });
        ASSERT_EQ(HessomC_exopen(pdf.c_str(), 0, 4), 0);
        for (int page = 0; page < 3; ++page) ASSERT_EQ(HessomC_addimage(jpeg.c_str()), 0);
        // Opening and adding pages succeeded, so the close is the only place where the caller
        // hears of the failure.
        EXPECT_EQ(HessomC_exclose(nullptr), HESSOM_E_NOT_WRITTEN);
        // The hook refers to calls and c, which end with this pass of the loop, so it is removed
        // before the pass is over.
        foundation::setAtomicFileFaultHook({});
        // Also shows that the writer stops at the first failed step: a retry would raise the count
        // further.
        EXPECT_EQ(calls, c.okCalls + 1);  // the failure came where it was asked for
        if (c.existing) {
            EXPECT_EQ(ReadAll(pdf), "earlier");
        } else {
            EXPECT_FALSE(fs::exists(pdf));
        }
        for (const auto& e : fs::directory_iterator(dir_)) EXPECT_NE(e.path().filename().string()[0], '.') << e.path();
    }
    const fs::path next = Path("next.pdf");
    // Opening again proves that the failed close released the document; a second open is refused
    // while one is still open.
    ASSERT_EQ(HessomC_exopen(next.c_str(), 0, 4), 0);
    ASSERT_EQ(HessomC_addimage(jpeg.c_str()), 0);
    ASSERT_EQ(HessomC_exclose(nullptr), 0);
    ExpectValid(next);
}

// The creation date is the process clock's calendar time, in UTC.
TEST_F(DocumentTest, CreationDateComesFromTheProcessClock) {
    auto clock = std::make_shared<dispatch::ManualClock>();
    // 2031-07-04 05:06:07 UTC
    clock->setWallTime(dispatch::WallTime(std::chrono::seconds(1940907967)));
    dispatch::ScopedClock scoped(clock);
    const fs::path jpeg = Jpeg("p.jpg", PATIMG_TYPE_GRAY, 40, 60);
    const fs::path pdf = Path("dated.pdf");
    ASSERT_EQ(HessomC_exopen(pdf.c_str(), 0, 4), 0);
    HessomDocInfoRecord record{kHessomDocInfoHeader, "Vessa SC1001", "Scanner"};
    ASSERT_EQ(HessomC_submodeset(HESSOM_SUBMODE_DOCINFO, &record), 0);
    ASSERT_EQ(HessomC_addimage(jpeg.c_str()), 0);
    ASSERT_EQ(HessomC_exclose(nullptr), 0);
    // The ISO form ends in Z for UTC, so a date written in local time would not match on a machine
    // in another zone.
    const std::string info = Info(pdf, " -isodates");
    EXPECT_NE(info.find("CreationDate:    2031-07-04T05:06:07Z"), std::string::npos) << info;
}

// Option bits 0x10, 0x20 and 0x40, the one-line wrap (sub-mode 0), the open's
// fourth value and the thumbnail's last argument are taken and change nothing:
// the document is the one written without them.
TEST_F(DocumentTest, IgnoredArgumentsChangeNothing) {
    // Both documents are made under the same clock, so a time stored in them cannot make them
    // differ when the second one is written later.
    auto clock = std::make_shared<dispatch::ManualClock>();
    dispatch::ScopedClock scoped(clock);
    const fs::path jpeg = Jpeg("p.jpg", PATIMG_TYPE_COLOR, 200, 300);
    const fs::path thumb = Jpeg("t.jpg", PATIMG_TYPE_COLOR, 75, 106);
    const std::string t = ReadAll(thumb);
    OwnedImage dot = MarkedPage(PATIMG_TYPE_BW, 8, 1, 100);
    // The second value needs more than 32 bits, so the record is passed as a 64-bit integer.
    const std::uint64_t wrapBefore = 0x80001, wrapAfter = 0x500080001;
    std::string normalised[2];
    for (bool extra : {false, true}) {
        SCOPED_TRACE(extra ? "with" : "without");
        const fs::path pdf = Path(extra ? "with.pdf" : "without.pdf");
        // 0x70 is 0x10, 0x20 and 0x40 together. If the documents differ, this does not tell which
        // of the bits is responsible.
        ASSERT_EQ(HessomC_exopen(pdf.c_str(), extra ? 0x70u : 0u, extra ? 7u : 4u), 0);
        ASSERT_EQ(HessomC_PDFthumbnail(reinterpret_cast<const std::uint8_t*>(t.data()),
                                       static_cast<std::uint32_t>(t.size()), 75, 106, 1, extra ? 0 : 1),
                  0);
        ASSERT_EQ(HessomC_addimage(jpeg.c_str()), 0);
        if (extra) {
            // The wrap records go just before and just after the one-line page, with the document
            // open, so an effect on that page or on later state would show in the output.
            ASSERT_EQ(HessomC_submodeset(HESSOM_SUBMODE_WRAP, &wrapBefore), 0);
        }
        ASSERT_EQ(HessomC_spmake(&dot.image, nullptr), 0);
        if (extra) {
            ASSERT_EQ(HessomC_submodeset(HESSOM_SUBMODE_WRAP, &wrapAfter), 0);
        }
        ASSERT_EQ(HessomC_exclose(nullptr), 0);
        ExpectValid(pdf);
        const fs::path qdf = Path(extra ? "with.qdf" : "without.qdf");
        // qpdf gives the file a new second identifier when it rewrites it; --static-id makes that
        // half the same for both documents.
        ASSERT_EQ(Tool("qpdf --qdf --static-id " + Quote(pdf) + " " + Quote(qdf)).status, 0);
        // The first half of the file identifier comes from the writer's clock
        // and the file's name; everything else must match.
        normalised[extra] = std::regex_replace(ReadAll(qdf), std::regex("/ID \\[<[0-9a-f]*>"), "/ID [<>");
    }
    // Without this, two files that could not be read would both give empty text and compare as
    // equal.
    EXPECT_NE(normalised[0], "");
    EXPECT_EQ(normalised[1], normalised[0]);
}

TEST_F(DocumentTest, CallOrderAndBadRecordsAreRefused) {
    OwnedImage good = MarkedPage(PATIMG_TYPE_GRAY, 20, 10, 100);
    EXPECT_EQ(HessomC_spmake(&good.image, nullptr), HESSOM_E_ARGUMENT);  // nothing open
    EXPECT_EQ(HessomC_addimage("/nonexistent.jpg"), HESSOM_E_ARGUMENT);
    EXPECT_EQ(HessomC_exclose(nullptr), 0);         // nothing to close
    EXPECT_EQ(HessomC_exopen(nullptr, 0x7, 4), 0);  // options only
    EXPECT_EQ(HessomC_exmodeset(1, 2, 0), HESSOM_E_ARGUMENT);
    EXPECT_EQ(HessomC_exmodeset(0, 5, 5), HESSOM_E_ARGUMENT);

    // This document stays open through all the refusals below. None of them may add a page, which
    // the last check proves: a close with no page writes no file.
    const fs::path pdf = Path("bad.pdf");
    ASSERT_EQ(HessomC_exopen(pdf.c_str(), 0, 4), 0);
    EXPECT_EQ(HessomC_exopen(Path("second.pdf").c_str(), 0, 4), HESSOM_E_ARGUMENT);
    PATIMG_RECT rect{0, 0, 1, 1};
    // A rectangle is refused even though this one lies inside the page; the accepted calls pass
    // nullptr.
    EXPECT_EQ(HessomC_spmake(&good.image, &rect), HESSOM_E_ARGUMENT);

    struct Bad {
        const char* name;
        // Changes a copy of the good page's record, so each case has a single defect. The copy
        // still points to the good page's buffer, which is not modified.
        void (*spoil)(PATIMG&);
        int result;
    };
    // The page is 20 grey pixels wide, so 19 bytes per line is one too few. Records that make no
    // sense give HESSOM_E_ARGUMENT, and well-formed ones that are too large give HESSOM_E_MEMORY.
    const std::vector<Bad> bad = {
        {"zero width", [](PATIMG& p) { p.width = 0; }, HESSOM_E_ARGUMENT},
        {"negative height", [](PATIMG& p) { p.height = -3; }, HESSOM_E_ARGUMENT},
        {"unknown type", [](PATIMG& p) { p.type = 24; }, HESSOM_E_ARGUMENT},
        {"short lines", [](PATIMG& p) { p.bytesPerLine = 19; }, HESSOM_E_ARGUMENT},
        {"no buffer", [](PATIMG& p) { p.buffer = nullptr; }, HESSOM_E_ARGUMENT},
        {"no resolution", [](PATIMG& p) { p.yResolution = 0; }, HESSOM_E_ARGUMENT},
        {"over the side cap",
         [](PATIMG& p) {
             // The line length has to grow with the width: 20 bytes for 30001 pixels would be
             // refused as short lines, and the cap would go untested.
             p.width = 30001;
             p.bytesPerLine = 30001;
         },
         HESSOM_E_MEMORY},
        {"over the pixel cap",
         [](PATIMG& p) {
             // 841 million pixels in all. The buffer still belongs to the 20 x 10 page, so the
             // refusal must come before any pixel is read.
             p.width = 29000;
             p.height = 29000;
             p.bytesPerLine = 29000;
         },
         HESSOM_E_MEMORY},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.name);
        PATIMG p = good.image;
        b.spoil(p);
        EXPECT_EQ(HessomC_spmake(&p, nullptr), b.result);
        EXPECT_EQ(HessomF_spcorrect(&p, &p, 90, 0.0),
                  b.result == HESSOM_E_MEMORY ? HESSOM_E_MEMORY : HESSOM_E_ARGUMENT);
    }
    // Bad JPEG files: missing, not a JPEG, truncated, oversized.
    EXPECT_EQ(HessomC_addimage(Path("none.jpg").c_str()), HESSOM_E_MISSING);
    test::WriteAll(Path("text.jpg"), "plain text, not a picture");
    EXPECT_EQ(HessomC_addimage(Path("text.jpg").c_str()), HESSOM_E_MALFORMED);
    const std::string whole = ReadAll(Jpeg("whole.jpg", PATIMG_TYPE_COLOR, 40, 40));
    // Twelve bytes hold the start of a JPEG but end before the frame header that would give its
    // size.
    test::WriteAll(Path("cut.jpg"), whole.substr(0, 12));
    EXPECT_EQ(HessomC_addimage(Path("cut.jpg").c_str()), HESSOM_E_MALFORMED);
    // Cut in its scan data: the header is whole, but the page is not embedded broken.
    test::WriteAll(Path("short.jpg"), whole.substr(0, whole.size() - 40));
    EXPECT_EQ(HessomC_addimage(Path("short.jpg").c_str()), HESSOM_E_MALFORMED);
    std::string huge = whole;
    // FF C0 marks a baseline frame header. Two length bytes and one precision byte follow it,
    // which puts the height at offsets 5 and 6 from the marker and the width at 7 and 8.
    const std::size_t sof = huge.find("\xFF\xC0");
    ASSERT_NE(sof, std::string::npos);
    huge[sof + 5] = huge[sof + 6] = huge[sof + 7] = huge[sof + 8] = '\xFF';  // 65,535 x 65,535
    test::WriteAll(Path("huge.jpg"), huge);
    // The scan data is still that of a 40 x 40 picture, so the size must be judged before the
    // data: otherwise the file would count as malformed.
    EXPECT_EQ(HessomC_addimage(Path("huge.jpg").c_str()), HESSOM_E_MEMORY);
    PATIMG decoded{};
    EXPECT_EQ(HessomF_spJPEGdecode(Path("huge.jpg").c_str(), 1, &decoded), HESSOM_E_MEMORY);
    // Bad sub-mode records.
    HessomDocInfoRecord wrong{0x1100180002ull, "a", "b"};
    EXPECT_EQ(HessomC_submodeset(HESSOM_SUBMODE_DOCINFO, &wrong), HESSOM_E_ARGUMENT);
    EXPECT_EQ(HessomC_submodeset(HESSOM_SUBMODE_DOCINFO, nullptr), HESSOM_E_ARGUMENT);
    EXPECT_EQ(HessomC_submodeset(77, &wrong), HESSOM_E_ARGUMENT);
    EXPECT_EQ(HessomC_PDFthumbnail(reinterpret_cast<const std::uint8_t*>("xx"), 2, 1, 1, 1, 1), HESSOM_E_MALFORMED);
    ASSERT_EQ(HessomC_exclose(nullptr), 0);
    EXPECT_FALSE(fs::exists(pdf));
}

TEST_F(DocumentTest, HeaderDecodeReportsSizeResolutionAndType) {
    PATIMG out{};
    // 79 dots per cm is 200.66 dpi, reported as 201: here the resolution is rounded to a whole
    // number, where cutting it off would give 200.
    const fs::path grey = Jpeg("g.jpg", PATIMG_TYPE_GRAY, 30, 40, {false, 2, 79, 79, 90});
    ASSERT_EQ(HessomF_spJPEGdecode(grey.c_str(), 1, &out), 0);
    // With 1 as the second argument only the header is read, so out never holds a buffer and can
    // be reused below without being freed.
    EXPECT_EQ(out.buffer, nullptr);
    EXPECT_EQ(out.width, 30);
    EXPECT_EQ(out.height, 40);
    EXPECT_EQ(out.xResolution, 201);  // 79 dots/cm
    EXPECT_EQ(out.type, PATIMG_TYPE_GRAY);
    // Lines are not padded to a multiple of four: 30 grey pixels take 30 bytes, not 32, and 30
    // colour pixels take 90, not 92.
    EXPECT_EQ(out.bytesPerLine, 30u);
    const fs::path colour = Jpeg("c.jpg", PATIMG_TYPE_COLOR, 30, 40, {false, 0, 1, 1, 90});
    ASSERT_EQ(HessomF_spJPEGdecode(colour.c_str(), 1, &out), 0);
    EXPECT_EQ(out.type, PATIMG_TYPE_COLOR);
    EXPECT_EQ(out.xResolution, 300);
    EXPECT_EQ(out.bytesPerLine, 90u);
    EXPECT_EQ(HessomF_spJPEGdecode(colour.c_str(), 2, &out), HESSOM_E_ARGUMENT);
    EXPECT_EQ(HessomF_spJPEGdecode(Path("nothing.jpg").c_str(), 1, &out), HESSOM_E_MISSING);
}

// A text-only page whose font resource is the given object (written without
// a cross-reference table, which the reader rebuilds).
std::string TextOnlyPdf(const std::string& font) {
    // The declared length of 27 is the 26 characters from BT to ET plus the newline, so it must
    // change with the text. The font goes in as raw PDF syntax; object 5 is a plain font, and
    // object 6 is the same with an extra key leading to the page tree.
    return "%PDF-1.5\n1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n"
           "2 0 obj << /Type /Pages /Kids [3 0 R] /Count 1 >> endobj\n"
           "3 0 obj << /Type /Page /Parent 2 0 R /MediaBox [0 0 288 108] /Contents 4 0 R"
           " /Resources << /Font << /F0 " +
           font +
           " >> >> >> endobj\n"
           "4 0 obj << /Length 27 >> stream\nBT /F0 12 Tf (Hello) Tj ET\nendstream endobj\n"
           "5 0 obj << /Type /Font /Subtype /Type1 /BaseFont /Helvetica >> endobj\n"
           "6 0 obj << /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Odd [2 0 R] >> endobj\n"
           "trailer << /Root 1 0 R >>\n%%EOF\n";
}

// Only a plain font is copied with a text layer: one that drags the page tree
// or a page along is refused (copying it made the writer's library crash).
TEST_F(DocumentTest, TextLayerFontsMustBePlainFonts) {
    struct Case {
        const char* font;
        int result;
    };
    // Besides the plain font, the cases name the page tree, the page, the catalog, a font that
    // reaches the page tree through its extra key, and a content stream. The fifth shows that a
    // look at /Type alone is not enough.
    for (const Case& c : {Case{"5 0 R", 0}, Case{"2 0 R", HESSOM_E_RECOGNITION}, Case{"3 0 R", HESSOM_E_RECOGNITION},
                          Case{"1 0 R", HESSOM_E_RECOGNITION}, Case{"6 0 R", HESSOM_E_RECOGNITION},
                          Case{"4 0 R", HESSOM_E_RECOGNITION}}) {
        SCOPED_TRACE(c.font);
        const fs::path pdf = Path("layer.pdf");
        std::unique_ptr<PdfDocument> doc;
        ASSERT_EQ(PdfDocument::Open(pdf.string(), &doc), 0);
        TextLayer layer;
        EXPECT_EQ(doc->GraftTextLayer(TextOnlyPdf(c.font), &layer), c.result);
        ImageStream image;
        image.width = image.height = 2;
        const unsigned char pixels[4] = {0, 255, 255, 0};
        // After a refused graft the page is added without a layer, and the document must still
        // close and pass the check, so a refusal may leave nothing broken behind.
        ASSERT_EQ(doc->AddPage(image, std::string_view(reinterpret_cast<const char*>(pixels), 4), 72, 72, 0,
                               c.result == 0 ? &layer : nullptr),
                  0);
        ASSERT_EQ(doc->Close("", ""), 0);
        doc.reset();
        ExpectValid(pdf);
        if (c.result == 0) {
            // Finding the word shows that the text and its font both reached the finished file;
            // the dash makes pdftotext print to standard output.
            EXPECT_NE(Tool("pdftotext " + Quote(pdf) + " -").out.find("Hello"), std::string::npos);
        }
    }
}

}  // namespace
}  // namespace hessom
