// Handing files and addresses to other programs: viewers, the file manager,
// the mailer, the browser and applications by their .desktop entries.
//
// The backend is chosen by ORBELLINA_WORKSPACE when first used:
//   unset          the desktop (xdg-open, the file manager's D-Bus interface,
//                  xdg-email, xdg-mime);
//   record:<file>  one JSON object per call appended to the file;
//   record:-       one line per call on stdout:
//                  "workspace: <operation> <target> <paths...>".
// Recording backends answer success and launch nothing.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace workspace {

inline constexpr const char* kWorkspaceEnv = "ORBELLINA_WORKSPACE";

// A .desktop application entry.
struct DesktopEntry {
    std::string id;  // file name without ".desktop"
    std::filesystem::path file;
    std::string name;
    std::string exec;
    std::string icon;
    bool noDisplay = false;
    bool hidden = false;
};

// Reads the [Desktop Entry] group of an entry's text; nullopt when it is not
// an application entry with a Name and an Exec.
std::optional<DesktopEntry> ParseDesktopEntry(std::string_view text);

// The argument vector of an entry's Exec line with %f/%F/%u/%U filled from
// files (file URIs for %u/%U) and the other field codes dropped; nullopt for
// a line that does not parse (an open quote, a bad escape). A line without a
// file code gets no files.
std::optional<std::vector<std::string>> ExpandExec(std::string_view exec, const std::vector<std::string>& files);

// Every byte of text but ASCII letters, digits, "-_.~" and those in `keep`
// as %XX (upper-case hex), as URIs and query values want it.
std::string PercentEncode(std::string_view text, std::string_view keep = {});

// "file://" URI of an absolute path, percent-encoded.
std::string FileUri(const std::filesystem::path& path);

// A program to start: an executable, a .desktop entry, or by entry id.
struct Application {
    std::filesystem::path path;  // executable or .desktop file
};

class Workspace {
  public:
    virtual ~Workspace();
    // Opens each file with its default application.
    virtual bool openFiles(const std::vector<std::filesystem::path>& files) = 0;
    // Shows the files selected in the file manager.
    virtual bool revealFiles(const std::vector<std::filesystem::path>& files) = 0;
    // A new mail with the files attached.
    virtual bool mailFiles(const std::vector<std::filesystem::path>& files) = 0;
    // The default mail program's entry id ("" when none).
    virtual std::string defaultMailer() = 0;
    virtual bool openUrl(const std::string& url) = 0;
    // Application entries of $XDG_DATA_HOME/applications and each
    // $XDG_DATA_DIRS/applications (the first of one id wins).
    virtual std::vector<DesktopEntry> applications() = 0;
    // Starts app with args, then files: an executable gets them as argv, an
    // entry gets its Exec line filled. Detached; false when it did not start.
    virtual bool launch(const Application& app, const std::vector<std::string>& args,
                        const std::vector<std::filesystem::path>& files) = 0;
};

// The process's workspace (chosen as above on first use).
Workspace& shared();
// Replaces it (tests; null chooses again from the environment).
void setShared(std::shared_ptr<Workspace> ws);
// The backend ORBELLINA_WORKSPACE asks for.
std::shared_ptr<Workspace> fromEnvironment();
// The desktop backend.
std::shared_ptr<Workspace> makeDesktop();
// A recording backend writing to file, or to stdout for "-".
std::shared_ptr<Workspace> makeRecorder(const std::string& target);

// Finds an application entry by id in the XDG data folders.
std::optional<DesktopEntry> findApplication(std::string_view id);

// Starts argv detached in its own session; false when exec failed (the
// child's errno comes back through a close-on-exec pipe, waited for at most
// 5 s of the process clock). Never waits for the program to end.
bool spawnDetached(const std::vector<std::string>& argv, std::string* error = nullptr);
// The same, watching the program for up to `watch` of the monotonic clock:
// false also when it ends within that time with a failure (xdg-open that
// finds no program to open a link with). One still running then is taken as
// started and left to itself.
bool spawnWatched(const std::vector<std::string>& argv, std::chrono::milliseconds watch, std::string* error = nullptr);
// Runs argv and returns its standard output (at most 64 KiB, 5 s of clock);
// nullopt when it could not run or failed.
std::optional<std::string> runForOutput(const std::vector<std::string>& argv);

}  // namespace workspace
