/*
 * Turns a packed error code into the text and buttons of a message box, shows it and reduces the
 * answer to 1 or 2. ChooseMessage splits the code into module, kind and detail, looks the kind up
 * in kTable and lets completeText fill the placeholders. ErrorMessageBox_mt passes the result to
 * the installed host, or to a DefaultHost when none is set. The boxes for ready-made text bypass
 * the table and go through presentPlain. The host and the prefix source are shared by the whole
 * process, each behind its own mutex.
 */
#include "core/messages.h"

#include <cstdio>
#include <mutex>

#include "core/dialogs.h"
#include "core/launch.h"
#include "core/model_bridge.h"
#include "core/string_ids.h"
#include "core/strings.h"
#include "paper_size.h"
#include "ui/modal.h"

namespace core {

MessageBoxHost::~MessageBoxHost() = default;

namespace {

struct Entry {
    int firstKind, lastKind;
    int firstMessage;  // message of firstKind; the next kinds take the next ids
    BoxStyle style;
};

// The rows need no order, because ChooseMessage scans the whole table. Kind 0x15 falls in the row
// starting at 0x14, so its message is 9393 + 1 = 9394.
constexpr Entry kTable[] = {
    {0x0A, 0x0B, 0, BoxStyle::None},
    {0x14, 0x16, 9393, BoxStyle::Notice},
    {0x17, 0x19, 9397, BoxStyle::Question},
    {0x1A, 0x1C, 9400, BoxStyle::Notice},
    {0x1D, 0x20, 9403, BoxStyle::Notice},
    {0x98, 0x98, 9070, BoxStyle::NoticeWithCode},
    {0xC9, 0xC9, 9071, BoxStyle::NoticeWithCode},
    {0xCA, 0xCA, 9072, BoxStyle::NoticeWithCode},
    {0xE7, 0xE7, 9074, BoxStyle::NoticeWithCode},
    {0xE8, 0xE8, 9075, BoxStyle::NoticeWithCode},
    {0xE9, 0xE9, 9076, BoxStyle::Question},
    {0xF2, 0xF2, 9077, BoxStyle::NoticeWithCode},
    {0xF3, 0xF3, 9078, BoxStyle::NoticeWithCode},
    {0x6E, 0x6F, 9079, BoxStyle::Notice},
    {0x70, 0x70, 9081, BoxStyle::Question},
    {0x99, 0x99, 9082, BoxStyle::NoticeWithCode},
    {0x72, 0x72, 9083, BoxStyle::Notice},
    {0x73, 0x73, 9084, BoxStyle::Notice},
    {0x74, 0x75, 9085, BoxStyle::Question},
    {0xF4, 0xF4, 9087, BoxStyle::NoticeWithCode},
    {0x77, 0x77, 9088, BoxStyle::Notice},
    {0x78, 0x7A, 9089, BoxStyle::Notice},
    {0x7B, 0x7B, 9092, BoxStyle::Notice},
    {0x7C, 0x7D, 9093, BoxStyle::Notice},
    {0x7E, 0x7E, 9095, BoxStyle::Question},
    {0x7F, 0x7F, 9096, BoxStyle::Notice},
    {0x80, 0x80, 9097, BoxStyle::Notice},
    {0x81, 0x81, 9098, BoxStyle::Notice},
    {0x82, 0x8A, 9099, BoxStyle::Notice},
    {0x8B, 0x8B, 9487, BoxStyle::Question},
    {0x8C, 0x8C, 9109, BoxStyle::Notice},
    {0x8D, 0x8D, 9110, BoxStyle::Question},
    {0x90, 0x90, 9113, BoxStyle::Notice},
    {0x92, 0x94, 9115, BoxStyle::Notice},
    {0x95, 0x95, 9389, BoxStyle::Notice},
    {0x9C, 0x9C, 9111, BoxStyle::Notice},
    {0x9D, 0x9D, 9112, BoxStyle::NoticeWithCode},
    {0xE6, 0xE6, 9073, BoxStyle::Notice},
    {0xEA, 0xEA, 9390, BoxStyle::NoticeWithCode},
    {0xF5, 0xF5, 9118, BoxStyle::NoticeWithCode},
    {0xF8, 0xF8, 9114, BoxStyle::Notice},
};

// Widths and heights are paired by index, and completeText reads them with a detail of 0 to 3.
// Both arrays must keep the same length as that check.
constexpr int kSizeWidths[] = {9600, 10208, 10208, 21000};
constexpr int kSizeHeights[] = {9600, 10208, 14032, 30000};

// Gives some kinds from 101 to 118 the number under which the table lists them, such as 113 (0x71)
// to 0x99. Those without a case, such as 112 (0x70), keep their number.
uint32_t remapKind(uint32_t kind) {
    switch (kind) {
        case 101:
            return 0x98;
        case 102:
            return 0xC9;
        case 103:
            return 0xCA;
        case 104:
            return 0xCB;
        case 105:
            return 0xE7;
        case 106:
            return 0xE8;
        case 107:
            return 0xE9;
        case 108:
            return 0xF2;
        case 109:
            return 0xF3;
        case 113:
            return 0x99;
        case 118:
            return 0xF4;
        default:
            return kind;
    }
}

// A static inside a function is built on first use, and that is thread-safe, so the mutex exists
// even for a caller that runs during static initialisation.
std::mutex& prefixMutex() {
    static std::mutex m;
    return m;
}
std::function<std::string()>& prefixSource() {
    static std::function<std::string()> f;
    return f;
}

void replaceAll(std::string& s, const std::string& from, const std::string& to) {
    // The search resumes behind the inserted text; otherwise a replacement that contains the
    // searched text would loop forever.
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
}

// Fills "%@"/"%s"/"%d" placeholders in order with values, each once.
std::string fill(std::string text, const std::vector<std::string>& values) {
    std::string out;
    std::size_t next = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 1 < text.size() && (text[i + 1] == '@' || text[i + 1] == 'd' || text[i + 1] == 's')) {
            // Inserted values are not scanned again, so a percent sign in a value stays. A
            // placeholder without a value disappears: "%d of %d" with only "3" becomes "3 of ".
            if (next < values.size()) out += values[next++];
            ++i;
        } else if (text[i] == '%' && i + 1 < text.size() && text[i + 1] == '%') {
            out += '%';
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string unitSuffix(int context, int unit) {
    if (unit == kUnitMillimetre) return Text(context, sid::kMillimetre);
    if (unit == kUnitInch) return Text(context, sid::kInch);
    return {};
}

std::string completeText(int messageId, std::string text, uint32_t detail, int context) {
    switch (messageId) {
        case 9084: {
            std::string prefix;
            {
                // The source is called with the mutex held, so it must not call
                // SetScanNamePrefixSource, which would lock the same non-recursive mutex again.
                std::lock_guard<std::mutex> lock(prefixMutex());
                if (prefixSource()) prefix = prefixSource()();
            }
            replaceAll(prefix, ":", "/");
            if (prefix.empty()) prefix = "IMG";
            return fill(text, {prefix});
        }
        case 9088:
            // A number 251 written out in the text becomes a placeholder first, so that fill can
            // put 1024 there.
            replaceAll(text, "251", "%d");
            return fill(text, {"1024"});
        case 9092:
            return fill(text, {"64"});
        case 9096:
        case 9097: {
            int unit = m_UIControll.GetValue(context, 0x50000);
            // A negative setting means no unit from the context, and the general length unit is
            // used instead.
            if (unit < 0) unit = GetLengthUnit();
            const double cm = messageId == 9096 ? flatbed_width : flatbed_height;
            // Converts centimetres to length units by way of inches: 21.59 cm is 8.5 inches, hence
            // 8.5 times kLengthPerInch. The lower limit in the message is kLengthPerInch itself,
            // one inch.
            const int length = CompareToInt(cm / 2.54 * kLengthPerInch);
            const std::string suffix = unitSuffix(context, unit);
            return fill(text, {LengthToString(kLengthPerInch, unit) + suffix, LengthToString(length, unit) + suffix});
        }
        case 9098:
            return fill(text, {LengthToString(25, kUnitPlain) + "%", LengthToString(400, kUnitPlain) + "%"});
        case 9117: {
            // detail is unsigned, so one comparison bounds the index. Detail 2 gives 10208 and
            // 14032; a detail above 3 gives 0 for both.
            const int w = detail <= 3 ? kSizeWidths[detail] : 0;
            const int h = detail <= 3 ? kSizeHeights[detail] : 0;
            return fill(text, {std::to_string(w), std::to_string(h)});
        }
        case 9400:
        case 9401:
        case 9402:
            return fill(text, {"1000"});
        default:
            return text;
    }
}

std::mutex& hostMutex() {
    static std::mutex m;
    return m;
}
std::shared_ptr<MessageBoxHost>& hostSlot() {
    static std::shared_ptr<MessageBoxHost> h;
    return h;
}

// "Error code: 9,202,3" from "Code:9,202,3".
std::string detailLine(const std::string& codeLine) {
    // Without a colon find returns npos, and npos + 1 wraps to 0, so the whole line is used.
    const std::string numbers = codeLine.substr(codeLine.find(':') + 1);
    const std::string pattern = Text(0, sid::kErrorCodeLine);
    return pattern.empty() ? codeLine : fill(pattern, {numbers});
}

class DefaultHost final : public MessageBoxHost {
  public:
    int present(const MessageSpec& spec, ui::Window* parent, const std::function<void()>& help) override {
        ui::AlertSpec alert;
        alert.style = spec.style == BoxStyle::Question || spec.style == BoxStyle::Warning ? ui::AlertStyle::Warning
                                                                                          : ui::AlertStyle::Critical;
        // The code is a detail under the sentence, not part of it.
        alert.text = spec.message.empty() ? spec.text : spec.message;
        if (!spec.codeLine.empty()) alert.detail = detailLine(spec.codeLine);
        alert.buttons = spec.buttons;
        if (spec.help) {
            alert.helpButton = spec.helpTitle;
            alert.onHelp = help;
        }
        const int answer = ui::runAlert(alert, parent);
        if (answer == ui::kModalNotShown) {
            // No windows: say it on stderr; a question is not agreed to.
            std::fprintf(stderr, "Orbellina: %s\n", spec.text.c_str());
            return spec.style == BoxStyle::Question ? 2 : 1;
        }
        // Any answer but the first button counts as 2, so callers only have to test for 1.
        return answer == 1 ? 1 : 2;
    }
};

// Returns a shared pointer so that a host replaced while its box is open lives until present
// returns. The lock covers only the copy; holding it during present would block SetMessageBoxHost
// for as long as the box is open.
std::shared_ptr<MessageBoxHost> currentHost() {
    std::lock_guard<std::mutex> lock(hostMutex());
    if (hostSlot()) return hostSlot();
    return std::make_shared<DefaultHost>();
}

}  // namespace

// An empty source is allowed; message 9084 then uses "IMG" as the prefix.
void SetScanNamePrefixSource(std::function<std::string()> source) {
    std::lock_guard<std::mutex> lock(prefixMutex());
    prefixSource() = std::move(source);
}

// Code 0x026501 has module 2, kind 0x65 (101) and detail 1. The kind is remapped to 0x98,
// spec.code becomes 0x029801, the message is 9070 and the code line reads "Code:2,152,1".
MessageSpec ChooseMessage(uint32_t code, int context) {
    MessageSpec spec;
    uint32_t kind = (code >> 8) & 0xFF;
    if (kind >= 101 && kind <= 118) {
        kind = remapKind(kind);
        // Clears only the kind byte before writing the new kind, so the module and detail bytes
        // are kept.
        code = (code & 0xFFFF00FFu) | (kind << 8);
    }
    spec.code = code;
    const uint32_t module = (code >> 16) & 0xFF;
    const uint32_t detail = code & 0xFF;

    const Entry* entry = nullptr;
    for (const Entry& e : kTable) {
        if (static_cast<int>(kind) >= e.firstKind && static_cast<int>(kind) <= e.lastKind) entry = &e;
    }
    // A kind that no row covers still gets a box, with the general message 9072 and no code line.
    if (entry == nullptr) {
        spec.style = BoxStyle::Notice;
        spec.messageId = 9072;
    } else {
        spec.style = entry->style;
        spec.messageId = entry->firstMessage == 0 ? 0 : entry->firstMessage + static_cast<int>(kind) - entry->firstKind;
    }
    // This style means that nothing is shown: it returns before any text is looked up, and
    // ErrorMessageBox_mt answers 1 for it.
    if (spec.style == BoxStyle::None) {
        spec.buttons.clear();
        return spec;
    }
    // Placeholders are filled as strings.
    std::string message = Text(0, spec.messageId);
    if (spec.messageId == 9084 || spec.messageId == 9096 || spec.messageId == 9097 || spec.messageId == 9098 ||
        spec.messageId == 9117) {
        replaceAll(message, "%s", "%@");
    }
    message = completeText(spec.messageId, message, detail, context);
    if (message.empty()) message = "Error";
    // Stored before the code line is appended. DefaultHost shows the sentence and the code
    // separately, while spec.text holds both for its stderr output.
    spec.message = message;
    if (spec.style == BoxStyle::NoticeWithCode) {
        spec.codeLine = "Code:" + std::to_string(module) + "," + std::to_string(kind) + "," + std::to_string(detail);
        message += "\n\n  " + spec.codeLine;
        spec.help = true;
        spec.helpTitle = Text(context, sid::kHelp);
    }
    spec.text = message;

    std::string first = Text(context, sid::kOK);
    // Tested before the style, because these two kinds are notices that still need a second
    // button, the one that opens the scanner selector.
    if (kind == 0x9D || kind == 0xF8) {
        spec.selectorOnSecond = true;
        first = Text(context, sid::kSelectorClose);
        spec.buttons = {first.empty() ? "Error" : first, Text(context, sid::kSelectorOpen)};
    } else if (spec.style == BoxStyle::Question) {
        spec.buttons = {first.empty() ? "Error" : first, Text(context, sid::kCancel)};
    } else {
        // The notice's second button has an empty title: it is not shown.
        spec.buttons = {first.empty() ? "Error" : first};
    }
    return spec;
}

// A null pointer removes the installed host, and later boxes use DefaultHost again.
void SetMessageBoxHost(std::shared_ptr<MessageBoxHost> host) {
    std::lock_guard<std::mutex> lock(hostMutex());
    hostSlot() = std::move(host);
}

int ErrorMessageBox_mt(ui::Window* window, uint32_t code, int context) {
    const MessageSpec spec = ChooseMessage(code, context);
    if (spec.style == BoxStyle::None) return 1;
    const std::shared_ptr<MessageBoxHost> host = currentHost();
    const int answer = host->present(spec, window, [context] { LaunchManual(9331, context); }) == 1 ? 1 : 2;
    // The selector opens only after the box has closed, and its own result is dropped: the caller
    // still gets 2.
    if (spec.selectorOnSecond && answer == 2) {
        RunDialog(window, kDlgScannerSelector, sid::kAppName, context, kShowModal);
    }
    return answer;
}

int ErrorMessageBox(ui::Window* window, uint32_t code, int context) {
    // The alert itself hops to the main thread and waits on a promise there,
    // so the same path serves the main thread and workers.
    return ErrorMessageBox_mt(window, code, context);
}

namespace {

std::string okButton(int context) {
    const std::string ok = Text(context, sid::kOK);
    return ok.empty() ? "OK" : ok;
}

// A box without a help button: 1 for its first button, 2 for any other answer.
int presentPlain(const MessageSpec& spec, ui::Window* window) {
    return currentHost()->present(spec, window, {}) == 1 ? 1 : 2;
}

int showText(ui::Window* window, const std::string& text, BoxStyle style, int context) {
    MessageSpec spec;
    spec.style = style;
    spec.text = text;
    spec.message = text;
    spec.buttons = {okButton(context)};
    return presentPlain(spec, window);
}

}  // namespace

int ShowErrorText(ui::Window* window, const std::string& text, int context) {
    return showText(window, text, BoxStyle::Notice, context);
}

int ShowWarningText(ui::Window* window, const std::string& text, int context) {
    return showText(window, text, BoxStyle::Warning, context);
}

// Packs the code line as ChooseMessage does but without remapping the kind, so 0x026501 shows
// "Code:2,101,1" here. No help button is offered.
int ShowErrorWithCode(ui::Window* window, const std::string& text, uint32_t code, int context) {
    MessageSpec spec;
    spec.code = code;
    spec.style = BoxStyle::NoticeWithCode;
    spec.codeLine = "Code:" + std::to_string((code >> 16) & 0xFF) + "," + std::to_string((code >> 8) & 0xFF) + "," +
                    std::to_string(code & 0xFF);
    spec.message = text.empty() ? "Error" : text;
    spec.text = spec.message + "\n\n  " + spec.codeLine;
    spec.buttons = {okButton(context)};
    return presentPlain(spec, window);
}

// Only the first button gives 1; with three or more buttons the others cannot be told apart. The
// message field stays empty, so DefaultHost shows spec.text.
int AskQuestion(ui::Window* window, const std::string& text, const std::vector<std::string>& buttons, int context) {
    MessageSpec spec;
    spec.style = BoxStyle::Question;
    spec.text = text.empty() ? "Error" : text;
    spec.buttons = buttons;
    // A box needs at least one button to close it, so an empty list gets the OK button.
    if (spec.buttons.empty()) spec.buttons.push_back(okButton(context));
    return presentPlain(spec, window);
}

// Passes on the dialog's own result, not reduced to 1 or 2 as in the message boxes above.
int ShowScanFinish(ui::Window* window, int context) {
    return RunDialog(window, kDlgNextPage, sid::kScanFinished, context, kShowModal);
}

bool IsDispWebHelpErr(int context) {
    return m_UIControll.GetValue(context, 0x10017) >= 14 && m_UIControll.GetValue(context, 0x10018) == 5050;
}

}  // namespace core
