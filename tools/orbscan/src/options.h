// The command line of orbscan.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orbscan {

struct Options {
    std::filesystem::path dest;         // empty: the pictures folder
    std::uint32_t format = 4321;        // JPEG with Exif
    std::uint16_t resolutionId = 4284;  // 300 dpi
    std::uint16_t colour = 4220;        // colour
    std::uint32_t scanType = 4167;      // one-sided feeder; 4170 (automatic) with --format auto
    std::uint16_t paper = 4258;         // A4
    std::string device;                 // empty: the first scanner listed
    bool list = false;
    std::optional<int> pages;  // sheets in the simulated feeder
    bool help = false;
    // The application's road through the settings model: the function page,
    // the settings changed first (control, value), a scanner-button event.
    std::optional<std::uint32_t> function;
    std::vector<std::pair<std::int32_t, std::int32_t>> settings;
    std::optional<std::vector<std::uint8_t>> event;
    // Which of the scan settings the command line gave.
    bool formatGiven = false, resolutionGiven = false, colourGiven = false, paperGiven = false;
    bool modelRoad() const { return function.has_value() || event.has_value(); }
};

// The function pages --function takes without an event.
bool IsOneClickFunction(std::uint32_t page);
// The pages a scanner-button event chooses.
bool IsPushFunction(std::uint32_t page);

// Reads the arguments (without the program name): "--name value" or
// "--name=value". nullopt with the reason in *why for anything it cannot use.
std::optional<Options> ParseOptions(const std::vector<std::string>& args, std::string* why);

// The text of --help.
const char* Usage();

}  // namespace orbscan
