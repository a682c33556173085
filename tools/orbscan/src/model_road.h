// What orbscan's model road needs besides the settings model itself: the
// machine's facts as the application tells them to the model, and the names
// and folders of the outputs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "dispatch/clock.h"

namespace orbscan {

// The system's length unit (4662 millimetres, 4661 inches) and whether its
// default paper is Letter, from the locale (LC_MEASUREMENT, LC_PAPER).
struct LocaleFacts {
    std::uint32_t lengthUnit = 4662;
    bool letter = false;
    bool japan = false;  // the locale's country
};
LocaleFacts ReadLocaleFacts();

// The text-recognition languages installed, as the model's OCR rows
// 0x1000B-0x1000F want them (4790 installed, 4791 not): Japanese, the engine
// with its European languages, simplified and traditional Chinese, Korean.
std::uint32_t OcrRow(std::uint32_t uiid);

// The save folder a function's folder string names: "@Picture" the pictures
// folder, "@Document" the documents folder, anything else a path as given.
std::filesystem::path SaveFolder(const std::string& text);

// The output name's stem: the prefix, with "_yyyyMMdd" of the local date
// unless the files go into a dated folder.
std::string StampedStem(const std::string& prefix, bool dated, dispatch::WallTime t);

// The dated folder "yyyy_MM_dd" of the local date.
std::string DatedFolderName(dispatch::WallTime t);

}  // namespace orbscan
