/*
 * Exercises the file object behind NEW_CMFILE_CLASS on real files in a sandbox folder. A small
 * holder creates the object, opens paths through it and deletes it at the end of the scope. The
 * tests compare return codes first and then, mostly after closing, the bytes that ended up on
 * disk. They share one folder and reuse names such as "ten", so a test that depends on a file's
 * content writes that content first.
 */
#include "cmfile_class.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "orbtest/permissions.h"
#include "orbtest/sandbox.h"
#include "tamsin_test_support.h"

namespace fs = std::filesystem;
using foundation::WString;

namespace {

using tamsintest::get;
using tamsintest::put;
using tamsintest::w;

// Creating a folder that already exists is no error, so every test can call this in whatever order
// they run.
fs::path folder() {
    const fs::path p = orbtest::sandboxRoot() / "fileobject";
    fs::create_directories(p);
    return p;
}

// Owns one file object for a scope. An EXPECT in the constructor does not stop the test, so the
// destructor still checks p for null.
struct File {
    ICMFILE_CLASS* p = nullptr;
    File() { EXPECT_EQ(NEW_CMFILE_CLASS(&p), 0u); }
    ~File() {
        if (p != nullptr) DELETE_CMFILE_CLASS(&p);
    }
    // The wide path lives only for the length of the call.
    unsigned int open(const fs::path& path, int mode) {
        const WString wpath = w(path);
        return p->ComFOpen(&wpath, mode);
    }
};

TEST(FileObject, OpenModes) {
    const fs::path dir = folder();
    put(dir / "ten", "0123456789");
    struct Case {
        const char* name;
        const char* file;
        int mode;
        unsigned int rc;
    };
    const Case cases[] = {
        {"read missing", "missing-r", ICMFILE_CLASS::kModeRead, CMERR_FILE_NOT_FOUND},
        {"update missing", "missing-u", ICMFILE_CLASS::kModeUpdate, CMERR_FILE_NOT_FOUND},
        {"write missing creates it", "created", ICMFILE_CLASS::kModeWrite, 0},
        {"read existing", "ten", ICMFILE_CLASS::kModeRead, 0},
        {"update existing", "ten", ICMFILE_CLASS::kModeUpdate, 0},
        {"unknown mode", "ten", 3, CMERR_BAD_ARGUMENT},
        {"negative mode", "ten", -1, CMERR_BAD_ARGUMENT},
        {"a folder", ".", ICMFILE_CLASS::kModeRead, CMERR_PLATFORM_CALL},
    };
    // Every case gets a fresh File, because an object that already has a file open refuses
    // another.
    for (const Case& c : cases) {
        File f;
        EXPECT_EQ(f.open(dir / c.file, c.mode), c.rc) << c.name;
    }
    // Write mode has created an empty file, while the refused read and update opens must leave
    // nothing behind.
    EXPECT_TRUE(fs::exists(dir / "created"));
    EXPECT_EQ(fs::file_size(dir / "created"), 0u);
    EXPECT_FALSE(fs::exists(dir / "missing-r"));
    EXPECT_FALSE(fs::exists(dir / "missing-u"));
    File f;
    EXPECT_EQ(f.p->ComFOpen(nullptr, 0), CMERR_BAD_ARGUMENT);
}

TEST(FileObject, WritingNeverTruncates) {
    const fs::path dir = folder();
    put(dir / "ten", "0123456789");
    File f;
    ASSERT_EQ(f.open(dir / "ten", ICMFILE_CLASS::kModeWrite), 0u);
    EXPECT_EQ(f.p->ComFWrite("abcd", 4), 0u);
    EXPECT_EQ(f.p->ComFClose(), 0u);
    // Only the first four bytes are replaced; truncation on opening would have left "abcd" alone.
    EXPECT_EQ(get(dir / "ten"), "abcd456789");

    // Appending callers seek to the end first.
    ASSERT_EQ(f.open(dir / "ten", ICMFILE_CLASS::kModeWrite), 0u);
    EXPECT_EQ(f.p->ComSetFilePointer(0, ICMFILE_CLASS::kFromEnd), 0u);
    EXPECT_EQ(f.p->ComFPrintf(64, "|%s=%d", "pages", 3), 0u);
    EXPECT_EQ(f.p->ComFClose(), 0u);
    EXPECT_EQ(get(dir / "ten"), "abcd456789|pages=3");
}

TEST(FileObject, PositionsReadsAndSize) {
    const fs::path dir = folder();
    put(dir / "ten", "0123456789");
    File f;
    ASSERT_EQ(f.open(dir / "ten", ICMFILE_CLASS::kModeRead), 0u);

    EXPECT_EQ(f.p->ComSetFilePointer(2, ICMFILE_CLASS::kFromStart), 0u);
    // The odd start value of at shows whether the call really stored a position.
    unsigned long long size = 0, at = 99;
    EXPECT_EQ(f.p->ComFGetSize(&size), 0u);
    EXPECT_EQ(size, 10u);
    // Asking for the size must not move the position, which is still the 2 set before.
    EXPECT_EQ(f.p->ComGetFilePointer(&at), 0u);
    EXPECT_EQ(at, 2u);

    EXPECT_EQ(f.p->ComSetFilePointer(5, ICMFILE_CLASS::kFromEnd), CMERR_BAD_ARGUMENT);
    EXPECT_EQ(f.p->ComSetFilePointer(0, 7), CMERR_BAD_ARGUMENT);
    // From position 2 this offset would wrap round to 1, so the overflow has to be noticed and
    // refused.
    EXPECT_EQ(f.p->ComSetFilePointer(~0ull, ICMFILE_CLASS::kFromCurrent), CMERR_BAD_ARGUMENT);
    // Arriving at 7 = 2 + 5 also proves that the three refused calls did not move the position.
    EXPECT_EQ(f.p->ComSetFilePointer(5, ICMFILE_CLASS::kFromCurrent), 0u);
    EXPECT_EQ(f.p->ComGetFilePointer(&at), 0u);
    EXPECT_EQ(at, 7u);

    // 8 bytes asked with 3 left: 3 read, the rest of the buffer untouched.
    char buffer[8];
    // The filler makes visible which bytes the read has written.
    std::memset(buffer, '#', sizeof buffer);
    unsigned int read = 99;
    EXPECT_EQ(f.p->ComFReadCount(buffer, sizeof buffer, &read), 0u);
    EXPECT_EQ(read, 3u);
    EXPECT_EQ(std::string(buffer, 8), "789#####");
    // At the end of the file both ways of reading report an error of their own, and the count goes
    // from 3 back to 0.
    EXPECT_EQ(f.p->ComFRead(buffer, sizeof buffer), CMERR_NOTHING_READ);
    EXPECT_EQ(f.p->ComFReadCount(buffer, sizeof buffer, &read), CMERR_NOTHING_READ);
    EXPECT_EQ(read, 0u);

    EXPECT_EQ(f.p->ComSetFilePointer(0, ICMFILE_CLASS::kFromEnd), 0u);
    EXPECT_EQ(f.p->ComGetFilePointer(&at), 0u);
    EXPECT_EQ(at, 10u);
}

TEST(FileObject, ShortFileReportsWhatWasRead) {
    // A process-id file cut short must not be mistaken for four fresh bytes.
    const fs::path dir = folder();
    // The length is given because the second byte is zero and would otherwise end the text after
    // one byte.
    put(dir / ".PID_short", std::string("\x2A\x00", 2));
    File f;
    ASSERT_EQ(f.open(dir / ".PID_short", ICMFILE_CLASS::kModeRead), 0u);
    unsigned char pid[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    unsigned int read = 0;
    EXPECT_EQ(f.p->ComFReadCount(pid, 4, &read), 0u);
    EXPECT_EQ(read, 2u);
    EXPECT_EQ(pid[0], 0x2A);
    // The third byte still holds its filler, so only the two bytes counted in read may be used.
    EXPECT_EQ(pid[2], 0xEE);
}

TEST(FileObject, UpdateReadsAndWritesInPlace) {
    const fs::path dir = folder();
    put(dir / "counter", "0041");
    File f;
    ASSERT_EQ(f.open(dir / "counter", ICMFILE_CLASS::kModeUpdate), 0u);
    // One byte more than is read, and zeroed, so the digits end in a terminator for the
    // comparison.
    char digits[5] = {};
    EXPECT_EQ(f.p->ComFRead(digits, 4), 0u);
    EXPECT_STREQ(digits, "0041");
    // The read has moved the position to 4; without this step the new number would be added behind
    // the old one.
    EXPECT_EQ(f.p->ComSetFilePointer(0, ICMFILE_CLASS::kFromStart), 0u);
    // The size counts the terminating zero, so four digits need 5.
    EXPECT_EQ(f.p->ComFPrintf(5, "%04d", 42), 0u);
    EXPECT_EQ(f.p->ComFSync(), 0u);
    EXPECT_EQ(f.p->ComFClose(), 0u);
    EXPECT_EQ(get(dir / "counter"), "0042");
}

TEST(FileObject, FormattedTextIsCutAtCharacterBoundaries) {
    const fs::path dir = folder();
    struct Case {
        unsigned int size;
        std::string expected;
    };
    // "a", é (2 bytes), € (3 bytes).
    for (const Case& c : {Case{0, ""}, Case{1, ""}, Case{3, "a"}, Case{4, "a\xC3\xA9"}, Case{6, "a\xC3\xA9"},
                          Case{7, "a\xC3\xA9\xE2\x82\xAC"}}) {
        // Each size has its own file, since write mode does not truncate and a longer text from
        // another case would show through.
        const fs::path path = dir / ("cut" + std::to_string(c.size));
        File f;
        ASSERT_EQ(f.open(path, ICMFILE_CLASS::kModeWrite), 0u);
        // The text has 6 bytes and the size includes the terminating zero. Size 3 leaves room for
        // 2 bytes, "a" and half of the next character, so only "a" is written; size 6 leaves 5,
        // one too few for the last character; size 7 takes everything. A shortened text still
        // counts as success.
        EXPECT_EQ(f.p->ComFPrintf(c.size, "%s", "a\xC3\xA9\xE2\x82\xAC"), 0u);
        EXPECT_EQ(f.p->ComFClose(), 0u);
        EXPECT_EQ(get(path), c.expected) << c.size;
    }
}

TEST(FileObject, WritesToAFullDeviceFail) {
    // A link in a writable folder, so that the folder checks of the write mode pass.
    const fs::path link = folder() / "full";
    std::error_code ec;
    fs::create_symlink("/dev/full", link, ec);
    if (ec || ::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "/dev/full is not available for writing";
    File f;
    ASSERT_EQ(f.open(link, ICMFILE_CLASS::kModeWrite), 0u);
    // On Linux /dev/full opens normally and fails each write for lack of space. The error is
    // expected from the write itself, so data may not wait in a buffer until closing.
    EXPECT_EQ(f.p->ComFWrite("page", 4), CMERR_DISK_FULL);
    EXPECT_EQ(f.p->ComFPrintf(16, "%d", 12345), CMERR_DISK_FULL);
    EXPECT_EQ(f.p->ComFWrite("", 0), 0u);  // nothing to write
    EXPECT_EQ(f.p->ComFClose(), 0u);
}

TEST(FileObject, ASecondOpenIsRefusedAndTheFirstStays) {
    const fs::path dir = folder();
    put(dir / "first", "");
    put(dir / "second", "");
    File f;
    ASSERT_EQ(f.open(dir / "first", ICMFILE_CLASS::kModeWrite), 0u);
    // The refusal must not disturb the file already open: the write that follows has to land in
    // "first" and leave "second" empty.
    EXPECT_EQ(f.open(dir / "second", ICMFILE_CLASS::kModeWrite), CMERR_BAD_ARGUMENT);
    EXPECT_EQ(f.p->ComFWrite("one", 3), 0u);
    EXPECT_EQ(f.p->ComFClose(), 0u);
    EXPECT_EQ(get(dir / "first"), "one");
    EXPECT_EQ(get(dir / "second"), "");
    // Closed, the object opens again.
    EXPECT_EQ(f.open(dir / "second", ICMFILE_CLASS::kModeRead), 0u);
}

TEST(FileObject, EveryOperationButOpenNeedsAnOpenFile) {
    File f;
    char buffer[4];
    unsigned long long value = 99;
    unsigned int read = 99;
    // All of these run on an object that was never opened. The entry with a null format shows that
    // the missing file is reported ahead of the bad argument.
    const std::pair<const char*, std::function<unsigned int()>> calls[] = {
        {"ComFClose", [&] { return f.p->ComFClose(); }},
        {"ComFPrintf", [&] { return f.p->ComFPrintf(8, "%d", 1); }},
        {"ComFPrintf, null format", [&] { return f.p->ComFPrintf(8, nullptr); }},
        {"ComGetFilePointer", [&] { return f.p->ComGetFilePointer(&value); }},
        {"ComSetFilePointer", [&] { return f.p->ComSetFilePointer(0, 0); }},
        {"ComFWrite", [&] { return f.p->ComFWrite("x", 1); }},
        {"ComFRead", [&] { return f.p->ComFRead(buffer, 4); }},
        {"ComFReadCount", [&] { return f.p->ComFReadCount(buffer, 4, &read); }},
        {"ComFGetSize", [&] { return f.p->ComFGetSize(&value); }},
        {"ComFSync", [&] { return f.p->ComFSync(); }},
    };
    for (const auto& [name, call] : calls) EXPECT_EQ(call(), CMERR_NO_OBJECT) << name;
    EXPECT_EQ(value, 0u);  // cleared first
    EXPECT_EQ(read, 0u);

    // A second pointer to the same object. The factory refuses a pointer that is not null and sets
    // it to null, while f.p keeps the object and deletes it at the end.
    ICMFILE_CLASS* taken = f.p;
    EXPECT_EQ(NEW_CMFILE_CLASS(&taken), CMERR_BAD_ARGUMENT);
    EXPECT_EQ(taken, nullptr);
    EXPECT_EQ(DELETE_CMFILE_CLASS(&taken), CMERR_BAD_ARGUMENT);
}

TEST(FileObject, AccessDenied) {
    const fs::path dir = folder();
    put(dir / "locked", "secret");
    ::chmod((dir / "locked").c_str(), 0);
    fs::create_directories(dir / "ro");
    ::chmod((dir / "ro").c_str(), 0555);
    // Each failed check sets its own bit, so the number names them: 5 would mean the first and the
    // third. One File serves all three opens because each is expected to fail; if one succeeded,
    // the next would be refused with a different code and set its bit as well.
    const int failed = orbtest::wherePermissionsApply([&] {
        File f;
        int bits = 0;
        if (f.open(dir / "locked", ICMFILE_CLASS::kModeRead) != CMERR_ACCESS_DENIED) bits |= 1;
        if (f.open(dir / "locked", ICMFILE_CLASS::kModeUpdate) != CMERR_ACCESS_DENIED) bits |= 2;
        if (f.open(dir / "ro" / "new", ICMFILE_CLASS::kModeWrite) != CMERR_ACCESS_DENIED) bits |= 4;
        if (fs::exists(dir / "ro" / "new")) bits |= 8;
        return bits;
    });
    EXPECT_EQ(failed, 0) << "1: read of an unreadable file, 2: update of it, 4: a new file in a read-only folder, "
                            "8: that file made anyway";
}

}  // namespace
