// The driver's frame: pending and last errors, device registration, and the
// functions ExecFunction runs itself, on a scripted engine.
#include <cstring>
#include <fstream>

#include "core/model_bridge.h"
#include "coretest/fake_engine.h"
#include "foundation/atomic_file.h"
#include "scan_support.h"

namespace scantest {
namespace {

using core::m_ScanModule;

// An engine whose device list is `names` (the engine's own allocation
// rules: the caller releases it).
void ListDevices(coretest::FakeEngine& engine, std::vector<std::string> names) {
    // The names are captured by value because the engine is asked after ListDevices has returned.
    // A fresh list is built on every call, so the driver may ask again after releasing the last
    // one.
    engine.Override<&SCM_GetDeviceList>([names](char*** list, unsigned int* count) -> unsigned char {
        *count = static_cast<unsigned int>(names.size());
        *list = new char*[names.size()];
        // strdup allocates with malloc, so the strings must go back through free, while the array
        // itself comes from new[] and needs delete[]. The release function below keeps to that
        // pairing.
        for (size_t i = 0; i < names.size(); ++i) (*list)[i] = strdup(names[i].c_str());
        return 1;
    });
    engine.Override<&SCM_ReleaseDeviceList>([](char** list, unsigned int count) -> unsigned char {
        for (unsigned int i = 0; i < count; ++i) std::free(list[i]);
        delete[] list;
        return 1;
    });
}

// Binds the scripted engine before each test, so the tests start at Initialize, ExecFunction or
// the device registration. Engine calls replaced later in a test still take effect.
class FrameTest : public DriverTest {
  protected:
    void SetUp() override {
        DriverTest::SetUp();
        m_ScanModule.LoadModule(engine_.Table());
    }
    coretest::FakeEngine engine_;
};

// An error that has not been shown yet blocks the next function: ExecFunction answers 2 at once,
// before it touches the engine, the model or a dialog. The ids include window functions as well as
// scans, so the check has to come before the choice of function.
TEST_F(FrameTest, PendingErrorRefusesEveryFunctionWithoutCallingAnything) {
    for (int function : {3300, 3301, 3306, 3331, 8106}) {
        m_ScanModule.SetPendingError(0x91E00);
        // Both logs are emptied in each round, so whatever is found afterwards was called by this
        // function.
        engine_.ClearCalls();
        model().reset();
        EXPECT_EQ(m_ScanModule.ExecFunction(nullptr, function, kToken), 2) << function;
        EXPECT_TRUE(engine_.Calls().empty()) << function;
        EXPECT_TRUE(model().calls().empty()) << function;
        EXPECT_TRUE(dialogs_->shown().empty()) << function;
    }
}

// Terminate is where a pending error is shown and handed over. The value 2 moves to the last error
// like the others but shows no box, 0x97202 shows one, and 0 shows none. The pending error is 0
// afterwards, which lets the next function run.
TEST_F(FrameTest, TerminateShowsThePendingErrorOnceExceptTwoAndMovesItToTheLastError) {
    struct Case {
        uint32_t pending;
        size_t boxes;
    };
    for (const Case c : {Case{2, 0}, Case{0x97202, 1}, Case{0, 0}}) {
        core_->boxes->script({});
        // The boxes add up over the cases, so only the growth since this point is compared.
        const size_t before = core_->boxes->shown().size();
        ASSERT_TRUE(m_ScanModule.Initialize(false, nullptr, 0, kToken));
        m_ScanModule.SetPendingError(c.pending);
        m_ScanModule.Terminate(nullptr, 0, kToken);
        EXPECT_EQ(core_->boxes->shown().size() - before, c.boxes) << std::hex << c.pending;
        EXPECT_EQ(m_ScanModule.GetScanModuleLastError(), c.pending);
        EXPECT_EQ(m_ScanModule.PendingError(), 0u);
    }
}

// A failed Initialize still has to be paired with Terminate: the engine's terminate call is made
// although its start was refused. The engine's code waits as the pending error until Terminate
// moves it to the last error.
TEST_F(FrameTest, FailedInitializeStillTerminatesTheEngineAndKeepsTheEnginesCode) {
    engine_.Override<&SCM_InitializeScanModule>([]() -> unsigned char { return 0; });
    engine_.Override<&SCM_GetErrorMessage>([](unsigned int* code) -> unsigned char {
        *code = 0xB0101;
        return 1;
    });
    EXPECT_FALSE(m_ScanModule.Initialize(true, nullptr, 3301, kToken));
    EXPECT_EQ(m_ScanModule.PendingError(), 0xB0101u);
    m_ScanModule.Terminate(nullptr, 3301, kToken);
    EXPECT_TRUE(engine_.Called("SCM_TerminateScanModule"));
    EXPECT_FALSE(m_ScanModule.IsScanning());
    EXPECT_EQ(m_ScanModule.GetScanModuleLastError(), 0xB0101u);
}

// The engine's order does not matter, since names are sorted before slots are given out. A device
// without a table leaves no gap: of C, B and A with tables for A and C, A gets slot 0 and C slot
// 1.
TEST_F(FrameTest, DevicesRegisterInSortedOrderAndOnlyThoseWithATableTakeASlot) {
    struct Case {
        std::vector<std::string> names;
        std::set<std::string> withTable;
        std::vector<std::pair<std::string, int>> registered;
    };
    const std::vector<Case> cases = {
        {{"B", "A"}, {"A", "B"}, {{"A", 0}, {"B", 1}}},
        {{"C", "B", "A"}, {"A", "C"}, {{"A", 0}, {"C", 1}}},
    };
    for (const Case& c : cases) {
        m_ScanModule.ResetForTesting();
        m_ScanModule.SetPorts(RecordingPorts(ports_));
        m_ScanModule.LoadModule(engine_.Table());
        ports_->registered.clear();
        ports_->withTable = c.withTable;
        ListDevices(engine_, c.names);
        EXPECT_TRUE(m_ScanModule.InitializeDeviceInfomation(kToken));
        EXPECT_EQ(ports_->registered, c.registered);
        // Writing a list's count empties the list in the model: the counts
        // of the slot lists are only cleared, never written once the devices
        // hold their slots, so the model counts the slots in use.
        std::set<uint32_t> cleared;
        for (const modelfake::Call& call : model().callsOf("SetValue")) {
            // Looks at ids whose low 16 bits are all ones, such as 0x200FFFF, which are the list
            // counts, and passes over other values written.
            if ((call.uiid & 0xFFFF) != 0xFFFF) continue;
            EXPECT_EQ(call.value, 0) << std::hex << call.uiid;
            cleared.insert(call.uiid);
        }
        EXPECT_EQ(cleared, (std::set<uint32_t>{0x200FFFF, 0x201FFFF, 0x202FFFF, 0x203FFFF, 0x104FFFF, 0x105FFFF}));
    }
}

// Devices found later join after the registered ones: the slots, the list
// counts and the current device stay as they are; none registered yet, they
// register as at the start.
TEST_F(FrameTest, NewDevicesJoinAfterTheRegisteredOnesAndTheCurrentOneStays) {
    // Takes the recording ports first and wraps one of them, so the registrations are still logged
    // in ports_.
    core::ScanRoadPorts ports = RecordingPorts(ports_);
    // The model's slots as the program's port fills them.
    ports.setDevice = [record = ports.setDevice, this](int uicid, const std::string& name, int slot) {
        // The recording port refuses a device without a table. Such a device must not reach the
        // model, or the count would include a slot that nobody holds.
        if (!record(uicid, name, slot)) return false;
        // Slot 0 has its name at 0x2000001 and the count is one more than the highest slot: slot 2
        // writes 0x2000003 and sets the count to 3.
        model().setString(0x2000001 + slot, name);
        model().setValue(0x200FFFF, slot + 1);
        return true;
    };
    m_ScanModule.SetPorts(ports);
    ports_->withTable = {"A", "B", "C", "D"};
    ListDevices(engine_, {"B", "A"});
    // With nothing registered yet this acts like the first registration, and the result is the
    // number of devices added.
    EXPECT_EQ(m_ScanModule.AddNewDevices(kToken), 2);
    EXPECT_EQ(ports_->registered, (std::vector<std::pair<std::string, int>>{{"A", 0}, {"B", 1}}));

    // Makes the device in slot 1, B, the current one. Adding devices must not change that choice,
    // which is checked below.
    model().setValue(0x2000000, 0x2000002);
    ports_->registered.clear();
    const std::size_t before = model().callsOf("SetValue").size();
    // A and B are known already and keep slots 0 and 1. Of the rest, C and D have tables and take
    // 2 and 3.
    ListDevices(engine_, {"C", "B", "0", "A", "D"});  // "0" has no table
    EXPECT_EQ(m_ScanModule.AddNewDevices(kToken), 2);
    EXPECT_EQ(ports_->registered, (std::vector<std::pair<std::string, int>>{{"C", 2}, {"D", 3}}));
    EXPECT_EQ(model().callsOf("SetValue").size(), before) << "a list was emptied";
    EXPECT_EQ(model().storedValue(0x2000000), 0x2000002u);

    // The same list a second time brings nothing new, so the result is 0 and the port is not
    // called.
    ports_->registered.clear();
    EXPECT_EQ(m_ScanModule.AddNewDevices(kToken), 0);
    EXPECT_TRUE(ports_->registered.empty());
}

// A current device that is set but has no table is an error of its own: registration does not fall
// back on A or B although both have tables. It reports 0x91E00 in one box and keeps it as the last
// error.
TEST_F(FrameTest, CurrentDeviceWithoutATableGivesNoDeviceAlthoughOthersExist) {
    ListDevices(engine_, {"A", "B"});
    ports_->withTable = {"A", "B"};
    setStringSetting(0x2000000, "X");
    EXPECT_FALSE(m_ScanModule.InitializeDeviceInfomation(kToken));
    EXPECT_TRUE(ports_->registered.empty());
    EXPECT_EQ(m_ScanModule.GetScanModuleLastError(), 0x91E00u);
    ASSERT_EQ(core_->boxes->shown().size(), 1u);
    EXPECT_EQ(core_->boxes->shown()[0].code, 0x91E00u);

    // With a table for X the registration succeeds. X gets slot 0 although the engine does not
    // list it, and A and B stay out as long as a current device is set.
    ports_->withTable.insert("X");
    EXPECT_TRUE(m_ScanModule.InitializeDeviceInfomation(kToken));
    EXPECT_EQ(ports_->registered, (std::vector<std::pair<std::string, int>>{{"X", 0}}));
}

// These functions need no scanner, so they must not start the engine. Functions 3300 and 8112
// share one window, and 3335 answers 1 without opening a dialog through this port.
TEST_F(FrameTest, WindowFunctionsOpenTheirWindowAndLeaveTheEngineAlone) {
    struct Case {
        int function;
        int answer;
        std::vector<int> dialogs;
    };
    const std::vector<Case> cases = {
        {3300, 1, {3300}}, {8112, 1, {3300}}, {8115, 1, {8115}}, {8116, 1, {8116}}, {3335, 1, {}},
    };
    for (const Case& c : cases) {
        const size_t before = dialogs_->shown().size();
        EXPECT_EQ(m_ScanModule.ExecFunction(nullptr, c.function, kToken), c.answer) << c.function;
        std::vector<int> opened;
        const auto shown = dialogs_->shown();
        for (size_t i = before; i < shown.size(); ++i) {
            opened.push_back(shown[i].dialogId);
            EXPECT_EQ(shown[i].titleId, 9153);
        }
        EXPECT_EQ(opened, c.dialogs) << c.function;
    }
    EXPECT_TRUE(engine_.Calls().empty());
}

// The preferences window reports its end through EndPreferences, separately from the ExecFunction
// call that opened it. A second report must not run the hook again.
TEST_F(FrameTest, PreferencesCompletionRunsTheControlItemsHookOnce) {
    int opened = 0;
    core::ScanRoadPorts ports = RecordingPorts(ports_);
    ports.preferences = [&](ui::Window*, int) {
        ++opened;
        return 1;
    };
    m_ScanModule.SetPorts(ports);
    int hooks = 0;
    m_ScanModule.SetCallbackUIItem([&] { ++hooks; });
    EXPECT_EQ(m_ScanModule.ExecFunction(nullptr, 3324, kToken), 1);
    EXPECT_EQ(opened, 1);
    core::ScanModuleInterface::EndPreferences(&m_ScanModule, nullptr);
    core::ScanModuleInterface::EndPreferences(&m_ScanModule, nullptr);
    // The control item's hook runs once, and is then forgotten.
    EXPECT_EQ(hooks, 1);
}

// The order matters: an open preferences window has to save what is being edited before its
// settings are read again, or the edit would be lost. The failing engine keeps the run short
// without skipping this step.
TEST_F(FrameTest, AScanTellsOpenPreferencesWindowsFirstThenReloadsTheirSettings) {
    // The engine refuses to start: the scan ends after its first step.
    engine_.Override<&SCM_InitializeScanModule>([]() -> unsigned char { return 0; });
    engine_.Override<&SCM_GetErrorMessage>([](unsigned int* code) -> unsigned char {
        *code = 0xB0101;
        return 1;
    });
    std::vector<size_t> toldAtCall;  // model calls made when the windows were told
    core::ScanRoadPorts ports = RecordingPorts(ports_);
    // Stores how many model calls had been made when the windows were told, which later shows
    // whether something reached the model earlier.
    ports.pushScanEvent = [&] { toldAtCall.push_back(model().calls().size()); };
    m_ScanModule.SetPorts(ports);
    const auto reloads = [&] {
        size_t n = 0;
        // Counts the Update calls with value 3, each match adding one. The count covers the whole
        // model log, so the first run's 0 is the base for the second.
        for (const modelfake::Call& c : model().callsOf("Update")) n += c.value == 3;
        return n;
    };

    m_ScanModule.ExecFunction(nullptr, 3301, kToken);
    EXPECT_TRUE(toldAtCall.empty()) << "no window open, nobody told";
    EXPECT_EQ(reloads(), 0u);

    for (int i = 0; i < 2; ++i) {
        core::OpenWindow w;
        w.kind = core::WindowKind::Preferences;
        core::WindowRegistry::shared().add(std::move(w));
    }
    const size_t before = model().calls().size();
    m_ScanModule.ExecFunction(nullptr, 3301, kToken);
    // Told once (the notice walks every open window), before any reload:
    // the windows save what is being edited, then each reloads.
    ASSERT_EQ(toldAtCall.size(), 1u);
    // Equal to the count taken just before ExecFunction, so the run had not yet made a single
    // model call when the windows were told.
    EXPECT_EQ(toldAtCall[0], before);
    EXPECT_EQ(reloads(), 2u);
}

// The path to write to comes from the model's string 0x20006, not from an argument. The file must
// hold the bare name, with no line end added.
TEST_F(FrameTest, DeviceNameFunctionWritesTheCurrentDeviceToTheGivenPath) {
    const fs::path out = temp_ / "device.txt";
    setStringSetting(0x2000000, "Vessa ZA120 USB");
    model().setString(0x20006, out.string());
    EXPECT_EQ(m_ScanModule.ExecFunction(nullptr, 8106, kToken), 2);
    std::string text;
    ASSERT_TRUE(foundation::readFile(out, text, 4096, nullptr));
    EXPECT_EQ(text, "Vessa ZA120 USB");
}

// The settings dialog needs an engine session, so it has to come after the engine's start and
// before its end. The answer 2 is no sign of failure here; the last error of 0 shows that it went
// well.
TEST_F(FrameTest, DeviceSettingsDialogRunsInsideInitializeAndTerminate) {
    setStringSetting(0x2000000, "Vessa ZA120 USB");
    std::string product;
    uint16_t button = 0;
    engine_.Override<&SCM_ShowDeviceSettingDlg>([&](const ISM_SCAN_PARAM* p) -> unsigned char {
        // The values are copied out during the call, so the test does not depend on how long the
        // driver keeps the parameter object.
        product = p->GetProductName();
        button = p->GetPullPushButtonType();
        return 1;
    });
    EXPECT_EQ(m_ScanModule.ExecFunction(nullptr, 3331, kToken), 2);
    const std::vector<std::string> calls = engine_.Calls();
    // Gives the position of the first call with that name, or the length of the log if there is
    // none, so the dialog's call is asserted before its position is compared.
    const auto at = [&](const char* name) { return std::find(calls.begin(), calls.end(), name) - calls.begin(); };
    ASSERT_TRUE(engine_.Called("SCM_ShowDeviceSettingDlg"));
    EXPECT_LT(at("SCM_InitializeScanModule"), at("SCM_ShowDeviceSettingDlg"));
    EXPECT_LT(at("SCM_ShowDeviceSettingDlg"), at("SCM_TerminateScanModule"));
    EXPECT_EQ(product, "Vessa ZA120 USB");
    // The function number itself is passed to the engine as the button type.
    EXPECT_EQ(button, 3331);
    EXPECT_EQ(m_ScanModule.GetScanModuleLastError(), 0u);
}

// Two decisions are independent. The start token decides whether endOrbelle is called, once for
// the second-start token and not for the first. The open windows decide whether the program quits,
// so one open window keeps it running after a failed scan.
TEST_F(FrameTest, FailedPushScanWithoutPagesEndsItsStartAndQuitsOnlyWithoutWindows) {
    engine_.Override<&SCM_InitializeScanModule>([]() -> unsigned char { return 0; });
    engine_.Override<&SCM_GetErrorMessage>([](unsigned int* code) -> unsigned char {
        *code = 0xB0101;
        return 1;
    });
    struct Case {
        int token;
        bool window;
        int endOrbelle;
        bool quits;
    };
    for (const Case c : {Case{core::kSecondStartToken, false, 1, true}, Case{core::kSecondStartToken, true, 1, false},
                         Case{core::kFirstStartToken, false, 0, true}}) {
        ports_->endOrbelle = 0;
        ports_->quits = 0;
        // The registry is shared by the whole process, so a window added for one case would
        // otherwise still be open in the next.
        core::WindowRegistry::shared().clear();
        if (c.window) core::WindowRegistry::shared().add(core::OpenWindow{});
        EXPECT_EQ(m_ScanModule.ExecFunction(nullptr, 3301, c.token), 2);
        EXPECT_EQ(m_ScanModule.GetScanModuleLastError(), 0xB0101u);
        EXPECT_EQ(ports_->endOrbelle, c.endOrbelle) << c.token << c.window;
        EXPECT_EQ(ports_->quits > 0, c.quits) << c.token << c.window;
    }
}

}  // namespace
}  // namespace scantest
