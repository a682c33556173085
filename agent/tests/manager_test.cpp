// The poller manager against a scripted directory and stand-in pollers.
#include "agent/manager.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <set>

#include "foundation/paths.h"
#include "support.h"

using namespace agenttest;
using agent::KELVAGENT_Polling;
using agent::PollerKind;
namespace fs = std::filesystem;

namespace {

// Holds a manager together with everything its factory touches. The manager is declared last and
// so destroyed first, while the list, the mutex and the hook it uses through the factory still
// exist. The event folder's path is derived from the selection's, so their order matters too.
struct ManagerFixture {
    fs::path selection = foundation::Paths::container("com.vessa.orbellina.Brisklet") / "Brisklet.plist";
    fs::path events = selection.parent_path() / "PushEventData";
    std::shared_ptr<FakeDirectory> directory = std::make_shared<FakeDirectory>();
    std::mutex m;
    // One entry for each factory call, never taken out when a poller stops. Its size therefore
    // tells whether a refresh made a new poller or kept the old one.
    std::vector<std::pair<PollerKind, std::string>> made;
    // Handed to each stub when it is made, so a test sets it before the refresh that creates the
    // poller.
    std::function<void()> onStop;
    std::set<std::string> endByThemselves;  // their pollers end at once, as after "stop watching"
    std::unique_ptr<KELVAGENT_Polling> manager;

    ManagerFixture() {
        KELVAGENT_Polling::Config c;
        c.selectionFile = selection;
        c.eventFolder = events;
        c.bundleVersion = "9.9";
        c.directory = directory;
        // Captures the fixture by address, so the fixture must stay where it is for as long as the
        // manager may call this.
        c.factory = [this](const agent::PollerCandidate& cand) {
            std::lock_guard<std::mutex> lock(m);
            made.emplace_back(cand.kind, cand.bonjourName);
            // The name is looked up when the poller is made. Clearing the set later changes only
            // pollers created from then on.
            return std::make_shared<StubPoller>(cand.kind, onStop, endByThemselves.count(cand.bonjourName) > 0);
        };
        manager = std::make_unique<KELVAGENT_Polling>(std::move(c));
    }
    // Sorted, so the tests compare which pollers exist and not the order the manager keeps them
    // in.
    static std::vector<std::string> names(const std::vector<std::shared_ptr<agent::KELVAGENT_Network_Polling>>& list) {
        std::vector<std::string> out;
        for (const auto& p : list) out.push_back(p->getBonjourName());
        std::sort(out.begin(), out.end());
        return out;
    }
    std::vector<std::string> running() const { return names(manager->pollers()); }
    std::vector<std::string> eventFiles() const { return names(manager->eventFilePollers()); }
};

using Names = std::vector<std::string>;

}  // namespace

TEST(PollerManager, LaterEntriesWinTheThreeSlotsAndAnEntryWithoutPullEndsTheWalk) {
    ManagerFixture f;
    // All five resolve, so an absent poller below is due to the selection and not to a missing
    // address.
    for (const char* n : {"A", "B", "C", "D", "E"}) f.directory->set(n, "192.0.2.1");
    writeSelection(f.selection, {{"A"}, {"B"}, {"C"}, {"D"}});
    EXPECT_TRUE(f.manager->refreshPollingThread());
    // Four entries compete for three slots, and the first one, A, loses.
    EXPECT_EQ(f.running(), (Names{"B", "C", "D"}));
    for (const auto& p : f.manager->pollers()) {
        // Status 1 is a running poller and 2 an ended one. The poller's own thread sets it, so the
        // test waits instead of checking once.
        EXPECT_TRUE(eventually([&] { return p->threadStatus() == 1; })) << p->getBonjourName();
    }

    // "C" lacks "nwPull": the walk ends there; "E" after it is never looked at.
    Entry noPull{"C"};
    noPull.hasPull = false;
    // C was running and is still listed, yet it is stopped: the walk collects A and B and then
    // ends. E has an address, so only the end of the walk keeps it out.
    writeSelection(f.selection, {{"A"}, {"B"}, noPull, {"E"}});
    f.manager->refreshPollingThread();
    EXPECT_EQ(f.running(), (Names{"A", "B"}));
}

TEST(PollerManager, NoSelectionStopsEveryPollerAtTheNextRefresh) {
    const struct {
        const char* what;
        std::function<void(const fs::path&)> change;
    } cases[] = {
        {"nwAllPush false", [](const fs::path& p) { writeSelection(p, {{"A"}}, false); }},
        {"unreadable file",
         [](const fs::path& p) {
             std::FILE* f = std::fopen(p.c_str(), "w");
             std::fputs("<plist><dict>", f);
             std::fclose(f);
         }},
        {"missing file", [](const fs::path& p) { fs::remove(p); }},
    };
    for (const auto& c : cases) {
        // Each case gets a new manager and a rewritten selection, because the case before it left
        // the file switched off, broken or gone.
        ManagerFixture f;
        f.directory->set("A", "192.0.2.1");
        writeSelection(f.selection, {{"A"}});
        f.manager->refreshPollingThread();
        ASSERT_EQ(f.running(), Names{"A"});
        // Holds its own reference, so the status can still be read after the manager has dropped
        // the poller.
        const auto poller = f.manager->pollers()[0];
        c.change(f.selection);
        EXPECT_FALSE(f.manager->refreshPollingThread()) << c.what;
        EXPECT_TRUE(f.running().empty()) << c.what;
        // Checked without waiting: by the time refresh returns, the poller it stopped has ended.
        EXPECT_EQ(poller->threadStatus(), 2) << c.what;
    }
}

TEST(PollerManager, AddressesDecideWhoIsPolledAndKindsFollowTheEntry) {
    ManagerFixture f;
    Entry usb{"USB scanner"};
    // Interface 0 together with a location ID makes this a USB entry; the others keep the default
    // and become network scanners.
    usb.interface = 0;
    usb.usbLocationID = 0x14200000;
    writeSelection(f.selection, {{"Far"}, {"Local"}, usb});
    f.manager->refreshPollingThread();
    // The USB entry needs no address; the others wait for one.
    EXPECT_EQ(f.running(), Names{"USB scanner"});

    f.directory->set("Local", "127.0.0.1");
    // Far gets an IPv6 address only, which is enough for it to be polled.
    f.directory->set("Far", std::nullopt, "fe80::1%2");
    f.manager->refreshPollingThread();
    EXPECT_EQ(f.running(), (Names{"Far", "Local", "USB scanner"}));
    for (const auto& [kind, name] : f.made) {
        EXPECT_EQ(kind, name == "USB scanner" ? PollerKind::USB : PollerKind::Tarn) << name;
    }
    for (const auto& p : f.manager->pollers())
        EXPECT_EQ(p->getBonjourName() == "USB scanner", p->kind() == PollerKind::USB);

    // Gone from the directory: stopped at the next refresh.
    f.directory->remove("Local");
    f.manager->refreshPollingThread();
    // Local is still in the selection; losing its address is what stops it.
    EXPECT_EQ(f.running(), (Names{"Far", "USB scanner"}));

    // A poller's address request is answered from the directory.
    agent::AddressRequest request;
    request.bonjourName = "Far";
    // The request is filled in place: flag reports whether the name was found, and an address the
    // directory does not have stays empty, as the IPv4 one does here.
    f.manager->rcvUpdateBonjourRequest(request);
    EXPECT_TRUE(request.flag);
    EXPECT_FALSE(request.ip);
    EXPECT_EQ(request.ipv6, "fe80::1%2");
    agent::AddressRequest unknown;
    // Removed from the directory above, so flag stays false although the selection still names it.
    unknown.bonjourName = "Local";
    f.manager->rcvUpdateBonjourRequest(unknown);
    EXPECT_FALSE(unknown.flag);
}

TEST(PollerManager, APollerThatEndedItselfIsNotRestartedWhileItsScannerStaysSelected) {
    ManagerFixture f;
    f.directory->set("A", "192.0.2.1");
    f.endByThemselves = {"A"};
    writeSelection(f.selection, {{"A"}});
    f.manager->refreshPollingThread();
    ASSERT_EQ(f.running(), Names{"A"});
    const auto ended = f.manager->pollers()[0];
    ASSERT_TRUE(eventually([&] { return ended->threadStatus() == 2; }));
    // It keeps its slot, ended, through later refreshes.
    f.manager->refreshPollingThread();
    f.manager->refreshPollingThread();
    // Still one factory call after three refreshes. The check below adds that the slot holds the
    // very same object.
    EXPECT_EQ(f.made.size(), 1u);
    EXPECT_EQ(f.manager->pollers()[0], ended);

    // Out of the selection and back: watched again.
    writeSelection(f.selection, {});
    // A refresh without the entry is what makes the manager forget the ended poller. Writing A
    // back without this step between would leave it ended.
    f.manager->refreshPollingThread();
    EXPECT_TRUE(f.running().empty());
    // Cleared before the refresh that makes the second poller, so that one stays running.
    f.endByThemselves.clear();
    writeSelection(f.selection, {{"A"}});
    f.manager->refreshPollingThread();
    EXPECT_EQ(f.made.size(), 2u);
    ASSERT_EQ(f.running(), Names{"A"});
    EXPECT_TRUE(eventually([&] { return f.manager->pollers()[0]->threadStatus() == 1; }));
}

TEST(PollerManager, TheEventFileFolderSwitchesEventFilePollersOnAndOff) {
    ManagerFixture f;
    f.directory->set("A", "192.0.2.1");
    Entry usb{"U"};
    usb.interface = 0;
    usb.usbLocationID = 7;
    // "Unresolved" has no address in the directory, so it must get neither a network poller nor an
    // event file poller.
    writeSelection(f.selection, {{"A"}, {"Unresolved"}, usb});
    f.manager->refreshPollingThread();
    EXPECT_TRUE(f.eventFiles().empty());

    fs::create_directories(f.events);
    f.manager->refreshPollingThread();
    EXPECT_EQ(f.eventFiles(), (Names{"A", "U"}));
    // The event file pollers run beside the ordinary ones and do not replace them.
    EXPECT_EQ(f.running(), (Names{"A", "U"}));

    fs::remove(f.events);
    f.manager->refreshPollingThread();
    EXPECT_TRUE(f.eventFiles().empty());

    // A link in its place, even to a real folder, switches nothing on.
    const fs::path elsewhere = f.selection.parent_path() / "elsewhere";
    fs::create_directories(elsewhere);
    // The link's target is a real folder, so a check that follows links would switch the pollers
    // on here.
    fs::create_directory_symlink(elsewhere, f.events);
    f.manager->refreshPollingThread();
    EXPECT_TRUE(f.eventFiles().empty());
}

TEST(PollerManager, ASelectionStoredDuringARefreshTakesEffectRightAfterIt) {
    ManagerFixture f;
    std::mutex gate;
    std::condition_variable cv;
    bool stopping = false, release = false;
    // Reports that the stop has begun, then blocks until the test sets release. That keeps the
    // refresh busy for as long as the test needs.
    f.onStop = [&] {
        std::unique_lock<std::mutex> lock(gate);
        stopping = true;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
    };
    f.directory->set("A", "192.0.2.1");
    f.directory->set("B", "192.0.2.2");
    writeSelection(f.selection, {{"A"}});
    f.manager->refreshPollingThread();
    ASSERT_EQ(f.running(), Names{"A"});

    // This refresh stops A, and A's thread holds the stop up.
    writeSelection(f.selection, {});
    // Runs on a thread of its own, since it cannot return before the hook is released.
    auto first = std::async(std::launch::async, [&] { return f.manager->refreshPollingThread(); });
    {
        std::unique_lock<std::mutex> lock(gate);
        // Without this wait the second call could come before the first refresh had begun its
        // stop, and the test would not cover the overlap.
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return stopping; }));
    }
    // The running refresh has already acted on the empty selection, so B can only come from
    // another pass over the file.
    writeSelection(f.selection, {{"B"}});
    // Asked during the refresh: it returns at once and is run after it.
    EXPECT_TRUE(f.manager->refreshPollingThread());
    {
        std::lock_guard<std::mutex> lock(gate);
        // Set under the mutex the hook waits with, so the wake-up cannot fall between its check
        // and its sleep.
        release = true;
    }
    cv.notify_all();
    first.get();
    // No further call and no waiting: the pass asked for in the meantime has finished when the
    // first call returns.
    EXPECT_EQ(f.running(), Names{"B"});
}

TEST(PollerManager, StopAllStopsEveryPollerTogetherAndLeavesAHungOneBehind) {
    ManagerFixture f;
    std::mutex gate;
    std::condition_variable cv;
    bool release = false;
    f.onStop = [&] {
        std::unique_lock<std::mutex> lock(gate);
        cv.wait(lock, [&] { return release; });
    };
    for (const char* n : {"A", "B"}) f.directory->set(n, "192.0.2.1");
    writeSelection(f.selection, {{"A"}, {"B"}});
    f.manager->refreshPollingThread();
    // Copies of the pointers, needed because stopAll empties the manager's list while both threads
    // are still blocked.
    const auto pollers = f.manager->pollers();
    ASSERT_EQ(pollers.size(), 2u);
    // Neither can end: both were asked at once, and both are left behind at the deadline.
    f.manager->stopAll(dispatch::now() + std::chrono::milliseconds(50));
    EXPECT_TRUE(f.running().empty());
    for (const auto& p : pollers) EXPECT_TRUE(p->stopRequested());
    // Nothing starts once stopped.
    f.manager->refreshPollingThread();
    // The selection still names A and B and both still resolve, so only the earlier stopAll keeps
    // them from starting.
    EXPECT_TRUE(f.running().empty());
    {
        std::lock_guard<std::mutex> lock(gate);
        release = true;
    }
    cv.notify_all();
    // The hook refers to this test's mutex, condition and flag, so both threads are released and
    // seen to end before those go out of scope.
    for (const auto& p : pollers) EXPECT_TRUE(eventually([&] { return p->threadStatus() == 2; }));
}
