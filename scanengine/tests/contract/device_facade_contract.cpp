/*
 * Drives a device facade through the calls of one scan: find the scanner, request the scan, send
 * events and pull pages until none comes. The fixture supplies the settings and a folder that is
 * made before a test and removed after it, and StartScan joins them with the facade the test made
 * and hands back the device that later calls need. The bodies run where a program instantiates the
 * suite with its own maker. A request that yields nothing is judged by its error: clear at the
 * normal end, set for an unknown scanner, and the driver's cancel code after a cancel.
 */
#include "contract/device_facade_contract.h"

#include <algorithm>

#include "foundation/paths.h"

namespace pardewtest {

namespace fs = std::filesystem;

void DeviceFacadeContract::SetUp() {
    ASSERT_EQ(NEW_SM_SCAN_PARAM(&settings_), 0u);
    settings_->SetUIMode(4081);
    settings_->SetPullPushScan(4770);
    settings_->SetInterface(4720);
    settings_->SetScanType(4167);
    settings_->SetPaperSize(4258);
    settings_->SetResolution(4280);
    settings_->SetColorMode(4220);
    settings_->SetMaxImageWidth(21000);
    settings_->SetMaxImageLength(30000);
    folder_ = foundation::Paths::workFolder() / "contract";
    fs::create_directories(folder_);
}

void DeviceFacadeContract::TearDown() {
    // A fatal failure in SetUp skips the test body but not TearDown, so the pointer may still be
    // null here.
    if (settings_ != nullptr) DELETE_SM_SCAN_PARAM(&settings_);
    // The error_code overload does not throw, and its result is dropped: a folder that cannot be
    // removed does not fail the test.
    std::error_code ec;
    fs::remove_all(folder_, ec);
}

::testing::AssertionResult DeviceFacadeContract::StartScan(const FacadeUnderTest& f,
                                                           std::shared_ptr<pardew::ScanDevice>* device) {
    // Serves the failure text alone, so the test's own error object holds just what the test's own
    // calls put there.
    foundation::Error error;
    *device = f.facade->YsqICA_GetScanDevice(f.name, settings_, &error);
    if (!*device) return ::testing::AssertionFailure() << "no device: " << error.message;
    const pardew::ScanSize size;
    if (!f.facade->YsqICA_RequestScan(*device, settings_, &size, (folder_ / "IMG_0001__").string(), &error)) {
        return ::testing::AssertionFailure() << "the scan was refused: " << error.message;
    }
    return ::testing::AssertionSuccess();
}

TEST_P(DeviceFacadeContract, PagesComeOneByOneThenTheSequenceEnds) {
    const FacadeUnderTest f = GetParam().make(2, 0);
    foundation::Error error;
    const auto names = f.facade->YsqICA_GetDSNames(&error);
    ASSERT_TRUE(names) << error.message;
    EXPECT_NE(std::find(names->begin(), names->end(), f.name), names->end());
    std::shared_ptr<pardew::ScanDevice> device;
    ASSERT_TRUE(StartScan(f, &device));
    // Events 1 and 2 are accepted and change nothing.
    EXPECT_TRUE(f.facade->YsqICA_SetEvent(device, YSQICA_SETEVENT_END_MULTIPAGE, &error)) << error.message;
    EXPECT_TRUE(f.facade->YsqICA_SetEvent(device, YSQICA_SETEVENT_NEXT, &error)) << error.message;
    std::vector<std::string> files;
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const auto page = f.facade->YsqICA_GetImageProperty(device, settings_, &error);
        ASSERT_TRUE(page) << error.message;
        EXPECT_FALSE(error.isSet()) << error.message;
        // The page's file lies where the engine asked, named after the save path.
        EXPECT_TRUE(fs::exists(page->imageURL));
        EXPECT_EQ(fs::path(page->imageURL).parent_path(), folder_);
        // rfind from position 0 can match at the start alone: 0 means the name begins with the
        // prefix, npos that it does not.
        EXPECT_EQ(fs::path(page->imageURL).filename().string().rfind("IMG_0001__", 0), 0u) << page->imageURL;
        files.push_back(page->imageURL);
        ASSERT_TRUE(page->imageProperty);
        EXPECT_GT(page->imageProperty->width, 0u);
        EXPECT_GT(page->imageProperty->height, 0u);
        EXPECT_TRUE(f.facade->YsqICA_GetStatus(device, &error));
    }
    EXPECT_NE(files[0], files[1]) << "a page's file was reused";
    // The third request after make(2, 0): no page together with a clear error is how the end of
    // the sequence shows.
    EXPECT_FALSE(f.facade->YsqICA_GetImageProperty(device, settings_, &error));
    EXPECT_FALSE(error.isSet()) << error.domain << " " << error.code << " " << error.message;
}

TEST_P(DeviceFacadeContract, AnUnknownScannerIsNotFound) {
    const FacadeUnderTest f = GetParam().make(1, 0);
    foundation::Error error;
    EXPECT_FALSE(f.facade->YsqICA_GetScanDevice("No Such Scanner", settings_, &error));
    EXPECT_TRUE(error.isSet());
    EXPECT_NE(error.domain, pardew::kICADriverErrorDomain);
    EXPECT_EQ(error.code, 0xF9200);
}

// The scanner still has pages to scan when the cancel comes (it waits at page 2).
TEST_P(DeviceFacadeContract, ACancelEndsTheSequenceWithTheDriversCancelCode) {
    const FacadeUnderTest f = GetParam().make(3, 2);
    foundation::Error error;
    std::shared_ptr<pardew::ScanDevice> device;
    ASSERT_TRUE(StartScan(f, &device));
    // Page 1 is taken first, so the request after the cancel stands where page 2 would have come.
    ASSERT_TRUE(f.facade->YsqICA_GetImageProperty(device, settings_, &error)) << error.message;
    EXPECT_TRUE(f.facade->YsqICA_SetEvent(device, YSQICA_SETEVENT_CANCEL, &error)) << error.message;
    EXPECT_FALSE(f.facade->YsqICA_GetImageProperty(device, settings_, &error));
    EXPECT_EQ(error.domain, pardew::kICADriverErrorDomain);
    EXPECT_EQ(error.code, pardew::kICADriverCancelled);
}

}  // namespace pardewtest
