/*
 * Answers interface texts by id and converts lengths to and from text by locale. ReadStringData
 * routes an id to a fixed text, to the model bridge, or to tables read from TOML files on first
 * use, where the user's language comes before English. The tables, their folder and a pinned
 * locale share one state behind a mutex, and changing the folder drops the tables so that the next
 * lookup reads them again. The length functions work on LocaleFacts, either passed in or taken
 * from CurrentLocale(), which prefers the pinned facts to the environment.
 */
#include "core/strings.h"

#include <langinfo.h>
#include <locale.h>
#include <toml++/toml.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <mutex>

#include "core/model_bridge.h"
#include "foundation/paths.h"

namespace core {

namespace {

using Table = std::map<int, std::string>;

// The mutex guards all the other fields; helpers that take a StringState& expect the caller to
// hold it.
struct StringState {
    std::mutex mutex;
    std::filesystem::path folder;  // empty: the resources folder
    bool loaded = false;
    Table language;  // the LANG file (may be empty)
    Table english;
    std::optional<LocaleFacts> pinned;
};

StringState& state() {
    // Built on first use, so code running during static initialisation can already ask for texts.
    static StringState s;
    return s;
}

// Reads "id" = "text" pairs; a damaged or missing file gives what was read.
Table readTable(const std::filesystem::path& file) {
    Table out;
    toml::table table;
    try {
        // The whole file is parsed before an entry is copied, so a syntax error anywhere gives an
        // empty table.
        table = toml::parse_file(file.string());
    } catch (const toml::parse_error&) {
        return out;
    }
    for (const auto& [key, node] : table) {
        const std::string k(key.str());
        char* end = nullptr;
        const long id = std::strtol(k.c_str(), &end, 10);
        // The whole key must be a number: "12" is taken, "12a" and "0" are skipped. The upper
        // bound comes before the cast to int, which would otherwise change a larger id.
        if (k.empty() || *end != '\0' || id < 1 || id > std::numeric_limits<int>::max()) continue;
        // A value that is not text gives no result here and is skipped.
        if (auto text = node.value<std::string>()) out[static_cast<int>(id)] = *text;
    }
    return out;
}

// "de_DE.UTF-8" -> "de"; "" for C/POSIX.
std::string languageOfEnvironment() {
    // The first variable that is set and not empty decides. LC_ALL=C therefore gives "" even when
    // LANG names a language.
    const char* names[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
    for (const char* n : names) {
        const char* v = std::getenv(n);
        if (v == nullptr || *v == '\0') continue;
        std::string lang(v);
        lang = lang.substr(0, lang.find_first_of("_.@"));
        if (lang == "C" || lang == "POSIX") return {};
        return lang;
    }
    return {};
}

// Call with s.mutex held. A missing file also counts as loaded, so the disk is not read again on
// each lookup until SetStringsFolder.
void ensureLoaded(StringState& s) {
    if (s.loaded) return;
    const std::filesystem::path folder = s.folder.empty() ? foundation::Paths::resourcesFolder() / "strings" : s.folder;
    s.english = readTable(folder / "en.toml");
    const std::string lang = languageOfEnvironment();
    // Only a plain language code names a file.
    const bool plain =
        !lang.empty() && lang.size() <= 8 && lang.find_first_not_of("abcdefghijklmnopqrstuvwxyz") == std::string::npos;
    // For "en" the language table stays empty and lookups fall through to the English one.
    if (plain && lang != "en") s.language = readTable(folder / (lang + ".toml"));
    s.loaded = true;
}

}  // namespace

void SetStringsFolder(const std::filesystem::path& folder) {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().folder = folder;
    state().loaded = false;
    state().english.clear();
    // Needed as well as the flag: ensureLoaded assigns this table only for a plain code other than
    // "en", so an old one could survive the change of folder.
    state().language.clear();
}

// nullopt means an id below 1; an id the tables do not know gives an empty string instead.
std::optional<std::string> ReadStringData(int context, int id) {
    if (id < 1) return std::nullopt;
    if (id == 9153) return std::string("Orbellina");
    // From 0xF000 on the model owns the text. It is asked before the state's lock is taken, so a
    // slow model call does not hold up table lookups.
    if (id > 0xEFFF) return m_UIControll.GetString(context, id);
    StringState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    ensureLoaded(s);
    if (auto it = s.language.find(id); it != s.language.end()) return it->second;
    if (auto it = s.english.find(id); it != s.english.end()) return it->second;
    return std::string();
}

std::string Text(int context, int id) { return ReadStringData(context, id).value_or(std::string()); }

// Writes go to the model for any id; the tables are never changed.
void WriteStringData(int context, int id, const std::string& text) { m_UIControll.SetString(context, id, text); }

LocaleFacts LocaleFacts::C() { return LocaleFacts{}; }

LocaleFacts LocaleFacts::German() {
    LocaleFacts f;
    f.decimalPoint = ',';
    f.country = "DE";
    return f;
}

// Builds the facts afresh on each call unless some are pinned. It uses its own locale object, so
// the process's global locale stays untouched.
LocaleFacts CurrentLocale() {
    {
        std::lock_guard<std::mutex> lock(state().mutex);
        if (state().pinned) return *state().pinned;
    }
    LocaleFacts f;
    locale_t loc = newlocale(LC_ALL_MASK, "", static_cast<locale_t>(nullptr));
    // The environment can name a locale that is not installed; then the C locale answers, and
    // failing that the default facts.
    if (loc == static_cast<locale_t>(nullptr)) loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    if (loc == static_cast<locale_t>(nullptr)) return f;
    const char* dp = nl_langinfo_l(RADIXCHAR, loc);
    // decimalPoint is one char, so a point of several bytes keeps the default.
    if (dp != nullptr && dp[0] != '\0' && dp[1] == '\0') f.decimalPoint = dp[0];
    // glibc: 1 metric, 2 US customary.
    const char* measurement = nl_langinfo_l(_NL_MEASUREMENT_MEASUREMENT, loc);
    f.metric = measurement == nullptr || measurement[0] != 2;
    // glibc returns this item as a number stored in the pointer itself. The union reads those
    // bits; following the pointer would be invalid.
    union {
        const char* p;
        unsigned int w;
    } width{};
    width.p = nl_langinfo_l(_NL_PAPER_WIDTH, loc);
    if (width.w > 0 && width.w < 10000) f.paperWidthMm = static_cast<int>(width.w);
    const char* country = nl_langinfo_l(_NL_ADDRESS_COUNTRY_AB2, loc);
    // Copied into the string before freelocale, which ends the life of the locale's own data.
    if (country != nullptr) f.country = country;
    freelocale(loc);
    return f;
}

// nullopt takes the pin away, and the environment counts again.
void PinLocale(std::optional<LocaleFacts> facts) {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().pinned = std::move(facts);
}

int GetLengthUnit() { return CurrentLocale().metric ? kUnitMillimetre : kUnitInch; }
// US Letter is 8.5 inches wide, 215.9 mm, which rounds to 216.
bool IsLetter() { return CurrentLocale().paperWidthMm == 216; }
int GetDestCountry() { return CurrentLocale().country == "JP" ? 5240 : 5241; }

// Clamps before the cast, because casting NaN or a value out of range to int is undefined. In
// range, the fraction is cut towards zero.
int CompareToInt(double value) {
    if (std::isnan(value)) return 0;
    if (value > 2147483647.0) return std::numeric_limits<int>::max();
    if (value < -2147483648.0) return std::numeric_limits<int>::min();
    return static_cast<int>(value);
}

namespace {

// value with `decimals` digits after the locale's point, no grouping.
std::string formatFixed(double value, int decimals, const LocaleFacts& locale) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
    std::string s(buf);
    if (auto dot = s.find('.'); dot != std::string::npos) s[dot] = locale.decimalPoint;
    return s;
}

}  // namespace

std::string LengthToString(int length, int unit) { return LengthToString(length, unit, CurrentLocale()); }

std::string LengthToString(int length, int unit, const LocaleFacts& locale) {
    if (unit == kUnitMillimetre) {
        // Rounded down to tenths of a millimetre. StringToLength rounds up, so a typed 21.0 that
        // became a slightly longer length still shows as 21.0.
        return formatFixed(std::floor(static_cast<double>(length) * 25.4 * 10 / kLengthPerInch) / 10, 1, locale);
    }
    if (unit == kUnitInch) {
        return formatFixed(std::floor(static_cast<double>(length) * 100 / kLengthPerInch) / 100, 2, locale);
    }
    return std::to_string(length);
}

int StringToLength(const std::string& text, int unit, bool& parsed) {
    return StringToLength(text, unit, parsed, CurrentLocale());
}

int StringToLength(const std::string& text, int unit, bool& parsed, const LocaleFacts& locale) {
    parsed = false;
    // Accepts [sign] digits [point digits] with the locale's point, spaces around.
    std::size_t b = text.find_first_not_of(" \t");
    std::size_t e = text.find_last_not_of(" \t");
    // Empty or blank text: 0 with parsed false, which tells it apart from a typed "0".
    if (b == std::string::npos) return 0;
    std::string s = text.substr(b, e - b + 1);
    std::string plain;
    std::size_t i = 0;
    if (s[i] == '+' || s[i] == '-') plain += s[i++];
    bool digits = false, point = false;
    for (; i < s.size(); ++i) {
        const char c = s[i];
        if (c >= '0' && c <= '9') {
            plain += c;
            digits = true;
        } else if (c == locale.decimalPoint && !point && unit != kUnitPlain) {
            // Written as '.' for strtod whatever the locale: German "12,5" becomes "12.5", while
            // "12.5" is refused there. A second point is refused too.
            plain += '.';
            point = true;
        } else {
            return 0;
        }
    }
    // Refuses a lone sign or point.
    if (!digits) return 0;
    double value = std::strtod(plain.c_str(), nullptr);
    parsed = true;
    if (unit == kUnitMillimetre) value /= 25.4;
    if (unit == kUnitMillimetre || unit == kUnitInch) {
        // A hair below ceil so that a written length reads back unchanged.
        value = std::ceil(value * kLengthPerInch - 1e-6);
    }
    // A number too large for int is clamped and still counts as parsed.
    return CompareToInt(value);
}

namespace {

struct Preset {
    int id;
    double width, height;
    int type;
};
constexpr Preset kPresets[] = {
    {9122, 19842, 14030, 0x402}, {9123, 9921, 14030, 0x202}, {9124, 9921, 7015, 0x201},
    {9125, 8598, 6070, 0x201},   {9130, 10200, 6600, 0x201}, {9131, 10208, 7016, 0x201},
};

}  // namespace

void GetPresetSize(int id, PresetRect& rect) {
    for (const Preset& p : kPresets) {
        // An unknown id leaves rect as the caller set it, so it needs a value beforehand.
        if (p.id == id) rect = {0, 0, p.width, p.height};
    }
}

int GetPresetType(int id) {
    for (const Preset& p : kPresets) {
        if (p.id == id) return p.type;
    }
    // No row has type 0, so it marks an unknown id.
    return 0;
}

}  // namespace core
