/*
 * Describes, finds and starts the programs, folders and help pages that scan settings refer to,
 * and switches the network scan agent on or off. A launch first looks the program's file name up
 * in a table of the suite's own programs: those are addressed by bundle id with an Apple event,
 * others start through the workspace. Help goes either to a web address built from the page number
 * or to a book named in a property list for the model. Agent changes run as jobs on one serial
 * queue. The program table, the selection port and the agent switch are process-wide, each behind
 * its own mutex.
 */
#include "core/launch.h"

#include <toml++/toml.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>

#include "appleevents/launch.h"
#include "appleevents/transport.h"
#include "core/files.h"
#include "core/messages.h"
#include "core/model_bridge.h"
#include "core/string_ids.h"
#include "core/strings.h"
#include "dispatch/clock.h"
#include "dispatch/queue.h"
#include "drumlet_path.h"
#include "foundation/paths.h"
#include "foundation/plist.h"
#include "foundation/process.h"
#include "loginitem/loginitem.h"
#include "orb_ids.h"
#include "workspace/workspace.h"

namespace fs = std::filesystem;

namespace core {

NetworkSelectionPort::~NetworkSelectionPort() = default;

namespace {

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char can hold for bytes above 127.
std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// Passes a missing entry through as nullopt, so a lookup can be wrapped directly and its result
// tested once.
std::optional<AppDescription> describeEntry(const std::optional<workspace::DesktopEntry>& e) {
    if (!e) return std::nullopt;
    return AppDescription{e->name, e->file.string(), e->icon};
}

// Reads the file again at each call, so an edited host takes effect without a restart. A missing
// host key, one that is not a string and an empty one all fall through to the built-in host.
std::string webHelpHost() {
    const fs::path file = foundation::Paths::resourcesFolder() / "app" / "webhelp.toml";
    try {
        const toml::table t = toml::parse_file(file.string());
        if (auto host = t["host"].value<std::string>(); host && !host->empty()) return *host;
    } catch (const toml::parse_error&) {
        // A damaged file: the built-in host.
    }
    return "help.vessa.example";
}

// Guards ownPrograms(). Both are function-local statics, built at first use, so a program can be
// registered even while other globals are still being initialised.
std::mutex& ownMutex() {
    static std::mutex m;
    return m;
}
// Maps an executable's bare file name, without its folder, to its bundle id.
std::map<std::string, std::string>& ownPrograms() {
    static std::map<std::string, std::string> m{{"orbellina", foundation::kAppBundleId},
                                                {"brisklet", foundation::kAgentBundleId}};
    return m;
}

// Looks only at the last path component, so /usr/bin/orbellina and /opt/test/orbellina give the
// same bundle id. The id is returned as a copy, so the caller can use it after the lock is
// released.
std::optional<std::string> ownBundleId(const std::string& appPath) {
    std::lock_guard<std::mutex> lock(ownMutex());
    auto it = ownPrograms().find(fs::path(appPath).filename().string());
    if (it == ownPrograms().end()) return std::nullopt;
    return it->second;
}

std::mutex& portMutex() {
    static std::mutex m;
    return m;
}
// Read and replaced only under portMutex(). It stays null until a port is set, and
// SetNWPushScanSettings then does nothing.
std::shared_ptr<NetworkSelectionPort>& portSlot() {
    static std::shared_ptr<NetworkSelectionPort> p;
    return p;
}
std::shared_ptr<dispatch::SerialQueue> agentQueue() {
    static const auto q = dispatch::SerialQueue::create("core.agent");
    return q;
}

}  // namespace

// Text without a leading '@' is a path, and the checks run from the most specific to the least:
// folder, listed desktop entry, executable, then the bare text as its own name. Such a target
// therefore gets a description even if nothing exists there. For '@' words, an empty description
// means the word is known but has nothing to show here, while nullopt means no match was found.
std::optional<AppDescription> GetPathDescription(const std::string& target, int context) {
    if (target.empty()) return std::nullopt;
    if (target.front() != '@') {
        if (IsDirectory(target)) return AppDescription{fs::path(target).filename().string(), target, "folder"};
        if (fs::path(target).extension() == ".desktop") {
            if (auto d = describeEntry([&]() -> std::optional<workspace::DesktopEntry> {
                    // The paths are compared as written, without resolving links. A .desktop file
                    // that is not among the listed applications goes on to the checks below.
                    for (auto& e : workspace::shared().applications()) {
                        if (e.file == target) return e;
                    }
                    return std::nullopt;
                }())) {
                return d;
            }
        }
        if (IsExec(target))
            return AppDescription{fs::path(target).filename().string(), target, "application-x-executable"};
        return AppDescription{target, target, ""};
    }
    // Only the comparison with the fixed words ignores case; ExpandDirectory below receives the
    // target as it was written.
    const std::string word = lower(target);
    if (word == "@none") return AppDescription{Text(context, sid::kNone), "", ""};
    if (word == "@filer") return AppDescription{"Files", "", "system-file-manager"};
    if (word == "@manual" || word == "@manualsend")
        return AppDescription{Text(context, sid::kManualFolder), "", "folder"};
    if (word == "@mailer") {
        AppDescription m = GetMAPIMailer();
        if (m.path.empty()) m.icon.clear();
        return m;
    }
    if (word == "@ocr") return GetOCRApplication();
    if (word == "@newapp" || word == "@newappocr") {
        // Only the description is wanted here; the option text is built and dropped.
        std::string option;
        return GetNewApplication(&option, context, word == "@newapp" ? 0 : 4);
    }
    if (word == "@ysqocr") return AppDescription{Text(context, sid::kTextEditOCR), "", "accessories-text-editor"};
    if (word == "@viewer") return AppDescription{"Image Viewer", "", "image-viewer"};
    if (word == "@evernote") {
        auto e = describeEntry(workspace::findApplication("evernote"));
        return e ? *e : AppDescription{};
    }
    if (word == "@dropbox") {
        const fs::path box = foundation::Paths::home() / "Dropbox";
        return IsDirectory(box.string()) ? AppDescription{"Dropbox", box.string(), "folder"} : AppDescription{};
    }
    if (word == "@sugersync" || word == "@onedrive") return AppDescription{};
    if (auto folder = ExpandDirectory(target))
        return AppDescription{fs::path(*folder).filename().string(), *folder, "folder"};
    return std::nullopt;
}

// A default mailer whose id has no desktop entry is still named by that id, with an empty path. No
// default mailer gives an empty description.
AppDescription GetMAPIMailer() {
    const std::string id = workspace::shared().defaultMailer();
    if (id.empty()) return {};
    if (auto d = describeEntry(workspace::findApplication(id))) return *d;
    return AppDescription{id, "", ""};
}

std::optional<AppDescription> GetOCRApplication() { return describeEntry(workspace::findApplication(kOcrAppId)); }

// A view name stored in the settings wins, and kind decides only when that is empty. With kind 4
// and no stored view, option becomes -f="YSQ_OCR", the quotes being part of the text. When the
// program is not found, option is left untouched.
AppDescription GetNewApplication(std::string* option, int context, int kind) {
    auto d = describeEntry(workspace::findApplication(kPhotoAppId));
    if (!d) return {};
    std::string view = m_UIControll.GetString(context, 0x20004);
    if (view.empty()) {
        switch (kind) {
            case 1:
                view = "YSQ_CalenderView";
                break;
            case 2:
                view = "YSQ_WorkShop";
                break;
            case 3:
                view = "YSQ_Scan";
                break;
            case 4:
                view = "YSQ_OCR";
                break;
            default:
                view = "YSQ_FolderView";
                break;
        }
    }
    if (option != nullptr) *option = "-f=\"" + view + "\"";
    return *d;
}

// An empty list of names counts as installed, since all_of is true for an empty range.
bool GetHessomInstallStatus(const std::string& folder, const std::vector<std::string>& names) {
    return std::all_of(names.begin(), names.end(),
                       [&](const std::string& n) { return IsFile((fs::path(folder) / n).string()); });
}

bool IsNetworkDevice(const std::string&) { return true; }

std::string GetDrumletPath(const std::string& model, bool lookUp) {
    return lookUp ? fennick::DrumletTablePath(model) : model;
}

// Registering a file name again replaces its bundle id, including the two built-in entries.
void RegisterOwnProgram(const std::string& fileName, const std::string& bundleId) {
    std::lock_guard<std::mutex> lock(ownMutex());
    ownPrograms()[fileName] = bundleId;
}

bool LaunchApplicationWithFilesAndOptions(const std::string& appPath, const std::vector<std::string>& files,
                                          const std::vector<std::string>& options) {
    const std::optional<std::string> bundleId = ownBundleId(appPath);
    if (!bundleId) {
        std::vector<fs::path> paths(files.begin(), files.end());
        return workspace::shared().launch({appPath}, options, paths);
    }
    namespace ae = appleevents;
    ae::AppleEvent event;
    event.eventClass = ae::kCoreEventClass;
    event.target = ae::Descriptor::bundleID(*bundleId);
    ae::Descriptor params = ae::Descriptor::list();
    if (!options.empty()) {
        ae::Descriptor list = ae::Descriptor::list();
        for (const auto& o : options) list.insertDescriptor(ae::Descriptor::utf8(o));
        // The options go in as one nested list, before any file. Two options and three files thus
        // make four items, not five. Without options the list holds just the files.
        params.insertDescriptor(std::move(list), 1);
    }
    for (const auto& f : files) params.insertDescriptor(ae::Descriptor::utf8(f));
    if (params.numberOfItems() > 0) event.setParamDescriptor(std::move(params), ae::keyAEPropData);

    // A program running from this very path is reopened; otherwise it is opened.
    ae::Peer peer;
    bool samePath = false;
    if (ae::isRunning(*bundleId, &peer) && peer.pid > 0) {
        std::error_code ec;
        // On Linux this link names the binary the process runs. If that file was replaced
        // meanwhile, the link's text ends in " (deleted)" and no longer matches, so the program is
        // opened, not reopened.
        const fs::path running = fs::read_symlink("/proc/" + std::to_string(peer.pid) + "/exe", ec);
        // Resolves links in the requested path, because the /proc link already names the real
        // file.
        const fs::path wanted = fs::weakly_canonical(appPath, ec);
        // An unreadable link gives an empty path. The test for it keeps two failed lookups from
        // comparing equal.
        samePath = !running.empty() && running == wanted;
    }
    if (samePath) {
        event.eventID = ae::fourCC("rapp");
        int reply = 0;
        // Reopening succeeds only if the event was delivered and the program answered 0.
        return ae::send(*bundleId, event, &reply) && reply == 0;
    }
    event.eventID = ae::kAEOpenApplication;
    return ae::launchWithEvent(*bundleId, appPath, event) != ae::LaunchOutcome::Failed;
}

// Returns 1 when the selector was started, 0 when it is not installed or did not start.
int LaunchSelector() {
    const auto entry = workspace::findApplication(kSelectorAppId);
    if (!entry) return 0;
    return workspace::shared().launch({entry->file}, {"-f", "VSXYSQ"}, {}) ? 1 : 0;
}

// After the prefix everything is kept: "Pelloran MX 200" gives "MX 200". With another maker only
// the second word counts: "Acme MX 200" gives "MX". A model without a blank, or with nothing but
// blanks after its first word, is taken whole.
std::optional<std::string> GetManualName(const std::string& model) {
    std::string name;
    const std::string prefix = "Pelloran ";
    if (model.size() > prefix.size() && model.compare(0, prefix.size(), prefix) == 0) {
        name = model.substr(prefix.size());
    } else {
        const std::size_t blank = model.find(' ');
        if (blank == std::string::npos) {
            name = model;
        } else {
            const std::size_t start = model.find_first_not_of(' ', blank);
            const std::size_t end = start == std::string::npos ? std::string::npos : model.find(' ', start);
            name = start == std::string::npos
                       ? model
                       : model.substr(start, end == std::string::npos ? std::string::npos : end - start);
        }
    }
    // The name becomes part of a file name: nothing that leaves the folder.
    if (name.empty() || name.find('/') != std::string::npos || name.find('\0') != std::string::npos ||
        name.find("..") != std::string::npos) {
        return std::nullopt;
    }
    return name;
}

// Page 9332 leaves out the system, type and version fields, and page 9331 changes the FNC value.
// Pages without a case of their own lead to the top page.
std::string WebHelpUrl(int page, int context) {
    std::vector<std::string> q;
    q.push_back(page == 9331 ? "FNC=SCAN_QD_ERR" : "FNC=SCAN_QD");
    if (page != 9332) {
        q.push_back("OSV=" + workspace::PercentEncode("M"));
        q.push_back("TYP=" + workspace::PercentEncode("MFP"));
        q.push_back("SFV=" + workspace::PercentEncode(ORB_VERSION));
        q.push_back("CTV=CO");
    }
    q.push_back("LNG=" + workspace::PercentEncode(Text(context, sid::kHelpLanguage)));
    std::string ctn;
    if (page == 9332)
        ctn = "VANTLE%2FTop.html";
    else if (page == 3633 || page == 3693)
        ctn = "Vantle%2FVantle-PAGE3.html";
    else if (page == 3634)
        ctn = "Vantle%2FVantle-storages.html";
    else if (page == 3637 || page == 3694)
        ctn = "Vantle%2FVantle-PAGE4.html";
    else if (page == 9321)
        ctn = "VANTLE%2FNTSS_PAGE1.html";
    else if (page == 9331)
        ctn = "VANTLE%2FVantle-error_msg_ysq.html";
    else if (page == 9614)
        ctn = "VANTLE%2FSOURCE.html";
    else
        ctn = "VANTLE%2FTop.html";
    // The ctn texts already contain %2F for the slash, so they skip PercentEncode; a second pass
    // would encode the percent sign itself.
    q.push_back("CTN=" + ctn);
    std::string url = "http://" + webHelpHost() + "/rd2.cgi?";
    for (std::size_t i = 0; i < q.size(); ++i) url += (i ? "&" : "") + q[i];
    return url;
}

namespace {

// A help page that no program could open is said in a box, with the way out.
bool HelpOpened(bool opened, int context) {
    if (!opened) ShowErrorText(nullptr, Text(context, sid::kHelpNotOpened), context);
    return opened;
}

}  // namespace

// Returns false without a message when the model gives no usable name or its property list cannot
// be read. A list without a HelpBook returns true with nothing opened. The error box appears only
// when an actual attempt to open fails.
bool LaunchManual(int page, int context) {
    if (m_UIControll.GetValue(context, 0x10018) == 5050)
        return HelpOpened(workspace::shared().openUrl(WebHelpUrl(page, context)), context);
    // The setting at 0x2000000 holds the id of the string to read, so the model takes two lookups.
    const std::string model = m_UIControll.GetString(context, m_UIControll.GetValue(context, 0x2000000));
    const std::optional<std::string> name = GetManualName(model);
    if (!name) return false;
    const fs::path file =
        foundation::Paths::installerVessaFolder() / "Zuv Manual" / ("RegisterHelpBook_" + *name + ".plist");
    const auto reg = foundation::plist::readFile(file);
    if (!reg || !reg->asDictionary()) return false;
    // The key numbers do not follow the page order: 3633 takes YSQ_PAGE3 and 3634 takes YSQ_PAGE2.
    // Unlisted pages keep YSQ_PAGE1.
    const char* key = "YSQ_PAGE1";
    if (page == 3633 || page == 3693)
        key = "YSQ_PAGE3";
    else if (page == 3634)
        key = "YSQ_PAGE2";
    else if (page == 3637 || page == 3694)
        key = "YSQ_PAGE4";
    std::string anchor;
    if (const foundation::Value* anchors = reg->find("Anchors")) {
        if (const foundation::Value* a = anchors->find(key); a != nullptr && a->asString() != nullptr)
            anchor = *a->asString();
    }
    const foundation::Value* book = reg->find("HelpBook");
    if (book == nullptr || book->asString() == nullptr || book->asString()->empty()) return true;
    const foundation::Value* app = reg->find("AppPath");
    // A named program receives the anchor as an argument and the book as a file. Otherwise the
    // anchor becomes the fragment of the book's file address.
    if (app != nullptr && app->asString() != nullptr && !app->asString()->empty()) {
        std::vector<std::string> args;
        if (!anchor.empty()) args.push_back(anchor);
        return HelpOpened(workspace::shared().launch({*app->asString()}, args, {fs::path(*book->asString())}), context);
    }
    return HelpOpened(
        workspace::shared().openUrl(workspace::FileUri(*book->asString()) + (anchor.empty() ? "" : "#" + anchor)),
        context);
}

bool IsRunningNWScanAgent() { return loginitem::isRunning(foundation::kAgentBundleId); }

namespace {
std::mutex& agentSwitchMutex() {
    static std::mutex m;
    return m;
}
std::function<void(bool)>& agentSwitchSlot() {
    static std::function<void(bool)> f;
    return f;
}
}  // namespace

// An empty function brings back the login item handling in SetNWScanAgent.
void SetAgentSwitch(std::function<void(bool enable)> agentSwitch) {
    std::lock_guard<std::mutex> lock(agentSwitchMutex());
    agentSwitchSlot() = std::move(agentSwitch);
}

// Values other than kOn and kOff change nothing. An installed switch is called even if the agent
// is already in the wanted state, whereas the login item is touched only when the state has to
// change.
void SetNWScanAgent(int value) {
    std::function<void(bool)> agentSwitch;
    {
        std::lock_guard<std::mutex> lock(agentSwitchMutex());
        // Copied under the lock and called after it is released, so the switch may itself call
        // SetAgentSwitch without a deadlock.
        agentSwitch = agentSwitchSlot();
    }
    if (agentSwitch) {
        if (value == ids::value::kOn || value == ids::value::kOff) agentSwitch(value == ids::value::kOn);
        return;
    }
    const bool running = IsRunningNWScanAgent();
    bool want;
    if (value == ids::value::kOn && !running)
        want = true;
    else if (value == ids::value::kOff && running)
        want = false;
    else
        return;
    loginitem::SMLoginItemSetEnabled(foundation::kAgentBundleId, want);
    // Blocks until the agent has reached the wanted state, checking every 100 ms, and gives up
    // silently after ten seconds.
    const dispatch::SteadyTime deadline = dispatch::now() + std::chrono::seconds(10);
    while (dispatch::now() < deadline) {
        if (IsRunningNWScanAgent() == want) return;
        dispatch::sleepFor(std::chrono::milliseconds(100));
    }
}

// A job already queued holds its own reference to the earlier port and finishes with that one.
void SetNetworkSelectionPort(std::shared_ptr<NetworkSelectionPort> port) {
    std::lock_guard<std::mutex> lock(portMutex());
    portSlot() = std::move(port);
}

// Returns 1 on both paths: the result says nothing about whether the change was applied, which
// happens later on the queue.
int SetNWPushScanSettings(int, int context, bool allPush, bool pull, bool push) {
    std::shared_ptr<NetworkSelectionPort> port;
    {
        std::lock_guard<std::mutex> lock(portMutex());
        port = portSlot();
    }
    if (!port) return 1;
    // Read before posting, so the job works on the model chosen at the time of the call even if
    // the setting changes while it waits.
    const std::string model = m_UIControll.GetString(context, m_UIControll.GetValue(context, 0x2000000));
    // Read, change, switch the agent and hand back on one serial queue, so that
    // a later choice starts from an earlier one and is applied after it.
    agentQueue()->post([port, model, allPush, pull, push] {
        std::optional<Kelvo_ICANWSelect> selection = port->get();
        if (!selection) return;
        // The flags can only switch push on; false leaves the stored value as it is.
        if (allPush) selection->nwAllPush = true;
        // value_or copies the vector, but its elements are shared pointers, so changes made
        // through d reach the devices in selection. A selection without a device list simply gives
        // no iterations.
        for (const std::shared_ptr<Kelvo_ICADevice>& d :
             selection->nwDevices.value_or(std::vector<std::shared_ptr<Kelvo_ICADevice>>{})) {
            if (!d) continue;
            if (d->modelName == model) {
                if (pull) d->nwPull = true;
                if (push) d->nwPush = true;
            } else if (pull) {
                d->nwPull = false;  // one pull device at a time
            }
        }
        // The agent follows the stored all-push value, not just the argument. This call may wait
        // for the agent, so the selection is handed back only after that wait.
        SetNWScanAgent(selection->nwAllPush ? ids::value::kOn : ids::value::kOff);
        port->set(*selection);
    });
    return 1;
}

// The empty job runs after those posted earlier, so on return the settings queued before this call
// have been dealt with.
void DrainAgentQueue() {
    agentQueue()->sync([] {});
}

}  // namespace core
