// Every string id the application core names. tools/model-lint checks that
// each one has an English text in resources/strings/en.toml.
#pragma once

#include <array>

namespace core::sid {

inline constexpr int kHelp = 3866;               // help button of a box
inline constexpr int kOK = 3899;                 // first button
inline constexpr int kCancel = 3900;             // second button of a question
inline constexpr int kNone = 9016;               // "@None" after-scan target
inline constexpr int kInch = 9135;               // unit suffix "in"
inline constexpr int kLanguageId = 9137;         // numeric language id
inline constexpr int kManualFolder = 9138;       // "@Manual" target name
inline constexpr int kDuplexTitle = 9139;        // title of the two-sided scanning guides
inline constexpr int kMillimetre = 9140;         // unit suffix "mm"
inline constexpr int kSettingsTitle = 9144;      // title of the option sub-dialogs
inline constexpr int kAppName = 9153;            // the bundle name (never from the table)
inline constexpr int kHelpLanguage = 9161;       // LNG of the web help
inline constexpr int kSelectorOpen = 9240;       // second button of kinds 0x9D, 0xF8
inline constexpr int kSelectorClose = 9241;      // first button of kinds 0x9D, 0xF8
inline constexpr int kTextEditOCR = 9327;        // "@YSQOCR" target name
inline constexpr int kScanFinished = 9600;       // title of the scan-finished dialog
inline constexpr int kPrintKept = 10190;         // notice: the unprinted scan was kept in a folder
inline constexpr int kSettingsReset = 10191;     // notice: damaged settings files were reset, copies kept
inline constexpr int kSettingsInUse = 10192;     // notice: another program holds the settings
inline constexpr int kSettingsNotSaved = 10193;  // notice: the settings could not be saved
inline constexpr int kSettingsHolder = 10194;    // the program holding the settings (%s: name and pid)
inline constexpr int kSaveDialogTitle = 10240;   // title of the save dialog
inline constexpr int kDiscardPage = 10241;       // question: cancel saving deletes the one page
inline constexpr int kDiscardPages = 10242;      // question: cancel saving deletes %d pages
inline constexpr int kDeletePages = 10243;       // its first button
inline constexpr int kKeepPages = 10244;         // its second button
inline constexpr int kErrorCodeLine = 10300;     // the detail line of a box: "Error code: %s"
inline constexpr int kHelpNotOpened = 10301;     // notice: no program could open the help

// Ids with a text in English that the core reads (messages and the rest).
inline constexpr auto kCatalogue = std::to_array<int>({
    3866,  3899,  3900,  9016,  9070,  9071,  9072,  9073,  9074,  9075,  9076,  9077,  9078, 9079, 9080, 9081,
    9082,  9083,  9084,  9085,  9086,  9087,  9088,  9089,  9090,  9091,  9092,  9093,  9094, 9095, 9096, 9097,
    9098,  9099,  9100,  9101,  9102,  9103,  9104,  9105,  9106,  9107,  9109,  9110,  9111, 9112, 9113, 9114,
    9115,  9116,  9117,  9118,  9134,  9135,  9137,  9138,  9139,  9140,  9144,  9161,  9240, 9241, 9327, 9389,
    9390,  9393,  9394,  9395,  9397,  9398,  9399,  9400,  9401,  9402,  9403,  9404,  9405, 9406, 9487, 9600,
    10190, 10191, 10192, 10193, 10194, 10240, 10241, 10242, 10243, 10244, 10300, 10301,
});

}  // namespace core::sid
