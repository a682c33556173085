/*
 * Turns facts of the machine and texts of the settings into the ids, paths and names a scan
 * through the settings model uses. The facts come from the environment's locale and the
 * recognition data files on disk; a lookup that fails falls back to metric, not Letter or not
 * installed instead of ending the run. The dates come from a moment the caller passes in, so one
 * run's folder and file names agree even around midnight.
 */
#include "model_road.h"

#include <langinfo.h>
#include <locale.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>

#include "foundation/paths.h"

namespace orbscan {
namespace {

std::string LocalDate(dispatch::WallTime t, const char* format) {
    const std::time_t s = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    localtime_r(&s, &tm);
    // The two formats used here need 9 and 10 characters for a four-digit year; a format that
    // could pass 31 needs a larger buffer, as strftime then leaves the contents unspecified.
    char buffer[32];
    std::strftime(buffer, sizeof buffer, format, &tm);
    return buffer;
}

// The value of a locale item for the category the environment chooses.
template <class T>
T LocaleItem(int categoryMask, nl_item item, T fallback) {
    const locale_t locale = newlocale(categoryMask, "", static_cast<locale_t>(0));
    if (locale == static_cast<locale_t>(0)) return fallback;
    // glibc answers these numeric items with the number in the pointer's place.
    const char* answer = nl_langinfo_l(item, locale);
    // A number 0 would look like a null pointer, so it too gives the fallback.
    T value = fallback;
    if (answer != nullptr) value = static_cast<T>(reinterpret_cast<std::intptr_t>(answer));
    freelocale(locale);
    return value;
}

}  // namespace

LocaleFacts ReadLocaleFacts() {
    LocaleFacts facts;
#if defined(__GLIBC__)
    // 1 metric, 2 US customary.
    facts.lengthUnit = LocaleItem<int>(LC_MEASUREMENT_MASK, _NL_MEASUREMENT_MEASUREMENT, 1) == 2 ? 4661 : 4662;
    facts.letter = LocaleItem<int>(LC_PAPER_MASK, _NL_PAPER_WIDTH, 210) == 216;
#endif
    // The first variable that is set and not empty decides, even against Japan: LC_ALL=en_US.UTF-8
    // with LANG=ja_JP.UTF-8 gives false.
    for (const char* name : {"LC_ALL", "LC_ADDRESS", "LANG"}) {
        const char* value = std::getenv(name);
        if (value == nullptr || *value == '\0') continue;
        const std::string text = value;
        facts.japan = text.find("_JP") != std::string::npos;
        break;
    }
    return facts;
}

std::uint32_t OcrRow(std::uint32_t uiid) {
    const char* language = nullptr;
    switch (uiid) {
        case 0x1000B:
            language = "jpn";
            break;
        case 0x1000C:
            language = "eng";
            break;
        case 0x1000D:
            language = "chi_sim";
            break;
        case 0x1000E:
            language = "chi_tra";
            break;
        case 0x1000F:
            language = "kor";
            break;
        default:
            return 4791;
    }
    std::error_code ec;
    const bool present =
        std::filesystem::exists(foundation::Paths::tessdataFolder() / (std::string(language) + ".traineddata"), ec);
    return present ? 4790 : 4791;
}

std::filesystem::path SaveFolder(const std::string& text) {
    if (text == "@Picture") return foundation::Paths::picturesFolder();
    if (text == "@Document") return foundation::Paths::documentsFolder();
    return text;
}

// With dated false, "IMG" becomes "IMG_" and eight digits; otherwise DatedFolderName carries the
// date.
std::string StampedStem(const std::string& prefix, bool dated, dispatch::WallTime t) {
    return dated ? prefix : prefix + LocalDate(t, "_%Y%m%d");
}

std::string DatedFolderName(dispatch::WallTime t) { return LocalDate(t, "%Y_%m_%d"); }

}  // namespace orbscan
