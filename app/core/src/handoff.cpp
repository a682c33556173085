// Hand-off of a finished scan's files.
#include "core/handoff.h"

#include <algorithm>
#include <mutex>
#include <system_error>

#include "core/dialogs.h"
#include "core/file_ops.h"
#include "core/files.h"
#include "core/interface.h"
#include "core/launch.h"
#include "core/messages.h"
#include "core/model_bridge.h"
#include "core/scan_driver.h"
#include "core/string_ids.h"
#include "core/strings.h"
#include "dispatch/clock.h"
#include "foundation/atomic_file.h"
#include "foundation/paths.h"
#include "orb_ids.h"
#include "workspace/workspace.h"

namespace fs = std::filesystem;

namespace core {

namespace {

std::mutex& printMutex() {
    static std::mutex m;
    return m;
}
PrintFilesHook& printHook() {
    static PrintFilesHook h;
    return h;
}

// Entries without a path are dropped, so the result can be shorter than files and its indexes need
// not match.
std::vector<fs::path> pathsOf(const std::vector<ImageObject>& files) {
    std::vector<fs::path> out;
    for (const ImageObject& f : files) {
        if (!f.path.empty()) out.emplace_back(f.path);
    }
    return out;
}

std::vector<std::string> stringsOf(const std::vector<ImageObject>& files) {
    std::vector<std::string> out;
    for (const ImageObject& f : files) {
        if (!f.path.empty()) out.push_back(f.path);
    }
    return out;
}

// An application found by its entry id, else by its entry's name.
std::optional<std::string> applicationNamed(const std::string& id, const std::string& name) {
    if (auto e = workspace::findApplication(id)) return e->file.string();
    // The search by name needs an exact, case-sensitive match and passes over hidden entries.
    for (const workspace::DesktopEntry& e : workspace::shared().applications()) {
        if (e.name == name && !e.hidden) return e.file.string();
    }
    return std::nullopt;
}

// Needs at least one file. True means that the dialog was shown, not that recognition worked: a
// non-zero return code is reported to the user here and the result is still true.
bool ownOcr(ui::Window* window, int uicid, std::vector<ImageObject>& files) {
    // The first file names the single text file: /p/a.tif gives /p/a.txt.
    const fs::path text = fs::path(files.front().path).replace_extension(".txt");
    std::unique_ptr<DlgMain> dlg = MakeDlgMain();
    if (!dlg) return false;
    dlg->SetUICID(uicid);
    dlg->setScanID(kProgressOwnOcr);
    dlg->setCtrlID(kDlgProgress);
    dlg->setWindowTitle(9153);
    dlg->setArgument(std::make_shared<OcrTextFiles>(OcrTextFiles{text.string()}));
    dlg->DoModal(window, kShowModal);
    if (const uint32_t rc = dlg->RetCode(); rc != 0) {
        ErrorMessageBox(window, rc, uicid);
    } else {
        workspace::shared().openFiles({text});
    }
    return true;
}

// `file` lies in `folder` or below it.
bool below(const fs::path& file, const fs::path& folder) {
    if (folder.empty()) return false;
    // Compared part by part, not as a string prefix: against /w/a, the file /w/a/x gives "x" and
    // is inside, while /w/a2/x gives "../a2/x" and is not. An empty result means that the two
    // paths cannot be related.
    const fs::path rel = file.lexically_normal().lexically_relative(folder.lexically_normal());
    return !rel.empty() && *rel.begin() != "..";
}

// A scan the printer did not take whole is the user's: pages in the private
// work folder move to the pictures folder (under unique names), where the
// next hand-off finds them too, and a notice says where they are.
void keepUnprinted(ui::Window* window, int uicid, std::vector<ImageObject>& files) {
    const fs::path work = foundation::Paths::workFolder();
    const fs::path temporary = Text(uicid, 0xA0009);
    const fs::path pictures = ExpandDirectory("@Picture").value_or(std::string());
    std::error_code ec;
    for (ImageObject& f : files) {
        // Files outside the two private folders already lie where the user can find them and are
        // left alone.
        if (f.path.empty() || pictures.empty() || !(below(f.path, work) || below(f.path, temporary))) continue;
        fs::create_directories(pictures, ec);
        const std::string target = RenameFilenameForSaveFile((pictures / fs::path(f.path).filename()).string());
        // The path changes only after a successful move, so a file that could not be moved is
        // still listed at its old place.
        if (FileOps()->Move(f.path, target) == 0) f.path = target;
    }
    // The notice names one folder, that of the first file that has a path.
    const auto first = std::find_if(files.begin(), files.end(), [](const ImageObject& f) { return !f.path.empty(); });
    if (first == files.end()) return;
    std::string text = Text(uicid, sid::kPrintKept);
    const std::string folder = fs::path(first->path).parent_path().string();
    // The folder is put in as plain text, not through a format function, so a '%' in its name does
    // no harm. A text without "%s" gets the folder at its end.
    if (const std::size_t at = text.find("%s"); at != std::string::npos)
        text.replace(at, 2, folder);
    else
        text += " " + folder;
    ShowErrorText(window, text, uicid);
}

bool printAndDelete(ui::Window* window, int uicid, std::vector<ImageObject>& files) {
    PrintFilesHook hook;
    {
        std::lock_guard<std::mutex> lock(printMutex());
        // Copied out so that printing, which may take long, runs without holding the mutex.
        hook = printHook();
    }
    // With no hook installed nothing is printed, and the files stay untouched.
    if (!hook) return false;
    const print::PrintResult result =
        hook(pathsOf(files), m_UIControll.GetValue(uicid, 0x10008), m_UIControll.GetValue(uicid, 0x10019));
    // The pages are gone only once every one of them reached the printer.
    if (!result.ok()) {
        keepUnprinted(window, uicid, files);
        return false;
    }
    std::error_code ec;
    for (const ImageObject& f : files) fs::remove(f.path, ec);
    return true;
}

}  // namespace

// An empty hook turns printing off: "@Printer" then fails without touching the files.
void SetPrintFilesHook(PrintFilesHook hook) {
    std::lock_guard<std::mutex> lock(printMutex());
    printHook() = std::move(hook);
}

fs::path DefaultFileListPath() {
    return foundation::Paths::container("Q7MWD4LR8T.Zuv.common") / "Library" / "Application Support" / "vediviv" /
           "FileList.txt";
}

// Sends the current scan to the place that application names, either a path or a word starting
// with '@', and returns whether that worked. The image list belongs to the scan driver and is
// changed in place, so paths updated by ExecuteDir or keepUnprinted are what a later hand-off
// sees.
bool CInterface::LaunchApplication(ui::Window* window, int uicid, const std::string& application) {
    // Held for the whole call, because images points into the driver.
    const std::shared_ptr<ScanDriver> driver = GetScanDriver();
    std::vector<ImageObject>* images = driver ? driver->GetScanedImage() : nullptr;
    if (images == nullptr || images->empty()) return false;
    std::vector<ImageObject>& files = *images;

    const bool dated = m_UIControll.GetValue(uicid, 0x50020) != ids::value::kOff;
    fs::path scope = fs::path(files.front().path).parent_path();
    // A dated scan lies one level deeper, in the folder added by AddDateFolder, so the chosen
    // folder is the parent of the file's folder.
    if (dated) scope = scope.parent_path();
    const std::string access = LoadSecurityScopeBookmarks(scope.string(), uicid).value_or(scope.string());
    StartAccessingSecurityScopedResource(access);
    // The destructor ends the access on each of the many returns below.
    struct EndAccess {
        std::string folder;
        ~EndAccess() { StopAccessingSecurityScopedResource(folder); }
    } endAccess{access};

    if (application.empty() || application.front() != '@') {
        // A directory gets copies of the files, while a program is started with them. ExecuteDir
        // reports success as 32 and ExecuteApp as a value above 31, hence the two tests.
        if (IsDirectory(application)) return ExecuteDir(application, files, 1, dated) == 32;
        if (IsExec(application)) return ExecuteApp(application, "", files, 1, uicid) > 31;
        return false;
    }
    const std::string& word = application;
    if (word == "@None") return true;
    // With copy 0 the word is not used as a folder: the files are shown where they already are.
    if (word == "@Filer" || word == "@Manual" || word == "@ManualSend") return ExecuteDir(word, files, 0, dated) == 32;
    if (word == "@Mailer") {
        if (workspace::shared().defaultMailer().empty()) {
            // No mail program: the user is told once and gets the files in
            // the file manager, to attach them by hand; the hand-off is done.
            ErrorMessageBox(window, kErrNoMailer, uicid);
            return ExecuteDir(word, files, 0, dated) == 32;
        }
        return workspace::shared().mailFiles(pathsOf(files));
    }
    if (word == "@OCR") {
        const std::optional<AppDescription> ocr = GetOCRApplication();
        return ocr && !ocr->path.empty() && ExecuteApp(ocr->path, "", files, 1, uicid) > 31;
    }
    if (word == "@YsqOCR") return ownOcr(window, uicid, files);
    if (word == "@NewApp" || word == "@NewAppOCR") {
        std::string option;
        // option is filled in by the call and passed on with mode 0, which hands the files over in
        // a list file instead of as arguments.
        const AppDescription app = GetNewApplication(&option, uicid, word == "@NewApp" ? 0 : 4);
        return !app.path.empty() && ExecuteApp(app.path, option, files, 0, uicid) > 31;
    }
    if (word == "@Printer") return printAndDelete(window, uicid, files);
    if (word == "@Viewer") return workspace::shared().openFiles(pathsOf(files));
    if (word == "@Evernote") {
        const std::optional<std::string> app = applicationNamed("evernote", "Evernote");
        return app && ExecuteApp(*app, "", files, 1, uicid) > 31;
    }
    if (word == "@DropBox") {
        // File names are case-sensitive, so both spellings are tried in the home folder and the
        // first one that exists wins.
        for (const char* name : {"DropBox", "Dropbox"}) {
            const fs::path box = foundation::Paths::home() / name;
            if (IsDirectory(box.string())) return ExecuteDir(box.string(), files, 1, dated) == 32;
        }
        return false;
    }
    // A word not handled above counts as done, with the files left in place.
    return true;
}

// Returns 32 on success and 0 when a copy fails. folder is used only when copy is 1.
int CInterface::ExecuteDir(const std::string& folder, std::vector<ImageObject>& files, int copy, bool dated) {
    if (copy == 1) {
        // Every file is copied before any path changes: a failed copy leaves
        // the files where they were and removes the copies made so far.
        std::vector<std::string> targets;
        std::error_code ec;
        for (const ImageObject& f : files) {
            if (f.path.empty()) {
                // An empty placeholder keeps targets in step with files, which the loop that
                // assigns the new paths relies on.
                targets.emplace_back();
                continue;
            }
            const fs::path source(f.path);
            fs::path access = source.parent_path();
            if (dated) access = access.parent_path();
            const std::string target = RenameFilenameForSaveFile((fs::path(folder) / source.filename()).string());
            StartAccessingSecurityScopedResource(access.string());
            StartAccessingSecurityScopedResource(folder);
            // With copy_options::none an existing target is an error, so a file that appeared
            // after the name was chosen is not overwritten.
            const bool copied = fs::copy_file(source, target, fs::copy_options::none, ec);
            StopAccessingSecurityScopedResource(folder);
            StopAccessingSecurityScopedResource(access.string());
            if (!copied) {
                for (const std::string& t : targets) {
                    if (!t.empty()) fs::remove(t, ec);
                }
                return 0;
            }
            // Added only after its copy succeeded, so the clean-up above removes files made by
            // this call and not one that was already at the target.
            targets.push_back(target);
        }
        for (std::size_t i = 0; i < files.size(); ++i) {
            if (!targets[i].empty()) files[i].path = targets[i];
        }
    }
    const std::vector<fs::path> paths = pathsOf(files);
    // With no paths left there is nothing to show, which still counts as success.
    if (paths.empty()) return 32;
    // Lets the file manager see new files before it is asked to show them.
    dispatch::sleepFor(std::chrono::milliseconds(500));
    workspace::shared().revealFiles(paths);
    return 32;
}

// Returns 32 on success, 0 when application is not an existing file and 1 when a later step fails.
// Mode 1 starts the program once with the whole list, mode 2 once per file, and other modes pass
// the list in a text file. options is used only in that last case.
int CInterface::ExecuteApp(const std::string& application, const std::string& options,
                           const std::vector<ImageObject>& files, int mode, int uicid) {
    std::error_code ec;
    if (application.empty() || !fs::exists(application, ec) || fs::is_directory(application, ec)) return 0;
    if (mode == 1) return LaunchApplicationWithFilesAndOptions(application, stringsOf(files), {}) ? 32 : 1;
    if (mode == 2) {
        bool all = true;
        for (const std::string& f : stringsOf(files))
            all = LaunchApplicationWithFilesAndOptions(application, {f}, {}) && all;
        return all ? 32 : 1;
    }
    // The path stored under 0x20005 wins; DefaultFileListPath and the creation of its folder apply
    // only when that is empty.
    std::string list = m_UIControll.GetString(uicid, 0x20005);
    if (list.empty()) {
        const fs::path path = DefaultFileListPath();
        fs::create_directories(path.parent_path(), ec);
        if (!fs::is_directory(path.parent_path())) return 1;
        list = path.string();
    }
    std::string text;
    for (const std::string& f : stringsOf(files)) text += f + "\r\n";
    // The list has to be complete before the launch, since the program is given its path and not
    // its contents.
    if (!foundation::writeFileAtomically(list, text)) return 1;
    std::string quoted;
    for (char c : list) {
        // Quotes and backslashes are escaped because the path goes between double quotes below:
        // a"b becomes a\"b and cannot end the quoted text early.
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
    }
    // For options "-x" and the list /p/l.txt this gives -x -d="/p/l.txt", passed on as a single
    // string.
    const std::string option = options + " -d=\"" + quoted + "\"";
    return LaunchApplicationWithFilesAndOptions(application, {}, {option}) ? 32 : 1;
}

}  // namespace core
