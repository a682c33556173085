// The launching event and the launch arguments as text: flattening an event,
// the button record it may carry, the option grammar and the word tables.
// Parsers of outside input, kept free of the rest of the core (fuzzed alone).
#include <algorithm>
#include <cctype>
#include <string>

#include "core/interface.h"
#include "core/options.h"
#include "core/startup.h"
#include "foundation/wstring.h"
#include "orb_ids.h"

namespace core {

namespace {

constexpr appleevents::FourCharCode kTypeUTF16Text = appleevents::fourCC("utxt");
constexpr appleevents::FourCharCode kTypeText = appleevents::fourCC("TEXT");

// The lambda takes unsigned char because std::tolower is undefined for negative values, and bytes
// of non-ASCII UTF-8 text are negative where char is signed.
std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

std::string trim(const std::string& s) {
    const char* ws = " \t\r\n\f\v";
    const std::size_t b = s.find_first_not_of(ws);
    // Text made only of blanks ends here, so the length below is computed only when a first and a
    // last non-blank character exist.
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// UTF-16BE to UTF-8; nullopt for an odd length or an unpaired surrogate.
std::optional<std::string> fromUtf16BE(const std::vector<uint8_t>& bytes) {
    if (bytes.size() % 2 != 0) return std::nullopt;
    std::u16string units;
    // The high byte comes first: 0x20 0xAC becomes the unit 0x20AC. The even length checked above
    // keeps bytes[i + 1] in range.
    for (std::size_t i = 0; i < bytes.size(); i += 2) units.push_back(char16_t((bytes[i] << 8) | bytes[i + 1]));
    for (std::size_t i = 0; i < units.size(); ++i) {
        const char16_t u = units[i];
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 1 >= units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) return std::nullopt;
            // Steps over the low half of the pair, which the next round would otherwise refuse as
            // unpaired.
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
    // Walks back over continuation bytes (10xxxxxx) to the lead byte. For "aé", bytes 61 C3 A9, n
    // goes from 2 to 1, so only "a" is kept.
    std::size_t n = s.size() - 1;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    return n;
}

// Empty text is refused explicitly because all_of is true for an empty range, and std::stoul in
// ErrorWordCode throws when it finds no digits.
bool isHex(const std::string& s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

}  // namespace

// Reads "-x=value" or "/x=value". Only the character after the dash or slash selects the option,
// in either case, so "-Device=A" also yields 'd' with "A".
std::optional<std::pair<char, std::string>> ParseLaunchArgument(const std::string& argument) {
    if (argument.empty() || (argument[0] != '-' && argument[0] != '/')) return std::nullopt;
    const std::size_t eq = argument.find('=');
    // A '=' at position 1 means there is no option letter. Past this check eq is at least 2, so
    // argument[1] exists.
    if (eq == std::string::npos || eq == 1) return std::nullopt;
    const char letter = char(std::tolower(static_cast<unsigned char>(argument[1])));
    std::string value = trim(argument.substr(eq + 1));
    const std::size_t first = value.find('"');
    const std::size_t last = value.rfind('"');
    // Keeps what lies between the first and the last quote and drops the rest. Blanks inside the
    // quotes survive because trimming ran before; a value with a single quote mark stays as it is.
    if (first != std::string::npos && last != first) value = value.substr(first + 1, last - first - 1);
    return std::make_pair(letter, value);
}

// Arguments are applied in order, so a repeated letter overwrites the earlier value. Arguments
// that do not parse and unknown letters are passed over without an error.
LaunchOptions ParseLaunchArguments(const std::vector<std::string>& arguments) {
    LaunchOptions o;
    for (const std::string& a : arguments) {
        const auto parsed = ParseLaunchArgument(a);
        if (!parsed) continue;
        const std::string& v = parsed->second;
        switch (parsed->first) {
            case 'd':
                o.device = v;
                break;
            case 'f':
                // The flag is assigned on each 'f' option, so a later one with another value
                // clears it again. "-f=MSetSub" stores the tag "MSet"; other values are stored
                // unchanged.
                o.mSetSub = v == "MSetSub";
                o.callerTag = o.mSetSub ? "MSet" : v;
                break;
            case 'i':
                o.maintenance = v;
                break;
            case 'l':
                o.pathL = v;
                break;
            case 'o':
            case 's':
                o.functions = v;
                break;
            case 'p':
                o.saveFolder = v;
                break;
            case 'r':
                o.registration = v;
                break;
            case 'x':
                o.formats = v;
                break;
            case 'y':
                o.pathY = v;
                break;
            case 'z':
                o.outputFile = v;
                break;
            default:
                break;
        }
    }
    return o;
}

// Splits at spaces outside quotes and leaves the quote marks in the words, for ParseLaunchArgument
// to strip. "ab cde" gives "ab" and "cd". An unclosed quote keeps the rest of the text in one
// word.
std::vector<std::string> TextItemWords(const std::string& text) {
    std::vector<std::string> words;
    std::string word;
    bool quoted = false;
    auto flush = [&](std::string w) {
        // Trimming before the empty test means that runs of spaces add no empty words.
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
            // Cuts a whole UTF-8 character, since removing one byte could leave a broken sequence
            // at the end of the word.
            word.resize(withoutLastCharacter(word));
        }
    }
    flush(word);
    return words;
}

// Empty parts are kept, so each word keeps its position: "a,,b" gives "a", "" and "b", and an
// empty text gives one empty word.
std::vector<std::string> SplitOptionWords(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = text.find(',', start);
        out.push_back(trim(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
        if (comma == std::string::npos) break;
        // After a trailing comma start equals text.size(), which find and substr both accept; the
        // last part is then empty.
        start = comma + 1;
    }
    return out;
}

// Compares the whole word without regard to case and returns 0 for an unknown one. Two words may
// share a page, as "settings" and "pushscansettings" do.
int FunctionWordId(const std::string& word) {
    static const std::pair<const char*, int> kWords[] = {
        {"mainoneclick", ids::page::kMain},
        {"auto", ids::page::kAuto},
        {"photo", ids::page::kPhoto},
        {"document", ids::page::kDocument},
        {"copy", ids::page::kCopy},
        {"driftel", ids::page::kDriver},
        {"stitch", ids::page::kStitch},
        {"custom", ids::page::kCustom},
        {"pushscan", ids::page::kAllPush},
        {"settings", ids::page::kGeneral},
        {"pushscansettings", ids::page::kGeneral},
        {"preferences", ids::page::kPreferences},
        {"silent", ids::page::kSilent},
        {"autopower", ids::page::kAutoPower},
        {"none", ids::page::kNone},
        {"ocr", ids::page::kOcr},
        {"mail", ids::page::kEmail},
        {"pdf", ids::page::kPdf},
        {"selector", 8115},
        {"selector_pushscan", 8116},
    };
    const std::string w = lower(word);
    for (const auto& [name, id] : kWords) {
        if (w == name) return id;
    }
    return 0;
}

// Returns 0 for an unknown word. The whole word must match, so "MPDF" gives 4326 and not the code
// of "pdf".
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
    // The code is the last eight characters: "error0000FF01" gives 0000FF01, which is 65281. Eight
    // hex digits always fit in 32 bits, so the conversion below cannot overflow.
    const std::string tail = functions.size() > 8 ? functions.substr(functions.size() - 8) : functions;
    if (!isHex(tail)) return std::nullopt;
    return uint32_t(std::stoul(tail, nullptr, 16));
}

int ErrorDialogId(uint32_t code) {
    static constexpr int kDialogs[] = {8104, 8105, 8102, 8103, 8117, 8118, 8119, 8120, 8121, 8122, 8123, 8124};
    // The range covers exactly the twelve table entries, so both must change together. Code 65281
    // gives 8104 and 65285 gives 8117; codes outside it give 0.
    if (code < 65281 || code > 65292) return 0;
    return kDialogs[code - 65281];
}

int ErrorDialogTitle(uint32_t code) { return code < 65285 ? 9139 : 9153; }

bool IsSafeDeviceName(const std::string& name) {
    // The two dots are refused anywhere in the name, so "a..b" fails too. The character search for
    // '\0' also finds a NUL inside the string, where a C string would end.
    return name.find('/') == std::string::npos && name.find("..") == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// Wraps each parameter in a list of one so that the list overload below does all the type
// handling. The parameter keys are dropped, and results are appended to out without clearing it.
bool CInterface::AnalysisAppleEvent(const appleevents::AppleEvent& event, std::vector<LaunchItem>& out) {
    for (const auto& item : event.params.recordItems()) {
        appleevents::Descriptor one = appleevents::Descriptor::list();
        one.insertDescriptor(item.second);
        AnalysisAppleEvent(one, out);
    }
    return true;
}

// Nested lists are flattened in place, depth first, so the items keep their order. Unknown types
// and badly encoded text are skipped, which moves later items to lower indexes;
// ExtractPushEventData reads by index.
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
            // Only this text type is split into words; UTF-8 and UTF-16 items stay whole, spaces
            // included.
            for (std::string& w : TextItemWords(text)) out.emplace_back(std::move(w));
        }
    }
    return true;
}

uint32_t GetPushScanPageID(const std::vector<uint8_t>& eventData) {
    static constexpr uint32_t kPages[] = {ids::page::kPushButton, ids::page::kPushCopy, ids::page::kPushAutomatic,
                                          ids::page::kPushSend,   ids::page::kPushPdf,  ids::page::kPushPdf,
                                          kPushPageCancel};
    // The page index is byte 19, so at least 20 bytes are needed. Indexes 4 and 5 lead to the same
    // page, and 7 or more gives 0.
    if (eventData.size() < 20) return 0;
    const uint8_t index = eventData[19];
    return index < std::size(kPages) ? kPages[index] : 0;
}

std::optional<KELVAGENT_ButtonInfo> ExtractPushEventData(const appleevents::AppleEvent& event) {
    std::vector<LaunchItem> items;
    CInterface::AnalysisAppleEvent(event, items);
    // The record is recognised by its shape: the fourth item holds bytes and the other seven of
    // the first eight hold text. Further items are ignored.
    if (items.size() < 8 || !std::holds_alternative<std::vector<uint8_t>>(items[3])) return std::nullopt;
    for (int i : {0, 1, 2, 4, 5, 6, 7}) {
        if (!std::holds_alternative<std::string>(items[i])) return std::nullopt;
    }
    // std::get throws on the wrong alternative; the checks above must therefore cover each index
    // used below.
    auto text = [&](int i) { return std::get<std::string>(items[i]); };
    return KELVAGENT_ButtonInfo::initWithAppName(text(0), text(1), text(2), std::get<std::vector<uint8_t>>(items[3]),
                                                 text(4), text(5), text(6), text(7));
}

}  // namespace core
