// What is kept of a run's folder that a run left: the folders below are those
// a killed run leaves at different moments.
#include "pardew/run_leftovers.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "orbtest/sandbox.h"

namespace pardew {
namespace {

namespace fs = std::filesystem;

struct Folder {
    const char* name;
    // Files with content, then empty ones; a trailing "/" makes a folder.
    std::vector<std::string> files;
    std::vector<std::string> empty;
    // Kept: "<name in the folder> -> <name kept under>", pages marked with "*".
    std::vector<std::string> kept;
};

void PrintTo(const Folder& f, std::ostream* os) { *os << f.name; }

class KeptFilesTest : public ::testing::TestWithParam<Folder> {};

TEST_P(KeptFilesTest, KeepsCompleteOutputsAndThePagesNoKeptOutputHolds) {
    const Folder& c = GetParam();
    const fs::path folder = orbtest::sandboxRoot() / c.name;
    fs::create_directories(folder);
    for (const std::string& f : c.files) {
        if (f.back() == '/') {
            fs::create_directories(folder / f);
        } else {
            std::ofstream(folder / f) << "page";
        }
    }
    for (const std::string& f : c.empty) std::ofstream(folder / f).flush();
    std::vector<std::string> kept;
    for (const KeptFile& k : FilesWorthKeeping(folder)) {
        EXPECT_EQ(k.path.parent_path(), folder);
        kept.push_back(k.path.filename().string() + " -> " + k.name + (k.page ? " *" : ""));
    }
    EXPECT_EQ(kept, c.kept);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, KeptFilesTest,
    ::testing::Values(
        // JPEG pages: 1 and 2 converted, 3 being converted, 4 not yet; the
        // device's pages come in either form.
        Folder{"jpeg",
               {"IMG_20240101_0001__.tiff", "IMG_20240101_0001__ 2.tiff", "IMG_20240101_0001__ 3.jpg",
                "IMG_20240101_0001__ 4.jpg", "IMG_20240101_0001.jpg", "IMG_20240101_0002.jpg",
                ".IMG_20240101_0003.jpg.a1b2c3", ".owner", "devices.plist", "ORBELLE00/"},
               {},
               {"IMG_20240101_0001.jpg -> IMG_20240101_0001.jpg", "IMG_20240101_0002.jpg -> IMG_20240101_0002.jpg",
                "IMG_20240101_0001__ 3.jpg -> IMG_20240101_0003.jpg *",
                "IMG_20240101_0001__ 4.jpg -> IMG_20240101_0004.jpg *"}},
        // A multi-page PDF killed while it grew: its placeholder is empty, its
        // writer's file hidden; the pages are kept, numbered on.
        Folder{"unfinished-document",
               {"IMG_20240101_0007__.tiff", "IMG_20240101_0007__ 2.tiff", "IMG_20240101_0007__ 3.tiff",
                ".IMG_20240101_0007.pdf.x1y2z3", ".IMG_20240101_0007__ 3.jpg.q9w8e7"},
               {"IMG_20240101_0007.pdf", "IMG_20240101_0007__.document"},
               {"IMG_20240101_0007__.tiff -> IMG_20240101_0007.tif *",
                "IMG_20240101_0007__ 2.tiff -> IMG_20240101_0008.tif *",
                "IMG_20240101_0007__ 3.tiff -> IMG_20240101_0009.tif *"}},
        // The document complete, its pages not yet removed: it holds them.
        Folder{"complete-document",
               {"IMG_20240101_0007__.tiff", "IMG_20240101_0007__ 2.tiff", "IMG_20240101_0007.pdf"},
               {"IMG_20240101_0007__.document"},
               {"IMG_20240101_0007.pdf -> IMG_20240101_0007.pdf"}},
        // One PDF per page (no mark): the first page's PDF holds only the first.
        Folder{"pdf-per-page",
               {"IMG_20240101_0007__.tiff", "IMG_20240101_0007__ 2.tiff", "IMG_20240101_0007.pdf"},
               {"IMG_20240101_0008.pdf"},
               {"IMG_20240101_0007.pdf -> IMG_20240101_0007.pdf",
                "IMG_20240101_0007__ 2.tiff -> IMG_20240101_0008.tif *"}},
        // Pages numbered from " 1" on (pages delivered as data), a second
        // pass of the run, outputs of names of their own, and other files.
        Folder{"two-passes",
               {"IMG_0001__.tiff", "IMG_0001__ 1.tiff", "IMG_0001.jpg", "IMG_0003__.png", "IMG_0003__ 2.png",
                "IMG_0003.png", "notes.txt", "Report.PDF", "IMG_12.jpg", "IMG_0005.gif", "IMG_0005__ x.tiff"},
               {"Empty.pdf"},
               {"IMG_0001.jpg -> IMG_0001.jpg", "IMG_0001__ 1.tiff -> IMG_0002.tif *", "IMG_0003.png -> IMG_0003.png",
                "IMG_0003__ 2.png -> IMG_0004.png *", "IMG_0005__ x.tiff -> IMG_0005__ x.tiff",
                "IMG_12.jpg -> IMG_12.jpg", "Report.PDF -> Report.PDF"}}),
    [](const ::testing::TestParamInfo<Folder>& i) {
        std::string n = i.param.name;
        for (char& ch : n) {
            if (ch == '-') ch = '_';
        }
        return n;
    });

TEST(KeptFilesTest, LinksAreNeverFollowed) {
    const fs::path folder = orbtest::sandboxRoot() / "links";
    fs::create_directories(folder);
    std::ofstream(orbtest::sandboxRoot() / "elsewhere.jpg") << "not the run's";
    fs::create_symlink(orbtest::sandboxRoot() / "elsewhere.jpg", folder / "IMG_0001.jpg");
    fs::create_symlink(orbtest::sandboxRoot() / "elsewhere.jpg", folder / "IMG_0001__ 2.jpg");
    EXPECT_TRUE(FilesWorthKeeping(folder).empty());
    EXPECT_TRUE(FilesWorthKeeping(orbtest::sandboxRoot() / "missing").empty());
}

}  // namespace
}  // namespace pardew
