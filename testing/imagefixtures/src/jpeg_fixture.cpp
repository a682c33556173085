// JPEG fixtures through libjpeg, with a hand-made Exif block for orientation
// and resolution, and crafted JPEG bytes.
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// clang-format off: jpeglib.h needs stdio first
#include <jpeglib.h>
// clang-format on

#include "imagefixtures/fixtures.h"

namespace imagefixtures {

namespace {

// Turns a JpegImage into JPEG bytes in memory and optionally saves them. EncodeJpeg flattens the
// image into a Settings of plain values and borrowed pointers, and CompressC feeds that to
// libjpeg. A library error goes through ErrorExit, which stores the text in ErrorManager and jumps
// back into CompressC, so the vectors in EncodeJpeg are still destroyed normally. WriteJpeg and
// CraftedJpegHuge build on EncodeJpeg, where an empty result stands for failure.
struct ErrorManager {
    // Must stay the first member: ErrorExit casts the library's jpeg_error_mgr pointer back to the
    // whole ErrorManager.
    jpeg_error_mgr pub;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

// libjpeg does not expect error_exit to return, so this formats the message while cinfo is still
// alive and then jumps to the setjmp in CompressC.
extern "C" void ErrorExit(j_common_ptr cinfo) {
    auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, err->message);
    std::longjmp(err->jump, 1);
}
extern "C" void Silent(j_common_ptr) {}

// Holds nothing that needs a destructor and owns nothing. The pointers refer to locals of
// EncodeJpeg or to the caller's image and must stay valid until CompressC returns.
struct Settings {
    const std::uint8_t* pixels;
    unsigned long rowBytes;
    unsigned int width, height;
    int components;
    int cmyk;
    int adobe;
    int quality;
    int progressive;
    const jpeg_scan_info* script;
    int scriptScans;
    int jfif;
    int unit;
    unsigned int xDensity, yDensity;
    const unsigned char* exif;
    unsigned int exifLength;
    const unsigned char* icc;
    unsigned int iccLength;
    int restart;
};

// Compresses into a malloc'ed buffer; the only frame the error jump returns to.
int CompressC(const Settings* s, unsigned char** out, unsigned long* outSize, ErrorManager* err) {
    jpeg_compress_struct cinfo;
    cinfo.err = jpeg_std_error(&err->pub);
    err->pub.error_exit = ErrorExit;
    err->pub.output_message = Silent;
    // Set before the first call that can raise an error. A jump lands here with a nonzero value,
    // and the message is already in err.
    if (setjmp(err->jump)) {
        jpeg_destroy_compress(&cinfo);
        return 0;
    }
    jpeg_create_compress(&cinfo);
    // The caller passes a null buffer and size 0, which makes libjpeg allocate the memory itself;
    // the caller frees it.
    jpeg_mem_dest(&cinfo, out, outSize);
    cinfo.image_width = s->width;
    cinfo.image_height = s->height;
    cinfo.input_components = s->components;
    cinfo.in_color_space = s->cmyk ? JCS_CMYK : s->components == 1 ? JCS_GRAYSCALE : JCS_RGB;
    // Picks its defaults from in_color_space, so the colour space has to be set above and the
    // individual overrides below.
    jpeg_set_defaults(&cinfo);
    if (s->cmyk) {
        // jpeg_set_colorspace also resets the JFIF and Adobe marker flags, so both are assigned
        // after it, here and further down.
        jpeg_set_colorspace(&cinfo, s->adobe ? JCS_YCCK : JCS_CMYK);
        cinfo.write_Adobe_marker = s->adobe ? TRUE : FALSE;
    }
    jpeg_set_quality(&cinfo, s->quality, TRUE);
    if (s->progressive) jpeg_simple_progression(&cinfo);
    if (s->script != nullptr) {
        // Replaces whatever script jpeg_simple_progression chose. libjpeg keeps the pointer, not a
        // copy.
        cinfo.scan_info = s->script;
        cinfo.num_scans = s->scriptScans;
    }
    cinfo.write_JFIF_header = s->jfif ? TRUE : FALSE;
    cinfo.density_unit = static_cast<UINT8>(s->unit);
    cinfo.X_density = static_cast<UINT16>(s->xDensity);
    cinfo.Y_density = static_cast<UINT16>(s->yDensity);
    // One MCU per interval, the densest spacing of restart markers.
    if (s->restart) cinfo.restart_interval = 1;
    jpeg_start_compress(&cinfo, TRUE);
    // Extra markers are accepted only after jpeg_start_compress and before the first scanline.
    // Exif goes first, then the ICC profile.
    if (s->exif != nullptr) jpeg_write_marker(&cinfo, JPEG_APP0 + 1, s->exif, s->exifLength);
    if (s->icc != nullptr) jpeg_write_icc_profile(&cinfo, s->icc, s->iccLength);
    while (cinfo.next_scanline < cinfo.image_height) {
        // next_scanline is advanced by jpeg_write_scanlines, so it serves as both loop counter and
        // row index.
        JSAMPROW row = const_cast<JSAMPROW>(s->pixels + s->rowBytes * cinfo.next_scanline);
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    return 1;
}

// High byte first, to match the "MM" byte order of the Exif block: 0x0112 is appended as 01 12.
void Put16(std::vector<std::uint8_t>& b, std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v >> 8));
    b.push_back(static_cast<std::uint8_t>(v));
}
void Put32(std::vector<std::uint8_t>& b, std::uint32_t v) {
    Put16(b, static_cast<std::uint16_t>(v >> 16));
    Put16(b, static_cast<std::uint16_t>(v));
}

// "Exif\0\0" and a big-endian TIFF structure with one directory.
std::vector<std::uint8_t> ExifBlock(std::uint16_t orientation, const Density& density) {
    const bool hasDensity = density.unit != Unit::None && density.x > 0;
    const std::uint16_t entries = static_cast<std::uint16_t>((orientation != 0 ? 1 : 0) + (hasDensity ? 3 : 0));
    // The six Exif bytes come before the TIFF header, and offsets inside the block count from the
    // first 'M', not from the start of the vector.
    std::vector<std::uint8_t> b = {'E', 'x', 'i', 'f', 0, 0, 'M', 'M', 0, 42};
    Put32(b, 8);
    Put16(b, entries);
    // Header, entry count, 12 bytes per entry and the next-directory link. With orientation and
    // density there are 4 entries, so the rationals start at 8 + 2 + 48 + 4 = 62 and the second
    // one at 70.
    const std::uint32_t values = 8 + 2 + 12 * entries + 4;  // rationals behind the directory
    if (orientation != 0) {
        // Entries are written in ascending tag order, as TIFF requires.
        Put16(b, 0x0112);
        Put16(b, 3);
        Put32(b, 1);
        Put16(b, orientation);
        // A 16-bit value sits in the first half of the four-byte value field; this pads the rest.
        Put16(b, 0);
    }
    if (hasDensity) {
        Put16(b, 0x011A);
        Put16(b, 5);
        Put32(b, 1);
        Put32(b, values);
        Put16(b, 0x011B);
        Put16(b, 5);
        Put32(b, 1);
        Put32(b, values + 8);
        Put16(b, 0x0128);
        Put16(b, 3);
        Put32(b, 1);
        Put16(b, density.unit == Unit::Centimetre ? 3 : 2);
        Put16(b, 0);
    }
    Put32(b, 0);
    if (hasDensity) {
        // Rationals in hundredths: 72.5 becomes 7250 / 100. Digits beyond the second decimal are
        // cut off.
        Put32(b, static_cast<std::uint32_t>(density.x * 100));
        Put32(b, 100);
        Put32(b, static_cast<std::uint32_t>(density.y * 100));
        Put32(b, 100);
    }
    return b;
}

}  // namespace

std::vector<std::uint8_t> EncodeJpeg(const JpegImage& image, std::string* error) {
    const Pixels& p = image.pixels;
    if (p.bits != 8) {
        if (error != nullptr) *error = "JPEG fixtures take 8-bit pixels";
        return {};
    }
    std::vector<std::uint8_t> pixels = p.data;
    if (image.cmyk && image.adobeInverted) {
        // Adobe's CMYK files store ink inverted, so 0 becomes 255. The copy above keeps the
        // caller's image unchanged.
        for (std::uint8_t& v : pixels) v = static_cast<std::uint8_t>(255 - v);
    }
    Settings s{};
    s.pixels = pixels.data();
    s.rowBytes = static_cast<unsigned long>(p.RowBytes());
    s.width = p.width;
    s.height = p.height;
    s.components = static_cast<int>(p.samples);
    s.cmyk = image.cmyk;
    s.adobe = image.adobeInverted;
    s.quality = image.quality;
    s.progressive = image.progressive;
    std::vector<jpeg_scan_info> script;
    if (image.progressiveScans > 0) {
        // DC of every component, then single-coefficient AC bands of the first
        // component, first the high bit and then its refinement.
        jpeg_scan_info dc{};
        dc.comps_in_scan = static_cast<int>(p.samples);
        for (int c = 0; c < dc.comps_in_scan; ++c) dc.component_index[c] = c;
        script.push_back(dc);
        // The scan count includes the DC scan and stops at 1 + 63 + 63 = 127. A request for 3
        // gives DC, then coefficients 1 and 2 without their lowest bit; a request for 65 gives DC,
        // the whole first pass and the refinement of coefficient 1.
        for (int pass = 0; pass < 2 && script.size() < image.progressiveScans; ++pass) {
            for (int k = 1; k <= 63 && script.size() < image.progressiveScans; ++k) {
                jpeg_scan_info ac{};
                ac.comps_in_scan = 1;
                ac.component_index[0] = 0;
                ac.Ss = k;
                ac.Se = k;
                ac.Ah = pass == 0 ? 0 : 1;
                ac.Al = pass == 0 ? 1 : 0;
                script.push_back(ac);
            }
        }
        // Taken after the last push_back, since growing the vector would move the array.
        s.script = script.data();
        s.scriptScans = static_cast<int>(script.size());
    }
    s.jfif = image.jfif;
    s.unit = image.density.unit == Unit::Inch ? 1 : image.density.unit == Unit::Centimetre ? 2 : 0;
    // Without a unit the two numbers mean an aspect ratio, so 1 and 1 declare square pixels.
    // Otherwise fractions are dropped: 72.5 is stored as 72.
    s.xDensity = image.density.unit == Unit::None ? 1 : static_cast<unsigned int>(image.density.x);
    s.yDensity = image.density.unit == Unit::None ? 1 : static_cast<unsigned int>(image.density.y);
    std::vector<std::uint8_t> exif;
    if (image.orientation != 0 || image.exifDensity.unit != Unit::None) {
        exif = ExifBlock(image.orientation, image.exifDensity);
        s.exif = exif.data();
        s.exifLength = static_cast<unsigned int>(exif.size());
    }
    if (!image.icc.empty()) {
        s.icc = image.icc.data();
        s.iccLength = static_cast<unsigned int>(image.icc.size());
    }
    s.restart = image.restartInterval;
    unsigned char* out = nullptr;
    unsigned long size = 0;
    ErrorManager err{};
    std::vector<std::uint8_t> bytes;
    if (CompressC(&s, &out, &size, &err)) {
        bytes.assign(out, out + size);
    } else if (error != nullptr) {
        *error = err.message;
    }
    std::free(out);
    return bytes;
}

bool WriteJpeg(const std::filesystem::path& path, const JpegImage& image, std::string* error) {
    const std::vector<std::uint8_t> bytes = EncodeJpeg(image, error);
    // Only encoding failures fill error; when WriteBytes fails, the result is false and error is
    // left as it was.
    return !bytes.empty() && WriteBytes(path, bytes);
}

std::vector<std::uint8_t> CraftedJpegHuge(std::uint16_t width, std::uint16_t height) {
    // A real 8 x 8 grey JPEG whose frame header is made to claim the size.
    JpegImage small;
    small.pixels = Solid(8, 8, 8, 1, 128);
    std::vector<std::uint8_t> bytes = EncodeJpeg(small);
    for (std::size_t i = 2; i + 9 < bytes.size(); ++i) {
        // From the FF C0 marker, two length bytes and one precision byte follow, so height is at
        // offset 5 and width at offset 7, high byte first. A height of 40000 is written as 9C 40.
        if (bytes[i] == 0xFF && bytes[i + 1] == 0xC0) {
            bytes[i + 5] = static_cast<std::uint8_t>(height >> 8);
            bytes[i + 6] = static_cast<std::uint8_t>(height);
            bytes[i + 7] = static_cast<std::uint8_t>(width >> 8);
            bytes[i + 8] = static_cast<std::uint8_t>(width);
            break;
        }
    }
    // Cut the scan data short: the file ends inside the first rows.
    bytes.resize(bytes.size() - 4);
    return bytes;
}

}  // namespace imagefixtures
