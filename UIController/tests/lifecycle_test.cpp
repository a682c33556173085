// The controller's lifecycle through the exported functions, with the pages
// built by the scripted PageSteps double from the fixture tables.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <new>

#include "Class/UC_UIController.h"
#include "Header/uc_codes.h"
#include "UIController.h"
#include "dispatch/clock.h"
#include "support/fennick_test_support.h"
#include "support/lock_holder.h"
#include "support/scripted_page_steps.h"

namespace fennick {
namespace {

using namespace fennick::test;
namespace fs = std::filesystem;
using Calls = std::vector<std::string>;

class ControllerLifecycle : public ::testing::Test {
  protected:
    void TearDown() override {
        for (auto*& h : handles_) {
            if (h) {
                UIController_Terminate(&h);
            }
        }
    }
    YSQUC_Context_struct* Open(const std::string& host = "Viewer",
                               std::vector<Device> devices = {Device("Vessa ZA540")}) {
        YSQUC_Context_struct* h = nullptr;
        EXPECT_EQ(UIController_Initialize(&h), 1u);
        SetStartFacts(h, host, devices);
        handles_.push_back(h);
        return h;
    }
    // A handle after Update(0) and Update(1).
    YSQUC_Context_struct* Start(const std::string& host = "Viewer",
                                std::vector<Device> devices = {Device("Vessa ZA540")}) {
        YSQUC_Context_struct* h = Open(host, std::move(devices));
        EXPECT_EQ(UIController_Update(h, 0), 1u) << std::hex << LastError(h);
        EXPECT_EQ(UIController_Update(h, 1), 1u) << std::hex << LastError(h);
        return h;
    }
    void End(YSQUC_Context_struct*& h) {
        for (auto*& kept : handles_) {
            if (kept == h) {
                kept = nullptr;
            }
        }
        EXPECT_EQ(UIController_Terminate(&h), 1u);
    }
    std::vector<int32_t> PageList(YSQUC_Context_struct* h) {
        std::vector<int32_t> pages;
        const uint32_t count = UIController_GetValue(h, 0x102FFFF);
        for (uint32_t i = 0; count != 0xFFFFFFFF && i < count; ++i) {
            pages.push_back(static_cast<int32_t>(UIController_GetValue(h, 0x1020001 + i)));
        }
        return pages;
    }

    ScopedPageSteps steps_;
    std::vector<YSQUC_Context_struct*> handles_;
};

TEST_F(ControllerLifecycle, UpdatesCallTheSeamInOrder) {
    const std::string pref = PrefFolder().string();
    YSQUC_Context_struct* h = Open();
    ASSERT_EQ(UIController_Update(h, 0), 1u);
    EXPECT_EQ(steps_.script().calls, Calls{});
    ASSERT_EQ(UIController_Update(h, 1), 1u);
    // First start: nothing saved to merge.
    EXPECT_EQ(steps_.script().calls,
              (Calls{"MakePage(-1)", "GetDeviceAndDicInfo(0)", "AdjustSettingPageCtrls(" + pref + ")",
                     "DecideCtrlValue(0,-1)", "GetSavedEveryDocs(-1)"}));
    End(h);
    EXPECT_EQ(SettingsFiles(), (std::vector<std::string>{"UICOM.DAT", "UIDEV.DAT", "UIVER.DAT"}));

    for (uint32_t kind : {1u, 2u, 3u}) {
        SCOPED_TRACE(kind);
        YSQUC_Context_struct* again = Open();
        ASSERT_EQ(UIController_Update(again, 0), 1u);
        if (kind != 1) {
            ASSERT_EQ(UIController_Update(again, 1), 1u);
        }
        steps_.script().calls.clear();
        ASSERT_EQ(UIController_Update(again, kind), 1u) << std::hex << LastError(again);
        EXPECT_EQ(steps_.script().names(), (Calls{"MakePage", "GetDeviceAndDicInfo", "AdjustSettingPageCtrls",
                                                  "DecideCtrlValue", "GetSavedEveryDocs", "MergePreDevSettings"}));
        EXPECT_EQ(steps_.script().calls.back(), "MergePreDevSettings(" + pref + "," + std::to_string(kind) + ")");
        End(again);
    }
}

TEST_F(ControllerLifecycle, KindsWithoutWorkChangeNothing) {
    // Update(3) without a common file, Update(4), and any update without
    // registered devices: no step, no file.
    YSQUC_Context_struct* h = Open();
    ASSERT_EQ(UIController_Update(h, 0), 1u);
    EXPECT_EQ(UIController_Update(h, 3), 1u);
    EXPECT_EQ(UIController_Update(h, 4), 1u);
    EXPECT_EQ(steps_.script().calls, Calls{});
    EXPECT_EQ(SettingsFiles(), std::vector<std::string>{});

    YSQUC_Context_struct* none = Open("Viewer", {});
    ASSERT_EQ(UIController_Update(none, 0), 1u);
    for (uint32_t kind : {1u, 2u, 3u}) {
        EXPECT_EQ(UIController_Update(none, kind), 1u);
    }
    EXPECT_EQ(steps_.script().calls, Calls{});
    EXPECT_EQ(SettingsFiles(), std::vector<std::string>{});
}

TEST_F(ControllerLifecycle, DeviceSelection) {
    const std::vector<Device> devices = {Device("Vessa ZA210"), Device("Vessa ZA540"), Device("Vessa ZA210 Network")};
    // First start: the network variant of the first device.
    YSQUC_Context_struct* first = Start("Viewer", devices);
    EXPECT_EQ(UIController_GetValue(first, 0x2000000), 0x2000003u);
    End(first);

    // Next start: the last device's name selects it.
    YSQUC_Context_struct* second = Start("Viewer", devices);
    EXPECT_EQ(UIController_GetValue(second, 0x2000000), 0x2000003u);
    End(second);

    // A last name that no longer matches selects the first device.
    YSQUC_Context_struct* third = Start("Viewer", {Device("Vessa ZA210"), Device("Vessa ZA540")});
    EXPECT_EQ(UIController_GetValue(third, 0x2000000), 0x2000001u);
}

TEST_F(ControllerLifecycle, StartupPagesAndPushPages) {
    struct Case {
        std::vector<int32_t> startup;
        std::vector<int32_t> list;
    };
    const Case cases[] = {
        // No start-up list: the device's functions, then its push pages but the cancel page.
        {{}, {3301, 3316, 3344, 3319, 3316, 3317, 3339}},
        // 3308 keeps the push pages; the start-up pages the device offers come first.
        {{3309, 3308, 3316}, {3316, 3344, 3319, 3316, 3317, 3339}},
        // Without 3308 only the start-up pages the device offers.
        {{3309, 3316}, {3316}},
    };
    for (const Case& c : cases) {
        fs::remove_all(PrefFolder());
        WriteConnectedDevices({{"Vessa ZA540", 0, 0x7F}});
        YSQUC_Context_struct* h = Open();
        for (int32_t page : c.startup) {
            UIController_SetValue(h, 0x1020001, page);
        }
        ASSERT_EQ(UIController_Update(h, 0), 1u);
        ASSERT_EQ(UIController_Update(h, 1), 1u) << std::hex << LastError(h);
        EXPECT_EQ(PageList(h), c.list);
        for (int32_t page : PageList(h)) {
            EXPECT_NE(page, 3334);
        }
    }
}

TEST_F(ControllerLifecycle, TerminateWritesNothingAfterDeletePreference) {
    YSQUC_Context_struct* h = Start();
    EXPECT_EQ(UIController_DeletePreference(h, nullptr, 0), 1u);
    End(h);
    EXPECT_EQ(SettingsFiles(), std::vector<std::string>{});

    // DeletePreference with mode 1 keeps the save.
    YSQUC_Context_struct* kept = Start();
    EXPECT_EQ(UIController_DeletePreference(kept, nullptr, 1), 1u);
    End(kept);
    EXPECT_EQ(SettingsFiles(), (std::vector<std::string>{"UICOM.DAT", "UIDEV.DAT", "UIVER.DAT"}));
}

// A save that fails keeps the handle for its code; the model is ended then,
// and the next Terminate frees the handle without trying again.
TEST_F(ControllerLifecycle, AFailedSaveAtTerminateKeepsTheHandleForItsCode) {
    YSQUC_Context_struct* again = Start();
    // The common file cannot be replaced: a folder with a file in it is there.
    fs::remove(PrefFolder() / "UICOM.DAT");
    fs::create_directories(PrefFolder() / "UICOM.DAT" / "inside");
    for (auto*& kept : handles_) {
        if (kept == again) {
            kept = nullptr;
        }
    }
    EXPECT_EQ(UIController_Terminate(&again), 0u);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(LastError(again), 0xDCA02u);
    EXPECT_EQ(UIController_GetValue(again, 0x10002), 0xFFFFFFFFu) << "the model is ended";
    EXPECT_EQ(UIController_Terminate(&again), 1u);
    EXPECT_EQ(again, nullptr);
}

// Another program takes the settings lock while the saved device settings
// are to be read: the update fails with the lock's code, and Terminate does
// not write the unmerged defaults over the saved settings.
TEST_F(ControllerLifecycle, SettingsHeldDuringAnUpdateAreNotOverwrittenAtTerminate) {
    YSQUC_Context_struct* h = Start();
    UIController_SetValue(h, 0x50010, 1234);  // a value of the device file
    End(h);
    std::map<std::string, std::string> before;
    for (const std::string& name : SettingsFiles()) {
        before[name] = ReadBytes(PrefFolder() / name);
    }
    std::unique_ptr<LockHolder> holder;
    steps_.script().onStep = [&holder](const std::string& step) {
        if (!holder && step == "MergePreDevSettings") {
            holder = std::make_unique<LockHolder>(
                std::vector<std::string>{"hold", PrefFolder().string(), "VessaOrbelleUserSetting"});
            ASSERT_TRUE(holder->held());
        }
    };
    auto clock = std::make_shared<dispatch::ManualClock>();
    clock->setAutoAdvance(true);
    clock->setWallTime(dispatch::RealClock().wallNow());
    dispatch::ScopedClock scope(clock);

    YSQUC_Context_struct* again = Open();
    ASSERT_EQ(UIController_Update(again, 0), 1u);
    EXPECT_EQ(UIController_Update(again, 1), 0u);
    EXPECT_EQ(LastError(again), kErrLockTimeout);
    ASSERT_TRUE(holder);
    holder->release();
    End(again);
    for (const auto& [name, bytes] : before) {
        EXPECT_EQ(ReadBytes(PrefFolder() / name), bytes) << name;
    }
}

// One damaged settings file: it is kept aside as "<name>.damaged-<time>" and
// listed for the caller, its settings start again from the tables, and those
// of the files that read cleanly stay. The next save writes it anew.
TEST_F(ControllerLifecycle, ADamagedSettingsFileIsKeptAsideAndOnlyItsSettingsReset) {
    using Damage = void (*)(const fs::path&);
    const std::pair<const char*, Damage> damages[] = {
        {"overwritten bytes",
         [](const fs::path& p) {
             std::string bytes = ReadBytes(p);
             bytes.replace(bytes.size() / 2, std::min<std::size_t>(8, bytes.size() - bytes.size() / 2), "XXXXXXXX");
             WriteBytes(p, bytes);
         }},
        {"truncated", [](const fs::path& p) { fs::resize_file(p, fs::file_size(p) / 2); }},
        {"empty", [](const fs::path& p) { WriteBytes(p, ""); }},
        {"100 MB", [](const fs::path& p) { fs::resize_file(p, 100u << 20); }},
        {"a FIFO", [](const fs::path& p) { fs::remove(p), ::mkfifo(p.c_str(), 0600); }},
        {"a folder", [](const fs::path& p) { fs::remove(p), fs::create_directories(p / "inside"); }},
        {"mode 000", [](const fs::path& p) { fs::permissions(p, fs::perms::none); }},
    };
    constexpr uint32_t kCommonText = 0x80010;   // a string of the common file
    constexpr uint32_t kDeviceValue = 0x50010;  // a value of the device file
    for (const char* file : {"UIVER.DAT", "UICOM.DAT", "UIDEV.DAT"}) {
        for (const auto& [what, damage] : damages) {
            // Root reads a file of mode 000 all the same.
            if (std::string(what) == "mode 000" && ::geteuid() == 0) {
                continue;
            }
            SCOPED_TRACE(std::string(file) + ", " + what);
            fs::remove_all(PrefFolder());
            fs::create_directories(PrefFolder());
            YSQUC_Context_struct* h = Start();
            UIController_SetString(h, kCommonText, "kept", 16);
            UIController_SetValue(h, kDeviceValue, 1234);
            End(h);
            damage(PrefFolder() / file);

            YSQUC_Context_struct* again = Open();
            ASSERT_EQ(UIController_Update(again, 0), 1u) << std::hex << LastError(again);
            ASSERT_EQ(UIController_Update(again, 1), 1u) << std::hex << LastError(again);
            const bool common = std::string(file) == "UICOM.DAT";
            const bool device = std::string(file) == "UIDEV.DAT";
            EXPECT_EQ(GetString(again, kCommonText), common ? "<nil>" : "kept");
            EXPECT_EQ(UIController_GetValue(again, kDeviceValue), device ? 0xFFFFFFFFu : 1234u);
            ASSERT_EQ(UIController_GetValue(again, 0x207FFFF), 1u);
            const std::string copy = GetString(again, 0x2070001);
            EXPECT_EQ(copy.rfind((PrefFolder() / file).string() + ".damaged-", 0), 0u) << copy;
            struct stat st {};
            EXPECT_EQ(::lstat(copy.c_str(), &st), 0) << copy;
            End(again);
            std::vector<std::string> expected = {"UICOM.DAT", "UIDEV.DAT", "UIVER.DAT"};
            expected.push_back(std::string(file) + ".damaged-<time>");
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(SettingsFiles(), expected);
            // The file written anew reads back.
            YSQUC_Context_struct* third = Start();
            EXPECT_EQ(UIController_GetValue(third, 0x207FFFF), 0xFFFFFFFFu) << "nothing more is kept aside";
            EXPECT_EQ(UIController_GetValue(third, kDeviceValue), device ? 0xFFFFFFFFu : 1234u);
            End(third);
            fs::permissions(copy, fs::perms::owner_all, fs::perm_options::add);
        }
    }
}

TEST_F(ControllerLifecycle, ADamagedCommonFileIsRecovered) {
    YSQUC_Context_struct* h = Start();
    End(h);
    WriteBytes(PrefFolder() / "UICOM.DAT", IntRecord(0x30000, 1) + IntRecord(0x30002, 0));
    YSQUC_Context_struct* again = Open();
    EXPECT_EQ(UIController_Update(again, 0), 1u);
    EXPECT_EQ(UIController_Update(again, 1), 1u);
    End(again);
    EXPECT_EQ(SettingsFiles(),
              (std::vector<std::string>{"UICOM.DAT", "UICOM.DAT.damaged-<time>", "UIDEV.DAT", "UIVER.DAT"}));
    YSQUC_Context_struct* third = Open();
    EXPECT_EQ(UIController_Update(third, 0), 1u);
    EXPECT_EQ(LastError(third), 0u);
}

TEST_F(ControllerLifecycle, FailuresWithoutADamagedFileKeepTheirCode) {
    YSQUC_Context_struct* h = Start();
    End(h);
    std::map<std::string, std::string> before;
    for (const std::string& name : SettingsFiles()) {
        before[name] = ReadBytes(PrefFolder() / name);
    }
    // A table gap: 0, its code, nothing deleted.
    steps_.script().onStep = [](const std::string& step) {
        if (step == "MakePage") {
            throw foundation::CodeError(kErrTable);
        }
    };
    YSQUC_Context_struct* gap = Open();
    ASSERT_EQ(UIController_Update(gap, 0), 1u);
    EXPECT_EQ(UIController_Update(gap, 1), 0u);
    EXPECT_EQ(LastError(gap), kErrTable);
    for (const auto& [name, bytes] : before) {
        EXPECT_EQ(ReadBytes(PrefFolder() / name), bytes);
    }

    // Out of memory: 0xE9801 and no second run.
    steps_.script().calls.clear();
    steps_.script().onStep = [](const std::string& step) {
        if (step == "MakePage") {
            throw std::bad_alloc();
        }
    };
    EXPECT_EQ(UIController_Update(gap, 1), 0u);
    EXPECT_EQ(LastError(gap), 0xE9801u);
    EXPECT_EQ(steps_.script().names(), Calls{"MakePage"});
}

TEST_F(ControllerLifecycle, WhenBothRunsFailTheSecondCodeIsKept) {
    YSQUC_Context_struct* h = Start();
    End(h);
    // The saved device file is damaged: the first run fails after reading it,
    // the retry (its files deleted) fails in the pages.
    WriteBytes(PrefFolder() / "UIDEV.DAT", IntRecord(0x10000, 1));
    steps_.script().onStep = [](const std::string& step) {
        if (step == "MergePreDevSettings:after") {
            throw foundation::CodeError(kErrRecordLayout);
        }
    };
    YSQUC_Context_struct* again = Open();
    ASSERT_EQ(UIController_Update(again, 0), 1u);
    int makes = 0;
    steps_.script().onStep = [&makes](const std::string& step) {
        if (step == "MergePreDevSettings:after") {
            throw foundation::CodeError(kErrRecordLayout);
        }
        if (step == "MakePage" && ++makes == 2) {
            throw foundation::CodeError(kErrTable);
        }
    };
    EXPECT_EQ(UIController_Update(again, 1), 0u);
    EXPECT_EQ(LastError(again), kErrTable);
    EXPECT_EQ(makes, 2);
    EXPECT_FALSE(fs::exists(PrefFolder() / "UIDEV.DAT"));
}

TEST_F(ControllerLifecycle, OsLanguageChoosesTheOcrLanguageWhenItsPartIsInstalled) {
    struct Case {
        int32_t language;
        uint32_t part;
        bool installed;
        int32_t value;
    };
    const Case cases[] = {
        {1041, 0x1000b, true, 4413}, {1041, 0x1000b, false, 4423}, {1031, 0x1000c, true, 4404},
        {2052, 0x1000d, true, 4401}, {1028, 0x1000e, true, 4402},  {1042, 0x1000f, true, 4414},
        {9999, 0x1000c, true, 4423},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.language);
        fs::remove_all(PrefFolder());
        YSQUC_Context_struct* h = Open();
        UIController_SetValue(h, 0x10006, c.language);
        UIController_SetValue(h, c.part, c.installed ? 4790 : 4791);
        ASSERT_EQ(UIController_Update(h, 0), 1u);
        ASSERT_EQ(UIController_Update(h, 1), 1u);
        End(h);
        // The settings page is saved in the common file: read it back.
        UC_Dat dat;
        dat.Open(PrefFolder() / "UICOM.DAT", FILE_MODE_READ);
        SettingsFileContent content;
        AccessSettingsFile(dat, SettingsFileKind::Common, content);
        ASSERT_TRUE(content.pages.count(3323));
        EXPECT_EQ(content.pages[3323]->GetCtrlValue(3589), c.value);
        EXPECT_EQ(content.pages[3323]->GetCtrlValue(3592), 0x2000001);
    }
}

}  // namespace
}  // namespace fennick

namespace fennick {
namespace {

// A host whose device settings still lie in the older per-model folder: they
// are merged from there, and the bookmark file copied, only when the model's
// table name is one plain folder name; the copy never overwrites.
TEST_F(ControllerLifecycle, MigrationReadsOnlyAPlainModelFolderAndNeverOverwritesTheBookmark) {
    struct Case {
        const char* model;
        bool bookmarkThere;
        const char* merged;  // the folder merged from, below the preferences folder
        const char* bookmark;
    };
    const Case cases[] = {
        {"Vessa ZA540", false, "/Vessa ZA540", "from the model folder"},
        {"Vessa ZA540", true, "/Vessa ZA540", "kept"},
        {"../x", false, "", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model);
        fs::remove_all(PrefFolder());
        const fs::path pref = PrefFolder();
        YSQUC_Context_struct* first = Start("Viewer", {Device(c.model)});
        End(first);
        ASSERT_TRUE(fs::remove(pref / "UIDEV.DAT"));
        const fs::path modelFolder = pref / c.model;
        fs::create_directories(modelFolder);
        WriteBytes(modelFolder / "BookMark.dat", "from the model folder");
        if (c.bookmarkThere) {
            WriteBytes(pref / "BookMark.dat", "kept");
        }
        steps_.script().calls.clear();
        YSQUC_Context_struct* h = Start("Viewer", {Device(c.model)});
        const Calls& calls = steps_.script().calls;
        EXPECT_NE(std::find(calls.begin(), calls.end(), "MergePreDevSettings(" + pref.string() + c.merged + ",1)"),
                  calls.end())
            << ::testing::PrintToString(calls);
        if (c.bookmark) {
            EXPECT_EQ(ReadBytes(pref / "BookMark.dat"), c.bookmark);
        } else {
            EXPECT_FALSE(fs::exists(pref / "BookMark.dat"));
        }
        End(h);
    }
}

}  // namespace
}  // namespace fennick
