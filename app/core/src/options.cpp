// Launch options and the launching event.
#include "core/options.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>

#include "cmlock_class.h"
#include "core/dialogs.h"
#include "core/files.h"
#include "core/interface.h"
#include "core/launch.h"
#include "core/locks.h"
#include "core/messages.h"
#include "core/model_bridge.h"
#include "core/startup.h"
#include "dispatch/clock.h"
#include "foundation/paths.h"
#include "foundation/wstring.h"
#include "orb_ids.h"

namespace fs = std::filesystem;

namespace core {

namespace {

std::string lower(std::string s) {
    // The parameter is an unsigned char because std::tolower is undefined for negative values,
    // which a plain char above 0x7F may have.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

bool eventHasItems(const appleevents::AppleEvent* event) {
    return event != nullptr && !event->params.recordItems().empty();
}

// Registration: refresh the list, then wait up to 31 reads for the model.
bool registerDevice(int uicid, const LaunchOptions& o) {
    const std::shared_ptr<DeviceBrowserPort> browser = GetDeviceBrowserPort();
    if (browser) {
        // Only the refresh runs under the lock; the wait below can last about half a minute and
        // would otherwise block other refreshes.
        std::lock_guard<std::mutex> lock(RefreshLock());
        browser->RefreshList(o.mSetSub ? o.registration : std::string());
    }
    for (int read = 0; read < 31; ++read) {
        const std::vector<std::string> devices = browser ? browser->ConnectedDevices() : std::vector<std::string>{};
        if (std::find(devices.begin(), devices.end(), o.registration) != devices.end()) {
            m_UIControll.Update(uicid, 0);
            // Without a "d" option the model waited for is the device.
            const std::string& device = o.device.empty() ? o.registration : o.device;
            if (CInterface::SetDevice(uicid, device, 0)) {
                m_UIControll.Update(uicid, 1);
                SetNWPushScanSettings(ids::control::kDevice, uicid, true, true, true);
            }
            // False on success as well as after the last read, so AnalysisOption returns the same
            // for a registration whether or not the device turned up.
            return false;
        }
        dispatch::sleepFor(std::chrono::seconds(1));
    }
    return false;
}

// The files of ours in the preferences folder (settings records, bookmarks,
// print settings, device lists, the usage log).
bool isOwnPreferenceFile(const std::string& name) {
    static const char* const kNames[] = {"BookMark.dat", "printer.dat", "KelvConnectDevicesV3.plist",
                                         "KelvNWSelector.plist", "ZuvScanner"};
    for (const char* n : kNames) {
        if (name == n) return true;
    }
    // The length test asks for at least one character between "UI" and ".DAT": UI1.DAT matches,
    // UI.DAT does not. uninstall deletes whatever matches here, so a new pattern must not fit
    // foreign files.
    return name.size() > 6 && name.compare(0, 2, "UI") == 0 && name.compare(name.size() - 4, 4, ".DAT") == 0;
}

// Names of the locks whose files lie in the folder (ours only).
std::vector<std::string> lockNames(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    // With an error code given, a folder that cannot be opened yields an iterator already at its
    // end, so the list comes back empty.
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        const std::string file = entry.path().filename().string();
        if (file.rfind(".LOCK_", 0) != 0) continue;
        const std::string name = file.substr(6);
        if (name.rfind(kLockDomain, 0) == 0 || name == "VessaOrbelleUserSetting") names.push_back(name);
    }
    return names;
}

// Gives null when creation fails, which uninstall treats like a held lock. The caller owns the
// lock and ends it with DELETE_CMLOCK_CLASS.
ICMLOCK_CLASS* newLock(const fs::path& folder, const std::string& name) {
    const foundation::WString f = foundation::WString::fromUtf8Lossless(folder.string());
    const foundation::WString n = foundation::WString::fromUtf8Lossless(name);
    ICMLOCK_CLASS* lock = nullptr;
    return NEW_CMLOCK_CLASS(&lock, &f, &n) == CM_OK ? lock : nullptr;
}

// Uninstall: refused while another start holds a lock.
void uninstall(int uicid, const LaunchOptions& o) {
    if (!o.callerTag.empty()) m_UIControll.SetString(uicid, 0x20001, o.callerTag);
    if (!IsSafeDeviceName(o.device)) return;
    const fs::path folder = foundation::Paths::preferencesFolder();

    // Every lock of ours is taken for the clean-up; one that is held elsewhere
    // refuses the uninstall.
    std::vector<ICMLOCK_CLASS*> taken;
    bool live = false;
    for (const std::string& name : lockNames(folder)) {
        ICMLOCK_CLASS* lock = newLock(folder, name);
        if (lock != nullptr && lock->ComLock(100) == CM_OK) {
            taken.push_back(lock);
        } else {
            live = true;
            if (lock != nullptr) DELETE_CMLOCK_CLASS(&lock);
        }
    }
    // Nothing has been deleted up to here, so a refusal only has to give back the locks already
    // taken.
    if (live) {
        for (ICMLOCK_CLASS* lock : taken) {
            lock->ComUnLock();
            DELETE_CMLOCK_CLASS(&lock);
        }
        ErrorMessageBox(nullptr, kErrBusy, uicid);
        return;
    }

    // The locks stay held through both deletions, so another start that needs one of them cannot
    // work in a half-cleared folder.
    m_UIControll.DeletePreference(uicid, o.device.empty() ? std::nullopt : std::optional<std::string>(o.device), 0);
    if (o.device.empty()) {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(folder, ec)) {
            if (isOwnPreferenceFile(entry.path().filename().string())) fs::remove_all(entry.path(), ec);
        }
    }
    // Unlocking removes each lock's files.
    for (ICMLOCK_CLASS* lock : taken) {
        lock->ComUnLock();
        DELETE_CMLOCK_CLASS(&lock);
    }
    if (o.device.empty()) {
        std::error_code ec;
        // The lock files have to be gone by now, or the folder would not be empty; remove then
        // fails and only sets ec.
        fs::remove(folder, ec);                // only when empty
        fs::remove(folder.parent_path(), ec);  // "Vessa", only when empty
    }
    SetNWScanAgent(ids::value::kOff);
}

void showErrorWord(int uicid, uint32_t code) {
    // Bits 16 to 23 hold the module: 0x00050001 gives 5 and goes to the message box, while
    // 0x00000001 gives 0 and gets a dialog if one is known for it.
    const int dialog = ErrorDialogId(code);
    // A code of a module, or one no dialog answers, shows its message box.
    if (((code >> 16) & 0xFF) != 0 || dialog == 0) {
        ErrorMessageBox(nullptr, code, uicid);
        return;
    }
    std::unique_ptr<DlgMain> dlg = MakeDlgMain();
    if (!dlg) return;
    dlg->SetUICID(uicid);
    dlg->setCtrlID(dialog);
    dlg->setWindowTitle(ErrorDialogTitle(code));
    dlg->setValue(0);
    dlg->DoModal(nullptr, kShowModal);
}

}  // namespace

// Turns the launch input into model settings and returns true once they are set. Registration,
// which is checked first, and maintenance do their work here and return false. The order of the
// later steps matters: button data replaces the device and functions before they are used, and an
// output file replaces the function list before it is stored.
bool CInterface::AnalysisOption(int uicid, const std::optional<KELVAGENT_ButtonInfo>& buttonInfo,
                                const LaunchInput& input, signed char& refresh) {
    std::optional<KELVAGENT_ButtonInfo> button = buttonInfo;
    std::vector<std::string> arguments;
    if (eventHasItems(input.event)) {
        std::vector<LaunchItem> flat;
        AnalysisAppleEvent(*input.event, flat);
        const bool hasBytes = std::any_of(flat.begin(), flat.end(), [](const LaunchItem& i) {
            return std::holds_alternative<std::vector<uint8_t>>(i);
        });
        // Byte items may be a push event. If a record can be extracted, the arguments still come
        // from the command line; if not, the event's strings are used in their place.
        std::optional<KELVAGENT_ButtonInfo> record = hasBytes ? ExtractPushEventData(*input.event) : std::nullopt;
        if (record) {
            // Button information handed in by the caller outranks the record in the event.
            if (!button) button = std::move(record);
            arguments = input.arguments;
        } else {
            for (const LaunchItem& i : flat) {
                if (const auto* s = std::get_if<std::string>(&i)) arguments.push_back(*s);
            }
        }
    } else {
        arguments = input.arguments;
    }

    LaunchOptions o = ParseLaunchArguments(arguments);
    refresh = o.registration.empty() ? 0 : 1;

    if (!o.registration.empty()) return registerDevice(uicid, o);

    if (!o.maintenance.empty()) {
        const std::string word = lower(o.maintenance);
        if (word == "uninstall") {
            uninstall(uicid, o);
        } else if (word == "install") {
            SetNWScanAgent(ids::value::kOn);
        } else if (word == "update") {
            if (IsSafeDeviceName(o.device)) {
                m_UIControll.DeletePreference(
                    uicid, o.device.empty() ? std::nullopt : std::optional<std::string>(o.device), 1);
            }
        }
        return false;
    }

    std::string pushBonjour;
    std::vector<uint8_t> eventBytes;
    bool keepBytes = false;
    if (button) {
        // A button outranks the arguments: it replaces the device, even by an empty name, and the
        // functions word. pushBonjour keeps the name for its own slot, whether or not the device
        // has a file.
        o.device = button->bonjourName.value_or("");
        pushBonjour = o.device;
        o.functions = "pushscan";
        if (button->eventData) {
            eventBytes = *button->eventData;
            keepBytes = true;
        }
    }

    if (const auto code = ErrorWordCode(o.functions)) {
        showErrorWord(uicid, *code);
        o.functions = "None";
    }

    std::vector<int> functions;
    for (const std::string& w : SplitOptionWords(o.functions)) {
        if (const int id = FunctionWordId(w)) functions.push_back(id);
    }
    // Words without an id were dropped; the main page steps in when none is left, so front() below
    // has an element.
    if (functions.empty()) functions.push_back(ids::page::kMain);

    if (!o.callerTag.empty()) m_UIControll.SetString(uicid, 0x20001, o.callerTag);
    if (!o.device.empty() && IsFile(GetDrumletPath(o.device, true))) {
        m_UIControll.SetString(uicid, 0x2000001, o.device);
        // The value stored is the id of the string slot just filled.
        m_UIControll.SetValue(uicid, 0x2000000, 0x2000001);
        m_UIControll.SetValue(uicid, 0x10016, 4910);
    } else {
        m_UIControll.SetValue(uicid, 0x10016, 4911);
    }
    if (!pushBonjour.empty()) m_UIControll.SetString(uicid, 0x2040001, pushBonjour);
    if (!o.outputFile.empty()) {
        m_UIControll.SetString(uicid, 0x20006, o.outputFile);
        // The whole list becomes the single entry 8106, so no further functions are stored below.
        functions.assign(1, 8106);
    }
    if (!o.saveFolder.empty() && IsDirectory(o.saveFolder)) m_UIControll.SetString(uicid, 0x6020001, o.saveFolder);
    if (!o.formats.empty()) {
        const std::vector<std::string> words = SplitOptionWords(o.formats);
        // A list is stored as a count in the slot ending in ffff and entries numbered from 1: two
        // formats set 0x100ffff to 2 and fill 0x1000001 and 0x1000002.
        m_UIControll.SetValue(uicid, 0x100ffff, int(words.size()));
        for (std::size_t i = 0; i < words.size(); ++i)
            m_UIControll.SetValue(uicid, int(0x1000001 + i), FormatWordCode(words[i]));
    }
    if (!o.pathL.empty()) m_UIControll.SetString(uicid, 0x20004, o.pathL);
    if (!o.pathY.empty()) m_UIControll.SetString(uicid, 0x20005, o.pathY);
    m_UIControll.SetValue(uicid, 0x10002, functions.front());
    if (functions.size() >= 2) {
        // The first function has its own slot, so the count covers the rest: three functions put 2
        // in 0x102ffff and fill 0x1020001 and 0x1020002.
        m_UIControll.SetValue(uicid, 0x102ffff, int(functions.size() - 1));
        for (std::size_t i = 1; i < functions.size(); ++i)
            m_UIControll.SetValue(uicid, int(0x1020000 + i), functions[i]);
    }
    // The flag decides, not the size, so event data that is present but empty still reaches the
    // model.
    if (keepBytes) m_UIControll.SetPushScan(uicid, eventBytes);
    return true;
}

}  // namespace core
