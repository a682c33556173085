#include "options.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace orbscan {
namespace {

template <class T>
struct Word {
    const char* text;
    T code;
};

constexpr Word<std::uint32_t> kFormats[] = {{"jpg", 4321}, {"tif", 4322}, {"png", 4323},
                                            {"pdf", 4325}, {"mpdf", 4326}, {"auto", 4331}};
constexpr Word<std::uint16_t> kColours[] = {{"color", 4220}, {"gray", 4221}, {"bw", 4222}};
constexpr Word<std::uint32_t> kSources[] = {{"feeder", 4167}, {"duplex", 4169}, {"flatbed", 4162}};
constexpr Word<std::uint16_t> kPapers[] = {{"a4", 4258}, {"letter", 4259}, {"legal", 4260}};
// The dpi of the resolution ids 4280, 4281, ...
constexpr int kResolutions[] = {75, 100, 150, 200, 300, 400, 600, 800, 1200, 1600, 2400, 3200, 4800, 6400, 9600, 12800};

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
    if (text.empty() || text.size() > 9) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    *out = std::strtol(text.c_str(), nullptr, 10);
    return *out >= low && *out <= high;
}

}  // namespace

const char* Usage() {
    return "usage: orbscan [--list] [--device NAME] [--dest DIR] [--format jpg|tif|png|pdf|mpdf|auto]\n"
           "               [--resolution DPI] [--colour color|gray|bw] [--source feeder|duplex|flatbed]\n"
           "               [--paper a4|letter|legal] [--pages N]\n"
           "\n"
           "Scans through the scan engine into DIR (default: the pictures folder + /Orbellina).\n"
           "  --list          prints the scanners and ends\n"
           "  --device NAME   the scanner, as --list names it (default: the first one)\n"
           "  --format        JPEG with Exif (default), TIFF, PNG, one PDF per page, one multi-page PDF,\n"
           "                  or automatic: an automatic scan, photos as JPEG, documents as PDF\n"
           "  --resolution    75, 100, 150, 200, 300 (default), 400, 600, 800, 1200, 1600, 2400, 3200,\n"
           "                  4800, 6400, 9600 or 12800\n"
           "  --source        one-sided feeder (default), two-sided feeder or flatbed\n"
           "  --pages N       the simulated scanner's feeder holds N sheets (simulated scanner only)\n"
           "Exit codes: 0 done, 1 failed, 2 bad arguments, 130 cancelled.\n";
}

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
        if (const auto eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
        }
        if (name == "--list" || name == "--help" || name == "-h") {
            if (value) return fail(name + " takes no value");
            (name == "--list" ? o.list : o.help) = true;
            continue;
        }
        if (!value) {
            if (i + 1 >= args.size()) return fail(name + " needs a value");
            value = args[++i];
        }
        const std::string& v = *value;
        long number = 0;
        if (name == "--dest") {
            if (v.empty()) return fail("--dest needs a folder");
            o.dest = v;
        } else if (name == "--format") {
            if (!Lookup(kFormats, v, &o.format)) return fail("unknown format: " + v);
        } else if (name == "--colour" || name == "--color") {
            if (!Lookup(kColours, v, &o.colour)) return fail("unknown colour: " + v);
        } else if (name == "--source") {
            if (!Lookup(kSources, v, &o.scanType)) return fail("unknown source: " + v);
            sourceGiven = true;
        } else if (name == "--paper") {
            if (!Lookup(kPapers, v, &o.paper)) return fail("unknown paper: " + v);
        } else if (name == "--resolution") {
            bool found = false;
            if (Number(v, 1, 100000, &number)) {
                for (std::size_t k = 0; k < std::size(kResolutions); ++k) {
                    if (kResolutions[k] == number) {
                        o.resolutionId = static_cast<std::uint16_t>(4280 + k);
                        found = true;
                    }
                }
            }
            if (!found) return fail("unsupported resolution: " + v);
        } else if (name == "--device") {
            if (v.empty()) return fail("--device needs a name");
            o.device = v;
        } else if (name == "--pages") {
            if (!Number(v, 1, 1000, &number)) return fail("--pages takes 1 to 1000: " + v);
            o.pages = static_cast<int>(number);
        } else {
            return fail("unknown option: " + name);
        }
    }
    // Each page's kind decides its format, and only the automatic scan
    // reports it: that scan chooses the source itself.
    if (o.format == 4331) {
        if (sourceGiven) return fail("--format auto chooses the source itself");
        o.scanType = 4170;
    }
    return o;
}

}  // namespace orbscan
