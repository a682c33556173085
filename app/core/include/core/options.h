// The launch options: arguments "-" or "/" + key + "=" + value, of which only
// the key's first letter counts, and the words of the function and format
// options. CInterface::AnalysisOption (interface.h) applies them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace core {

struct LaunchOptions {
    std::string device;        // d
    std::string callerTag;     // f ("MSetSub" is kept as "MSet")
    bool mSetSub = false;      // f was "MSetSub"
    std::string maintenance;   // i
    std::string pathL;         // l
    std::string functions;     // o or s
    std::string saveFolder;    // p
    std::string registration;  // r
    std::string formats;       // x
    std::string pathY;         // y
    std::string outputFile;    // z
};

// One argument as (lower-case letter, value); nullopt when it is not an
// option (no "-" or "/", no "=", an empty key). The value is trimmed, and
// when it holds two or more double quotes it becomes the text between the
// first and the last.
std::optional<std::pair<char, std::string>> ParseLaunchArgument(const std::string& argument);
// Every argument in order; a later one of the same letter replaces the
// earlier; unknown letters are ignored.
LaunchOptions ParseLaunchArguments(const std::vector<std::string>& arguments);

// The words of a 'TEXT' item: blanks outside double quotes end a word; the
// text's last character is always dropped. Empty words are left out.
std::vector<std::string> TextItemWords(const std::string& text);

// Splits at "," and trims every word.
std::vector<std::string> SplitOptionWords(const std::string& text);
// The function of a word (any case), 0 when it names none.
int FunctionWordId(const std::string& word);
// The format code of a word (any case), 0 when it names none ("jepg" is the
// plain JPEG code, as written).
int FormatWordCode(const std::string& word);

// The code of an "error" word: function text holding "error" (any case)
// whose last eight characters (all of them when shorter) are hexadecimal;
// nullopt otherwise.
std::optional<uint32_t> ErrorWordCode(const std::string& functions);
// The dialog of an error code without a module byte (65281-65292), 0 when
// none; its title string.
int ErrorDialogId(uint32_t code);
int ErrorDialogTitle(uint32_t code);

// Whether a device name may be handed to the settings model for deleting its
// settings (no "/" and no "..").
bool IsSafeDeviceName(const std::string& name);

}  // namespace core
