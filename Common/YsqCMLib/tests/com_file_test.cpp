/*
 * Runs the functions that test, create, delete, copy and move files on real folders and then
 * compares what is on disk. A test gets its folder from freshFolder, fills it with put, converts
 * paths with w, and looks at the result with get, listing or std::filesystem. Write errors are
 * brought about through a hook in the atomic file layer, which stays set until it is cleared, so
 * FaultHook ties it to a scope. The copy and move tests share one demand: a refused or failed call
 * loses no contents on either side.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "foundation/atomic_file.h"
#include "orbtest/sandbox.h"
#include "tamsin_test_support.h"
#include "ysqcml_func.h"

namespace fs = std::filesystem;
using foundation::WString;

namespace {

using tamsintest::get;
using tamsintest::put;
using tamsintest::w;

// Every name below a folder, relative, links not followed.
std::set<std::string> listing(const fs::path& root) {
    // A set makes the comparison independent of the order in which the file system returns
    // entries.
    std::set<std::string> names;
    // A default-made iterator marks the end. The walk lists a link to a folder but does not enter
    // it, so files behind a link never appear under the link's name.
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
        names.insert(it->path().lexically_relative(root).string());
    return names;
}

// A folder that is already there is accepted and not emptied, so each test needs a name of its own
// to start clean.
fs::path freshFolder(const char* name) {
    const fs::path p = orbtest::sandboxRoot() / "files" / name;
    fs::create_directories(p);
    return p;
}

// Clears the atomic-file fault hook when the test ends.
struct FaultHook {
    explicit FaultHook(foundation::AtomicFileFaultHook hook) { foundation::setAtomicFileFaultHook(std::move(hook)); }
    // An empty function takes the hook out. Left in place, it would break later copies and go on
    // using references to locals that are gone.
    ~FaultHook() { foundation::setAtomicFileFaultHook({}); }
};

// Files and folders both count as existing. Links are followed, so a dangling link gives 0
// although the link itself is there. A missing or empty path is an answer, not an error: the call
// returns 0 and the output says no.
TEST(FilesAndFolders, ExistenceAndWritability) {
    const fs::path root = freshFolder("exist");
    put(root / "file", "x");
    fs::create_symlink(root / "nowhere", root / "dangling");
    struct Case {
        const char* name;
        fs::path path;
        int exists;
    };
    const Case cases[] = {
        {"file", root / "file", 1},       {"folder", root, 1},
        {"missing", root / "missing", 0}, {"dangling link", root / "dangling", 0},
        {"empty path", fs::path(), 0},
    };
    for (const Case& c : cases) {
        const WString path = w(c.path);
        int exists = 42;
        EXPECT_EQ(ComFileExist(&path, &exists), 0u) << c.name;
        EXPECT_EQ(exists, c.exists) << c.name;
    }
    int flag = 42;
    EXPECT_EQ(ComFileExist(nullptr, &flag), CMERR_BAD_ARGUMENT);
    EXPECT_EQ(flag, 0);  // cleared before the check

    const WString file = w(root / "file"), missing = w(root / "missing");
    // Here too a missing path is no error; the answer is in flag, and the return code is 0 both
    // times.
    EXPECT_EQ(ComFileAttribute(&file, &flag), 0u);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(ComFileAttribute(&missing, &flag), 0u);
    EXPECT_EQ(flag, 0);
}

// Creating and deleting can be repeated without harm: a folder that is already there and a path
// that is already gone both give 0.
TEST(FilesAndFolders, CreateAndDelete) {
    const fs::path root = freshFolder("create");
    const WString nested = w(root / "a" / "b" / "c");
    // None of a, b and c exists yet, so one call has to make the whole chain.
    EXPECT_EQ(ComCreateFolder(&nested), 0u);
    EXPECT_TRUE(fs::is_directory(root / "a" / "b" / "c"));
    EXPECT_EQ(ComCreateFolder(&nested), 0u);  // already there

    // A folder is not a file: ComDeleteFile leaves it and succeeds.
    put(root / "a" / "b" / "c" / "page.jpg", "jpeg");
    EXPECT_EQ(ComDeleteFile(&nested), 0u);
    EXPECT_TRUE(fs::exists(root / "a" / "b" / "c" / "page.jpg"));

    // A link to a folder goes, its target stays.
    fs::create_directory_symlink(root / "a", root / "link");
    const WString link = w(root / "link");
    EXPECT_EQ(ComDeleteFile(&link), 0u);
    // symlink_status asks about the link itself, so a link left behind would be seen whatever
    // became of its target.
    EXPECT_FALSE(fs::exists(fs::symlink_status(root / "link")));
    EXPECT_TRUE(fs::exists(root / "a" / "b" / "c" / "page.jpg"));

    const WString page = w(root / "a" / "b" / "c" / "page.jpg"), missing = w(root / "missing");
    EXPECT_EQ(ComDeleteFile(&page), 0u);
    EXPECT_FALSE(fs::exists(root / "a" / "b" / "c" / "page.jpg"));
    EXPECT_EQ(ComDeleteFile(&missing), 0u);

    const WString top = w(root / "a");
    // a still holds b and c, so the folder has to go together with what is below it.
    EXPECT_EQ(ComDeleteFolder(&top), 0u);
    EXPECT_FALSE(fs::exists(root / "a"));
    EXPECT_EQ(ComDeleteFolder(&missing), 0u);
    EXPECT_EQ(ComCreateFolder(nullptr), CMERR_BAD_ARGUMENT);
}

// The pattern is matched against names at every depth below the folder. What matches goes, and a
// folder that does not match stays even when files inside it are removed.
TEST(DeleteFiles, RemovesMatchesBelowTheFolderOnly) {
    const fs::path root = freshFolder("pattern");
    // This folder and the next lie beside the one being cleaned and are reached only through
    // links, so a lost file in them means that a link was followed.
    const fs::path outside = freshFolder("outside");
    const fs::path outsideTmp = freshFolder("outside.tmp");
    put(root / "a.tmp", "");
    put(root / "keep.txt", "");
    put(root / "sub" / "b.tmp", "");
    put(root / "sub" / "keep.txt", "");
    // A matching folder goes with everything below it, and the walk goes on.
    put(root / "x.tmp" / "c.tmp", "");
    // d.txt does not match the pattern itself; it goes because its folder x.tmp does.
    put(root / "x.tmp" / "deep" / "d.txt", "");
    put(root / "z.txt", "");
    // Links: neither is followed; the one whose name matches is removed itself.
    put(outside / "e.tmp", "");
    put(outsideTmp / "f.tmp", "");
    // linked does not match, although e.tmp behind it would; linked.tmp matches, so the link goes
    // while f.tmp behind it stays.
    fs::create_directory_symlink(outside, root / "linked");
    fs::create_directory_symlink(outsideTmp, root / "linked.tmp");

    // The working folder belongs to the whole process, so a delete that changed it would redirect
    // relative paths used elsewhere.
    const fs::path workingBefore = fs::current_path();
    const WString folder = w(root), pattern = WString::fromUtf8Lossless("*.tmp");
    EXPECT_EQ(ComDeleteFiles(&folder, &pattern), 0u);

    EXPECT_EQ(fs::current_path(), workingBefore);
    EXPECT_EQ(listing(root), (std::set<std::string>{"keep.txt", "sub", "sub/keep.txt", "z.txt", "linked"}));
    EXPECT_EQ(listing(outside), (std::set<std::string>{"e.tmp"}));
    EXPECT_EQ(listing(outsideTmp), (std::set<std::string>{"f.tmp"}));
}

// An empty folder leaves nothing to do and gives 0, but a missing one is an error, unlike in
// ComDeleteFolder, where it succeeds.
TEST(DeleteFiles, EmptyAndMissingFolders) {
    const fs::path root = freshFolder("empty");
    const WString pattern = WString::fromUtf8Lossless("*");
    const WString empty = w(root), missing = w(root / "missing");
    EXPECT_EQ(ComDeleteFiles(&empty, &pattern), 0u);
    EXPECT_EQ(ComDeleteFiles(&missing, &pattern), CMERR_PLATFORM_CALL);
    EXPECT_EQ(ComDeleteFiles(&empty, nullptr), CMERR_BAD_ARGUMENT);
}

// Overwrite 0 onto an existing file returns 0 and keeps the old contents, so success alone does
// not tell the caller that a copy was made.
TEST(CopyFile, CopiesAndKeepsOrReplacesTheDestination) {
    const fs::path root = freshFolder("copy");
    put(root / "src", "new contents");
    ::chmod((root / "src").c_str(), 0640);
    put(root / "existing", "old");
    const WString src = w(root / "src"), fresh = w(root / "fresh"), existing = w(root / "existing");

    EXPECT_EQ(ComCopyFile(&src, &fresh, 0), 0u);
    EXPECT_EQ(get(root / "fresh"), "new contents");
    // The copy takes over the mode of its source; with the common umask of 022, a plain new file
    // would have 0644 instead.
    EXPECT_EQ(fs::status(root / "fresh").permissions() & fs::perms::all, fs::perms(0640));

    EXPECT_EQ(ComCopyFile(&src, &existing, 0), 0u);  // kept as it is
    EXPECT_EQ(get(root / "existing"), "old");
    EXPECT_EQ(ComCopyFile(&src, &existing, 1), 0u);
    EXPECT_EQ(get(root / "existing"), "new contents");
    EXPECT_EQ(listing(root), (std::set<std::string>{"src", "fresh", "existing"}));  // no temporaries

    const WString missing = w(root / "missing"), intoMissingFolder = w(root / "no" / "such" / "file");
    // A missing source counts as a bad argument, like an overwrite value of 2. A destination whose
    // folder is missing gets its own code, as the copy does not create folders.
    EXPECT_EQ(ComCopyFile(&missing, &fresh, 1), CMERR_BAD_ARGUMENT);
    EXPECT_EQ(ComCopyFile(&src, &fresh, 2), CMERR_BAD_ARGUMENT);
    EXPECT_EQ(ComCopyFile(&src, &intoMissingFolder, 1), CMERR_NO_SUCH_FILE);
}

// Writing to a destination that is the source itself would destroy what is being read. The aliases
// reach the page by its own path, by a path with a dot, by a hard link and by a symbolic link; the
// hard link shows that comparing resolved paths is not enough.
TEST(CopyFile, TheSameFileTwiceIsRefusedAndKept) {
    const fs::path root = freshFolder("same");
    put(root / "page.jpg", "precious");
    fs::create_hard_link(root / "page.jpg", root / "hard.jpg");
    fs::create_symlink(root / "page.jpg", root / "soft.jpg");
    const WString page = w(root / "page.jpg");
    const WString aliases[] = {page, w(root / "." / "page.jpg"), w(root / "hard.jpg"), w(root / "soft.jpg")};
    for (const WString& alias : aliases) {
        // With 0 an existing destination is otherwise kept and reported as success, so the refusal
        // shows that the check for the same file takes precedence.
        for (unsigned int overwrite : {0u, 1u}) {
            EXPECT_EQ(ComCopyFile(&page, &alias, overwrite), CMERR_BAD_ARGUMENT) << alias.toUtf8();
            EXPECT_EQ(get(root / "page.jpg"), "precious");
        }
    }
}

// The hook makes one step of the write fail with a chosen errno. Whichever step it is, the old
// destination must survive, no temporary may remain, and the errno must arrive as the matching
// library code.
TEST(CopyFile, AFailedCopyLeavesTheDestinationWhole) {
    struct Case {
        const char* name;
        foundation::AtomicFileStep step;
        int err;
        unsigned int rc;
    };
    // A full volume and an exceeded quota both become CMERR_DISK_FULL, EACCES and EPERM both
    // CMERR_ACCESS_DENIED, and EIO the general CMERR_PLATFORM_CALL.
    const Case cases[] = {
        {"volume full while writing", foundation::AtomicFileStep::Write, ENOSPC, CMERR_DISK_FULL},
        {"quota exceeded while syncing", foundation::AtomicFileStep::Sync, EDQUOT, CMERR_DISK_FULL},
        {"access denied", foundation::AtomicFileStep::Write, EACCES, CMERR_ACCESS_DENIED},
        {"not permitted", foundation::AtomicFileStep::Rename, EPERM, CMERR_ACCESS_DENIED},
        {"input-output error", foundation::AtomicFileStep::Write, EIO, CMERR_PLATFORM_CALL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The case name doubles as the folder name, so files from one case cannot show up in the
        // listing of the next.
        const fs::path root = freshFolder(c.name);
        put(root / "src", std::string(200000, 's'));
        put(root / "dest", "old");
        // Returning 0 lets a step go on. The lambda refers to the case of this round, and the hook
        // is cleared at the end of the round.
        FaultHook hook([&](foundation::AtomicFileStep step, const fs::path&) { return step == c.step ? c.err : 0; });
        const WString src = w(root / "src"), dest = w(root / "dest"), fresh = w(root / "fresh");
        EXPECT_EQ(ComCopyFile(&src, &dest, 1), c.rc);
        EXPECT_EQ(get(root / "dest"), "old");
        // There was no fresh before, so the failed copy must not leave a partial file under that
        // name either; the listing below would show it.
        EXPECT_EQ(ComCopyFile(&src, &fresh, 1), c.rc);
        EXPECT_EQ(listing(root), (std::set<std::string>{"src", "dest"}));
    }
}

// The contents of src land directly in dest, which did not exist, and not in a folder src inside
// it.
TEST(CopyFile, Folders) {
    const fs::path root = freshFolder("copyfolder");
    put(root / "src" / "a.txt", "a");
    put(root / "src" / "sub" / "b.txt", "b");
    const WString src = w(root / "src"), dest = w(root / "dest");
    EXPECT_EQ(ComCopyFile(&src, &dest, 0), 0u);
    EXPECT_EQ(listing(root / "dest"), (std::set<std::string>{"a.txt", "sub", "sub/b.txt"}));
    EXPECT_EQ(get(root / "dest" / "sub" / "b.txt"), "b");
}

// Overwrite 0 is stricter here than in ComCopyFile: an existing destination is an error, since a 0
// would tell the caller that the source has moved.
TEST(MoveFile, MovesOrLeavesBothInPlace) {
    const fs::path root = freshFolder("move");
    put(root / "src", "moving");
    put(root / "taken", "already here");
    const WString src = w(root / "src"), taken = w(root / "taken"), dest = w(root / "dest");

    // Overwrite 0 onto an existing file: nothing moves, nothing is lost.
    EXPECT_EQ(ComMoveFile(&src, &taken, 0), CMERR_PLATFORM_CALL);
    EXPECT_EQ(get(root / "src"), "moving");
    EXPECT_EQ(get(root / "taken"), "already here");

    // Moving a file onto itself is refused even with overwrite 1, where clearing the destination
    // first would remove the only copy.
    EXPECT_EQ(ComMoveFile(&src, &src, 1), CMERR_BAD_ARGUMENT);
    EXPECT_EQ(ComMoveFile(&src, &dest, 2), CMERR_BAD_ARGUMENT);
    EXPECT_EQ(get(root / "src"), "moving");

    EXPECT_EQ(ComMoveFile(&src, &dest, 0), 0u);
    EXPECT_FALSE(fs::exists(root / "src"));
    EXPECT_EQ(get(root / "dest"), "moving");

    // dest now holds what src held, and overwrite 1 lets it replace the file that stopped the
    // first move.
    EXPECT_EQ(ComMoveFile(&dest, &taken, 1), 0u);
    EXPECT_FALSE(fs::exists(root / "dest"));
    EXPECT_EQ(get(root / "taken"), "moving");

    EXPECT_EQ(ComMoveFile(&src, &dest, 1), CMERR_BAD_ARGUMENT);  // no source any more
}

// A rename cannot cross file systems, so the move has to copy the file and then delete the source.
// It is tried in both directions.
TEST(MoveFile, AcrossFileSystemsCopiesThenRemoves) {
    const fs::path other = orbtest::otherFileSystemFolder();
    // The skip also returns from the test, so no path is built from an empty folder.
    if (other.empty()) GTEST_SKIP() << "no writable second file system";
    const fs::path root = freshFolder("xdev");
    // The process id keeps parallel runs apart, as this folder is not one made by freshFolder.
    const fs::path away = other / ("tamsin-move-" + std::to_string(::getpid()));
    put(root / "src", "far away");
    const WString src = w(root / "src"), dest = w(away);
    EXPECT_EQ(ComMoveFile(&src, &dest, 0), 0u);
    EXPECT_EQ(get(away), "far away");
    EXPECT_FALSE(fs::exists(root / "src"));
    // Moving back also takes the file off the other file system, so the test leaves nothing there.
    EXPECT_EQ(ComMoveFile(&dest, &src, 1), 0u);  // and back
    EXPECT_EQ(get(root / "src"), "far away");
    EXPECT_FALSE(fs::exists(away));
}

}  // namespace
