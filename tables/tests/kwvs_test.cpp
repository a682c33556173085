// The platform layer: paths, opening, tag lists, blocks and memory routines.
#include "quillet/kwvs.h"

#include <gtest/gtest.h>
#include <limits.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <utility>

#include "table_files.h"

namespace {

using namespace tabletest;

// A table file opened for reading either as a plain stream or by the layer
// itself (mode 0, which reads its copy of the file): both read alike.
struct Opened {
    FILE* f;
    Opened(const std::string& folder, const std::string& name, bool byLayer)
        : f(byLayer ? KwVSOpenFile(folder.c_str(), name.c_str(), 0) : std::fopen((folder + "/" + name).c_str(), "rb")) {
    }
    ~Opened() {
        if (f) std::fclose(f);
    }
    Opened(const Opened&) = delete;
    Opened& operator=(const Opened&) = delete;
};

TEST(KwVSPath, JoinsFolderAndName) {
    const struct {
        const char* folder;
        const char* name;
        const char* expected;
    } cases[] = {
        {"/a", "x.TBL", "/a/x.TBL"},
        {"/a/", "x.TBL", "/a/x.TBL"},
        {"", "x.TBL", "x.TBL"},
        {nullptr, "x.TBL", "x.TBL"},
    };
    for (const auto& c : cases) {
        char out[64];
        EXPECT_EQ(KwVSMakeFullPath(c.folder, c.name, out, sizeof out), static_cast<int>(strlen(c.expected)));
        EXPECT_STREQ(out, c.expected);
    }
    char out[8];
    EXPECT_EQ(KwVSMakeFullPath("/a", "", out, sizeof out), KWVS_BAD_ARGUMENT);
    EXPECT_EQ(KwVSMakeFullPath("/a", nullptr, out, sizeof out), KWVS_BAD_ARGUMENT);
    // The whole must be shorter than the buffer: "/a/bcde" is 7 characters.
    EXPECT_EQ(KwVSMakeFullPath("/a", "bcde", out, 8), 7);
    EXPECT_EQ(KwVSMakeFullPath("/a", "bcdef", out, 8), KWVS_BAD_ARGUMENT);
}

TEST(KwVSOpen, LongPathsOpenUpToTheLimit) {
    // A folder tree deep enough for a 300-character path.
    std::string folder = orbtest::sandboxRoot().string();
    while (folder.size() < 290) folder += "/dddddddddd";
    std::filesystem::create_directories(folder);
    const std::string name(300 - folder.size() - 1, 'n');
    FileBuilder::writeBytes("x", {});  // make sure the sandbox folder exists
    FILE* created = KwVSOpenFile(folder.c_str(), name.c_str(), 2);
    ASSERT_NE(created, nullptr);
    KwVSCloseFile(created);
    FILE* f = KwVSOpenFile(folder.c_str(), name.c_str(), 0);
    EXPECT_NE(f, nullptr) << (folder + "/" + name).size();
    KwVSCloseFile(f);

    const std::string tooLong(PATH_MAX - folder.size() - 1, 'n');  // exactly PATH_MAX characters
    char buf[PATH_MAX];
    EXPECT_EQ(KwVSMakeFullPath(folder.c_str(), tooLong.c_str(), buf, PATH_MAX), KWVS_BAD_ARGUMENT);
    EXPECT_EQ(KwVSOpenFile(folder.c_str(), tooLong.c_str(), 0), nullptr);
    EXPECT_EQ(KwVSOpenFile(folder.c_str(), name.c_str(), 4), nullptr);
}

TEST(KwVSOpen, ModeThreeCreatesAMissingFileAtItsEnd) {
    const std::string folder = FileBuilder::writeBytes("existing", {1, 2, 3});
    FILE* f = KwVSOpenFile(folder.c_str(), "missing", 3);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(ftell(f), 0);
    KwVSCloseFile(f);
    EXPECT_TRUE(std::filesystem::exists(folder + "/missing"));
    f = KwVSOpenFile(folder.c_str(), "existing", 3);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(ftell(f), 3);
    KwVSCloseFile(f);
    EXPECT_EQ(KwVSOpenFile(folder.c_str(), "missing2", 0), nullptr);
}

TEST(KwVSMemory, CopySetAndSwap) {
    uint8_t buf[10] = {1, 2, 3, 4, 5, 6, 7, 8, 0, 0};
    KwVSCopyData(buf, buf + 2, 8);  // overlapping, forwards
    const uint8_t moved[10] = {1, 2, 1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(memcmp(buf, moved, 10), 0);
    KwVSCopyData(buf + 2, buf, 8);  // overlapping, backwards
    const uint8_t back[10] = {1, 2, 3, 4, 5, 6, 7, 8, 7, 8};
    EXPECT_EQ(memcmp(buf, back, 10), 0);
    KwVSCopyData(nullptr, buf, 4);
    KwVSCopyData(buf, buf, -1);

    KwVSSetData(buf, 0xAB, 3);
    EXPECT_EQ(buf[2], 0xAB);
    EXPECT_EQ(buf[3], 4);
    KwVSSetData(buf, 0, 0);

    uint8_t words[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    KwVSSwapData(words, 4, 2);
    const uint8_t swapped[8] = {4, 3, 2, 1, 8, 7, 6, 5};
    EXPECT_EQ(memcmp(words, swapped, 8), 0);
    KwVSSwapData(words, 2, 1);
    EXPECT_EQ(words[0], 3);

    EXPECT_EQ(KwVSNewPTR(0), nullptr);
    EXPECT_EQ(KwVSNewPTR(-5), nullptr);
    KwVSDisposePTR(nullptr);
}

TEST(KwVSMisc, EndianAndStrings) {
    EXPECT_EQ(KwVSCheckEndian(0, 0), 0);
    EXPECT_EQ(KwVSCheckEndian(2, 0), 0);
    EXPECT_EQ(KwVSCheckEndian(1, 0), 1);
    EXPECT_EQ(KwVSCheckEndian(3, 0), KWVS_BAD_ARGUMENT);
    EXPECT_EQ(KwVSCompString("a", "b"), -1);
    EXPECT_EQ(KwVSCompString("b", "a"), 1);
    EXPECT_EQ(KwVSCompString("\xff", "a"), 1);  // unsigned bytes
    EXPECT_EQ(KwVSCompString("a", "a"), 0);
    EXPECT_EQ(KwVSCompString(nullptr, "a"), KWVS_BAD_ARGUMENT);
    char s[16] = "ab";
    EXPECT_EQ(KwVSCatString("cd", s), 4);
    EXPECT_STREQ(s, "abcd");
    EXPECT_EQ(KwVSCopyString("xyz", s), 3);
    EXPECT_STREQ(s, "xyz");
    EXPECT_EQ(KwVSGetLenOfString(s), 3);
    EXPECT_EQ(KwVSGetLenOfString(nullptr), KWVS_BAD_ARGUMENT);
}

// A file of one tag list at offset 16 whose stored count is `count`.
Bytes tagListFile(int32_t count, int entries) {
    Bytes b = {'K', 'W', 'T', 'B', 1, 0, 0, 0};
    quillet::writer::putLe32(b, 16);
    quillet::writer::putLe32(b, 0);
    quillet::writer::putLe32(b, count);
    for (int i = 0; i < entries; ++i) {
        quillet::writer::putLe32(b, 8);
        quillet::writer::putLe32(b, 1000 + i);
        quillet::writer::putLe32(b, 0);
    }
    return b;
}

TEST(KwVSTagList, CountsAreCheckedAgainstTheFile) {
    // No allocation beyond what the file can back: keep the address space small.
    const struct {
        int32_t count;
        int entries;
        int32_t expected;  // count, or the status
    } cases[] = {
        {0, 0, 0},
        {2, 2, 2},
        {3, 2, KWVS_IO_ERROR},
        {0x7FFFFFFF, 2, KWVS_IO_ERROR},
        {0x15555556, 2, KWVS_IO_ERROR},  // count x 12 wraps in 32 bits
        {-1, 2, KWVS_IO_ERROR},
    };
    for (const bool byLayer : {false, true}) {
        SCOPED_TRACE(byLayer ? "opened by the layer" : "a plain stream");
        for (const auto& c : cases) {
            const std::string folder = FileBuilder::writeBytes("list.TBL", tagListFile(c.count, c.entries));
            Opened f(folder, "list.TBL", byLayer);
            ASSERT_NE(f.f, nullptr);
            int32_t status = 12345;
            KwVSTagEntry* list = KwVSLoadTagListOfTable(f.f, 8, &status);
            EXPECT_EQ(status, c.expected) << c.count;
            EXPECT_EQ(list != nullptr, c.expected >= 0);
            if (list && c.entries > 0 && c.expected > 0) {
                EXPECT_EQ(list[1].tableId, 1001);
            }
            KwVSFreeTagList(list);
        }
        Opened f(FileBuilder::folder(), "list.TBL", byLayer);
        int32_t status = 0;
        EXPECT_EQ(KwVSLoadTagListOfTable(f.f, -1, &status), nullptr);
        EXPECT_EQ(status, KWVS_BAD_ARGUMENT);
        EXPECT_EQ(KwVSLoadTagListOfTable(f.f, 1 << 20, &status), nullptr);  // tag offset past the end
        EXPECT_EQ(status, KWVS_IO_ERROR);
    }
}

TEST(KwVSBlock, BlocksAreLoadedByTagAndId) {
    Bytes file = FileBuilder().raw(1000, {1, 2, 3, 4}).raw(1001, {5, 6, 7, 8, 9, 10, 11, 12}, 12).bytes();
    // A block whose size claims more than the file holds.
    Bytes huge = FileBuilder().raw(1000, {1, 2, 3, 4}).bytes();
    quillet::writer::setLe32(huge.data() + huge.size() - 8, 0x7FFFFFF0);
    Bytes empty = FileBuilder().raw(1000, {}).bytes();
    const struct {
        const Bytes* file;
        int32_t tag, id, size;
    } cases[] = {
        {&file, 8, 1000, 4},
        {&file, 12, 1001, 8},
        {&file, 8, 1001, KWVS_NOT_FOUND},  // listed under the other tag
        {&file, 8, -1, KWVS_BAD_ARGUMENT},
        {&huge, 8, 1000, KWVS_IO_ERROR},
        {&empty, 8, 1000, KWVS_EMPTY_BLOCK},
    };
    for (const bool byLayer : {false, true}) {
        SCOPED_TRACE(byLayer ? "opened by the layer" : "a plain stream");
        for (const auto& c : cases) {
            const std::string folder = FileBuilder::writeBytes("blocks.TBL", *c.file);
            Opened f(folder, "blocks.TBL", byLayer);
            ASSERT_NE(f.f, nullptr);
            int32_t size = 0;
            uint8_t* block = KwVSLoadTablePTR(f.f, c.tag, c.id, &size);
            EXPECT_EQ(size, c.size) << c.tag << "/" << c.id;
            EXPECT_EQ(block != nullptr, c.size > 0);
            if (block && c.size == 8) {
                EXPECT_EQ(block[7], 12);
            }
            KwVSFreeTablePTR(block);
        }
    }
}

// Each opening reads the file as it is then: a file rewritten between two
// queries gives the new bytes to the second, and a stream's position, seeks
// from every origin and its end behave as on the file.
TEST(KwVSOpen, ModeZeroReadsTheFileAsItIsAtEachOpening) {
    // Block 1000's size and first byte, as a query opening the file now sees them.
    const auto firstBlock = [](FILE* file) {
        int32_t size = 0;
        uint8_t* block = KwVSLoadTablePTR(file, 8, 1000, &size);
        const std::pair<int32_t, int> seen{size, block ? block[0] : -1};
        KwVSFreeTablePTR(block);
        return seen;
    };
    const std::string folder = FileBuilder::writeBytes("again.TBL", FileBuilder().raw(1000, {1, 2, 3, 4}).bytes());
    {
        Opened f(folder, "again.TBL", true);
        EXPECT_EQ(firstBlock(f.f), (std::pair<int32_t, int>{4, 1}));
    }
    const Bytes longer = FileBuilder().raw(1000, {9, 8, 7, 6, 5, 4, 3, 2}).bytes();
    FileBuilder::writeBytes("again.TBL", longer);
    Opened f(folder, "again.TBL", true);
    EXPECT_EQ(firstBlock(f.f), (std::pair<int32_t, int>{8, 9}));

    EXPECT_EQ(KwVSSeekFile(f.f, 0, 2), 0);
    EXPECT_EQ(ftello(f.f), static_cast<off_t>(longer.size()));
    uint8_t byte = 0;
    EXPECT_EQ(KwVSReadFile(f.f, &byte, 1), 0);  // nothing past the end
    EXPECT_EQ(KwVSSeekFile(f.f, -static_cast<int64_t>(longer.size()) - 1, 2), KWVS_IO_ERROR);
    EXPECT_EQ(KwVSSeekFile(f.f, 1, 0), 0);
    EXPECT_EQ(KwVSSeekFile(f.f, 1, 1), 0);
    EXPECT_EQ(KwVSReadFile(f.f, &byte, 1), 1);
    EXPECT_EQ(byte, longer[2]);
}

}  // namespace
