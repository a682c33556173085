// orbscan --function and --event as processes on the simulated scanners, in a
// fresh home each: the settings model decides the scan, the save folder and
// the names, keeps what --set changed, and a scanner-button event chooses its
// function.
#include <gtest/gtest.h>

#include <algorithm>

#include "program.h"
#include "support/lock_holder.h"

namespace orbscan {
namespace {

// The files of the folder whose names end with the extension, sorted.
std::vector<std::string> FilesIn(const fs::path& folder, const std::string& extension) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); ++it) {
        if (it->path().extension() == extension) out.push_back(it->path().string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

fs::path PicturesOf(const Home& home) { return home.home() / "Pictures"; }

// The simulated scanner whose Bonjour name announces the button functions.
std::string PushDevice(const Home& home) {
    Program list(home, {"--list"});
    EXPECT_EQ(list.Wait(), 0) << list.Stderr();
    std::istringstream in(list.Stdout());
    for (std::string line; std::getline(in, line);) {
        if (line.find("ZA540") != std::string::npos) return line;
    }
    ADD_FAILURE() << "no push-capable scanner in " << list.Stdout();
    return {};
}

std::string EventWithPageByte(int page) { return "010000140001010101010101030101010101010" + std::to_string(page); }

TEST(OrbscanFunction, PhotoScansIntoThePicturesFolderWithTheSavedNamesAndNumbersOn) {
    Home home("fn-photo");
    for (std::uint32_t n : {1u, 2u}) {
        Program run(home, {"--function", "3302", "--pages", "1"});
        EXPECT_EQ(run.Wait(), 0) << run.Stdout() << run.Stderr();
        const std::string expected =
            (PicturesOf(home) / OutputName(DateStem(std::chrono::system_clock::now()), n, "jpg")).string();
        EXPECT_EQ(Lines(run.Stdout(), PicturesOf(home).string() + "/IMG"), std::vector<std::string>{expected})
            << run.Stdout();
        EXPECT_EQ(Shell("exiftool -s3 -Model '" + expected + "'"), "Vessa ZA120 USB\n");
        EXPECT_TRUE(home.WorkIsClean()) << home.work();
    }
}

TEST(OrbscanFunction, DocumentOnTheFeederIsOneMultiPagePdf) {
    Home home("fn-document");
    Program run(home, {"--function", "3303", "--pages", "3"});
    EXPECT_EQ(run.Wait(), 0) << run.Stdout() << run.Stderr();
    const std::vector<std::string> pdfs = FilesIn(PicturesOf(home), ".pdf");
    ASSERT_EQ(pdfs.size(), 1u) << run.Stdout();
    EXPECT_NE(Shell("pdfinfo '" + pdfs[0] + "'").find("Pages:           3\n"), std::string::npos);
    EXPECT_NE(Shell("qpdf --check '" + pdfs[0] + "'").find("No syntax or stream encoding errors"), std::string::npos);
    EXPECT_NE(run.Stdout().find("the application would ask for another page"), std::string::npos) << run.Stdout();
    EXPECT_TRUE(home.WorkIsClean());
}

// One function's run: what it saves in the pictures folder and where it
// would hand the files.
struct FunctionCase {
    const char* function;
    const char* extension;  // nullptr: the scanned kind decides the format
    const char* handOff;
};

void PrintTo(const FunctionCase& c, std::ostream* os) { *os << c.function; }

class OrbscanEachFunction : public ::testing::TestWithParam<FunctionCase> {};

TEST_P(OrbscanEachFunction, SavesAndNamesItsHandOff) {
    const FunctionCase& c = GetParam();
    Home home(std::string("fn-each-") + c.function);
    home.InstantScanners();
    Program run(home, {"--function", c.function, "--pages", "1"});
    EXPECT_EQ(run.Wait(), 0) << run.Stdout() << run.Stderr();
    EXPECT_NE(run.Stdout().find(c.handOff), std::string::npos) << run.Stdout();
    if (c.extension != nullptr) {
        EXPECT_EQ(FilesIn(PicturesOf(home), c.extension).size(), 1u) << run.Stdout();
    } else {
        EXPECT_NE(run.Stdout().find("1 page in 1 file saved to " + PicturesOf(home).string()), std::string::npos)
            << run.Stdout();
    }
    EXPECT_TRUE(home.WorkIsClean());
}

INSTANTIATE_TEST_SUITE_P(Functions, OrbscanEachFunction,
                         ::testing::Values(FunctionCase{"3301", nullptr, "hand-off: @Viewer"},
                                           FunctionCase{"3302", ".jpg", "hand-off: @Viewer"},
                                           FunctionCase{"3337", ".pdf", "hand-off: @Mailer"},
                                           // Save dialog on: what OK on the unchanged dialog saves.
                                           FunctionCase{"3307", ".jpg", "hand-off: @Viewer"}),
                         [](const auto& info) { return std::string("f") + info.param.function; });

// The OCR function: one searchable PDF of both pages, whose text layer holds
// each page's printed lines.
TEST(OrbscanFunction, TheOcrFunctionGivesAPdfWhoseTextLayerReadsEveryPage) {
    Home home("fn-ocr");
    home.InstantScanners();
    Program run(home, {"--function", "3336", "--pages", "2"});
    EXPECT_EQ(run.Wait(), 0) << run.Stdout() << run.Stderr();
    const std::vector<std::string> pdfs = FilesIn(PicturesOf(home), ".pdf");
    ASSERT_EQ(pdfs.size(), 1u) << run.Stdout();
    EXPECT_NE(Shell("pdfinfo '" + pdfs[0] + "'").find("Pages:           2\n"), std::string::npos);
    EXPECT_NE(Shell("qpdf --check '" + pdfs[0] + "'").find("No syntax or stream encoding errors"), std::string::npos);
    for (const char* page : {"1", "2"}) {
        const std::string text = Shell(std::string("pdftotext -f ") + page + " -l " + page + " '" + pdfs[0] + "' -");
        EXPECT_NE(text.find("SIMULATED SCANNER"), std::string::npos) << "page " << page << ":\n" << text;
        EXPECT_NE(text.find(std::string("PAGE ") + page), std::string::npos) << "page " << page << ":\n" << text;
    }
    EXPECT_TRUE(home.WorkIsClean());
}

TEST(OrbscanFunction, SetChangesTheSavedPreferences) {
    Home home("fn-set");
    for (bool set : {true, false}) {
        std::vector<std::string> args = {"--function", "3302", "--pages", "1"};
        if (set) args.insert(args.end(), {"--set", "3576=4322"});
        Program run(home, args);
        EXPECT_EQ(run.Wait(), 0) << run.Stdout() << run.Stderr();
        EXPECT_EQ(FilesIn(PicturesOf(home), ".tif").size(), set ? 1u : 2u) << run.Stdout();
        EXPECT_TRUE(FilesIn(PicturesOf(home), ".jpg").empty());
    }
    const std::vector<std::string> tiffs = FilesIn(PicturesOf(home), ".tif");
    ASSERT_FALSE(tiffs.empty());
    EXPECT_NE(Shell("tiffinfo '" + tiffs[0] + "'").find("Image Width"), std::string::npos);
}

// The settings are saved at the end of the run: when that fails (the
// preferences folder on a volume with no room for a new device settings
// file), the run fails and says why.
TEST(OrbscanFunction, ASettingsSaveThatFailsFailsTheRun) {
    Home home("fn-save-fails");
    home.InstantScanners();
    {
        Program first(home, {"--function", "3302", "--pages", "1"});
        ASSERT_EQ(first.Wait(), 0) << first.Stdout() << first.Stderr();
    }
    const fs::path pref = home.home() / ".config/Vessa/Orbellina";
    const fs::path saved = home.root() / "saved-preferences";
    fs::copy(pref, saved, fs::copy_options::recursive);
    if (Shell("unshare -m sh -c 'mount -t tmpfs -o size=240k none " + pref.string() + " && echo mounted'") !=
        "mounted\n") {
        GTEST_SKIP() << "no privilege to mount a small volume";
    }
    // The files of the first run fill 180 KiB of the 240: a new device file
    // (150 KiB) cannot be written beside the old one.
    const std::string mount = "mount -t tmpfs -o size=240k none '" + pref.string() + "' && cp -a '" + saved.string() +
                              "/.' '" + pref.string() + "' && exec \"$0\" \"$@\"";
    Program run(home, {"--function", "3302", "--set", "3576=4321", "--pages", "1"},
                {"/usr/bin/unshare", "-m", "/bin/sh", "-c", mount});
    EXPECT_EQ(run.Wait(), 1) << run.Stdout() << run.Stderr();
    EXPECT_NE(run.Stderr().find("the settings cannot be saved: 0x000DE900"), std::string::npos) << run.Stderr();
}

// Settings another program keeps locked: after the lock's wait the run fails
// and says which program holds them and what to do.
TEST(OrbscanFunction, SettingsHeldByAnotherProgramNameIt) {
    Home home("fn-held");
    const fs::path pref = home.home() / ".config/Vessa/Orbellina";
    fs::create_directories(pref);
    fennick::test::LockHolder holder({"hold", pref.string(), "VessaOrbelleUserSetting"});
    ASSERT_TRUE(holder.held());
    Program run(home, {"--function", "3302", "--pages", "1"});
    EXPECT_EQ(run.Wait(), 1) << run.Stdout() << run.Stderr();
    EXPECT_NE(run.Stderr().find("the settings cannot be read: 0x000DCA03"), std::string::npos) << run.Stderr();
    EXPECT_NE(run.Stderr().find("the settings are held by orb_lockholder (process "), std::string::npos)
        << run.Stderr();
    EXPECT_NE(run.Stderr().find("quit it, or wait until it has finished"), std::string::npos) << run.Stderr();
    EXPECT_TRUE(FilesIn(home.pictures(), ".jpg").empty());
    holder.release();
}

// The photo function saved as PDF, then one settings file damaged: that file
// is kept aside and said so on stderr, only its settings start again (the
// format lives in the device file), and the next save writes it anew.
TEST(OrbscanFunction, ADamagedSettingsFileIsKeptAsideAndOnlyItsSettingsReset) {
    struct Case {
        const char* file;
        const char* damage;
        const char* extension;  // of the next photo
    };
    const Case cases[] = {
        {"UIDEV.DAT", "bytes", ".jpg"},
        {"UICOM.DAT", "truncated", ".pdf"},
        {"UIDEV.DAT", "mode 000", ".jpg"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " " + c.damage);
        Home home(std::string("fn-damaged-") + c.file + "-" + c.damage[0]);
        home.InstantScanners();
        const bool closed = std::string(c.damage) == "mode 000";
        const std::vector<std::string> prefix = closed ? AsUser(home) : std::vector<std::string>{};
        {
            Program first(home, {"--function", "3302", "--set", "3576=4325", "--pages", "1"}, prefix);
            ASSERT_EQ(first.Wait(), 0) << first.Stdout() << first.Stderr();
        }
        const fs::path file = home.home() / ".config/Vessa/Orbellina" / c.file;
        if (closed) {
            fs::permissions(file, fs::perms::none);
        } else if (std::string(c.damage) == "bytes") {
            std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
            f.seekp(static_cast<std::streamoff>(fs::file_size(file) / 2));
            f << "XXXXXXXX";
        } else {
            fs::resize_file(file, fs::file_size(file) / 2);
        }
        Program run(home, {"--function", "3302", "--pages", "1"}, prefix);
        EXPECT_EQ(run.Wait(), 0) << run.Stdout() << run.Stderr();
        const std::vector<std::string> saved = FilesIn(PicturesOf(home), c.extension);
        EXPECT_EQ(saved.size(), std::string(c.extension) == ".pdf" ? 2u : 1u) << run.Stdout();
        const std::string told = "the settings file " + file.string() +
                                 " could not be read and its settings were reset; the damaged file was kept as " +
                                 file.string() + ".damaged-";
        EXPECT_NE(run.Stderr().find(told), std::string::npos) << run.Stderr();
        std::vector<std::string> copies;
        for (const auto& e : fs::directory_iterator(file.parent_path())) {
            const std::string name = e.path().filename().string();
            if (name.rfind(std::string(c.file) + ".damaged-", 0) == 0) copies.push_back(name);
        }
        EXPECT_EQ(copies.size(), 1u);
        // Written anew: the next run keeps nothing more aside.
        Program next(home, {"--function", "3302", "--pages", "1"}, prefix);
        EXPECT_EQ(next.Wait(), 0) << next.Stdout() << next.Stderr();
        EXPECT_EQ(next.Stderr().find("could not be read"), std::string::npos) << next.Stderr();
    }
}

TEST(OrbscanFunction, TheScannerButtonChoosesItsFunction) {
    Home home("fn-event");
    home.InstantScanners();
    const std::string device = PushDevice(home);
    {
        // Byte 19 = 4: the PDF function. The button's run keeps its pages as
        // TIFF; they are converted into one PDF. Grey A5 pages (3573, 3574):
        // converting and sharpening two A4 colour pages at the function's
        // fixed 300 dpi took most of the test's time, over a minute on a
        // loaded machine.
        Program run(home, {"--event", EventWithPageByte(4), "--device", device, "--pages", "2", "--set", "3573=4221",
                           "--set", "3574=4255"});
        EXPECT_EQ(run.Wait(), 0) << run.Stdout() << run.Stderr();
        EXPECT_NE(run.Stdout().find("function 3319"), std::string::npos) << run.Stdout();
        const std::vector<std::string> pdfs = FilesIn(PicturesOf(home), ".pdf");
        ASSERT_EQ(pdfs.size(), 1u) << run.Stdout();
        EXPECT_TRUE(FilesIn(PicturesOf(home), ".tif").empty());
        EXPECT_NE(Shell("pdfinfo '" + pdfs[0] + "'").find("Pages:           2\n"), std::string::npos);
        EXPECT_NE(Shell("qpdf --check '" + pdfs[0] + "'").find("No syntax or stream encoding errors"),
                  std::string::npos);
        EXPECT_TRUE(home.WorkIsClean());
    }
    {
        // Byte 19 = 6: cancelled on the scanner, nothing scanned.
        Program run(home, {"--event", EventWithPageByte(6), "--device", device});
        EXPECT_EQ(run.Wait(), 130) << run.Stdout() << run.Stderr();
        EXPECT_NE(run.Stdout().find("cancelled on the scanner"), std::string::npos) << run.Stdout();
        EXPECT_EQ(FilesIn(PicturesOf(home), ".pdf").size(), 1u);
        EXPECT_TRUE(home.WorkIsClean());
    }
}

TEST(OrbscanFunction, RefusesWhatTheModelDecidesOrDoesNotOffer) {
    // The options' own refusals are tested on the parser; these are the
    // process's answers.
    const std::vector<std::vector<std::string>> refused = {
        {"--function", "3324"},
        {"--function", "3302", "--format", "jpg"},
        {"--event", "0102"},  // shorter than a whole event
    };
    for (const auto& args : refused) {
        Home home("fn-refused");
        Program run(home, args);
        EXPECT_EQ(run.Wait(), 2) << args[0] << " " << args[1] << "\n" << run.Stderr();
        EXPECT_TRUE(FilesIn(PicturesOf(home), ".jpg").empty());
    }
}

}  // namespace
}  // namespace orbscan
