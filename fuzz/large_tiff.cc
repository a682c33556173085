// Fuzzes the large TIFF reader on any file: the directory reader, and the
// read-back from the geometry to the last line with a buffer size taken from
// the input's hash.
#include "quenby/large_tiff.h"

#include <stdint.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cmfile_class.h"
#include "foundation/wstring.h"
#include "sm_image_info.h"

namespace fs = std::filesystem;

namespace {

// The folder is made once per process, and in.tif is rewritten by every run.
const fs::path& inputPath() {
    static const fs::path path = [] {
        std::string tmpl = (fs::temp_directory_path() / "fuzz_large_tiff-XXXXXX").string();
        if (mkdtemp(tmpl.data()) == nullptr) abort();
        return fs::path(tmpl) / "in.tif";
    }();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fs::path& in = inputPath();
    {
        std::ofstream out(in, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    const foundation::WString path = foundation::WString::fromUtf8Lossless(in.string());
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 16777619u;

    quenby::TIFF tiff{};
    if (NEW_CMFILE_CLASS(&tiff.file) != 0) abort();
    if (quenby::TiffOpenRead(&path, &tiff) == 0) {
        // dataOffset may equal size, which leaves no bytes after it; the read below is still
        // tried, with room for only 16 bytes.
        if (tiff.width == 0 || tiff.height == 0 || tiff.dataOffset > size) abort();
        uint8_t first[16];
        quenby::LoadTIFFImageMultiLine(&tiff, 1, sizeof first, first, tiff.dataOffset);
        quenby::TiffClose(&tiff);
    }
    // The file object is deleted whether or not the open succeeded, while TiffClose runs only
    // after a successful one.
    DELETE_CMFILE_CLASS(&tiff.file);

    ISM_IMAGE_INFO* image = nullptr;
    const foundation::WString none;
    const SM_ImageProperty_Struct property{};
    if (NEW_SM_IMAGE_INFO_PARAM(&image, &property, &path, &none) != 0) abort();
    quenby::LargeTiffXform x;
    uint8_t done = 0;
    if (x.GetRawDataImageInfo(image, 0, &done) == 0) {
        // The size runs from 1 to 70000, so the buffer is never empty. A hash of 2166136261, for
        // example, leaves the remainder 56261 and gives 56262 bytes.
        std::vector<uint8_t> buffer(1 + h % 70000);
        uint64_t total = 0;
        // There is no cap on the number of calls: the loop ends when a read fails or sets last.
        for (;;) {
            uint32_t delivered = 0;
            signed char last = 0;
            if (x.GetRawData(buffer.data(), static_cast<uint32_t>(buffer.size()), &delivered, &last) != 0) break;
            total += delivered;
            // This check comes before the test of last, so the final piece is counted too. All
            // pieces together may not exceed the input's size.
            if (delivered > buffer.size() || total > size) abort();
            if (last != 0) break;
        }
    }
    DELETE_SM_IMAGE_INFO(&image);
    return 0;
}
