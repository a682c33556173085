// The network selection saved by the facade and handed to the running agent
// (the stand-in agent program, a real process reached over its socket).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "appleevents/transport.h"
#include "dispatch/runloop.h"
#include "foundation/atomic_file.h"
#include "foundation/file_watch.h"
#include "foundation/paths.h"
#include "foundation/plist.h"
#include "foundation/process.h"
#include "loginitem/loginitem.h"
#include "lorrow/ica_scanner.h"
#include "lorrow/ica_ui_host.h"
#include "lorrow/ica_utility.h"
#include "orbtest/sandbox.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Checks that YsqICA_SetNWDevices first saves the network selection as a property list and only
// then hands it to the agent process. The cases are no agent running, a running agent, and a save
// made to fail while the agent runs. startAgent and stopAgent bracket the cases that need the
// process. The cases share the saved list, the agent's own copy and the count of sent events, so
// leftovers are removed or counted from a starting value where they would matter.
constexpr const char* kAgent = foundation::kAgentBundleId;

// Devices made here differ only in name and push flag, and nwPushLatest stays unset, so a push
// date found later was put there by the save.
std::shared_ptr<Kelvo_ICADevice> scanner(const char* name, bool push) {
    auto d = std::make_shared<Kelvo_ICADevice>();
    d->modelName = d->bonjourName = name;
    d->nwConnect = true;
    d->nwPull = true;
    d->nwPush = push;
    d->interface = 2;
    d->uuid = "5A3B7E1005404C6A9F00000000000540";
    return d;
}

// Starts the stand-in agent as the login item would and waits (bounded) for its socket.
bool startAgent() {
    // The program has to be set before the login item is enabled, because enabling is what starts
    // it.
    loginitem::setAgentProgram(orbtest::programFolder() / "agentstub");
    ::setenv("ORBELLINA_AGENTSTUB_WATCH_PID", std::to_string(::getpid()).c_str(), 1);
    if (!loginitem::SMLoginItemSetEnabled(kAgent, true)) return false;
    foundation::FileAppearanceWait wait(appleevents::socketPath(kAgent));
    // The result of this wait is dropped: the isRunning check below decides, with ten seconds of
    // its own.
    wait.wait(dispatch::now() + 10s, 100ms);
    return dispatch::waitFor([] { return loginitem::isRunning(kAgent); }, 10s, 10ms);
}

void stopAgent() {
    loginitem::SMLoginItemSetEnabled(kAgent, false);
    dispatch::waitFor([] { return !loginitem::isRunning(kAgent); }, 10s, 10ms);
    // Reset only after the wait for the process to end, so the next start has to choose its
    // program again.
    loginitem::setAgentProgram({});
}

}  // namespace

TEST(NetworkHandOver, WithoutAgentTheListIsWrittenAndTheSendFails) {
    Kelvo_ICANWSelect select;
    select.nwDevices = std::vector<std::shared_ptr<Kelvo_ICADevice>>{scanner("Vessa ZA540 lab", true)};
    foundation::Error error;
    EXPECT_FALSE(Kelvo_ICAScanner::YsqICA_SetNWDevices(&select, &error));
    EXPECT_EQ(error.code, 0xFCA08);
    // Read back from disk, not from select, to show that the save happened although the call
    // returned false.
    const auto saved = Kelvo_ICANWSelect::initWithContentsOfURL(Kelvo_ICAUtility::nwSelectorPlistURL());
    ASSERT_TRUE(saved && saved->nwDevices);
    ASSERT_EQ(saved->nwDevices->size(), 1u);
    // A first save stamps the push date, so that the device can travel whole.
    EXPECT_TRUE((*saved->nwDevices)[0]->nwPushLatest);
    EXPECT_EQ(Kelvo_ICAAppleEvent::sentCount(), 0);
}

TEST(NetworkHandOver, TheRunningAgentRecordsTheSelectionAsSaved) {
    // Without an earlier list on disk, this counts as a first save.
    fs::remove(Kelvo_ICAUtility::nwSelectorPlistURL());
    ASSERT_TRUE(startAgent());
    Kelvo_ICANWSelect select;
    select.nwAllPush = true;
    select.nwDevices = std::vector<std::shared_ptr<Kelvo_ICADevice>>{
        scanner("Vessa ZA540 lab", true), scanner("Vessa ZA540 desk", false), scanner("Vessa ZA210 USB", true)};
    foundation::Error error;
    EXPECT_TRUE(Kelvo_ICAScanner::YsqICA_SetNWDevices(&select, &error)) << error.code;
    EXPECT_FALSE(error.isSet());
    // The copy is read with no wait, so the call may return true only once the agent has written
    // it.
    const fs::path agentCopy = foundation::Paths::container(kAgent) / "Brisklet.plist";
    const auto mine = foundation::plist::readFile(Kelvo_ICAUtility::nwSelectorPlistURL());
    const auto theirs = foundation::plist::readFile(agentCopy);
    ASSERT_TRUE(mine && theirs);
    EXPECT_EQ(*theirs, *mine);
    EXPECT_EQ(theirs->find("nwDevices")->asArray()->size(), 3u);
    EXPECT_EQ(Kelvo_ICAAppleEvent::sentCount(), 1);
    // Index 1 is the desk scanner, the one made with push off, so it must carry no push date.
    EXPECT_FALSE((*theirs->find("nwDevices")->asArray())[1].find("nwPushLatest"));
    stopAgent();
}

TEST(NetworkHandOver, ASelectionThatCannotBeSavedIsNotSentEvenToARunningAgent) {
    ASSERT_TRUE(startAgent());
    const fs::path agentCopy = foundation::Paths::container(kAgent) / "Brisklet.plist";
    // A copy left by an earlier run would make the last existence check fail for the wrong reason.
    fs::remove(agentCopy);
    const fs::path list = Kelvo_ICAUtility::nwSelectorPlistURL();
    // Only the final rename onto the saved list fails, with ENOSPC; other steps and other files
    // get 0 and go on. The hook refers to the local list, so it must be cleared before this test
    // returns.
    foundation::setAtomicFileFaultHook([&](foundation::AtomicFileStep step, const fs::path& target) {
        return step == foundation::AtomicFileStep::Rename && target == list ? ENOSPC : 0;
    });
    Kelvo_ICANWSelect select;
    select.nwDevices = std::vector<std::shared_ptr<Kelvo_ICADevice>>{scanner("Vessa ZA540 lab", true)};
    const int sentBefore = Kelvo_ICAAppleEvent::sentCount();
    foundation::Error error;
    EXPECT_FALSE(Kelvo_ICAScanner::YsqICA_SetNWDevices(&select, &error));
    foundation::setAtomicFileFaultHook(nullptr);
    // A failed send gives this same code, so the unchanged count and the absent agent copy are
    // what show that nothing was sent.
    EXPECT_EQ(error.code, 0xFCA08);
    EXPECT_EQ(Kelvo_ICAAppleEvent::sentCount(), sentBefore);
    EXPECT_FALSE(fs::exists(agentCopy));
    stopAgent();
}
