/*
 * Checks how help pages, programs and the background agent are found and started. Most tests swap
 * the shared workspace for a recorder that logs each request as a line of JSON, feed model names
 * and settings through the model fake, and compare the logged lines or the returned addresses and
 * paths. The agent tests run against a manual clock, one with a real stub process and one with a
 * program that does not exist. Strings folder, workspace, agent program and selection port are
 * process-wide, so whatever is set must be reset before the next test.
 */
#include "core/launch.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "appleevents/transport.h"
#include "core/messages.h"
#include "core/strings.h"
#include "coretest/recording_hosts.h"
#include "dispatch/clock.h"
#include "foundation/paths.h"
#include "foundation/plist.h"
#include "foundation/process.h"
#include "loginitem/loginitem.h"
#include "modelfake/model_fake.h"
#include "orbtest/paths.h"
#include "workspace/workspace.h"

namespace fs = std::filesystem;

namespace {

// A file that is missing gives an empty list rather than an error, so callers check the number of
// lines before they index.
std::vector<std::string> readLines(const fs::path& file) {
    std::vector<std::string> out;
    std::ifstream in(file);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

class LaunchTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The expected texts and the language in the help addresses come from the source tree's
        // string files, not from an installed copy.
        core::SetStringsFolder(std::filesystem::path(ORB_SOURCE_DIR) / "resources/strings");
        ASSERT_TRUE(core::m_UIControll.Initialize(0));
        log_ = fs::temp_directory_path() / "workspace.jsonl";
        workspace::setShared(workspace::makeRecorder(log_.string()));
    }
    void TearDown() override {
        workspace::setShared(nullptr);
        core::SetStringsFolder({});
    }
    coretest::CoreFixture fx;
    fs::path log_;
};

TEST_F(LaunchTest, WebHelpAddresses) {
    const std::string base = "http://help.vessa.example/rd2.cgi?";
    const std::string v = ORB_VERSION;
    EXPECT_EQ(core::WebHelpUrl(9331, 0), base + "FNC=SCAN_QD_ERR&OSV=M&TYP=MFP&SFV=" + v +
                                             "&CTV=CO&LNG=en&CTN=VANTLE%2FVantle-error_msg_ysq.html");
    EXPECT_EQ(core::WebHelpUrl(9332, 0), base + "FNC=SCAN_QD&LNG=en&CTN=VANTLE%2FTop.html");
    EXPECT_EQ(core::WebHelpUrl(3634, 0),
              base + "FNC=SCAN_QD&OSV=M&TYP=MFP&SFV=" + v + "&CTV=CO&LNG=en&CTN=Vantle%2FVantle-storages.html");
    // Cuts at the last "&", so only the page parameter is compared.
    EXPECT_EQ(core::WebHelpUrl(3693, 0).substr(core::WebHelpUrl(3693, 0).rfind('&')),
              "&CTN=Vantle%2FVantle-PAGE3.html");
    // A filled value is percent-encoded.
    modelfake::FakeModel::instance().setString(61500, "x");
    const fs::path strings = fs::temp_directory_path() / "strings";
    fs::create_directories(strings);
    // A string file with a single entry whose value holds characters that would break a query. In
    // the result "&" becomes %26, "=" becomes %3D, the blank becomes %20, and "ü" becomes its two
    // UTF-8 bytes, %C3%BC.
    std::ofstream(strings / "en.toml") << "\"9161\" = \"de&x=1 ü\"\n";
    core::SetStringsFolder(strings);
    EXPECT_EQ(core::WebHelpUrl(9332, 0), base + "FNC=SCAN_QD&LNG=de%26x%3D1%20%C3%BC&CTN=VANTLE%2FTop.html");
}

// The name is the second word of the model, so "Vessa Pelloran Z" gives "Pelloran". If nothing
// follows the first blank, the whole text is returned, trailing blank included. The name becomes
// part of a file name, so one with a slash or a NUL is refused, as is an empty model.
TEST_F(LaunchTest, ManualNames) {
    struct Case {
        const char* model;
        std::optional<std::string> name;
    } cases[] = {
        {"Vessa X500", "X500"},
        {"Pelloran ZX", "ZX"},
        {"Pelloran", "Pelloran"},
        {
            "Pelloran ",
            "Pelloran ",
        },
        {"X500", "X500"},
        {"Vessa Pelloran Z", "Pelloran"},
        {"../x", std::nullopt},
        {"Vessa ../x", std::nullopt},
        {"Vessa a/b", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(core::GetManualName(c.model), c.name) << c.model;
    // The length is passed because a plain literal would end at the NUL and leave "Vessa X", a
    // valid model. Nine bytes keep the NUL and the "y" after it.
    EXPECT_EQ(core::GetManualName(std::string("Vessa X\0y", 9)), std::nullopt);
}

TEST_F(LaunchTest, LocalHelpBook) {
    auto& fake = modelfake::FakeModel::instance();
    fake.setValue(0x10018, 0);
    // The model name is reached in two steps: this value is the key under which the next line
    // stores the string.
    fake.setValue(0x2000000, 0x20200);
    fake.setString(0x20200, "Vessa X500");
    EXPECT_FALSE(core::LaunchManual(3634, 0));  // no registration file
    const fs::path folder = foundation::Paths::installerVessaFolder() / "Zuv Manual";
    fs::create_directories(folder);
    foundation::Value reg{foundation::Value::Dictionary{}};
    reg.set("HelpBook", "/usr/share/help/x500/index.html");
    foundation::Value anchors{foundation::Value::Dictionary{}};
    // Links a page key to an anchor in the help book: topic 3634 looks up YSQ_PAGE2 and so opens
    // the book at #storages.
    anchors.set("YSQ_PAGE2", "storages");
    reg.set("Anchors", anchors);
    // The file name ends in the manual name, so "Vessa X500" leads to RegisterHelpBook_X500.plist.
    ASSERT_TRUE(foundation::plist::writeFile(folder / "RegisterHelpBook_X500.plist", reg));
    EXPECT_TRUE(core::LaunchManual(3634, 0));
    // With a program named, the book is no longer opened as an address: the program is launched
    // with the anchor as its argument and the book as its file. The dictionary has to be written
    // out again for LaunchManual to see the change.
    reg.set("AppPath", "/usr/bin/helpviewer");
    ASSERT_TRUE(foundation::plist::writeFile(folder / "RegisterHelpBook_X500.plist", reg));
    EXPECT_TRUE(core::LaunchManual(3634, 0));
    const auto lines = readLines(log_);
    // Three calls but two lines: the first call found no registration file and asked the workspace
    // for nothing.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0],
              R"({"operation":"url","target":"file:///usr/share/help/x500/index.html#storages","args":[],"paths":[]})");
    EXPECT_EQ(
        lines[1],
        R"({"operation":"launch","target":"/usr/bin/helpviewer","args":["storages"],"paths":["/usr/share/help/x500/index.html"]})");
    // A model whose manual name would leave the folder opens nothing.
    fake.setString(0x20200, "Vessa ../../etc/x");
    // The second word here contains slashes, so it yields no manual name and no path is built from
    // it.
    EXPECT_FALSE(core::LaunchManual(3634, 0));
}

// A help link that no program opens (no browser) says so in a box; one
// that opens shows none.
TEST_F(LaunchTest, HelpThatCannotOpenSaysSoInABox) {
    // A desktop that refuses every request, which the recorder cannot play because it accepts
    // them.
    struct NoBrowser final : workspace::Workspace {
        bool openFiles(const std::vector<fs::path>&) override { return false; }
        bool revealFiles(const std::vector<fs::path>&) override { return false; }
        bool mailFiles(const std::vector<fs::path>&) override { return false; }
        std::string defaultMailer() override { return {}; }
        bool openUrl(const std::string&) override { return false; }
        std::vector<workspace::DesktopEntry> applications() override { return {}; }
        bool launch(const workspace::Application&, const std::vector<std::string>&,
                    const std::vector<fs::path>&) override {
            return false;
        }
    };
    modelfake::FakeModel::instance().setValue(0x10018, 5050);
    // The same topic is opened first with the recorder still in place, so the box below can only
    // come from the refused address.
    EXPECT_TRUE(core::LaunchManual(3633, 0));
    EXPECT_TRUE(fx.boxes->shown().empty());
    workspace::setShared(std::make_shared<NoBrowser>());
    EXPECT_FALSE(core::LaunchManual(3633, 0));
    ASSERT_EQ(fx.boxes->shown().size(), 1u);
    const core::MessageSpec box = fx.boxes->shown()[0];
    EXPECT_NE(box.text.find("help could not be opened"), std::string::npos) << box.text;
    EXPECT_NE(box.text.find("Install a web browser"), std::string::npos) << box.text;
}

TEST_F(LaunchTest, DrumletPathByTheCrCapability) {
    const fs::path list = foundation::Paths::userLibraryPath("Preferences/Vessa/Orbellina/KelvConnectDevicesV3.plist");
    fs::create_directories(list.parent_path());
    // Without a value the "cr" key is left out while the capabilities dictionary stays, so
    // "absent" and 0 are distinct cases.
    auto entry = [](const char* model, std::optional<int> cr) {
        foundation::Value e{foundation::Value::Dictionary{}};
        e.set("modelName", model);
        foundation::Value caps{foundation::Value::Dictionary{}};
        if (cr) caps.set("cr", *cr);
        e.set("capabilities", caps);
        return e;
    };
    ASSERT_TRUE(foundation::plist::writeFile(
        list, foundation::Value(
                  foundation::Value::Array{entry("Vessa A", 0), entry("Vessa B", std::nullopt), entry("Vessa C", 1)})));
    const fs::path res = foundation::Paths::resourcesFolder();
    // Only a listed device whose cr is 0 gets the second table. A missing key, a 1 and an unlisted
    // model all fall back to the first.
    EXPECT_EQ(core::GetDrumletPath("Vessa A", true), (res / "VsxUIL02.TBL").string());
    EXPECT_EQ(core::GetDrumletPath("Vessa B", true), (res / "VsxUIL01.TBL").string());
    EXPECT_EQ(core::GetDrumletPath("Vessa C", true), (res / "VsxUIL01.TBL").string());
    EXPECT_EQ(core::GetDrumletPath("Unknown", true), (res / "VsxUIL01.TBL").string());
    // With false nothing is looked up: the text passed in comes back unchanged.
    EXPECT_EQ(core::GetDrumletPath("Vessa A", false), "Vessa A");
}

TEST_F(LaunchTest, OtherApplicationsGoThroughTheWorkspace) {
    EXPECT_TRUE(core::LaunchApplicationWithFilesAndOptions("/usr/bin/viewer", {"/p/a.jpg"}, {"-f=\"YSQ_Scan\""}));
    const auto lines = readLines(log_);
    ASSERT_EQ(lines.size(), 1u);
    // The backslashes are JSON escapes made by the log; the option itself reached the workspace
    // with plain quotes.
    EXPECT_EQ(lines[0],
              R"({"operation":"launch","target":"/usr/bin/viewer","args":["-f=\"YSQ_Scan\""],"paths":["/p/a.jpg"]})");
}

TEST_F(LaunchTest, OwnProgramReopenedWhenItRunsFromTheSamePath) {
    // The process id keeps two test runs on one machine from listening under the same name.
    const std::string id = "com.vessa.test.own" + std::to_string(::getpid());
    const fs::path self = fs::read_symlink("/proc/self/exe");
    // Ties this test binary's file name to the id the receiver listens on, so launching it is
    // recognised as launching our own program.
    core::RegisterOwnProgram(self.filename().string(), id);
    std::mutex m;
    std::vector<std::string> events;
    auto receiver = appleevents::Receiver::listen(id, [&](const appleevents::AppleEvent& e, const appleevents::Peer&) {
        // The handler may run on another thread than the test, so both sides take the lock around
        // events.
        std::lock_guard<std::mutex> lock(m);
        events.push_back(appleevents::fourCCText(e.eventID));
        return 0;
    });
    ASSERT_TRUE(receiver);
    // The path equals that of the running program, so the instance is asked to reopen ('rapp')
    // instead of being started again.
    EXPECT_TRUE(core::LaunchApplicationWithFilesAndOptions(self.string(), {}, {"-x"}));
    // Another copy of the program (another path) gets an open event.
    const fs::path copy = fs::temp_directory_path() / "bin" / self.filename();
    // The copy keeps the file name, which is what was registered, and differs only in its folder.
    // That difference alone turns the event into 'oapp'.
    fs::create_directories(copy.parent_path());
    fs::copy_file(self, copy);
    EXPECT_TRUE(core::LaunchApplicationWithFilesAndOptions(copy.string(), {"/p/a.jpg"}, {}));
    // Stopped before the list is read, so that no further event can arrive during the comparison.
    receiver->stop();
    std::lock_guard<std::mutex> lock(m);
    EXPECT_EQ(events, (std::vector<std::string>{"'rapp'", "'oapp'"}));
}

TEST_F(LaunchTest, DescriptionsOfTargets) {
    EXPECT_EQ(core::GetPathDescription("@None", 0)->name, "None");
    EXPECT_EQ(core::GetPathDescription("@ysqocr", 0)->name, "Text Editor (OCR)");
    EXPECT_EQ(core::GetPathDescription("@Unknown", 0), std::nullopt);
    EXPECT_EQ(core::GetOCRApplication(), std::nullopt);
    std::string option;
    // No matching application is installed yet, and this is reported as an empty path, unlike
    // GetOCRApplication, which returns no value.
    EXPECT_EQ(core::GetNewApplication(&option, 0, 0).path, "");
    // Installed applications are found through the desktop entries in this folder. XDG_DATA_HOME
    // must be set, since a null pointer cannot be made into a path.
    const fs::path apps = fs::path(std::getenv("XDG_DATA_HOME")) / "applications";
    fs::create_directories(apps);
    std::ofstream(apps / "vessa-fernhollow.desktop")
        << "[Desktop Entry]\nType=Application\nName=Fernhollow\nExec=fernhollow %F\n";
    const auto photo = core::GetNewApplication(&option, 0, 4);
    EXPECT_EQ(photo.name, "Fernhollow");
    EXPECT_EQ(option, "-f=\"YSQ_OCR\"");
    EXPECT_EQ(core::GetMAPIMailer().name, "recorded-mailer");
    // Answers 0 while the selector has no desktop entry and 1 once the entry written below exists.
    EXPECT_EQ(core::LaunchSelector(), 0);
    std::ofstream(apps / "vessa-palisander.desktop")
        << "[Desktop Entry]\nType=Application\nName=Palisander\nExec=palisander\n";
    EXPECT_EQ(core::LaunchSelector(), 1);
    const auto lines = readLines(log_);
    ASSERT_FALSE(lines.empty());
    // The launch target is the desktop entry itself, not the command from its Exec line.
    EXPECT_EQ(lines.back(), "{\"operation\":\"launch\",\"target\":\"" + (apps / "vessa-palisander.desktop").string() +
                                "\",\"args\":[\"-f\",\"VSXYSQ\"],\"paths\":[]}");
}

// The agent: started through its autostart entry and waited for on the process clock.
class AgentTest : public ::testing::Test {
  protected:
    void SetUp() override { loginitem::setAgentProgram(ORB_AGENTSTUB); }
    // The agent is a separate process, so its end is awaited in real time: at most 200 checks 20
    // ms apart, about 4 s. The program path is reset only after that, so the next test does not
    // meet an agent that is still running.
    void TearDown() override {
        if (loginitem::isRunning(foundation::kAgentBundleId))
            loginitem::SMLoginItemSetEnabled(foundation::kAgentBundleId, false);
        for (int i = 0; i < 200 && loginitem::isRunning(foundation::kAgentBundleId); ++i) ::usleep(20000);
        loginitem::setAgentProgram({});
    }
};

TEST_F(AgentTest, StartsAndStopsTheAgentWaitingOnTheClock) {
    // This clock does not advance by itself: a sleeping worker stays blocked until the loop below
    // moves the time on.
    auto clock = std::make_shared<dispatch::ManualClock>();
    const dispatch::ScopedClock scoped(clock);
    ASSERT_FALSE(core::IsRunningNWScanAgent());
    std::atomic<bool> done{false};
    // SetNWScanAgent blocks while it waits for the agent, so it needs its own thread while this
    // one drives the clock.
    std::thread worker([&] {
        core::SetNWScanAgent(4080);
        done = true;
    });
    // Each 100 ms step runs once the worker sleeps; the agent comes up in real time.
    int steps = 0;
    // The wait of at most 50 ms lets the loop notice a worker that has finished and will not sleep
    // again. The limit of 100 steps allows 10 s of clock time.
    while (!done && steps < 100) {
        if (clock->waitUntilBlocked(1, std::chrono::milliseconds(50))) {
            ::usleep(10000);
            clock->advance(std::chrono::milliseconds(100));
            ++steps;
        }
    }
    worker.join();
    EXPECT_TRUE(loginitem::isEnabled(foundation::kAgentBundleId));
    EXPECT_TRUE(fs::exists(loginitem::autostartFile(foundation::kAgentBundleId)));
    EXPECT_TRUE(core::IsRunningNWScanAgent());
    for (auto d : clock->sleeps()) EXPECT_EQ(d, std::chrono::milliseconds(100));

    // While it runs, asking again changes nothing and returns at once.
    clock->clearSleeps();
    // Called on the test's own thread: if it slept, nothing would advance the clock and the test
    // would hang.
    core::SetNWScanAgent(4080);
    EXPECT_TRUE(clock->sleeps().empty());
}

class RecordingSelection final : public core::NetworkSelectionPort {
  public:
    // The lock is needed because settings are applied through a queue, so calls may come from
    // another thread than the test's.
    std::optional<Kelvo_ICANWSelect> get() override {
        std::lock_guard<std::mutex> lock(m);
        return copy(current);
    }
    void set(Kelvo_ICANWSelect& s) override {
        std::lock_guard<std::mutex> lock(m);
        current = copy(s);
        history.push_back(copy(s));
    }
    // Its own devices: the selection handed back is not the one kept here.
    static Kelvo_ICANWSelect copy(const Kelvo_ICANWSelect& s) {
        // Copying the struct copies only pointers to the devices, so each device is then cloned.
        // Otherwise a caller changing its copy would also change current and the entries already
        // in history. The pointers must not be null.
        Kelvo_ICANWSelect c = s;
        if (c.nwDevices)
            for (auto& d : *c.nwDevices) d = std::make_shared<Kelvo_ICADevice>(*d);
        return c;
    }
    // Both names are set alike, so a device is found whichever of the two is compared.
    static std::shared_ptr<Kelvo_ICADevice> device(const std::string& name) {
        auto d = std::make_shared<Kelvo_ICADevice>();
        d->modelName = d->bonjourName = name;
        return d;
    }
    std::mutex m;
    Kelvo_ICANWSelect current;
    std::vector<Kelvo_ICANWSelect> history;
};

TEST(PushScanSettings, ChoicesApplyInOrderAndTheLastWins) {
    coretest::CoreFixture fx;
    ASSERT_TRUE(core::m_UIControll.Initialize(0));
    auto& fake = modelfake::FakeModel::instance();
    fake.setValue(0x2000000, 0x20200);
    auto port = std::make_shared<RecordingSelection>();
    port->current.nwAllPush = false;
    port->current.nwDevices = {{RecordingSelection::device("Vessa A"), RecordingSelection::device("Vessa B")}};
    core::SetNetworkSelectionPort(port);
    // The agent is asked for but never comes up here: a clock that moves by itself.
    auto clock = std::make_shared<dispatch::ManualClock>();
    clock->setAutoAdvance(true);
    const dispatch::ScopedClock scoped(clock);
    // A path with no program behind it, so each start runs through its full wait, which the
    // self-moving clock makes instant.
    loginitem::setAgentProgram("/nonexistent/brisklet");
    fake.setString(0x20200, "Vessa A");
    EXPECT_EQ(core::SetNWPushScanSettings(0, 0, true, true, true), 1);
    // The model changes right after the first call, whose work may still be queued. Each call must
    // therefore apply to the model that was selected when it was made.
    fake.setString(0x20200, "Vessa B");
    EXPECT_EQ(core::SetNWPushScanSettings(0, 0, false, true, false), 1);
    // Has to come before the resets and checks: queued work still uses the agent program and the
    // port, and the results are complete only afterwards.
    core::DrainAgentQueue();
    loginitem::setAgentProgram({});
    core::SetNetworkSelectionPort(nullptr);
    ASSERT_EQ(port->history.size(), 2u);
    const auto& last = *port->current.nwDevices;
    EXPECT_TRUE(port->current.nwAllPush);
    EXPECT_FALSE(last[0]->nwPull);  // the pull moved to Vessa B
    // Vessa A keeps the push from the first call; the second call takes only its pull away.
    EXPECT_TRUE(last[0]->nwPush);
    EXPECT_TRUE(last[1]->nwPull);
    EXPECT_FALSE(last[1]->nwPush);
    // Each switch waited its 10 s for an agent that never came.
    EXPECT_GE(clock->sleeps().size(), 100u);
}

}  // namespace
