/*
 * Exercises atomic writing, size-limited reading and the moving aside of damaged files on real
 * files in a sandbox. The tests start from an emptied folder and mostly compare its full listing
 * afterwards, so a leftover temporary shows up as an extra name. Failures of single steps are
 * injected through a hook that ScopedFault installs and clears.
 */
#include "foundation/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "orbtest/sandbox.h"

namespace foundation {
namespace {
namespace fs = std::filesystem;

// Deletes what an earlier run or loop pass left, since the listings are compared exactly.
fs::path freshFolder(const std::string& name) {
    const fs::path p = orbtest::sandboxRoot() / "atomic" / name;
    fs::remove_all(p);
    fs::create_directories(p);
    return p;
}

std::vector<std::string> namesIn(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    // Directory iteration has no defined order, so the names are sorted to compare with fixed
    // lists.
    std::sort(names.begin(), names.end());
    return names;
}

std::string contentOf(const fs::path& p) {
    std::string s;
    // A failed read is recorded without ending the test; the 1 MiB limit is well above the longest
    // version() text.
    EXPECT_TRUE(readFile(p, s, 1 << 20));
    return s;
}

mode_t modeOf(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    // Drops the file type bits and keeps the permissions with setuid, setgid and sticky.
    return st.st_mode & 07777;
}

// Version i of a file: its number, a body whose length and bytes depend on i,
// and a trailer, so that any mix or cut of two versions is seen.
std::string version(int i) {
    // Version 1 has 1000 + 7919 = 8919 letters 'b', version 300 has 1000 + 35700 = 36700 letters
    // 'o'. Neighbouring versions thus differ in both length and letter.
    const std::size_t length = 1000 + static_cast<std::size_t>(i * 7919) % 60000;
    return "v" + std::to_string(i) + ":" + std::string(length, static_cast<char>('a' + i % 26)) + ":end" +
           std::to_string(i);
}

// Clearing the hook in the destructor keeps a fault from reaching later tests, even when an ASSERT
// returns early.
struct ScopedFault {
    explicit ScopedFault(AtomicFileFaultHook hook) { setAtomicFileFaultHook(std::move(hook)); }
    ~ScopedFault() { setAtomicFileFaultHook({}); }
};

TEST(AtomicFileTest, ReaderSeesOnlyWholeFilesWhileTargetIsRewritten) {
    const fs::path folder = freshFolder("rewrite");
    const fs::path target = folder / "Devices.plist";
    ASSERT_TRUE(writeFileAtomically(target, version(0)));

    std::atomic<bool> done{false};
    std::atomic<int> reads{0};
    // Not atomic: the reader thread alone writes it, and the main thread looks at it after join().
    std::string bad;
    std::thread reader([&] {
        while (!done.load()) {
            std::string s;
            if (!readFile(target, s, 1 << 20)) {
                bad = "target missing during rewrite";
                return;
            }
            // stoi stops at the colon, so "v12:mmm" gives 12, and the whole expected text is
            // rebuilt from that number.
            const int i = std::stoi(s.substr(1));
            if (s != version(i)) {
                bad = "torn content of version " + std::to_string(i);
                return;
            }
            reads.fetch_add(1);
        }
    });
    // Every way of writing: the descriptor, the stdio stream, with and without sync.
    for (int i = 1; i <= 300; ++i) {
        const std::string v = version(i);
        // The 300 rounds give each way 100 turns; the last, 300 % 3 = 0, goes through
        // writeFileAtomically.
        switch (i % 3) {
            case 0:
                ASSERT_TRUE(writeFileAtomically(target, v));
                break;
            case 1: {
                AtomicFile f(target, AtomicFile::Sync::NoSync);
                ASSERT_EQ(std::fwrite(v.data(), 1, v.size(), f.file()), v.size());
                ASSERT_TRUE(f.commit()) << f.error().message;
                break;
            }
            default: {
                AtomicFile f(target);
                ASSERT_EQ(::write(f.fd(), v.data(), 10), 10);  // a library writing to the descriptor
                // The rest has to land right after the ten bytes written past the object, or the
                // reader sees a torn version.
                ASSERT_TRUE(f.write(std::string_view(v).substr(10)));
                ASSERT_TRUE(f.commit()) << f.error().message;
            }
        }
    }
    done = true;
    reader.join();
    EXPECT_EQ(bad, "");
    // Without one successful read the empty `bad` would prove nothing.
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(contentOf(target), version(300));
    EXPECT_EQ(namesIn(folder), std::vector<std::string>{"Devices.plist"});
}

TEST(AtomicFileTest, FailureAtAnyStepKeepsTheOldFileAndLeavesNoTemporary) {
    struct Case {
        AtomicFileStep step;
        int skip;  // steps of that kind let through before the fault
        bool viaStream;
        int err;
    };
    const Case cases[] = {
        {AtomicFileStep::Write, 0, false, ENOSPC},  // nothing written
        {AtomicFileStep::Write, 1, false, ENOSPC},  // full volume midway
        {AtomicFileStep::Flush, 0, true, EDQUOT},   // buffered stdio data cannot go out
        {AtomicFileStep::Sync, 0, false, EIO},     {AtomicFileStep::Rename, 0, false, EACCES},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.step) * 100 + c.skip);
        const fs::path folder = freshFolder("fault");
        const fs::path target = folder / "Settings.plist";
        ASSERT_TRUE(writeFileAtomically(target, "old"));
        // Counts steps of the chosen kind alone, as && stops at any other. With skip 1 the first
        // Write sees 0 >= 1 and passes, the second sees 1 >= 1 and fails, as do later ones. The
        // old file is written before the hook is set, so it is not affected.
        int seen = 0;
        ScopedFault fault(
            [&](AtomicFileStep step, const fs::path&) { return step == c.step && seen++ >= c.skip ? c.err : 0; });
        {
            AtomicFile f(target);
            ASSERT_TRUE(f.ok());
            bool ok = true;
            if (c.viaStream) {
                // The result is not checked here: the short text fits in the stdio buffer, and the
                // fault is expected at commit().
                std::fputs("new content", f.file());
            } else {
                ok = f.write("new ") && f.write("content");
            }
            // A failed write skips this commit, so the error checked below comes from the write
            // itself.
            ok = ok && f.commit();
            EXPECT_FALSE(ok);
            EXPECT_EQ(f.error().domain, kPosixErrorDomain);
            EXPECT_EQ(f.error().code, c.err);
            EXPECT_FALSE(f.commit()) << "a failed file never commits later";
            // Checked while `f` still exists, so the destructor cannot be what removed the
            // temporary.
            EXPECT_EQ(namesIn(folder), std::vector<std::string>{"Settings.plist"}) << "temporary removed at once";
        }
        EXPECT_EQ(contentOf(target), "old");
        EXPECT_EQ(namesIn(folder), std::vector<std::string>{"Settings.plist"});
    }
}

TEST(AtomicFileTest, WriteFileAtomicallyReportsFailureAndLeavesNoNewFile) {
    const fs::path folder = freshFolder("fresh-fault");
    ScopedFault fault([](AtomicFileStep step, const fs::path&) { return step == AtomicFileStep::Write ? ENOSPC : 0; });
    Error error;
    EXPECT_FALSE(writeFileAtomically(folder / "new.xml", "<a/>", &error));
    EXPECT_EQ(error.code, ENOSPC);
    // The message has to name the target, so that a caller can report which file failed.
    EXPECT_NE(error.message.find("new.xml"), std::string::npos);
    EXPECT_TRUE(namesIn(folder).empty());
}

TEST(AtomicFileTest, ReplacedFileKeepsItsModeAndNewFileFollowsUmask) {
    const fs::path folder = freshFolder("mode");
    const fs::path kept = folder / "kept";
    ASSERT_TRUE(writeFileAtomically(kept, "1"));
    // Set by hand so that the second write has a mode to carry over to the file that replaces this
    // one.
    ASSERT_EQ(::chmod(kept.c_str(), 0640), 0);
    ASSERT_TRUE(writeFileAtomically(kept, "2"));
    EXPECT_EQ(modeOf(kept), 0640u);

    // A new file gets 0666 without the umask bits: 0666 & ~027 = 0640. The umask belongs to the
    // whole process, so it is put back afterwards.
    const mode_t old = ::umask(027);
    {
        AtomicFile f(folder / "fresh");
        EXPECT_EQ(modeOf(f.tempPath()), 0600u) << "private while being written";
        EXPECT_EQ(f.tempPath().parent_path(), folder);
        // rfind from position 0 tests for a prefix: the temporary is a hidden name built from the
        // target's, in the same folder, where a rename stays within one file system.
        EXPECT_EQ(f.tempPath().filename().string().rfind(".fresh.", 0), 0u);
        ASSERT_TRUE(f.write("x") && f.commit());
    }
    ::umask(old);
    EXPECT_EQ(modeOf(folder / "fresh"), 0640u);
}

TEST(AtomicFileTest, UncommittedFileLeavesTargetAndNoTemporary) {
    const fs::path folder = freshFolder("abandon");
    const fs::path target = folder / "out.pdf";
    ASSERT_TRUE(writeFileAtomically(target, "old"));
    {
        AtomicFile f(target, AtomicFile::Sync::NoSync);
        ASSERT_TRUE(f.write("partial"));
        // Leaves data in the stdio buffer as well, so the object is dropped with both kinds of
        // output begun.
        std::fputs("more", f.file());
        // The target and the temporary, which shows that there is something for the destructor to
        // remove.
        EXPECT_EQ(namesIn(folder).size(), 2u);
    }
    EXPECT_EQ(contentOf(target), "old");
    EXPECT_EQ(namesIn(folder), std::vector<std::string>{"out.pdf"});
}

TEST(AtomicFileTest, UnusableTargets) {
    const fs::path folder = freshFolder("unusable");
    struct Case {
        fs::path target;
        int err;
    };
    // The second path ends in a slash and has no file name, so it names the folder itself.
    const Case cases[] = {
        {folder / "missing-folder" / "x", ENOENT},
        {folder / "", EISDIR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        AtomicFile f(c.target);
        EXPECT_FALSE(f.ok());
        EXPECT_EQ(f.error().code, c.err);
        // After a failed open the object stays usable without crashing: writing and committing
        // return false and the stream is null.
        EXPECT_FALSE(f.write("x"));
        EXPECT_EQ(f.file(), nullptr);
        EXPECT_FALSE(f.commit());
    }
    EXPECT_TRUE(namesIn(folder).empty());
}

TEST(AtomicFileTest, LongestFileNameStillGetsATemporaryBesideIt) {
    const fs::path folder = freshFolder("long");
    // 254 bytes ending in a two-byte character that the shortened temporary name must not split.
    const std::string name = std::string(252, 'n') + "\xC3\xA9";
    // Linux file systems commonly allow 255 bytes a name, so a dot and a suffix around these 254
    // would not fit; the temporary's name must be shortened while the target keeps its own.
    ASSERT_TRUE(writeFileAtomically(folder / name, "x"));
    EXPECT_EQ(namesIn(folder), std::vector<std::string>{name});
}

TEST(ReadFileTest, ReadsWholeFilesWithinTheLimit) {
    const fs::path folder = freshFolder("read");
    // The explicit length keeps the zero byte; 0xff, never valid in UTF-8, shows that the content
    // is treated as plain bytes.
    const std::string bytes("a\0b\xff", 4);
    ASSERT_TRUE(writeFileAtomically(folder / "f", bytes));
    ASSERT_EQ(::mkfifo((folder / "fifo").c_str(), 0600), 0);  // would wait for a writer without end
    struct Case {
        fs::path path;
        std::size_t max;
        bool ok;
        int err;
    };
    // The limit is inclusive: four bytes pass with max 4 and fail with max 3. The /proc file shows
    // that the reported size cannot be relied on, either for reading or for enforcing the limit.
    const Case cases[] = {
        {folder / "f", 4, true, 0},
        {folder / "f", 3, false, EFBIG},
        {folder / "missing", 100, false, ENOENT},
        {folder, 100, false, EISDIR},
        {folder / "fifo", 100, false, EINVAL},
        {"/proc/self/status", 1 << 20, true, 0},  // size reported as 0
        {"/proc/self/status", 8, false, EFBIG},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.string() + " max " + std::to_string(c.max));
        // Starts filled, so that the failing cases prove the output is cleared and not left with
        // old text.
        std::string out = "stale";
        Error error;
        EXPECT_EQ(readFile(c.path, out, c.max, &error), c.ok);
        EXPECT_EQ(error.code, c.err);
        if (c.ok) {
            EXPECT_FALSE(out.empty());
        } else {
            EXPECT_TRUE(out.empty());
        }
    }
    std::string out;
    ASSERT_TRUE(readFile(folder / "f", out, 4));
    EXPECT_EQ(out, bytes);
}

// A file that cannot be read is moved aside under the local time, whatever
// stands there; a second one in the same second gets the next number, and
// nothing is ever replaced.
TEST(KeepAsideTest, MovesWhatStandsThereAsideWithoutReplacingAnything) {
    const fs::path folder = freshFolder("aside");
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // A fixed time makes the stamp predictable; it is written in local time, hence the switch to
    // UTC above.
    const auto when = std::chrono::system_clock::from_time_t(1765699200);  // 2025-12-14 08:00:00 UTC
    const std::string stamp = ".damaged-20251214-080000";
    std::ofstream(folder / "UIDEV.DAT") << "first";
    ASSERT_EQ(keepAside(folder / "UIDEV.DAT", when), folder / ("UIDEV.DAT" + stamp));
    // The same name and the same second force a clash with the first copy, which must survive.
    std::ofstream(folder / "UIDEV.DAT") << "second";
    ASSERT_EQ(keepAside(folder / "UIDEV.DAT", when), folder / ("UIDEV.DAT" + stamp + "-2"));
    // A folder with content is moved whole, just like a file.
    fs::create_directories(folder / "UICOM.DAT" / "inside");
    ASSERT_EQ(keepAside(folder / "UICOM.DAT", when), folder / ("UICOM.DAT" + stamp));
    EXPECT_EQ(namesIn(folder),
              (std::vector<std::string>{"UICOM.DAT" + stamp, "UIDEV.DAT" + stamp, "UIDEV.DAT" + stamp + "-2"}));
    EXPECT_EQ(contentOf(folder / ("UIDEV.DAT" + stamp)), "first");
    EXPECT_EQ(contentOf(folder / ("UIDEV.DAT" + stamp + "-2")), "second");
    EXPECT_TRUE(isKeptAside("UIDEV.DAT" + stamp));
    EXPECT_FALSE(isKeptAside("UIDEV.DAT"));

    Error error;
    // With nothing to move the result is empty and the error says why.
    EXPECT_FALSE(keepAside(folder / "missing", when, &error));
    EXPECT_EQ(error.code, ENOENT);
}

}  // namespace
}  // namespace foundation
