// Shared helpers of the format tests: files, the independent command-line
// readers, JPEG fixtures made with libjpeg, and owned records.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/wstring.h"
#include "imagefixtures/tools.h"
#include "sm_image_info.h"
#include "sm_option_info.h"
#include "sm_xform_info.h"

namespace formattest {

using Bytes = std::vector<std::uint8_t>;

foundation::WString w(const std::filesystem::path& p);
// A fresh folder below the sandbox.
std::filesystem::path folder(const std::string& name);
Bytes readBytes(const std::filesystem::path& p);
void writeBytes(const std::filesystem::path& p, const Bytes& bytes);
// Names of the entries in a folder, sorted.
inline std::vector<std::string> listFolder(const std::filesystem::path& p) { return imagefixtures::ListFolder(p); }

// Runs a shell command; its exit status and what it printed (stdout and stderr).
using ToolResult = imagefixtures::ToolResult;
inline ToolResult runTool(const std::string& command) { return imagefixtures::RunTool(command); }
inline std::string quote(const std::filesystem::path& p) { return imagefixtures::Quote(p); }

// A JPEG from libjpeg: JFIF APP0 (with the density in dpi) unless jfif is
// false, the extra APPn segments given (marker, body), then the usual
// segments: 2 DQT and 4 DHT for colour, 1 and 2 for grey.
struct JpegSpec {
    int width = 24;
    int height = 16;
    int components = 3;
    int quality = 80;
    bool jfif = true;
    int xDensity = 300;
    int yDensity = 300;
    std::vector<std::pair<int, Bytes>> appSegments;
};
Bytes makeJpeg(const JpegSpec& spec);

// A marker segment with a length: FF, marker, length, body.
Bytes segment(std::uint8_t marker, const Bytes& body);
// Offsets of the marker segments of a JPEG header, up to the start of scan.
struct Segment {
    std::uint8_t marker;
    std::size_t offset;
    std::size_t length;  // the 16-bit length
};
std::vector<Segment> headerSegments(const Bytes& jpeg);

Bytes hex(const std::string& text);  // "FF E1 0a" and the like
std::uint32_t le32(const Bytes& b, std::size_t at);
std::uint16_t le16(const Bytes& b, std::size_t at);
std::uint32_t be32(const Bytes& b, std::size_t at);
std::uint16_t be16(const Bytes& b, std::size_t at);

// Records that delete themselves.
struct OptionRecord {
    ISM_OPTION_INFO* p = nullptr;
    OptionRecord(const char* make, const char* model, const char* software, std::uint16_t autoImageProcess = 4081);
    ~OptionRecord();
};
struct XformRecord {
    ISM_XFORM_INFO* p = nullptr;
    XformRecord(unsigned int input, unsigned int output);
    ~XformRecord();
};
struct ImageRecord {
    ISM_IMAGE_INFO* p = nullptr;
    ImageRecord(const SM_ImageProperty_Struct& property, const std::filesystem::path& in,
                const std::filesystem::path& out);
    ~ImageRecord();
};

}  // namespace formattest
