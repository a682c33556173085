// The machine's facts told to the settings model at every start: folders,
// version, locale, the OCR languages present (Tesseract's data), and the
// registration of one device.
#pragma once

#include <cstdint>
#include <string>

namespace core {

inline constexpr int kInstalled = 4790;
inline constexpr int kNotInstalled = 4791;
inline constexpr int kManualPresent = 4730;
inline constexpr int kManualAbsent = 4731;
inline constexpr int kConnectionUSB = 4720;
inline constexpr int kConnectionNetwork = 4721;

// One OCR language row: the installed-state and version values and the
// Tesseract data it needs.
struct OcrLanguageRow {
    uint32_t installedUiid;
    uint32_t versionUiid;
    const char* language;  // "<language>.traineddata" in the data folder
};
inline constexpr OcrLanguageRow kOcrLanguageRows[] = {
    {0x1000c, 0x10011, "eng"},     {0x1000b, 0x10010, "jpn"}, {0x1000d, 0x10012, "chi_sim"},
    {0x1000e, 0x10013, "chi_tra"}, {0x1000f, 0x10014, "kor"},
};

// "a.b.c.d" packed a byte each, the first in bits 24-31; missing parts 0.
uint32_t PackVersion(const std::string& dotted);
// Tesseract's own version, packed.
uint32_t OcrEngineVersion();

}  // namespace core
