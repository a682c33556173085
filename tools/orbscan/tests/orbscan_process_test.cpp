// orbscan as a process on the simulated scanner, in a fresh home each: the
// first run registers the scanners, pages are numbered on across runs, a jam
// keeps the earlier pages, SIGINT and SIGTERM cancel, bad arguments are refused.
#include <gtest/gtest.h>

#include <algorithm>

#include "imagecapture/driver_codes.h"
#include "program.h"

namespace orbscan {
namespace {

// Both runs share one home, so the second must continue where the first stopped: files 1 to 3,
// then 4 to 6. Comparing whole vectors also fixes the order and the number of the reported files.
TEST(OrbscanProcess, AFreshHomeScansIntoThePicturesFolderAndNumbersOn) {
    Home home("fresh");
    for (std::uint32_t first : {1u, 4u}) {
        Program run(home, {"--pages", "3", "--resolution", "75"});
        EXPECT_EQ(run.Wait(), 0) << run.Stdout() << run.Stderr();
        const std::vector<std::string> expected = Files(home.pictures(), first, first + 2, "jpg");
        EXPECT_EQ(Lines(run.Stdout(), home.pictures().string()), expected) << run.Stdout();
        for (const std::string& file : expected) {
            // With -s3 exiftool prints bare values, one per line in the order asked, so make and
            // model are checked as two lines.
            EXPECT_EQ(Shell("exiftool -s3 -Make -Model '" + file + "'"), "Vessa\nVessa ZA120 USB\n") << file;
        }
        // Nothing of the run stays in the work folder.
        EXPECT_TRUE(home.WorkIsClean()) << home.work();
    }
}

// Three pages must give a single file that takes a single number, so the expected range is 1 to 1.
TEST(OrbscanProcess, AMultiPagePdfIsOneDocument) {
    Home home("mpdf");
    Program run(home, {"--format", "mpdf", "--pages", "3", "--resolution", "75"});
    const int code = run.Wait();
    EXPECT_EQ(code, 0) << run.Stdout() << run.Stderr();
    const std::vector<std::string> expected = Files(home.pictures(), 1, 1, "pdf");
    // This must be an ASSERT, because the checks below hand expected[0] to outside tools and mean
    // nothing if the file was not reported.
    ASSERT_EQ(Lines(run.Stdout(), home.pictures().string()), expected) << run.Stdout();
    // The line break in the searched text ends the number, so 30 pages would not pass for 3.
    EXPECT_NE(Shell("pdfinfo '" + expected[0] + "'").find("Pages:           3\n"), std::string::npos);
    EXPECT_NE(Shell("qpdf --check '" + expected[0] + "'").find("No syntax or stream encoding errors"),
              std::string::npos);
    EXPECT_TRUE(home.WorkIsClean());
}

// The script fails at page 3 of 5, so exactly pages 1 and 2 must be reported, and the run must end
// with 1, not with the 130 of a cancelled scan.
TEST(OrbscanProcess, AJamFailsTheRunAndKeepsTheEarlierPages) {
    Home home("jam");
    foundation::Value script;
    script.set("failAtPage", 3);
    script.set("failCode", "PaperJam");
    home.Script(script);
    Program run(home, {"--pages", "5", "--resolution", "75"});
    EXPECT_EQ(run.Wait(), 1);
    EXPECT_EQ(Lines(run.Stdout(), home.pictures().string()), Files(home.pictures(), 1, 2, "jpg")) << run.Stdout();
    EXPECT_NE(run.Stderr().find("0x000B0C00: the scanner reported an error"), std::string::npos) << run.Stderr();
    EXPECT_NE(run.Stderr().find("driver code " + std::to_string(imagecapture::kDriverPaperJam)), std::string::npos)
        << run.Stderr();
    EXPECT_TRUE(home.WorkIsClean());
}

// Either signal the desktop or a terminal sends cancels the scan.
struct Stop {
    // Used both for the home and as the test's name suffix, where googletest takes only letters,
    // digits and underscores.
    const char* name;
    int signal;
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of Stop;
// without it a failure prints the raw bytes of the struct.
void PrintTo(const Stop& s, std::ostream* os) { *os << s.name; }

class OrbscanSignal : public ::testing::TestWithParam<Stop> {};

TEST_P(OrbscanSignal, CancelsTheScanAndKeepsTheSavedPages) {
    Home home(GetParam().name);
    // The scanner waits at page 3 until it is cancelled.
    foundation::Value script;
    script.set("pauseAtPage", 3);
    home.Script(script);
    Program run(home, {"--pages", "5", "--resolution", "75"});
    // Waiting for this line before sending the signal makes the result exact: two pages are saved
    // and the third is held by the pause. An empty line fails the test, so output that ends early
    // cannot keep the loop running for ever.
    for (std::string line; (line = run.ReadLine()) != "page 2 saved";) {
        ASSERT_FALSE(line.empty()) << "the scan never saved page 2";
    }
    run.Signal(GetParam().signal);
    // 130 is 128 plus SIGINT's number 2. SIGTERM must give the same code, not the 143 that its own
    // number 15 would make.
    EXPECT_EQ(run.Wait(), 130) << run.Stdout() << run.Stderr();
    EXPECT_EQ(Lines(run.Stdout(), home.pictures().string()), Files(home.pictures(), 1, 2, "jpg")) << run.Stdout();
    EXPECT_NE(run.Stderr().find("cancelled"), std::string::npos) << run.Stderr();
    EXPECT_TRUE(home.WorkIsClean());
}

INSTANTIATE_TEST_SUITE_P(Signals, OrbscanSignal, ::testing::Values(Stop{"sigint", SIGINT}, Stop{"sigterm", SIGTERM}),
                         [](const ::testing::TestParamInfo<Stop>& i) { return std::string(i.param.name); });

// The entry names of a folder, subfolders included, which is how the tests below find the recovery
// folder's contents. Sorted because directory iteration has no fixed order. A folder that cannot
// be opened gives an empty list, so the callers' size checks report it.
std::vector<std::string> Names(const fs::path& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// Two runs at once into one folder: each keeps to its own pages.
TEST(OrbscanProcess, TwoRunsAtOnceBothDeliverEveryPage) {
    Home home("twice");
    // Both programs are created before the first Wait, so that the runs can overlap.
    Program one(home, {"--pages", "8", "--resolution", "75"});
    Program two(home, {"--pages", "8", "--resolution", "75"});
    EXPECT_EQ(one.Wait(), 0) << one.Stdout() << one.Stderr();
    EXPECT_EQ(two.Wait(), 0) << two.Stdout() << two.Stderr();
    std::vector<std::string> placed = Lines(one.Stdout(), home.pictures().string());
    for (const std::string& line : Lines(two.Stdout(), home.pictures().string())) placed.push_back(line);
    // std::unique only finds equal neighbours, so the names of both runs have to be sorted
    // together first. It returns the end exactly when no name occurs twice.
    std::sort(placed.begin(), placed.end());
    EXPECT_EQ(std::unique(placed.begin(), placed.end()), placed.end()) << "a name given twice";
    EXPECT_EQ(placed.size(), 16u);
    // The folder itself is counted too: 8 + 8 reported names must be 16 files on disk.
    EXPECT_EQ(Names(home.pictures()).size(), 16u);
    EXPECT_TRUE(home.WorkIsClean());
}

// A run killed in the middle leaves its folder; the next run collects it and
// keeps its finished pages in the recovery folder.
TEST(OrbscanProcess, WhatAKilledRunLeftIsCollectedByTheNext) {
    Home home("killed");
    foundation::Value script;
    script.set("pauseAtPage", 3);
    home.Script(script);
    {
        Program run(home, {"--pages", "5", "--resolution", "75"});
        for (std::string line; (line = run.ReadLine()) != "page 2 saved";) {
            ASSERT_FALSE(line.empty()) << "the scan never saved page 2";
        }
        run.Signal(SIGKILL);
        // SIGKILL cannot be caught, so the run has no chance to tidy up; Wait gives -1 here
        // instead of an exit code.
        EXPECT_EQ(run.Wait(), -1);
    }
    // Guards the checks below: with nothing left behind, the next run would find a clean work
    // folder without having collected anything.
    EXPECT_FALSE(home.WorkIsClean()) << "the killed run left nothing to collect";
    // The pause script is not replaced, but a run of one page ends before it reaches page 3.
    Program next(home, {"--pages", "1", "--resolution", "75"});
    EXPECT_EQ(next.Wait(), 0) << next.Stdout() << next.Stderr();
    EXPECT_TRUE(home.WorkIsClean()) << Shell("ls -laR '" + home.work().string() + "'");
    const std::vector<std::string> kept = Names(home.recovered());
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(Names(home.recovered() / kept[0]).size(), 2u) << "the two finished pages";
    EXPECT_NE(next.Stderr().find("kept in " + (home.recovered() / kept[0]).string()), std::string::npos)
        << next.Stderr();
}

// A multi-page PDF run killed before its document was finished: the next
// run keeps the scanned pages as page files, numbered as the run numbered
// them, and says so.
TEST(OrbscanProcess, TheScannedPagesOfAKilledDocumentAreKeptAsPageFiles) {
    Home home("killed-mpdf");
    foundation::Value script;
    // The pause at page 4 leaves three scanned pages and a document still unfinished when the kill
    // arrives.
    script.set("pauseAtPage", 4);
    home.Script(script);
    {
        Program run(home, {"--format", "mpdf", "--pages", "6", "--resolution", "75"});
        for (std::string line; (line = run.ReadLine()) != "page 3 saved";) {
            ASSERT_FALSE(line.empty()) << "the scan never took page 3";
        }
        run.Signal(SIGKILL);
        EXPECT_EQ(run.Wait(), -1);
    }
    Program next(home, {"--pages", "1", "--resolution", "75"});
    EXPECT_EQ(next.Wait(), 0) << next.Stdout() << next.Stderr();
    EXPECT_TRUE(home.WorkIsClean()) << Shell("ls -laR '" + home.work().string() + "'");
    const std::vector<std::string> folders = Names(home.recovered());
    ASSERT_EQ(folders.size(), 1u) << next.Stderr();
    const fs::path kept = home.recovered() / folders[0];
    const std::string stem = DateStem(dispatch::wallNow());
    // The parentheses around the vector are needed: the preprocessor does not group by braces and
    // would split the macro's arguments at the commas.
    EXPECT_EQ(Names(kept), (std::vector<std::string>{stem + "_0001.tif", stem + "_0002.tif", stem + "_0003.tif"}));
    for (const std::string& page : Names(kept)) {
        // Reading each page with tiffinfo shows that it is an image with a header, not just a file
        // with the right name.
        EXPECT_NE(Shell("tiffinfo '" + (kept / page).string() + "' 2>&1").find("Image Width: "), std::string::npos)
            << page;
    }
    EXPECT_NE(next.Stderr().find("kept in " + kept.string() + " (3 scanned pages"), std::string::npos) << next.Stderr();
}

TEST(OrbscanProcess, ADestinationThatRefusesFilesIsFoundBeforeTheScan) {
    Home home("readonly");
    const fs::path dest = home.root() / "locked";
    fs::create_directories(dest);
    // Root ignores the permission bits, so the run needs this prefix for mode 0555 to refuse it.
    const std::vector<std::string> prefix = AsUser(home);
    ::chmod(dest.c_str(), 0555);
    Program run(home, {"--pages", "3", "--resolution", "75", "--dest", dest.string()}, prefix);
    // The code is 2, as for bad arguments; pages refused after scanning has begun give 1, as the
    // full destination below shows.
    EXPECT_EQ(run.Wait(), 2) << run.Stdout() << run.Stderr();
    EXPECT_NE(run.Stderr().find("the destination cannot take the pages"), std::string::npos) << run.Stderr();
    EXPECT_NE(run.Stderr().find("Permission denied"), std::string::npos) << run.Stderr();
    EXPECT_EQ(run.Stdout().find("scanning"), std::string::npos) << "no paper went through";
}

// A destination that fills up in the middle: the pages it refused are kept
// in the recovery folder and the run fails, saying where they are.
TEST(OrbscanProcess, PagesAFullDestinationRefusesAreKept) {
    Home home("full");
    const fs::path dest = home.root() / "small";
    fs::create_directories(dest);
    // A trial mount in a mount namespace of its own, which vanishes with the shell. The word is
    // printed only if the mount succeeded, so any other output skips the test.
    if (Shell("unshare -m sh -c 'mount -t tmpfs -o size=64k none " + dest.string() + " && echo mounted'") !=
        "mounted\n") {
        GTEST_SKIP() << "no privilege to mount a small volume";
    }
    // The program and its arguments follow the script, so sh sees them as $0 and $@. exec replaces
    // the shell with the program, whose exit code is then the one Wait gets.
    const std::string mount = "mount -t tmpfs -o size=64k none '" + dest.string() + "' && exec \"$0\" \"$@\"";
    Program run(home, {"--pages", "6", "--resolution", "150", "--dest", dest.string()},
                {"/usr/bin/unshare", "-m", "/bin/sh", "-c", mount});
    EXPECT_EQ(run.Wait(), 1) << run.Stdout() << run.Stderr();
    // The small volume exists only in the run's mount namespace, so its files cannot be listed
    // from here and the placed pages are taken from the run's output.
    const std::vector<std::string> placed = Lines(run.Stdout(), dest.string());
    EXPECT_LT(placed.size(), 6u) << run.Stdout();
    const std::vector<std::string> kept = Names(home.recovered());
    ASSERT_EQ(kept.size(), 1u) << run.Stderr();
    // How many pages fit is left open, but none may be lost: with 2 placed, 4 must be in the
    // recovery folder.
    EXPECT_EQ(Names(home.recovered() / kept[0]).size(), 6 - placed.size());
    EXPECT_NE(run.Stderr().find("No space left on device"), std::string::npos) << run.Stderr();
    EXPECT_NE(run.Stderr().find("kept in " + (home.recovered() / kept[0]).string()), std::string::npos) << run.Stderr();
    EXPECT_TRUE(home.WorkIsClean());
}

// Covers an unknown format, a page count of zero, a resolution that is not offered, an unknown
// option and an option without its value. Each case gets its own home, so a pictures folder found
// afterwards could only come from the refused run.
TEST(OrbscanProcess, BadArgumentsAreRefusedBeforeAnyScan) {
    const std::vector<std::vector<std::string>> cases = {
        {"--format", "gif"}, {"--pages", "0"}, {"--resolution", "72"}, {"--speed", "2"}, {"--dest"}};
    for (const auto& args : cases) {
        Home home("bad");
        Program run(home, args);
        EXPECT_EQ(run.Wait(), 2) << args[0];
        EXPECT_NE(run.Stderr().find("usage: orbscan"), std::string::npos) << run.Stderr();
        EXPECT_FALSE(fs::exists(home.pictures())) << args[0];
    }
}

}  // namespace
}  // namespace orbscan
