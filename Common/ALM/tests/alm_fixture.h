// Shared pieces of the usage-log tests: scan records filled as a job of the
// photo function, a handler opened without a file, and the sandbox's folders.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ALMModule.h"
#include "dispatch/clock.h"
#include "ostrel/alm_handler.h"

namespace ostreltest {

namespace fs = std::filesystem;

// The records of one scan job: the photo function, colour, photo type, A4,
// 300 dpi, JPEG without the save dialog, standard quality, no resizing, no
// image options, opened with the OS viewer.
class ScanJob {
  public:
    ScanJob();
    ~ScanJob();
    ScanJob(const ScanJob&) = delete;
    ScanJob& operator=(const ScanJob&) = delete;

    ISM_SCAN_PARAM& param() { return *param_; }
    ISM_XFORM_INFO& xform() { return *xform_; }
    const ISM_SCAN_PARAM* paramPtr() const { return param_; }
    const ISM_XFORM_INFO* xformPtr() const { return xform_; }
    YsqALM_ScanExtraData extra{};

  private:
    ISM_SCAN_PARAM* param_ = nullptr;
    ISM_XFORM_INFO* xform_ = nullptr;
};

// A handler opened with no counter file read.
std::unique_ptr<YsqALM_Handler> openHandler(const char* version = "5.0.1", const char* scanners = "Scanner One");

// Names of the handler's nonzero counters.
std::set<std::string> countedNames(const YsqALM_Handler& handler);

std::string readText(const fs::path& path);
void writeText(const fs::path& path, const std::string& text);

// Runs xmllint with the arguments (each quoted); its standard output.
struct ToolRun {
    int status = -1;
    std::string out;
};
ToolRun xmllint(const std::vector<std::string>& arguments);

// Each test starts without a counter file or survey container, with a manual
// clock and the double's log in the sandbox.
class UsageLogTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    fs::path counterFile() const { return YsqALM_Handler::CounterFilePath("Duvu"); }
    fs::path container() const;
    // Installs the survey double (or another module) as the plug-in.
    void installPlugIn();
    void installPlugIn(const fs::path& module);

    std::shared_ptr<dispatch::ManualClock> clock_;
    std::unique_ptr<dispatch::ScopedClock> clockGuard_;
    fs::path surveyLog_;
};

}  // namespace ostreltest
