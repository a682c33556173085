/*
 * Turns the command line into an Options value, or into one reason why it cannot be used.
 * ParseOptions first walks the arguments, translating words through the tables and numbers through
 * a strict decimal reader, and notes which scan settings were given. Only after the walk does it
 * check how options combine, so their order on the command line does not matter there. Two page
 * lists then separate functions that run by themselves from those that need a scanner-button
 * event.
 */
#include "options.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "push_event_text.h"
#include "scan_resolution.h"

namespace orbscan {
namespace {

// One row of a table from a command-line word to its code. T is the type of the Options field the
// code goes into, so Lookup can write the field directly.
template <class T>
struct Word {
    const char* text;
    T code;
};

constexpr Word<std::uint32_t> kFormats[] = {{"jpg", 4321}, {"tif", 4322},  {"png", 4323},
                                            {"pdf", 4325}, {"mpdf", 4326}, {"auto", 4331}};
constexpr Word<std::uint16_t> kColours[] = {{"color", 4220}, {"gray", 4221}, {"bw", 4222}};
constexpr Word<std::uint32_t> kSources[] = {{"feeder", 4167}, {"duplex", 4169}, {"flatbed", 4162}};
constexpr Word<std::uint16_t> kPapers[] = {{"a4", 4258}, {"letter", 4259}, {"legal", 4260}};

// Compares whole words, case included: "PDF" does not find "pdf". On a miss *out is untouched and
// keeps its default.
template <class T, std::size_t N>
bool Lookup(const Word<T> (&table)[N], const std::string& text, T* out) {
    for (const Word<T>& w : table) {
        if (text == w.text) {
            *out = w.code;
            return true;
        }
    }
    return false;
}

// A whole decimal number in [low, high].
bool Number(const std::string& text, long low, long high, long* out) {
    // Nine digits fit even a 32-bit long, so strtol below cannot overflow. Signs, spaces and a
    // hexadecimal "0x" fail the digit test; leading zeros pass, and "010" is ten.
    if (text.empty() || text.size() > 9) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    *out = std::strtol(text.c_str(), nullptr, 10);
    // *out is already written when the range refuses it, so callers may use it only after true.
    return *out >= low && *out <= high;
}

}  // namespace

// ParseOptions applies this list when --function comes without --event. The ids also stand in its
// error message and in the help text, which have to change with it.
bool IsOneClickFunction(std::uint32_t page) {
    switch (page) {
        case 3301:
        case 3302:
        case 3303:
        case 3305:
        case 3306:
        case 3307:
        case 3336:
        case 3337:
            return true;
        default:
            return false;
    }
}

// Used twice: ParseOptions checks a page given beside --event, and the scan checks the page the
// model took from the event itself.
bool IsPushFunction(std::uint32_t page) {
    switch (page) {
        case 3316:
        case 3317:
        case 3319:
        case 3334:
        case 3339:
        case 3344:
            return true;
        default:
            return false;
    }
}

// Goes to stdout for --help and to stderr after bad arguments. The words, ids and limits in it are
// typed by hand, so a change to the tables or ranges in this file needs one here too.
const char* Usage() {
    return "usage: orbscan [--list] [--device NAME] [--dest DIR] [--format jpg|tif|png|pdf|mpdf|auto]\n"
           "               [--resolution DPI] [--colour color|gray|bw] [--source feeder|duplex|flatbed]\n"
           "               [--paper a4|letter|legal] [--pages N]\n"
           "       orbscan --function ID [--set CONTROL=VALUE]... [--device NAME] [--pages N]\n"
           "       orbscan --event HEX [--set CONTROL=VALUE]... [--device NAME] [--pages N]\n"
           "       orbscan --help | --version\n"
           "\n"
           "Scans through the scan engine into DIR (default: the user's pictures folder).\n"
           "  --list          prints the scanners and ends\n"
           "  --device NAME   the scanner, as --list names it (default: the first one)\n"
           "  --format        JPEG with Exif (default), TIFF, PNG, one PDF per page, one multi-page PDF,\n"
           "                  or automatic: an automatic scan, photos as JPEG, documents as PDF\n"
           "  --resolution    75, 100, 150, 200, 300 (default), 400, 600, 800, 1200, 1600, 2400, 3200,\n"
           "                  4800, 6400, 9600 or 12800\n"
           "  --source        one-sided feeder (default), two-sided feeder or flatbed\n"
           "  --pages N       the simulated scanner's feeder holds N sheets (simulated scanner only)\n"
           "  --function ID   scans as the application's function button would, with the user's saved\n"
           "                  settings of that function: 3301 automatic, 3302 photo, 3303 document,\n"
           "                  3305 driver, 3306 stitch, 3307 custom, 3336 OCR, 3337 e-mail. The settings,\n"
           "                  the save folder and the file names come from the settings model, so\n"
           "                  --dest, --format, --resolution, --colour, --source and --paper are refused\n"
           "  --set C=V       before the scan, sets control C of the function to value V, exactly as the\n"
           "                  preferences window would: the change is saved for later runs (repeatable)\n"
           "  --event HEX     a press of the scanner's button: the event's bytes in hexadecimal (at least\n"
           "                  20); its byte 19 chooses the function (a push-capable scanner only)\n"
           "  -h, --help      prints this help and ends\n"
           "  --version       prints the version and ends\n"
           "Exit codes: 0 done, 1 failed, 2 bad arguments, 130 cancelled.\n";
}

// The first problem ends the parse, and *why is written only then; why may be null. A repeated
// option replaces its earlier value, except --set, whose pairs add up in the order given because
// the scan applies them one after another.
std::optional<Options> ParseOptions(const std::vector<std::string>& args, std::string* why) {
    Options o;
    bool sourceGiven = false;
    const auto fail = [&](std::string reason) -> std::optional<Options> {
        if (why != nullptr) *why = std::move(reason);
        return std::nullopt;
    };
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string name = args[i];
        std::optional<std::string> value;
        // Splits at the first equals sign only, so "--set=12=3" becomes the name "--set" and the
        // value "12=3". An argument without the leading "--" is never split.
        if (const auto eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
        }
        if (name == "--list" || name == "--help" || name == "-h") {
            // The test is for presence, not content: "--list=" has an empty value and is refused
            // too.
            if (value) return fail(name + " takes no value");
            (name == "--list" ? o.list : o.help) = true;
            continue;
        }
        if (!value) {
            if (i + 1 >= args.size()) return fail(name + " needs a value");
            // Takes the next argument whatever it looks like and steps over it, so a device name
            // may begin with dashes.
            value = args[++i];
        }
        const std::string& v = *value;
        long number = 0;
        if (name == "--dest") {
            if (v.empty()) return fail("--dest needs a folder");
            o.dest = v;
        } else if (name == "--format") {
            if (!Lookup(kFormats, v, &o.format)) return fail("unknown format: " + v);
            o.formatGiven = true;
        } else if (name == "--colour" || name == "--color") {
            if (!Lookup(kColours, v, &o.colour)) return fail("unknown colour: " + v);
            o.colourGiven = true;
        } else if (name == "--source") {
            if (!Lookup(kSources, v, &o.scanType)) return fail("unknown source: " + v);
            sourceGiven = true;
        } else if (name == "--paper") {
            if (!Lookup(kPapers, v, &o.paper)) return fail("unknown paper: " + v);
            o.paperGiven = true;
        } else if (name == "--resolution") {
            // Two ways to fail share the id 0: text that is no number in the range, and a number
            // ScanResolutionId has no id for.
            const std::uint32_t id =
                Number(v, 1, 100000, &number) ? ScanResolutionId(static_cast<std::uint32_t>(number)) : 0;
            if (id == 0) return fail("unsupported resolution: " + v);
            o.resolutionId = static_cast<std::uint16_t>(id);
            o.resolutionGiven = true;
        } else if (name == "--device") {
            if (v.empty()) return fail("--device needs a name");
            o.device = v;
        } else if (name == "--function") {
            // Only a rough range here. Which pages are allowed depends on --event, which may still
            // follow, so the page lists are consulted after the loop.
            if (!Number(v, 1, 0xFFFF, &number)) return fail("--function takes a function id: " + v);
            o.function = static_cast<std::uint32_t>(number);
        } else if (name == "--set") {
            const auto eq = v.find('=');
            long control = 0;
            long setting = 0;
            // A control starts at 1, but a setting may be 0. In "12=3=4" the second part is "3=4",
            // which is no number, so the whole pair is refused.
            if (eq == std::string::npos || !Number(v.substr(0, eq), 1, 0x7FFFFFFF, &control) ||
                !Number(v.substr(eq + 1), 0, 0x7FFFFFFF, &setting)) {
                return fail("--set takes CONTROL=VALUE, both decimal: " + v);
            }
            o.settings.emplace_back(static_cast<std::int32_t>(control), static_cast<std::int32_t>(setting));
        } else if (name == "--event") {
            o.event = fennick::ParsePushEventText(v);
            // Byte 19, counted from 0, chooses the function, so 20 bytes is the shortest event
            // that has it.
            if (!o.event || o.event->size() < 20 || o.event->size() > 4096) {
                return fail("--event takes 20 to 4096 bytes in hexadecimal: " + v);
            }
        } else if (name == "--pages") {
            if (!Number(v, 1, 1000, &number)) return fail("--pages takes 1 to 1000: " + v);
            o.pages = static_cast<int>(number);
        } else {
            return fail("unknown option: " + name);
        }
    }
    if (o.modelRoad()) {
        // The flags tell a given option from a default: "--format jpg" names the default and is
        // still refused here. The folder needs no flag, because an empty --dest was refused above.
        const std::pair<bool, const char*> scanSettings[] = {
            {o.formatGiven, "--format"}, {o.resolutionGiven, "--resolution"}, {o.colourGiven, "--colour"},
            {sourceGiven, "--source"},   {o.paperGiven, "--paper"},           {!o.dest.empty(), "--dest"}};
        for (const auto& [given, flag] : scanSettings) {
            if (given)
                return fail(std::string(flag) +
                            " cannot go with --function or --event: the function's settings decide it");
        }
        if (o.list) return fail("--list cannot go with --function or --event");
        // Without an event the page must be one that runs by itself: 3301 passes, 3316 does not.
        if (o.function && !o.event && !IsOneClickFunction(*o.function)) {
            return fail("--function takes 3301, 3302, 3303, 3305, 3306, 3307, 3336 or 3337: " +
                        std::to_string(*o.function));
        }
        // With an event the page is only a cross-check, so 3316 passes here, and the scan later
        // refuses it if the event chose another.
        if (o.function && o.event && !IsPushFunction(*o.function)) {
            return fail("with --event, --function takes a scanner-button page: " + std::to_string(*o.function));
        }
        return o;
    }
    // The plain scan builds its record from Options alone, with no settings model to change, so
    // --set would have no effect.
    if (!o.settings.empty()) return fail("--set needs --function or --event");
    // Each page's kind decides its format, and only the automatic scan
    // reports it: that scan chooses the source itself.
    if (o.format == 4331) {
        // Even "--source feeder", the default, is refused, since the next line replaces the scan
        // type.
        if (sourceGiven) return fail("--format auto chooses the source itself");
        o.scanType = 4170;
    }
    return o;
}

}  // namespace orbscan
