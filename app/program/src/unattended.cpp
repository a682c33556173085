#include "orbellina/unattended.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <utility>

#include "core/messages.h"
#include "core/strings.h"
#include "layouts/layouts.h"
#include "orb_ids.h"
#include "orbellina/forwarding_driver.h"
#include "workspace/workspace.h"

namespace orbellina {

namespace fs = std::filesystem;

namespace {

void logLine(const std::string& line) { std::fprintf(stderr, "orbellina: %s\n", line.c_str()); }

// Every function that reaches the scan road ends with files in place; these
// do not: 3335 does nothing, 8106 writes the device's name only.
bool savesFiles(int functionId) { return functionId != ids::page::kNone && functionId != 8106; }

std::string oneLine(std::string text) {
    std::replace(text.begin(), text.end(), '\n', ' ');
    return text;
}

// What a person would read first in a dialog: its title, then its message or
// the first text of its layout.
std::string dialogText(const core::PlainDlgMain::Setup& s) {
    std::string out = core::Text(s.context, s.titleId);
    auto add = [&](int id) {
        const std::string t = oneLine(core::Text(s.context, id));
        if (t.empty() || t == out) return false;
        out += out.empty() ? t : ": " + t;
        return true;
    };
    if (s.messageId >= 1000) {
        add(s.messageId);
    } else {
        for (const layouts::OwnedRow& row : layouts::RowsOf(layouts::LayoutFor(s.dialogId)))
            if ((row.type == layouts::kLabel || row.type == layouts::kWrapLabel) && row.stringId != 0 &&
                add(row.stringId))
                break;
    }
    return out;
}

// What a progress window is working at: the function by its name, or the job.
std::string jobText(const ProgressRequest& r, int context) {
    switch (r.scanId) {
        case 8125:
            return "joining the stitched pieces";
        case 8126:
            return r.argument ? "converting the scanned pages" : "refreshing the list of scanners";
        case 8127:
            return "recognising text";
        default:
            break;
    }
    const std::string name = oneLine(core::Text(context, r.scanId));
    return name.empty() ? "scanning" : name;
}

// A dialog window without a screen: questions answer from the script,
// progress windows run their job here, on the calling worker.
class HeadlessDialog final : public core::PlainDlgMain {
  public:
    explicit HeadlessDialog(std::shared_ptr<UnattendedRun> run) : run_(std::move(run)) {}

    int DoModal(ui::Window*, int) override {
        const Setup& s = setup_;
        if (s.dialogId == core::kDlgProgress) {
            ProgressRequest request{s.dialogId, s.scanId, s.argument, s.xformType, s.messageId};
            request.context = s.context;
            ret_ = run_->runProgress(request);
            return complete(core::kAnswerJobEnded);
        }
        const int answer = run_->answerDialog(s.dialogId, dialogText(s));
        if (s.dialogId == kSaveDialog && answer != core::kAnswerOK) run_->saveRefused(in_.size());
        ret_ = std::uint32_t(answer);
        return complete(answer);
    }

    static constexpr int kSaveDialog = ids::page::kSaveDialog;

  private:
    std::shared_ptr<UnattendedRun> run_;
};

class ScriptedBoxes final : public core::MessageBoxHost {
  public:
    explicit ScriptedBoxes(std::shared_ptr<UnattendedRun> run) : run_(std::move(run)) {}
    int present(const core::MessageSpec& spec, ui::Window*, const std::function<void()>&) override {
        // The text holds the code line already.
        return run_->answerMessage(spec.code, spec.text);
    }

  private:
    std::shared_ptr<UnattendedRun> run_;
};

// Passes every hand-off on and notes which files went where.
class ReportingWorkspace final : public workspace::Workspace {
  public:
    ReportingWorkspace(std::shared_ptr<workspace::Workspace> inner, std::weak_ptr<UnattendedRun> run)
        : inner_(std::move(inner)), run_(std::move(run)) {}
    bool openFiles(const std::vector<fs::path>& files) override {
        return note("the viewer", files, inner_->openFiles(files));
    }
    bool revealFiles(const std::vector<fs::path>& files) override {
        return note("the file manager", files, inner_->revealFiles(files));
    }
    bool mailFiles(const std::vector<fs::path>& files) override {
        return note("the mailer", files, inner_->mailFiles(files));
    }
    std::string defaultMailer() override { return inner_->defaultMailer(); }
    bool openUrl(const std::string& url) override { return inner_->openUrl(url); }
    std::vector<workspace::DesktopEntry> applications() override { return inner_->applications(); }
    bool launch(const workspace::Application& app, const std::vector<std::string>& args,
                const std::vector<fs::path>& files) override {
        return note(app.path.string(), files, inner_->launch(app, args, files));
    }

  private:
    bool note(const std::string& target, const std::vector<fs::path>& files, bool ok) {
        if (ok && !files.empty())
            if (auto run = run_.lock()) run->handedOff(target, files);
        return ok;
    }
    std::shared_ptr<workspace::Workspace> inner_;
    std::weak_ptr<UnattendedRun> run_;
};

// The driver of an unattended run: functions that only show windows are
// refused; everything else passes through.
class GuardedDriver final : public ForwardingDriver {
  public:
    GuardedDriver(std::shared_ptr<core::ScanDriver> inner, std::weak_ptr<UnattendedRun> run)
        : ForwardingDriver(std::move(inner)), run_(std::move(run)) {}
    int ExecFunction(ui::Window* window, int functionID, int uicid) override {
        if (needsDisplay(functionID)) {
            if (auto run = run_.lock()) run->refuseFunction(functionID);
            return core::kExecFinished;
        }
        const int answer = ForwardingDriver::ExecFunction(window, functionID, uicid);
        // Taken at once: a later device registration starts the engine again
        // and forgets the function's error.
        if (auto run = run_.lock())
            run->functionEnded(functionID, inner()->GetScanModuleLastError(), inner()->GetSavedFileCount(),
                               inner()->GetPlacedFiles(), inner()->GetRecoveredFolder());
        return answer;
    }

  private:
    std::weak_ptr<UnattendedRun> run_;
};

}  // namespace

std::shared_ptr<core::ScanDriver> UnattendedRun::guardDriver(std::shared_ptr<core::ScanDriver> driver) {
    if (!driver) return driver;
    return std::make_shared<GuardedDriver>(std::move(driver), weak_from_this());
}

UnattendedRun::UnattendedRun(Answers answers) : answers_(std::move(answers)) {}

void UnattendedRun::install() {
    std::shared_ptr<UnattendedRun> self = shared_from_this();
    core::SetDlgMainFactory([self] { return std::make_unique<HeadlessDialog>(self); });
    core::SetMessageBoxHost(std::make_shared<ScriptedBoxes>(self));
    // Chosen here rather than by setting the variable: other threads run by
    // now, and a variable added reallocates the environment they read.
    const char* ws = std::getenv(workspace::kWorkspaceEnv);
    workspace::setShared(std::make_shared<ReportingWorkspace>(
        ws == nullptr || *ws == '\0' ? workspace::makeRecorder("-") : workspace::fromEnvironment(), self));
}

void UnattendedRun::setProgressJob(ProgressJob job) {
    std::lock_guard<std::mutex> lock(m_);
    progress_ = std::move(job);
}

int UnattendedRun::answerDialog(int dialogId, const std::string& text) {
    const int answer = answers_.dialog(dialogId);
    logLine(fmt::format("dialog {} \"{}\": answered {}", dialogId, text, answer));
    return answer;
}

void UnattendedRun::windowShown(int dialogId, const std::string& title) {
    logLine(fmt::format("window {} \"{}\" shown", dialogId, title));
}

int UnattendedRun::answerMessage(std::uint32_t code, const std::string& text) {
    const int answer = answers_.message(code);
    logLine(fmt::format("message 0x{:X} \"{}\": answered {}", code, text, answer));
    if (code == 0) {
        // A text without a code of ours: the device's own words.
        std::lock_guard<std::mutex> lock(m_);
        deviceText_ = text.substr(0, text.find('\n'));
    }
    return answer;
}

std::uint32_t UnattendedRun::runProgress(const ProgressRequest& request) {
    ProgressJob job;
    {
        std::lock_guard<std::mutex> lock(m_);
        job = progress_;
    }
    if (!job) return 0;
    const std::string label = fmt::format("progress {} ({})", request.scanId, jobText(request, request.context));
    logLine(label + " started");
    // Each new page count and each new status text is logged once; the
    // indeterminate preset (every field 0xFFFFFFFF) says nothing yet.
    auto last = std::make_shared<std::optional<std::pair<std::uint32_t, std::uint32_t>>>();
    auto lastStatus = std::make_shared<std::string>();
    const std::uint32_t code =
        job(request, [label, last, lastStatus, context = request.context](SM_ProgressInfo_struct r) {
            if (r.totalImgCount == 0xFFFFFFFFu) return;
            const int statusId = layouts::StatusStringId(static_cast<std::int32_t>(r.scanStatusMsg));
            const std::string status = statusId != 0 ? oneLine(core::Text(context, statusId)) : std::string();
            if (!status.empty() && status != *lastStatus) {
                *lastStatus = status;
                logLine(fmt::format("{}: \"{}\"", label, status));
            }
            const auto now = std::make_pair(r.finishedImgCount, r.totalImgCount);
            if (*last == now) return;
            *last = now;
            logLine(fmt::format("{}: {} of {} pages done", label, r.finishedImgCount, r.totalImgCount));
        });
    logLine(fmt::format("{} ended with 0x{:X}", label, code));
    return code;
}

void UnattendedRun::refuseFunction(int functionId) {
    std::lock_guard<std::mutex> lock(m_);
    refusedFunction_ = functionId;
}

void UnattendedRun::functionEnded(int functionId, std::uint32_t error, std::size_t savedFiles,
                                  std::vector<std::string> placed, std::string recovered) {
    std::lock_guard<std::mutex> lock(m_);
    ranFunction_ = functionId;
    functionError_ = error;
    savedFiles_ = savedFiles;
    placed_ = std::move(placed);
    recovered_ = std::move(recovered);
}

void UnattendedRun::saveRefused(std::size_t pagesLeft) {
    std::lock_guard<std::mutex> lock(m_);
    pagesLeft_ = pagesLeft;
}

void UnattendedRun::handedOff(const std::string& target, const std::vector<fs::path>& files) {
    std::lock_guard<std::mutex> lock(m_);
    handOffs_.emplace_back(target, files);
}

int UnattendedRun::finish(std::uint32_t lastError, int context, std::FILE* out, bool interrupted) {
    std::lock_guard<std::mutex> lock(m_);
    std::vector<fs::path> told;
    for (const auto& [target, files] : handOffs_) {
        for (const fs::path& f : files) std::fprintf(out, "saved %s\n", f.c_str());
        told.insert(told.end(), files.begin(), files.end());
        std::fprintf(out, "handed to %s\n", target.c_str());
    }
    // Files in place that went to no one (the function failed after them);
    // one the hand-off moved elsewhere was told where it went.
    for (const std::string& f : placed_) {
        std::error_code ec;
        if (std::find(told.begin(), told.end(), fs::path(f)) == told.end() && fs::exists(f, ec)) {
            std::fprintf(out, "saved %s\n", f.c_str());
        }
    }
    if (!recovered_.empty()) std::fprintf(out, "pages that were not saved were kept in %s\n", recovered_.c_str());
    int code = 0;
    const std::uint32_t error = lastError != 0 ? lastError : functionError_;
    if (interrupted) {
        std::fprintf(out, "interrupted: the scan was cancelled\n");
        code = 130;
    } else if (refusedFunction_) {
        std::fprintf(out, "function %d needs a display\n", *refusedFunction_);
        code = 2;
    } else if (pagesLeft_) {
        std::fprintf(out, "the save dialog was cancelled; %zu pages left unsaved\n", *pagesLeft_);
        code = 1;
    } else if (error != 0) {
        // A device's failure is told in the device's own words, which the
        // run showed; the engine's code for it says only that one occurred.
        std::string text = deviceText_;
        if (text.empty()) text = core::ChooseMessage(error, context).text;
        std::fprintf(out, "error 0x%X: %s\n", error, text.c_str());
        code = 1;
    } else if (ranFunction_ && savesFiles(*ranFunction_) && savedFiles_ == 0) {
        // A scan that ends without an error and without a file is no success.
        std::fprintf(out, "function %d saved nothing\n", *ranFunction_);
        code = 1;
    } else if (!recovered_.empty()) {
        code = 1;  // what is in the recovery folder was not saved
    }
    std::fflush(out);
    return code;
}

}  // namespace orbellina
