/*
 * Gives the format tests their byte-level tools: sandbox files, JPEG fixtures encoded in memory by
 * libjpeg, and readers for fields in either byte order. A test typically builds bytes with
 * makeJpeg or hex, puts them on disk with writeBytes, and checks results through readBytes and
 * headerSegments, which relies on be16 for segment lengths. The record types tie a library record
 * to a C++ scope: the constructor obtains it and fills it in, the destructor gives it back through
 * the matching delete call.
 */
#include "format_test_support.h"

#include <gtest/gtest.h>
#include <jpeglib.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include "orbtest/sandbox.h"

namespace fs = std::filesystem;

namespace formattest {

foundation::WString w(const fs::path& p) { return foundation::WString::fromUtf8Lossless(p.string()); }

fs::path folder(const std::string& name) {
    const fs::path p = orbtest::sandboxRoot() / name;
    // An existing folder is kept along with its contents, so calls with the same name share one
    // place.
    fs::create_directories(p);
    return p;
}

Bytes readBytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    // A file that cannot be opened yields an empty vector, the same result as an empty file.
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeBytes(const fs::path& p, const Bytes& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Bytes makeJpeg(const JpegSpec& spec) {
    jpeg_compress_struct c{};
    jpeg_error_mgr err{};
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &out, &size);
    c.image_width = static_cast<JDIMENSION>(spec.width);
    c.image_height = static_cast<JDIMENSION>(spec.height);
    c.input_components = spec.components;
    c.in_color_space = spec.components == 3 ? JCS_RGB : JCS_GRAYSCALE;
    // The defaults depend on the input colour space, so that is set first; they also reset quality
    // and the JFIF fields, so those follow.
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, spec.quality, TRUE);
    c.write_JFIF_header = spec.jfif ? TRUE : FALSE;
    c.density_unit = 1;
    c.X_density = static_cast<UINT16>(spec.xDensity);
    c.Y_density = static_cast<UINT16>(spec.yDensity);
    jpeg_start_compress(&c, TRUE);
    // libjpeg accepts extra markers only between the start call and the first scanline. They
    // therefore land behind APP0 and ahead of the tables, which are written with the first
    // scanline.
    for (const auto& [marker, body] : spec.appSegments) {
        jpeg_write_marker(&c, marker, body.data(), static_cast<unsigned int>(body.size()));
    }
    std::vector<JSAMPLE> row(static_cast<std::size_t>(spec.width * spec.components));
    while (c.next_scanline < c.image_height) {
        for (std::size_t i = 0; i < row.size(); ++i)
            row[i] = static_cast<JSAMPLE>((i * 7 + c.next_scanline * 13) & 0xFF);
        JSAMPROW rows[1] = {row.data()};
        jpeg_write_scanlines(&c, rows, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    // The buffer was allocated by libjpeg with malloc and its final address and size are set by
    // the finish call, so it is copied afterwards and then freed here.
    Bytes bytes(out, out + size);
    std::free(out);
    return bytes;
}

Bytes segment(std::uint8_t marker, const Bytes& body) {
    Bytes s(body.size() + 4);
    s[0] = 0xFF;
    s[1] = marker;
    // The length counts its own two bytes but not the marker: a body of 300 bytes gives 302,
    // stored as 01 2E. Bodies above 65533 bytes do not fit the field.
    s[2] = static_cast<std::uint8_t>((body.size() + 2) >> 8);
    s[3] = static_cast<std::uint8_t>(body.size() + 2);
    std::copy(body.begin(), body.end(), s.begin() + 4);
    return s;
}

std::vector<Segment> headerSegments(const Bytes& jpeg) {
    std::vector<Segment> out;
    std::size_t i = 2;
    // Starts behind FF D8 and needs four readable bytes for marker and length. A segment whose
    // length runs past the end is still listed, and then the loop stops.
    while (i + 4 <= jpeg.size() && jpeg[i] == 0xFF && jpeg[i + 1] != 0xDA) {
        const std::size_t length = be16(jpeg, i + 2);
        out.push_back({jpeg[i + 1], i, length});
        i += 2 + length;
    }
    return out;
}

Bytes hex(const std::string& text) {
    Bytes out;
    std::istringstream in(text);
    std::string token;
    while (in >> token) out.push_back(static_cast<std::uint8_t>(std::stoul(token, nullptr, 16)));
    return out;
}

std::uint32_t le32(const Bytes& b, std::size_t at) {
    // The top byte is widened to unsigned before the shift, since 0x80 or more would reach the
    // sign bit of an int. Reading past the end throws through at().
    return b.at(at) | b.at(at + 1) << 8 | b.at(at + 2) << 16 | static_cast<std::uint32_t>(b.at(at + 3)) << 24;
}
std::uint16_t le16(const Bytes& b, std::size_t at) { return static_cast<std::uint16_t>(b.at(at) | b.at(at + 1) << 8); }
std::uint32_t be32(const Bytes& b, std::size_t at) {
    return static_cast<std::uint32_t>(b.at(at)) << 24 | b.at(at + 1) << 16 | b.at(at + 2) << 8 | b.at(at + 3);
}
std::uint16_t be16(const Bytes& b, std::size_t at) { return static_cast<std::uint16_t>(b.at(at) << 8 | b.at(at + 1)); }

OptionRecord::OptionRecord(const char* make, const char* model, const char* software, std::uint16_t autoImageProcess) {
    EXPECT_EQ(NEW_SM_OPTION_INFO(&p), 0u);
    const foundation::WString m = foundation::WString::fromUtf8Lossless(make);
    const foundation::WString d = foundation::WString::fromUtf8Lossless(model);
    const foundation::WString s = foundation::WString::fromUtf8Lossless(software);
    p->SetExifMake(&m);
    p->SetExifModel(&d);
    p->SetExifSoftware(&s);
    p->SetAutoImageProcess(autoImageProcess);
}
OptionRecord::~OptionRecord() { DELETE_SM_OPTION_INFO(&p); }

XformRecord::XformRecord(unsigned int input, unsigned int output) {
    EXPECT_EQ(NEW_SM_XFORM_INFO(&p), 0u);
    p->SetXformType(input, output);
}
XformRecord::~XformRecord() { DELETE_SM_XFORM_INFO(&p); }

ImageRecord::ImageRecord(const SM_ImageProperty_Struct& property, const fs::path& in, const fs::path& out) {
    const foundation::WString i = w(in);
    const foundation::WString o = w(out);
    EXPECT_EQ(NEW_SM_IMAGE_INFO_PARAM(&p, &property, &i, &o), 0u);
}
ImageRecord::~ImageRecord() { DELETE_SM_IMAGE_INFO(&p); }

}  // namespace formattest
