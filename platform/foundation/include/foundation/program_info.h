// --help, -h and --version: every program of the set answers them before it
// reads its own options, opens a display or starts anything.
#pragma once

#include <optional>
#include <string_view>

#include "foundation/export.h"

namespace foundation {

// The release of the programs and libraries, "major.minor.patch".
FOUNDATION_EXPORT const char* releaseVersion();

enum class InfoRequest { None, Help, Version };

// The first argument after the program's name that is exactly "--help", "-h"
// or "--version"; the search ends at "--". Only whole words count, so
// options with values ("-h=…", "--dest=--help") are left to the program.
FOUNDATION_EXPORT InfoRequest infoRequest(int argc, const char* const* argv);

// Answers the request: `usage` on standard output for help, "<program>
// (Orbellina) <version>" for the version. Returns the exit code (0, or 1 when
// standard output cannot be written), nullopt when there was no request.
FOUNDATION_EXPORT std::optional<int> answerInfoRequest(int argc, const char* const* argv, std::string_view program,
                                                       std::string_view usage);

}  // namespace foundation
