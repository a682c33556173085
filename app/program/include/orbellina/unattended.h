// Unattended runs: one one-click function with no person and no display.
// Questions, notices and message boxes take scripted answers (answers.h),
// each logged to stderr with its id or code and text; progress windows run
// their job on the calling worker; files handed off are reported on stdout.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/dialogs.h"
#include "core/scan_driver.h"
#include "orbellina/answers.h"

namespace orbellina {

// Runs a progress window's job (scan wait, device wait, OCR, stitch join) on
// the calling worker; answers DoModal's answer. Installed by the scan driver.
using ProgressJob = std::function<int(core::DlgMain& dialog)>;

class UnattendedRun : public std::enable_shared_from_this<UnattendedRun> {
  public:
    explicit UnattendedRun(Answers answers);
    // Installs the headless dialog factory, the message-box host and the
    // reporting workspace (around ORBELLINA_WORKSPACE, "record:-" when unset).
    void install();
    void setProgressJob(ProgressJob job);
    // The driver as this run uses it: a window-only function is refused
    // (exit 2) instead of run.
    std::shared_ptr<core::ScanDriver> guardDriver(std::shared_ptr<core::ScanDriver> driver);

    // The function could not run without a display (exit 2).
    void refuseFunction(int functionId);
    // The lines of the end of the run on `out`, and the exit code: 2 for a
    // refused function, 1 after a refused save dialog or with lastError set
    // ("error 0x...: <message text>"), else 0.
    int finish(std::uint32_t lastError, int context, std::FILE* out);

    // Used by the headless windows.
    int answerDialog(int dialogId, const std::string& text);
    int answerMessage(std::uint32_t code, const std::string& text);
    int runProgress(core::DlgMain& dialog);
    void saveRefused(std::size_t pagesLeft);
    void handedOff(const std::string& target, const std::vector<std::filesystem::path>& files);

  private:
    Answers answers_;
    mutable std::mutex m_;
    ProgressJob progress_;
    std::optional<int> refusedFunction_;
    std::optional<std::size_t> pagesLeft_;
    std::vector<std::pair<std::string, std::vector<std::filesystem::path>>> handOffs_;
};

}  // namespace orbellina
