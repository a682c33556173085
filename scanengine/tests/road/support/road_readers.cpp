/*
 * Tells which scanned pages an output holds by turning each page into grey samples and reading the
 * stamp on it. PageStamps picks the way by file extension: PDF pages are rendered one by one, a
 * TIFF is first turned into a PDF and then takes the same way, and JPEG and PNG give one image
 * each. A page that cannot be decoded becomes "?" and keeps its place in the list. The rendered
 * files share one scratch folder and are overwritten, so two calls must not overlap.
 */
#include "support/road_readers.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <optional>

#include "imagecapture/sim/page.h"
#include "imagefixtures/fixtures.h"
#include "imagefixtures/tools.h"
#include "imaging/decoder.h"
#include "orbtest/sandbox.h"

namespace roadtest {
namespace {

namespace fs = std::filesystem;
using imagecapture::sim::GreyImage;
using imagefixtures::Quote;
using imagefixtures::RunTool;

// An 8-bit binary PGM ("P5"), as pdftoppm -gray and djpeg -grayscale write it.
std::optional<GreyImage> ReadPgm(const fs::path& file) {
    const std::vector<std::uint8_t> bytes = imagefixtures::ReadBytes(file);
    std::size_t at = 0;
    // Reads the next decimal number of the header, skipping white space and "#" comments up to the
    // line's end. It moves `at` forward, so the calls must follow the header's order. At most nine
    // digits are taken, which keeps width times height below 10^18 and so within 64 bits.
    auto field = [&]() -> std::optional<std::uint64_t> {
        while (at < bytes.size() && (std::isspace(bytes[at]) != 0 || bytes[at] == '#')) {
            if (bytes[at] == '#') {
                while (at < bytes.size() && bytes[at] != '\n') ++at;
            } else {
                ++at;
            }
        }
        std::uint64_t v = 0;
        const std::size_t start = at;
        while (at < bytes.size() && std::isdigit(bytes[at]) != 0 && at - start < 9) v = v * 10 + (bytes[at++] - '0');
        if (at == start) return std::nullopt;
        return v;
    };
    if (bytes.size() < 2 || bytes[0] != 'P' || bytes[1] != '5') return std::nullopt;
    at = 2;
    const auto width = field();
    const auto height = field();
    const auto maxval = field();
    // A maximum of 255 means one byte per sample, the only form the copy below can take.
    if (!width || !height || !maxval || *maxval != 255 || at >= bytes.size()) return std::nullopt;
    ++at;  // the one white-space byte before the samples
    const std::uint64_t size = *width * *height;
    // `at` is at most the file's size here, so the subtraction cannot wrap; a file cut short is
    // refused and not read past its end.
    if (bytes.size() - at < size) return std::nullopt;
    GreyImage g{static_cast<std::uint32_t>(*width), static_cast<std::uint32_t>(*height), {}};
    g.pixels.assign(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                    bytes.begin() + static_cast<std::ptrdiff_t>(at + size));
    return g;
}

// A PNG through the imaging layer, its green samples standing for grey (the
// stamp is black on white).
std::optional<GreyImage> DecodePng(const fs::path& file) {
    imaging::Image image;
    if (imaging::DecodeImage(file, &image) != imaging::Error::None || image.layout.bitsPerSample != 8) {
        return std::nullopt;
    }
    const std::uint32_t samples = image.layout.colourSamples;
    GreyImage g{image.width, image.height, {}};
    g.pixels.resize(static_cast<std::size_t>(g.width) * g.height);
    for (std::uint32_t y = 0; y < g.height; ++y) {
        const std::uint8_t* row = image.Row(y);
        for (std::uint32_t x = 0; x < g.width; ++x) {
            // With three samples per pixel the green one is taken: pixel 2 is read from row[2 * 3
            // + 1], which is row[7]. Otherwise the pixel's first sample is used.
            g.pixels[static_cast<std::size_t>(y) * g.width + x] = row[x * samples + (samples == 3 ? 1 : 0)];
        }
    }
    return g;
}

std::string Stamp(const std::optional<GreyImage>& grey, double dpi) {
    if (!grey) return "?";
    const auto v = imagecapture::sim::readStamp(*grey, dpi);
    return v ? imagecapture::sim::stampText(*v) : "?";
}

std::string Lower(std::string s) {
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // a plain char may hold.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::vector<std::string> PdfStamps(const fs::path& pdf, double dpi, const fs::path& scratch) {
    std::vector<std::string> stamps;
    // When pdfinfo cannot read the file this is -1, the loop does not run and the empty list
    // matches no expected pages.
    const int pages = PdfPages(pdf);
    for (int k = 1; k <= pages; ++k) {
        const fs::path prefix = scratch / "page";
        // -singlefile leaves the page number out of the output name, so each page lands in
        // page.pgm and is read before the next one replaces it. For k = 2 the range is "-f 2 -l
        // 2".
        const auto r = RunTool("pdftoppm -gray -singlefile -r " + std::to_string(static_cast<int>(dpi)) + " -f " +
                               std::to_string(k) + " -l " + std::to_string(k) + " " + Quote(pdf) + " " + Quote(prefix));
        EXPECT_EQ(r.status, 0) << r.output;
        stamps.push_back(Stamp(ReadPgm(prefix.string() + ".pgm"), dpi));
    }
    return stamps;
}

}  // namespace

int PdfPages(const fs::path& file) {
    const auto r = RunTool("pdfinfo " + Quote(file));
    const std::string key = "Pages:";
    const std::size_t at = r.output.find(key);
    if (r.status != 0 || at == std::string::npos) return -1;
    // atoi skips the blanks that pdfinfo puts between the key and the number.
    return std::atoi(r.output.c_str() + at + key.size());
}

std::vector<std::string> PageStamps(const fs::path& file, double dpi) {
    const fs::path scratch = orbtest::sandboxRoot() / "rendered";
    fs::create_directories(scratch);
    const std::string extension = Lower(file.extension().string());
    if (extension == ".pdf") return PdfStamps(file, dpi, scratch);
    if (extension == ".tif") {
        const fs::path pdf = scratch / "tiff.pdf";
        const auto r = RunTool("tiff2pdf -o " + Quote(pdf) + " " + Quote(file));
        EXPECT_EQ(r.status, 0) << r.output;
        return PdfStamps(pdf, dpi, scratch);
    }
    if (extension == ".jpg") {
        const fs::path pgm = scratch / "page.pgm";
        const auto r = RunTool("djpeg -grayscale -pnm -outfile " + Quote(pgm) + " " + Quote(file));
        EXPECT_EQ(r.status, 0) << r.output;
        return {Stamp(ReadPgm(pgm), dpi)};
    }
    if (extension == ".png") return {Stamp(DecodePng(file), dpi)};
    // An extension without a reader fails the test outright, so an empty list is not mistaken for
    // an output without pages.
    ADD_FAILURE() << "no reader for " << file;
    return {};
}

}  // namespace roadtest
