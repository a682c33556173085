/*
 * Checks moving, copying and removing files, and the translation of errno values into application
 * codes. The operations object returns a plain errno with 0 for success, while MoveOrCopy adds the
 * stage of the run and returns the matching code. Tests swap in an operations object or a write
 * fault to reach paths that an ordinary disk wouldn't give, then look at both the source and the
 * target folder.
 */
#include "core/file_ops.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "foundation/atomic_file.h"

namespace fs = std::filesystem;

namespace {

void Write(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

std::string ReadFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> Names(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
    // Directory iteration has no fixed order, so the names are sorted before they are compared.
    std::sort(out.begin(), out.end());
    return out;
}

// The system's operations, with every rename failing as across file systems.
class CrossDeviceOperations : public core::SystemFileOperations {
  protected:
    // EXDEV is what a rename across file systems reports; it sends the move down its
    // copy-and-remove path within a single temporary folder.
    int RenameNoReplace(const std::string&, const std::string&) override { return EXDEV; }
};

class FileOpsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / "fileops";
        fs::create_directories(dir_ / "out");
    }
    // Both the operations object and the fault hook are process-wide, so they are reset even when
    // a test stops early.
    void TearDown() override {
        core::SetFileOperations(nullptr);
        foundation::setAtomicFileFaultHook(nullptr);
    }
    fs::path dir_;
};

TEST(CopyErrorCodeTest, ErrnoAndStageGiveTheApplicationCode) {
    using S = core::CopyStage;
    // Each row gives one errno and its code for the three stages. EDQUOT shares the codes of
    // ENOSPC, EPERM and EROFS share those of EACCES, and EEXIST, EIO and EXDEV share one row. That
    // row isn't consecutive: its OCR code ends in 07, not 05. An errno of 0 stays 0 at every
    // stage.
    struct Case {
        int err;
        uint32_t move, output, ocr;
    } cases[] = {
        {ENOENT, 0x97203, 0x97204, 0x97205}, {ENOSPC, 0x9E700, 0x9E701, 0x9E702},
        {EDQUOT, 0x9E700, 0x9E701, 0x9E702}, {EACCES, 0x9F404, 0x9F405, 0x9F406},
        {EPERM, 0x9F404, 0x9F405, 0x9F406},  {EROFS, 0x9F404, 0x9F405, 0x9F406},
        {EEXIST, 0x9CA03, 0x9CA04, 0x9CA07}, {EIO, 0x9CA03, 0x9CA04, 0x9CA07},
        {EXDEV, 0x9CA03, 0x9CA04, 0x9CA07},  {0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.err);
        EXPECT_EQ(core::CopyErrorCode(S::SameFormatMove, c.err), c.move);
        EXPECT_EQ(core::CopyErrorCode(S::RunOutput, c.err), c.output);
        EXPECT_EQ(core::CopyErrorCode(S::OcrInput, c.err), c.ocr);
    }
}

TEST_F(FileOpsTest, MoveAndCopyNeverReplaceAFile) {
    Write(dir_ / "page.jpg", "new");
    Write(dir_ / "out/IMG_0001.jpg", "kept");
    core::SystemFileOperations ops;
    // An occupied target makes both calls fail with EEXIST, and the move must leave its source in
    // place, or the page would be lost.
    EXPECT_EQ(ops.Move((dir_ / "page.jpg").string(), (dir_ / "out/IMG_0001.jpg").string()), EEXIST);
    EXPECT_EQ(ops.Copy((dir_ / "page.jpg").string(), (dir_ / "out/IMG_0001.jpg").string()), EEXIST);
    EXPECT_EQ(ReadFile(dir_ / "out/IMG_0001.jpg"), "kept");
    EXPECT_EQ(ReadFile(dir_ / "page.jpg"), "new");
    // Nothing half-made is left beside the target.
    EXPECT_EQ(Names(dir_ / "out"), std::vector<std::string>{"IMG_0001.jpg"});
}

TEST_F(FileOpsTest, MoveAcrossFileSystemsCopiesThenRemovesTheSource) {
    // Large enough that a copy stopping after a small first block would be noticed in the
    // comparison below.
    const std::string bytes(300000, '\x5a');
    Write(dir_ / "page.tif", bytes);
    core::SetFileOperations(std::make_shared<CrossDeviceOperations>());
    EXPECT_EQ(core::MoveOrCopy(core::CopyStage::RunOutput, (dir_ / "page.tif").string(),
                               (dir_ / "out/IMG_0001.tif").string()),
              0u);
    EXPECT_EQ(ReadFile(dir_ / "out/IMG_0001.tif"), bytes);
    EXPECT_FALSE(fs::exists(dir_ / "page.tif"));
    EXPECT_EQ(Names(dir_ / "out"), std::vector<std::string>{"IMG_0001.tif"});
}

TEST_F(FileOpsTest, AFullDiskDuringTheFallbackCopyKeepsTheSourceAndLeavesNoPart) {
    Write(dir_ / "page.pdf", "%PDF-1.4 pages");
    core::SetFileOperations(std::make_shared<CrossDeviceOperations>());
    // Only the write step fails, so the rename has already been refused and the copy is under way
    // when the disk appears full. The source may go only after a complete copy, hence it must
    // still be readable afterwards.
    foundation::setAtomicFileFaultHook([](foundation::AtomicFileStep step, const fs::path&) {
        return step == foundation::AtomicFileStep::Write ? ENOSPC : 0;
    });
    EXPECT_EQ(core::MoveOrCopy(core::CopyStage::RunOutput, (dir_ / "page.pdf").string(),
                               (dir_ / "out/IMG_0001.pdf").string()),
              0x9E701u);
    EXPECT_EQ(ReadFile(dir_ / "page.pdf"), "%PDF-1.4 pages");
    EXPECT_TRUE(Names(dir_ / "out").empty());
}

TEST_F(FileOpsTest, MoveOrCopyOfAMissingFileGivesTheNotFoundRow) {
    EXPECT_EQ(core::MoveOrCopy(core::CopyStage::SameFormatMove, (dir_ / "gone.jpg").string(),
                               (dir_ / "out/IMG_0001.jpg").string()),
              0x97203u);
    // Here the target folder is missing too, and the result is still the ENOENT code for the OCR
    // stage.
    EXPECT_EQ(core::MoveOrCopy(core::CopyStage::OcrInput, (dir_ / "gone.jpg").string(),
                               (dir_ / "missing/IMG_0001.jpg").string()),
              0x97205u);
}

TEST_F(FileOpsTest, RemoveReportsItsErrno) {
    Write(dir_ / "a", "x");
    core::SystemFileOperations ops;
    EXPECT_EQ(ops.Remove((dir_ / "a").string()), 0);
    // The second removal finds nothing and reports ENOENT rather than passing as success.
    EXPECT_EQ(ops.Remove((dir_ / "a").string()), ENOENT);
}

}  // namespace
