// Helpers shared by the conversions of ImageToImageXform. Those that check
// raise the module's codes (SVM_CHECK).
#pragma once

#include <cstdint>
#include <filesystem>

#include "foundation/wstring.h"
#include "imaging/imaging.h"
#include "sm_image_info.h"

namespace quenby {

std::filesystem::path PathOf(const foundation::WString& path);
// A path the conversion reads or writes: none 0xACA02, empty 0xACA03.
const foundation::WString& CheckedPath(const foundation::WString* path);
// A missing input: 0xAF200.
void CheckInputExists(const std::filesystem::path& path);
// An output whose folder does not exist: 0xAF400.
void CheckOutputFolder(const std::filesystem::path& output);
// The file's resolution, 300 dpi when it records none.
imaging::Resolution EffectiveResolution(const imaging::Resolution& resolution);
int WholeDpiRounded(double dpi);
// Stores a decoded file's size, resolution (300 dpi when it has none) and row
// layout in the record's property.
void StoreGeometry(const imaging::ImageProperties& p, ISM_IMAGE_INFO* image);
// 4320, 4321, 4322, 4323 and 4330: the outputs written as image files here.
bool IsImageFileOutput(std::uint32_t output);
// Large TIFF is read like TIFF.
bool ReadsLikeTiff(std::uint32_t input);

}  // namespace quenby
