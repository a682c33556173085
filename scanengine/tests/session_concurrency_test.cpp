// The scan session: work folders below the caller's parent, the clean-up of
// intermediate files, device names, and a session ended under a running scan.
#include <sys/stat.h>

#include <fstream>

#include "foundation/process.h"
#include "support/engine_fixture.h"

namespace pardewtest {
namespace {

using namespace std::chrono_literals;
using orbtest::FakeDeviceScript;

// Drives the SCM_ calls end to end against a scripted fake device and checks what they leave
// behind: return value, error slot, folders on disk, worker threads and elapsed clock time. A
// session runs in a fixed order: initialise, set the parent under which a work folder is made,
// start a scan, poll, end it, terminate. The tests break off or repeat that order at different
// points and compare the exact folder listing afterwards. Two parameterised suites cover the
// parent path's limits and the calls that cut a running scan short.
class SessionTest : public EngineTest {};

// A folder below Parent() whose path is exactly `length` units (ASCII).
fs::path FolderOfLength(const fs::path& parent, std::size_t length) {
    // Each pass adds 201 units, a separator and 200 letters, so no single name grows long enough
    // to hit a file system's name limit. With a parent of 20 units and length 1003, four passes
    // reach 824 and the last name gets 178 letters: 824 + 1 + 178 = 1003. The parent must be
    // shorter than length, since the subtraction is unsigned and would wrap.
    fs::path folder = parent;
    while (length - folder.string().size() > 201) folder /= std::string(200, 'p');
    folder /= std::string(length - folder.string().size() - 1, 'q');
    fs::create_directories(folder);
    return folder;
}

struct ParentCase {
    const char* name;
    std::size_t length;  // 0: a parent that does not exist
    // Expected error slot; 0 also stands for success and selects the checks on the created folder.
    std::uint32_t code;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the
// struct's raw bytes.
void PrintTo(const ParentCase& c, std::ostream* os) { *os << c.name; }

class ParentTest : public EngineTest, public ::testing::WithParamInterface<ParentCase> {};

TEST_P(ParentTest, TheParentIsChecked) {
    const ParentCase& c = GetParam();
    const fs::path parent = c.length == 0 ? Parent() / "missing" : FolderOfLength(Parent(), c.length);
    ASSERT_EQ(SCM_InitializeScanModule(), 1);
    EXPECT_EQ(SCM_SetTempFolderPath(Text(parent.string()).get()), c.code == 0 ? 1 : 0);
    EXPECT_EQ(Slot(), c.code);
    // A refused parent must stay untouched, so the folder exists exactly when the call succeeded.
    EXPECT_EQ(fs::exists(parent / "ORBELLE00"), c.code == 0);
    if (c.code == 0) {
        EXPECT_EQ(Save().TempFolder(), (parent / "ORBELLE00").string());
    }
}

INSTANTIATE_TEST_SUITE_P(Parents, ParentTest,
                         ::testing::Values(ParentCase{"length_1003", 1003, 0}, ParentCase{"length_1004", 1004, 0xB7900},
                                           ParentCase{"missing", 0, 0xBF400}),
                         [](const ::testing::TestParamInfo<ParentCase>& i) { return std::string(i.param.name); });

TEST_F(SessionTest, TheFirstFreeFolderIsUsedAndOnlyItIsRemoved) {
    fs::create_directory(Parent() / "ORBELLE00");
    fs::create_directory(Parent() / "ORBELLE01");
    // Neither existing folder carries an owner record, so both count as taken, the empty one as
    // well as this one.
    std::ofstream(Parent() / "ORBELLE01" / "other.jpg") << "another process's page";
    Prepare();
    EXPECT_EQ(WorkFolder(), Parent() / "ORBELLE02");
    struct stat st {};
    ASSERT_EQ(::stat(WorkFolder().c_str(), &st), 0);
    // The mask drops the file type bits; what remains must give access to the owning user alone.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Makes the folder non-empty, so termination has to delete its contents too.
    std::ofstream(WorkFolder() / "SM_ScanTemp0001.jpg") << "leftover";
    EXPECT_EQ(SCM_TerminateScanModule(), 1);
    EXPECT_EQ(Names(Parent()), (std::vector<std::string>{"ORBELLE00", "ORBELLE01"}));
    EXPECT_TRUE(fs::exists(Parent() / "ORBELLE01" / "other.jpg"));
}

// With all 100 names in use the session fails: another process's folder is
// never shared.
TEST_F(SessionTest, WithAllHundredFoldersTakenTheSessionHasNone) {
    char name[16];
    for (int i = 0; i < 100; ++i) {
        std::snprintf(name, sizeof name, "ORBELLE%02d", i);
        fs::create_directory(Parent() / name);
    }
    ASSERT_EQ(SCM_InitializeScanModule(), 1);
    EXPECT_EQ(SCM_SetTempFolderPath(Text(Parent().string()).get()), 0);
    EXPECT_EQ(Slot(), 0xDCA02u);
    EXPECT_EQ(SCM_TerminateScanModule(), 1);
    // The folders are unmarked and the session made none of them, so neither collection nor
    // termination may reduce their number.
    EXPECT_EQ(Names(Parent()).size(), 100u);
}

// The folders of processes that ended without removing them (a kill) are
// collected by the next session; those of live processes and unmarked ones stay.
TEST_F(SessionTest, FoldersOfEndedProcessesAreCollected) {
    const foundation::ProcessOwner self = foundation::currentOwner();
    const auto folder = [&](const char* name, const std::string& owner) {
        fs::create_directory(Parent() / name);
        std::ofstream(Parent() / name / "SM_ScanTemp0001.jpg") << "page";
        if (!owner.empty()) std::ofstream(Parent() / name / foundation::kOwnerFileName) << owner << "\n";
    };
    // A process is identified by id and start time together. This id is alive, but the start time
    // is off by one, so the recorded owner counts as ended.
    folder("ORBELLE00", foundation::ownerText({self.pid, self.start + 1}));  // the id since reused
    folder("ORBELLE01", foundation::ownerText(self));
    folder("ORBELLE02", "");
    // The same mismatch with a process other than this one: id 1 is running, but not since the
    // recorded time.
    folder("ORBELLE03", foundation::ownerText({1, foundation::processStartTime(1) + 5}));
    Prepare();
    // Collection comes before the choice of a name, so the freed 00 is the first one available
    // again.
    EXPECT_EQ(WorkFolder(), Parent() / "ORBELLE00");
    EXPECT_EQ(Names(Parent()), (std::vector<std::string>{"ORBELLE00", "ORBELLE01", "ORBELLE02"}));
    EXPECT_EQ(foundation::folderOwner(WorkFolder())->pid, self.pid);
    // The old page is gone, so the folder was emptied and made anew rather than taken over as it
    // stood.
    EXPECT_TRUE(Names(WorkFolder()) == std::vector<std::string>{foundation::kOwnerFileName});
    EXPECT_EQ(SCM_TerminateScanModule(), 1);
    // ORBELLE01 names this very process as its owner and still stays: termination removes the
    // folders this session made, not those whose record matches.
    EXPECT_EQ(Names(Parent()), (std::vector<std::string>{"ORBELLE01", "ORBELLE02"}));
}

TEST_F(SessionTest, EveryFolderMadeIsRemovedAndForgotten) {
    Prepare();
    ASSERT_EQ(SCM_SetTempFolderPath(Text(Parent().string()).get()), 1);  // a second one
    EXPECT_EQ(Names(Parent()), (std::vector<std::string>{"ORBELLE00", "ORBELLE01"}));
    EXPECT_EQ(SCM_TerminateScanModule(), 1);
    EXPECT_TRUE(Names(Parent()).empty());
    // Initialising again does not bring back the earlier parent; a work folder has to be set anew
    // before a scan can start.
    ASSERT_EQ(SCM_InitializeScanModule(), 1);
    EXPECT_EQ(SCM_StartScan(settings_.get()), 0) << "no work folder any more";
    EXPECT_EQ(Slot(), 0xBCA04u);
    EXPECT_TRUE(Device().Calls().empty());
}

TEST_F(SessionTest, StartScanWithoutSettingsFails) {
    Prepare();
    EXPECT_EQ(SCM_StartScan(nullptr), 0);
    // The same code as for a missing work folder, but here the folder is ready, so the null
    // settings alone cause it.
    EXPECT_EQ(Slot(), 0xBCA04u);
}

TEST_F(SessionTest, EndScanRemovesTheIntermediateFilesOfItsPagesOnly) {
    settings_->SetIndex(5);
    Prepare();
    // The scan covers pages 5 to 7, as the next index 8 shows. Files 4 and 8 lie just outside on
    // either side and catch a clean-up that is off by one.
    for (int i = 4; i <= 8; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "SM_ScanTemp%04d.jpg", i);
        std::ofstream(WorkFolder() / name) << "intermediate";
    }
    ASSERT_EQ(SCM_StartScan(settings_.get()), 1);
    PollUntilDone();
    const EndResult end = End();
    EXPECT_EQ(end.ok, 1);
    EXPECT_EQ(end.nextIndex, 8u);
    // Beside the files of other pages, the record of the folder's owner.
    EXPECT_EQ(Names(WorkFolder()),
              (std::vector<std::string>{foundation::kOwnerFileName, "SM_ScanTemp0004.jpg", "SM_ScanTemp0008.jpg"}));
}

TEST_F(SessionTest, LongDeviceNamesAreNeverCut) {
    // 70 bytes of UTF-8 whose 63rd byte falls inside a character.
    std::string name = "Scanner ";
    while (name.size() < 70) name += "\xC3\xA9";
    // The loop ends at exactly 70 bytes, 8 + 31 * 2, so the name is still valid UTF-8 here.
    name.resize(70);
    ASSERT_EQ(name.size(), 70u);
    FakeDeviceScript script;
    script.names = {"Short", name};
    script.deviceName = name;
    script.pages = Pages(1);
    UseDevice(script);
    Prepare();
    char** list = nullptr;
    unsigned int count = 0;
    ASSERT_EQ(SCM_GetDeviceList(&list, &count), 1);
    ASSERT_EQ(count, 2u);
    EXPECT_STREQ(list[0], "Short");
    EXPECT_EQ(std::string(list[1]), name);
    settings_->SetProductName(list[1]);
    // The list is released before the scan starts, so the name that reaches the device must not
    // depend on the list's memory.
    EXPECT_EQ(SCM_ReleaseDeviceList(list, count), 1);
    ASSERT_EQ(SCM_StartScan(settings_.get()), 1);
    PollUntilDone();
    EXPECT_EQ(End().ok, 1);
    EXPECT_EQ(Device().ProductName(), name);
}

TEST_F(SessionTest, NoDeviceLayerListsNoScanner) {
    pardew::BindDeviceFacade(nullptr);
    Prepare();
    // Junk start values show that the call itself writes both outputs, even when there is nothing
    // to list.
    char** list = reinterpret_cast<char**>(1);
    unsigned int count = 7;
    EXPECT_EQ(SCM_GetDeviceList(&list, &count), 1);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(SCM_StartScan(settings_.get()), 0);
    EXPECT_EQ(Slot(), 0xBCA00u);
}

// The session ended under a running scan: the scan is cancelled and joined
// first, so no thread is left and nothing it uses is freed under it.
struct Interruption {
    const char* name;
    bool pause;  // else a long delay of the device
    // Held as a callable so that it runs only once the scan is under way, not when the parameters
    // are built.
    std::function<unsigned char()> call;
    unsigned char result;
};

void PrintTo(const Interruption& i, std::ostream* os) { *os << i.name; }

class InterruptionTest : public EngineTest, public ::testing::WithParamInterface<Interruption> {};

TEST_P(InterruptionTest, LeavesNoThreadBehind) {
    const Interruption& i = GetParam();
    if (i.pause) {
        ASSERT_TRUE(StartWaitingAt(4, 2));
    } else {
        FakeDeviceScript script;
        script.pages = Pages(4);
        script.pages[1].delay = 1h;
        UseDevice(script);
        ASSERT_EQ(Start(), 1);
        // Lets the scan reach the second page's delay before the session is cut off.
        Idle(1s);
    }
    // Taken before the call, which may end the session that the folder belongs to.
    const fs::path folder = WorkFolder();
    EXPECT_EQ(i.call(), i.result);
    EXPECT_EQ(pardew::RunningWorkerThreads(), 0);
    EXPECT_EQ(Device().Events(), std::vector<YSQICA_SETEVENT_TYPE>{YSQICA_SETEVENT_CANCEL});
    // The delayed page would take an hour on this clock, so staying under a minute proves that the
    // cancel breaks the wait.
    EXPECT_LT(Clock().elapsed(), 1min);
    for (const std::string& page : Device().PageFiles()) EXPECT_FALSE(fs::exists(page)) << page;
    // Only the terminate cases, recognised by their name's prefix, promise that the folder is
    // gone.
    if (std::string(i.name).find("terminate") == 0) {
        EXPECT_FALSE(fs::exists(folder));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Calls, InterruptionTest,
    ::testing::Values(Interruption{"terminate_paused", true, [] { return SCM_TerminateScanModule(); }, 1},
                      Interruption{"terminate_delayed", false, [] { return SCM_TerminateScanModule(); }, 1},
                      Interruption{"initialize_paused", true, [] { return SCM_InitializeScanModule(); }, 1},
                      Interruption{"initialize_delayed", false, [] { return SCM_InitializeScanModule(); }, 1}),
    [](const ::testing::TestParamInfo<Interruption>& i) { return std::string(i.param.name); });

// A device that ignores the cancel: SCM_EndScan still returns after the join's
// bound; the scan thread keeps its own share of the scan and ends on its own.
TEST_F(SessionTest, EndScanReturnsWhenTheScanThreadHangs) {
    ASSERT_TRUE(StartWaitingAt(3, 2, true));
    const dispatch::Duration start = Clock().elapsed();
    const EndResult end = End();
    const dispatch::Duration took = Clock().elapsed() - start;
    EXPECT_EQ(end.ok, 0);
    EXPECT_EQ(Slot(), 0xBCA01u);
    // Both limits matter: the join waits its full 300 seconds for the thread, then gives up
    // without a second round.
    EXPECT_GE(took, 300s);
    EXPECT_LE(took, 301s);
    EXPECT_EQ(pardew::RunningWorkerThreads(), 2) << "the hung scan and its exchange";
    EXPECT_EQ(SCM_TerminateScanModule(), 1) << "the abandoned scan is not waited for again";
    EXPECT_FALSE(fs::exists(Parent() / "ORBELLE00"));
    // Released only after termination, so that the calls above really run with the thread still
    // hung. The idle second then gives both workers time to finish before they are counted.
    Device().Release();
    Idle(1s);
    EXPECT_EQ(pardew::RunningWorkerThreads(), 0);
}

}  // namespace
}  // namespace pardewtest
