// orbscan's pieces: the command line, the numbering and the move of outputs,
// and the simulator configuration of --pages.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <fstream>

#include "foundation/paths.h"
#include "foundation/plist.h"
#include "foundation/process.h"
#include "meaning.h"
#include "model_road.h"
#include "options.h"
#include "orbtest/sandbox.h"
#include "outputs.h"
#include "record.h"
#include "sim_config.h"

namespace orbscan {
namespace {

// Runs of spaces count as one separator, and an empty line gives no words at all. There is no
// quoting, so a value that holds a space cannot be written in a case line and has to be passed to
// ParseOptions as a vector.
std::vector<std::string> Split(const std::string& line) {
    std::vector<std::string> words;
    std::string word;
    for (char c : line) {
        if (c == ' ') {
            if (!word.empty()) words.push_back(word);
            word.clear();
        } else {
            word.push_back(c);
        }
    }
    // The last word has no space after it, so the loop has not stored it yet.
    if (!word.empty()) words.push_back(word);
    return words;
}

// Command lines and the codes their words choose.
struct WordCase {
    // The words as typed after the program's name, split at spaces. An empty line stands for a run
    // with no options.
    const char* line;
    std::uint32_t format;
    // A code, not the resolution itself: "--resolution 75" gives 4280 and "--resolution 12800"
    // gives 4295.
    std::uint16_t resolutionId;
    std::uint16_t colour;
    // This depends on the format as well as on the source: with no --source it is 4167, but
    // "--format auto" makes it 4170.
    std::uint32_t scanType;
    std::uint16_t paper;
};

// Both the parser test and the record test run over this table, so a new row is checked on the way
// in and on the way into the record. The empty row pins the defaults, and the other rows expect
// the same codes for each option they leave out: the pdf row keeps 4220, 4167 and 4258. Values are
// given both after a space and after an equals sign, since both forms must parse.
const WordCase kWordCases[] = {
    {"", 4321, 4284, 4220, 4167, 4258},
    {"--format tif --resolution 75 --colour gray --source duplex --paper letter", 4322, 4280, 4221, 4169, 4259},
    {"--format=png --resolution=12800 --colour=bw --source=flatbed --paper=legal", 4323, 4295, 4222, 4162, 4260},
    {"--format pdf --resolution 600", 4325, 4286, 4220, 4167, 4258},
    {"--format mpdf --resolution 9600", 4326, 4294, 4220, 4167, 4258},
    {"--format auto --resolution 100", 4331, 4281, 4220, 4170, 4258},  // the automatic scan
};

TEST(OptionsTest, WordsBecomeTheirCodes) {
    for (const WordCase& c : kWordCases) {
        std::string why;
        const std::optional<Options> o = ParseOptions(Split(c.line), &why);
        ASSERT_TRUE(o) << c.line << ": " << why;
        EXPECT_EQ(o->format, c.format) << c.line;
        EXPECT_EQ(o->resolutionId, c.resolutionId) << c.line;
        EXPECT_EQ(o->colour, c.colour) << c.line;
        EXPECT_EQ(o->scanType, c.scanType) << c.line;
        EXPECT_EQ(o->paper, c.paper) << c.line;
    }
    // These words skip Split because two of the values hold a space. The null second argument
    // checks that a caller may do without the reason.
    const std::optional<Options> o =
        ParseOptions({"--dest", "/x y", "--device=Vessa ZA540 USB", "--pages", "7", "--list"}, nullptr);
    ASSERT_TRUE(o);
    EXPECT_EQ(o->dest, "/x y");
    EXPECT_EQ(o->device, "Vessa ZA540 USB");
    EXPECT_EQ(o->pages, 7);
    EXPECT_TRUE(o->list);
}

TEST(OptionsTest, TheModelRoadTakesAFunctionSettingsAndAnEvent) {
    const struct {
        const char* line;
        // Empty when the line gives an event alone, which is enough to choose the model road.
        std::optional<std::uint32_t> function;
        // Pairs of setting and value in the order of the command line. The vectors are compared
        // whole, so a changed order fails too.
        std::vector<std::pair<std::int32_t, std::int32_t>> settings;
        // Two hex digits make one byte: the 40 digits of the first event are 20 bytes, and the ff
        // appended in the next case makes 21.
        std::size_t eventBytes;  // 0: none
    } cases[] = {
        {"--function 3302", 3302, {}, 0},
        {"--function=3337 --set 3576=4322 --set=3609=4080 --pages 2", 3337, {{3576, 4322}, {3609, 4080}}, 0},
        {"--event 0100001400010101010101010301010101010104", std::nullopt, {}, 20},
        {"--event 0100001400010101010101010301010101010104ff --function 3319 --set 3576=4325",
         3319,
         {{3576, 4325}},
         21},
    };
    for (const auto& c : cases) {
        std::string why;
        const std::optional<Options> o = ParseOptions(Split(c.line), &why);
        ASSERT_TRUE(o) << c.line << ": " << why;
        EXPECT_TRUE(o->modelRoad()) << c.line;
        EXPECT_EQ(o->function, c.function) << c.line;
        EXPECT_EQ(o->settings, c.settings) << c.line;
        // A missing event counts as 0 bytes, so cases with and without one share this check and no
        // empty optional is read.
        EXPECT_EQ(o->event ? o->event->size() : 0u, c.eventBytes) << c.line;
    }
}

TEST(OptionsTest, WhatCannotBeUsedIsRefusedWithAReason) {
    // The near misses matter most. "300dpi" and "0300x" begin with a number but must not be read
    // as 300, and "33o2" has a letter in place of the zero. 3319 is refused here on its own though
    // it is accepted above together with an event, while 3302 is accepted alone and refused with
    // one. "--set" needs a function to belong to, and "--list" takes no value.
    const char* const lines[] = {
        "--format gif",
        "--resolution 301",
        "--resolution 300dpi",
        "--resolution 0300x",
        "--colour red",
        "--source glass",
        "--paper a3",
        "--pages 0",
        "--pages 1001",
        "--pages -3",
        "--pages",
        "--dest",
        "--format auto --source feeder",
        "--device=",
        "--list=yes",
        "--speed 2",
        "scan",
        // The model road: the function's settings decide, only its pages are taken.
        "--function 3324",
        "--function 3319",
        "--function 33o2",
        "--function 3302 --format jpg",
        "--function 3302 --resolution 300",
        "--function 3302 --colour gray",
        "--function 3302 --source flatbed",
        "--function 3302 --paper a4",
        "--function 3302 --dest /tmp",
        "--function 3302 --list",
        "--function 3302 --set 3576",
        "--function 3302 --set 3576=x",
        "--set 3576=4322",
        "--event 0102",
        "--event zz",
        "--event 0100001400010101010101010301010101010104 --function 3302",
    };
    for (const char* line : lines) {
        std::string why;
        // An expectation rather than an assertion, so one line that is wrongly accepted does not
        // hide the results of those after it.
        EXPECT_FALSE(ParseOptions(Split(line), &why)) << line;
        EXPECT_FALSE(why.empty()) << line;
    }
}

// The record a run hands to the engine: what each option sets, and the
// settings every run of the tool scans with.
TEST(RecordTest, EachOptionReachesTheRecordAndTheRestIsFixed) {
    // A long name with two-byte characters: kept whole.
    std::string device = "Vessa ZA120 USB ";
    while (device.size() < 70) device += "\xC3\xA9";
    // The name goes in without number or extension. The page number travels apart from it, as the
    // 17 given to FillRecord and read back through GetIndex.
    const foundation::WString outFileName = foundation::WString::fromUtf8Lossless("/run/orbellina/IMG_20240101");
    // Turns a null string into "(none)", so a name that was never set fails its comparison instead
    // of crashing the test.
    const auto text = [](const foundation::WString* s) { return s != nullptr ? s->toUtf8() : std::string("(none)"); };
    for (const WordCase& c : kWordCases) {
        // Adds the command line to each failure in this round, which is why the checks below carry
        // no message of their own.
        SCOPED_TRACE(c.line);
        std::string why;
        const std::optional<Options> o = ParseOptions(Split(c.line), &why);
        ASSERT_TRUE(o) << why;
        // Each case gets a fresh record, so a field that FillRecord leaves alone cannot pass on a
        // value from the case before. The record is released at the end of the round by the
        // counterpart of the call that made it.
        ISM_SCAN_PARAM* r = nullptr;
        ASSERT_EQ(NEW_SM_SCAN_PARAM(&r), 0u);
        ASSERT_EQ(FillRecord(*r, *o, device, outFileName, 17), 0u);
        // What the options choose.
        EXPECT_EQ(r->GetOutFormat(), c.format);
        EXPECT_EQ(r->GetOriginalFormat(), c.format);
        EXPECT_EQ(r->GetResolution(), c.resolutionId);
        EXPECT_EQ(r->GetColorMode(), c.colour);
        EXPECT_EQ(r->GetScanType(), c.scanType);
        EXPECT_EQ(r->GetPaperSize(), c.paper);
        // The device, the names of the files and the first page.
        EXPECT_EQ(std::string(r->GetProductName()), device);
        // The name is 70 bytes long: 16 of ASCII, then 27 characters of two bytes each. A copy cut
        // short, even in the middle of a character, differs from it.
        EXPECT_EQ(text(r->GetDeviceName()), device);
        EXPECT_EQ(text(r->GetSoftwareName()), "Orbellina");
        EXPECT_EQ(text(r->GetProducer()), "Orbellina");
        EXPECT_EQ(text(r->GetOutFileName()), outFileName.toUtf8());
        EXPECT_EQ(r->GetIndex(), 17u);
        // The fixed settings: no driver panel, pulled by the tool, no page
        // limit, the usual quality, compression and size, no recognised text,
        // no image correction, pages as they come.
        EXPECT_EQ(r->GetUIMode(), 4081);
        EXPECT_EQ(r->GetPullPushScan(), 4770);
        EXPECT_EQ(r->IsLimitedScanNum(), 0);
        EXPECT_EQ(r->GetCompressionQuality(), 4461);
        EXPECT_EQ(r->GetPDFCompression(), 4480);
        EXPECT_EQ(r->GetResizeImage(), 4553);
        EXPECT_EQ(r->GetSearchablePDF(), 4081);
        EXPECT_EQ(r->GetAdjustSkew(), 4081);
        EXPECT_EQ(r->GetAdjustDirection(), 4081);
        EXPECT_EQ(r->GetAutoImageProcess(), 4081);
        // Just the one value that turns pages is ruled out here. The check for rear sides below
        // pins an exact value instead.
        EXPECT_NE(r->GetADFOrientation(), 3614) << "pages would be turned";
        EXPECT_EQ(r->GetADFRotateRearImage(), 3615) << "rear sides would be turned";
        // Automatic output: photos as JPEG with Exif, documents as PDF.
        EXPECT_EQ(r->GetOutFormatAutoPic(), 4321u);
        EXPECT_EQ(r->GetOutFormatAutoDoc(), 4325u);
        // Without PDF print bounds the PDF files lose their creator and producer.
        EXPECT_GT(r->GetMaxPDFPrintWidth(), 0u);
        EXPECT_GT(r->GetMaxPDFPrintLength(), 0u);
        DELETE_SM_SCAN_PARAM(&r);
    }
}

// Gives each test two folders named after it, so tests do not see each other's files. Most tests
// use a_ as the place files come from and b_ as the destination.
class FolderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Folders of each test's own.
        const fs::path root = orbtest::sandboxRoot() / ::testing::UnitTest::GetInstance()->current_test_info()->name();
        a_ = root / "a";
        b_ = root / "b";
        fs::create_directories(a_);
        fs::create_directories(b_);
    }
    // The default content makes the file non-empty on purpose, since an empty file can stand for
    // an unfinished document. The stream is a temporary, closed at the end of the statement, so
    // the content is written when this returns.
    static void Touch(const fs::path& p, const std::string& content = "x") { std::ofstream(p) << content; }
    // A file that cannot be opened reads as an empty string, so a missing output shows up as a
    // failed comparison.
    static std::string Read(const fs::path& p) {
        std::ifstream in(p);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    fs::path a_, b_;
};

TEST_F(FolderTest, TheFirstIndexIsAboveEveryNumberUsedInEitherFolder) {
    // With nothing in either folder the numbering starts at 1, not 0.
    EXPECT_EQ(FirstFreeIndex("IMG_20240101", {a_, b_}), 1u);
    Touch(a_ / "IMG_20240101_0003.jpg");
    Touch(b_ / "IMG_20240101_0007.pdf");
    // Not outputs of this name: another date, fewer digits, no extension, scanned pages.
    Touch(b_ / "IMG_20231231_0042.jpg");
    Touch(b_ / "IMG_20240101_012.jpg");
    Touch(b_ / "IMG_20240101_0050");
    Touch(a_ / "IMG_20240101_0060__.tiff");
    // The highest number that counts is 7, from the second folder. Had one of the four other files
    // counted, the answer would be 43 for the other date, 13 for the three digits, 51 for the
    // missing extension or 61 for the scanned page.
    EXPECT_EQ(FirstFreeIndex("IMG_20240101", {a_, b_}), 8u);
    // Four digits are the least, not the most: a fifth is read as part of the number, and the next
    // index is 12346.
    Touch(b_ / "IMG_20240101_12345.png");
    EXPECT_EQ(FirstFreeIndex("IMG_20240101", {a_, b_}), 12346u);
}

TEST_F(FolderTest, AMoveNeverReplacesAFile) {
    Touch(a_ / "IMG_20240101_0001.jpg", "new one");
    Touch(b_ / "IMG_20240101_0001.jpg", "kept");
    Touch(b_ / "IMG_20240101_0002.jpg", "kept too");
    foundation::Error error;
    // The 1 is where the search for a free number starts. 0001 and 0002 are taken in the
    // destination, so the file lands as 0003, and a caller has to use the returned path rather
    // than the number it asked for.
    const auto placed = MoveWithoutReplacing(a_ / "IMG_20240101_0001.jpg", b_, "IMG_20240101", 1, "jpg", &error);
    ASSERT_TRUE(placed) << error.message;
    EXPECT_EQ(*placed, b_ / "IMG_20240101_0003.jpg");
    EXPECT_EQ(Read(*placed), "new one");
    EXPECT_EQ(Read(b_ / "IMG_20240101_0001.jpg"), "kept");
    EXPECT_EQ(Read(b_ / "IMG_20240101_0002.jpg"), "kept too");
    EXPECT_FALSE(fs::exists(a_ / "IMG_20240101_0001.jpg"));
}

TEST_F(FolderTest, AMoveToAnotherFileSystemCopiesWholeThenRemovesTheSource) {
    // An empty path means that this machine offers no second file system. The test is then
    // skipped, because a move within one file system would not show the copy.
    const fs::path base = orbtest::otherFileSystemFolder();
    if (base.empty()) GTEST_SKIP() << "no second file system to move to";
    // mkdtemp writes the folder's final name over the six X in place, so it needs a string that
    // can be changed.
    std::string folder = (base / "orbscan-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(folder.data()), nullptr);
    const fs::path other(folder);
    Touch(other / "IMG_20240101_0001.jpg", "kept");
    // The odd size is no multiple of an even block size, so a copy in blocks must also get its
    // last, partly filled block right.
    Touch(a_ / "IMG_20240101_0001.jpg", std::string(3000001, 'p'));
    foundation::Error error;
    const auto placed = MoveWithoutReplacing(a_ / "IMG_20240101_0001.jpg", other, "IMG_20240101", 1, "jpg", &error);
    // The names and the content are read into memory first, so that the folder can be removed
    // before the assertions. A failed assertion returns at once and would leave the folder behind
    // on the other file system. The names are sorted because a directory is listed in no fixed
    // order.
    const std::vector<std::string> left = [&] {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(other)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }();
    // The move has not been asserted yet at this point, so a failed one must not be dereferenced.
    const std::string copied = placed ? Read(*placed) : "";
    fs::remove_all(other);
    ASSERT_TRUE(placed) << error.message;
    EXPECT_EQ(placed->filename(), "IMG_20240101_0002.jpg");
    EXPECT_EQ(copied, std::string(3000001, 'p'));
    EXPECT_EQ(left, (std::vector<std::string>{"IMG_20240101_0001.jpg", "IMG_20240101_0002.jpg"}));  // no temporary
    EXPECT_FALSE(fs::exists(a_ / "IMG_20240101_0001.jpg"));
}

// The run is given by its first index and the one after its last, so 4 and 7 mean pages 4 to 6.
// The format decides which extension is looked for: the jpg and the pdf numbered 0004 lie side by
// side, and each call returns just its own.
TEST_F(FolderTest, CompleteOutputsAreThoseOfTheRunThatExist) {
    for (const char* n : {"IMG_20240101_0004.jpg", "IMG_20240101_0005.jpg", "IMG_20240101_0007.jpg",
                          "IMG_20240101_0004.pdf", "IMG_20240101_0003.jpg"}) {
        Touch(a_ / n);
    }
    const auto names = [](const std::vector<fs::path>& paths) {
        std::vector<std::string> out;
        for (const auto& p : paths) out.push_back(p.filename().string());
        return out;
    };
    // Pages 4 to 6, page 6 missing; page 7 lies beyond the run.
    EXPECT_EQ(names(CompleteOutputs(a_, "IMG_20240101", 4, 7, 4321)),
              (std::vector<std::string>{"IMG_20240101_0004.jpg", "IMG_20240101_0005.jpg"}));
    // A multi-page PDF: the one document of the first page.
    EXPECT_EQ(names(CompleteOutputs(a_, "IMG_20240101", 4, 7, 4326)),
              (std::vector<std::string>{"IMG_20240101_0004.pdf"}));
    // 0004.pdf is still in the folder, so the empty answer comes from the empty range and not from
    // a missing file.
    EXPECT_TRUE(CompleteOutputs(a_, "IMG_20240101", 4, 4, 4326).empty());  // no page, no document
}

// What a run that ended early left: only its finished outputs and the
// scanned pages they do not hold are pages.
TEST_F(FolderTest, LeftOutputsAreTheFinishedOnes) {
    // Two of these six are finished outputs: 0004.jpg and the png, whose older date does not
    // matter. The page 0004__.tiff is already held by 0004.jpg, the hidden name is a copy still
    // being made, and the last two do not have the form of an output.
    for (const char* n : {"IMG_20240101_0004.jpg", "IMG_20240101_0004__.tiff", ".IMG_20240101_0006.jpg.AbCdEf",
                          "IMG_20231231_0005.png", "notes.txt", "IMG_20240101_0007"}) {
        Touch(a_ / n);
    }
    Touch(a_ / "IMG_20240101_0009.pdf", "");  // a multi-page document's placeholder
    // An output inside a subfolder is not picked up: the search stays in the folder it is given.
    fs::create_directories(a_ / "ORBELLE00");
    Touch(a_ / "ORBELLE00" / "IMG_20240101_0010.jpg");
    std::vector<std::string> names;
    for (const pardew::KeptFile& p : pardew::FilesWorthKeeping(a_)) names.push_back(p.path.filename().string());
    // Compared without sorting, so the order of the result, here by name, is part of what is
    // checked.
    EXPECT_EQ(names, (std::vector<std::string>{"IMG_20231231_0005.png", "IMG_20240101_0004.jpg"}));
}

TEST_F(FolderTest, RecoveredFilesKeepTheirNamesInAFolderOfTheirTime) {
    // The recovery folder is named after this time, so the zone is fixed to UTC as well. In
    // another zone the same moment could give other digits than 20240101-000000.
    const auto t = std::chrono::system_clock::from_time_t(1704067200);  // 2024-01-01 00:00:00 UTC
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // Both rounds use the same time. The second finds the folder of the first already there and
    // must get one of its own, ending in -2, instead of mixing its files into the other.
    for (const char* suffix : {"", "-2"}) {
        Touch(a_ / "IMG_20240101_0004.jpg", "four");
        Touch(a_ / "IMG_20240101_0005.pdf", "five");
        Touch(a_ / "IMG_20240101_0005__ 2.tiff", "six");  // a page of no finished output
        foundation::Error error;
        // Each entry is a source and the name it gets. The two outputs keep theirs, while the
        // scanned page becomes 0006.tif, the number after the last output, and is the one entry
        // with the flag set.
        const fs::path kept = Recover({{a_ / "IMG_20240101_0004.jpg", "IMG_20240101_0004.jpg"},
                                       {a_ / "IMG_20240101_0005.pdf", "IMG_20240101_0005.pdf"},
                                       {a_ / "IMG_20240101_0005__ 2.tiff", "IMG_20240101_0006.tif", true}},
                                      b_ / "recovered", t, &error);
        ASSERT_EQ(kept, b_ / "recovered" / (std::string("20240101-000000") + suffix)) << error.message;
        EXPECT_EQ(Read(kept / "IMG_20240101_0004.jpg"), "four");
        EXPECT_EQ(Read(kept / "IMG_20240101_0005.pdf"), "five");
        EXPECT_EQ(Read(kept / "IMG_20240101_0006.tif"), "six");
        // The files are moved, not copied. The next round also relies on this, as it starts by
        // creating the same three names again.
        EXPECT_TRUE(fs::is_empty(a_));
    }
}

// The hidden copies in a destination name their maker: those of ended
// processes go, those of live ones and everything else stay.
TEST_F(FolderTest, OnlyTheTemporariesOfEndedRunsAreRemoved) {
    // A process id alone does not identify a maker, because the system gives ids out again. The id
    // together with the start time does: this test's own pid with start + 1 names a process that
    // is gone, and with the exact start one that is alive.
    const foundation::ProcessOwner self = foundation::currentOwner();
    // Process 1 runs as long as the system does, so it serves as a live maker other than this
    // test.
    const unsigned long long init = foundation::processStartTime(1);
    const std::vector<std::string> gone = {
        fmt::format(".IMG_20240101_0001.jpg.orbscan-{}-{}", self.pid, self.start + 1),  // the id reused
        fmt::format("..IMG_20240101_0002.jpg.orbscan-{}-{}.AbCdEf", self.pid, self.start + 1),
        fmt::format(".IMG_20240101_0003.jpg.orbscan-1-{}", init + 7),
    };
    // The first two name live makers, in the plain form and in the one with a second dot and a
    // random ending. The third is an ordinary output, and in the last the maker's id and start
    // time are not numbers, so nothing shows that its maker has ended.
    const std::vector<std::string> stay = {
        fmt::format(".IMG_20240101_0004.jpg.orbscan-{}-{}", self.pid, self.start),
        fmt::format("..IMG_20240101_0005.jpg.orbscan-1-{}.AbCdEf", init),
        "IMG_20240101_0006.jpg",
        ".IMG_20240101_0007.jpg.orbscan-x-y",
    };
    for (const auto& n : gone) Touch(b_ / n);
    for (const auto& n : stay) Touch(b_ / n);
    RemoveDeadTemporaries(b_);
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(b_)) left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    std::vector<std::string> expected = stay;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(left, expected);
}

// Every code the scan road can end with says what went wrong.
TEST(ModelRoadTest, TheFunctionsFolderAndNames) {
    const struct {
        const char* text;
        fs::path folder;
    } folders[] = {
        {"@Picture", foundation::Paths::picturesFolder()},
        {"@Document", foundation::Paths::documentsFolder()},
        {"/srv/scans", "/srv/scans"},
        {"@Pictures", "@Pictures"},  // only the two keywords are folders of their own
    };
    // "@Pictures" is one letter longer than the keyword and comes back unchanged, so the text is
    // compared whole and not by its beginning.
    for (const auto& f : folders) EXPECT_EQ(SaveFolder(f.text), f.folder) << f.text;
    // Noon on 31 January 2024, local time.
    std::tm noon{};
    // Years count from 1900 and months from 0, so 124 and 0 are January 2024. The 31st cannot be a
    // month, so day and month in the wrong order would show.
    noon.tm_year = 124;
    noon.tm_mon = 0;
    noon.tm_mday = 31;
    noon.tm_hour = 12;
    // A negative value lets mktime find out itself whether daylight saving time applies on that
    // day.
    noon.tm_isdst = -1;
    const auto t = std::chrono::system_clock::from_time_t(std::mktime(&noon));
    EXPECT_EQ(StampedStem("IMG", false, t), "IMG_20240131");
    EXPECT_EQ(StampedStem("Receipt", true, t), "Receipt");  // the dated folder carries the date
    EXPECT_EQ(DatedFolderName(t), "2024_01_31");
    EXPECT_EQ(DateStem(t), "IMG_20240131");
}

TEST(MeaningTest, TheRoadsCodesSayWhatWentWrong) {
    const std::pair<std::uint32_t, const char*> cases[] = {
        {0x000DE900, "no space left"},      // the common library: disk full
        {0x000AE900, "no space left"},      // the save module's
        {0x000F9300, "volume full"},        // a page not taken into the work folder
        {0x000DF400, "no permission"},      // access denied
        {0x000BF400, "cannot be written"},  // the engine's own
        {0x000DC901, "does not exist"},     // a missing file
        {0x000D9801, "out of memory"},        {0x000DCA03, "held the lock"},
        {0x000AF207, "could not be written"}, {0x000B0C00, "the scanner reported an error"},
    };
    for (const auto& [code, words] : cases) {
        const std::string text = Describe(code);
        // Searching backwards from position 0 can match just at the start, so this tests the
        // prefix: the code in eight upper-case hex digits, a colon and a space.
        EXPECT_EQ(text.rfind(fmt::format("0x{:08X}: ", code), 0), 0u) << text;
        // Just the telling words are pinned, so the rest of the sentence may be reworded without
        // touching this table.
        EXPECT_NE(text.find(words), std::string::npos) << text;
    }
    // A code without a known meaning gives its number alone, padded to eight digits and with no
    // colon after it.
    EXPECT_EQ(Describe(0x12345), "0x00012345");
}

TEST(SimConfigTest, EveryFeederHoldsTheSheetsAndTheRestStays) {
    std::string why;
    const std::optional<std::string> base = CurrentDeviceSet(&why);
    ASSERT_TRUE(base) << why;
    const std::optional<std::string> edited = WithFeederSheets(*base, 12, &why);
    ASSERT_TRUE(edited) << why;
    // The sets are compared as parsed values, so a different layout of the edited text does not
    // matter.
    const auto before = foundation::plist::parse(*base);
    const auto after = foundation::plist::parse(*edited);
    ASSERT_TRUE(before && after);
    const auto& devicesBefore = *before->find("devices")->asArray();
    const auto& devicesAfter = *after->find("devices")->asArray();
    // The loop reads both lists with one index, so unequal lengths must end the test here. The
    // same holds for the units of each device.
    ASSERT_EQ(devicesAfter.size(), devicesBefore.size());
    int feeders = 0;
    for (std::size_t d = 0; d < devicesAfter.size(); ++d) {
        EXPECT_EQ(devicesAfter[d].find("name")->asString() != nullptr, true);
        const auto& unitsBefore = *devicesBefore[d].find("units")->asArray();
        const auto& unitsAfter = *devicesAfter[d].find("units")->asArray();
        ASSERT_EQ(unitsAfter.size(), unitsBefore.size());
        for (std::size_t u = 0; u < unitsAfter.size(); ++u) {
            // Units of type 3 are the feeders. They get the new sheet count and must not run
            // empty, while a unit of another type has to equal its old value as a whole.
            if (unitsAfter[u].find("type")->asInteger() == 3) {
                ++feeders;
                EXPECT_EQ(unitsAfter[u].find("sheets")->asInteger(), 12);
                EXPECT_EQ(unitsAfter[u].find("runEmpty")->asBool(), false);
            } else {
                EXPECT_EQ(unitsAfter[u], unitsBefore[u]);
            }
        }
    }
    // Without a single feeder in the set the checks above would pass without having tested the
    // sheets.
    EXPECT_GT(feeders, 0);
    // Two kinds of unusable input: this text never closes its plist element, and the next one is
    // well formed but has no list of devices.
    EXPECT_FALSE(WithFeederSheets("<plist><dict/>", 3, &why));
    EXPECT_FALSE(WithFeederSheets("<plist version=\"1.0\"><dict><key>x</key><true/></dict></plist>", 3, &why));
}

}  // namespace
}  // namespace orbscan
