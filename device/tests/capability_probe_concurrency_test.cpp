// The capability probe on simulated scanners and the manual clock.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "bonjour/sim_directory.h"
#include "dispatch/clock.h"
#include "dispatch/runloop.h"
#include "imagecapture/browser.h"
#include "imagecapture/device_thread.h"
#include "imagecapture/sim/device_set.h"
#include "imagecapture/sim/simulator.h"
#include "lorrow/exif_custom_rendered.h"
#include "lorrow/ica_bonjour.h"
#include "lorrow/ica_capability.h"
#include "lorrow/push_support.h"
#include "simnetscanner/sim_net_scanner.h"
#include "support/sim_harness.h"

using foundation::Value;
using imagecapture::sim::SimDeviceSet;

namespace {

// Runs the capability probe on simulated scanners and checks which keys its dictionary holds, when
// it counts as finished and what it leaves on disk. The device entries are built as property list
// text, parsed by deviceSet and loaded into the shared simulator by the Probe fixture. Its run
// method finds a device by name, starts GetCapability and advances the test clock until finish
// holds. The results arrive through the delegate, which stores them under a mutex, and HeldUnits
// blocks an earlier callback to keep a probe open. The last test checks the EXIF reader on its
// own, with bytes built by hand.
const char* kFlatbed = R"(<dict><key>type</key><integer>0</integer><key>width</key><real>8.5</real>
  <key>height</key><real>11</real><key>nativeResolution</key><integer>600</integer>
  <key>resolutions</key><array><integer>75</integer><integer>300</integer><integer>600</integer></array>
  <key>bitDepths</key><array><integer>8</integer></array>
  <key>pixelTypes</key><array><integer>1</integer><integer>2</integer></array></dict>)";
// Differs from the flatbed where the tests look: its native resolution is 300 against 600, so a
// probe that mixed up the two units would report the wrong number, and it alone has the duplex
// key.
const char* kFeeder = R"(<dict><key>type</key><integer>3</integer><key>width</key><real>8.5</real>
  <key>height</key><real>14</real><key>nativeResolution</key><integer>300</integer>
  <key>resolutions</key><array><integer>150</integer><integer>300</integer></array>
  <key>bitDepths</key><array><integer>8</integer></array>
  <key>pixelTypes</key><array><integer>1</integer><integer>2</integer></array>
  <key>duplex</key><true/></dict>)";

// extra goes into the text as it is, so it must be whole key and value pairs, and name must hold
// no characters that XML reserves. The flatbed always comes first in the array, even for devices
// whose session opens on the feeder.
std::string device(const std::string& name, const std::string& extra, bool feeder) {
    return "<dict><key>name</key><string>" + name + "</string>" + extra + "<key>units</key><array>" + kFlatbed +
           (feeder ? kFeeder : "") + "</array></dict>";
}

// The ZA54x entries share the same units and differ in the customRendered value and the Bonjour
// name, so each test result can be traced to one of these two or, for ZA544, to its raw pages.
SimDeviceSet deviceSet() {
    // openUnit 3 is the type number of the feeder entry, so these devices open on the feeder
    // although the flatbed is listed first.
    const std::string emulator =
        "<key>modulePath</key><string>/Library/Image Capture/Devices/Vessa ZuvScannerX.app</string>"
        "<key>openUnit</key><integer>3</integer>";
    const std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict><key>devices</key><array>" +
        device("Vessa ZA210",
               "<key>modulePath</key><string>/Library/Image Capture/Devices/Vessa ZuvScanner.app</string>", false) +
        device("Vessa ZA540",
               emulator +
                   "<key>bonjourServiceName</key><string>Vessa ZA540 [Type2,Foo]</string>"
                   "<key>customRendered</key><integer>0</integer>",
               true) +
        device("Vessa ZA541", emulator + "<key>customRendered</key><integer>1</integer>", true) +
        device("Vessa ZA542", emulator, true) +
        device("Vessa ZA543",
               emulator +
                   "<key>bonjourServiceName</key><string>Vessa ZA543 [Type1,x]</string>"
                   "<key>customRendered</key><integer>0</integer>",
               true) +
        device("Vessa ZA900 lab",
               "<key>modulePath</key><string>/usr/lib/sane/libsane-vessa.so</string>"
               "<key>transportType</key><string>ICTransportTypeTCPIP</string>"
               "<key>customRendered</key><integer>0</integer>",
               false) +
        device("../../evil",
               "<key>locationDescription</key><string>/tmp/..</string>"
               "<key>modulePath</key><string>/usr/lib/sane/libsane-vessa.so</string>"
               "<key>transportType</key><string>ICTransportTypeTCPIP</string>"
               "<key>customRendered</key><integer>1</integer>",
               false) +
        device(
            "Vessa ZA211",
            "<key>modulePath</key><string>/Library/Image Capture/Devices/Vessa ZuvScanner.app</string>"
            "<key>script</key><dict><key>openErrors</key><array>" +
                [] {
                    // Eleven equal errors, one for each opening that the test of failed openings
                    // counts on. The lambda is called in place, so its text becomes part of the
                    // expression around it.
                    std::string e;
                    for (int i = 0; i < 11; ++i) e += "<integer>-9923</integer>";
                    return e;
                }() +
                "</array></dict>",
            false) +
        // Its test scan's page comes raw, as a TIFF: no JPEG for the probe to read.
        device("Vessa ZA544",
               emulator +
                   "<key>customRendered</key><integer>0</integer>"
                   "<key>script</key><dict><key>rawPages</key><true/></dict>",
               true) +
        "</array></dict></plist>";
    std::string why;
    auto set = imagecapture::sim::parseDeviceSetText(xml, &why);
    // An EXPECT is used because the fatal form cannot stand in a function that returns a value. If
    // parsing fails the result is an empty set, and the tests then fail when they look for their
    // device.
    EXPECT_TRUE(set) << why;
    return set ? *set : SimDeviceSet{};
}

// Keeps each dictionary it is given, so an empty dics means that GotCapability was not called.
struct Got : ysqica_capability_delegate {
    std::mutex m;
    std::vector<Value> dics;
    void GotCapability(ysqica_capability& probe) override {
        std::lock_guard<std::mutex> lock(m);
        dics.push_back(probe.GetDic());
    }
};

// Holds GotUnits until the test lets it go, as a busy global queue may; held
// in a wait on the clock, so that the clock moves only when the rest is quiet.
struct HeldUnits : Got {
    // A lock of its own beside m of the base; it guards held, entered and told.
    std::mutex hm;
    std::condition_variable cv;
    // held starts as true, so the first GotUnits blocks without any set-up. entered is set before
    // the wait and told only after it, so a test can tell a callback that is stuck from one that
    // is through.
    bool held = true, entered = false, told = false;
    void GotUnits(ysqica_capability&) override {
        std::unique_lock<std::mutex> lock(hm);
        entered = true;
        // The hour is counted on the dispatch clock and lies far beyond the two limits of 120 s in
        // the test using it, so the wait ends by release and not by time-out. The predicate also
        // covers a release that comes before the wait starts.
        dispatch::waitFor(cv, lock, std::chrono::hours(1), [this] { return !held; });
        told = true;
    }
    // Both flags are needed: held alone is true before the callback has even begun.
    bool waiting() {
        std::lock_guard<std::mutex> lock(hm);
        return entered && held;
    }
    void release() {
        {
            // The flag changes under the lock, so the waiter cannot miss it between its check and
            // its sleep. The notification follows after the block, when the woken thread can take
            // the lock at once.
            std::lock_guard<std::mutex> lock(hm);
            held = false;
        }
        cv.notify_all();
    }
};

struct Probe {
    ictest::Harness h{false};
    std::shared_ptr<Got> got = std::make_shared<Got>();
    // Held beyond the end of run, so a test can still ask the finished probe for its folder.
    std::shared_ptr<ysqica_capability> probe;

    // Loads the whole set again for each fixture, into a simulator that is shared; tests that go
    // through several cases build one Probe per case.
    Probe() { imagecapture::sim::Simulator::shared().load(deviceSet()); }
    // Probes the device to its end; its capabilities, or nullopt without GotCapability.
    std::optional<Value> run(const std::string& name, std::int64_t interface, ysqica_capability::PushCheck push = {},
                             double limit = 120) {
        auto d = h.findDevice(name);
        EXPECT_TRUE(d) << name;
        // The device is used right below, so a missing one ends the run here with a test failure
        // and an empty result.
        if (!d) return std::nullopt;
        d->setDelegate({});
        probe = ysqica_capability::initWith(name, interface);
        probe->setDelegate(got);
        // Without a push check from the test the probe keeps the one it has.
        if (push) probe->setPushCheck(push);
        probe->GetCapability(d);
        // If the limit passes first, the failure is noted and run still returns what has arrived.
        // The limit is in seconds of the test clock.
        EXPECT_TRUE(h.advanceUntil([&] { return probe->finish(); }, limit)) << name;
        std::lock_guard<std::mutex> lock(got->m);
        // A probe may finish without capabilities, as after failed openings; that is an empty
        // result here and not a failure.
        if (got->dics.empty()) return std::nullopt;
        return got->dics.back();
    }
};

// Tests for presence alone, since the probe leaves out a key that does not apply instead of
// storing a false or zero value.
bool has(const Value& dic, const char* key) { return dic.find(key) != nullptr; }

}  // namespace

TEST(CapabilityProbe, AFlatbedOnlyScannerHasNoFeederKeysAndNoTestScan) {
    Probe p;
    const auto dic = p.run("Vessa ZA210", 0);
    ASSERT_TRUE(dic);
    for (const char* key : {"name", "modulePath", "flatbed_width", "flatbed_height", "resolution",
                            "flatbed_width_pixel", "flatbed_height_pixel", "flatbed_native_resolution"}) {
        EXPECT_TRUE(has(*dic, key)) << key;
    }
    for (const char* key : {"supportsDuplexScanning", "adf_width_pixel", "cr", "push"})
        EXPECT_FALSE(has(*dic, key)) << key;
    EXPECT_EQ(dic->find("flatbed_width")->asReal(), 8.5);
    // With the flatbed entry this is 8.5 * 600 = 5100 pixels.
    EXPECT_EQ(dic->find("flatbed_width_pixel")->asReal(), 8.5 * *dic->find("flatbed_native_resolution")->asReal());
    // No page was recorded, so the missing cr key comes from there being no test scan and not from
    // a scan without a result.
    EXPECT_FALSE(p.h.recorder()->has("page"));
}

TEST(CapabilityProbe, TheMultifunctionDeviceOpeningOnTheFeederGivesBothUnitsCrAndPush) {
    Probe p;
    const auto dic = p.run("Vessa ZA540", 0);
    ASSERT_TRUE(dic);
    EXPECT_EQ(dic->find("supportsDuplexScanning")->asBool(), true);
    EXPECT_EQ(dic->find("adf_native_resolution")->asReal(), 300.0);
    EXPECT_TRUE(has(*dic, "flatbed_width_pixel"));
    EXPECT_EQ(dic->find("cr")->asInteger(), 0);
    EXPECT_EQ(dic->find("push")->asInteger(), 124);  // Type2 in the Bonjour name: push type 130
    // The feeder's keys came first, as the session opened on it.
    std::vector<std::string> keys;
    // The keys are collected in the order the dictionary yields them; the comparison below rests
    // on that being the order in which they were added.
    for (const auto& kv : *dic->asDictionary()) keys.push_back(kv.first);
    // If the feeder key were missing, find would give end() and the comparison would fail, so its
    // presence is checked as well.
    EXPECT_LT(std::find(keys.begin(), keys.end(), "adf_width_pixel"),
              std::find(keys.begin(), keys.end(), "flatbed_width"));
}

TEST(CapabilityProbe, TheTestImageDecidesCrAndPush) {
    struct Case {
        const char* name;
        bool cr;
        int push;
    };
    // A push of -1 stands for no push key. ZA541 has customRendered 1 and ZA542 has none, and
    // neither yields cr; ZA543 has 0, which yields cr, and with Type1 in its name push becomes
    // 114.
    const Case cases[] = {{"Vessa ZA541", false, -1}, {"Vessa ZA542", false, -1}, {"Vessa ZA543", true, 114}};
    for (const auto& c : cases) {
        Probe p;
        const auto dic = p.run(c.name, 0);
        ASSERT_TRUE(dic) << c.name;
        EXPECT_EQ(has(*dic, "cr"), c.cr) << c.name;
        EXPECT_EQ(has(*dic, "push"), c.push >= 0) << c.name;
        if (c.push >= 0) {
            EXPECT_EQ(dic->find("push")->asInteger(), c.push) << c.name;
        }
    }
}

TEST(CapabilityProbe, TheNetworkDeviceAsksTheLoopbackScannerForPush) {
    Probe p;
    simnet::Scenario sc;
    auto scanner = simnet::SimNetScanner::start(sc);
    ASSERT_TRUE(scanner);
    scanner->usePorts();
    auto dir = std::make_shared<bonjour::SimDirectory>();
    bonjour::SimServiceSpec spec;
    spec.name = "Vessa ZA900 lab";
    spec.type = "_uscan._tcp.";
    spec.addresses = {*bonjour::parseAddress("127.0.0.1")};
    // The service must be in the directory before the resolve below can find it.
    dir->add(spec);
    auto bd = std::make_shared<Kelvo_ICABonjourDevice>();
    // Both names are set to the name of the simulated device, which is the name the probe is run
    // with.
    bd->model = bd->bonjourName = spec.name;
    bd->netService =
        std::make_shared<bonjour::NetService>(dir, imagecapture::deviceLoop(), spec.name, spec.type, "local.");
    // Resolved ahead of the probe, and the settle that follows lets the device loop deliver the
    // addresses, so the push check finds a service that is ready.
    bd->netService->resolveWithTimeout(5.0);
    p.h.settle();
    // The lambda holds bd by value and so keeps it alive for as long as the probe keeps the check.
    // Each call builds its own Kelvo_PushSupport, whose list callback gives just this one device.
    auto push = [bd](const std::string& name, const imagecapture::ICDevice& device, int* type) {
        Kelvo_PushSupport support([bd] { return std::vector<std::shared_ptr<Kelvo_ICABonjourDevice>>{bd}; }, nullptr);
        return support.isAvailablePush(name, &device, type);
    };
    const auto dic = p.run("Vessa ZA900 lab", 2, push);
    ASSERT_TRUE(dic);
    EXPECT_EQ(dic->find("cr")->asInteger(), 0);
    EXPECT_EQ(dic->find("push")->asInteger(), 1);
    EXPECT_EQ(scanner->log().size(), 4u);  // mode shift, status, Register, Cancel
}

TEST(CapabilityProbe, AProbeWhoseTestScanGivesNoJpegEndsOnlyOnceItsUnitsAreTold) {
    // The units, told before the test scan, are all this probe gives: the
    // refresh takes its end for "the entry is written, or never will be".
    Probe p;
    // Takes the place of the fixture's own delegate. The run method is not used either, since it
    // would wait for a finish that cannot come while the callback is held.
    auto held = std::make_shared<HeldUnits>();
    auto d = p.h.findDevice("Vessa ZA544");
    ASSERT_TRUE(d);
    d->setDelegate({});
    auto probe = ysqica_capability::initWith("Vessa ZA544 USB", 0);
    probe->setDelegate(held);
    probe->GetCapability(d);
    // The test scan ends and the session closes while GotUnits is held: the
    // work folder goes in the close task, which has ended once all is quiet.
    ASSERT_TRUE(p.h.advanceUntil(
        [&] {
            // Asked anew at each look, as the folder name is empty until the test scan has one. A
            // name that is set while nothing exists on disk means that the folder has been cleared
            // away.
            const auto folder = probe->testScanFolder();
            return held->waiting() && !folder.empty() && !std::filesystem::exists(folder);
        },
        120));
    EXPECT_FALSE(d->hasOpenSession());
    EXPECT_TRUE(probe->tellingUnits());
    // The scan is over and the session closed, so the callback still being held is what keeps the
    // probe from counting as finished.
    EXPECT_FALSE(probe->finish());
    held->release();
    ASSERT_TRUE(p.h.advanceUntil([&] { return probe->finish(); }, 120));
    EXPECT_TRUE(held->told);
    EXPECT_FALSE(probe->tellingUnits());
    EXPECT_TRUE(held->dics.empty());  // no GotCapability
}

TEST(CapabilityProbe, ElevenFailedOpeningsEndTheProbeWithoutCapabilities) {
    // Each failure waits 30 s of the test clock before the next attempt.
    Probe p;
    const auto start = p.h.clock().now();
    // The limit is four times the 300 s that the waits need.
    EXPECT_FALSE(p.run("Vessa ZA211", 0, {}, 1200));
    // Between eleven attempts lie ten waits of 30 s, which makes 300 s.
    EXPECT_GE(p.h.clock().now() - start, std::chrono::seconds(300));
}

TEST(CapabilityProbe, AHostileDeviceNameStaysInsideTheProbesFolder) {
    // Covers a path that climbs, a leading dot, both kinds of slash, and a device with neither
    // name nor location.
    const std::pair<std::string, std::string> names[] = {
        {"../../evil", "/tmp/.."}, {".hidden", ""}, {"a/b", "c\\d"}, {"", ""}};
    for (const auto& [name, location] : names) {
        imagecapture::DeviceInfo info;
        info.name = name;
        info.locationDescription = location;
        // Only there to carry the device info into testScanName; its session methods do nothing.
        struct D : imagecapture::ICDevice {
            using ICDevice::ICDevice;
            bool hasOpenSession() const override { return false; }
            void requestOpenSession() override {}
            void requestCloseSession() override {}
            void requestEjectOrDisconnect() override {}
            void requestSendMessage(std::uint32_t, std::vector<std::uint8_t>, std::size_t, MessageCompletion) override {
            }
        } d(info);
        // With no slash and no dot left in it, the token is one plain path component and cannot be
        // "..". It must not be empty even for the nameless device, or it would name the parent
        // folder itself.
        const std::string token = ysqica_capability::testScanName(d);
        EXPECT_EQ(token.find('/'), std::string::npos) << name;
        EXPECT_EQ(token.find('.'), std::string::npos) << name;
        EXPECT_FALSE(token.empty());
    }
    Probe p;
    const auto dic = p.run("../../evil", 2);  // custom-rendered 1: no "cr", so no push check
    ASSERT_TRUE(dic);
    EXPECT_FALSE(has(*dic, "cr"));
    const auto folder = p.probe->testScanFolder();
    ASSERT_FALSE(folder.empty());
    // Looks for a stray entry beside the probe's parent folder, and the next check looks beside
    // the probe's own folder.
    EXPECT_FALSE(std::filesystem::exists(folder.parent_path().parent_path() / "evil"));
    EXPECT_FALSE(std::filesystem::exists(folder.parent_path() / "evil"));
    // Gone once the probe has ended, while the probe itself is still held.
    EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST(ExifCustomRendered, TheReaderChecksEveryOffset) {
    const auto segment = imagecapture::sim::customRenderedExif(1);
    // A JPEG start marker followed by the marker of an APP1 segment, the kind that carries EXIF
    // data.
    std::vector<std::uint8_t> jpeg = {0xFF, 0xD8, 0xFF, 0xE1};
    // A JPEG segment length counts its own two bytes but not the marker, hence the 2. It is stored
    // with the high byte first.
    const std::size_t len = segment.size() + 2;
    jpeg.push_back(static_cast<std::uint8_t>(len >> 8));
    jpeg.push_back(static_cast<std::uint8_t>(len));
    // The segment starts at offset 6, after two bytes each for the start marker, the APP1 marker
    // and the length, so it ends at 6 + segment.size(). The loop below cuts the file at each
    // length short of that.
    jpeg.insert(jpeg.end(), segment.begin(), segment.end());
    // A start of scan marker with the smallest possible length, which closes the header part of
    // the file.
    jpeg.insert(jpeg.end(), {0xFF, 0xDA, 0, 2});
    EXPECT_EQ(readCustomRendered(jpeg.data(), jpeg.size()), 1);
    // Every cut of the file, and a segment that claims more than there is, read as none.
    for (std::size_t n = 0; n < 6 + segment.size(); ++n) EXPECT_FALSE(readCustomRendered(jpeg.data(), n)) << n;
    auto bent = jpeg;
    // Offset 5 is the low byte of the segment length, so the segment now claims to run past the
    // end of the file.
    bent[5] = 0xFF;
    EXPECT_FALSE(readCustomRendered(bent.data(), bent.size()));
    auto manyEntries = jpeg;
    // Offset 20: six bytes of file header, six of the EXIF identifier and eight of the TIFF header
    // lead to the entry count of the first directory. That many entries of 12 bytes each would
    // need 3060 bytes, more than the segment holds.
    manyEntries[6 + 6 + 8] = 0xFF;  // IFD0 claims 255 entries
    EXPECT_FALSE(readCustomRendered(manyEntries.data(), manyEntries.size()));
}
