// Fuzzes the save module's JPEG tools on any file: the marker scan, the
// application-segment cut, the table merge, the Exif thumbnail and the Exif
// rewrite, with optional Exif tags chosen from the input's hash. Outputs go to a
// private folder and are removed after each run.
#include "quenby/jpeg_exif.h"

#include <stdint.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cmfile_class.h"
#include "foundation/wstring.h"

namespace fs = std::filesystem;

namespace {

// The lambda runs once, on the first call, so one folder serves the whole process and thumb.bin,
// 300 bytes long, stays in place from run to run. mkdtemp overwrites the X's in place, which is
// why the template is a mutable string.
const fs::path& workFolder() {
    static const fs::path folder = [] {
        std::string tmpl = (fs::temp_directory_path() / "fuzz_jpeg_exif-XXXXXX").string();
        if (mkdtemp(tmpl.data()) == nullptr) abort();
        const fs::path f(tmpl);
        std::ofstream(f / "thumb.bin", std::ios::binary) << std::string(300, '\x5A');
        return f;
    }();
    return folder;
}

foundation::WString w(const fs::path& p) { return foundation::WString::fromUtf8Lossless(p.string()); }

// N is deduced from the array, so a text longer than the field is cut to N - 1 characters and the
// result still ends in NUL.
template <size_t N>
void put(char (&field)[N], const char* text) {
    std::snprintf(field, N, "%s", text);
}

// A record like the one the conversion fills, with optional tags switched on
// by the bits of h.
quenby::ExifData record(uint32_t h) {
    quenby::ExifData e{};
    put(e.make, (h & 1) ? "Ven" : "Vessa");
    put(e.model, "Test-01");
    put(e.software, "Orbelle");
    put(e.xResolution, "300/1");
    put(e.yResolution, (h & 2) ? "-7/0" : "200/1");
    put(e.resolutionUnit, "2");
    put(e.dateTime, "2024/05/06 07:08:09");
    put(e.dateTimeDigitized, "2024/05/06 07:08:09");
    put(e.yCbCrPositioning, "1");
    put(e.exifVersion, "0221");
    put(e.flashpixVersion, "0100");
    put(e.colorSpace, "-1");
    put(e.pixelXDimension, "640");
    put(e.pixelYDimension, "480");
    put(e.thumbCompression, "6");
    e.hasImageDescription = (h >> 2) & 1;
    put(e.imageDescription, "a page");
    e.hasArtist = (h >> 3) & 1;
    put(e.artist, "an artist whose name is longer than twenty");
    e.hasChromaticities = (h >> 4) & 1;
    put(e.gamma, "22/10");
    e.hasExposureTime = (h >> 5) & 1;
    put(e.exposureTime, "1/60");
    e.hasFNumber = (h >> 6) & 1;
    e.hasISOSpeed = (h >> 7) & 1;
    put(e.isoSpeed, "100");
    e.hasDateTimeOriginal = (h >> 8) & 1;
    e.hasShutterSpeed = (h >> 9) & 1;
    put(e.shutterSpeed, "-5/1");
    e.hasAperture = (h >> 10) & 1;
    e.hasFlash = (h >> 11) & 1;
    e.hasUserComment = (h >> 12) & 1;
    for (char& c : e.userComment) c = 'u';  // no NUL: read up to the field's end
    e.customRendered = (h >> 13) & 1;
    e.hasSceneCaptureType = (h >> 14) & 1;
    // The 300 matches the size of thumb.bin; with bit 15 clear the record says 0 while the file
    // handed over still holds 300 bytes.
    put(e.thumbLength, (h >> 15) & 1 ? "300" : "0");
    return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fs::path& dir = workFolder();
    const fs::path in = dir / "in.jpg";
    {
        // The inner block closes the stream, so the bytes have left its buffer before the file is
        // opened for reading below.
        std::ofstream out(in, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    // The same input gives the same h, so a failing run can be repeated. Empty input leaves
    // 0x811C9DC5: bit 0 is set and picks "Ven", bit 1 is clear and picks "200/1", and bit 16 is
    // clear, so the merge flag is false.
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 16777619u;

    ICMFILE_CLASS* file = nullptr;
    if (NEW_CMFILE_CLASS(&file) != 0) abort();
    const foundation::WString inPath = w(in);
    if (file->ComFOpen(&inPath, ICMFILE_CLASS::kModeRead) != 0) abort();

    quenby::JPEGInfomation info{};
    if (quenby::getJPEGInfo(file, &info) == 0) {
        if (info.fileSize != size || info.exifEnd > size || info.restSize > size) abort();
    }
    uint64_t sos = 0;
    // An answer of 0 may come with sos at 0, but any other position must lie inside the file.
    if (quenby::getSOSPos(file, &sos) == 0 && sos >= size && sos != 0) abort();
    uint64_t insert = 0;
    if (quenby::getAPP1AfterPos(file, &insert) == 0 && insert > size) abort();
    uint64_t cutSize = 0, cutSos = 0;
    std::vector<uint8_t> header;
    if (quenby::CutAPPnMerker(file, &cutSize, &cutSos, &header) == 0) {
        if (cutSize > size || cutSos != header.size()) abort();
    }
    const fs::path merged = dir / "merged.jpg";
    // This runs even when getSOSPos failed, with whatever sos then holds. Bit 16 is the lowest one
    // record() leaves unused.
    quenby::MergeSegment(file, size, sos, w(merged), (h & 0x10000) != 0);
    DELETE_CMFILE_CLASS(&file);

    quenby::CreateExifThumbnail(inPath, w(dir / "thumbnail.jpg"));
    const quenby::ExifData exif = record(h);
    const foundation::WString written = w(dir / "written.jpg");
    quenby::writeExifToJPEGHeader(inPath, w(dir / "thumb.bin"), &exif, &written);

    // The error_code overload keeps remove from throwing, and a name that was never created is no
    // error. in.jpg stays and is truncated by the next run.
    std::error_code ec;
    for (const char* name : {"merged.jpg", "thumbnail.jpg", "written.jpg"}) fs::remove(dir / name, ec);
    return 0;
}
