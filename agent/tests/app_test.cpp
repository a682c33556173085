// The agent application: the network-selection event in process, and the
// program's shutdown and login-item switching as real processes.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>

#include "agent/agent_app.h"
#include "bonjour/sim_directory.h"
#include "foundation/atomic_file.h"
#include "foundation/paths.h"
#include "loginitem/loginitem.h"
#include "lorrow/nw_records.h"
#include "orbtest/paths.h"
#include "simnetscanner/sim_net_scanner.h"
#include "support.h"

using namespace agenttest;
namespace ae = appleevents;
namespace fs = std::filesystem;

extern char** environ;

namespace {

// The application in this process, with a manual clock, a simulated Bonjour directory and stub
// pollers, so only the names given to the factory are recorded. The application is declared last
// and so destroyed first, while the list and mutex its factory uses still exist.
struct InProcess {
    std::shared_ptr<dispatch::ManualClock> clock = std::make_shared<dispatch::ManualClock>();
    dispatch::ScopedClock scoped{clock};
    std::mutex m;
    std::vector<std::string> made;
    std::unique_ptr<agent::KELVAGENT_AppDelegate> app;
    InProcess() {
        agent::AgentOptions o;
        o.version = "1.0";
        o.bonjourBackend = std::make_shared<bonjour::SimDirectory>();
        o.factory = [this](const agent::PollerCandidate& c) {
            // The factory may be called from another thread than the test's, so the list is locked
            // here and in madeCount.
            std::lock_guard<std::mutex> lock(m);
            made.push_back(c.bonjourName);
            return std::make_shared<StubPoller>(c.kind);
        };
        app = std::make_unique<agent::KELVAGENT_AppDelegate>(std::move(o));
        app->applicationDidFinishLaunching();
    }
    std::size_t madeCount() {
        std::lock_guard<std::mutex> lock(m);
        return made.size();
    }
};

// A selection of one USB device, marked by interface 0 with a location and a UUID; the UUID is
// made from the name, so different names give different devices.
Kelvo_ICANWSelect usbSelection(const std::string& name) {
    auto d = std::make_shared<Kelvo_ICADevice>();
    d->modelName = d->bonjourName = name;
    d->nwConnect = d->nwPush = true;
    d->nwPull = false;
    d->interface = 0;
    d->usbLocationID = 0x14200000;
    d->uuid = "uuid-" + name;
    Kelvo_ICANWSelect s;
    s.nwAllPush = true;
    s.nwDevices.emplace();
    s.nwDevices->push_back(d);
    return s;
}

// Without a value the event carries no property data at all, which is one of the cases tested
// below.
ae::AppleEvent openEvent(std::optional<ae::Descriptor> prdt) {
    ae::AppleEvent e;
    e.eventClass = ae::kCoreEventClass;
    e.eventID = ae::kAEOpenApplication;
    e.target = ae::Descriptor::bundleID(agent::kAgentBundleId);
    if (prdt) e.setParamDescriptor(*prdt, ae::keyAEPropData);
    return e;
}

// A file that cannot be opened gives an empty text, so callers may ask for a log that does not
// exist yet.
std::string readText(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

// One application gets a good selection, two unusable events and one whose write fails. The
// handler answers 0 each time, so the stored file and the number of pollers made tell the cases
// apart. The good event comes first and gives the content and the count of 1 that the others must
// leave alone.
TEST(AgentApp, ASelectionEventIsStoredAndRefreshesUnlessItCannotBeWritten) {
    InProcess a;
    const fs::path file = a.app->selectionFile();
    EXPECT_EQ(file, foundation::Paths::container("com.vessa.orbellina.Brisklet") / "Brisklet.plist");

    const auto select = usbSelection("USB one");
    EXPECT_EQ(a.app->handleAppleEvent(openEvent(select.appleEventDescriptorRepresentation())), 0);
    const auto stored = foundation::plist::readFile(file);
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, select.dictionaryRepresentation());
    // Exactly read, write and search for the owner, and nothing for group or others.
    EXPECT_EQ(fs::status(file.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
    // The refresh need not be finished when the handler returns, so the count is waited for.
    ASSERT_TRUE(eventually([&] { return a.madeCount() == 1; }));
    const std::string before = readText(file);

    // Not a list, or no 'prdt': nothing written, nothing refreshed.
    EXPECT_EQ(a.app->handleAppleEvent(openEvent(ae::Descriptor::utf8("x"))), 0);
    EXPECT_EQ(a.app->handleAppleEvent(openEvent(std::nullopt)), 0);
    EXPECT_EQ(readText(file), before);

    // A write that fails keeps the old file and starts no refresh.
    foundation::setAtomicFileFaultHook([](foundation::AtomicFileStep step, const fs::path&) {
        // Only the rename reports a full disk; the other steps go through. The failure thus comes
        // when the new content is written but has not yet replaced the old file.
        return step == foundation::AtomicFileStep::Rename ? ENOSPC : 0;
    });
    EXPECT_EQ(a.app->handleAppleEvent(openEvent(usbSelection("USB two").appleEventDescriptorRepresentation())), 0);
    // The hook applies to later atomic writes too, so it is removed before anything else runs.
    foundation::setAtomicFileFaultHook({});
    EXPECT_EQ(readText(file), before);
    dispatch::SerialQueue::create("flush")->sync([] {});
    // Still the one poller of the first event: neither the unusable events nor the failed write
    // made another.
    EXPECT_EQ(a.madeCount(), 1u);
    a.app->applicationWillTerminate();
}

namespace {

// A brisklet process with a silent network scanner and a USB scanner that
// never sends a packet, both selected.
struct AgentProcess {
    std::unique_ptr<simnet::SimNetScanner> scanner;
    // TMPDIR must be set, as a path cannot be made from a null pointer. This member comes before
    // the log path, which is built from it.
    fs::path work = fs::path(std::getenv("TMPDIR"));
    fs::path log = work / "agent.log";
    // 0 until start has run; the destructor then sends no signal.
    pid_t pid = 0;

    // Prepares everything the program reads when it starts: the simulated devices, the selection
    // and the environment. The variables are set in this process and reach the child because start
    // passes environ on.
    AgentProcess() {
        simnet::Scenario s;
        s.silent = true;
        scanner = simnet::SimNetScanner::start(s);
        scanner->usePorts();
        // The simulator configuration: the network scanner's service and the USB scanner.
        std::ofstream(work / "sim.plist") << R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>devices</key><array>
<dict><key>bonjour</key><dict><key>services</key><array><dict>
  <key>name</key><string>Vessa ZA540 lab</string><key>type</key><string>_uscan._tcp.</string>
  <key>port</key><integer>80</integer><key>addresses</key><array><string>127.0.0.1</string></array>
</dict></array></dict></dict>
<dict><key>usb</key><dict><key>interfaces</key><array><dict>
  <key>idVendor</key><integer>65520</integer><key>idProduct</key><integer>528</integer>
  <key>deviceId</key><string>MFG:Vessa;MDL:ZA210;UID:5a3b0210;</string>
  <key>endpoints</key><array>
    <dict><key>address</key><integer>129</integer><key>type</key><string>bulk</string></dict>
    <dict><key>address</key><integer>2</integer><key>type</key><string>bulk</string></dict>
    <dict><key>address</key><integer>131</integer><key>type</key><string>interrupt</string></dict>
  </array>
</dict></array></dict></dict>
</array></dict></plist>
)";
        // Selects the USB device configured above. Its endpoint addresses 129 and 131 have the top
        // bit set and so are inputs, while 2 is an output; this makes the set of bulk-in, bulk-out
        // and interrupt-in that the USB poller requires.
        Entry usbEntry{"Vessa ZA210 desk"};
        usbEntry.interface = 0;
        usbEntry.usbLocationID = 0x14200000;
        // In capitals here but in small letters in the device ID, so the scanner is found only if
        // the comparison ignores case.
        usbEntry.uuid = "5A3B0210";
        writeSelection(foundation::Paths::container("com.vessa.orbellina.Brisklet") / "Brisklet.plist",
                       {{"Vessa ZA540 lab"}, usbEntry});
        ::setenv("ORBELLINA_SIMSCANNER", (work / "sim.plist").c_str(), 1);
        ::setenv("ORBELLINA_BONJOUR", "sim", 1);
        ::setenv("ORBELLINA_USB", "sim", 1);
        ::setenv("ORBELLINA_AGENT_LOG", log.c_str(), 1);
    }
    void start() {
        char* argv[] = {const_cast<char*>(ORB_BRISKLET), nullptr};
        // A failed assertion in a helper only leaves this method, and the test itself goes on.
        ASSERT_EQ(::posix_spawn(&pid, ORB_BRISKLET, nullptr, nullptr, argv, environ), 0);
    }
    // Does not block: while the process runs, waitpid returns 0. The call that returns true also
    // collects the process, so its status must be kept; a later call does not report it again.
    bool exited(int* status) { return ::waitpid(pid, status, WNOHANG) == pid; }
    ~AgentProcess() {
        int status = 0;
        if (pid > 0 && !exited(&status)) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        }
    }
    // Both pollers are inside their waits: the scanner got a Register, the USB
    // scanner a read.
    bool busy() {
        const std::string text = readText(log);
        // The USB poller writes this line once usb_find has succeeded, just before its first read.
        return !scanner->log().empty() && text.find("USB poller Vessa ZA210 desk: watching") != std::string::npos;
    }
};

}  // namespace

// The parameter chooses how the end is asked for: "quit" sends the Quit event, any other value
// sends SIGTERM.
class AgentShutdown : public ::testing::TestWithParam<const char*> {};

// Asks the program to end while the network scanner leaves its request unanswered and the USB
// poller is watching. It must still exit normally within five seconds, remove its socket and log
// the USB poller's stop before its own.
TEST_P(AgentShutdown, EndsWithinFiveSecondsWithTheSocketGoneLast) {
    AgentProcess agentProcess;
    agentProcess.start();
    // Starting up has a limit of its own, so a slow start does not count against the five seconds
    // measured from here on.
    ASSERT_TRUE(eventually([&] { return agentProcess.busy(); }, std::chrono::seconds(15)))
        << readText(agentProcess.log);
    const auto asked = std::chrono::steady_clock::now();
    if (std::string(GetParam()) == "quit") {
        ae::AppleEvent quit;
        quit.eventClass = ae::kCoreEventClass;
        quit.eventID = ae::kAEQuitApplication;
        int reply = -1;
        ASSERT_TRUE(ae::send(agent::kAgentBundleId, quit, &reply));
        EXPECT_EQ(reply, 0);
    } else {
        ::kill(agentProcess.pid, SIGTERM);
    }
    int status = -1;
    ASSERT_TRUE(eventually([&] { return agentProcess.exited(&status); }, std::chrono::seconds(5)))
        << readText(agentProcess.log);
    // The time runs from before the request, so it includes sending the Quit event and waiting for
    // its reply.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(5));
    // A process killed by the signal would fail WIFEXITED, so this shows that SIGTERM was handled
    // and led to an orderly exit.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_FALSE(fs::exists(ae::socketPath(agent::kAgentBundleId)));
    const std::string text = readText(agentProcess.log);
    const auto usbStop = text.find("USB poller Vessa ZA210 desk stopped");
    // The line break ties the match to a line that begins with "stopped"; the poller's own line
    // only ends with that word.
    const auto end = text.find("\nstopped");
    EXPECT_NE(usbStop, std::string::npos) << text;
    // Needed beside the comparison below: npos is the largest value, so a missing final line would
    // pass as coming last.
    EXPECT_NE(end, std::string::npos) << text;
    EXPECT_LT(usbStop, end) << text;
}

INSTANTIATE_TEST_SUITE_P(QuitEventAndSignal, AgentShutdown, ::testing::Values("quit", "sigterm"));

// The login item starts the first agent and start a second one, which must exit by itself with
// status 0 and leave the first running. Disabling the login item must then end the first.
TEST(AgentProgram, ASecondAgentExitsAndDisablingTheLoginItemEndsTheFirst) {
    // Created before the login item is enabled, so that the selection and the environment are in
    // place before any agent starts.
    AgentProcess agentProcess;
    loginitem::setAgentProgram(ORB_BRISKLET);
    ASSERT_TRUE(loginitem::SMLoginItemSetEnabled(agent::kAgentBundleId, true));
    ASSERT_TRUE(eventually([] { return loginitem::isRunning(agent::kAgentBundleId); }));
    ae::Peer first;
    ASSERT_TRUE(ae::isRunning(agent::kAgentBundleId, &first));

    agentProcess.start();
    int status = -1;
    ASSERT_TRUE(eventually([&] { return agentProcess.exited(&status); }));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ae::Peer still;
    ASSERT_TRUE(ae::isRunning(agent::kAgentBundleId, &still));
    // The same process number shows that the first agent kept running and was not replaced.
    EXPECT_EQ(still.pid, first.pid);

    ASSERT_TRUE(loginitem::SMLoginItemSetEnabled(agent::kAgentBundleId, false));
    // The device layer waits 10 s for it.
    EXPECT_TRUE(eventually([] { return !loginitem::isRunning(agent::kAgentBundleId); }, std::chrono::seconds(10)));
    // Takes back the program path set at the start of the test, so it does not carry over to
    // others in this process.
    loginitem::setAgentProgram({});
}
