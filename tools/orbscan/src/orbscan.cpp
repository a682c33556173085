// orbscan: one whole scan through the scan engine, without a window, into a
// folder of the user's choice (orbscan --help).
//
// It plays the application's part: browsing starts first, the device list is
// refreshed when no scanner was ever registered, the scan runs on a global
// queue while the main run loop turns, progress is polled every 100 ms, and
// SIGINT or SIGTERM cancel the scan. The outputs are made in a folder of the
// run's own in the private work folder and then moved into the destination,
// never over a file; what the destination refuses is kept in the recovery
// folder, and what a killed run left is collected by the next one.
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "UIController.h"
#include "cmlock_class.h"
#include "dispatch/clock.h"
#include "dispatch/queue.h"
#include "dispatch/runloop.h"
#include "drumlet_path.h"
#include "foundation/atomic_file.h"
#include "foundation/paths.h"
#include "foundation/process.h"
#include "foundation/program_info.h"
#include "imaging/decoder.h"
#include "lorrow/ica_browse.h"
#include "lorrow/ica_capability.h"
#include "lorrow/ica_utility.h"
#include "lorrow/process_start.h"
#include "meaning.h"
#include "model_road.h"
#include "options.h"
#include "orb_ids.h"
#include "outputs.h"
#include "pardew/bindings.h"
#include "pardew/run_leftovers.h"
#include "pardew/scan_module.h"
#include "record.h"
#include "sim_config.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using foundation::WString;

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitCancelled = 130;
constexpr std::uint32_t kCancelled = 0xB0D00;

volatile std::sig_atomic_t g_interrupted = 0;

extern "C" void OnSignal(int) { g_interrupted = 1; }

void CatchSignals() {
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

void Say(const std::string& line) {
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void Complain(const std::string& line) {
    std::fprintf(stderr, "orbscan: %s\n", line.c_str());
    std::fflush(stderr);
}

using orbscan::Describe;

// A string object holding a path, for the engine.
class Text {
  public:
    explicit Text(const fs::path& path) {
        const WString text = WString::fromUtf8Lossless(path.string());
        NEW_CMSTR_CLASS_WSTR_LEN(&p_, &text, 4096);
    }
    ~Text() { DELETE_CMSTR_CLASS(&p_); }
    Text(const Text&) = delete;
    Text& operator=(const Text&) = delete;
    const ICMSTR_CLASS* get() const { return p_; }

  private:
    ICMSTR_CLASS* p_ = nullptr;
};

class Record {
  public:
    Record() { NEW_SM_SCAN_PARAM(&p_); }
    ~Record() { DELETE_SM_SCAN_PARAM(&p_); }
    Record(const Record&) = delete;
    Record& operator=(const Record&) = delete;
    ISM_SCAN_PARAM* get() const { return p_; }

  private:
    ISM_SCAN_PARAM* p_ = nullptr;
};

// The scanners of the engine's device list.
std::vector<std::string> DeviceList(bool* ok) {
    char** list = nullptr;
    unsigned int count = 0;
    *ok = SCM_GetDeviceList(&list, &count) != 0;
    std::vector<std::string> names;
    for (unsigned int i = 0; i < count; ++i) names.emplace_back(list[i]);
    SCM_ReleaseDeviceList(list, count);
    return names;
}

std::uint32_t Slot() {
    unsigned int code = 0;
    SCM_GetErrorMessage(&code);
    return code;
}

// The application's start-up: a device list is made when no scanner was ever
// registered.
void RefreshDevicesWhenNeverRegistered() {
    Kelvo_ICABrowse& browser = Kelvo_ICABrowse::sharedInstance();
    if (browser.GetSettledDevicePlist()) return;
    Complain("no scanner registered yet: looking for scanners");
    // Each scanner is told as the refresh registers it.
    struct Teller final : Kelvo_ICABrowseDelegate {
        std::mutex m;
        std::vector<std::string> told;
        bool respondsTo(Method method) const override { return method == kAddDevice; }
        void addDevice() override {
            std::lock_guard<std::mutex> lock(m);
            for (const auto& e : Kelvo_ICAUtility::readConnectDevicePlist().value_or(foundation::Value::Array{})) {
                const foundation::Value* name = e.find("modelName");
                if (name == nullptr || name->asString() == nullptr) continue;
                if (std::find(told.begin(), told.end(), *name->asString()) != told.end()) continue;
                told.push_back(*name->asString());
                Complain("found " + told.back());
            }
        }
    };
    auto teller = std::make_shared<Teller>();
    const auto before = browser.delegate();
    browser.setDelegate(teller);
    browser.RefreshList_Start();
    browser.RefreshList_Wait();
    browser.RefreshList_Stop();
    browser.setDelegate(before);
}

struct Plan {
    orbscan::Options options;
    fs::path parent;  // this run's own folder in the private work folder
    fs::path dest;
    fs::path recovered;  // where pages the destination refuses are kept
    bool keep = false;   // the run's folder still holds pages
};

// Polls the running scan every 100 ms until it is done; prints each saved page
// and sends the user's cancel.
void Follow(bool* cancelSent) {
    SM_ProgressInfo_struct info{};
    std::uint32_t saved = 0;
    for (;;) {
        if (g_interrupted != 0 && !*cancelSent) {
            *cancelSent = true;
            Complain("cancelling the scan");
            SCM_SetEvent(YSQICA_SETEVENT_CANCEL);
        }
        SCM_GetProgressInfo(&info, false);
        for (; saved < info.finishedImgCount; ++saved) Say(fmt::format("page {} saved", saved + 1));
        if (info.done != 0) return;
        dispatch::sleepFor(100ms);
    }
}

// The scan of --function and --event, through the settings model (below).
int ScanFunction(Plan& plan, const std::string& device);

int Scan(Plan& plan) {
    const orbscan::Options& o = plan.options;
    RefreshDevicesWhenNeverRegistered();
    if (SCM_InitializeScanModule() == 0) {
        Complain("the scan engine cannot start: " + Describe(Slot()));
        return kExitFailed;
    }
    const Text parent(plan.parent);
    if (SCM_SetTempFolderPath(parent.get()) == 0) {
        Complain("no work folder in " + plan.parent.string() + ": " + Describe(Slot()));
        SCM_TerminateScanModule();
        return kExitFailed;
    }
    bool listed = false;
    const std::vector<std::string> names =
        o.list || o.device.empty() ? DeviceList(&listed) : std::vector<std::string>{};
    if (o.list) {
        for (const std::string& n : names) Say(n);
        if (!listed) Complain("the scanners cannot be listed: " + Describe(Slot()));
        SCM_TerminateScanModule();
        return listed ? kExitOk : kExitFailed;
    }
    std::string device = o.device;
    if (device.empty()) {
        if (names.empty()) {
            Complain(listed ? "no scanner found" : "the scanners cannot be listed: " + Describe(Slot()));
            SCM_TerminateScanModule();
            return kExitFailed;
        }
        device = names.front();
    }
    if (g_interrupted != 0) {
        SCM_TerminateScanModule();
        return kExitCancelled;
    }

    if (o.modelRoad()) {
        const int exitCode = ScanFunction(plan, device);
        SCM_TerminateScanModule();
        return exitCode;
    }

    const std::string stem = orbscan::DateStem(dispatch::wallNow());
    const std::uint32_t first = orbscan::FirstFreeIndex(stem, {plan.dest});
    Record record;
    const WString outFileName = WString::fromUtf8Lossless((plan.parent / stem).string());
    if (const std::uint32_t code = orbscan::FillRecord(*record.get(), o, device, outFileName, first); code != 0) {
        Complain("the scan settings cannot be made: " + Describe(code));
        SCM_TerminateScanModule();
        return kExitFailed;
    }
    Say("scanning with " + device);
    bool cancelSent = false;
    if (SCM_StartScan(record.get()) != 0) Follow(&cancelSent);
    unsigned int next = first;
    unsigned int formatUsed = o.format;
    SCM_EndScan(&next, &formatUsed, nullptr, nullptr);
    const std::uint32_t code = Slot();
    foundation::Error driver;
    SCM_GetICAError(&driver);
    SCM_TerminateScanModule();

    // Complete pages go to the destination, also after a failure; what the
    // destination refuses is kept in the recovery folder.
    int exitCode = code == 0 ? kExitOk : (code == kCancelled && cancelSent ? kExitCancelled : kExitFailed);
    std::size_t moved = 0;
    const std::vector<fs::path> outputs = orbscan::CompleteOutputs(plan.parent, stem, first, next, formatUsed);
    std::vector<pardew::KeptFile> refused;
    for (const fs::path& output : outputs) {
        foundation::Error error;
        const std::string name = output.filename().string();
        const std::uint32_t index =
            static_cast<std::uint32_t>(std::strtoul(name.c_str() + stem.size() + 1, nullptr, 10));
        std::optional<fs::path> placed;
        if (refused.empty()) {
            placed =
                orbscan::MoveWithoutReplacing(output, plan.dest, stem, index, orbscan::Extension(formatUsed), &error);
        }
        if (placed) {
            Say(placed->string());
            ++moved;
        } else {
            if (refused.empty()) Complain("the destination refused a page: " + error.message);
            refused.push_back(pardew::KeptFile{output, name});
        }
    }
    if (!refused.empty()) {
        exitCode = kExitFailed;
        foundation::Error error;
        const fs::path kept = orbscan::Recover(refused, plan.recovered, dispatch::wallNow(), &error);
        if (!kept.empty()) {
            Complain(
                fmt::format("{} file{} kept in {}", refused.size(), refused.size() == 1 ? "" : "s", kept.string()));
        } else {
            // The next run moves them to the recovery folder.
            plan.keep = true;
            Complain(fmt::format("{} file{} kept in {} ({})", refused.size(), refused.size() == 1 ? "" : "s",
                                 plan.parent.string(), error.message));
        }
    }
    // Every page the scanner delivered has a complete output.
    const std::size_t expected = formatUsed == 4326 ? (next > first ? 1 : 0) : (next > first ? next - first : 0);
    if (outputs.size() < expected) {
        exitCode = kExitFailed;
        Complain(fmt::format("{} of the scanned pages could not be saved", expected - outputs.size()));
    }
    const std::uint32_t pages = next > first ? next - first : 0;
    Say(fmt::format("{} page{} in {} file{} saved to {}", pages, pages == 1 ? "" : "s", moved, moved == 1 ? "" : "s",
                    plan.dest.string()));
    if (code != 0) {
        Complain(code == kCancelled && cancelSent ? "the scan was cancelled" : "the scan failed: " + Describe(code));
        if (driver.isSet()) Complain(fmt::format("driver code {}: {}", driver.code, driver.message));
    }
    return exitCode;
}

// ---------------------------------------------------------------------------
// The application's road through the settings model (--function, --event).

// Settings-model ids of this road.
constexpr std::uint32_t kCurrentPage = 0x10002;
constexpr std::uint32_t kScanPage = 0x10007;
constexpr std::uint32_t kSaveFolderList = 0x6020000;
constexpr std::uint32_t kDatedFolder = 0x50020;
constexpr std::uint32_t kNoDatedFolder = ids::value::kOff;
constexpr std::uint32_t kCancelPage = ids::page::kPushCancel;
// The engine's code for a wait that passed its bound (a page's file that never came).
constexpr std::uint32_t kEngineBoundPassed = 0xBCA01;

// One handle of the settings model for the run; Terminate saves the settings.
class Model {
  public:
    Model() { started_ = UIController_Initialize(&h_) == 1; }
    ~Model() { Terminate(); }
    Model(const Model&) = delete;
    Model& operator=(const Model&) = delete;

    bool started() const { return started_; }
    YSQUC_Context_struct* h() const { return h_; }
    std::uint32_t Value(std::uint32_t uiid) const { return UIController_GetValue(h_, uiid); }
    void SetValue(std::uint32_t uiid, std::uint32_t value) { UIController_SetValue(h_, uiid, static_cast<int>(value)); }
    void SetString(std::uint32_t uiid, const std::string& text) {
        UIController_SetString(h_, uiid, text.c_str(), static_cast<std::uint32_t>(text.size() + 1));
    }
    std::string String(std::uint32_t uiid) const {
        std::string text;
        return UIController_GetString(h_, uiid, &text) == 1 ? text : std::string();
    }
    std::uint32_t LastError() const {
        std::uint32_t code = 0;
        UIController_GetLastError(h_, &code);
        return code;
    }
    // Says once which damaged settings files the updates kept aside.
    void TellKeptAside() {
        const std::uint32_t count = Value(kUIIDSettingsKeptAside | 0xFFFF);
        if (count == 0xFFFFFFFF || count == 0) return;
        for (std::uint32_t i = 0; i < count; ++i) {
            const std::string copy = String(kUIIDSettingsKeptAside + 1 + i);
            Complain("the settings file " + copy.substr(0, copy.rfind(".damaged-")) +
                     " could not be read and its settings were reset; the damaged file was kept as " + copy);
        }
        SetValue(kUIIDSettingsKeptAside | 0xFFFF, 0);
    }
    // Saves the settings as the application does at its end; the model's
    // code, or 0. A failed save leaves the handle for its code; the second
    // Terminate frees it.
    std::uint32_t Terminate() {
        if (h_ == nullptr || UIController_Terminate(&h_) == 1) return 0;
        const std::uint32_t code = LastError();
        UIController_Terminate(&h_);
        h_ = nullptr;
        return code;
    }

  private:
    YSQUC_Context_struct* h_ = nullptr;
    bool started_ = false;
};

// The start-up facts the application tells the model, and the scanner as its
// first registered device.
void TellStartFacts(Model& m, const std::string& device) {
    std::error_code ec;
    const fs::path pref = foundation::Paths::preferencesFolder();
    fs::create_directories(pref, ec);
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    m.SetString(0x20001, host);
    m.SetString(0x20007, pref.string());
    const orbscan::LocaleFacts locale = orbscan::ReadLocaleFacts();
    m.SetValue(0x10001, locale.lengthUnit);
    m.SetValue(0x10009, locale.letter ? 4671 : 4670);
    m.SetValue(0x10006, 1033);  // English
    m.SetValue(0x10020, locale.japan ? 5240 : 5241);
    for (std::uint32_t row = 0x1000B; row <= 0x1000F; ++row) m.SetValue(row, orbscan::OcrRow(row));
    m.SetString(0xA000F, "1.0");
    // The device lists are cleared before the one device is registered.
    for (std::uint32_t count : {0x200FFFFu, 0x201FFFFu, 0x202FFFFu, 0x203FFFFu, 0x104FFFFu, 0x105FFFFu}) {
        m.SetValue(count, 0);
    }
    m.SetString(0x2000001, device);
    m.SetString(0x2020001, device);
    m.SetString(0x2030001, fennick::DrumletTablePath(device));
    m.SetString(0x2010001, pref.string());
    m.SetValue(0x1040001, 4731);  // no manual
    m.SetValue(0x1050001, device.find(" Network") != std::string::npos ? 4721 : 4720);
}

// Converts the scanned TIFF pages as the model's conversion record of the
// purpose says, into "<stem>_NNNN" files of its output format in the same
// folder (a multi-page PDF into the first page's); the scanned pages go once
// converted. What went wrong first, or empty.
std::string ConvertPages(Model& m, std::uint32_t purpose, const ISM_SCAN_PARAM& scan,
                         const std::vector<fs::path>& pages, const fs::path& folder, const std::string& stem,
                         std::uint32_t* outputFormat) {
    ISM_XFORM_INFO* xform = nullptr;
    NEW_SM_XFORM_INFO(&xform);
    if (xform == nullptr) return "no conversion record";
    std::string unreadable;
    std::uint32_t code = UIController_GetXFormInfo(m.h(), xform, purpose) == 1 ? 0 : m.LastError();
    const std::uint32_t output = xform->GetXformOutputType();
    const std::string extension = orbscan::Extension(output);
    // TIFF pages that are to stay TIFF, or none at all, need nothing.
    if (code == 0 && (output == 4322 || pages.empty())) {
        DELETE_SM_XFORM_INFO(&xform);
        return {};
    }
    if (code == 0 && extension.empty()) {
        DELETE_SM_XFORM_INFO(&xform);
        return fmt::format("no conversion into format {}", output);
    }
    // Each page keeps its number; a multi-page document takes the first's.
    auto numberOf = [&](const fs::path& page) {
        return static_cast<std::uint32_t>(std::strtoul(page.filename().c_str() + stem.size() + 1, nullptr, 10));
    };
    if (code == 0 && SCM_SetXformInfo(xform) == 0) code = Slot();
    if (code == 0 && SCM_StartXform() == 0) code = Slot();
    const bool started = code == 0;
    for (std::size_t i = 0; code == 0 && i < pages.size(); ++i) {
        imaging::Decoder page;
        if (!page.Open(pages[i])) {
            unreadable = pages[i].filename().string() + " cannot be read: " + imaging::ErrorName(page.error());
            break;
        }
        const imaging::ImageProperties& p = page.properties();
        const double xDpi = p.resolution.known ? p.resolution.x : 300.0;
        const double yDpi = p.resolution.known ? p.resolution.y : 300.0;
        const SM_ImageProperty_Struct property{p.width,          p.height, p.fileBitsPerSample == 1 ? 1u : 8u,
                                               p.grey ? 1u : 3u, xDpi,     yDpi};
        const std::uint32_t index = numberOf(output == 4326 ? pages.front() : pages[i]);
        const WString in = WString::fromUtf8Lossless(pages[i].string());
        const WString out = WString::fromUtf8Lossless((folder / orbscan::OutputName(stem, index, extension)).string());
        ISM_IMAGE_INFO* image = nullptr;
        ISM_OPTION_INFO* options = nullptr;
        code = NEW_SM_IMAGE_INFO_PARAM(&image, &property, &in, &out);
        if (code == 0) code = NEW_SM_OPTION_INFO(&options);
        // Pages as scanned: upright, no automatic processing.
        if (code == 0) code = options->SetRotation(4750);
        if (code == 0) code = options->SetAutoImageProcess(ids::value::kOff);
        // A JPEG names the scanner in its Exif data, as the engine's do.
        const WString make = WString::fromUtf8Lossless("Vessa");
        const WString none;
        const WString* software = scan.GetSoftwareName();
        const WString* model = scan.GetDeviceName();
        if (code == 0 && output == 4321) code = options->SetExifMake(&make);
        if (code == 0 && output == 4321) code = options->SetExifSoftware(software != nullptr ? software : &none);
        if (code == 0 && output == 4321) code = options->SetExifModel(model != nullptr ? model : &none);
        if (code == 0 && SCM_CreateImageInstance(image) == 0) code = Slot();
        if (code == 0 && SCM_ReleaseImageInstance(options) == 0) code = Slot();
        if (options != nullptr) DELETE_SM_OPTION_INFO(&options);
        if (image != nullptr) DELETE_SM_IMAGE_INFO(&image);
        // One page at a time, as the engine's exchange does: the next goes
        // when this one's file is there (a document's, from its first page).
        const fs::path file = folder / orbscan::OutputName(stem, index, extension);
        std::error_code ec;
        for (int waited = 0; code == 0 && !fs::exists(file, ec) && waited < 1200; ++waited) {
            dispatch::sleepFor(50ms);
            code = Slot();
        }
        if (code == 0 && !fs::exists(file, ec)) code = kEngineBoundPassed;
    }
    if (started) {
        SCM_EndXform();
        // The save module finishes the job on its own thread: its progress
        // says when (the engine's own also asks the device, whose scan ended).
        SM_ProgressInfo_struct info{};
        while (SM_GetProgressInfo(&info) != 0 && info.done == 0) dispatch::sleepFor(50ms);
        std::uint32_t saveModuleCode = 0;
        SM_GetErrorMessage(&saveModuleCode);
        if (code == 0) code = saveModuleCode;
    }
    DELETE_SM_XFORM_INFO(&xform);
    if (!unreadable.empty()) return unreadable;
    if (code != 0) return Describe(code);
    std::error_code ec;
    for (const fs::path& page : pages) fs::remove(page, ec);
    *outputFormat = output;
    return {};
}

// The scan pass of one function: the model's record with the run's output
// name, the outputs moved into the save folder. Returns the exit code.
int ScanFunction(Plan& plan, const std::string& device) {
    const orbscan::Options& o = plan.options;
    Model m;
    if (!m.started()) {
        Complain("the settings model cannot start: " + Describe(m.LastError()));
        return kExitFailed;
    }
    TellStartFacts(m, device);
    const fs::path temporary = plan.parent;
    m.SetString(0xA0009, temporary.string());
    auto failed = [&](const std::string& what) {
        m.TellKeptAside();
        const std::uint32_t code = m.LastError();
        Complain(what + ": " + Describe(code));
        // Settings another program kept locked: which one, and what to do.
        if (code == CMERR_LOCK_TIMEOUT) {
            const auto holder = tamsin::lockHolder(foundation::Paths::preferencesFolder().string(), kSettingsLockName);
            if (holder) {
                Complain(
                    fmt::format("the settings are held by {} (process {}): quit it, or wait until it has "
                                "finished, then try again",
                                holder->program.empty() ? "another program" : holder->program, holder->pid));
            }
        }
        return kExitFailed;
    };
    if (UIController_Update(m.h(), 0) != 1) return failed("the settings cannot be read");
    if (o.event && UIController_SetPushScan(m.h(), o.event->data(), static_cast<std::uint32_t>(o.event->size())) != 1) {
        return failed("the scanner's event is refused");
    }
    if (UIController_Update(m.h(), 1) != 1) return failed("the settings cannot be read");
    m.TellKeptAside();

    // The event's byte 19 has chosen the page.
    std::uint32_t page = o.function.value_or(0);
    if (o.event) {
        const std::uint32_t chosen = m.Value(kCurrentPage);
        if (!orbscan::IsPushFunction(chosen)) {
            Complain("the event chooses no function of this scanner");
            return kExitUsage;
        }
        if (page != 0 && page != chosen) {
            Complain(fmt::format("the event chooses function {}, not {}", chosen, page));
            return kExitUsage;
        }
        page = chosen;
        if (page == kCancelPage) {
            Say("cancelled on the scanner");
            m.Terminate();
            return kExitCancelled;
        }
    }
    m.SetValue(kCurrentPage, page);
    m.SetValue(kScanPage, page);
    if (UIController_Update(m.h(), 3) != 1) return failed("the saved settings cannot be read");
    // The reload forgets the pages it replaced; the scan driver names its
    // page again.
    m.SetValue(kCurrentPage, page);
    m.SetValue(kScanPage, page);
    for (const auto& [control, value] : o.settings) {
        if (UIController_SetUIAction(m.h(), 0, control, value) != 1) {
            Complain(fmt::format("--set {}={}: {}", control, value, Describe(m.LastError())));
            return kExitUsage;
        }
    }

    Record record;
    if (UIController_GetScanningParam(m.h(), record.get()) != 1) return failed("the scan settings cannot be made");
    UTLP_SaveParam save{};
    save.size = sizeof save;
    if (UIController_GetSaveParam(m.h(), &save) != 1) return failed("the save settings cannot be made");
    const std::uint32_t format = record.get()->GetOutFormat();
    const bool dated = m.Value(kDatedFolder) != kNoDatedFolder;
    fs::path dest = orbscan::SaveFolder(m.String(m.Value(kSaveFolderList)));
    const auto now = dispatch::wallNow();
    if (dated) dest /= orbscan::DatedFolderName(now);
    std::error_code ec;
    fs::create_directories(dest, ec);
    foundation::Error error;
    if (!fs::is_directory(dest, ec) || !orbscan::CanWriteInto(dest, &error)) {
        Complain("the save folder " + dest.string() + " cannot take the pages " + error.message);
        return kExitFailed;
    }
    plan.dest = dest;
    const foundation::WString* prefixText = record.get()->GetOutFileName();
    const std::string prefix = prefixText != nullptr && !prefixText->toUtf8().empty() ? prefixText->toUtf8() : "IMG";
    if (!foundation::isPlainFileName(prefix)) {
        // It would name pages in another folder, or none: whatever set it.
        Complain("the file-name prefix \"" + prefix + "\" is no plain file name; choose another");
        return kExitFailed;
    }
    const std::string stem = orbscan::StampedStem(prefix, dated, now);
    const std::uint32_t first = orbscan::FirstFreeIndex(stem, {temporary, dest});
    const WString outFileName = WString::fromUtf8Lossless((temporary / stem).string());
    if (const std::uint32_t code = std::max(record.get()->SetOutFileName(&outFileName), record.get()->SetIndex(first));
        code != 0) {
        Complain("the scan settings cannot be made: " + Describe(code));
        return kExitFailed;
    }

    Say(fmt::format("scanning with {}, function {}", device, page));
    bool cancelSent = false;
    if (SCM_StartScan(record.get()) != 0) Follow(&cancelSent);
    unsigned int next = first;
    unsigned int formatUsed = format;
    unsigned int kind = 0;
    SCM_EndScan(&next, &formatUsed, &kind, nullptr);
    const std::uint32_t code = Slot();
    int exitCode = code == 0 ? kExitOk : (code == kCancelled && cancelSent ? kExitCancelled : kExitFailed);
    const std::uint32_t pages = next > first ? next - first : 0;
    UTLP_ScannedParam scanned{sizeof(UTLP_ScannedParam), pages, kind, 0, 0};
    UIController_SetScanningParam(m.h(), &scanned);
    // A button's multi-page PDF run keeps its pages as TIFF (the engine's
    // rule for push runs).
    if (o.event && formatUsed == 4326) formatUsed = 4322;
    // Other than a direct save the application converts the TIFF pages: as
    // the save dialog's unchanged defaults say (what OK saves), or into the
    // function's PDF. Pages that cannot be converted are kept as they are.
    if (code == 0 && save.saveMode != 0 && formatUsed == 4322) {
        const std::vector<fs::path> tiffs = orbscan::CompleteOutputs(temporary, stem, first, next, formatUsed);
        std::uint32_t converted = formatUsed;
        const std::string failure =
            ConvertPages(m, save.saveMode == 1 ? 0 : 2, *record.get(), tiffs, temporary, stem, &converted);
        if (failure.empty()) {
            formatUsed = converted;
        } else {
            Complain("the pages cannot be converted: " + failure);
            exitCode = kExitFailed;
        }
    }
    std::size_t moved = 0;
    for (const fs::path& output : orbscan::CompleteOutputs(temporary, stem, first, next, formatUsed)) {
        const std::string name = output.filename().string();
        const auto index = static_cast<std::uint32_t>(std::strtoul(name.c_str() + stem.size() + 1, nullptr, 10));
        const auto placed =
            orbscan::MoveWithoutReplacing(output, dest, stem, index, orbscan::Extension(formatUsed), &error);
        if (!placed) {
            Complain("the save folder refused a page: " + error.message);
            exitCode = kExitFailed;
            continue;
        }
        Say(placed->string());
        ++moved;
    }
    Say(fmt::format("{} page{} in {} file{} saved to {}", pages, pages == 1 ? "" : "s", moved, moved == 1 ? "" : "s",
                    dest.string()));
    if (code != 0) {
        Complain(code == kCancelled && cancelSent ? "the scan was cancelled" : "the scan failed: " + Describe(code));
    }

    // What the application would do next: another page, the hand-off.
    UTLP_RequireNextParam nextPage{};
    nextPage.size = sizeof nextPage;
    if (code == 0 && UIController_GetRequireNextParam(m.h(), &nextPage, 0) == 1) {
        static const char* const kDuplexSteps[] = {"long edge, front sides first", "long edge, back sides first",
                                                   "short edge, front sides first", "short edge, back sides first"};
        if (nextPage.request == 1) Say("the application would ask for another page");
        if (nextPage.request >= 2 && nextPage.request <= 5) {
            Say(fmt::format("the application would ask to turn the pages over for their back sides ({})",
                            kDuplexSteps[nextPage.request - 2]));
        }
    }
    for (std::uint16_t i = 0; i < save.appCount && i < 16; ++i) Say("hand-off: " + m.String(save.appList[i]));
    if (save.fallbackApp != 0 && save.fallbackApp != save.appList[0]) {
        Say("hand-off fallback: " + m.String(save.fallbackApp));
    }
    if (const std::uint32_t saved = m.Terminate(); saved != 0) {
        Complain("the settings cannot be saved: " + Describe(saved));
        if (exitCode == kExitOk) exitCode = kExitFailed;
    }
    return exitCode;
}

}  // namespace

int main(int argc, char** argv) {
    if (const std::optional<int> code = foundation::answerInfoRequest(argc, argv, "orbscan", orbscan::Usage())) {
        return *code;
    }
    foundation::runWithOneRecognitionThread(argv);
    // Before any thread starts: it sets an environment variable.
    PrepareScannerLibraries();
    std::string why;
    const std::optional<orbscan::Options> options =
        orbscan::ParseOptions(std::vector<std::string>(argv + 1, argv + argc), &why);
    if (!options) {
        Complain(why);
        std::fputs(orbscan::Usage(), stderr);
        return kExitUsage;
    }
    if (options->help) {
        std::fputs(orbscan::Usage(), stdout);
        return kExitOk;
    }
    Plan plan{*options, {}, {}, {}};
    foundation::Error error;
    const fs::path work = foundation::Paths::workFolder(&error);
    if (work.empty()) {
        Complain("no private work folder: " + error.message);
        return kExitFailed;
    }
    plan.recovered = foundation::Paths::userApplicationSupport() / "orbellina" / "recovered";
    // Without --dest the pages go where the application's "@Picture" puts them.
    plan.dest = options->dest.empty() ? foundation::Paths::picturesFolder() : options->dest;
    std::error_code ec;
    // The model road's save folder comes from the function's settings, and
    // is checked once the model has named it.
    if (!options->modelRoad()) {
        fs::create_directories(plan.dest, ec);
        if (!fs::is_directory(plan.dest, ec)) {
            Complain("the destination " + plan.dest.string() + " is not a folder");
            return kExitFailed;
        }
        // A destination that refuses files is found before the paper goes through.
        if (!orbscan::CanWriteInto(plan.dest, &error)) {
            Complain("the destination cannot take the pages: " + error.message);
            return kExitUsage;
        }
        orbscan::RemoveDeadTemporaries(plan.dest);
    }
    {
        // Each run works in a folder of its own; what runs that were killed
        // left goes, their finished outputs and the scanned pages no output
        // holds to the recovery folder first.
        foundation::OwnedFoldersLock lock(work);
        foundation::collectDeadFolders(work, "orbscan-", [&](const fs::path& folder) {
            const std::vector<pardew::KeptFile> left = pardew::FilesWorthKeeping(folder);
            if (left.empty()) return;
            foundation::Error e;
            const fs::path kept = orbscan::Recover(left, plan.recovered, dispatch::wallNow(), &e);
            if (kept.empty()) {
                Complain("pages of a run that ended early could not be kept: " + e.message);
                return;
            }
            const auto pages =
                std::count_if(left.begin(), left.end(), [](const pardew::KeptFile& f) { return f.page; });
            Complain("pages of a run that ended early were kept in " + kept.string() +
                     (pages == 0 ? std::string()
                                 : fmt::format(" ({} scanned page{} not saved in a finished file, as page files)",
                                               pages, pages == 1 ? "" : "s")));
        });
        plan.parent = foundation::makeOwnedFolder(work, "orbscan-", &error);
    }
    if (plan.parent.empty()) {
        Complain("no work folder: " + error.message);
        return kExitFailed;
    }

    // --pages: the simulator reads a configuration of its own, made before it starts.
    if (options->pages) {
        const char* backend = std::getenv("ORBELLINA_SCANNER_BACKEND");
        if (backend != nullptr && std::strcmp(backend, "sane") == 0) {
            Complain("--pages needs the simulated scanner (ORBELLINA_SCANNER_BACKEND=sane)");
            fs::remove_all(plan.parent, ec);
            return kExitUsage;
        }
        std::optional<std::string> set = orbscan::CurrentDeviceSet(&why);
        if (set) set = orbscan::WithFeederSheets(*set, *options->pages, &why);
        if (!set || !foundation::writeFileAtomically(plan.parent / "devices.plist", *set, &error)) {
            Complain(set ? "cannot write the simulator's configuration: " + error.message : why);
            fs::remove_all(plan.parent, ec);
            return kExitFailed;
        }
        ::setenv("ORBELLINA_SIMSCANNER", (plan.parent / "devices.plist").c_str(), 1);
    }

    CatchSignals();
    Kelvo_ICABrowse::sharedInstance().startBrowse();
    int exitCode = kExitFailed;
    dispatch::globalQueue(dispatch::Priority::High)->post([&] {
        exitCode = Scan(plan);
        // A first refresh lists scanners before their probes' test scans end;
        // their findings are stored before the process goes. An interrupted
        // run cancels them instead; either way their work folders go.
        const auto deadline = dispatch::now() + 60s;
        while (g_interrupted == 0 && dispatch::now() < deadline && !waitCapabilityProbes(0.1)) {
        }
        if (!endCapabilityProbes(0)) Complain("a scanner's capability probe did not end");
        dispatch::stopMain();
    });
    dispatch::runMain();
    Kelvo_ICABrowse::sharedInstance().stopBrowse();
    if (!plan.keep) fs::remove_all(plan.parent, ec);
    std::fflush(stdout);
    std::fflush(stderr);
    // The device layer's threads run until the process ends.
    std::_Exit(exitCode);
}
