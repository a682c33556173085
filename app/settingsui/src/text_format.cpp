/*
 * Fills "%d", "%s", "%@" and numbered "%N$s" placeholders with string arguments, and gives the
 * release year and a version text of at most three components.
 */
#include "settingsui/text_format.h"

#include <cctype>

#include "settingsui_version.h"

namespace settingsui {

std::string FormatText(const std::string& format, const std::vector<std::string>& args) {
    std::string out;
    out.reserve(format.size() + 16);
    size_t next = 0;
    for (size_t i = 0; i < format.size(); ++i) {
        char c = format[i];
        if (c != '%' || i + 1 >= format.size()) {
            out += c;
            continue;
        }
        char d = format[i + 1];
        if (d == '%') {
            out += '%';
            ++i;
            continue;
        }
        // "%N$s": a numbered argument.
        size_t j = i + 1;
        size_t number = 0;
        while (j < format.size() && std::isdigit(static_cast<unsigned char>(format[j])) && number < 1000) {
            number = number * 10 + size_t(format[j] - '0');
            ++j;
        }
        // A usable number needs a "$", a character after it and a value of 1 or more, so format[k]
        // exists and number - 1 cannot wrap. Otherwise k falls back to the character after "%": in
        // "%5d" that is "5", and the text stays.
        bool numbered = j > i + 1 && j + 1 < format.size() && format[j] == '$' && number >= 1;
        size_t k = numbered ? j + 1 : i + 1;
        char conv = format[k];
        if (conv != 'd' && conv != 's' && conv != '@') {
            out += c;  // not ours: stays as written
            continue;
        }
        // Numbered placeholders leave the counter alone: "%2$s %s" with {a, b} gives "b a". A
        // placeholder beyond the arguments vanishes.
        size_t index = numbered ? number - 1 : next++;
        if (index < args.size()) out += args[index];
        i = k;
    }
    return out;
}

std::string ReleaseVersionText() {
    std::string v = ORB_PROJECT_VERSION;
    // Three components at most: the last of four is the build number.
    int dots = 0;
    for (size_t i = 0; i < v.size(); ++i)
        if (v[i] == '.' && ++dots == 3) return v.substr(0, i);
    return v;
}

int ReleaseYear() { return ORB_RELEASE_YEAR; }

}  // namespace settingsui
