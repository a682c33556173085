// Checks of written image files made without our own readers: the JPEG
// quality read from the file's quantisation table, and the pixels of a turn
// computed pixel by pixel.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "imagefixtures/fixtures.h"

namespace quenbytest {

// The libjpeg quality (1 to 100) whose standard luminance table is the JPEG's
// first quantisation table; 0 when none is, or the file has none.
int JpegQuality(const std::filesystem::path& jpeg);

// p turned clockwise by quarterTurns x 90 degrees, pixel by pixel.
imagefixtures::Pixels TurnedByHand(const imagefixtures::Pixels& p, int quarterTurns);

}  // namespace quenbytest
