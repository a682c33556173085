// Checks of written PDF documents with qpdf and poppler's tools only: validity,
// page count and sizes, the first page's thumbnail, the text, and the image
// streams as pdfimages extracts them.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace quenbytest {

// qpdf --check passes (with the password, when one is given).
bool PdfValid(const std::filesystem::path& pdf, const std::string& password = "");
// pdfinfo's page count; -1 when pdfinfo fails.
int PdfPages(const std::filesystem::path& pdf, const std::string& password = "");
// pdfinfo's "Page size" line of page 1 ("595.2 x 841.92 pts (A4)" and the like).
std::string PdfPageSize(const std::filesystem::path& pdf, int page = 1, const std::string& password = "");
// pdftotext's words, in order.
std::vector<std::string> PdfWords(const std::filesystem::path& pdf, const std::string& password = "");
// Every image stream in page order, as pdfimages -j writes them (the bytes of
// a DCT stream unchanged).
std::vector<std::string> PdfImageStreams(const std::filesystem::path& pdf, const std::string& password = "");

// Page 1's thumbnail stream: its dictionary as qpdf shows it ("" when there is
// none) and how many pages carry one.
struct Thumbnail {
    std::string dictionary;
    int count = 0;
};
Thumbnail PdfThumbnail(const std::filesystem::path& pdf);
// Page 1's thumbnail stream's bytes as stored ("" when there is none).
std::string PdfThumbnailBytes(const std::filesystem::path& pdf);

std::string FileBytes(const std::filesystem::path& path);

}  // namespace quenbytest
