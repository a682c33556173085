// The settings model's side of the usage log, against the real log (Ostrel) in
// the sandbox: one count a start or job, nothing before the facts are there.
#include <gtest/gtest.h>

#include "Class/UC_ALM.h"
#include "UIController.h"
#include "orbtest/sandbox.h"
#include "ostrel/alm_handler.h"
#include "sm_scan_param.h"
#include "sm_xform_info.h"
#include "support/fennick_test_support.h"
#include "support/scripted_page_steps.h"

namespace fennick {
namespace {

namespace fs = std::filesystem;

// The counter files the log keeps (one a product).
std::vector<fs::path> CounterFiles() {
    std::vector<fs::path> out;
    // Only the folder of this path is used, so the product name "x" does not matter.
    const fs::path folder = YsqALM_Handler::CounterFilePath("x").parent_path();
    std::error_code ec;
    // With the error code, a folder that does not exist yet gives an empty list instead of an
    // exception.
    for (const auto& e : fs::directory_iterator(folder, ec)) {
        out.push_back(e.path());
    }
    return out;
}

void RemoveCounterFiles() {
    for (const fs::path& p : CounterFiles()) {
        fs::remove(p);
    }
}

// A counter of the one counter file; -1 without one.
int Counter(YsqALM_CountID id) {
    const std::vector<fs::path> files = CounterFiles();
    // No file, or more than one, gives -1, which no count expected in these tests can match.
    if (files.size() != 1) {
        return -1;
    }
    // A handler of the same product reads the same file.
    YsqALM_Handler handler;
    EXPECT_TRUE(handler.Initialize(nullptr, nullptr, "1", 157, "x"));
    EXPECT_TRUE(handler.Read());
    const int value = handler.counter(id);
    handler.Terminate();
    return value;
}

// The counters live in files and would carry over from one test to the next, so they are removed
// both before and after each.
class UsageLog : public ::testing::Test {
  protected:
    void SetUp() override { RemoveCounterFiles(); }
    void TearDown() override { RemoveCounterFiles(); }
};

TEST_F(UsageLog, StartsCountOnceByTheirSourceAndNothingWithoutTheFacts) {
    struct Case {
        const char* what;
        bool initialize;
        std::optional<std::string> version;
        const char* launch;  // null: none set
        YsqALM_CountID counted;
    };
    const Case cases[] = {
        {"by Fhw_Scan", true, std::string("5.0.1"), "Fhw_Scan", YsqALM_CountID::BootFromFhw},
        {"source cleared", true, std::string("5.0.1"), "", YsqALM_CountID::BootByUser},
        {"no version", true, std::nullopt, "Fhw_Scan", YsqALM_CountID::BootFromFhw},
        {"before Initialize", false, std::string("5.0.1"), "Fhw_Scan", YsqALM_CountID::BootFromFhw},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RemoveCounterFiles();
        UC_ALM alm;
        if (c.initialize) {
            alm.Initialize(std::string("Vessa ZA540"), std::nullopt, c.version, std::string("1"));
        }
        if (c.version) {
            // Sets the version even without Initialize, so in the last case it is the missing
            // Initialize alone that prevents the count.
            alm.SetVersion(*c.version);
        }
        // A source is set first so that the empty string of the second case has something to
        // clear. The start must then count as the user's.
        alm.SetLaunchApp("Fhw_Scan");
        if (c.launch) {
            alm.SetLaunchApp(c.launch);
        }
        alm.CountUpBootData(0);
        alm.Terminate();
        // Without Initialize or a version, not even an empty counter file may appear.
        const bool counts = c.initialize && c.version;
        EXPECT_EQ(CounterFiles().size(), counts ? 1u : 0u);
        if (counts) {
            EXPECT_EQ(Counter(c.counted), 1);
            // The other start counter must stay 0, so a start counted under both sources fails.
            EXPECT_EQ(Counter(c.counted == YsqALM_CountID::BootByUser ? YsqALM_CountID::BootFromFhw
                                                                      : YsqALM_CountID::BootByUser),
                      0);
        }
    }
}

TEST_F(UsageLog, TerminateCountsOneStartByTheStartsHostTag) {
    // Bound before UIController_Initialize, because the double reaches only controllers made while
    // it lives.
    test::ScopedPageSteps steps;
    YSQUC_Context_struct* h = nullptr;
    ASSERT_EQ(UIController_Initialize(&h), 1u);
    test::SetStartFacts(h, "Fhw_Scan", {test::Device("Vessa ZA540")});
    const std::string version = "5.0.1";
    ASSERT_EQ(UIController_SetString(h, 0xA000F, version.c_str(), static_cast<uint32_t>(version.size())), 1u);
    ASSERT_EQ(UIController_Update(h, 0), 1u);
    ASSERT_EQ(UIController_Update(h, 1), 1u) << std::hex << test::LastError(h);
    // Neither update writes a count; the start is counted at Terminate, so the counters can be
    // read only after it.
    EXPECT_TRUE(CounterFiles().empty());
    ASSERT_EQ(UIController_Terminate(&h), 1u);
    EXPECT_EQ(Counter(YsqALM_CountID::BootFromFhw), 1);
    EXPECT_EQ(Counter(YsqALM_CountID::BootByUser), 0);
}

TEST_F(UsageLog, AJobReportedTwiceCountsOnce) {
    ISM_SCAN_PARAM* p = nullptr;
    ISM_XFORM_INFO* x = nullptr;
    // Stops the test on failure, as the setters below need both objects.
    ASSERT_TRUE(NEW_SM_SCAN_PARAM(&p) == 0);
    ASSERT_TRUE(NEW_SM_XFORM_INFO(&x) == 0);
    // A photo-function job: colour, photo, A4, 300 dpi, JPEG, opened with the viewer.
    p->SetPullPushButtonType(3302);
    p->SetColorMode(4220);
    p->SetScanType(4160);
    p->SetPaperSize(4258);
    p->SetResolution(4284);
    p->SetOriginalFormat(4320);
    p->SetShowSaveDialog(4081);
    p->SetInterface(4720);
    p->SetCompressionQuality(4461);
    p->SetPDFCompression(4480);
    p->SetResizeImage(4553);
    p->SetSearchablePDF(4081);
    p->SetADFDuplexForAutoScan(4081);
    p->SetUSM(4081);
    p->SetUnsharpLevel(5400);
    // These eight setters share one signature, so a single loop over member pointers can give each
    // of them 4081.
    for (auto set :
         {&ISM_SCAN_PARAM::SetAutoImageProcess, &ISM_SCAN_PARAM::SetReduceShowThrough, &ISM_SCAN_PARAM::SetDescreen,
          &ISM_SCAN_PARAM::SetCuBS, &ISM_SCAN_PARAM::SetAdjustSkew, &ISM_SCAN_PARAM::SetAdjustDirection,
          &ISM_SCAN_PARAM::SetLargeSizeScan, &ISM_SCAN_PARAM::SetDeviceCompression}) {
        (p->*set)(4081);
    }
    // Format, quality, PDF compression and searchable PDF repeat the values set on the scan
    // parameters, so both objects describe the same job.
    x->SetXformType(0, 4320);
    x->SetImageCompression(4461);
    x->SetPDFCompression(4480);
    x->SetSearchablePDF(4081);

    UC_ALM alm;
    alm.Initialize(std::string("Vessa ZA540"), std::nullopt, std::string("5.0.1"), std::string("1"));
    alm.SetScannedPage(1);
    alm.SetSelectOpenApp(3619);
    alm.SetOpenAppName("@Viewer");
    alm.CountUpScanData(p, x);
    // The second report of the same job must add nothing.
    alm.CountUpScanData(p, x);
    // Read while alm is still open, so the count has to be in the file before Terminate.
    EXPECT_EQ(Counter(YsqALM_CountID::Scan), 1);
    // The next job counts again once the model starts one.
    alm.InitParameter();
    // Only the application name is set again after the reset; the page count and the selected
    // application are not, and the job still counts.
    alm.SetOpenAppName("@Viewer");
    alm.CountUpScanData(p, x);
    EXPECT_EQ(Counter(YsqALM_CountID::Scan), 2);
    alm.Terminate();
    DELETE_SM_SCAN_PARAM(&p);
    DELETE_SM_XFORM_INFO(&x);
}

}  // namespace
}  // namespace fennick
