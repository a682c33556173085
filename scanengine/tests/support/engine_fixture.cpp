/*
 * Runs the scan engine against fakes for one test at a time. SetUp binds the fake save module, the
 * simulated clock and a three-page device, then fills settings_; a test may swap the device before
 * Start, which initialises the engine, sets its temporary folder and starts the scan. Polling and
 * idling go through dispatch sleeps, so waiting costs simulated time. TearDown stops the engine
 * before it unbinds and releases the fakes.
 */
#include "support/engine_fixture.h"

#include <algorithm>

#include "foundation/paths.h"

namespace pardewtest {

using namespace std::chrono_literals;

// The three names start as empty strings; SetUp replaces them for the fixture's own settings_.
Settings::Settings() {
    EXPECT_EQ(NEW_SM_SCAN_PARAM(&p_), 0u);
    const foundation::WString none;
    p_->SetSoftwareName(&none);
    p_->SetDeviceName(&none);
    p_->SetProducer(&none);
}

Settings::~Settings() { DELETE_SM_SCAN_PARAM(&p_); }

Text::Text(const std::string& utf8) { EXPECT_EQ(NEW_CMSTR_CLASS_STR_LEN(&p_, utf8.c_str(), 4096), 0u); }

Text::~Text() { DELETE_CMSTR_CLASS(&p_); }

// n must not be negative, since the cast would turn it into a huge size.
std::vector<orbtest::FakePage> Pages(int n) { return std::vector<orbtest::FakePage>(static_cast<std::size_t>(n)); }

void EngineTest::SetUp() {
    save_ = std::make_unique<orbtest::FakeSaveModule>();
    orbtest::FakeSaveModule* save = save_.get();
    // The clock keeps a raw pointer to the save module, so save_ is created before it and released
    // after it.
    clock_ =
        std::make_shared<orbtest::SimClock>([save] { return pardew::RunningWorkerThreads() + save->WorkerThreads(); });
    scopedClock_ = std::make_unique<dispatch::ScopedClock>(clock_);
    observer_ = std::make_unique<orbtest::SimClock::Observer>();
    pardew::BindSaveModule(orbtest::FakeSaveModule::EntryPoints());
    orbtest::FakeDeviceScript script;
    script.pages = Pages(3);
    UseDevice(script);
    // A parent of its own for each test, inside the private temporary folder.
    foundation::Error error;
    parent_ = foundation::Paths::makeWorkFolder("engine-", &error);
    // A failure here skips the test body, but GoogleTest still calls TearDown, which undoes the
    // bindings made above.
    ASSERT_FALSE(parent_.empty()) << error.message;

    // A colour feeder scan of A4 at 300 dpi into JPEG with Exif.
    const foundation::WString name = foundation::WString::fromUtf8Lossless((parent_ / "IMG_20240101").string());
    const foundation::WString software = foundation::WString::fromUtf8Lossless("Orbellina");
    const foundation::WString device = foundation::WString::fromUtf8Lossless("Fake Scanner");
    settings_->SetProductName("Fake Scanner");
    // Output() spells out the same file name stem, so both must change together.
    settings_->SetOutFileName(&name);
    settings_->SetOutFormat(4321);
    settings_->SetOriginalFormat(4321);
    settings_->SetIndex(1);
    settings_->SetUIMode(4081);
    settings_->SetPullPushScan(4770);
    settings_->SetScanType(4167);
    settings_->SetPaperSize(4258);
    settings_->SetResolution(4284);
    settings_->SetColorMode(4220);
    settings_->SetLargeSizeScan(4081);
    settings_->SetCompressionQuality(4461);
    settings_->SetPDFCompression(4480);
    settings_->SetResizeImage(4553);
    settings_->SetSoftwareName(&software);
    settings_->SetProducer(&software);
    settings_->SetDeviceName(&device);
    settings_->SetLimitedScanNum(0);
}

void EngineTest::TearDown() {
    SCM_TerminateScanModule();
    // Checked after the engine is terminated and while the fakes and the clock still exist.
    EXPECT_EQ(pardew::RunningWorkerThreads(), 0) << "no engine thread outlives its scan";
    pardew::BindDeviceFacade(nullptr);
    pardew::BindSaveModule(pardew::QuenbyEntryPoints());
    observer_.reset();
    scopedClock_.reset();
    clock_.reset();
    save_.reset();
}

// Replaces the previous device, so take the reference again after another call.
orbtest::FakeDeviceFacade& EngineTest::UseDevice(orbtest::FakeDeviceScript script) {
    device_ = std::make_shared<orbtest::FakeDeviceFacade>(std::move(script));
    pardew::BindDeviceFacade(device_);
    return *device_;
}

fs::path EngineTest::WorkFolder() const { return fs::path(save_->TempFolder()); }

void EngineTest::Prepare() {
    ASSERT_EQ(SCM_InitializeScanModule(), 1);
    Text parent(parent_.string());
    ASSERT_EQ(SCM_SetTempFolderPath(parent.get()), 1);
}

unsigned char EngineTest::Start() {
    Prepare();
    return SCM_StartScan(settings_.get());
}

::testing::AssertionResult EngineTest::StartWaitingAt(int pages, int at, bool hang,
                                                      const std::function<void(orbtest::FakeDeviceScript&)>& adjust) {
    orbtest::FakeDeviceScript script;
    script.pages = Pages(pages);
    // Pages count from 1: with 3 pages, at = 2 picks pages[1] and at = 4 picks the script's end
    // entry. at must be at least 1.
    orbtest::FakePage& waiting = at > pages ? script.end : script.pages[static_cast<std::size_t>(at - 1)];
    (hang ? waiting.hang : waiting.pause) = true;
    // Runs last, so it can override the wait, and before UseDevice takes its own copy of the
    // script.
    if (adjust) adjust(script);
    UseDevice(script);
    if (Start() != 1) return ::testing::AssertionFailure() << "the scan did not start, code " << Slot();
    if (!Device().WaitUntilWaitingAt(at)) return ::testing::AssertionFailure() << "the device never waited at " << at;
    return ::testing::AssertionSuccess();
}

SM_ProgressInfo_struct EngineTest::PollUntilDone(bool reportFailure) {
    SM_ProgressInfo_struct info{};
    // 36000 polls of 100 ms make 3600 s, the hour named in the failure.
    for (int polls = 0; polls < 36000; ++polls) {
        SCM_GetProgressInfo(&info, reportFailure);
        if (info.done != 0) return info;
        dispatch::sleepFor(100ms);
    }
    ADD_FAILURE() << "the scan did not end within an hour of clock";
    return info;
}

void EngineTest::Idle(dispatch::Duration d) { dispatch::sleepFor(d); }

EndResult EngineTest::End() {
    EndResult r;
    r.ok = SCM_EndScan(&r.nextIndex, &r.outFormat, &r.documentKind, &r.reserved);
    return r;
}

std::uint32_t EngineTest::Slot() const {
    unsigned int code = 0;
    SCM_GetErrorMessage(&code);
    return code;
}

fs::path EngineTest::Output(unsigned int index, const char* extension) const {
    char suffix[32];
    // Index 1 with "jpg" gives "IMG_20240101_0001.jpg"; an index above 9999 simply takes more
    // digits.
    std::snprintf(suffix, sizeof suffix, "_%04u.%s", index, extension);
    return parent_ / (std::string("IMG_20240101") + suffix);
}

std::vector<std::string> EngineTest::Names(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    // A folder that cannot be opened gives an empty list.
    for (const auto& e : fs::directory_iterator(folder, ec)) names.push_back(e.path().filename().string());
    // Directory order is unspecified, so sorting lets tests compare whole lists.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace pardewtest
