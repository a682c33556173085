// What the device layer needs of page files beyond names: their pixel size,
// a right-angle turn that replaces a page safely, and the byte budget.
#pragma once

#include <cstdint>
#include <filesystem>

#include "foundation/error.h"

namespace lorrow {

// The pixel size of image 0 of a JPEG, TIFF or PNG file; false when it cannot
// be read as an image.
bool readImageSize(const std::filesystem::path& file, std::uint32_t* width, std::uint32_t* height);

// The horizontal resolution of image 0 in dpi; false when there is none.
bool readImageResolution(const std::filesystem::path& file, double* dpi);

// The largest page the device layer holds in memory, in bytes.
std::uint64_t pageByteBudget();
void setPageByteBudget(std::uint64_t bytes);  // tests

// Turns the page by a right angle (90, 180 or 270 degrees clockwise; others
// leave it) into a temporary file beside it, then renames that over it. The
// page keeps its layout, resolution and colour profile. 0, 0xFF200 (cannot
// be opened or turned; the page stays as it was) or 0xF9801 (over the budget).
std::uint32_t turnPage(const std::filesystem::path& file, int degrees);

}  // namespace lorrow
