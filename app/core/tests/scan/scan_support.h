// What the driver's suites share: a dialog factory that records every window
// and runs the progress dialog's job on the calling worker (as the headless
// host does), recording ports, and a fixture with sandboxed folders on the
// fake model.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/dialogs.h"
#include "core/model_bridge.h"
#include "core/scan_module.h"
#include "coretest/recording_hosts.h"
#include "modelfake/model_fake.h"

namespace scantest {

namespace fs = std::filesystem;

// The start token the tests' scans run under.
inline constexpr int kToken = core::kFirstStartToken;

struct ShownDialog {
    int dialogId = 0;
    int scanId = 0;
    int titleId = 0;
    int value = -1;
    int xformType = -1;
    bool hasArgument = false;
    uint32_t retCode = 0;
};

// Installs itself as the dialog factory while it lives.
class JobDialogs {
  public:
    JobDialogs();
    ~JobDialogs();
    // Answers of the windows of one dialog id, in order; 2 once they run out.
    void answer(int dialogId, std::vector<int> answers);
    // The save dialog's output names (given the input list).
    void saveOutputs(std::function<std::vector<core::ImageObject>(const std::vector<core::ImageObject>&)> make);
    std::vector<ShownDialog> shown() const;
    std::vector<int> ids() const;
    // Progress records the jobs reported.
    std::vector<core::ProgressRecord> progress() const;

    struct State;

  private:
    std::shared_ptr<State> state_;
};

// Records the driver's outward calls.
struct PortLog {
    std::mutex m;
    std::set<std::string> withTable;  // device names the model has a table for
    std::vector<std::pair<std::string, int>> registered;
    std::deque<bool> launchAnswers;  // false once they run out
    std::vector<std::string> launched;
    std::vector<std::vector<std::string>> launchedFiles;
    int endOrbelle = 0;
    int quits = 0;
    int printers = 1;
    int pageIdCleared = 0;
    // The conversion (null: each page moved to its output name).
    std::function<uint32_t(std::vector<core::ImageObject>&, int)> convert;
    std::vector<std::vector<core::ImageObject>> conversions;
};

core::ScanRoadPorts RecordingPorts(const std::shared_ptr<PortLog>& log);

// The fake model, the recording hosts and dialogs, sandboxed temporary and
// save folders, and a driver reset before and after.
class DriverTest : public ::testing::Test {
  public:
    void SetUp() override;
    void TearDown() override;

    modelfake::FakeModel& model() { return modelfake::FakeModel::instance(); }
    // Sets a string value reached through a settings value (id 0xF000 + n).
    void setStringSetting(uint32_t uiid, const std::string& text);
    void setDated(bool on);

    std::unique_ptr<coretest::CoreFixture> core_;
    std::unique_ptr<JobDialogs> dialogs_;
    std::shared_ptr<PortLog> ports_;
    fs::path temp_;
    fs::path save_;
    uint32_t nextStringId_ = 0xF100;
};

// Makes an empty file (and its folder).
void Touch(const fs::path& path);
// Today as the file functions stamp it ("%Y%m%d" or "%Y_%m_%d").
std::string Today(const char* format);

}  // namespace scantest
