// A refresh on the simulated scanners: the maker's scanners are probed and
// accepted, others are browsed only; a scanner is listed before its probe's
// test scan, whose findings follow.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>

#include "device_doubles/recording_app_delegate.h"
#include "dispatch/clock.h"
#include "dispatch/runloop.h"
#include "foundation/atomic_file.h"
#include "foundation/paths.h"
#include "foundation/process.h"
#include "imagecapture/device_thread.h"
#include "imagecapture/sim/device_set.h"
#include "imagecapture/sim/simulator.h"
#include "lorrow/ica_browse.h"
#include "lorrow/ica_capability.h"
#include "lorrow/ica_utility.h"
#include "support/device_harness.h"

using foundation::Value;

namespace {

std::vector<std::string> names(const std::vector<std::shared_ptr<imagecapture::ICDevice>>& devices) {
    std::vector<std::string> out;
    for (const auto& d : devices) out.push_back(d->name());
    std::sort(out.begin(), out.end());
    return out;
}

const Value* entry(const std::string& model) {
    static Value::Array list;
    list = Kelvo_ICAUtility::readConnectDevicePlist().value_or(Value::Array{});
    for (const auto& e : list) {
        if (*e.find("modelName")->asString() == model) return &e;
    }
    return nullptr;
}

}  // namespace

TEST(RefreshLists, TheMakersScannersAreProbedAndAcceptedOthersOnlyBrowsed) {
    ::setenv("ORBELLINA_BONJOUR", "sim", 1);
    ::setenv("ORBELLINA_SCANNER_BACKEND", "sim", 1);
    // A clock 100 times faster than real time: threads that the machine keeps
    // waiting see time pass as it does, instead of a test clock running ahead of them.
    auto clock = std::make_shared<dispatch::ScaledClock>(100.0);
    dispatch::ScopedClock scoped(clock);
    auto set = imagecapture::sim::builtInDeviceSet();
    auto excluded = set.devices.front();  // a maker's USB device that is no scanner
    excluded.info.name = "Vessa ZA299";
    excluded.info.usbProductID = 0xFF01;
    excluded.info.usbLocationID = 0x14300000;
    set.devices.push_back(excluded);
    imagecapture::sim::Simulator::shared().load(set);

    auto& b = Kelvo_ICABrowse::sharedInstance();
    b.startBrowse();
    // The refresh is asked for once the browser has the devices (the application's order).
    ASSERT_TRUE(dispatch::waitFor([&] { return b.browse_all().size() == 5; }, std::chrono::seconds(60)));
    b.RefreshList_Start();
    b.RefreshList_Wait();
    // Every device's decision has ended.
    EXPECT_TRUE(dispatch::waitFor([&] { return b.refreshStatus().foundCount() == 0; }, std::chrono::seconds(300)));
    EXPECT_EQ(names(b.scanners()), (std::vector<std::string>{"Vessa ZA120", "Vessa ZA210", "Vessa ZA540"}));
    EXPECT_EQ(names(b.browse_all()), (std::vector<std::string>{"Tavrin Skell 20", "Vessa ZA120", "Vessa ZA210",
                                                               "Vessa ZA299", "Vessa ZA540"}));

    const Value* flatbed = entry("Vessa ZA210 USB");
    ASSERT_NE(flatbed, nullptr);
    EXPECT_EQ(flatbed->find("interface")->asInteger(), 0);
    const Value* caps = flatbed->find("capabilities");
    EXPECT_NE(caps->find("flatbed_width_pixel"), nullptr);
    EXPECT_EQ(caps->find("adf_width_pixel"), nullptr);
    EXPECT_EQ(caps->find("cr"), nullptr);

    // The test scans' findings may follow the refresh.
    EXPECT_TRUE(waitCapabilityProbes(300));
    const Value* mfd = entry("Vessa ZA540 USB");
    ASSERT_NE(mfd, nullptr);
    caps = mfd->find("capabilities");
    EXPECT_NE(caps->find("adf_width_pixel"), nullptr);
    EXPECT_NE(caps->find("flatbed_width_pixel"), nullptr);
    EXPECT_EQ(caps->find("cr")->asInteger(), 0);
    EXPECT_EQ(caps->find("push")->asInteger(), 124);

    EXPECT_EQ(entry("Tavrin Skell 20 USB"), nullptr);
    EXPECT_EQ(entry("Vessa ZA299 USB"), nullptr);
    b.stopBrowse();
    imagecapture::shutdownDeviceThread();
}

// On the manual clock: the multifunction device's test scan waits 3 s for its
// lamp, but the refresh ends once every scanner is listed with its units; the
// findings of the test scan ("cr", "push") are stored when it ends, and the
// application is told once that the listed entry changed.
TEST(RefreshLists, AScannerIsListedBeforeItsTestScanAndItsFindingsFollow) {
    ::setenv("ORBELLINA_BONJOUR", "sim", 1);
    ::setenv("ORBELLINA_SCANNER_BACKEND", "sim", 1);
    const double warmUp = imagecapture::sim::SimTiming{}.warmUp;
    lorrowtest::DeviceHarness h(false, false);
    auto& b = h.browser();
    auto app = std::make_shared<device_doubles::RecordingAppDelegate>(
        std::set<Kelvo_ICABrowseDelegate::Method>{Kelvo_ICABrowseDelegate::kChangeDevice});
    b.setDelegate(app);
    b.startBrowse();
    ASSERT_TRUE(h.advanceUntil([&] { return b.browse_all().size() == 4; }, 5));
    const double started = h.seconds();
    h.call([&] { b.RefreshList_Start(); });
    ASSERT_TRUE(h.advanceUntil([&] { return !b.refreshStatus().RefreshList(); }, 29));
    EXPECT_LT(h.seconds() - started, warmUp) << "the refresh waited for the test scan";
    EXPECT_EQ(names(b.scanners()), (std::vector<std::string>{"Vessa ZA120", "Vessa ZA210", "Vessa ZA540"}));
    const Value* mfd = entry("Vessa ZA540 USB");
    ASSERT_NE(mfd, nullptr);
    const Value* caps = mfd->find("capabilities");
    EXPECT_NE(caps->find("adf_width_pixel"), nullptr);
    EXPECT_NE(caps->find("flatbed_width_pixel"), nullptr);
    EXPECT_EQ(caps->find("cr"), nullptr);
    // The ZA210 has no warm-up: its test scan may end before the refresh's end
    // is seen (on a busy machine it did), and its entry changes then.
    EXPECT_LE(app->calls().size(), 1u);

    ASSERT_TRUE(h.advanceUntil([&] { return waitCapabilityProbes(0); }, 30));
    EXPECT_GE(h.seconds() - started, warmUp);
    mfd = entry("Vessa ZA540 USB");
    ASSERT_NE(mfd, nullptr);
    caps = mfd->find("capabilities");
    EXPECT_EQ(caps->find("cr")->asInteger(), 0);
    EXPECT_EQ(caps->find("push")->asInteger(), 124);
    EXPECT_NE(caps->find("adf_width_pixel"), nullptr);
    // Once for each of the two local scanners listed before their test scans ended.
    EXPECT_EQ(app->calls(), (std::vector<std::string>{"changeDevice", "changeDevice"}));
    b.setDelegate({});
    b.RefreshList_Stop();
}

namespace {

std::vector<std::filesystem::path> probeFolders() {
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(foundation::Paths::workFolder(), ec)) {
        if (e.path().filename().string().rfind("probe", 0) == 0) out.push_back(e.path());
    }
    return out;
}

}  // namespace

// A program that ends (or is interrupted) while a listed scanner's test scan
// warms up: the scans are cancelled at once, the probes end without findings,
// and their work folders, which record this process as their owner, go.
TEST(RefreshLists, EndingTheProbesStopsATestScanUnderWayAndRemovesItsFolder) {
    ::setenv("ORBELLINA_BONJOUR", "sim", 1);
    ::setenv("ORBELLINA_SCANNER_BACKEND", "sim", 1);
    lorrowtest::DeviceHarness h(false, false);
    auto& b = h.browser();
    b.startBrowse();
    ASSERT_TRUE(h.advanceUntil([&] { return b.browse_all().size() == 4; }, 5));
    h.call([&] { b.RefreshList_Start(); });
    ASSERT_TRUE(h.advanceUntil([&] { return !b.refreshStatus().RefreshList(); }, 29));
    ASSERT_NE(entry("Vessa ZA540 USB"), nullptr);
    ASSERT_FALSE(waitCapabilityProbes(0)) << "the test scan ended with the refresh";
    const std::vector<std::filesystem::path> folders = probeFolders();
    ASSERT_FALSE(folders.empty());
    for (const auto& folder : folders) {
        const auto owner = foundation::folderOwner(folder);
        ASSERT_TRUE(owner) << folder;
        EXPECT_EQ(owner->pid, ::getpid()) << folder;
    }

    imagecapture::sim::Simulator::shared().clearCallLog();
    const double ending = h.seconds();
    EXPECT_TRUE(h.call([] { return endCapabilityProbes(0); }, 10));
    EXPECT_LT(h.seconds() - ending, 1) << "the probes waited for their test scans";
    EXPECT_TRUE(probeFolders().empty());
    // Each test scan under way was cancelled on its scanner.
    std::vector<std::string> cancelled;
    for (const auto& e : imagecapture::sim::Simulator::shared().callLog()) {
        if (e.request == "cancel") cancelled.push_back(e.device);
    }
    EXPECT_EQ(cancelled.size(), folders.size());
    // The scan really stopped: its findings never come.
    h.advance(10);
    EXPECT_EQ(entry("Vessa ZA540 USB")->find("capabilities")->find("cr"), nullptr);
    b.RefreshList_Stop();
    b.stopBrowse();
    imagecapture::shutdownDeviceThread();
}

// A program's start removes the probe folders of programs that have ended,
// an empty one without its owner (a program killed while it made or removed
// it), and nothing else of the work folder.
TEST(RefreshLists, StartingToBrowseCollectsOnlyTheProbeFoldersOfEndedPrograms) {
    ::setenv("ORBELLINA_SCANNER_BACKEND", "sim", 1);
    lorrowtest::DeviceHarness h(false, false);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) ::_exit(0);
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    const std::filesystem::path work = foundation::Paths::workFolder();
    struct Case {
        const char* name;
        std::optional<pid_t> owner;
        bool empty;
        bool stays;
    } cases[] = {
        {"probeDEAD01", child, false, false},         {"probeLIVE01", ::getpid(), false, true},
        {"probeNONE01", std::nullopt, false, true},  // not known to be a probe's of this kind: left
        {"probeNONE02", std::nullopt, true, false},  // nothing in it to keep
        {"orbscan-DEAD01", child, false, true},      // another program's to collect
        {"orbscan-NONE01", std::nullopt, true, true},
    };
    for (const Case& c : cases) {
        std::filesystem::create_directory(work / c.name);
        if (c.owner) {
            ASSERT_TRUE(foundation::writeFileAtomically(work / c.name / foundation::kOwnerFileName,
                                                        foundation::ownerText({*c.owner, 0})));
        }
        if (!c.empty) std::ofstream(work / c.name / "page.tif") << "pixels";
    }
    h.browser().startBrowse();
    for (const Case& c : cases) EXPECT_EQ(std::filesystem::exists(work / c.name), c.stays) << c.name;
    h.browser().stopBrowse();
    imagecapture::shutdownDeviceThread();
}

// A scanner whose record names another driver is probed again before a scan
// opens it. Records keep their time in whole seconds, so a probe that ends in
// the second the old record was written leaves the same time: the new record
// still counts as read (the scan used to fail with "capabilities not read").
TEST(RefreshLists, ARecordReadAgainWithinTheSecondOfTheOldOneCountsAsRead) {
    ::setenv("ORBELLINA_BONJOUR", "sim", 1);
    ::setenv("ORBELLINA_SCANNER_BACKEND", "sim", 1);
    lorrowtest::DeviceHarness h(false, false);
    const std::string driver = "/Library/Image Capture/Devices/Vessa ZuvScanner.app";
    // The old record: another driver, written in the clock's first second
    // (2024-01-01 00:00:00 UTC, counted from 2001 as records count).
    Value old = lorrowtest::connectEntry("Vessa ZA210", "/old/driver.app");
    old.set("connectLatest", foundation::PlistDate{725760000});
    lorrowtest::writeConnectedDevices({old});
    auto& b = h.browser();
    b.startBrowse();
    ASSERT_TRUE(h.advanceUntil([&] { return b.browse_all().size() == 4; }, 5));
    std::shared_ptr<imagecapture::ICDevice> device;
    for (const auto& d : b.browse_all())
        if (d->name() == "Vessa ZA210") device = d;
    ASSERT_TRUE(device);
    ASSERT_TRUE(b.needUpdate(*device));
    const auto oldTime = entry("Vessa ZA210 USB")->find("connectLatest")->asDate();

    EXPECT_TRUE(h.call([&] { return b.initWithDevice(device); }));
    const Value* record = entry("Vessa ZA210 USB");
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(*record->find("capabilities")->find("modulePath")->asString(), driver);
    EXPECT_EQ(record->find("connectLatest")->asDate(), oldTime) << "the probe left the clock's first second";
    EXPECT_FALSE(b.needUpdate(*device));
    b.stopBrowse();
}
