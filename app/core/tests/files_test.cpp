/*
 * Checks the helpers that choose where scans are saved and under which name: number search,
 * collision-free names, format and extension lookup, folder keywords, output paths, disk space and
 * stored bookmarks. Most tests work on real files in a temporary folder, with the model, the clock
 * and the free-space query replaced where a fixed answer is needed. Bookmarks are also read back
 * from their file to check what was really stored.
 */
#include "core/files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "coretest/recording_hosts.h"
#include "dispatch/clock.h"
#include "foundation/paths.h"
#include "foundation/plist.h"
#include "modelfake/model_fake.h"

namespace fs = std::filesystem;

namespace {

void touch(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
}

class FilesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / "files";
        fs::create_directories(dir_);
    }
    // The query is process-wide; null puts the real one back, so an invented amount of free space
    // can't reach later tests.
    void TearDown() override { core::SetFreeSpaceQuery(nullptr); }
    fs::path dir_;
    coretest::CoreFixture fx;
};

TEST_F(FilesTest, FindMaxFileNumber) {
    for (const char* n : {"IMG_0007.jpg", "img_0012.tif", "IMG_12a.jpg", "IMG_.jpg", "IMG_0003", "other_0099.jpg",
                          "IMG_123456789012345678901234567890.jpg", "IMG_IMG_0005.png"}) {
        touch(dir_ / n);
    }
    // The 30-digit name saturates at 10^9 rather than overflowing.
    EXPECT_EQ(core::FindMaxFileNumber(dir_.string(), "IMG", false), 1000000000);
    fs::remove(dir_ / "IMG_123456789012345678901234567890.jpg");
    // The 99 of other_0099.jpg must not count for this prefix, which leaves 12 as the highest
    // number.
    EXPECT_EQ(core::FindMaxFileNumber(dir_.string(), "IMG", false), 12);
    // Only the last part of a path serves as the prefix, so this searches for other and finds 99.
    // No match and a missing folder both give 0 below.
    EXPECT_EQ(core::FindMaxFileNumber(dir_.string(), "/some/where/other", false), 99);
    EXPECT_EQ(core::FindMaxFileNumber(dir_.string(), "none", false), 0);
    EXPECT_EQ(core::FindMaxFileNumber((dir_ / "missing").string(), "IMG", false), 0);
}

TEST_F(FilesTest, RenameForSaveFile) {
    touch(dir_ / "scan.pdf");
    touch(dir_ / "scan(0).pdf");
    // The counter starts at 0: scan.pdf and scan(0).pdf are taken, so scan(1).pdf is the first
    // free name. A name not in use comes back unchanged.
    EXPECT_EQ(core::RenameFilenameForSaveFile((dir_ / "scan.pdf").string()), (dir_ / "scan(1).pdf").string());
    EXPECT_EQ(core::RenameFilenameForSaveFile((dir_ / "new.pdf").string()), (dir_ / "new.pdf").string());
}

TEST_F(FilesTest, FormatsAndExtensions) {
    EXPECT_EQ(core::GetFileFormatbyExtension("/a/B.TIF"), 4322);
    EXPECT_EQ(core::GetFileFormatbyExtension("x.jpg"), 4320);
    EXPECT_EQ(core::GetFileFormatbyExtension("x.bmp"), 4324);
    EXPECT_EQ(core::GetFileFormatbyExtension("x.jpeg"), 4333);
    // The two lookups aren't inverses: .bmp gives 4324, yet 4324 has no extension, and 4321 gives
    // .jpg although .jpg gives 4320.
    EXPECT_EQ(core::GetExtension(4324), std::nullopt);
    EXPECT_EQ(core::GetExtension(4321), ".jpg");
    EXPECT_EQ(core::GetExtension(4331), ".tif");
    EXPECT_EQ(core::GetExtension(4326), ".pdf");
}

TEST_F(FilesTest, FolderKeywords) {
    const fs::path pictures = foundation::Paths::picturesFolder();
    // The folder has to exist first, because fs::canonical fails on a missing path.
    fs::create_directories(pictures);
    EXPECT_EQ(core::ExpandDirectory("@Picture"), fs::canonical(pictures).string());
    EXPECT_EQ(core::ExpandDirectory("@TmnEXFolder"), (fs::canonical(pictures) / "Tollomer Ex").string());
    EXPECT_EQ(core::ExpandDirectory("@Document"), foundation::Paths::documentsFolder().string());
    // An unknown keyword gives no folder instead of being taken as a literal name, while a path
    // without the @ passes through as it is.
    EXPECT_EQ(core::ExpandDirectory("@Foo"), std::nullopt);
    EXPECT_EQ(core::ExpandDirectory("/a/b"), "/a/b");
}

TEST_F(FilesTest, OutputPathFallsBackToPictures) {
    auto& fake = modelfake::FakeModel::instance();
    ASSERT_TRUE(core::m_UIControll.Initialize(0));
    const dispatch::ScopedClock clock(std::make_shared<dispatch::ManualClock>());  // 2024-01-01
    fs::create_directories(foundation::Paths::picturesFolder());
    const std::string pictures = fs::canonical(foundation::Paths::picturesFolder()).string();
    // The folder is found in two steps: this value holds the key 0x20100, and the string under
    // that key is the folder. With @Foo there, nothing can be expanded and the pictures folder is
    // used.
    fake.setValue(0x6020000, 0x20100);
    fake.setString(0x20100, "@Foo");
    fake.setValue(0x50020, 4080);
    EXPECT_EQ(core::GetOutputPath("IMG_0001", 4322, 0), pictures + "/2024_01_01/IMG_0001.tif");
    fake.setString(0x20100, dir_.string());
    fake.setValue(0x50020, 4081);
    // Format 4324 has no extension, so the path ends in the bare name, and this time there's no
    // dated folder in between.
    EXPECT_EQ(core::GetOutputPath("IMG_0001", 4324, 0), (dir_ / "IMG_0001").string());
    EXPECT_EQ(core::StringAddTimeStamp("scan", false), "scan_20240101");
    EXPECT_EQ(core::StringAddTimeStamp("scan", true), "scan");
}

TEST_F(FilesTest, FreeSpaceAndPredicates) {
    // Exactly 1 GiB is free, so a need of 1024 MiB just fits and 1024.5 does not.
    core::SetFreeSpaceQuery([](const std::string&) { return std::optional<uint64_t>(1024ull * 1024 * 1024); });
    EXPECT_TRUE(core::CheckDiskspace("/x", 1024));
    EXPECT_FALSE(core::CheckDiskspace("/x", 1024.5));
    core::SetFreeSpaceQuery([](const std::string&) { return std::optional<uint64_t>(); });
    // When the free space can't be found out, even a need of 0 is refused.
    EXPECT_FALSE(core::CheckDiskspace("/x", 0));
    core::SetFreeSpaceQuery(nullptr);
    EXPECT_TRUE(core::CheckDiskspace(dir_.string(), 0));

    const fs::path exe = dir_ / "tool";
    touch(exe);
    fs::permissions(exe, fs::perms::owner_all);
    touch(dir_ / "app.desktop");
    touch(dir_ / "plain.txt");
    EXPECT_TRUE(core::IsExec(exe.string()));
    // A .desktop file counts as executable without the execute bit, which touch doesn't set.
    EXPECT_TRUE(core::IsExec((dir_ / "app.desktop").string()));
    EXPECT_FALSE(core::IsExec((dir_ / "plain.txt").string()));
    EXPECT_FALSE(core::IsExec(dir_.string()));
    // Relative names are refused here and in the IsDirectory check below; the calls expect full
    // paths.
    EXPECT_FALSE(core::IsExec("tool"));
    EXPECT_TRUE(core::IsDirectory(dir_.string()));
    EXPECT_FALSE(core::IsDirectory("files"));
    EXPECT_TRUE(core::IsWritable(dir_.string()));
    EXPECT_FALSE(core::IsValidFileName("a:b"));
    EXPECT_FALSE(core::IsVisibleFileName(".hidden"));
    core::CreateDeepDirectory((dir_ / "a/b/c").string());
    EXPECT_TRUE(fs::is_directory(dir_ / "a/b/c"));
}

TEST_F(FilesTest, BookmarksRoundTrip) {
    EXPECT_EQ(core::LoadSecurityScopeBookmarks("/data/scans", 0), std::nullopt);
    ASSERT_TRUE(core::SaveSecurityScopeBookmarks({"/data/scans", "@Picture", "/data/other"}, 0));
    // This save adds to the first one: /data/other stays, /data/scans is kept once, and @Picture
    // was never stored because it's a keyword. That makes the three entries counted below.
    ASSERT_TRUE(core::SaveSecurityScopeBookmarks({"/data/scans", "/data/third"}, 0));
    EXPECT_EQ(core::LoadSecurityScopeBookmarks("/data/scans", 0), "/data/scans");
    EXPECT_EQ(core::LoadSecurityScopeBookmarks("/data/third", 0), "/data/third");
    EXPECT_EQ(core::LoadSecurityScopeBookmarks("@Picture", 0), std::nullopt);
    const auto dict = foundation::plist::readFile(foundation::Paths::preferencesFolder() / "BookMark.dat");
    ASSERT_TRUE(dict && dict->asDictionary());
    EXPECT_EQ(dict->asDictionary()->size(), 3u);
    // A damaged file is no bookmark and is replaced by the next save.
    std::ofstream(foundation::Paths::preferencesFolder() / "BookMark.dat") << "garbage";
    EXPECT_EQ(core::LoadSecurityScopeBookmarks("/data/scans", 0), std::nullopt);
    EXPECT_TRUE(core::SaveSecurityScopeBookmarks({"/data/scans"}, 0));
    EXPECT_EQ(core::LoadSecurityScopeBookmarks("/data/scans", 0), "/data/scans");
}

}  // namespace
