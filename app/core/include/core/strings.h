// User-visible strings by id, lengths in 1/19200 inch and their units, and
// the locale facts both directions use.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace core {

// Length units.
inline constexpr int kUnitPlain = 4660;
inline constexpr int kUnitInch = 4661;
inline constexpr int kUnitMillimetre = 4662;
inline constexpr int kLengthPerInch = 19200;

// nullopt for id < 1; "Orbellina" for 9153; the model's string of the context
// for ids above 0xEFFF; else the text of the strings file of the language
// (LANG), then English; "" when neither has the id.
std::optional<std::string> ReadStringData(int context, int id);
// ReadStringData or "" (for building texts).
std::string Text(int context, int id);
void WriteStringData(int context, int id, const std::string& text);

// The folder of the strings files (tests); empty restores
// <resources>/strings.
void SetStringsFolder(const std::filesystem::path& folder);

// What the core takes from the locale. Both directions of a length use one
// value of it, so text written is read back the same way.
struct LocaleFacts {
    char decimalPoint = '.';
    bool metric = true;
    std::string country;  // "JP", "US", ... ("" unknown)
    int paperWidthMm = 210;
    static LocaleFacts C();       // '.', metric, A4
    static LocaleFacts German();  // ',', metric, A4 (tests)
};
// The facts of the process's environment (LC_NUMERIC, LC_MEASUREMENT,
// LC_PAPER, LC_ADDRESS through nl_langinfo), or the pinned ones.
LocaleFacts CurrentLocale();
// Pins the facts (tests); nullopt reads the environment again.
void PinLocale(std::optional<LocaleFacts> facts);

int GetLengthUnit();   // 4662 metric, else 4661
bool IsLetter();       // the paper is 216 mm wide
int GetDestCountry();  // 5240 in Japan, else 5241

std::string LengthToString(int length, int unit);
std::string LengthToString(int length, int unit, const LocaleFacts& locale);
int StringToLength(const std::string& text, int unit, bool& parsed);
int StringToLength(const std::string& text, int unit, bool& parsed, const LocaleFacts& locale);
// Truncates to int, clamped to the 32-bit range (NaN gives 0).
int CompareToInt(double value);

// Preset page sizes by the string id of their name, in 1/600 inch.
struct PresetRect {
    double x = 0, y = 0, width = 0, height = 0;
    bool operator==(const PresetRect&) const = default;
};
// Leaves rect as it is for an id without a preset.
void GetPresetSize(int id, PresetRect& rect);
int GetPresetType(int id);

}  // namespace core
