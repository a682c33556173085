// Reading the road's outputs back with readers that are not ours: which pages
// an output holds, in order, told by the stamp the simulated scanner draws on
// each page.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace roadtest {

// The stamps ("1F", "1B", "2F" ...: sheet and side) of every page of an output,
// in order; "?" for a page whose stamp cannot be read. PDF pages are rendered
// by pdftoppm, JPEG files decoded by djpeg, TIFF files by tiff2pdf and
// pdftoppm; PNG files, which no installed tool decodes, by the imaging layer
// (pngcheck checks their structure). `dpi` is the scan's resolution.
std::vector<std::string> PageStamps(const std::filesystem::path& file, double dpi);

// The number of pages pdfinfo reports; -1 when it cannot read the file.
int PdfPages(const std::filesystem::path& file);

}  // namespace roadtest
