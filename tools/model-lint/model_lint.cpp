// model-lint: proves the settings model's production tables headless. For each
// device fixture and locale it registers the devices in a fresh sandbox, then
// drives the model only through UIController_*: opens every page, reads every
// property and list entry, acts on every entry of every control, switches
// devices, restarts, and compares each function's defaults with a golden
// table. Every caption and value id it meets must have an English string.
//
//   model-lint --tables DIR --strings en.toml [--events DIR] [--images DIR] [--golden FILE | --write-golden FILE]
//   model-lint --strings en.toml --core-strings only
//   model-lint --strings en.toml --images DIR --layouts only [--layout-rows FILE]
//
// With --events, the recorded scanner-button events of DIR ("page-N.hex" for
// byte 19 = N, and others) start the push-capable fixtures: each selects its
// page, and the records of an offered page are built with the event's codes.
//
// The string ids the application core names (app/core's catalogue) must have
// English texts too; the second form checks only those.
//
// With --images, every string id of the built-in dialog layouts needs an
// English text and every picture they name an image in DIR (the full run
// checks them too); --layout-rows checks a row table of a file instead.
//
// Exit status 0 when every check passed, 1 on a failed check, 2 on bad usage.
#include <stdlib.h>
#include <sys/wait.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "UIController.h"
#include "core/string_ids.h"
#include "foundation/paths.h"
#include "foundation/plist.h"
#include "layout_check.h"
#include "push_event_text.h"
#include "quillet/quillet.h"
#include "sm_scan_param.h"
#include "sm_xform_info.h"
#include "stitch/string_ids.h"

namespace fs = std::filesystem;

namespace {

// Get's answer for something the model does not have. It must be ruled out before a result is used
// as a count, or a loop would run over some four thousand million positions.
constexpr uint32_t kAbsent = 0xFFFFFFFF;
// ReadPage accepts this as a pop-up's value even when the list lacks it, and Run passes it with
// the coded ids.
constexpr uint32_t kConstant = 4056;

// One fixture, used twice: WriteDeviceList saves it as an entry of the device list, and Start
// hands it to the model as a registered element. The name also labels the messages and the sandbox
// folders, so it must be unique.
struct Device {
    std::string name;
    std::string model;
    std::string table;
    int cr;
    // main runs the push checks for fixtures with cr 0 and a push other than 0, here network and
    // usb.
    int push;
    bool feeder;
    bool duplex;
    bool network;
};

// The four fixtures: the first registered device is the one under test.
const std::vector<Device> kDevices = {
    {"flatbed", "Vessa ZA210", "VsxUIL01.TBL", 1, 0, false, false, false},
    {"duplex", "Vessa DS530", "VsxUIL01.TBL", 1, 0, true, true, false},
    {"network", "Vessa NW40", "VsxUIL02.TBL", 0, 124, true, false, true},
    {"usb", "Vessa ZU10", "VsxUIL02.TBL", 0, 1, false, false, false},
};

// Control types.
constexpr uint32_t kCheck = 3419, kRadio = 3420, kDisclosure = 3421, kPopup = 3424, kSlider = 3432;

// Strings that carry placeholders, in order; every other string has none.
const std::map<uint32_t, std::string> kPlaceholders = {
    {4262, "sss"},
    {4510, "d"},
    {5251, "d"},
    {3929, "s"},
};

// Gives the character after each percent sign, in order: "%s of %d" yields "sd", and "100%%"
// yields nothing. One character is taken, so "%5d" yields "5" and fails against an expected "d". A
// percent sign at the very end is ignored.
std::string PlaceholdersOf(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i + 1 < text.size(); ++i) {
        if (text[i] == '%') {
            if (text[i + 1] == '%') {
                ++i;
                continue;
            }
            out += text[i + 1];
            ++i;
        }
    }
    return out;
}

// One object serves one fixture. Counts and default lines add up over its runs, while the model
// lives from Start to End. The page reads depend on which page the model has open, so Open comes
// before any read by position.
class Lint {
  public:
    Lint(std::string tables, std::map<uint32_t, std::string> strings)
        : tables_(std::move(tables)), strings_(std::move(strings)) {}

    int failures() const { return failures_; }
    long checks() const { return checks_; }
    const std::vector<std::string>& defaults() const { return defaults_; }

    void Run(const Device& device, uint32_t locale, const fs::path& sandbox);
    // The push road of a push-capable fixture with each recorded event.
    void RunPush(const Device& device, const fs::path& events, const fs::path& sandbox);

  private:
    // Failures beyond the 200th are counted but not printed, so that one broken table does not
    // flood the output.
    void Check(bool ok, const std::string& what) {
        ++checks_;
        if (!ok) {
            ++failures_;
            if (failures_ <= 200) {
                std::cerr << "model-lint: " << where_ << ": " << what << "\n";
            }
        }
    }
    bool Start(const std::vector<Device>& devices, uint32_t locale, const std::vector<uint8_t>* event = nullptr);
    void End();
    uint32_t Get(uint32_t uiid) { return UIController_GetValue(h_, uiid); }
    void Act(uint32_t control, uint32_t value) {
        // The call's result and the last error are checked apart, so one bad action can count as
        // two failures.
        Check(UIController_SetUIAction(h_, 0, static_cast<int>(control), static_cast<int>(value)) == 1,
              "action " + std::to_string(control) + "=" + std::to_string(value) + " failed");
        CheckError("after action " + std::to_string(control) + "=" + std::to_string(value));
    }
    // Asked after each step rather than at the end of a run, so that an error is reported with the
    // step that caused it.
    void CheckError(const std::string& what) {
        uint32_t code = 0;
        UIController_GetLastError(h_, &code);
        Check(code == 0, what + ": last error " + Hex(code));
    }
    // Opens the page; its control count.
    uint32_t Open(uint32_t page) {
        // The open page is state inside the model: this write selects it, and the ids at
        // 0x1F0F0000 and above then speak of its controls. A refused page is reported once and
        // gives 0, so a caller's loop over controls does nothing.
        UIController_SetValue(h_, 0x10002, static_cast<int>(page));
        const uint32_t count = Get(0x1000FFFF);
        Check(count != kAbsent, "page " + std::to_string(page) + " answers 0xFFFFFFFF when opened");
        return count == kAbsent ? 0 : count;
    }
    // Positions start at 1, which leaves 0 free for a control that the open page does not have.
    uint32_t Position(uint32_t control) {
        const uint32_t count = Get(0x1000FFFF);
        for (uint32_t i = 1; count != kAbsent && i <= count; ++i) {
            if (Get(0x1F0F0000 + i) == control) return i;
        }
        return 0;
    }
    uint32_t ValueOf(uint32_t control) {
        const uint32_t at = Position(control);
        // A property's id is its base plus the position: the value of the third control is read at
        // 0x1F5F0003.
        return at == 0 ? kAbsent : Get(0x1F5F0000 + at);
    }
    std::string StringOf(uint32_t uiid) {
        // The marker keeps a string the model does not have apart from one that is empty; ReadPage
        // tests for it.
        std::string out;
        return UIController_GetString(h_, uiid, &out) ? out : std::string("<nil>");
    }
    void CheckStringId(uint32_t id, const std::string& what);
    // Reads and checks every control of the open page.
    void ReadPage(uint32_t page);
    void ActOnPage(uint32_t page);
    // Builds every record of a scan of the function page and checks the codes
    // they carry.
    // inspect sees the scan-settings record and the save record when they were
    // built; false when the scan-settings record could not be built.
    bool CheckRecords(uint32_t page, const std::string& state,
                      const std::function<void(ISM_SCAN_PARAM*, const UTLP_SaveParam&)>& inspect = {});
    void RecordDefaults(const std::string& fixture, uint32_t locale);
    std::vector<uint32_t> TablePages(const std::string& table);
    static std::string Hex(uint32_t v) {
        char b[16];
        std::snprintf(b, sizeof b, "0x%X", v);
        return b;
    }

    std::string tables_;
    std::map<uint32_t, std::string> strings_;
    // Null when no model is running; End relies on that and can be called after a Start that
    // failed.
    YSQUC_Context_struct* h_ = nullptr;
    std::string where_;
    int failures_ = 0;
    long checks_ = 0;
    std::vector<std::string> defaults_;
};

// Must run after HOME points to the sandbox, so that the list lands there, and before Start, so
// that it is in place when the model initializes.
void WriteDeviceList(const std::vector<Device>& devices) {
    foundation::Value::Array list;
    for (const Device& d : devices) {
        foundation::Value caps;
        caps.set("cr", d.cr);
        caps.set("push", d.push);
        caps.set("name", d.model);
        caps.set("transportType", d.network ? "ICTransportTypeTCPIP" : "ICTransportTypeUSB");
        // The key is left out altogether for a device without a feeder, so a missing key and false
        // are two different cases for the model.
        if (d.feeder) caps.set("supportsDuplexScanning", d.duplex);
        foundation::Value entry;
        entry.set("modelName", d.model);
        entry.set("capabilities", caps);
        list.push_back(entry);
    }
    const fs::path path = foundation::Paths::userLibraryPath("Preferences/Vessa/Orbellina/KelvConnectDevicesV3.plist");
    fs::create_directories(path.parent_path());
    foundation::plist::writeFile(path, foundation::Value(list));
}

// Brings up a model in the order the calls need: initialize, start-up facts, devices, update 0,
// the event if there is one, update 1. On false the handle may still be held, so the caller must
// call End in that case too.
bool Lint::Start(const std::vector<Device>& devices, uint32_t locale, const std::vector<uint8_t>* event) {
    if (UIController_Initialize(&h_) != 1) {
        Check(false, "UIController_Initialize failed");
        return false;
    }
    const fs::path pref = foundation::Paths::preferencesFolder();
    fs::create_directories(pref);
    // The start-up facts the application sets before the first update.
    UIController_SetString(h_, 0x20001, "Viewer", 256);
    UIController_SetString(h_, 0x20007, pref.c_str(), 1024);
    UIController_SetValue(h_, 0x10009, static_cast<int>(locale));
    UIController_SetValue(h_, 0x10006, 1033);
    for (uint32_t part = 0x1000B; part <= 0x1000F; ++part) {
        UIController_SetValue(h_, part, part == 0x1000C ? 4790 : 4791);
    }
    UIController_SetValue(h_, 0x10020, 4);
    // These ids share their prefixes with the element ids written in the loop below, such as
    // 0x200FFFF with 0x2000001, and are set to 0 before the first element goes in.
    for (uint32_t key : {0x200FFFFu, 0x201FFFFu, 0x202FFFFu, 0x203FFFFu, 0x104FFFFu, 0x105FFFFu}) {
        UIController_SetValue(h_, key, 0);
    }
    for (std::size_t i = 0; i < devices.size(); ++i) {
        const Device& d = devices[i];
        // Elements count from 1, so the fixture under test, first in the list, is 0x2000001. Run
        // uses that id to switch back to it.
        const uint32_t element = static_cast<uint32_t>(i + 1);
        const std::string table = tables_ + "/" + d.table;
        UIController_SetString(h_, 0x2000000 + element, d.model.c_str(), 256);
        UIController_SetString(h_, 0x2010000 + element, pref.c_str(), 1024);
        UIController_SetString(h_, 0x2020000 + element, d.model.c_str(), 256);
        UIController_SetString(h_, 0x2030000 + element, table.c_str(), 1024);
        UIController_SetValue(h_, 0x1040001, 0);
        UIController_SetValue(h_, 0x1050001, d.network ? 4721 : 4720);
    }
    // A scanner-button start stores the event between the two updates.
    const bool ok =
        UIController_Update(h_, 0) == 1 &&
        (!event || UIController_SetPushScan(h_, event->data(), static_cast<uint32_t>(event->size())) == 1) &&
        UIController_Update(h_, 1) == 1;
    // One check covers the whole chain. && stops at the first call that fails, so the last error
    // read next belongs to that call.
    Check(ok, "the start-up updates failed");
    CheckError("after start-up");
    return ok;
}

// Does nothing without a handle. Clearing h_ at the end keeps a second End from touching a freed
// model and lets the next Start begin afresh.
void Lint::End() {
    if (h_) {
        const bool saved = UIController_Terminate(&h_) == 1;
        Check(saved, "UIController_Terminate failed");
        // A failed save leaves the handle for its code; the second call frees it.
        if (!saved && h_) {
            UIController_Terminate(&h_);
        }
        h_ = nullptr;
    }
}

// Reads the pages from the table file itself and not from the model, so that Run also opens pages
// that the function list does not offer. Room and limit are both 1024 rows and must be changed
// together. With no rows it reports a failure and gives an empty list.
std::vector<uint32_t> Lint::TablePages(const std::string& table) {
    std::vector<tagCSCommonV> rows(1024);
    const int n = CSGetCategoryInfoV(table.c_str(), tables_.c_str(), 3000, nullptr, rows.data(), 0, 1024);
    Check(n > 0, "category 3000 of " + table + " lists no page");
    std::vector<uint32_t> pages;
    for (int i = 0; i < n; ++i) pages.push_back(static_cast<uint32_t>(rows[static_cast<std::size_t>(i)].value));
    return pages;
}

// An unknown id ends with one failed check, since there is no text to look into. Otherwise the
// placeholders must match in kind and order: 4262 needs exactly three %s, and an id that
// kPlaceholders does not name must have none.
void Lint::CheckStringId(uint32_t id, const std::string& what) {
    auto it = strings_.find(id);
    Check(it != strings_.end(), what + ": string " + std::to_string(id) + " is missing from the English strings");
    if (it == strings_.end()) return;
    auto want = kPlaceholders.find(id);
    const std::string expected = want == kPlaceholders.end() ? std::string() : want->second;
    Check(PlaceholdersOf(it->second) == expected, what + ": string " + std::to_string(id) + " has placeholders \"" +
                                                      PlaceholdersOf(it->second) + "\", expected \"" + expected + "\"");
}

// Opens the page and reads its controls without changing a value, so it can be run after any
// action to prove that the page still holds together.
void Lint::ReadPage(uint32_t page) {
    const uint32_t count = Open(page);
    for (uint32_t i = 1; i <= count; ++i) {
        const uint32_t id = Get(0x1F0F0000 + i);
        const uint32_t type = Get(0x1F1F0000 + i);
        const uint32_t caption = Get(0x1F2F0000 + i);
        const uint32_t enable = Get(0x1F3F0000 + i);
        const uint32_t visible = Get(0x1F4F0000 + i);
        const uint32_t value = Get(0x1F5F0000 + i);
        const uint32_t size = Get(0x1F6F0000 + i);
        const std::string what = "page " + std::to_string(page) + " control " + std::to_string(id);
        Check(id != kAbsent && id != 0, what + ": no control id at position " + std::to_string(i));
        Check(enable == 4020 || enable == 4021, what + ": enable " + Hex(enable));
        Check(visible == 4000 || visible == 4001, what + ": visible " + Hex(visible));
        // 0 stands for no caption, and numbers above 0xEFFF are not looked up as string ids.
        if (caption != 0 && caption <= 0xEFFF) CheckStringId(caption, what + " caption");
        std::vector<uint32_t> list;
        // Entry n of a list sits n << 20 above its base: n = 2 at position 5 is 0x102F0005. The
        // bound of 240 matters: n = 240 would give 0x1F0F0005, which is already the control id
        // property of position 5.
        for (uint32_t n = 0; size != kAbsent && n < size && n < 240; ++n) {
            list.push_back(Get(0x100F0000 + (n << 20) + i));
        }
        // The main store page is never shown: its lists hold page ids and UIIDs.
        if (page != 3330 && (type == kPopup || type == 3425)) {
            for (uint32_t entry : list) {
                if (entry == kAbsent) continue;  // filtered out by the allowed formats
                // An entry is either an array id, whose string the model itself must supply, or a
                // plain string id from 3000 to 0xEFFF, which the English strings must hold. Other
                // numbers are let through unchecked.
                if (IS_ARRAY_UIID(entry)) {
                    Check(StringOf(entry) != "<nil>", what + ": entry " + Hex(entry) + " has no string");
                } else if (entry >= 3000 && entry <= 0xEFFF) {
                    CheckStringId(entry, what + " entry");
                }
            }
            // A hidden pop-up may hold a value outside its list; one that is shown may not, apart
            // from kConstant.
            if (type == kPopup && visible == 4000 && !list.empty()) {
                const bool listed = std::find(list.begin(), list.end(), value) != list.end();
                Check(listed || value == kConstant, what + ": value " + Hex(value) + " is not in its list");
            }
        }
        CheckError(what + " read");
    }
}

// Tries the values of each control, reading the page and building its records after each one. A
// control's old value is then put back, so that the next control is tried from much the same
// settings and not from the last entry of the one before.
void Lint::ActOnPage(uint32_t page) {
    const uint32_t count = Open(page);
    for (uint32_t i = 1; i <= count; ++i) {
        // Opened anew for each control, because the positions read next are right only while this
        // page is the open one, whatever the last actions did.
        Open(page);
        const uint32_t id = Get(0x1F0F0000 + i);
        const uint32_t type = Get(0x1F1F0000 + i);
        const uint32_t before = Get(0x1F5F0000 + i);
        const uint32_t size = Get(0x1F6F0000 + i);
        // The values are collected before the first action, since an action may change the very
        // list they come from.
        std::vector<uint32_t> values;
        if (type == kPopup) {
            for (uint32_t n = 0; size != kAbsent && n < size && n < 240; ++n) {
                const uint32_t entry = Get(0x100F0000 + (n << 20) + i);
                if (entry != kAbsent) values.push_back(entry);
            }
        } else if (type == kCheck) {
            values = {4080, 4081};
        } else if (type == kRadio) {
            // A radio is tried only in its selected state, 4100.
            values = {4100};
        } else if (type == kDisclosure) {
            values = {4120, 4121};
        } else if (type == kSlider && size == 2) {
            // A slider's list holds its two ends. With 1 and 5 the values 1 to 5 are tried one by
            // one; a range of 64 or more is left out, as a full read and a set of records follow
            // each step.
            const uint32_t low = Get(0x100F0000 + i);
            const uint32_t high = Get(0x101F0000 + i);
            for (uint32_t v = low; v <= high && high - low < 64; ++v) values.push_back(v);
        }
        if (values.empty() || id == 3592) {
            continue;  // the device chooser is acted on by the device switch
        }
        for (uint32_t v : values) {
            Act(id, v);
            ReadPage(page);
            if (page != 3300 && page != 3323 && !IS_PUSH_SCAN(static_cast<int32_t>(page))) {
                CheckRecords(page, std::to_string(id) + "=" + std::to_string(v));
            }
        }
        Open(page);
        // Radios are left as they are: putting back an unselected state would be an action that is
        // not among those tried above.
        if (before != kAbsent && type != kRadio) Act(id, before);
    }
}

// Codes the scan engine and the save module take.
bool KnownPaper(uint32_t paper) {
    // Listed one by one because the codes are not a plain range: 4265 lies inside it but is not
    // accepted. Being static, the set is built on the first call and then reused.
    static const std::set<uint32_t> kPapers = {
        4240, 4241, 4242, 4243, 4244, 4245, 4246, 4247, 4248, 4249, 4250, 4251, 4252, 4253, 4254, 4255, 4256, 4257,
        4258, 4259, 4260, 4261, 4262, 4263, 4264, 4266, 4267, 4268, 4269, 4270, 4271, 4272, 4273, 4274, 4275,
    };
    return kPapers.count(paper) != 0;
}

// 4327 to 4329 are not accepted, and neither is 0: a caller for whom 0 is fine has to allow it
// itself, as CheckRecords does for the original format.
bool KnownFormat(uint32_t format) { return (format >= 4320 && format <= 4326) || format == 4330 || format == 4331; }

// Builds the scan, save, next-page and conversion records as a scan of this page would need them,
// and checks that their codes lie in the known ranges. state goes only into the messages, to tell
// which setting led to a failure.
bool Lint::CheckRecords(uint32_t page, const std::string& state,
                        const std::function<void(ISM_SCAN_PARAM*, const UTLP_SaveParam&)>& inspect) {
    const std::string what = "page " + std::to_string(page) + " (" + state + ") records";
    // Remembered and put back at the end, so that a caller in the middle of a page still finds
    // that page open.
    const uint32_t open = Get(0x10002);
    UIController_SetValue(h_, 0x10007, static_cast<int>(page));
    ISM_SCAN_PARAM* r = nullptr;
    ISM_XFORM_INFO* x = nullptr;
    if (NEW_SM_SCAN_PARAM(&r) != 0 || NEW_SM_XFORM_INFO(&x) != 0) {
        Check(false, what + ": no record");
        return false;
    }
    const bool built = UIController_GetScanningParam(h_, r) == 1;
    Check(built, what + ": GetScanningParam failed");
    CheckError(what + ": GetScanningParam");
    if (built) {
        const uint32_t kind = r->GetScanType();
        Check(KnownFormat(r->GetOutFormat()), what + ": output format " + std::to_string(r->GetOutFormat()));
        Check(KnownFormat(r->GetOriginalFormat()) || r->GetOriginalFormat() == 0,
              what + ": original format " + std::to_string(r->GetOriginalFormat()));
        const uint32_t resolution = r->GetResolution();
        // 4296 is accepted only together with scan type 4170, the pair that the "automatic" event
        // expects; any other type must stay within 4280 to 4295 or give 0.
        Check(resolution == 0 || (resolution >= 4280 && resolution <= 4295) || (resolution == 4296 && kind == 4170),
              what + ": resolution " + std::to_string(resolution));
        const uint32_t colour = r->GetColorMode();
        Check(colour == 0 || (colour >= 4220 && colour <= 4222), what + ": colour " + std::to_string(colour));
        Check(r->GetPaperSize() == 0 || KnownPaper(r->GetPaperSize()),
              what + ": paper " + std::to_string(r->GetPaperSize()));
        Check(kind == 0 || (kind >= 4160 && kind <= 4174), what + ": scan type " + std::to_string(kind));
    }
    UTLP_SaveParam save{};
    Check(UIController_GetSaveParam(h_, &save) == 1 && save.appCount >= 1 && save.appCount <= 16,
          what + ": save record with " + std::to_string(save.appCount) + " applications");
    CheckError(what + ": GetSaveParam");
    // Called while both records are still there: r is deleted further down, so inspect must not
    // keep the pointer.
    if (built && inspect) inspect(r, save);
    for (uint32_t phase = 0; phase <= 4; ++phase) {
        // A fresh zeroed record for each phase, so that values left by one phase can't pass for
        // the answer of the next.
        UTLP_RequireNextParam next{};
        Check(UIController_GetRequireNextParam(h_, &next, phase) == 1 && next.request <= 5,
              what + ": next page, phase " + std::to_string(phase));
        CheckError(what + ": GetRequireNextParam " + std::to_string(phase));
    }
    for (uint32_t purpose = 0; purpose <= 3; ++purpose) {
        Check(UIController_GetXFormInfo(h_, x, purpose) == 1, what + ": conversion " + std::to_string(purpose));
        CheckError(what + ": GetXFormInfo " + std::to_string(purpose));
        Check(KnownFormat(x->GetXformOutputType()),
              what + ": conversion " + std::to_string(purpose) + " to " + std::to_string(x->GetXformOutputType()));
    }
    DELETE_SM_XFORM_INFO(&x);
    DELETE_SM_SCAN_PARAM(&r);
    if (open != kAbsent) UIController_SetValue(h_, 0x10002, static_cast<int>(open));
    return built;
}

// Must run straight after Start, while the values are still the defaults; Run calls it before
// anything acts on a control. Each line holds one function page and is compared as text with the
// golden table.
void Lint::RecordDefaults(const std::string& fixture, uint32_t locale) {
    std::vector<uint32_t> pages;
    // The function list has its count at 0x102FFFF and its first element at 0x1020001, so element
    // i, counted from 0, is 0x1020001 + i.
    const uint32_t n = Get(0x102FFFF);
    for (uint32_t i = 0; n != kAbsent && i < n; ++i) pages.push_back(Get(0x1020001 + i));
    for (uint32_t page : pages) {
        if (page == 3323 || Open(page) == 0) continue;
        std::ostringstream line;
        line << fixture << " " << locale << " " << page;
        for (uint32_t control : {3572u, 3573u, 3574u, 3575u, 3576u}) {
            const uint32_t v = ValueOf(control);
            line << " " << control << "=" << (v == kAbsent ? std::string("-") : std::to_string(v));
        }
        for (uint32_t control : {3593u, 3594u}) {
            // The values of these two controls are ids of strings in the model, so the text is
            // recorded in place of the number.
            line << " " << control << "=" << StringOf(ValueOf(control));
        }
        for (uint32_t radio = 3619; radio <= 3624; ++radio) {
            if (ValueOf(radio) == 4100) {
                line << " after=" << radio;
                // Finds the control that names the application of the selected radio. 3620 to 3623
                // map in step to 3579 to 3582, so 3622 gives 3581. 3619 has two, and check box
                // 3612 decides between them. 3624 has none, so its number is worked out but not
                // used.
                const uint32_t opener = radio == 3619 ? (ValueOf(3612) == 4080 ? 3578 : 3577) : 3579 + (radio - 3620);
                if (radio != 3624) line << ":" << StringOf(ValueOf(opener));
            }
        }
        defaults_.push_back(line.str());
    }
}

// Two lives of one model in one home. The first records the defaults, reads and acts on the pages,
// sets three known values and goes through the devices; the second looks for those values again.
// The order matters: the defaults must be read before any action, and the known values set after
// the last one that could overwrite them.
void Lint::Run(const Device& device, uint32_t locale, const fs::path& sandbox) {
    fs::create_directories(sandbox);
    // Each run gets a home of its own through the environment; the lint
    // starts no thread (the model runs on the caller's), so nothing reads
    // the environment while it changes.
    setenv("HOME", sandbox.c_str(), 1);
    // These variables take precedence over the folders under HOME, so one left set could lead the
    // run out of its sandbox.
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("XDG_DATA_HOME");
    unsetenv("XDG_CACHE_HOME");
    // The fixture under test goes first and the rest follow in their usual order: for duplex the
    // list is duplex, flatbed, network, usb.
    std::vector<Device> devices = {device};
    for (const Device& other : kDevices) {
        if (other.name != device.name) devices.push_back(other);
    }
    WriteDeviceList(devices);
    where_ = device.name + "/" + std::to_string(locale);
    if (!Start(devices, locale)) {
        End();
        return;
    }
    RecordDefaults(device.name, locale);

    // Every page of the table and of the function list, read whole.
    std::set<uint32_t> pages;
    // A set, because the table and the function list overlap: a page in both is read once.
    for (uint32_t page : TablePages(device.table)) pages.insert(page);
    const uint32_t n = Get(0x102FFFF);
    Check(n != kAbsent && n > 0, "the function list is empty");
    std::vector<uint32_t> functions;
    for (uint32_t i = 0; n != kAbsent && i < n; ++i) functions.push_back(Get(0x1020001 + i));
    pages.insert(functions.begin(), functions.end());
    for (uint32_t page : pages) ReadPage(page);

    // The records of each function's defaults, then of every entry of every
    // control of the pages a user opens.
    // Push pages are scanned only with a scanner-button event, whose checks
    // build their records.
    for (uint32_t page : functions) {
        // Records of the untouched settings come first, before ActOnPage tries the other values,
        // so that a failure here points to the defaults themselves.
        if (page != 3323 && !IS_PUSH_SCAN(static_cast<int32_t>(page))) CheckRecords(page, "defaults");
    }
    for (uint32_t page : functions) ActOnPage(page);
    ActOnPage(3300);
    // Coded ids and commands.
    Open(3302);
    for (uint32_t id : {1u, 2u, 8019u, 9320u, 9613u, 9618u, 3631u, 3633u, 3634u, 3637u, 3648u, 3649u, 0x50027u,
                        0x5003Eu, 3635u, 3636u}) {
        Act(id, kConstant);
    }
    ReadPage(3302);

    // Values to survive the restart.
    Open(3302);
    // Set only now, since ActOnPage puts each control back to its earlier value. The checks after
    // the device changes and after the restart look for exactly these: 4285, 4221 and, on page
    // 3323, 5403.
    Act(3575, 4285);
    Act(3573, 4221);
    Open(3323);
    Act(3781, 5403);

    // Each other device, and back.
    for (uint32_t other = 1; other <= devices.size(); ++other) {
        // The last round leads home. With four devices the rounds choose 0x2000002, 0x2000003,
        // 0x2000004 and then 0x2000001, so the check after the loop sees the fixture under test
        // again.
        const uint32_t chosen = other == devices.size() ? 0x2000001 : 0x2000001 + other;
        Open(3323);
        Act(3592, chosen);
        // The action only picks the entry; this update carries out the change, so the chosen
        // device is read after it.
        Check(UIController_Update(h_, 2) == 1, "the device change to " + Hex(chosen) + " failed");
        CheckError("after the device change to " + Hex(chosen));
        Check(Get(0x2000000) == chosen, "the device " + Hex(chosen) + " was not chosen");
        std::vector<uint32_t> warnings;
        UIController_GetWarningInfo(h_, &warnings);
        for (uint32_t w : warnings) {
            Check(w >= 3871 && w <= 3940, "unknown warning " + std::to_string(w));
            CheckStringId(w, "warning");
        }
        // The count is asked for again in each round, as each device has a function list of its
        // own.
        const uint32_t m = Get(0x102FFFF);
        for (uint32_t i = 0; m != kAbsent && i < m; ++i) ReadPage(Get(0x1020001 + i));
    }
    Open(3302);
    Check(ValueOf(3575) == 4285, "3302's resolution did not come back from the other devices");
    // Terminate saves the settings, so it must come before the second Start, which reads them back
    // from the same home.
    End();

    // The restart keeps what was changed.
    if (!Start(devices, locale)) {
        End();
        return;
    }
    Open(3302);
    Check(ValueOf(3575) == 4285, "3302's resolution did not survive the restart");
    Check(ValueOf(3573) == 4221, "3302's colour did not survive the restart");
    Open(3323);
    Check(ValueOf(3781) == 5403, "3323's sharpness did not survive the restart");
    End();
}

// The recorded events and what the multi-function button's page makes of its
// "as set on the scanner" defaults (0: not checked).
struct PushCase {
    // Names both the recorded file, with .hex added, and the home folder of this case.
    const char* fixture;
    uint32_t page;
    uint32_t colour, paper, resolution, original, kind, pdfCompression;
    bool mail;  // the hand-off is the e-mail drop-down
};
// The cases that end on 3344 carry the codes to compare; the others check only which page is
// selected and, if it is offered, that it reads and builds. page-4 and page-5 lead to the same
// page.
const PushCase kPushCases[] = {
    {"page-0", 3344, 4221, 4259, 4288, 4326, 4162, 4480, false},
    {"page-1", 3317, 0, 0, 0, 0, 0, 0, false},
    {"page-2", 3316, 0, 0, 0, 0, 0, 0, false},
    {"page-3", 3339, 0, 0, 0, 0, 0, 0, false},
    {"page-4", 3319, 0, 0, 0, 0, 0, 0, false},
    {"page-5", 3319, 0, 0, 0, 0, 0, 0, false},
    {"page-6", 3334, 0, 0, 0, 0, 0, 0, false},
    {"automatic", 3344, 4220, 4264, 4296, 4331, 4170, 4480, false},
    {"email", 3344, 4220, 4258, 4284, 4321, 4169, 4480, true},
    {"high-compression", 3344, 4220, 4258, 4284, 4326, 4162, 4481, false},
};

// Gives each event a home and a model of its own, so that nothing saved under one event can colour
// the next. The event's page may or may not be among the device's functions, and both outcomes are
// checked.
void Lint::RunPush(const Device& device, const fs::path& events, const fs::path& sandbox) {
    std::vector<Device> devices = {device};
    for (const Device& other : kDevices) {
        if (other.name != device.name) devices.push_back(other);
    }
    for (const PushCase& c : kPushCases) {
        where_ = device.name + "/push " + c.fixture;
        std::ifstream in(events / (std::string(c.fixture) + ".hex"));
        std::stringstream text;
        text << in.rdbuf();
        // A file that could not be opened leaves the text empty. The check reports it, and the
        // case is skipped if no event came out of the parser.
        const auto event = fennick::ParsePushEventText(text.str());
        Check(in.is_open() && event.has_value(), "the recorded event cannot be read");
        if (!event) continue;
        const fs::path home = sandbox / c.fixture;
        fs::create_directories(home);
        // HOME alone is enough here: Run, which main calls first on the same fixture, has already
        // unset the other folder variables.
        setenv("HOME", home.c_str(), 1);
        WriteDeviceList(devices);
        if (!Start(devices, 4670, &*event)) {
            End();
            continue;
        }
        // Read before any Open, which would overwrite the page that the event selected.
        Check(Get(0x10002) == c.page,
              "the event selects page " + std::to_string(Get(0x10002)) + ", not " + std::to_string(c.page));
        std::set<uint32_t> offered;
        const uint32_t n = Get(0x102FFFF);
        for (uint32_t i = 0; n != kAbsent && i < n; ++i) offered.insert(Get(0x1020001 + i));
        Check(offered.count(3334) == 0, "the cancel page is offered as a function");
        if (c.page == 3334) {
            // Cancelled on the scanner: nothing is scanned, no record is built.
        } else if (offered.count(c.page) != 0) {
            ReadPage(c.page);
            CheckRecords(c.page, c.fixture, [&](ISM_SCAN_PARAM* r, const UTLP_SaveParam& save) {
                // colour stands for the whole row: a case fills in all the codes or none, so 0
                // here skips the hand-off test as well.
                if (c.colour == 0) return;
                const std::string what = std::string(c.fixture) + " on " + std::to_string(c.page) + ": ";
                Check(r->GetColorMode() == c.colour, what + "colour " + std::to_string(r->GetColorMode()));
                Check(r->GetPaperSize() == c.paper, what + "paper " + std::to_string(r->GetPaperSize()));
                Check(r->GetResolution() == c.resolution, what + "resolution " + std::to_string(r->GetResolution()));
                Check(r->GetOriginalFormat() == c.original, what + "format " + std::to_string(r->GetOriginalFormat()));
                Check(r->GetScanType() == c.kind, what + "scan type " + std::to_string(r->GetScanType()));
                Check(r->GetPDFCompression() == c.pdfCompression,
                      what + "PDF compression " + std::to_string(r->GetPDFCompression()));
                // The first application decides. An id in this range is an entry of the e-mail
                // list, and a case without mail must have its hand-off outside it.
                const bool mail = save.appList[0] >= 0x6000001 && save.appList[0] <= 0x600FFFE;
                Check(mail == c.mail, what + "hand-off " + Hex(save.appList[0]));
            });
        } else {
            // A page the device does not offer is refused.
            UIController_SetValue(h_, 0x10007, static_cast<int>(c.page));
            ISM_SCAN_PARAM* r = nullptr;
            NEW_SM_SCAN_PARAM(&r);
            uint32_t code = 0;
            // Here the error is the passing result: the call must give 0 and leave 0xEEA00 behind.
            // CheckError would count that as a failure, so the code is read by hand.
            Check(UIController_GetScanningParam(h_, r) == 0 && UIController_GetLastError(h_, &code) == 1 &&
                      code == 0xEEA00,
                  "a page the device does not offer gives " + Hex(code));
            DELETE_SM_SCAN_PARAM(&r);
        }
        End();
    }
}

// What one fixture's run found.
struct FixtureOutcome {
    // The part of a Lint that has to cross from the child to the parent; Encode and Decode must
    // agree on its fields.
    int failures = 0;
    long checks = 0;
    std::vector<std::string> defaults;
};

// write may take only part of the bytes, so the rest is sent again from where it stopped. A signal
// is no failure; any other error, or no progress, gives false.
bool WriteAll(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Reads until the last writer has closed the pipe. A read error ends it too and gives what has
// come so far; the caller tells a cut-off outcome by the child's exit status.
std::string ReadAll(int fd) {
    std::string bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    return bytes;
}

// "failures checks", then one default line a line.
std::string Encode(const FixtureOutcome& o) {
    std::string bytes = std::to_string(o.failures) + " " + std::to_string(o.checks) + "\n";
    for (const std::string& line : o.defaults) bytes += line + "\n";
    return bytes;
}

std::optional<FixtureOutcome> Decode(const std::string& bytes) {
    std::istringstream in(bytes);
    FixtureOutcome o;
    // No bytes at all, as from a child that died early, fail here and give nullopt.
    if (!(in >> o.failures >> o.checks)) return std::nullopt;
    std::string line;
    // Takes the rest of the first line. After "2 950" the newline is still unread, and without
    // this the defaults would begin with an empty line.
    std::getline(in, line);
    while (std::getline(in, line)) o.defaults.push_back(line);
    return o;
}

// Runs every fixture of kDevices in a child process, all at once, and gives
// their outcomes in the fixtures' order. A fixture whose child cannot be
// started runs in this process; a child that dies or reports nothing counts
// as a failure.
std::vector<FixtureOutcome> RunFixtures(const std::function<FixtureOutcome(const Device&)>& run) {
    // -1 marks a fixture without a child, whose outcome is already in place when the second loop
    // comes by.
    std::vector<pid_t> pids(kDevices.size(), -1);
    std::vector<int> fds(kDevices.size(), -1);
    std::vector<FixtureOutcome> outcomes(kDevices.size());
    // Text still in the buffers would be copied into each child by fork and printed more than
    // once.
    std::cout.flush();
    std::cerr.flush();
    for (std::size_t i = 0; i < kDevices.size(); ++i) {
        int ends[2];
        if (pipe(ends) != 0) {
            outcomes[i] = run(kDevices[i]);
            continue;
        }
        const pid_t pid = fork();
        if (pid == 0) {
            // The child never returns into main.
            close(ends[0]);
            // Stays false if the run throws, so the exit status tells the parent that no full
            // outcome was sent. Exceptions must not leave this block, or the child would unwind
            // into the parent's code.
            bool sent = false;
            try {
                sent = WriteAll(ends[1], Encode(run(kDevices[i])));
            } catch (const std::exception& e) {
                std::cerr << "model-lint: " << kDevices[i].name << ": " << e.what() << "\n";
            } catch (...) {
                std::cerr << "model-lint: " << kDevices[i].name << ": an exception\n";
            }
            std::cout.flush();
            std::cerr.flush();
            // Skips the exit handlers and static destructors that the child shares by copy with
            // the parent, which is why the streams are flushed by hand above. 0 means that the
            // outcome was sent, not that its checks passed.
            _exit(sent ? 0 : 3);
        }
        // Has to happen before the next fork. While the parent, or a later child that inherited
        // it, held this end open, ReadAll would not see the end of the data when the child exits.
        close(ends[1]);
        if (pid < 0) {
            close(ends[0]);
            outcomes[i] = run(kDevices[i]);
            continue;
        }
        pids[i] = pid;
        fds[i] = ends[0];
    }
    for (std::size_t i = 0; i < kDevices.size(); ++i) {
        if (pids[i] < 0) continue;
        // Read first, wait second. A child whose outcome is larger than the pipe can hold blocks
        // in write until someone reads, so waiting for its exit first would hang both.
        const std::string bytes = ReadAll(fds[i]);
        close(fds[i]);
        int status = 0;
        while (waitpid(pids[i], &status, 0) < 0 && errno == EINTR) {
        }
        const std::optional<FixtureOutcome> o = Decode(bytes);
        // Bytes that decode are not enough: a child that died halfway may have sent a valid first
        // line, so the exit status must be 0 as well. The outcome then counts as one failure
        // without defaults, and the golden comparison will show the gap.
        if (!o || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            std::cerr << "model-lint: " << kDevices[i].name << ": the fixture's run ended without its outcome (status "
                      << status << ")\n";
            outcomes[i].failures = 1;
            continue;
        }
        outcomes[i] = *o;
    }
    return outcomes;
}

// Expects a flat file of decimal keys with string values. The first key that is anything else ends
// the reading with false, and out may then be partly filled.
bool ReadStrings(const std::string& path, std::map<uint32_t, std::string>* out) {
    try {
        const toml::table root = toml::parse_file(path);
        for (auto&& [key, node] : root) {
            const std::string k(key.str());
            const auto text = node.value<std::string>();
            if (!text || k.empty() || k.find_first_not_of("0123456789") != std::string::npos) {
                std::cerr << "model-lint: " << path << ": key \"" << k << "\" is not a decimal id with a string\n";
                return false;
            }
            (*out)[static_cast<uint32_t>(std::stoul(k))] = *text;
        }
    } catch (const toml::parse_error& e) {
        std::cerr << "model-lint: " << path << ": " << e.description() << "\n";
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::string tables, stringsFile, golden, writeGolden, coreStrings, events, images, layoutsMode, layoutRows;
    // Options come in pairs of flag and value. A flag left alone at the end is not looked at here;
    // argc is then even, and the test below turns it away.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--tables")
            tables = argv[i + 1];
        else if (flag == "--strings")
            stringsFile = argv[i + 1];
        else if (flag == "--golden")
            golden = argv[i + 1];
        else if (flag == "--write-golden")
            writeGolden = argv[i + 1];
        else if (flag == "--core-strings")
            coreStrings = argv[i + 1];
        else if (flag == "--events")
            events = argv[i + 1];
        else if (flag == "--images")
            images = argv[i + 1];
        else if (flag == "--layouts")
            layoutsMode = argv[i + 1];
        else if (flag == "--layout-rows")
            layoutRows = argv[i + 1];
        else {
            std::cerr << "model-lint: unknown option " << flag << "\n";
            return 2;
        }
    }
    const bool coreOnly = coreStrings == "only";
    const bool layoutsOnly = layoutsMode == "only";
    // --tables may be missing only in the two short forms, --core-strings and --layouts take no
    // word but "only", and layouts can't be checked without a folder of images.
    if ((tables.empty() && !coreOnly && !layoutsOnly) || stringsFile.empty() || argc % 2 == 0 ||
        (!coreStrings.empty() && !coreOnly) || (!layoutsMode.empty() && !layoutsOnly) ||
        ((layoutsOnly || !layoutRows.empty()) && images.empty())) {
        std::cerr << "usage: model-lint --tables DIR --strings en.toml [--events DIR] [--images DIR] [--golden FILE | "
                     "--write-golden FILE]\n"
                     "       model-lint --strings en.toml --core-strings only\n"
                     "       model-lint --strings en.toml --images DIR --layouts only [--layout-rows FILE]\n";
        return 2;
    }
    std::map<uint32_t, std::string> strings;
    if (!ReadStrings(stringsFile, &strings)) return 1;

    int layoutFaults = 0;
    if (!images.empty()) {
        std::vector<lint::NamedRows> rows;
        if (layoutRows.empty()) {
            rows = lint::BuiltInLayouts();
        } else {
            std::string error;
            rows = lint::ReadRowTable(layoutRows, &error);
            // Empty means that the file could not be read as a row table, which counts as bad
            // usage and not as a failed check.
            if (rows.empty()) {
                std::cerr << "model-lint: " << layoutRows << ": " << error << "\n";
                return 2;
            }
        }
        layoutFaults = lint::CheckLayoutNames(rows, strings, images);
        if (layoutsOnly) {
            std::cout << "model-lint: " << rows.size() << " row tables, " << layoutFaults << " faults\n";
            return layoutFaults == 0 ? 0 : 1;
        }
    }

    int coreMissing = 0;
    // Generic because the two catalogues need not have the same type. An empty text counts as
    // missing.
    auto checkCatalogue = [&](const auto& catalogue, const char* owner) {
        for (const int id : catalogue) {
            const auto it = strings.find(static_cast<uint32_t>(id));
            if (it == strings.end() || it->second.empty()) {
                ++coreMissing;
                std::cerr << "model-lint: string " << id << " of " << owner << " is missing from the English strings\n";
            }
        }
    };
    checkCatalogue(core::sid::kCatalogue, "the application core");
    checkCatalogue(stitch::sid::kCatalogue, "the stitch window");
    if (coreOnly) {
        const std::size_t checked = core::sid::kCatalogue.size() + stitch::sid::kCatalogue.size();
        std::cout << "model-lint: " << (checked - static_cast<std::size_t>(coreMissing)) << " passed, " << coreMissing
                  << " failed\n";
        return coreMissing == 0 ? 0 : 1;
    }

    const char* tmp = std::getenv("TMPDIR");
    std::string base = std::string(tmp && *tmp ? tmp : "/tmp") + "/model-lint.XXXXXX";
    // mkdtemp replaces the X's in place, so base must be a writable string; from here on it holds
    // the name of the real folder.
    if (!mkdtemp(base.data())) {
        std::perror("model-lint: mkdtemp");
        return 1;
    }
    // Each fixture runs in a child process of its own (its own HOME and
    // model state), all at once; the parent gathers their counts and default
    // lines in the fixtures' order.
    const auto runFixture = [&](const Device& device) {
        // Made inside the call, so that a child begins with no failures, checks or defaults of
        // another fixture. Each locale gets its own sandbox, such as usb-4670, and so starts
        // without saved settings.
        Lint lint(tables, strings);
        for (uint32_t locale : {4670u, 4671u}) {
            lint.Run(device, locale, fs::path(base) / (device.name + "-" + std::to_string(locale)));
        }
        if (!events.empty() && device.cr == 0 && device.push != 0) {
            lint.RunPush(device, events, fs::path(base) / (device.name + "-push"));
        }
        FixtureOutcome out;
        out.failures = lint.failures();
        out.checks = lint.checks();
        out.defaults = lint.defaults();
        return out;
    };
    const std::vector<FixtureOutcome> outcomes = RunFixtures(runFixture);
    std::error_code ignored;
    // Safe in its order only: RunFixtures has waited for the children, so none is still writing
    // here. A folder that can't be removed does not change the result.
    fs::remove_all(base, ignored);

    int lintFailures = 0;
    long lintChecks = 0;
    std::vector<std::string> defaults;
    for (const FixtureOutcome& o : outcomes) {
        lintFailures += o.failures;
        lintChecks += o.checks;
        defaults.insert(defaults.end(), o.defaults.begin(), o.defaults.end());
    }

    // Adds up the sources, while the passed count comes from the fixtures' checks alone: 1000
    // checks with 2 failures and 1 missing core string print 998 passed, 3 failed.
    int failures = lintFailures + coreMissing + layoutFaults;
    // With both golden options given, the file is written and nothing is compared.
    if (!writeGolden.empty()) {
        std::ofstream out(writeGolden, std::ios::trunc);
        out << "# Defaults of every function page: fixture, locale, page, then the values of 3572-3576, the\n"
               "# strings of 3593 and 3594, and the selected after-scan radio with its application.\n";
        for (const std::string& line : defaults) out << line << "\n";
    } else if (!golden.empty()) {
        std::ifstream in(golden);
        std::vector<std::string> expected;
        for (std::string line; std::getline(in, line);) {
            // Drops the two heading lines that the writing branch puts first. A golden file that
            // can't be opened leaves the list empty, so it shows up as a difference.
            if (!line.empty() && line[0] != '#') expected.push_back(line);
        }
        // Order counts, which is why the outcomes are kept in the fixtures' order. However many
        // lines differ, this adds one failure. The lists below go by presence alone, so lines that
        // merely changed places fail without being listed.
        if (expected != defaults) {
            ++failures;
            std::cerr << "model-lint: the defaults differ from " << golden << ":\n";
            for (const std::string& line : defaults) {
                if (std::find(expected.begin(), expected.end(), line) == expected.end())
                    std::cerr << "  now:  " << line << "\n";
            }
            for (const std::string& line : expected) {
                if (std::find(defaults.begin(), defaults.end(), line) == defaults.end()) {
                    std::cerr << "  was:  " << line << "\n";
                }
            }
        }
    }
    const long passed = lintChecks - lintFailures;
    std::cout << "model-lint: " << passed << " passed, " << failures << " failed\n";
    return failures == 0 ? 0 : 1;
}
