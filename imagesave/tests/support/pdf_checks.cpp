/*
 * Runs command-line PDF tools on a written document and turns their output into values a test can
 * compare. Each check is a separate tool run on the file; a failed run mostly shows as false, -1
 * or an empty result instead of a test failure. The image and thumbnail checks put work files
 * beside the PDF and remove them afterwards, so the PDF's folder must be writable.
 */
#include "support/pdf_checks.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>

#include "imagefixtures/tools.h"

namespace quenbytest {

namespace fs = std::filesystem;
using imagefixtures::Quote;
using imagefixtures::RunTool;

namespace {

// The option brings its own separator, "-upw " or "--password=". An empty password adds nothing,
// so the tool opens the file without one.
std::string Password(const std::string& option, const std::string& password) {
    return password.empty() ? "" : " " + option + Quote(password);
}

std::string PdfInfo(const fs::path& pdf, const std::string& extra, const std::string& password) {
    const auto r = RunTool("pdfinfo" + extra + Password("-upw ", password) + " " + Quote(pdf) + " 2>/dev/null");
    // Empty text on failure makes the callers' patterns miss, which gives them their failure
    // value.
    return r.status == 0 ? r.output : std::string();
}

}  // namespace

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string FileBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool PdfValid(const fs::path& pdf, const std::string& password) {
    // qpdf exits with a non-zero status for warnings too, so a document it merely warns about
    // counts as not valid.
    return RunTool("qpdf --check" + Password("--password=", password) + " " + Quote(pdf)).status == 0;
}

int PdfPages(const fs::path& pdf, const std::string& password) {
    std::smatch m;
    const std::string info = PdfInfo(pdf, "", password);
    if (!std::regex_search(info, m, std::regex(R"(Pages:\s+(\d+))"))) return -1;
    return std::stoi(m[1].str());
}

std::string PdfPageSize(const fs::path& pdf, int page, const std::string& password) {
    const std::string n = std::to_string(page);
    // With a page range pdfinfo prints the page number inside the line, padded with spaces, which
    // is why the pattern allows several before it.
    const std::string info = PdfInfo(pdf, " -f " + n + " -l " + n, password);
    std::smatch m;
    if (!std::regex_search(info, m, std::regex("Page +" + n + R"( size:\s+([^\n]*))"))) return "";
    return m[1].str();
}

std::vector<std::string> PdfWords(const fs::path& pdf, const std::string& password) {
    const auto r = RunTool("pdftotext" + Password("-upw ", password) + " " + Quote(pdf) + " - 2>/dev/null");
    // Splitting on white space drops line and page breaks, so the words of all pages form one
    // list.
    std::istringstream in(r.output);
    return std::vector<std::string>(std::istream_iterator<std::string>(in), std::istream_iterator<std::string>());
}

std::vector<std::string> PdfImageStreams(const fs::path& pdf, const std::string& password) {
    const fs::path folder = pdf.parent_path() / (pdf.filename().string() + ".images");
    // Left-over images of an earlier run would be counted as streams of this document.
    fs::remove_all(folder);
    fs::create_directories(folder);
    RunTool("pdfimages -j" + Password("-upw ", password) + " " + Quote(pdf) + " " + Quote(folder / "img"));
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(folder)) files.push_back(e.path());
    // Directory order is unspecified; pdfimages numbers its files, so sorting by name restores the
    // extraction order.
    std::sort(files.begin(), files.end());
    std::vector<std::string> streams;
    for (const fs::path& f : files) streams.push_back(FileBytes(f));
    fs::remove_all(folder);
    return streams;
}

Thumbnail PdfThumbnail(const fs::path& pdf) {
    Thumbnail t;
    const fs::path qdf = pdf.parent_path() / (pdf.filename().string() + ".qdf");
    // The QDF form without object streams keeps dictionaries as plain text, so a search of the
    // bytes can find the /Thumb references.
    if (RunTool("qpdf --qdf --object-streams=disable " + Quote(pdf) + " " + Quote(qdf)).status != 0) return t;
    const std::string objects = FileBytes(qdf);
    const std::regex key(R"(/Thumb (\d+) 0 R)");
    t.count = static_cast<int>(
        std::distance(std::sregex_iterator(objects.begin(), objects.end(), key), std::sregex_iterator()));
    std::smatch m;
    if (std::regex_search(objects, m, key)) {
        // The object is looked up in the QDF copy because the number was read there; qpdf may
        // number the original's objects differently.
        t.dictionary = RunTool("qpdf --show-object=" + m[1].str() + " " + Quote(qdf)).output;
    }
    fs::remove(qdf);
    return t;
}

std::string PdfThumbnailBytes(const fs::path& pdf) {
    const fs::path qdf = pdf.parent_path() / (pdf.filename().string() + ".qdf");
    if (RunTool("qpdf --qdf --object-streams=disable " + Quote(pdf) + " " + Quote(qdf)).status != 0) return {};
    const std::string objects = FileBytes(qdf);
    std::smatch m;
    std::string bytes;
    if (std::regex_search(objects, m, std::regex(R"(/Thumb (\d+) 0 R)"))) {
        const fs::path raw = pdf.parent_path() / (pdf.filename().string() + ".thumb");
        // The raw option writes the stream without undoing its filters, and the redirect to a file
        // keeps the binary data intact until it is read back.
        if (RunTool("qpdf --show-object=" + m[1].str() + " --raw-stream-data " + Quote(qdf) + " > " + Quote(raw))
                .status == 0) {
            bytes = FileBytes(raw);
        }
        fs::remove(raw);
    }
    fs::remove(qdf);
    return bytes;
}

}  // namespace quenbytest
