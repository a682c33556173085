// The cost of a save-module conversion beside what libjpeg-turbo, libtiff and
// libpng alone need, and the memory of a 1200 dpi page.
//
// The page: a deterministic A4 colour page made row by row from a fixed seed
// (paper white with slight noise, lines of dark text-like strokes, a block of
// colour gradients with +-30 noise over about a third of the page); the
// generator never holds a whole page. Its "scanned" files, a q85 4:2:0 JPEG
// with JFIF density and an uncompressed RGB TIFF with its resolution, are
// written outside the timing into --work-dir (default $TMPDIR).
//
// Save-module cases: a whole SM_* job of one page (initialise, temporary
// folder, conversion record, start, create, release, end, polling until done,
// terminate), in real time: the work runs on the worker thread. The reference
// is libjpeg-turbo's own encode of the same pixels at the same quality and
// chroma subsampling into the same folder, fed from the same scanned file
// through the same decoder (libjpeg-turbo for the JPEG, libtiff scanlines for
// the TIFF): the least any program must do.
//
// Targets, judged at exit from the medians of the repetitions:
//  - speed: JPEG with Exif from both inputs at 300 and 600 dpi, both
//    compressions, takes at most 1.3 x the reference;
//  - memory: at 1200 dpi the peak resident size during a case stays at most
//    2 x one raw page (the high-water mark is reset through /proc/self/clear_refs
//    before the case). Each 1200 dpi case runs once.
// The program exits non-zero on a missed target. With too little free disk the
// 1200 dpi cases are reported as not run.
//
//   bench_save_convert [--work-dir=DIR] [--repetitions=N] [--skip-1200] [benchmark flags]
#include <benchmark/benchmark.h>
#include <jpeglib.h>
#include <png.h>
#include <sys/statvfs.h>
#include <tiffio.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "dispatch/clock.h"
#include "image_to_image_xform.h"
#include "imaging/decoder.h"
#include "orb_ids.h"
#include "quenby/large_tiff.h"
#include "quenby/save_module.h"
#include "sm_image_info.h"
#include "sm_option_info.h"
#include "sm_xform_info.h"

namespace fs = std::filesystem;

namespace {

// Both targets are upper bounds, and a value equal to the bound still passes because Summary
// compares with <=. Medians of 250 ms for the module and 200 ms for the reference give 1.25, which
// is met; 280 ms against 200 ms gives 1.40, which is missed.
constexpr double kSpeedTarget = 1.3;
constexpr double kMemoryTarget = 2.0;
// 3 GiB, or 3221225472 bytes. The value is widened to 64 bits before the shift because the result
// does not fit a 32-bit int.
constexpr std::uint64_t kDiskNeeded = std::uint64_t{3} << 30;
constexpr std::uint32_t kSeed = 20240601;

// ---- The page ------------------------------------------------------------------------

std::uint32_t Hash(std::uint32_t x, std::uint32_t y, std::uint32_t salt) {
    // The result depends on nothing but the arguments and the fixed seed, so a pixel gets the same
    // value in whatever order rows are made. Unsigned overflow in the products wraps by
    // definition. Different salts keep the noise (1) apart from the character shapes (2).
    std::uint32_t h = x * 0x9E3779B1u ^ (y + 0x7F4A7C15u) * 0x85EBCA77u ^ (salt + kSeed) * 0xC2B2AE3Du;
    h ^= h >> 15;
    h *= 0x2C1B3C6Du;
    h ^= h >> 12;
    return h;
}

// An A4 page at a resolution, any row on demand.
class Page {
  public:
    // Millimetres are turned into inches and then into rounded pixels: 300 dpi gives 2480 x 3508,
    // and 1200 dpi gives 9921 x 14031. Three bytes a pixel make the 1200 dpi page 417604653 bytes
    // raw, the unit the memory target is counted in.
    explicit Page(std::uint32_t dpi)
        : dpi_(dpi),
          width_(static_cast<std::uint32_t>(std::lround(210.0 / 25.4 * dpi))),
          height_(static_cast<std::uint32_t>(std::lround(297.0 / 25.4 * dpi))) {}
    std::uint32_t dpi() const { return dpi_; }
    std::uint32_t width() const { return width_; }
    std::uint32_t height() const { return height_; }
    std::uint64_t rowBytes() const { return std::uint64_t{width_} * 3; }
    std::uint64_t rawBytes() const { return rowBytes() * height_; }

    // Writes rowBytes() bytes to rgb, which the caller owns. No state is kept between calls, so
    // rows may be asked for in any order and more than once, and a caller holds only as many as it
    // wants.
    void Row(std::uint32_t y, std::uint8_t* rgb) const {
        // Text from one inch down to half the page; the gradient block below.
        const std::uint32_t margin = dpi_;
        // The measures are whole-number divisions. At 300 dpi the pitch is 50 rows, a glyph 30
        // rows, a cell 18 columns and a stroke 3. The resolution has to be at least 16, or cell
        // becomes 0 and the division by it below fails.
        const std::uint32_t pitch = dpi_ / 6;   // 12 pt lines
        const std::uint32_t glyph = dpi_ / 10;  // tall strokes of a line
        const std::uint32_t cell = dpi_ / 16;   // one character
        const std::uint32_t stroke = std::max(1u, dpi_ / 100);
        // Per cent of the page, so the block scales with the resolution. At 300 dpi it covers
        // columns 198 to 2280 and rows 1929 to 3226, about 31% of the pixels. It begins at 55% of
        // the height and text ends at 50%, so the two never meet.
        const std::uint32_t gx0 = width_ * 8 / 100, gx1 = width_ * 92 / 100;
        const std::uint32_t gy0 = height_ * 55 / 100, gy1 = height_ * 92 / 100;
        const bool textRow = y >= margin && y < height_ / 2 && (y - margin) % pitch < glyph;
        const std::uint32_t line = textRow ? (y - margin) / pitch : 0;
        const std::uint32_t inGlyph = textRow ? (y - margin) % pitch : 0;
        for (std::uint32_t x = 0; x < width_; ++x) {
            std::uint8_t* p = rgb + 3 * std::uint64_t{x};
            const std::uint32_t noise = Hash(x, y, 1);
            if (y >= gy0 && y < gy1 && x >= gx0 && x < gx1) {
                // Red grows from left to right and green from top to bottom, each from 0 to 254,
                // as the last column or row stays one step short of the full range. Blue falls as
                // their mean rises, so the three channels differ over most of the block.
                const int r = static_cast<int>(255 * (x - gx0) / (gx1 - gx0));
                const int g = static_cast<int>(255 * (y - gy0) / (gy1 - gy0));
                const int b = 255 - (r + g) / 2;
                const int v[3] = {r, g, b};
                for (int c = 0; c < 3; ++c) {
                    // Each channel takes its noise from a different shift of the one hash, by 0, 8
                    // and 16 bits. The remainder runs from 0 to 60, so n runs from -30 to 30.
                    const int n = static_cast<int>((noise >> (8 * c)) % 61) - 30;
                    // Without the clamp a value such as 254 + 30 = 284 would wrap to 28 in eight
                    // bits and leave dark specks in the bright parts.
                    p[c] = static_cast<std::uint8_t>(std::clamp(v[c] + n, 0, 255));
                }
                continue;
            }
            // Paper lies between 242 and 248, since the noise term runs from 0 to 6 before 3 is
            // taken off. It never reaches the byte's limits, so no clamp is needed here.
            int value = 245 + static_cast<int>(noise % 7) - 3;  // paper
            if (textRow && x >= margin && x < width_ - margin) {
                const std::uint32_t column = (x - margin) / cell, inCell = (x - margin) % cell;
                // The shape is hashed from the character's column and line, not from the pixel, so
                // every pixel of one character sees the same bits and the strokes join up over the
                // rows. Roughly one character in seven becomes a space.
                const std::uint32_t shape = Hash(column, line, 2);
                const bool space = shape % 7 == 0;
                // The left stroke is there for every character that is not a space; bit 8 adds a
                // second one at mid cell. At 300 dpi these are cell columns 0 to 2 and 9 to 11.
                const bool vertical =
                    inCell < stroke || ((shape & 8) != 0 && inCell >= cell / 2 && inCell < cell / 2 + stroke);
                // Bit 16 gives a top stroke and bit 32 a middle one, while the bottom stroke is
                // drawn for every character that is not a space. At 300 dpi they fill glyph rows 0
                // to 2, 15 to 17 and 27 to 29.
                const bool horizontal = ((shape & 16) != 0 && inGlyph < stroke) ||
                                        ((shape & 32) != 0 && inGlyph >= glyph / 2 && inGlyph < glyph / 2 + stroke) ||
                                        inGlyph + stroke >= glyph;
                // Ink stops at three quarters of the cell, which leaves a gap before the next
                // character: at 300 dpi columns 0 to 12 may be dark and 13 to 17 stay paper. Ink
                // values lie between 25 and 44.
                if (!space && inCell < cell * 3 / 4 && (vertical || horizontal)) {
                    value = 25 + static_cast<int>(noise % 20);
                }
            }
            p[0] = p[1] = p[2] = static_cast<std::uint8_t>(value);
        }
    }

  private:
    std::uint32_t dpi_, width_, height_;
};

// ---- Files -----------------------------------------------------------------------------

std::string g_workDir;

// Reads g_workDir at the time of the call. main sets it before it registers or runs a case, so a
// path must not be built any earlier.
fs::path Work(const std::string& name) { return fs::path(g_workDir) / name; }

// The scanned JPEG: q85, 4:2:0, JFIF density.
void WriteScannedJpeg(const Page& page, const fs::path& path) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    jpeg_compress_struct c{};
    jpeg_error_mgr e{};
    c.err = jpeg_std_error(&e);
    jpeg_create_compress(&c);
    jpeg_stdio_dest(&c, f);
    c.image_width = page.width();
    c.image_height = page.height();
    c.input_components = 3;
    c.in_color_space = JCS_RGB;
    // The defaults depend on in_color_space, so that field is set first. They also overwrite the
    // quality tables, the sampling factors and the density, so all of those have to follow this
    // call.
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 85, TRUE);
    // Only the luma component gets a factor of 2; the chroma components keep the 1 x 1 of the
    // defaults. That ratio is what makes the file 4:2:0.
    c.comp_info[0].h_samp_factor = c.comp_info[0].v_samp_factor = 2;
    c.write_JFIF_header = TRUE;
    // Unit 1 means dots per inch, so the two density fields below can hold the page's resolution
    // directly.
    c.density_unit = 1;
    c.X_density = c.Y_density = static_cast<UINT16>(page.dpi());
    jpeg_start_compress(&c, TRUE);
    std::vector<std::uint8_t> row(page.rowBytes());
    for (std::uint32_t y = 0; y < page.height(); ++y) {
        page.Row(y, row.data());
        JSAMPROW r = row.data();
        jpeg_write_scanlines(&c, &r, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    std::fclose(f);
}

// An uncompressed RGB TIFF with its resolution, opened for scanlines.
TIFF* OpenRgbTiff(const fs::path& path, std::uint32_t width, std::uint32_t height, std::uint32_t dpi) {
    // The limit is 4194304000 bytes of pixels, a little under the 4 GiB that the 32-bit offsets of
    // a classic TIFF can reach, which leaves room for the tags and strip tables. A 1200 dpi page
    // has about 418 million bytes and stays classic; "w8" asks for BigTIFF.
    const bool big = std::uint64_t{width} * height * 3 > (std::uint64_t{4000} << 20);
    TIFF* t = TIFFOpen(path.c_str(), big ? "w8" : "w");
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    // Aims at strips of at most 64 KiB. A width of 2480 gives 65536 / 2480 / 3 = 8 rows, or 59520
    // bytes. Pages wider than 21845 pixels would come out as 0 rows, so the maximum keeps at least
    // one.
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, std::max<std::uint32_t>(1, 65536 / width / 3));
    // The field is read from variable arguments as a floating-point number, so the integer must be
    // converted here; passed as it is, it would be misread.
    TIFFSetField(t, TIFFTAG_XRESOLUTION, static_cast<float>(dpi));
    TIFFSetField(t, TIFFTAG_YRESOLUTION, static_cast<float>(dpi));
    TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    // The caller owns the handle and has to close it with TIFFClose, which also writes the
    // directory holding these tags.
    return t;
}

// The scanned TIFF: uncompressed RGB with its resolution.
void WriteScannedTiff(const Page& page, const fs::path& path) {
    TIFF* t = OpenRgbTiff(path, page.width(), page.height(), page.dpi());
    std::vector<std::uint8_t> row(page.rowBytes());
    for (std::uint32_t y = 0; y < page.height(); ++y) {
        page.Row(y, row.data());
        TIFFWriteScanline(t, row.data(), y, 0);
    }
    TIFFClose(t);
}

// A large TIFF of the page, written by the save module's own large-TIFF writer.
void WriteLargeTiff(const Page& page, const fs::path& path) {
    ISM_XFORM_INFO* x = nullptr;
    NEW_SM_XFORM_INFO(&x);
    x->SetXformType(quenby::kFormatRawLines, quenby::kFormatLargeTiff);
    // The size, 8 bits, 3 channels and the resolution are given here because raw lines carry no
    // header. The input path stays empty for the same reason: the rows come from memory.
    SM_ImageProperty_Struct property{page.width(), page.height(), 8, 3, double(page.dpi()), double(page.dpi())};
    const foundation::WString none, out = foundation::WString::fromUtf8Lossless(path.string());
    ISM_IMAGE_INFO* image = nullptr;
    NEW_SM_IMAGE_INFO_PARAM(&image, &property, &none, &out);
    quenby::LargeTiffXform writer;
    writer.PrepareRawDataXform(x, image);
    // One buffer of 64 rows serves the whole page, about 1.9 MB at 1200 dpi, so even the largest
    // input is made without holding the page.
    std::vector<std::uint8_t> block(page.rowBytes() * 64);
    for (std::uint32_t y = 0; y < page.height(); y += 64) {
        // The last block may be short. At 1200 dpi 14031 rows make 219 full blocks and one of 15,
        // and the byte count passed below shrinks with it.
        const std::uint32_t n = std::min(64u, page.height() - y);
        for (std::uint32_t k = 0; k < n; ++k) page.Row(y + k, block.data() + page.rowBytes() * k);
        writer.ExecXferRawData(y, n, page.rowBytes(), page.rowBytes() * n, block.data());
    }
    writer.FinishRawDataXform();
    DELETE_SM_IMAGE_INFO(&image);
    DELETE_SM_XFORM_INFO(&x);
}

// An empty path means that file has not been made yet; InputsAt relies on this.
struct Inputs {
    fs::path jpeg, tiff, large;
};

// The page's scanned files at a resolution, made once.
const Inputs& InputsAt(std::uint32_t dpi, bool large = false) {
    // The map lives as long as the program, and the references returned stay valid when other
    // resolutions are added, as std::map does not move its elements. The first case to need a
    // resolution makes the files, before its own clock starts.
    static std::map<std::uint32_t, Inputs> made;
    Inputs& in = made[dpi];
    const Page page(dpi);
    if (in.jpeg.empty()) {
        in.jpeg = Work("scan" + std::to_string(dpi) + ".jpg");
        in.tiff = Work("scan" + std::to_string(dpi) + ".tif");
        WriteScannedJpeg(page, in.jpeg);
        WriteScannedTiff(page, in.tiff);
    }
    // The large TIFF is made only on request and separately from the scans, so a later call can
    // add it to an entry that already exists.
    if (large && in.large.empty()) {
        in.large = Work("large" + std::to_string(dpi) + ".tif");
        WriteLargeTiff(page, in.large);
    }
    return in;
}

// Some of these files may never have been made; fs::remove just returns false for a missing one.
// The map in InputsAt is not told, so this may run only after the last case.
void RemoveInputsAt(std::uint32_t dpi) {
    for (const char* name : {"scan%u.jpg", "scan%u.tif", "large%u.tif"}) {
        char file[64];
        std::snprintf(file, sizeof file, name, dpi);
        fs::remove(Work(file));
    }
}

// ---- Measures --------------------------------------------------------------------------

double Seconds(dispatch::SteadyTime from) { return std::chrono::duration<double>(dispatch::now() - from).count(); }

// A field of /proc/self/status in bytes.
std::uint64_t StatusBytes(const char* field) {
    std::ifstream f("/proc/self/status");
    std::string line;
    // The field is given with its colon, such as "VmRSS:", so that no longer name can match. The
    // number follows in units of 1024 bytes. A field that is not found gives 0, which Summary
    // counts as a missed target.
    const std::size_t n = std::strlen(field);
    while (std::getline(f, line)) {
        if (line.compare(0, n, field) == 0) return std::strtoull(line.c_str() + n + 1, nullptr, 10) * 1024;
    }
    return 0;
}

// Writing 5 sets the VmHWM mark back to the present resident size, not to zero, so memory already
// resident still counts towards the next peak. The temporary stream is flushed and closed at the
// end of the statement, so the reset is done on return.
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

std::uint64_t FreeDisk(const std::string& folder) {
    struct statvfs s {};
    // On failure 0 is returned, which makes main leave out the 1200 dpi cases. f_bavail counts the
    // blocks open to ordinary users, in units of f_frsize.
    if (::statvfs(folder.c_str(), &s) != 0) return 0;
    return std::uint64_t{s.f_bavail} * s.f_frsize;
}

// Per case, the time per iteration of each repetition.
std::map<std::string, std::vector<double>> g_times;
// Peak resident size divided by the raw page, by case name. Summary judges each entry against
// kMemoryTarget.
std::map<std::string, double> g_peakOverRaw;
// Problems are collected here instead of ending the run, so the other cases still report. One
// entry is enough for a non-zero exit code.
std::vector<std::string> g_failures;

// Takes a copy because it sorts. An even count gives the mean of the middle two, so 1, 2, 3, 4
// gives 2.5; an empty list gives 0.
double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Outside the timing: the output decodes to the page's size (sides exchanged
// by a quarter turn), and the temporary folder is empty.
void CheckOutput(const std::string& name, const fs::path& out, const Page& page, bool turned, bool full) {
    imaging::ImageProperties p;
    bool ok = false;
    // The full check decodes each row, so an output cut short after a good header is caught too.
    // The other branch reads only the properties, which is enough for the size and keeps the check
    // cheap.
    if (full) {
        imaging::Decoder decoder;
        ok = decoder.Open(out);
        if (ok) {
            p = decoder.properties();
            std::vector<std::uint8_t> row(decoder.rowBytes());
            for (std::uint32_t y = 0; ok && y < p.height; ++y) ok = decoder.ReadRows(row.data(), 1);
        }
    } else {
        ok = imaging::ReadProperties(out, &p) == imaging::Error::None;
    }
    // With a quarter turn a 1200 dpi page of 9921 x 14031 has to come out as 14031 x 9921.
    const std::uint32_t w = turned ? page.height() : page.width(), h = turned ? page.width() : page.height();
    if (!ok || p.width != w || p.height != h) g_failures.push_back(name + ": the output is not the page");
    const fs::path temp = Work("temp");
    if (!fs::is_empty(temp)) g_failures.push_back(name + ": the temporary folder is not empty");
}

// ---- Save-module jobs -------------------------------------------------------------------

struct Job {
    // Input and output are format codes as FormatName lists them, with 4330 as the input code for
    // the large TIFF. Left at their defaults, the compression maps to quality 67 in QualityOf and
    // the rotation leaves the sides as they are; 4751 is the value used for the quarter turn.
    std::uint32_t input;
    std::uint32_t output;
    std::int16_t compression = 4461;
    std::int16_t rotation = 4750;
};

// One whole SM_* job of one page; false when the module failed.
bool RunJob(const Job& job, const fs::path& in, const fs::path& out) {
    // Everything from here to SM_TerminateSaveModule is inside the caller's clock, so starting and
    // stopping the module count as part of the job. The calls follow the module's own order:
    // folder, conversion record, start, image, release with options, end.
    SM_InitializeSaveModule();
    ICMSTR_CLASS* folder = nullptr;
    NEW_CMSTR_CLASS_STR_LEN(&folder, Work("temp").c_str(), 1024);
    SM_SetTempFolderPath(folder);
    DELETE_CMSTR_CLASS(&folder);
    ISM_XFORM_INFO* x = nullptr;
    NEW_SM_XFORM_INFO(&x);
    x->SetXformType(job.input, job.output);
    x->SetImageCompression(job.compression);
    x->SetResizeImage(4553);
    x->SetAdjustSkew(ids::value::kOff);
    x->SetAdjustDocumentDirection(ids::value::kOff);
    const foundation::WString device = foundation::WString::fromUtf8Lossless("Bench-01");
    const foundation::WString software = foundation::WString::fromUtf8Lossless("Orbelle");
    x->SetDeviceName(&device);
    x->SetSoftwareName(&software);
    SM_SetXformInformation(x);
    DELETE_SM_XFORM_INFO(&x);
    SM_StartXform();
    // The size is left at zero because the input is a file with its own header; the cases that
    // stream raw lines fill this record in.
    SM_ImageProperty_Struct property{};
    const foundation::WString inPath = foundation::WString::fromUtf8Lossless(in.string());
    const foundation::WString outPath = foundation::WString::fromUtf8Lossless(out.string());
    ISM_IMAGE_INFO* image = nullptr;
    NEW_SM_IMAGE_INFO_PARAM(&image, &property, &inPath, &outPath);
    SM_CreateImageInstance(image);
    DELETE_SM_IMAGE_INFO(&image);
    ISM_OPTION_INFO* options = nullptr;
    NEW_SM_OPTION_INFO(&options);
    options->SetRotation(job.rotation);
    const foundation::WString make = foundation::WString::fromUtf8Lossless("Vessa");
    options->SetExifMake(&make);
    options->SetExifModel(&device);
    options->SetExifSoftware(&software);
    // The options go in with the release call, so rotation and the Exif texts have to be set
    // before it.
    SM_ReleaseImageInstance(options);
    DELETE_SM_OPTION_INFO(&options);
    SM_EndXform();
    // SM_EndXform does not mark the end of the work, so the loop below polls. It stops when done
    // is set or when the call returns something other than 1. The 1 ms sleep can add about that
    // much to a measured time.
    SM_ProgressInfo_struct info{};
    while (SM_GetProgressInfo(&info) == 1 && info.done == 0) dispatch::sleepFor(std::chrono::milliseconds(1));
    std::uint32_t error = 0;
    // The error is fetched before the module is terminated, and it alone decides the result; the
    // return values of the calls above are not part of it.
    SM_GetErrorMessage(&error);
    SM_TerminateSaveModule();
    return error == 0;
}

const char* FormatName(std::uint32_t output) {
    switch (output) {
        case 4321:
            return "exif_jpeg";
        case 4322:
            return "tiff";
        case 4323:
            return "png";
        case 4320:
            return "jpeg";
        default:
            return "large_tiff";
    }
}

// Any code other than 4323 and 4322 gets ".jpg". The extension matters, as ScanReader also picks
// its decoder by it.
const char* Extension(std::uint32_t output) { return output == 4323 ? ".png" : output == 4322 ? ".tif" : ".jpg"; }

// ---- References --------------------------------------------------------------------------

// The scanned file's rows through libjpeg-turbo or libtiff's scanlines.
class ScanReader {
  public:
    // The file name alone decides the library: exactly ".jpg" goes to libjpeg-turbo and anything
    // else to libtiff. The object must stay where it is built, since d_ keeps a pointer to e_.
    explicit ScanReader(const fs::path& path) : jpeg_(path.extension() == ".jpg") {
        if (jpeg_) {
            file_ = std::fopen(path.c_str(), "rb");
            d_.err = jpeg_std_error(&e_);
            jpeg_create_decompress(&d_);
            jpeg_stdio_src(&d_, file_);
            jpeg_read_header(&d_, TRUE);
            // The colour space and the DCT method go between reading the header, which resets them
            // to defaults, and starting the decoder, which fixes them.
            d_.out_color_space = JCS_RGB;
            d_.dct_method = JDCT_ISLOW;
            jpeg_start_decompress(&d_);
            width_ = d_.output_width;
            height_ = d_.output_height;
        } else {
            tiff_ = TIFFOpen(path.c_str(), "r");
            TIFFGetField(tiff_, TIFFTAG_IMAGEWIDTH, &width_);
            TIFFGetField(tiff_, TIFFTAG_IMAGELENGTH, &height_);
        }
    }
    ~ScanReader() {
        if (jpeg_) {
            // Aborting is allowed at any row, whereas finishing raises an error when rows are left
            // unread. So the reader can be destroyed part way through a page.
            jpeg_abort_decompress(&d_);
            jpeg_destroy_decompress(&d_);
            std::fclose(file_);
        } else {
            TIFFClose(tiff_);
        }
    }
    std::uint32_t width() const { return width_; }
    std::uint32_t height() const { return height_; }
    // The row buffer needs three bytes per pixel of width. The JPEG branch ignores y and gives the
    // next row, so callers must ask for 0, 1, 2 and so on without gaps.
    void Read(std::uint32_t y, std::uint8_t* row) {
        if (jpeg_) {
            JSAMPROW r = row;
            jpeg_read_scanlines(&d_, &r, 1);
        } else {
            TIFFReadScanline(tiff_, row, y, 0);
        }
    }

  private:
    bool jpeg_;
    std::FILE* file_ = nullptr;
    jpeg_decompress_struct d_{};
    jpeg_error_mgr e_{};
    TIFF* tiff_ = nullptr;
    std::uint32_t width_ = 0, height_ = 0;
};

// libjpeg-turbo's encode of rows at a quality: 4:2:0 below 90, 4:4:4 from 90,
// as the save module writes.
class JpegWriter {
  public:
    JpegWriter(const fs::path& path, std::uint32_t width, std::uint32_t height, int quality, std::uint32_t dpi) {
        file_ = std::fopen(path.c_str(), "wb");
        c_.err = jpeg_std_error(&e_);
        jpeg_create_compress(&c_);
        jpeg_stdio_dest(&c_, file_);
        c_.image_width = width;
        c_.image_height = height;
        c_.input_components = 3;
        c_.in_color_space = JCS_RGB;
        jpeg_set_defaults(&c_);
        jpeg_set_quality(&c_, quality, TRUE);
        // The two qualities in use fall on either side of the limit: 67 gets factor 2, and 99 gets
        // factor 1.
        const int factor = quality < 90 ? 2 : 1;
        c_.comp_info[0].h_samp_factor = c_.comp_info[0].v_samp_factor = factor;
        c_.dct_method = JDCT_ISLOW;
        c_.density_unit = 1;
        c_.X_density = c_.Y_density = static_cast<UINT16>(dpi);
        jpeg_start_compress(&c_, TRUE);
    }
    ~JpegWriter() {
        // Exactly the height given to the constructor must have been written by now: libjpeg
        // treats missing rows as an error, and its standard handler ends the program. The file is
        // complete only after this destructor, so a timed body must let the writer go out of
        // scope.
        jpeg_finish_compress(&c_);
        jpeg_destroy_compress(&c_);
        std::fclose(file_);
    }
    void Write(std::uint8_t* row) {
        JSAMPROW r = row;
        jpeg_write_scanlines(&c_, &r, 1);
    }

  private:
    std::FILE* file_ = nullptr;
    jpeg_compress_struct c_{};
    jpeg_error_mgr e_{};
};

void ReferenceJpeg(const fs::path& in, const fs::path& out, int quality, std::uint32_t dpi) {
    // Decoder and encoder share a single row, so this holds no page at any size. Both objects are
    // destroyed on return, which puts the final flush and the closing of the files inside the
    // caller's timing.
    ScanReader reader(in);
    JpegWriter writer(out, reader.width(), reader.height(), quality, dpi);
    std::vector<std::uint8_t> row(std::size_t{reader.width()} * 3);
    for (std::uint32_t y = 0; y < reader.height(); ++y) {
        reader.Read(y, row.data());
        writer.Write(row.data());
    }
}

void ReferenceTiff(const fs::path& in, const fs::path& out, std::uint32_t dpi) {
    ScanReader reader(in);
    // The resolution comes in as an argument because ScanReader passes on only the pixels and the
    // size.
    TIFF* t = OpenRgbTiff(out, reader.width(), reader.height(), dpi);
    std::vector<std::uint8_t> row(std::size_t{reader.width()} * 3);
    for (std::uint32_t y = 0; y < reader.height(); ++y) {
        reader.Read(y, row.data());
        TIFFWriteScanline(t, row.data(), y, 0);
    }
    TIFFClose(t);
}

void ReferencePng(const fs::path& in, const fs::path& out) {
    ScanReader reader(in);
    std::FILE* f = std::fopen(out.c_str(), "wb");
    // No error handlers, compression level or filters are set, so libpng's defaults apply. The
    // header must be written before the first row and png_write_end must come after the last.
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_init_io(png, f);
    png_set_IHDR(png, info, reader.width(), reader.height(), 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    std::vector<std::uint8_t> row(std::size_t{reader.width()} * 3);
    for (std::uint32_t y = 0; y < reader.height(); ++y) {
        reader.Read(y, row.data());
        png_write_row(png, row.data());
    }
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
}

// ---- Cases ---------------------------------------------------------------------------------

int QualityOf(std::int16_t compression) { return compression == 4461 ? 67 : 99; }

// Times body per iteration (real time), keeping each repetition's mean.
void Timed(benchmark::State& state, const std::string& name, const std::function<void()>& body,
           const std::function<void()>& check) {
    // Only body lies between the two clock readings. Three iterations of 0.20, 0.20 and 0.26 s are
    // stored as one entry of 0.22 s.
    double total = 0;
    for (auto _ : state) {
        const dispatch::SteadyTime start = dispatch::now();
        body();
        const double s = Seconds(start);
        state.SetIterationTime(s);
        total += s;
    }
    if (state.iterations() > 0) g_times[name].push_back(total / static_cast<double>(state.iterations()));
    // The check runs once after the last iteration, so it sees only the last output, and it is
    // also where the cases delete their files. Bodies that can fail therefore gather their result
    // over all iterations.
    if (check) check();
}

std::string CaseName(const char* kind, const char* input, const char* output, std::uint32_t dpi,
                     std::int16_t compression = 0) {
    // The name doubles as the key in g_times, and Summary builds it again to find the results, so
    // both must use this function. An example is "save/jpeg_to_exif_jpeg/300/q67"; a compression
    // of 0 leaves the last part out.
    std::string name = std::string(kind) + "/" + input + "_to_" + output + "/" + std::to_string(dpi);
    if (compression != 0) name += "/q" + std::to_string(QualityOf(compression));
    return name;
}

void RegisterSpeedCases(std::uint32_t dpi, int repetitions) {
    // A 600 dpi page has four times the pixels of a 300 dpi one, so one run gives a long enough
    // time there. With 15 repetitions a judged case runs 45 times at 300 dpi and 15 times at 600
    // dpi.
    const int iterations = dpi >= 600 ? 1 : 3;
    // The cases the target compares get every repetition; the others, reported
    // without a target, fewer.
    auto add = [&](const std::string& name, std::function<void(benchmark::State&)> fn, int iters) {
        // Finding the prefix at position 0 is a starts-with test. Both sides of each compared pair
        // match this line, so their medians rest on the same number of repetitions.
        const bool judged = name.find("exif_jpeg") != std::string::npos || name.rfind("reference/", 0) == 0;
        benchmark::RegisterBenchmark(name.c_str(), [fn](benchmark::State& s) { fn(s); })
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond)
            ->Iterations(iters)
            ->Repetitions(judged ? repetitions : std::min(repetitions, 3))
            ->ReportAggregatesOnly(true);
    };
    for (const char* input : {"jpeg", "tiff"}) {
        const bool jpegIn = std::strcmp(input, "jpeg") == 0;
        const std::uint32_t inCode = jpegIn ? 4320 : 4322;
        for (std::uint32_t output : {4321u, 4322u, 4323u}) {
            for (std::int16_t compression : {std::int16_t{4461}, std::int16_t{4462}}) {
                // Only the Exif JPEG output is run at both compressions. TIFF and PNG run once,
                // with 4461, and their names carry no quality.
                if (output != 4321 && compression == 4462) continue;
                const std::int16_t named = output == 4321 ? compression : 0;
                const std::string name = CaseName("save", input, FormatName(output), dpi, named);
                const int iters = output == 4323 ? 1 : iterations;
                add(
                    name,
                    [=](benchmark::State& state) {
                        const Inputs& in = InputsAt(dpi);
                        const fs::path out = Work(std::string("out") + Extension(output));
                        const Job job{inCode, output, compression};
                        bool ok = true;
                        // RunJob stands left of the && on purpose. The other way round, one
                        // failure would skip the remaining jobs and the clock would time an empty
                        // body.
                        Timed(
                            state, name, [&] { ok = RunJob(job, jpegIn ? in.jpeg : in.tiff, out) && ok; },
                            [&] {
                                if (!ok) g_failures.push_back(name + ": the save module failed");
                                CheckOutput(name, out, Page(dpi), false, true);
                                fs::remove(out);
                            });
                    },
                    iters);
            }
        }
        // libjpeg-turbo from the same file, at both compressions.
        for (std::int16_t compression : {std::int16_t{4461}, std::int16_t{4462}}) {
            const std::string name = CaseName("reference", input, "jpeg", dpi, compression);
            add(
                name,
                [=](benchmark::State& state) {
                    const Inputs& in = InputsAt(dpi);
                    const fs::path out = Work("reference.jpg");
                    Timed(
                        state, name,
                        [&] { ReferenceJpeg(jpegIn ? in.jpeg : in.tiff, out, QualityOf(compression), dpi); },
                        [&] {
                            CheckOutput(name, out, Page(dpi), false, false);
                            fs::remove(out);
                        });
                },
                iterations);
        }
        // Direct libtiff and libpng writes, beside the TIFF and PNG cases.
        const std::string tiffName = CaseName("direct", input, "tiff", dpi);
        add(
            tiffName,
            [=](benchmark::State& state) {
                const Inputs& in = InputsAt(dpi);
                // These cases have no target, and their check only removes the file so that the
                // next case starts without it.
                Timed(
                    state, tiffName, [&] { ReferenceTiff(jpegIn ? in.jpeg : in.tiff, Work("direct.tif"), dpi); },
                    [] { fs::remove(Work("direct.tif")); });
            },
            iterations);
        const std::string pngName = CaseName("direct", input, "png", dpi);
        add(
            pngName,
            [=](benchmark::State& state) {
                const Inputs& in = InputsAt(dpi);
                Timed(
                    state, pngName, [&] { ReferencePng(jpegIn ? in.jpeg : in.tiff, Work("direct.png")); },
                    [] { fs::remove(Work("direct.png")); });
            },
            1);
    }
    // libjpeg-turbo from pixels already in memory.
    for (std::int16_t compression : {std::int16_t{4461}, std::int16_t{4462}}) {
        const std::string name = CaseName("memory", "pixels", "jpeg", dpi, compression);
        add(
            name,
            [=](benchmark::State& state) {
                const Page page(dpi);
                // The whole page is held here, about 104 MB at 600 dpi, and filled before the
                // clock starts. The case thus times the encoder without any decoding or page
                // making.
                std::vector<std::uint8_t> pixels(page.rawBytes());
                for (std::uint32_t y = 0; y < page.height(); ++y) page.Row(y, pixels.data() + page.rowBytes() * y);
                Timed(
                    state, name,
                    [&] {
                        // The writer ends with the lambda, so finishing and closing the file is
                        // timed as well.
                        JpegWriter writer(Work("memory.jpg"), page.width(), page.height(), QualityOf(compression), dpi);
                        for (std::uint32_t y = 0; y < page.height(); ++y) {
                            writer.Write(pixels.data() + page.rowBytes() * y);
                        }
                    },
                    [] { fs::remove(Work("memory.jpg")); });
            },
            iterations);
    }
    // The page's lines streamed to JPEG through the image writer, 64 lines a block.
    const std::string streamed = CaseName("streamed", "raw", "jpeg", dpi);
    add(
        streamed,
        [=](benchmark::State& state) {
            const Page page(dpi);
            std::vector<std::uint8_t> pixels(page.rawBytes());
            for (std::uint32_t y = 0; y < page.height(); ++y) page.Row(y, pixels.data() + page.rowBytes() * y);
            bool ok = true;
            Timed(
                state, streamed,
                [&] {
                    quenby::ImageToImageXform x;
                    ISM_XFORM_INFO* job = nullptr;
                    NEW_SM_XFORM_INFO(&job);
                    job->SetXformType(quenby::kFormatRawLines, 4320);
                    job->SetImageCompression(4461);
                    SM_ImageProperty_Struct property{page.width(), page.height(), 8, 3, double(dpi), double(dpi)};
                    const foundation::WString none,
                        out = foundation::WString::fromUtf8Lossless(Work("raw.jpg").string());
                    ISM_IMAGE_INFO* image = nullptr;
                    NEW_SM_IMAGE_INFO_PARAM(&image, &property, &none, &out);
                    // The writer's calls return 0 on success. Each call comes before the && so
                    // that it is made even after an earlier failure, and ok keeps that failure.
                    ok = x.PrepareRawDataXform(job, image) == 0 && ok;
                    for (std::uint32_t y = 0; y < page.height(); y += 64) {
                        const std::uint32_t n = std::min(64u, page.height() - y);
                        // The block is passed straight from the page buffer with no copy in
                        // between. At 300 dpi this makes 55 calls, the last with 52 rows.
                        ok = x.ExecXferRawData(y, n, page.rowBytes(), page.rowBytes() * n,
                                               pixels.data() + page.rowBytes() * y) == 0 &&
                             ok;
                    }
                    ok = x.FinishRawDataXform() == 0 && ok;
                    DELETE_SM_IMAGE_INFO(&image);
                    DELETE_SM_XFORM_INFO(&job);
                },
                [&] {
                    if (!ok) g_failures.push_back(streamed + ": the image writer failed");
                    CheckOutput(streamed, Work("raw.jpg"), page, false, false);
                    fs::remove(Work("raw.jpg"));
                });
        },
        iterations);
}

// ---- 1200 dpi memory cases -----------------------------------------------------------------------

bool g_memoryRun = false;

// Runs one case once with the high-water mark reset before it.
void MemoryCase(benchmark::State& state, const std::string& name, const std::function<bool()>& body,
                const fs::path& out, bool turned) {
    // Used for its sizes alone; no row is made here, so it adds nothing to the peak.
    const Page page(1200);
    double ratio = 0;
    for (auto _ : state) {
        // Taken before the reset and reported beside the peak. Memory left resident by earlier
        // cases shows up here, and it is also part of the peak that is judged.
        const std::uint64_t before = StatusBytes("VmRSS:");
        ResetPeak();
        const dispatch::SteadyTime start = dispatch::now();
        const bool ok = body();
        state.SetIterationTime(Seconds(start));
        // Has to be read before CheckOutput, whose own decoder would otherwise count. A peak of
        // 600 million bytes over the raw 417604653 gives a ratio of 1.44.
        const std::uint64_t peak = StatusBytes("VmHWM:");
        ratio = static_cast<double>(peak) / static_cast<double>(page.rawBytes());
        state.counters["rss_before_MiB"] = static_cast<double>(before) / (1 << 20);
        state.counters["peak_MiB"] = static_cast<double>(peak) / (1 << 20);
        state.counters["peak_over_raw"] = ratio;
        if (!ok) g_failures.push_back(name + ": failed");
    }
    g_peakOverRaw[name] = ratio;
    // Tells main that a memory case really ran; a benchmark filter can leave them all out even
    // when they were registered.
    g_memoryRun = true;
    CheckOutput(name, out, page, turned, false);
    fs::remove(out);
}

void RegisterMemoryCases() {
    auto add = [](const std::string& name, std::function<void(benchmark::State&)> fn) {
        benchmark::RegisterBenchmark(name.c_str(), [fn](benchmark::State& s) { fn(s); })
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond)
            ->Iterations(1)
            ->Repetitions(1);
    };
    for (const char* input : {"jpeg", "tiff"}) {
        const bool jpegIn = std::strcmp(input, "jpeg") == 0;
        for (std::uint32_t output : {4321u, 4322u, 4323u}) {
            const std::string name = CaseName("peak", input, FormatName(output), 1200);
            add(name, [=](benchmark::State& state) {
                // The inputs are made before MemoryCase resets the mark, so the memory used in
                // writing them does not enter the peak as such.
                const Inputs& in = InputsAt(1200);
                const fs::path out = Work(std::string("out") + Extension(output));
                // The compression is left at its default of 4461, so the Exif JPEG among these is
                // written at the lower quality only.
                const Job job{jpegIn ? 4320u : 4322u, output};
                MemoryCase(
                    state, name, [&] { return RunJob(job, jpegIn ? in.jpeg : in.tiff, out); }, out, false);
            });
        }
    }
    const std::string turned = "peak/tiff_to_exif_jpeg_turned_4751/1200";
    add(turned, [=](benchmark::State& state) {
        const Inputs& in = InputsAt(1200);
        const fs::path out = Work("turned.jpg");
        MemoryCase(
            state, turned,
            [&] {
                // Turning by a quarter is the hard case for memory, since one output row needs
                // pixels from every input row. The flag passed below makes the check expect
                // exchanged sides.
                return RunJob(Job{4322, 4321, 4461, 4751}, in.tiff, out);
            },
            out, true);
    });
    const std::string large = "peak/large_tiff_to_exif_jpeg/1200";
    add(large, [=](benchmark::State& state) {
        // Asks for the large TIFF as well, which WriteLargeTiff makes on the first request.
        const Inputs& in = InputsAt(1200, true);
        const fs::path out = Work("large.jpg");
        MemoryCase(
            state, large,
            [&] {
                return RunJob(Job{4330, 4321}, in.large, out);
            },
            out, false);
    });
    const std::string streamed = "peak/streamed_raw_to_jpeg/1200";
    add(streamed, [=](benchmark::State& state) {
        const fs::path out = Work("raw1200.jpg");
        MemoryCase(
            state, streamed,
            [&] {
                // Here the rows are made inside the body, a block of 64 at a time, unlike the
                // speed case, which holds the page in memory. A full page buffer would use up half
                // of the allowed peak by itself. The time shown therefore includes making the
                // rows.
                const Page page(1200);
                quenby::ImageToImageXform x;
                ISM_XFORM_INFO* job = nullptr;
                NEW_SM_XFORM_INFO(&job);
                job->SetXformType(quenby::kFormatRawLines, 4320);
                job->SetImageCompression(4461);
                SM_ImageProperty_Struct property{page.width(), page.height(), 8, 3, 1200, 1200};
                const foundation::WString none, path = foundation::WString::fromUtf8Lossless(out.string());
                ISM_IMAGE_INFO* image = nullptr;
                NEW_SM_IMAGE_INFO_PARAM(&image, &property, &none, &path);
                bool ok = x.PrepareRawDataXform(job, image) == 0;
                std::vector<std::uint8_t> block(page.rowBytes() * 64);
                // Stops at the first failed block. FinishRawDataXform is still called after that,
                // and ok stays false.
                for (std::uint32_t y = 0; ok && y < page.height(); y += 64) {
                    const std::uint32_t n = std::min(64u, page.height() - y);
                    for (std::uint32_t k = 0; k < n; ++k) page.Row(y + k, block.data() + page.rowBytes() * k);
                    ok = x.ExecXferRawData(y, n, page.rowBytes(), page.rowBytes() * n, block.data()) == 0;
                }
                ok = x.FinishRawDataXform() == 0 && ok;
                DELETE_SM_IMAGE_INFO(&image);
                DELETE_SM_XFORM_INFO(&job);
                return ok;
            },
            out, false);
    });
}

// ---- Summary ----------------------------------------------------------------------------------

int Summary(bool memoryPlanned) {
    int missed = 0;
    std::printf("\ncores: %u\n\nspeed target: save module <= %.1f x the reference (medians of the repetitions)\n",
                std::thread::hardware_concurrency(), kSpeedTarget);
    for (std::uint32_t dpi : {300u, 600u}) {
        for (const char* input : {"jpeg", "tiff"}) {
            for (std::int16_t compression : {std::int16_t{4461}, std::int16_t{4462}}) {
                // The names must match the registered ones exactly, so they come from the same
                // function with the same arguments.
                const std::string save = CaseName("save", input, "exif_jpeg", dpi, compression);
                const std::string reference = CaseName("reference", input, "jpeg", dpi, compression);
                // Looked up with count first, because operator[] would add an empty entry. A pair
                // left out by a filter is reported as not run and does not count as missed.
                if (g_times.count(save) == 0 || g_times.count(reference) == 0) {
                    std::printf("  %-36s not run\n", save.c_str());
                    continue;
                }
                const double s = Median(g_times[save]), r = Median(g_times[reference]);
                // A reference of 0 gives a ratio of 0, which the next line treats as missed, so a
                // missing measurement cannot pass.
                const double ratio = r > 0 ? s / r : 0;
                const bool met = ratio > 0 && ratio <= kSpeedTarget;
                missed += met ? 0 : 1;
                std::printf("  %-36s %8.1f ms  reference %8.1f ms  ratio %.2f  %s\n", save.c_str(), s * 1e3, r * 1e3,
                            ratio, met ? "met" : "MISSED");
            }
        }
    }
    std::printf("\nmemory target: peak resident size <= %.1f x one raw 1200 dpi page (%.1f MB)\n", kMemoryTarget,
                static_cast<double>(Page(1200).rawBytes()) / 1e6);
    if (!memoryPlanned) {
        std::printf("  not run (skipped, or less than %.0f GB free in %s)\n",
                    static_cast<double>(kDiskNeeded) / (1 << 30), g_workDir.c_str());
    } else {
        for (const auto& [name, ratio] : g_peakOverRaw) {
            // A ratio of 0 means the peak could not be read from /proc, and it counts as missed.
            const bool met = ratio > 0 && ratio <= kMemoryTarget;
            missed += met ? 0 : 1;
            std::printf("  %-42s peak_over_raw %.2f  %s\n", name.c_str(), ratio, met ? "met" : "MISSED");
        }
    }
    for (const std::string& f : g_failures) std::printf("FAILED CHECK: %s\n", f.c_str());
    return missed > 0 || !g_failures.empty() ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    const char* tmp = std::getenv("TMPDIR");
    std::string base = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
    int repetitions = 15;
    bool skip1200 = false;
    std::vector<char*> rest{argv[0]};
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.rfind("--work-dir=", 0) == 0) {
            base = a.substr(11);
        } else if (a.rfind("--repetitions=", 0) == 0) {
            // atoi gives 0 for text that is not a number, and the maximum turns that and negative
            // values into 1.
            repetitions = std::max(1, std::atoi(a.c_str() + 14));
        } else if (a == "--skip-1200") {
            skip1200 = true;
        } else {
            // Flags not known here are kept for the benchmark library, which reads them in
            // Initialize.
            rest.push_back(argv[i]);
        }
    }
    // Repetitions of different cases interleave, so that a load on the shared
    // machine falls on the save module and its reference alike.
    static char interleave[] = "--benchmark_enable_random_interleaving=true";
    // Placed right after the program name and ahead of the caller's flags, so a caller's own
    // setting of the same flag is read later. The array above is static and writable because argv
    // entries are plain char pointers.
    rest.insert(rest.begin() + 1, interleave);
    std::string folder = (fs::path(base) / "save-convert-bench-XXXXXX").string();
    // mkdtemp replaces the six X characters in the string itself, so folder holds the real name
    // afterwards. A failure returns 2, distinct from the 1 that Summary gives for a missed target
    // or failed check.
    if (::mkdtemp(folder.data()) == nullptr) {
        std::fprintf(stderr, "cannot make a folder in %s\n", base.c_str());
        return 2;
    }
    g_workDir = folder;
    // Must exist before the first case: RunJob passes this folder to the module, and CheckOutput
    // asks whether it is empty, which throws for a missing folder.
    fs::create_directories(Work("temp"));

    RegisterSpeedCases(300, repetitions);
    RegisterSpeedCases(600, repetitions);
    // Free space is measured before any input is written and on the file system of the work folder
    // itself, which --work-dir may have moved.
    const bool memoryPlanned = !skip1200 && FreeDisk(g_workDir) >= kDiskNeeded;
    if (memoryPlanned) RegisterMemoryCases();

    int benchArgc = static_cast<int>(rest.size());
    benchmark::Initialize(&benchArgc, rest.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Runs before the clean-up and yields the exit code. The memory part is judged only when its
    // cases were both registered and run.
    const int rc = Summary(memoryPlanned && g_memoryRun);
    for (std::uint32_t dpi : {300u, 600u, 1200u}) RemoveInputsAt(dpi);
    std::error_code ec;
    // The error code overload keeps a failed clean-up from throwing, so the result of the run is
    // still what the program returns.
    fs::remove_all(g_workDir, ec);
    return rc;
}
