/*
 * Carries out file and application requests either through the desktop's own tools or by writing
 * down what was asked for, behind one Workspace interface. Callers reach the process-wide instance
 * through shared(), which picks it from the environment on first use unless setShared has already
 * put one in place; one mutex guards that slot. A launch turns an application path into argument
 * lists by way of readEntry, ParseDesktopEntry and ExpandExec, and starts processes only once all
 * the lists are built. Listing and looking up applications walk the same folders in order, and the
 * first file of an id hides later ones.
 */
#include "workspace/workspace.h"

#include <fcntl.h>
#include <unistd.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QStringList>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include "foundation/paths.h"

namespace workspace {

Workspace::~Workspace() = default;

namespace {

// Fills in what the parser cannot know: the path, and the id, which is the file name without its
// last extension, so "org.x.App.desktop" gives "org.x.App".
std::optional<DesktopEntry> readEntry(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text(1024 * 1024, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    // Text past the first 1 MiB is ignored. A shorter file leaves the stream in a failed state,
    // which is expected, so gcount and not the stream's state tells how much was read.
    text.resize(static_cast<std::size_t>(in.gcount()));
    auto e = ParseDesktopEntry(text);
    if (e) {
        e->file = file;
        e->id = file.stem().string();
    }
    return e;
}

// Entries with noDisplay set stay in the list, so a caller that shows a menu has to filter them.
// Subfolders are not entered.
std::vector<DesktopEntry> scanApplications() {
    std::vector<DesktopEntry> out;
    std::set<std::string> seen;
    for (const auto& folder : foundation::Paths::applicationsFolders()) {
        std::error_code ec;
        // Errors go to ec instead of being thrown, so a folder that is missing or unreadable is
        // passed over and the next one is tried.
        for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            if (it->path().extension() != ".desktop") continue;
            const std::string id = it->path().stem().string();
            if (seen.count(id) != 0) continue;
            // Noted before the entry is parsed: a hidden or malformed file in an earlier folder
            // still blocks the same id in later folders, as in findApplication.
            seen.insert(id);
            if (auto e = readEntry(it->path()); e && !e->hidden) out.push_back(std::move(*e));
        }
    }
    return out;
}

bool isDesktopFile(const std::filesystem::path& p) { return p.extension() == ".desktop"; }

// Appends one argument list per process to start. A path that is no desktop file is run as the
// program itself, with args ahead of the files.
bool launchArgv(const Application& app, const std::vector<std::string>& args,
                const std::vector<std::filesystem::path>& files, std::vector<std::vector<std::string>>* runs) {
    std::vector<std::string> names;
    for (const auto& f : files) names.push_back(f.string());
    if (!isDesktopFile(app.path)) {
        std::vector<std::string> argv{app.path.string()};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.insert(argv.end(), names.begin(), names.end());
        runs->push_back(std::move(argv));
        return true;
    }
    auto entry = readEntry(app.path);
    if (!entry) return false;
    // A single-file code (%f, %u) starts one program per file.
    const bool single = entry->exec.find("%F") == std::string::npos && entry->exec.find("%U") == std::string::npos &&
                        (entry->exec.find("%f") != std::string::npos || entry->exec.find("%u") != std::string::npos);
    std::vector<std::vector<std::string>> lists;
    if (single && names.size() > 1) {
        // For "view %f" with a.png and b.png this makes two lists, hence the runs "view a.png" and
        // "view b.png", because ExpandExec uses just the first file for %f.
        for (const auto& n : names) lists.push_back({n});
    } else {
        // An empty names is pushed as well, so a launch without files still gives one run.
        lists.push_back(names);
    }
    for (const auto& l : lists) {
        auto argv = ExpandExec(entry->exec, l);
        if (!argv) return false;
        // Here args follow the expanded Exec, and so come after its files, unlike the plain
        // program above.
        argv->insert(argv->end(), args.begin(), args.end());
        runs->push_back(std::move(*argv));
    }
    return true;
}

class DesktopWorkspace final : public Workspace {
  public:
    bool openFiles(const std::vector<std::filesystem::path>& files) override {
        // An empty request counts as failure.
        bool ok = !files.empty();
        // The spawn stands left of && so that one failure does not keep the remaining files from
        // being opened. xdg-open takes a single file, hence a process for each.
        for (const auto& f : files) ok = spawnDetached({"xdg-open", f.string()}) && ok;
        return ok;
    }

    bool revealFiles(const std::vector<std::filesystem::path>& files) override {
        if (files.empty()) return false;
        if (showItems(files)) return true;
        // No file manager on the bus: open each distinct folder.
        std::set<std::string> folders;
        // The set removes repeats: /a/1.jpg and /a/2.jpg open /a once.
        for (const auto& f : files) folders.insert(f.parent_path().string());
        bool ok = true;
        for (const auto& d : folders) ok = spawnDetached({"xdg-open", d}) && ok;
        return ok;
    }

    // One process carries all attachments, so they land in one message. An empty list still opens
    // the mailer.
    bool mailFiles(const std::vector<std::filesystem::path>& files) override {
        std::vector<std::string> argv{"xdg-email"};
        for (const auto& f : files) {
            argv.push_back("--attach");
            argv.push_back(f.string());
        }
        return spawnDetached(argv);
    }

    std::string defaultMailer() override {
        auto out = runForOutput({"xdg-mime", "query", "default", "x-scheme-handler/mailto"});
        if (!out) return {};
        std::string s = *out;
        while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r')) s.pop_back();
        // Works only after the trailing newline is gone. "mail.desktop" becomes "mail", the form
        // findApplication expects, and a bare ".desktop" of 8 characters is left alone.
        if (s.size() > 8 && s.ends_with(".desktop")) s.resize(s.size() - 8);
        return s;
    }

    // xdg-open ends at once when it finds nothing to open the link with.
    bool openUrl(const std::string& url) override {
        // A failing exit within the two seconds gives false; an xdg-open still running after them
        // counts as success.
        return !url.empty() && spawnWatched({"xdg-open", url}, std::chrono::seconds(2));
    }

    std::vector<DesktopEntry> applications() override { return scanApplications(); }

    bool launch(const Application& app, const std::vector<std::string>& args,
                const std::vector<std::filesystem::path>& files) override {
        std::vector<std::vector<std::string>> runs;
        // All lists are built before the first spawn, so an entry that cannot be read or expanded
        // starts nothing.
        if (!launchArgv(app, args, files, &runs)) return false;
        bool ok = true;
        for (const auto& r : runs) ok = spawnDetached(r) && ok;
        return ok;
    }

  private:
    static bool showItems(const std::vector<std::filesystem::path>& files) {
        QDBusConnection bus = QDBusConnection::sessionBus();
        if (!bus.isConnected()) return false;
        QDBusMessage call =
            QDBusMessage::createMethodCall("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                           "org.freedesktop.FileManager1", "ShowItems");
        QStringList uris;
        for (const auto& f : files) uris << QString::fromStdString(FileUri(f));
        call << uris << QString();
        // Blocks the calling thread for up to 5 seconds. A missing service or a timeout comes back
        // as an error message, and revealFiles then falls back to opening folders.
        const QDBusMessage reply = bus.call(call, QDBus::Block, 5000);
        return reply.type() == QDBusMessage::ReplyMessage;
    }
};

std::string jsonString(const std::string& s) {
    std::string out = "\"";
    // Unsigned, so that UTF-8 bytes from 0x80 up are not taken for control characters below 0x20
    // and pass unchanged.
    for (const unsigned char c : s) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

// Starts nothing: each request becomes one line, on stdout as plain text when the target is "-",
// otherwise as JSON appended to the file of that name. Listing applications still reads the real
// folders.
class RecordingWorkspace final : public Workspace {
  public:
    explicit RecordingWorkspace(std::string target) : target_(std::move(target)) {}

    bool openFiles(const std::vector<std::filesystem::path>& files) override {
        return record("open", "default", {}, files);
    }
    bool revealFiles(const std::vector<std::filesystem::path>& files) override {
        return record("reveal", "filemanager", {}, files);
    }
    bool mailFiles(const std::vector<std::filesystem::path>& files) override {
        return record("mail", "mailer", {}, files);
    }
    // A recorded run has a mailer, so that mail hand-offs are recorded too.
    std::string defaultMailer() override { return "recorded-mailer"; }
    bool openUrl(const std::string& url) override { return record("url", url, {}, {}); }
    std::vector<DesktopEntry> applications() override { return scanApplications(); }
    bool launch(const Application& app, const std::vector<std::string>& args,
                const std::vector<std::filesystem::path>& files) override {
        return record("launch", app.path.string(), args, files);
    }

  private:
    bool record(const std::string& op, const std::string& target, const std::vector<std::string>& args,
                const std::vector<std::filesystem::path>& files) {
        std::string line;
        if (target_ == "-") {
            line = "workspace: " + op + " " + target;
            for (const auto& a : args) line += " " + a;
            for (const auto& f : files) line += " " + f.string();
            line += "\n";
            std::lock_guard<std::mutex> lock(m_);
            std::fwrite(line.data(), 1, line.size(), stdout);
            std::fflush(stdout);
            return true;
        }
        // Opening /a.jpg gives
        // {"operation":"open","target":"default","args":[],"paths":["/a.jpg"]}.
        line = "{\"operation\":" + jsonString(op) + ",\"target\":" + jsonString(target) + ",\"args\":[";
        for (std::size_t i = 0; i < args.size(); ++i) line += (i ? "," : "") + jsonString(args[i]);
        line += "],\"paths\":[";
        for (std::size_t i = 0; i < files.size(); ++i) line += (i ? "," : "") + jsonString(files[i].string());
        line += "]}\n";
        std::lock_guard<std::mutex> lock(m_);
        // One write of the whole line with O_APPEND: lines of several processes do not mix.
        const int fd = ::open(target_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd < 0) return false;
        // A partial write is reported as failure, not continued, since a second write could land
        // after another process's line.
        const bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
        ::close(fd);
        return ok;
    }

    std::string target_;
    std::mutex m_;
};

// A static inside the function is built on first use, so the slot works even when called during
// static initialisation. Hold this mutex for any access to sharedSlot().
std::mutex& sharedMutex() {
    static std::mutex m;
    return m;
}
std::shared_ptr<Workspace>& sharedSlot() {
    static std::shared_ptr<Workspace> ws;
    return ws;
}

}  // namespace

std::shared_ptr<Workspace> makeDesktop() { return std::make_shared<DesktopWorkspace>(); }
std::shared_ptr<Workspace> makeRecorder(const std::string& target) {
    return std::make_shared<RecordingWorkspace>(target);
}

std::shared_ptr<Workspace> fromEnvironment() {
    const char* v = std::getenv(kWorkspaceEnv);
    // The prefix is 7 characters: "record:-" records to "-", while "record:" alone names no target
    // and falls through to the warning. An unset or empty variable selects the desktop silently.
    if (v != nullptr && std::string_view(v).starts_with("record:") && std::string_view(v).size() > 7) {
        return makeRecorder(std::string(v + 7));
    }
    if (v != nullptr && *v != '\0')
        std::fprintf(stderr, "workspace: unknown %s=%s, using the desktop\n", kWorkspaceEnv, v);
    return makeDesktop();
}

// The lock covers only the lookup, not the use. The reference does not keep the object alive, so
// it must not outlive a setShared() call unless the pointer is also held elsewhere.
Workspace& shared() {
    std::lock_guard<std::mutex> lock(sharedMutex());
    if (!sharedSlot()) sharedSlot() = fromEnvironment();
    return *sharedSlot();
}

// A null pointer empties the slot, and the next shared() reads the environment again. The old
// object may be destroyed under the lock, so a Workspace destructor must not call shared().
void setShared(std::shared_ptr<Workspace> ws) {
    std::lock_guard<std::mutex> lock(sharedMutex());
    sharedSlot() = std::move(ws);
}

// Takes the id without its suffix and tests one path per folder instead of scanning.
std::optional<DesktopEntry> findApplication(std::string_view id) {
    for (const auto& folder : foundation::Paths::applicationsFolders()) {
        const auto file = folder / (std::string(id) + ".desktop");
        std::error_code ec;
        if (!std::filesystem::is_regular_file(file, ec)) continue;
        auto e = readEntry(file);
        if (e && !e->hidden) return e;
        return std::nullopt;  // the first file of an id decides
    }
    return std::nullopt;
}

}  // namespace workspace
