/*
 * Supplies the usage-log tests with scan records, handlers, file access, an xmllint runner and a
 * clean environment. SetUp clears the folders and sets the environment and clock before each test;
 * TearDown takes back the process-wide hooks. A test that needs the plug-in installs it itself,
 * since SetUp has just removed the container it lives in.
 */
#include "alm_fixture.h"

#include <stdio.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "foundation/atomic_file.h"
#include "foundation/paths.h"
#include "orbtest/sandbox.h"
#include "orbtest/survey_double.h"
#include "ostrel/counter_names.h"

namespace ostreltest {

ScanJob::ScanJob() {
    if (NEW_SM_SCAN_PARAM(&param_) != 0 || NEW_SM_XFORM_INFO(&xform_) != 0) throw std::runtime_error("records");
    ISM_SCAN_PARAM& p = *param_;
    p.SetPullPushButtonType(3302);
    p.SetColorMode(4220);
    p.SetScanType(4160);
    p.SetPaperSize(4258);
    p.SetResolution(4284);
    p.SetOriginalFormat(4320);
    p.SetShowSaveDialog(4081);
    p.SetInterface(4720);
    p.SetCompressionQuality(4461);
    p.SetPDFCompression(4480);
    p.SetResizeImage(4553);
    p.SetSearchablePDF(4081);
    p.SetADFDuplexForAutoScan(4081);
    p.SetUSM(4081);
    p.SetUnsharpLevel(5400);
    // These eight options share one argument type and one value, so they are set through member
    // pointers.
    for (auto set :
         {&ISM_SCAN_PARAM::SetAutoImageProcess, &ISM_SCAN_PARAM::SetReduceShowThrough, &ISM_SCAN_PARAM::SetDescreen,
          &ISM_SCAN_PARAM::SetCuBS, &ISM_SCAN_PARAM::SetAdjustSkew, &ISM_SCAN_PARAM::SetAdjustDirection,
          &ISM_SCAN_PARAM::SetLargeSizeScan, &ISM_SCAN_PARAM::SetDeviceCompression}) {
        (p.*set)(4081);
    }
    // The transform record repeats the values given to the scan record above (4320, 4461, 4480,
    // 4081); change them together to keep the two in agreement.
    xform_->SetXformType(0, 4320);
    xform_->SetImageCompression(4461);
    xform_->SetPDFCompression(4480);
    xform_->SetSearchablePDF(4081);
    extra.pageCount = 1;
    extra.imageType = 0;
    extra.afterScanAction = 3619;
    extra.applicationName = "@Viewer";
}

ScanJob::~ScanJob() {
    DELETE_SM_SCAN_PARAM(&param_);
    DELETE_SM_XFORM_INFO(&xform_);
}

// EXPECT_TRUE does not stop the test: if Initialize fails, the test is marked as failed but still
// receives the handler.
std::unique_ptr<YsqALM_Handler> openHandler(const char* version, const char* scanners) {
    auto handler = std::make_unique<YsqALM_Handler>();
    EXPECT_TRUE(handler->Initialize(nullptr, nullptr, version, ostrel::kCounterCount, scanners));
    return handler;
}

// Returning a set lets tests compare names without regard to counter order.
std::set<std::string> countedNames(const YsqALM_Handler& handler) {
    std::set<std::string> names;
    for (std::uint32_t i = 0; i < ostrel::kCounterCount; ++i) {
        const auto id = static_cast<YsqALM_CountID>(i);
        if (handler.counter(id) != 0) names.emplace(ostrel::counterName(id));
    }
    return names;
}

// Throws when the file cannot be opened, so a missing file is not mistaken for an empty one.
// Binary mode keeps the bytes exact.
std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeText(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

namespace {

// Quotes one argument for the shell. A single quote cannot appear inside single quotes, so each
// one closes the string, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
std::string quoted(const std::string& s) {
    std::string q = "'";
    for (char c : s) {
        if (c == '\'') {
            q += "'\\''";
        } else {
            q += c;
        }
    }
    return q + "'";
}

}  // namespace

// The status stays -1 if the pipe cannot be opened or the command ends by a signal; otherwise it
// is the exit code. Error output is discarded, and standard output is read to its end before
// pclose collects the status.
ToolRun xmllint(const std::vector<std::string>& arguments) {
    std::string command = quoted(ORB_XMLLINT);
    for (const std::string& a : arguments) command += " " + quoted(a);
    command += " 2>/dev/null";
    ToolRun run;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return run;
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) run.out.append(buffer, n);
    const int status = ::pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

void UsageLogTest::SetUp() {
    // Errors are collected and ignored.
    std::error_code ec;
    fs::remove_all(counterFile().parent_path(), ec);
    fs::remove_all(container(), ec);
    surveyLog_ = orbtest::sandboxRoot() / "survey.log";
    fs::remove(surveyLog_, ec);
    ::setenv("ORBELLINA_SURVEY_DOUBLE_LOG", surveyLog_.c_str(), 1);
    ::unsetenv("ORBELLINA_SURVEY_DOUBLE_SUPPORTED");
    ::unsetenv("ORBELLINA_SURVEY_DOUBLE_WRITE");
    ::setenv("TZ", "UTC", 1);
    // UTC, set just above, keeps the local dates in the counter file and log name independent of
    // the machine. The test keeps its own pointer to the clock so that it can move the time.
    clock_ = std::make_shared<dispatch::ManualClock>();
    clockGuard_ = std::make_unique<dispatch::ScopedClock>(clock_);
}

void UsageLogTest::TearDown() {
    // The fault hook is global, so one left set by a test would reach the next.
    foundation::setAtomicFileFaultHook({});
    clockGuard_.reset();
}

fs::path UsageLogTest::container() const { return foundation::Paths::container(ostrel::kSurveyGroup); }

void UsageLogTest::installPlugIn() { installPlugIn(orbtest::surveyDoubleModule()); }

// Installs at the path the handler itself computes, so both agree on the location.
void UsageLogTest::installPlugIn(const fs::path& module) {
    orbtest::installSurveyDouble(YsqALM_Handler::SurveyPlugInModule(), module);
}

}  // namespace ostreltest
