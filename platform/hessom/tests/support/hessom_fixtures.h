// Fixtures of the engine tests: pages drawn with Leptonica's built-in font,
// JPEG files, and the independent PDF readers run as programs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "hessom/hessom.h"
#include "image_ops.h"

namespace hessom::test {

// Output and exit status of a shell command.
struct ToolResult {
    int status = -1;
    std::string out;
};
ToolResult Tool(const std::string& command);
std::string Quote(const std::filesystem::path& p);

std::string ReadAll(const std::filesystem::path& p);
void WriteAll(const std::filesystem::path& p, const std::string& bytes);

// A white page of the type with lines of text (distinct words) in the
// built-in font at its 300 dpi size, scaled to the page's resolution.
OwnedImage TextPage(std::int32_t type, int width, int height, int dpi, const std::vector<std::string>& lines);
// A black square near the top-left corner.
void DrawMark(PATIMG& page);
// Grey noise with soft blobs: a photo-like page.
OwnedImage NoisePage(std::int32_t type, int width, int height, int dpi);
// Rotates a page by degrees (clockwise positive) keeping its size, white fill.
OwnedImage Skewed(const PATIMG& page, double degrees);

struct JpegOptions {
    bool progressive = false;
    int units = 1;  // JFIF density units: 0 none, 1 dpi, 2 dots/cm
    int xDensity = 300;
    int yDensity = 300;
    int quality = 90;
};
// Writes a colour or grey page as JPEG through cjpeg, then sets its density.
void WriteJpeg(const PATIMG& page, const std::filesystem::path& path, const JpegOptions& options = {});

// A page (the first by default) rendered by pdftoppm at dpi: 8-bit grey, or
// 32-bit colour.
PixPtr Render(const std::filesystem::path& pdf, int dpi, bool colour, const std::string& password = "", int page = 1);

// The first page's first image stream, as pdfimages -j extracts it (empty
// when there is none).
std::string FirstImageStream(const std::filesystem::path& pdf);

// The skew of the first page as rendered, in degrees (0 when not measurable).
double RenderedSkewDegrees(const std::filesystem::path& pdf);

// Where the mark lies in a rendered page (the first by default): 0 top-left,
// 1 top-right, 2 bottom-left, 3 bottom-right, -1 none (the darkest quadrant of
// pdftoppm's grey render).
int MarkQuadrant(const std::filesystem::path& pdf, const std::string& password = "", int page = 1);

}  // namespace hessom::test
