// The bytes of a scanned page as the view hands them over: a TIFF written by
// the imaging layer's encoder in the private temporary folder and read back
// into memory; the file does not stay.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace scannerview {

// Packed 8-bit rows of grey (1 channel) or R, G, B (3).
struct PageRows {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t channels = 1;
    double dpi = 0;  // 0: unknown
    const std::uint8_t* pixels = nullptr;
};

// TIFF bytes of the rows, or nullopt with the reason in *why.
std::optional<std::vector<std::uint8_t>> encodeTiff(const PageRows& rows, std::string* why);

// The file's bytes; the file is removed whether it could be read or not.
std::optional<std::vector<std::uint8_t>> takeFile(const std::filesystem::path& path, std::string* why);

}  // namespace scannerview
