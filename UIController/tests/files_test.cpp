// The settings files through the exported functions: names by host, whole-file
// bytes, version and deletion rules, atomic replacement, the settings lock.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "Header/uc_codes.h"
#include "UIController.h"
#include "dispatch/clock.h"
#include "foundation/atomic_file.h"
#include "support/fennick_test_support.h"
#include "support/lock_holder.h"

namespace fennick {
namespace {

using namespace fennick::test;
namespace fs = std::filesystem;

// Drives the settings files through the exported functions and checks the preferences folder
// directly. A test opens a handle for a host name and a device list, calls Update with 0, which
// reads the version and common files, then SaveSetting, which writes the files, and compares
// names, bytes or the stored error code. The deletion tests need no Update, as they put files in
// the folder themselves. Handles are collected in the fixture so that TearDown ends them even when
// an assertion stops a test early.
class Files : public ::testing::Test {
  protected:
    void TearDown() override {
        // The loop takes the pointers by reference because Terminate wants the address of the
        // handle and clears it on success.
        for (auto*& h : handles_) {
            if (h) {
                UIController_Terminate(&h);
            }
        }
    }
    // The fixture keeps the handle and ends it, so a test must not terminate it itself, or
    // TearDown would use a dead pointer. The checks are EXPECT because ASSERT cannot be used in a
    // function that returns a value.
    YSQUC_Context_struct* Open(const std::string& host, std::vector<Device> devices = {{"Vessa ZA540"}}) {
        YSQUC_Context_struct* h = nullptr;
        EXPECT_EQ(UIController_Initialize(&h), 1u);
        SetStartFacts(h, host, devices);
        handles_.push_back(h);
        return h;
    }
    std::vector<YSQUC_Context_struct*> handles_;
};

TEST_F(Files, NamesFollowTheHostTag) {
    // The host's tag goes into the common and device names, while UIVER.DAT is shared by all
    // hosts. A host with a path or wildcard character after a known start, such as "Fhw/../x" or
    // "Fhw*", gets the plain names, so those characters never reach a file name.
    const std::pair<std::string, std::vector<std::string>> cases[] = {
        {"Fhw_Scan", {"UICOM_Fhw_Scan.DAT", "UIDEV_Fhw_Scan.DAT", "UIVER.DAT"}},
        {"Pdr", {"UICOM_Pdr.DAT", "UIDEV_Pdr.DAT", "UIVER.DAT"}},
        {"Viewer", {"UICOM.DAT", "UIDEV.DAT", "UIVER.DAT"}},
        {"Fhw/../x", {"UICOM.DAT", "UIDEV.DAT", "UIVER.DAT"}},
        {"Fhw*", {"UICOM.DAT", "UIDEV.DAT", "UIVER.DAT"}},
        {"", {"UICOM.DAT", "UIDEV.DAT", "UIVER.DAT"}},
    };
    for (const auto& [host, files] : cases) {
        SCOPED_TRACE(host);
        // Files left by the host before would show up in the list compared below.
        fs::remove_all(PrefFolder());
        YSQUC_Context_struct* h = Open(host);
        ASSERT_EQ(UIController_Update(h, 0), 1u);
        ASSERT_EQ(UIController_SaveSetting(h), 1u);
        EXPECT_EQ(LastError(h), 0u);
        EXPECT_EQ(SettingsFiles(), files);
    }
}

TEST_F(Files, WholeFilesAreByteExactAndReadBack) {
    YSQUC_Context_struct* h = Open("Viewer");
    UIController_SetString(h, 0x80010, "abc", 16);  // common file
    UIController_SetValue(h, 0x50010, 7);           // device file
    UIController_SetValue(h, 0x10030, 9);           // not saved
    ASSERT_EQ(UIController_Update(h, 0), 1u);
    ASSERT_EQ(UIController_SaveSetting(h), 1u);
    ASSERT_EQ(LastError(h), 0u);

    const fs::path pref = PrefFolder();
    // The version record holds 23, the number the outdated case in the next test undercuts with
    // 22.
    EXPECT_EQ(Hex(ReadBytes(pref / "UIVER.DAT")), Hex(IntRecord(0, 23)));
    EXPECT_EQ(Hex(ReadBytes(pref / "UICOM.DAT")),
              Hex(IntRecord(0x30000, 1) + IntRecord(0x30001, 0x80010) + IntRecord(0x30002, 1) +
                  StrRecord(0x3003, "abc") + IntRecord(1, 0) + StrRecord(0x70000, "Vessa ZA540")));
    // The value 7 set for 0x50010 lands here with its id, the string set for 0x80010 lands in the
    // common file, and the 9 set for 0x10030 is in neither.
    EXPECT_EQ(
        Hex(ReadBytes(pref / "UIDEV.DAT")),
        Hex(IntRecord(0x10000, 1) + IntRecord(0x10001, 3330) + IntRecord(0x20000, 1) + IntRecord(0x20001, 0x50010) +
            IntRecord(0x20002, 1) + IntRecord(0x2003, 7) + IntRecord(0x30000, 0) + IntRecord(0x40000, 0)));

    // A common file without the settings page reads back.
    YSQUC_Context_struct* again = Open("Viewer");
    ASSERT_EQ(UIController_Update(again, 0), 1u);
    EXPECT_EQ(GetString(again, 0x80010), "abc");
    EXPECT_EQ(LastError(again), 0u);
}

// An outdated version discards every settings file. One that cannot be read
// is damaged, not outdated: it is kept aside, and the files of this start are
// read as they are (a damaged common file is kept aside too).
TEST_F(Files, AnOutdatedVersionDeletesEverySettingsFileAnUnreadableOneIsKeptAside) {
    // The "x" written below is no valid record. The common file of this host is read and so kept
    // aside along with the version file, while the other three hold the same byte and stay under
    // their own names.
    const std::vector<std::string> unreadable = {"UICOM.DAT.damaged-<time>", "UICOM_Fhw_Scan.DAT", "UIDEV.DAT",
                                                 "UIVER.DAT.damaged-<time>", "UIVSP_Pdr.DAT"};
    struct Case {
        const char* what;
        std::string version;
        std::vector<std::string> left;
    };
    // Version 22 is a complete record with an old number. The other two rows break the record
    // itself, with the first 7 bytes of a valid one and with an empty file.
    const Case cases[] = {
        {"outdated", IntRecord(0, 22), {}},
        {"truncated", IntRecord(0, 23).substr(0, 7), unreadable},
        {"empty", std::string(), unreadable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path pref = PrefFolder();
        // Copies kept aside in the row before carry names of their own and would otherwise be
        // counted again.
        for (const auto& entry : fs::directory_iterator(pref)) {
            fs::remove_all(entry.path());
        }
        WriteBytes(pref / "UIVER.DAT", c.version);
        for (const char* name : {"UICOM.DAT", "UICOM_Fhw_Scan.DAT", "UIDEV.DAT", "UIVSP_Pdr.DAT"}) {
            WriteBytes(pref / name, "x");
        }
        // Shows that discarding settings leaves foreign files in the folder alone.
        WriteBytes(pref / "keep.txt", "x");
        YSQUC_Context_struct* h = Open("Viewer");
        EXPECT_EQ(UIController_Update(h, 0), 1u);
        EXPECT_EQ(SettingsFiles(), c.left);
        EXPECT_TRUE(fs::exists(pref / "keep.txt"));
    }
}

TEST_F(Files, DeletePreferenceByHostAndMode) {
    const std::vector<std::string> all = {"UICOM.DAT",     "UICOM_Fhw_Scan.DAT", "UICOM_Pdr.DAT", "UIDEV.DAT",
                                          "UIDEV_Pdr.DAT", "UIVER.DAT",          "UIVSP.DAT"};
    struct Case {
        std::string host;
        uint32_t mode;
        std::vector<std::string> left;
    };
    // Mode 0 removes only the common and device files under the host's own names, so Viewer loses
    // UICOM.DAT and UIDEV.DAT and Pdr its two tagged files. An empty host removes all seven,
    // although it saves under the same names as Viewer. Mode 1 removes nothing.
    const Case cases[] = {
        {"Viewer", 0, {"UICOM_Fhw_Scan.DAT", "UICOM_Pdr.DAT", "UIDEV_Pdr.DAT", "UIVER.DAT", "UIVSP.DAT"}},
        {"Pdr", 0, {"UICOM.DAT", "UICOM_Fhw_Scan.DAT", "UIDEV.DAT", "UIVER.DAT", "UIVSP.DAT"}},
        {"", 0, {}},
        {"Viewer", 1, all},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host + " mode " + std::to_string(c.mode));
        for (const std::string& name : all) {
            WriteBytes(PrefFolder() / name, "x");
        }
        YSQUC_Context_struct* h = Open(c.host);
        // A null folder name means the preferences folder itself.
        EXPECT_EQ(UIController_DeletePreference(h, nullptr, c.mode), 1u);
        EXPECT_EQ(SettingsFiles(), c.left);
        for (const std::string& name : c.left) {
            fs::remove(PrefFolder() / name);
        }
    }
}

TEST_F(Files, DeletePreferenceReachesOnlyARealSubfolder) {
    const fs::path pref = PrefFolder();
    fs::create_directories(pref / "sub");
    fs::create_directories(pref.parent_path() / "outside");
    fs::create_symlink(pref.parent_path() / "outside", pref / "link");
    WriteBytes(pref / "plain", "x");
    for (const fs::path& folder : {pref, pref / "sub", pref.parent_path() / "outside"}) {
        WriteBytes(folder / "UICOM.DAT", "x");
    }
    YSQUC_Context_struct* h = Open("Viewer");
    // The call answers 1 for refused names too, so only the surviving files show the refusal. The
    // name "sub/.." leads back to the preferences folder, "link" is a symbolic link to a folder
    // outside, and "plain" is a file.
    for (const char* refused : {"", ".", "..", "sub/..", "../outside", "link", "plain", "missing"}) {
        SCOPED_TRACE(refused);
        EXPECT_EQ(UIController_DeletePreference(h, refused, 0), 1u);
        for (const fs::path& folder : {pref, pref / "sub", pref.parent_path() / "outside"}) {
            EXPECT_TRUE(fs::exists(folder / "UICOM.DAT")) << folder;
        }
    }
    EXPECT_EQ(UIController_DeletePreference(h, "sub", 0), 1u);
    EXPECT_FALSE(fs::exists(pref / "sub" / "UICOM.DAT"));
    EXPECT_TRUE(fs::exists(pref / "UICOM.DAT"));
    EXPECT_TRUE(fs::exists(pref.parent_path() / "outside" / "UICOM.DAT"));
}

TEST_F(Files, AFailedCommitKeepsTheOldFilesWhole) {
    for (foundation::AtomicFileStep failing : {foundation::AtomicFileStep::Write, foundation::AtomicFileStep::Rename}) {
        YSQUC_Context_struct* h = Open("Viewer");
        UIController_SetString(h, 0x80010, "before", 16);
        ASSERT_EQ(UIController_Update(h, 0), 1u);
        ASSERT_EQ(UIController_SaveSetting(h), 1u);
        const fs::path pref = PrefFolder();
        std::map<std::string, std::string> before;
        for (const std::string& name : SettingsFiles()) {
            before[name] = ReadBytes(pref / name);
        }
        UIController_SetString(h, 0x80010, "after", 16);
        // The hook returns an errno value to make a step fail and 0 to let it go on, so only the
        // chosen step reports a full disk.
        foundation::setAtomicFileFaultHook(
            [failing](foundation::AtomicFileStep step, const fs::path&) { return step == failing ? ENOSPC : 0; });
        // SaveSetting still returns 1 when the commit fails; the failure shows only in the last
        // error.
        EXPECT_EQ(UIController_SaveSetting(h), 1u);
        // The hook stays set until it is replaced, so it is cleared before anything else saves.
        foundation::setAtomicFileFaultHook({});
        EXPECT_EQ(LastError(h), kErrDiskFull);
        for (const auto& [name, bytes] : before) {
            EXPECT_EQ(ReadBytes(pref / name), bytes) << name;
        }
        for (const auto& entry : fs::directory_iterator(pref)) {
            // rfind with position 0 matches only at the start of the name, so this fails for a
            // leftover temporary file beginning with ".UI".
            EXPECT_NE(entry.path().filename().string().rfind(".UI", 0), 0u) << entry.path();
        }
    }
}

TEST_F(Files, AHeldLockTimesOutAfterTwentySeconds) {
    YSQUC_Context_struct* h = Open("Viewer");
    ASSERT_EQ(UIController_Update(h, 0), 1u);
    ASSERT_EQ(UIController_SaveSetting(h), 1u);
    const fs::path pref = PrefFolder();
    std::map<std::string, std::string> before;
    for (const std::string& name : SettingsFiles()) {
        before[name] = ReadBytes(pref / name);
    }

    LockHolder holder({"hold", pref.string(), "VessaOrbelleUserSetting"});
    ASSERT_TRUE(holder.held());
    auto clock = std::make_shared<dispatch::ManualClock>();
    // With automatic advance the wait for the lock passes on the manual clock, so the test does
    // not spend twenty real seconds.
    clock->setAutoAdvance(true);
    clock->setWallTime(dispatch::RealClock().wallNow());
    dispatch::ScopedClock scope(clock);
    const auto start = clock->now();

    UIController_SetString(h, 0x80010, "changed", 16);
    EXPECT_EQ(UIController_SaveSetting(h), 1u);
    EXPECT_EQ(LastError(h), kErrLockTimeout);
    EXPECT_GE(clock->now() - start, std::chrono::seconds(19));

    YSQUC_Context_struct* other = Open("Viewer");
    // Under the same held lock Update answers 0, while SaveSetting above answers 1 and only stores
    // the code.
    EXPECT_EQ(UIController_Update(other, 0), 0u);
    EXPECT_EQ(LastError(other), kErrLockTimeout);
    for (const auto& [name, bytes] : before) {
        EXPECT_EQ(ReadBytes(pref / name), bytes) << name;
    }
    holder.release();
}

}  // namespace
}  // namespace fennick
