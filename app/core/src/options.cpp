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

namespace fs = std::filesystem;

namespace core {

namespace {

constexpr appleevents::FourCharCode kTypeUTF16Text = appleevents::fourCC("utxt");
constexpr appleevents::FourCharCode kTypeText = appleevents::fourCC("TEXT");

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

std::string trim(const std::string& s) {
    const char* ws = " \t\r\n\f\v";
    const std::size_t b = s.find_first_not_of(ws);
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// UTF-16BE to UTF-8; nullopt for an odd length or an unpaired surrogate.
std::optional<std::string> fromUtf16BE(const std::vector<uint8_t>& bytes) {
    if (bytes.size() % 2 != 0) return std::nullopt;
    std::u16string units;
    for (std::size_t i = 0; i < bytes.size(); i += 2) units.push_back(char16_t((bytes[i] << 8) | bytes[i + 1]));
    for (std::size_t i = 0; i < units.size(); ++i) {
        const char16_t u = units[i];
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 1 >= units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) return std::nullopt;
            ++i;
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            return std::nullopt;
        }
    }
    return foundation::WString(units).toUtf8();
}

// Length of the UTF-8 text without its last character.
std::size_t withoutLastCharacter(const std::string& s) {
    if (s.empty()) return 0;
    std::size_t n = s.size() - 1;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    return n;
}

bool isHex(const std::string& s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

}  // namespace

std::optional<std::pair<char, std::string>> ParseLaunchArgument(const std::string& argument) {
    if (argument.empty() || (argument[0] != '-' && argument[0] != '/')) return std::nullopt;
    const std::size_t eq = argument.find('=');
    if (eq == std::string::npos || eq == 1) return std::nullopt;
    const char letter = char(std::tolower(static_cast<unsigned char>(argument[1])));
    std::string value = trim(argument.substr(eq + 1));
    const std::size_t first = value.find('"');
    const std::size_t last = value.rfind('"');
    if (first != std::string::npos && last != first) value = value.substr(first + 1, last - first - 1);
    return std::make_pair(letter, value);
}

LaunchOptions ParseLaunchArguments(const std::vector<std::string>& arguments) {
    LaunchOptions o;
    for (const std::string& a : arguments) {
        const auto parsed = ParseLaunchArgument(a);
        if (!parsed) continue;
        const std::string& v = parsed->second;
        switch (parsed->first) {
            case 'd': o.device = v; break;
            case 'f':
                o.mSetSub = v == "MSetSub";
                o.callerTag = o.mSetSub ? "MSet" : v;
                break;
            case 'i': o.maintenance = v; break;
            case 'l': o.pathL = v; break;
            case 'o':
            case 's': o.functions = v; break;
            case 'p': o.saveFolder = v; break;
            case 'r': o.registration = v; break;
            case 'x': o.formats = v; break;
            case 'y': o.pathY = v; break;
            case 'z': o.outputFile = v; break;
            default: break;
        }
    }
    return o;
}

std::vector<std::string> TextItemWords(const std::string& text) {
    std::vector<std::string> words;
    std::string word;
    bool quoted = false;
    auto flush = [&](std::string w) {
        w = trim(w);
        if (!w.empty()) words.push_back(std::move(w));
    };
    for (char c : text) {
        if (c == '"') quoted = !quoted;
        if (c == ' ' && !quoted) {
            flush(word);
            word.clear();
        } else {
            word += c;
        }
    }
    // The text's last character never reaches the last word.
    if (!text.empty()) {
        if (word.empty()) {
            // The last character was a blank that ended the previous word.
        } else {
            word.resize(withoutLastCharacter(word));
        }
    }
    flush(word);
    return words;
}

std::vector<std::string> SplitOptionWords(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = text.find(',', start);
        out.push_back(trim(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return out;
}

int FunctionWordId(const std::string& word) {
    static const std::pair<const char*, int> kWords[] = {
        {"mainoneclick", 3300}, {"auto", 3301},      {"photo", 3302},   {"document", 3303},
        {"copy", 3304},         {"driftel", 3305},   {"stitch", 3306},  {"custom", 3307},
        {"pushscan", 3308},     {"settings", 3323},  {"pushscansettings", 3323},
        {"preferences", 3324},  {"silent", 3331},    {"autopower", 3332}, {"none", 3335},
        {"ocr", 3336},          {"mail", 3337},      {"pdf", 3338},     {"selector", 8115},
        {"selector_pushscan", 8116},
    };
    const std::string w = lower(word);
    for (const auto& [name, id] : kWords) {
        if (w == name) return id;
    }
    return 0;
}

int FormatWordCode(const std::string& word) {
    static const std::pair<const char*, int> kWords[] = {
        {"auto", 4331}, {"jepg", 4320}, {"jpg", 4321}, {"tif", 4322}, {"png", 4323}, {"pdf", 4325}, {"mpdf", 4326},
    };
    const std::string w = lower(word);
    for (const auto& [name, code] : kWords) {
        if (w == name) return code;
    }
    return 0;
}

std::optional<uint32_t> ErrorWordCode(const std::string& functions) {
    if (lower(functions).find("error") == std::string::npos) return std::nullopt;
    const std::string tail = functions.size() > 8 ? functions.substr(functions.size() - 8) : functions;
    if (!isHex(tail)) return std::nullopt;
    return uint32_t(std::stoul(tail, nullptr, 16));
}

int ErrorDialogId(uint32_t code) {
    static constexpr int kDialogs[] = {8104, 8105, 8102, 8103, 8117, 8118, 8119, 8120, 8121, 8122, 8123, 8124};
    if (code < 65281 || code > 65292) return 0;
    return kDialogs[code - 65281];
}

int ErrorDialogTitle(uint32_t code) { return code < 65285 ? 9139 : 9153; }

bool IsSafeDeviceName(const std::string& name) {
    return name.find('/') == std::string::npos && name.find("..") == std::string::npos &&
           name.find('\0') == std::string::npos;
}

bool CInterface::AnalysisAppleEvent(const appleevents::AppleEvent& event, std::vector<LaunchItem>& out) {
    for (const auto& item : event.params.recordItems()) {
        appleevents::Descriptor one = appleevents::Descriptor::list();
        one.insertDescriptor(item.second);
        AnalysisAppleEvent(one, out);
    }
    return true;
}

bool CInterface::AnalysisAppleEvent(const appleevents::Descriptor& list, std::vector<LaunchItem>& out) {
    for (const appleevents::Descriptor& item : list.listItems()) {
        const appleevents::FourCharCode type = item.descriptorType();
        if (type == typeKelvAgentEventData) {
            out.emplace_back(item.data());
        } else if (item.isList()) {
            AnalysisAppleEvent(item, out);
        } else if (type == appleevents::typeUTF8Text) {
            const std::string text(item.data().begin(), item.data().end());
            if (foundation::utf8::isValid(text)) out.emplace_back(text);
        } else if (type == kTypeUTF16Text) {
            if (auto text = fromUtf16BE(item.data())) out.emplace_back(std::move(*text));
        } else if (type == kTypeText) {
            const std::string text(item.data().begin(), item.data().end());
            if (!foundation::utf8::isValid(text)) continue;
            for (std::string& w : TextItemWords(text)) out.emplace_back(std::move(w));
        }
    }
    return true;
}

namespace {

bool eventHasItems(const appleevents::AppleEvent* event) {
    return event != nullptr && !event->params.recordItems().empty();
}

// Registration: refresh the list, then wait up to 31 reads for the model.
bool registerDevice(int uicid, const LaunchOptions& o) {
    const std::shared_ptr<DeviceBrowserPort> browser = GetDeviceBrowserPort();
    if (browser) {
        std::lock_guard<std::mutex> lock(RefreshLock());
        browser->RefreshList(o.mSetSub ? o.registration : std::string());
    }
    for (int read = 0; read < 31; ++read) {
        const std::vector<std::string> devices = browser ? browser->ConnectedDevices() : std::vector<std::string>{};
        if (std::find(devices.begin(), devices.end(), o.registration) != devices.end()) {
            m_UIControll.Update(uicid, 0);
            if (CInterface::SetDevice(uicid, o.device, 0)) {
                m_UIControll.Update(uicid, 1);
                SetNWPushScanSettings(3592, uicid, true, true, true);
            }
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
    return name.size() > 6 && name.compare(0, 2, "UI") == 0 && name.compare(name.size() - 4, 4, ".DAT") == 0;
}

// Names of the locks whose files lie in the folder (ours only).
std::vector<std::string> lockNames(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        const std::string file = entry.path().filename().string();
        if (file.rfind(".LOCK_", 0) != 0) continue;
        const std::string name = file.substr(6);
        if (name.rfind(kLockDomain, 0) == 0 || name == "VessaOrbelleUserSetting") names.push_back(name);
    }
    return names;
}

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
    if (live) {
        for (ICMLOCK_CLASS* lock : taken) {
            lock->ComUnLock();
            DELETE_CMLOCK_CLASS(&lock);
        }
        ErrorMessageBox(nullptr, kErrBusy, uicid);
        return;
    }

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
        fs::remove(folder, ec);                // only when empty
        fs::remove(folder.parent_path(), ec);  // "Vessa", only when empty
    }
    SetNWScanAgent(4081);
}

void showErrorWord(int uicid, uint32_t code) {
    if ((code >> 16) & 0xFF) {
        ErrorMessageBox(nullptr, code, uicid);
        return;
    }
    const int dialog = ErrorDialogId(code);
    if (dialog == 0) return;  // no dialog answers such a code
    std::unique_ptr<DlgMain> dlg = MakeDlgMain();
    if (!dlg) return;
    dlg->SetUICID(uicid);
    dlg->setCtrlID(dialog);
    dlg->setWindowTitle(ErrorDialogTitle(code));
    dlg->setValue(0);
    dlg->DoModal(nullptr, kShowModal);
}

}  // namespace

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
        std::optional<KELVAGENT_ButtonInfo> record = hasBytes ? ExtractPushEventData(*input.event) : std::nullopt;
        if (record) {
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
            SetNWScanAgent(4080);
        } else if (word == "update") {
            if (IsSafeDeviceName(o.device)) {
                m_UIControll.DeletePreference(uicid, o.device.empty() ? std::nullopt : std::optional<std::string>(o.device), 1);
            }
        }
        return false;
    }

    std::string pushBonjour;
    std::vector<uint8_t> eventBytes;
    bool keepBytes = false;
    if (button) {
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
    if (functions.empty()) functions.push_back(3300);

    if (!o.callerTag.empty()) m_UIControll.SetString(uicid, 0x20001, o.callerTag);
    if (!o.device.empty() && IsFile(GetDrumletPath(o.device, true))) {
        m_UIControll.SetString(uicid, 0x2000001, o.device);
        m_UIControll.SetValue(uicid, 0x2000000, 0x2000001);
        m_UIControll.SetValue(uicid, 0x10016, 4910);
    } else {
        m_UIControll.SetValue(uicid, 0x10016, 4911);
    }
    if (!pushBonjour.empty()) m_UIControll.SetString(uicid, 0x2040001, pushBonjour);
    if (!o.outputFile.empty()) {
        m_UIControll.SetString(uicid, 0x20006, o.outputFile);
        functions.assign(1, 8106);
    }
    if (!o.saveFolder.empty() && IsDirectory(o.saveFolder)) m_UIControll.SetString(uicid, 0x6020001, o.saveFolder);
    if (!o.formats.empty()) {
        const std::vector<std::string> words = SplitOptionWords(o.formats);
        m_UIControll.SetValue(uicid, 0x100ffff, int(words.size()));
        for (std::size_t i = 0; i < words.size(); ++i) m_UIControll.SetValue(uicid, int(0x1000001 + i), FormatWordCode(words[i]));
    }
    if (!o.pathL.empty()) m_UIControll.SetString(uicid, 0x20004, o.pathL);
    if (!o.pathY.empty()) m_UIControll.SetString(uicid, 0x20005, o.pathY);
    m_UIControll.SetValue(uicid, 0x10002, functions.front());
    if (functions.size() >= 2) {
        m_UIControll.SetValue(uicid, 0x102ffff, int(functions.size() - 1));
        for (std::size_t i = 1; i < functions.size(); ++i) m_UIControll.SetValue(uicid, int(0x1020000 + i), functions[i]);
    }
    if (keepBytes) m_UIControll.SetPushScan(uicid, eventBytes);
    return true;
}

}  // namespace core
