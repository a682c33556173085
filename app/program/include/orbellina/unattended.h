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
#include "core/driver_port.h"
#include "core/scan_driver.h"
#include "orbellina/answers.h"

namespace orbellina {

// What a progress window was opened for: its scan id (the scan wait, the
// device wait, a conversion with its output list, OCR, the stitch join) and
// the job's argument.
struct ProgressRequest {
    int dialogId = 0;
    int scanId = 0;
    std::shared_ptr<void> argument;
    int xformType = 0;
    int messageId = 0;
    int context = 0;  // the settings context the window was opened for
};

// Runs a progress window's job on the calling worker, telling `progress` each
// record; answers the job's code (the window's RetCode, 0 for success).
// Installed by the program from its scan driver.
using ProgressJob =
    std::function<std::uint32_t(const ProgressRequest& request, const core::ProgressCallback& progress)>;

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
    // The function has ended with the driver's last error and the number of
    // files it placed; `placed` names them, also those of a function that
    // failed part way, and `recovered` is the folder that keeps what it could
    // not place.
    void functionEnded(int functionId, std::uint32_t error, std::size_t savedFiles,
                       std::vector<std::string> placed = {}, std::string recovered = {});
    // The lines of the end of the run on `out`, and the exit code: 2 for a
    // refused function, 1 after a refused save dialog, with an error (the
    // last error, else the function's own: "error 0x...: <message text>"),
    // when a scan function placed no file or when pages were kept in the
    // recovery folder, else 0. Every file placed is named ("saved <path>"),
    // handed on or not, and so is the recovery folder.
    // After SIGINT or SIGTERM (interrupted) the run says so instead and
    // answers 130.
    int finish(std::uint32_t lastError, int context, std::FILE* out, bool interrupted = false);

    // Used by the headless windows.
    int answerDialog(int dialogId, const std::string& text);
    // A window of the toolkit was shown (runs with --windows).
    void windowShown(int dialogId, const std::string& title);
    int answerMessage(std::uint32_t code, const std::string& text);
    // Runs the job and logs its progress records; the window's answer is
    // core::kAnswerJobEnded, its RetCode the job's code.
    std::uint32_t runProgress(const ProgressRequest& request);
    void saveRefused(std::size_t pagesLeft);
    void handedOff(const std::string& target, const std::vector<std::filesystem::path>& files);

  private:
    Answers answers_;
    mutable std::mutex m_;
    ProgressJob progress_;
    std::optional<int> refusedFunction_;
    std::optional<int> ranFunction_;
    std::uint32_t functionError_ = 0;
    std::string deviceText_;  // the first line of the last device's text shown
    std::size_t savedFiles_ = 0;
    std::vector<std::string> placed_;
    std::string recovered_;
    std::optional<std::size_t> pagesLeft_;
    std::vector<std::pair<std::string, std::vector<std::filesystem::path>>> handOffs_;
};

}  // namespace orbellina
