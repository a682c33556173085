// After the scan: report it, ask how to save, name the outputs, convert the
// pages into them, hand them on and end the start. Each run's pages live in a
// folder of its own; what could not be placed is kept in the recovery folder.
#include <cstdio>
#include <filesystem>

#include "core/file_ops.h"
#include "core/files.h"
#include "core/messages.h"
#include "core/model_bridge.h"
#include "core/scan_module.h"
#include "core/string_ids.h"
#include "core/strings.h"
#include "dispatch/clock.h"
#include "foundation/paths.h"
#include "foundation/process.h"
#include "orb_ids.h"
#include "pardew/run_leftovers.h"
#include "scan_module_internal.h"

namespace core {

namespace fs = std::filesystem;

namespace scanmodule {

// A missing path or a folder is left alone; the error code overload keeps a failed check from
// throwing.
void RemovePage(const std::string& path) {
    std::error_code ec;
    if (fs::is_regular_file(path, ec)) FileOps()->Remove(path);
}

}  // namespace scanmodule

// Cuts the stem at its last underscore to drop the page number. Undated names need two
// underscores: "Scan_A_0001" splits at 0, 4, 6 and 11 and gives "Scan_A", while "Scan_0001" falls
// back to "IMG". For dated names one is enough, so "Scan_0001" gives "Scan". An underscore in
// first place isn't counted, since the search starts at 1.
std::string OutputNamePrefix(const std::string& stem, bool dated) {
    std::vector<size_t> splits{0};
    for (size_t at = stem.find('_', 1); at != std::string::npos; at = stem.find('_', at + 1)) splits.push_back(at);
    splits.push_back(stem.size());
    const bool cut = dated ? splits.size() > 2 : splits.size() >= 4;
    return cut ? stem.substr(0, splits[splits.size() - 2]) : std::string("IMG");
}

namespace scanmodule {

fs::path RecoveryBase() { return foundation::Paths::userApplicationSupport() / "orbellina" / "recovered"; }

// Moves the files into a new folder of the recovery folder named by the
// time, each under the name it is kept by; the folder, or "" when one could
// not be kept there.
std::string KeepInRecovery(const std::vector<pardew::KeptFile>& files) {
    if (files.empty()) return {};
    const std::time_t t = std::chrono::system_clock::to_time_t(dispatch::wallNow());
    std::tm local{};
    localtime_r(&t, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    fs::path folder = RecoveryBase() / stamp;
    std::error_code ec;
    // Folders kept within the same second share a stamp, so the second one gets "-1" and the third
    // "-2" instead of mixing their files.
    for (int n = 1; fs::exists(folder, ec); ++n)
        folder = RecoveryBase() / (std::string(stamp) + "-" + std::to_string(n));
    fs::create_directories(folder, ec);
    bool all = !ec;
    for (const pardew::KeptFile& f : files) {
        if (!all) break;
        // The first failed move stops the loop and makes the result empty, though files moved
        // before it already lie in the new folder.
        all = FileOps()->Move(f.path.string(), (folder / f.name).string()) == 0;
    }
    return all ? folder.string() : std::string();
}

// " (N scanned pages ... as page files)" when some of the files are pages no
// finished output holds.
std::string PagesNote(const std::vector<pardew::KeptFile>& files) {
    const auto pages = std::count_if(files.begin(), files.end(), [](const pardew::KeptFile& f) { return f.page; });
    if (pages == 0) return {};
    return " (" + std::to_string(pages) + " scanned page" + (pages == 1 ? "" : "s") +
           " not saved in a finished file, as page files)";
}

}  // namespace scanmodule

std::string ScanModuleInterface::StagingFor(int uicid) {
    // The pieces of a stitch run stay in one folder until the join.
    std::error_code ec;
    // Later calls of the same run return here, until CloseStaging clears staging_.
    if (!staging_.empty() && fs::is_directory(staging_, ec)) return staging_;
    const fs::path temp = scanmodule::TemporaryFolder(uicid);
    foundation::Error error;
    // Held until the function returns, so collecting the dead folders and making the new one
    // happen under one lock.
    foundation::OwnedFoldersLock lock(temp);
    // Pages of runs that ended early go to the recovery folder first.
    foundation::collectDeadFolders(temp, "orbellina-run-", [](const fs::path& folder) {
        const std::vector<pardew::KeptFile> left = pardew::FilesWorthKeeping(folder);
        const std::string kept = scanmodule::KeepInRecovery(left);
        if (!kept.empty()) {
            std::fprintf(stderr, "Orbellina: pages of a run that ended early were kept in %s%s\n", kept.c_str(),
                         scanmodule::PagesNote(left).c_str());
        }
    });
    staging_ = foundation::makeOwnedFolder(temp, "orbellina-run-", &error).string();
    // When no own folder could be made, the run works directly in the shared temporary folder.
    // CloseStaging spares a folder that lacks the owner file, so the shared one isn't deleted with
    // the run.
    if (staging_.empty()) staging_ = temp.string();
    return staging_;
}

// Ends the run's folder. With placed true, whatever is left in it is deleted; with false, files
// worth keeping are first moved to the recovery folder, whose path goes into recovered_.
void ScanModuleInterface::CloseStaging(bool placed) {
    if (staging_.empty()) return;
    const fs::path folder = staging_;
    // Cleared before the early returns below, so a second call does nothing and the next run gets
    // a new folder.
    staging_.clear();
    std::error_code ec;
    if (!fs::exists(folder / foundation::kOwnerFileName, ec)) return;  // not a folder of the run's own
    const std::vector<pardew::KeptFile> left = pardew::FilesWorthKeeping(folder);
    if (!placed && !left.empty()) {
        recovered_ = scanmodule::KeepInRecovery(left);
        // If the move failed, the return skips the removal below, because the run's folder may
        // hold the only copy of the pages.
        if (recovered_.empty()) {
            std::fprintf(stderr, "Orbellina: pages that were not saved are left in %s\n", folder.c_str());
            return;
        }
        std::fprintf(stderr, "Orbellina: pages that were not saved were kept in %s\n", recovered_.c_str());
    }
    fs::remove_all(folder, ec);
}

// Makes count output paths numbered after the highest number found for the same prefix: with 12 as
// the highest, two names end in _0013 and _0014. scanned_ must not be empty, since its first page
// supplies the prefix.
std::vector<std::string> ScanModuleInterface::BuildNames(int uicid, size_t count, const std::string& extension) {
    const bool dated = m_UIControll.GetValue(uicid, 0x50020) != ids::value::kOff;
    const std::string stem = fs::path(scanned_.front().path).stem().string();
    const std::string prefix = OutputNamePrefix(stem, dated);
    std::string key = Text(uicid, m_UIControll.GetValue(uicid, 0x6020000));
    if (key.empty()) key = "@Picture";
    // A configured folder that can't be expanded falls back to the same "@Picture" as an empty
    // setting.
    std::optional<std::string> folder = ExpandDirectory(key);
    if (!folder || folder->empty()) folder = ExpandDirectory("@Picture");
    const int highest = FindMaxFileNumber(AddDateFolder(*folder, dated), prefix, dated);
    std::vector<std::string> names;
    for (size_t i = 0; i < count; ++i) {
        char number[16];
        // Four digits are a minimum width, so 10000 is written in full.
        std::snprintf(number, sizeof number, "_%04d", highest + 1 + static_cast<int>(i));
        names.push_back(GetOutputPath(prefix + number + extension, -1, uicid));
    }
    return names;
}

// Runs job 8126 on the outputs, behind the progress dialog if one can be made and directly
// otherwise. The list is shared with the dialog, and the entries are copied back at the end, so
// the caller sees paths the job has changed.
uint32_t ScanModuleInterface::Convert(int uicid, ui::Window* window, std::vector<ImageObject>& outputs, int xformType) {
    auto list = std::make_shared<std::vector<ImageObject>>(std::move(outputs));
    uint32_t code = 0;
    if (std::unique_ptr<DlgMain> dlg = MakeDlgMain()) {
        dlg->SetUICID(uicid);
        dlg->setScanID(8126);
        dlg->setCtrlID(kDlgProgress);
        dlg->setWindowTitle(9153);
        dlg->setArgument(list);
        dlg->setXFromType(xformType);
        dlg->DoModal(window, kShowModal);
        code = dlg->RetCode();
    } else {
        code = RunProgressJob(8126, list, xformType, 0, nullptr);
    }
    outputs = *list;
    return code;
}

// Tries the applications in order and stops at the first that starts: at most 16 from the list,
// then the fallback, then "@Filer", marked by -1. With appCount 2 that makes four attempts. The
// error box appears only after the last one has failed.
bool ScanModuleInterface::HandOff(ui::Window* window, int uicid, const UTLP_SaveParam& save) {
    std::vector<int> candidates;
    for (int i = 0; i < std::min<int>(save.appCount, 16); ++i) candidates.push_back(static_cast<int>(save.appList[i]));
    candidates.push_back(static_cast<int>(save.fallbackApp));
    candidates.push_back(-1);
    for (int id : candidates) {
        const std::string name = id == -1 ? std::string("@Filer") : Text(uicid, id);
        if (ports_.launchApplication && ports_.launchApplication(window, uicid, name)) return true;
    }
    ErrorMessageBox(window, scancode::kNoApplication, uicid);
    return false;
}

void ScanModuleInterface::EndStep(int uicid) {
    scanmodule::OnMain([&] {
        if (uicid == kSecondStartToken && ports_.endOrbelle) ports_.endOrbelle(uicid);
        if (!WindowRegistry::shared().empty()) return;
        // Nothing is scanning any more: the quit must not be refused for
        // pages that only wait for a window that will never come.
        if (!scanned_.empty()) {
            // IsScanning stays true while scanned_ holds pages, so they are moved to kept_ before
            // the quit is requested.
            kept_ = std::move(scanned_);
            ClearScanedImage();
        }
        if (ports_.requestQuit) ports_.requestQuit();
    });
}

// Finishes a stitch once its pieces are joined: the step below saves the joined files, and only
// then are the pages cleared and the run marked as over.
void ScanModuleInterface::DlgImageMergeCallBack(ui::Window* window, int uicid, const std::function<void()>& relayout) {
    AfterScanningProcess(window, ids::page::kStitch, uicid);
    ClearScanedImage();
    stitchRun_ = false;
    // The exchange clears the flag as it reads it, so one unsupported scan leads to one relayout
    // at most.
    if (notSupportScanError_.exchange(false) && relayout) relayout();
    scanmodule::OnMain([&] { EnableWindow(window, true); });
}

// Takes the pages from the report through the choice of outputs and the conversion to the
// hand-off, then closes the folder and the start. It returns 0 even when saving failed; the
// failure is left in lastError_, and placed_ lists the files that were written.
int ScanModuleInterface::AfterScanningProcess(ui::Window* window, int functionID, int uicid) {
    context_ = uicid;
    imageSaving_ = 2;
    // For a finished stitch the joined files replace the pages of the pieces. A piece itself must
    // not consume the list.
    if (functionID != 8111 && !stitchItems_.empty()) {
        scanned_.clear();
        for (const std::string& p : stitchItems_) scanned_.push_back(ImageObject{p, ImageInfo{}});
        stitchItems_.clear();
    }
    pageCount_ = static_cast<uint32_t>(scanned_.size());
    bool converted = false;
    // True from the start when there are no pages, since then nothing needs recovery.
    bool placed = scanned_.empty();
    UTLP_SaveParam save{};
    if (!scanned_.empty()) {
        imageSaving_ = 3;
        if (functionID != 8111) {
            UTLP_ScannedParam report{sizeof(UTLP_ScannedParam), pageCount_, imageType_, filmDetect_, 0};
            m_UIControll.SetScanningParam(uicid, &report);
        }
        imageSaving_ = 4;
        save.size = sizeof save;
        m_UIControll.GetSaveParam(uicid, &save);
        // Mode 2 has no case below and ends in the default branch, so a piece is never converted
        // and its pages stay in scanned_.
        if (functionID == 8111) save.saveMode = 2;
        imageSaving_ = 5;
        std::vector<ImageObject> outputs;
        bool convert = false;
        int xformType = 2;
        switch (save.saveMode) {
            case 0:
                for (const std::string& n :
                     BuildNames(uicid, scanned_.size(), fs::path(scanned_.front().path).extension().string())) {
                    outputs.push_back(ImageObject{n, ImageInfo{}});
                }
                convert = true;
                break;
            case 1: {
                std::unique_ptr<DlgMain> dlg = MakeDlgMain();
                if (!dlg) break;
                // The dialog has the pages from here on, and InFiles brings them back once it
                // closes. If it refuses them, scanned_ stays empty and placed stays false, so
                // CloseStaging treats the files as not saved.
                const bool taken = dlg->SetFileList(scanned_);
                ClearScanedImage();
                if (!taken) break;
                dlg->SetUICID(uicid);
                dlg->SetPDFPixelLimits(functionID == ids::page::kStitch ? 10208 : 9600);
                dlg->setCtrlID(ids::page::kSaveDialog);
                dlg->setWindowTitle(sid::kSaveDialogTitle);
                const int answer = dlg->DoModal(window, kShowModal);
                scanned_ = dlg->InFiles();
                outputs = dlg->OutFiles();
                // Any other answer skips the conversion with placed still false, so pages the user
                // chose not to save go to the recovery folder instead of being deleted.
                convert = answer == kAnswerOK;
                xformType = 0;
                break;
            }
            case 3:
            case 4: {
                bool read = true;
                for (ImageObject& page : scanned_) {
                    ImageObject filled;
                    // One page that can't be read stops the whole save: no names are built, and
                    // CloseStaging handles the pages as not saved.
                    if (GetRawImageInfo(window, uicid, page.path, filled) != 0) {
                        read = false;
                        break;
                    }
                    page = filled;
                }
                if (!read) break;
                // Mode 4 names a single PDF and mode 3 one for each page, so five pages give one
                // name or five.
                for (const std::string& n :
                     BuildNames(uicid, save.saveMode == 4 ? 1 : scanned_.size(), *GetExtension(kFormatPDF))) {
                    outputs.push_back(ImageObject{n, ImageInfo{}});
                }
                convert = true;
                break;
            }
            default:
                // Nothing is saved (a stitch piece keeps its pages for the window).
                placed = functionID == 8111;
                break;
        }
        if (convert) {
            imageSaving_ = 6;
            // A conversion that fails part way has placed the outputs before
            // the failure: those that stand now under a name that was free.
            std::vector<std::pair<std::string, bool>> planned;
            for (const ImageObject& o : outputs) planned.emplace_back(o.path, IsFile(o.path));
            const uint32_t code = Convert(uicid, window, outputs, xformType);
            for (size_t i = 0; i < outputs.size(); ++i) {
                const bool stood = i < planned.size() && planned[i].first == outputs[i].path && planned[i].second;
                // After a failure, a file that had the same name before the run can't be told from
                // a new one, so it isn't counted. A path the job changed, or an entry it added,
                // has no earlier record and counts if the file exists.
                if (code == 0 || (!stood && IsFile(outputs[i].path))) placed_.push_back(outputs[i].path);
            }
            savedFiles_ = placed_.size();
            if (code == 0) {
                converted = true;
                // From here GetScanedImage returns the finished files, no longer the page files.
                scanned_ = outputs;
            } else {
                // The report of the function tells it after the message.
                if (lastError_.load() == 0) lastError_ = code;
                ErrorMessageBox(window, code, uicid);
            }
        }
    }
    SetFilePrefix(std::nullopt);
    imageSaving_ = 7;
    // converted is set only after GetSaveParam has filled save, so the application list is valid
    // here. A partly failed conversion hands nothing on.
    if (converted) HandOff(window, uicid, save);
    imageSaving_ = 0;
    // Comes before EndStep, which may ask the program to quit: by then the unsaved pages are
    // already in the recovery folder. A piece leaves the folder open for the next one.
    if (functionID != 8111) CloseStaging(placed || converted);
    EndStep(uicid);
    return 0;
}

}  // namespace core
