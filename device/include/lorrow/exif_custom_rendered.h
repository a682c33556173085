// The Exif CustomRendered value (tag 0xA401) of a JPEG file: read from its
// APP1 Exif segment with every offset, count and length checked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "lorrow/export.h"

// Nullopt when the bytes are no JPEG or carry no CustomRendered.
LORROW_EXPORT std::optional<int> readCustomRendered(const std::uint8_t* data, std::size_t size);
// Reads at most the first 1 MiB of the file (the Exif segment comes first).
LORROW_EXPORT std::optional<int> readCustomRenderedFile(const std::filesystem::path& file);
