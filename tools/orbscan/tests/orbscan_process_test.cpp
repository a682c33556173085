// orbscan as a process on the simulated scanner, in a fresh home each: the
// first run registers the scanners, pages are numbered on across runs, a jam
// keeps the earlier pages, SIGINT and SIGTERM cancel, bad arguments are refused.
#include <gtest/gtest.h>

#include "imagecapture/driver_codes.h"
#include "program.h"

namespace orbscan {
namespace {

TEST(OrbscanProcess, AFreshHomeScansIntoThePicturesFolderAndNumbersOn) {
    Home home("fresh");
    for (std::uint32_t first : {1u, 4u}) {
        Program run(home, {"--pages", "3", "--resolution", "75"});
        EXPECT_EQ(run.Wait(), 0) << run.Stdout() << run.Stderr();
        const std::vector<std::string> expected = Files(home.pictures(), first, first + 2, "jpg");
        EXPECT_EQ(Lines(run.Stdout(), home.pictures().string()), expected) << run.Stdout();
        for (const std::string& file : expected) {
            EXPECT_EQ(Shell("exiftool -s3 -Make -Model '" + file + "'"), "Vessa\nVessa ZA120 USB\n") << file;
        }
        // Nothing of the run stays in the temporary folder.
        EXPECT_TRUE(fs::is_empty(home.temporary())) << home.temporary();
    }
}

TEST(OrbscanProcess, AMultiPagePdfIsOneDocument) {
    Home home("mpdf");
    Program run(home, {"--format", "mpdf", "--pages", "3", "--resolution", "75"});
    const int code = run.Wait();
    EXPECT_EQ(code, 0) << run.Stdout() << run.Stderr();
    const std::vector<std::string> expected = Files(home.pictures(), 1, 1, "pdf");
    ASSERT_EQ(Lines(run.Stdout(), home.pictures().string()), expected) << run.Stdout();
    EXPECT_NE(Shell("pdfinfo '" + expected[0] + "'").find("Pages:           3\n"), std::string::npos);
    EXPECT_NE(Shell("qpdf --check '" + expected[0] + "'").find("No syntax or stream encoding errors"), std::string::npos);
    EXPECT_TRUE(fs::is_empty(home.temporary()));
}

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
    EXPECT_TRUE(fs::is_empty(home.temporary()));
}

// Either signal the desktop or a terminal sends cancels the scan.
struct Stop {
    const char* name;
    int signal;
};

void PrintTo(const Stop& s, std::ostream* os) { *os << s.name; }

class OrbscanSignal : public ::testing::TestWithParam<Stop> {};

TEST_P(OrbscanSignal, CancelsTheScanAndKeepsTheSavedPages) {
    Home home(GetParam().name);
    // The scanner waits at page 3 until it is cancelled.
    foundation::Value script;
    script.set("pauseAtPage", 3);
    home.Script(script);
    Program run(home, {"--pages", "5", "--resolution", "75"});
    for (std::string line; (line = run.ReadLine()) != "page 2 saved";) {
        ASSERT_FALSE(line.empty()) << "the scan never saved page 2";
    }
    run.Signal(GetParam().signal);
    EXPECT_EQ(run.Wait(), 130) << run.Stdout() << run.Stderr();
    EXPECT_EQ(Lines(run.Stdout(), home.pictures().string()), Files(home.pictures(), 1, 2, "jpg")) << run.Stdout();
    EXPECT_NE(run.Stderr().find("cancelled"), std::string::npos) << run.Stderr();
    EXPECT_TRUE(fs::is_empty(home.temporary()));
}

INSTANTIATE_TEST_SUITE_P(Signals, OrbscanSignal,
                         ::testing::Values(Stop{"sigint", SIGINT}, Stop{"sigterm", SIGTERM}),
                         [](const ::testing::TestParamInfo<Stop>& i) { return std::string(i.param.name); });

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
