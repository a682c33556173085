// The command line of orbscan.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace orbscan {

struct Options {
    std::filesystem::path dest;         // empty: the pictures folder + /Orbellina
    std::uint32_t format = 4321;        // JPEG with Exif
    std::uint16_t resolutionId = 4284;  // 300 dpi
    std::uint16_t colour = 4220;        // colour
    std::uint32_t scanType = 4167;      // one-sided feeder; 4170 (automatic) with --format auto
    std::uint16_t paper = 4258;         // A4
    std::string device;                 // empty: the first scanner listed
    bool list = false;
    std::optional<int> pages;  // sheets in the simulated feeder
    bool help = false;
};

// Reads the arguments (without the program name): "--name value" or
// "--name=value". nullopt with the reason in *why for anything it cannot use.
std::optional<Options> ParseOptions(const std::vector<std::string>& args, std::string* why);

// The text of --help.
const char* Usage();

}  // namespace orbscan
