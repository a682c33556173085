/*
 * Plays the application for one scan after another: it lists the simulated scanners, fills a
 * settings record, drives the SCM_* calls and collects what they report. SetUp must run before
 * Run, since it installs the fast clock, starts browsing and makes the parent of the engine's work
 * folders. Run then loads the feeder, initialises the module, sets the work folder, starts, polls
 * until done, ends, reads the errors and terminates, in that order. The simulator and the browser
 * are shared by the whole process, so the scanners' destructor stops and empties them before the
 * next test begins.
 */
#include "support/road_fixture.h"

#include <algorithm>
#include <chrono>

#include "foundation/paths.h"
#include "foundation/plist.h"
#include "imagecapture/device_thread.h"
#include "imagecapture/sim/device_set.h"
#include "imagecapture/sim/simulator.h"
#include "lorrow/ica_browse.h"
#include "lorrow/ica_utility.h"
#include "lorrow/nw_records.h"
#include "orbtest/sandbox.h"

namespace roadtest {

using namespace std::chrono_literals;
using foundation::Value;
using foundation::WString;

namespace {

// Every built-in simulated scanner in the connected-devices list, as a device
// registration would have left it.
bool WriteConnectedDevices() {
    Value::Array entries;
    for (const auto& d : imagecapture::sim::builtInDeviceSet().devices) {
        Value capabilities{Value::Dictionary{}};
        capabilities.set("name", d.info.name);
        capabilities.set("transportType", d.info.transportType);
        capabilities.set("UUIDString", d.info.UUIDString);
        capabilities.set("modulePath", d.info.modulePath);
        // The listed model name is the device's own name with " USB" added, so "Vessa ZA120"
        // becomes "Vessa ZA120 USB". Start waits for exactly that name, kScannerModel, and Fill
        // writes it into the record.
        entries.push_back(Kelvo_ConnectDevice::initWithModelName(d.info.name + " USB", 0,
                                                                 foundation::PlistDate{725846400}, capabilities)
                              .dictionaryRepresentation());
    }
    return foundation::plist::writeFile(Kelvo_ICAUtility::connectDevicePlistURL(), Value(entries));
}

// A missing device list and a device without a model name both count as not listed, so this can be
// polled from the moment browsing starts.
bool Listed(const std::string& model) {
    const auto devices = Kelvo_ICABrowse::sharedInstance().GetICDevices();
    return devices && std::any_of(devices->begin(), devices->end(),
                                  [&](const auto& d) { return d->modelName && *d->modelName == model; });
}

// A scan-settings record owned here.
struct Record {
    ISM_SCAN_PARAM* p = nullptr;
    Record() { EXPECT_EQ(NEW_SM_SCAN_PARAM(&p), 0u); }
    ~Record() { DELETE_SM_SCAN_PARAM(&p); }
};

// An engine string freed with this object. Run holds it to the end of its own scope, so the folder
// path outlives SCM_TerminateScanModule.
struct Text {
    ICMSTR_CLASS* p = nullptr;
    explicit Text(const std::string& utf8) { EXPECT_EQ(NEW_CMSTR_CLASS_STR_LEN(&p, utf8.c_str(), 4096), 0u); }
    ~Text() { DELETE_CMSTR_CLASS(&p); }
};

}  // namespace

void Fill(ISM_SCAN_PARAM& r, const RoadScan& scan, const std::string& outFileName) {
    const WString name = WString::fromUtf8Lossless(outFileName);
    const WString software = WString::fromUtf8Lossless("Orbellina");
    const WString device = WString::fromUtf8Lossless(kScannerModel);
    r.SetProductName(kScannerModel);
    r.SetOutFileName(&name);
    r.SetOutFormat(scan.format);
    r.SetOriginalFormat(scan.format);
    // The two formats an automatic scan chooses between: 4321 for pictures and 4325 for documents.
    // They are why a scan in format 4331 of two document sheets ends as two PDF files.
    r.SetOutFormatAutoPic(4321);
    r.SetOutFormatAutoDoc(4325);
    r.SetIndex(scan.firstIndex);
    r.SetUIMode(4081);
    r.SetPullPushScan(4770);
    r.SetInterface(4720);
    r.SetMaxImageWidth(21000);
    r.SetMaxImageLength(30000);
    // PDF files carry their creator and producer for pages up to the largest size.
    r.SetMaxPDFPrintWidth(21000);
    r.SetMaxPDFPrintLength(30000);
    r.SetScanType(scan.scanType);
    r.SetPaperSize(4258);
    r.SetResolution(scan.resolutionId);
    r.SetColorMode(scan.colour);
    r.SetLargeSizeScan(scan.largeSize);
    r.SetCompressionQuality(4461);
    r.SetPDFCompression(4480);
    r.SetResizeImage(4553);
    r.SetSearchablePDF(scan.searchable);
    r.SetOCRLanguage(4423);
    r.SetAdjustSkew(4081);
    r.SetAdjustDirection(4081);
    r.SetAutoImageProcess(4081);
    r.SetSoftwareName(&software);
    r.SetProducer(&software);
    r.SetDeviceName(&device);
    r.SetTotalScanNum(scan.earlierPages);
    r.SetLimitedScanNum(scan.pageLimit ? 1 : 0);
}

// The error code keeps a missing folder from throwing; it simply gives an empty list. Subfolders
// are listed as well, so anything left beside the outputs shows up in a comparison.
std::vector<std::string> Names(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The clock is in place before anything is browsed or scanned. At kSpeed 25 a poll's sleep of 100
// ms takes about 4 ms of real time.
SimulatedScanners::SimulatedScanners()
    : clock_(std::make_unique<dispatch::ScopedClock>(std::make_shared<dispatch::ScaledClock>(kSpeed))) {}

// The order matters: browsing stops before its devices vanish, the device thread ends after that,
// and the scaled clock goes last because the steps before it may still wait on it.
SimulatedScanners::~SimulatedScanners() {
    Kelvo_ICABrowse::sharedInstance().stopBrowse();
    imagecapture::sim::Simulator::shared().load({});
    imagecapture::shutdownDeviceThread();
    clock_.reset();
}

::testing::AssertionResult SimulatedScanners::Start() {
    if (!WriteConnectedDevices()) return ::testing::AssertionFailure() << "the connected-devices list was not written";
    // Browsing runs for the whole process, started by its owner.
    Kelvo_ICABrowse::sharedInstance().startBrowse();
    if (!dispatch::waitFor([] { return Listed(kScannerModel); }, 30s)) {
        return ::testing::AssertionFailure() << "the scanner was not found";
    }
    return ::testing::AssertionSuccess();
}

void RoadTest::SetUp() {
    // Made first, so that all later steps of the test run on the fast clock.
    scanners_ = std::make_unique<SimulatedScanners>();
    outputs_ = orbtest::sandboxRoot() / "outputs";
    fs::create_directories(outputs_);
    foundation::Error error;
    parent_ = foundation::Paths::makeWorkFolder("road-", &error);
    ASSERT_FALSE(parent_.empty()) << error.message;
    ASSERT_TRUE(scanners_->Start());
}

void RoadTest::TearDown() { scanners_.reset(); }

fs::path RoadTest::Output(unsigned int index, const char* extension) const {
    char suffix[32];
    // Index 7 with "jpg" gives "_0007.jpg", hence IMG_20240101_0007.jpg, the same stem that Run
    // puts into the settings.
    std::snprintf(suffix, sizeof suffix, "_%04u.%s", index, extension);
    return outputs_ / (std::string("IMG_20240101") + suffix);
}

void RoadTest::Script(const imagecapture::sim::SimScript& script) {
    imagecapture::sim::Simulator::shared().setScript(kScanner, script);
}

RoadResult RoadTest::Run(const RoadScan& scan, const std::function<void(const SM_ProgressInfo_struct&)>& onProgress) {
    RoadResult result;
    imagecapture::sim::Simulator::shared().setFeederLoad(kScanner, scan.sheets, false);
    Record record;
    Fill(*record.p, scan, (outputs_ / "IMG_20240101").string());
    EXPECT_EQ(SCM_InitializeScanModule(), 1);
    Text parent(parent_.string());
    EXPECT_EQ(SCM_SetTempFolderPath(parent.p), 1);
    const dispatch::SteadyTime start = dispatch::now();
    result.started = SCM_StartScan(record.p);
    // Zeroed because a refused start skips the polling loop: done then stays 0 and the check after
    // the loop fails the test too.
    SM_ProgressInfo_struct info{};
    // An hour of clock: every bound of the road is far shorter.
    for (int polls = 0; result.started != 0 && polls < 36000; ++polls) {
        SCM_GetProgressInfo(&info, false);
        // Called before done is looked at, so the callback also sees the final record.
        if (onProgress) onProgress(info);
        if (info.done != 0) break;
        dispatch::sleepFor(100ms);
    }
    EXPECT_NE(info.done, 0) << "the scan never reported done";
    result.ended = SCM_EndScan(&result.nextIndex, &result.outFormat, nullptr, nullptr);
    result.seconds = std::chrono::duration<double>(dispatch::now() - start).count();
    // The errors are read after SCM_EndScan, which may still add one, and before the module is
    // terminated.
    unsigned int slot = 0;
    SCM_GetErrorMessage(&slot);
    result.slot = slot;
    SCM_GetICAError(&result.driverError);
    EXPECT_EQ(SCM_TerminateScanModule(), 1);
    result.outputs = Names(outputs_);
    return result;
}

}  // namespace roadtest
