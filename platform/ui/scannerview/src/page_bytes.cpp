/*
 * Turns pixel rows in memory into TIFF bytes by way of a file on disk. encodeTiff makes a work
 * folder, has the encoder write page.tiff there and passes the path to takeFile, which reads the
 * file whole and deletes it. The folder is then removed whether or not the encoding worked. Both
 * functions write the reason for a failure through why, so it must not be null.
 */
#include "page_bytes.h"

#include <fstream>
#include <iterator>
#include <system_error>

#include "foundation/paths.h"
#include "imaging/encoder.h"

namespace scannerview {

namespace fs = std::filesystem;

std::optional<std::vector<std::uint8_t>> encodeTiff(const PageRows& rows, std::string* why) {
    foundation::Error error;
    const fs::path folder = foundation::Paths::makeWorkFolder("panel", &error);
    if (folder.empty()) {
        *why = "no temporary folder: " + error.message;
        return std::nullopt;
    }
    const fs::path file = folder / "page.tiff";
    imaging::EncodeOptions options;
    options.format = imaging::Format::Tiff;
    options.width = rows.width;
    options.height = rows.height;
    options.input = rows.channels == 3 ? imaging::kRgb24 : imaging::kGrey8;
    // A dpi of 0 (unknown) or one outside 1 to 65535 leaves the resolution at its default.
    if (rows.dpi >= 1 && rows.dpi <= 65535) options.resolution = imaging::Resolution{true, rows.dpi, rows.dpi};
    imaging::Encoder encoder;
    std::optional<std::vector<std::uint8_t>> bytes;
    if (encoder.Open(file, options) && encoder.WriteRows(rows.pixels, rows.height) && encoder.Finish()) {
        bytes = takeFile(file, why);
    } else {
        *why = "the page could not be encoded: " + encoder.message();
    }
    std::error_code ec;
    fs::remove_all(folder, ec);
    return bytes;
}

std::optional<std::vector<std::uint8_t>> takeFile(const fs::path& path, std::string* why) {
    std::optional<std::vector<std::uint8_t>> bytes;
    {
        // The inner block closes the stream before the remove below, since Windows can refuse to
        // delete an open file.
        std::ifstream in(path, std::ios::binary);
        if (in) {
            bytes.emplace(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            if (in.bad()) bytes.reset();
        }
    }
    if (!bytes) *why = "the page file could not be read: " + path.string();
    std::error_code ec;
    fs::remove(path, ec);
    return bytes;
}

}  // namespace scannerview
