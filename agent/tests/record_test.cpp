// The record's texts, the registration name, and the launch of the stand-in
// application: delivered to a running one, else started with the event.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <set>
#include <sstream>

#include "agent/button_event.h"
#include "agent/poller.h"
#include "appleevents/transport.h"
#include "foundation/paths.h"
#include "foundation/plist.h"
#include "orbtest/paths.h"
#include "support.h"

using namespace agenttest;
namespace fs = std::filesystem;

namespace {

// Writes the nested dictionary AppInfo, Orbelle, AppPath to the settings file that
// applicationProgram reads. The function must return void, because ASSERT_TRUE leaves it with a
// plain return; the calling test goes on after such a failure.
void writeAppPath(const std::string& path) {
    foundation::Value orbelle{foundation::Value::Dictionary{}};
    orbelle.set("AppPath", path);
    foundation::Value info{foundation::Value::Dictionary{}};
    info.set("Orbelle", orbelle);
    foundation::Value root{foundation::Value::Dictionary{}};
    root.set("AppInfo", info);
    const fs::path file = foundation::Paths::installerVessaFolder() / "Orbellina" / "KelvUtilitySetting.plist";
    fs::create_directories(file.parent_path());
    ASSERT_TRUE(foundation::plist::writeFile(file, root));
}

KELVAGENT_ButtonInfo record(std::uint8_t byte19) {
    std::vector<std::uint8_t> data(32, 0);
    data[19] = byte19;
    return KELVAGENT_ButtonInfo::initWithAppName("Vessa Orbelle", "Network", "ZA540", data, "VessaKw_PushScan", "1.0",
                                                 "Vessa ZA540 lab", "20250102030405");
}

std::vector<std::string> logLines(const fs::path& log) {
    std::ifstream in(log);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Empty fields between tabs are kept, so positions stay fixed; an empty one after the last tab is
// not returned.
std::vector<std::string> fields(const std::string& line) {
    std::vector<std::string> out;
    std::stringstream s(line);
    for (std::string f; std::getline(s, f, '\t');) out.push_back(f);
    return out;
}

// Ends every stand-in this test started.
struct StubGuard {
    // Runs even when an ASSERT leaves the test early. It asks up to three times, waits up to two
    // seconds after each request for the application to go, and stops asking once send reports
    // failure.
    ~StubGuard() {
        appleevents::AppleEvent quit;
        quit.eventClass = appleevents::kCoreEventClass;
        quit.eventID = appleevents::kAEQuitApplication;
        for (int i = 0; i < 3 && appleevents::send(kButtonEventTargetBundleId, quit); ++i) {
            eventually([] { return !appleevents::isRunning(kButtonEventTargetBundleId); }, std::chrono::seconds(2));
        }
    }
};

}  // namespace

TEST(ButtonRecord, TextsOfTheRecord) {
    // Everything up to and including "Vessa " is dropped, wherever it stands. A name without it,
    // or "Vessa" with nothing after it, is kept whole.
    const struct {
        const char* model;
        const char* device;
    } names[] = {{"Vessa X-123", "X-123"}, {"Other 1", "Other 1"}, {"The Vessa ZA540", "ZA540"}, {"Vessa", "Vessa"}};
    for (const auto& n : names) EXPECT_EQ(agent::deviceNameFromModel(n.model), n.device) << n.model;

    // TZ is UTC in tests: the local time is the UTC time.
    const auto t = std::chrono::sys_days{std::chrono::year{2025} / 1 / 2} + std::chrono::hours(3) +
                   std::chrono::minutes(4) + std::chrono::seconds(5);
    EXPECT_EQ(agent::eventTimeString(t), "20250102030405");

    // Covers double quotes, backslash escapes without quotes, single quotes that keep double ones
    // inside, a last line without a newline, and a missing key, which gives an empty text.
    const struct {
        const char* text;
        const char* pretty;
    } infos[] = {{"PRETTY_HOSTNAME=\"Lab PC\"\nCHASSIS=desktop\n", "Lab PC"},
                 {"CHASSIS=desktop\nPRETTY_HOSTNAME=Mia\\'s\\ desk", "Mia's desk"},
                 {"PRETTY_HOSTNAME='a \"b\"'", "a \"b\""},
                 {"CHASSIS=laptop\n", ""}};
    for (const auto& i : infos) EXPECT_EQ(agent::prettyHostName(i.text), i.pretty) << i.text;
}

TEST(ButtonRecord, RegistrationNameIsCutAtThirtyTwoUnitsAndAllowsNoComputerName) {
    // "u", two blanks, 28 letters, then a pair that would straddle unit 32.
    std::string computer = std::string(28, 'x') + "\xF0\x9F\x98\x80";
    agent::PollerEnvironment env;
    env.userName = [] { return std::optional<std::string>("u"); };
    // Captured by reference, so clearing the variable further down changes what the next renewal
    // sees.
    env.computerName = [&] { return computer; };
    auto p = std::make_shared<agent::File_Polling>(env);
    int kind = -1;
    ASSERT_TRUE(p->renewComptureName(&kind));
    // The kinds seen here: 2 for a new name with a computer part, 0 when nothing changed since the
    // last call, 1 for a new name without a computer part.
    EXPECT_EQ(kind, 2);
    auto name = p->registrationName();
    // Each unit takes two bytes, high byte first, so an ASCII character sits at an odd index. "u",
    // two blanks and 28 letters fill 31 units, bytes 0 to 61. The pair would need units 32 and 33,
    // so it is left out whole.
    EXPECT_EQ(name[1], 'u');
    EXPECT_EQ(name[3], ' ');
    EXPECT_EQ(name[61], 'x');           // unit 31
    EXPECT_EQ(name[62] | name[63], 0);  // no half of the pair
    ASSERT_TRUE(p->renewComptureName(&kind));
    EXPECT_EQ(kind, 0);

    computer.clear();
    ASSERT_TRUE(p->renewComptureName(&kind));
    EXPECT_EQ(kind, 1);
    name = p->registrationName();
    EXPECT_EQ(name[1], 'u');
    // Both blanks stay even with no computer name after them; from byte 6 on the field is zero.
    EXPECT_EQ(name[5], ' ');
    for (std::size_t i = 6; i < name.size(); ++i) EXPECT_EQ(name[i], 0) << i;

    agent::PollerEnvironment noUser;
    noUser.userName = [] { return std::optional<std::string>(); };
    // Without a user name there is nothing to register, and the renewal reports failure.
    EXPECT_FALSE(std::make_shared<agent::File_Polling>(noUser)->renewComptureName(&kind));
}

TEST(ButtonRecord, AnAppPathNamingNoProgramLaunchesNothing) {
    writeAppPath("/nonexistent/orbellina");
    EXPECT_EQ(agent::applicationProgram(), fs::path("/nonexistent/orbellina"));
    agent::ApplicationLauncher launcher;
    EXPECT_EQ(launcher.launch(record(1)), appleevents::LaunchOutcome::Failed);
    const fs::path folder = foundation::Paths::runtimeFolder();
    // Apart from sockets the runtime folder must be empty: a failed launch leaves no file behind.
    for (const auto& e : fs::directory_iterator(folder)) EXPECT_EQ(e.path().extension(), ".sock") << e.path();
}

TEST(ButtonRecord, TheStandInIsStartedOnceAndTakesTheNextEventsWhileItRuns) {
    // Declared first and so destroyed last, after the launcher.
    StubGuard guard;
    writeAppPath(ORB_APPSTUB);
    const fs::path log = fs::path(std::getenv("TMPDIR")) / "appstub.log";
    ::setenv("ORBELLINA_APPSTUB_LOG", log.c_str(), 1);
    ::setenv("ORBELLINA_APPSTUB_EXIT_AFTER", "30", 1);
    agent::ApplicationLauncher launcher;
    // Two quick events: both reach one process (a second start forwards and exits).
    const auto first = launcher.launch(record(1));
    // May find the first process already listening or still starting, so either success is
    // accepted and only a failure is ruled out.
    const auto second = launcher.launch(record(2));
    EXPECT_EQ(first, appleevents::LaunchOutcome::Spawned);
    EXPECT_NE(second, appleevents::LaunchOutcome::Failed);
    // Reads the log anew on each call and keeps only the lines that record an event, so other
    // lines do not disturb the counts.
    auto events = [&] {
        std::vector<std::vector<std::string>> out;
        for (const auto& l : logLines(log)) {
            auto f = fields(l);
            if (f[0] == "launch" || f[0] == "delivered") out.push_back(f);
        }
        return out;
    };
    ASSERT_TRUE(eventually([&] { return events().size() == 2; })) << logLines(log).size();
    // The third launch must be a plain delivery, which is certain only once the application is
    // seen running.
    ASSERT_TRUE(eventually([&] { return appleevents::isRunning(kButtonEventTargetBundleId); }));
    // A third while it runs is delivered.
    EXPECT_EQ(launcher.launch(record(3)), appleevents::LaunchOutcome::Delivered);
    ASSERT_TRUE(eventually([&] { return events().size() == 3; }));
    std::set<std::string> pids;
    std::set<std::string> byte19;
    for (const auto& f : events()) {
        ASSERT_EQ(f.size(), 10u);
        pids.insert(f[1]);
        EXPECT_EQ(f[2], "Vessa Orbelle");
        EXPECT_EQ(f[5].size(), 64u);
        // The 32 data bytes are logged as 64 hex digits, so byte 19 is the two digits at position
        // 38.
        byte19.insert(f[5].substr(38, 2));
    }
    // A single process ID over all three lines shows that one process took every event.
    EXPECT_EQ(pids.size(), 1u);
    // Compared as a set: all three marks must arrive, in whatever order.
    EXPECT_EQ(byte19, (std::set<std::string>{"01", "02", "03"}));
    EXPECT_EQ(events()[0][0], "launch");
}
