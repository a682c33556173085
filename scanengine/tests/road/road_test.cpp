// Scans through the whole road: engine, device layer, simulated scanner, save
// module, into every output format. Each output is read back by tools that are
// not ours: it is well formed, says what it is, and holds the scanned pages in
// the order the scanner delivered them.
#include <string>
#include <vector>

#include "imagefixtures/tools.h"
#include "support/road_fixture.h"
#include "support/road_readers.h"

namespace roadtest {
namespace {

using imagefixtures::Quote;
using imagefixtures::RunTool;

// What a reader prints for every output of a case.
struct Expect {
    const char* command;  // FILE stands for the output's path; else it comes last
    const char* text;     // found in what the command prints
};

std::string Command(const char* command, const fs::path& file) {
    std::string c = command;
    const std::size_t at = c.find("FILE");
    return at == std::string::npos ? c + " " + Quote(file) : c.replace(at, 4, Quote(file));
}

struct FormatCase {
    const char* name;
    RoadScan scan;
    const char* extension;
    std::vector<std::vector<std::string>> files;  // each output's pages (their stamps), in order
    std::vector<Expect> expects;
};

void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }

RoadScan Scan(std::uint32_t format, std::uint32_t scanType = 4167, std::uint16_t colour = 4220, int sheets = 3) {
    RoadScan s;
    s.format = format;
    s.scanType = scanType;
    s.colour = colour;
    s.sheets = sheets;
    return s;
}

std::vector<FormatCase> FormatCases() {
    // A4 at 75 dpi.
    const Expect a4Image{"pdfimages -list", "  620   876  "};
    std::vector<FormatCase> cases = {
        {"jpeg_exif",
         Scan(4321),
         "jpg",
         {{"1F"}, {"2F"}, {"3F"}},
         {{"exiftool -s3 -Make -Model -Software -XResolution -ImageSize",
           "Vessa\nVessa ZA120 USB\nOrbellina\n75\n620x876\n"}}},
        // Plain JPEG is written as JPEG with Exif.
        {"jpeg",
         Scan(4320, 4167, 4220, 1),
         "jpg",
         {{"1F"}},
         {{"exiftool -s3 -Make -Model", "Vessa\nVessa ZA120 USB\n"}}},
        {"tiff_grey",
         Scan(4322, 4167, 4221, 2),
         "tif",
         {{"1F"}, {"2F"}},
         {{"tiffinfo", "Image Width: 620 Image Length: 876"},
          {"tiffinfo", "Resolution: 75, 75 pixels/inch"},
          {"tiffinfo", "Bits/Sample: 8"},
          {"tiffinfo", "Photometric Interpretation: min-is-black"}}},
        {"tiff_black_and_white",
         Scan(4322, 4167, 4222, 2),
         "tif",
         {{"1F"}, {"2F"}},
         {{"tiffinfo", "Image Width: 620 Image Length: 876"}, {"tiffinfo", "Bits/Sample: 1"}}},
        {"png_colour",
         Scan(4323, 4167, 4220, 2),
         "png",
         {{"1F"}, {"2F"}},
         {{"pngcheck -v", "620 x 876 image, 24-bit RGB"}, {"pngcheck -v", "(75 dpi)"}}},
        {"png_flatbed", Scan(4323, 4162), "png", {{"1F"}}, {{"pngcheck -v", "620 x 876 image"}}},
        {"pdf_per_page",
         Scan(4325),
         "pdf",
         {{"1F"}, {"2F"}, {"3F"}},
         {{"pdfinfo", "Creator:         Vessa SC1001\nProducer:        Orbellina\n"},
          {"pdfinfo", "Pages:           1\n"},
          a4Image}},
        {"pdf_per_page_black_and_white",
         Scan(4325, 4167, 4222, 1),
         "pdf",
         {{"1F"}},
         {{"pdfimages -list", "gray    1   1  ccitt"}}},
        {"multi_page_pdf",
         Scan(4326),
         "pdf",
         {{"1F", "2F", "3F"}},
         {{"pdfinfo", "Pages:           3\n"}, {"pdfinfo", "Page size:       595.2 x 840.96 pts (A4)"}, a4Image}},
        {"multi_page_pdf_two_sided",
         Scan(4326, 4169, 4221, 2),
         "pdf",
         {{"1F", "1B", "2F", "2B"}},
         {{"pdfinfo", "Pages:           4\n"}, {"pdfimages -list", "gray    1   8  jpeg"}}},
        // The automatic scan leaves the area to the scanner (its legal-size
        // feeder); document pages become one PDF each.
        {"automatic_documents",
         Scan(4331, 4170, 4220, 2),
         "pdf",
         {{"1F"}, {"2F"}},
         {{"pdfinfo", "Pages:           1\n"}, {"pdfimages -list", "  638  1050  "}}},
    };
    // A large-size scan: the pages come as large TIFF and are saved as TIFF.
    FormatCase large{"large_tiff",
                     Scan(4330, 4167, 4220, 2),
                     "tif",
                     {{"1F"}, {"2F"}},
                     {{"tiffinfo", "Image Width: 620 Image Length: 876"}, {"tiffinfo", "Bits/Sample: 8"}}};
    large.scan.largeSize = 4080;
    cases.push_back(large);
    // Recognised text under the page image.
    FormatCase searchable{"searchable_multi_page_pdf",
                          Scan(4326, 4167, 4220, 2),
                          "pdf",
                          {{"1F", "2F"}},
                          {{"pdftotext FILE -", "SIMULATED SCANNER"}}};
    searchable.scan.searchable = 4080;
    searchable.scan.resolutionId = 4284;  // 300 dpi, for the recogniser
    cases.push_back(searchable);
    return cases;
}

class FormatTest : public RoadTest, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(FormatTest, EveryPageArrivesInAWellFormedOutput) {
    const FormatCase& c = GetParam();
    const RoadResult r = Run(c.scan);
    ASSERT_EQ(r.ended, 1) << std::hex << r.slot << " " << r.driverError.message;
    EXPECT_EQ(r.slot, 0u);

    std::vector<std::string> expected;
    unsigned int pages = 0;
    for (std::size_t i = 0; i < c.files.size(); ++i) {
        expected.push_back(Output(static_cast<unsigned int>(i + 1), c.extension).filename().string());
        pages += static_cast<unsigned int>(c.files[i].size());
    }
    EXPECT_EQ(r.outputs, expected);
    // The next index counts pages, also those of one multi-page document.
    EXPECT_EQ(r.nextIndex, 1 + pages);

    const double dpi = c.scan.resolutionId == 4284 ? 300 : 75;
    for (std::size_t i = 0; i < c.files.size() && i < r.outputs.size(); ++i) {
        const fs::path file = Outputs() / r.outputs[i];
        const std::string ext = c.extension;
        if (ext == "pdf") {
            const auto check = RunTool("qpdf --check " + Quote(file));
            EXPECT_EQ(check.status, 0) << check.output;
        } else if (ext == "png") {
            const auto check = RunTool("pngcheck " + Quote(file));
            EXPECT_EQ(check.status, 0) << check.output;
        } else if (ext == "tif") {
            const auto check = RunTool("tiffinfo -D " + Quote(file));
            EXPECT_EQ(check.status, 0) << check.output;
        } else {
            const auto exif = RunTool("exiftool -s3 -Make -Model " + Quote(file));
            EXPECT_EQ(exif.output, "Vessa\nVessa ZA120 USB\n");
        }
        for (const Expect& e : c.expects) {
            const auto out = RunTool(Command(e.command, file));
            EXPECT_NE(out.output.find(e.text), std::string::npos) << e.command << " " << file << ":\n" << out.output;
        }
        EXPECT_EQ(PageStamps(file, dpi), c.files[i]) << file;
    }
}

INSTANTIATE_TEST_SUITE_P(Road, FormatTest, ::testing::ValuesIn(FormatCases()),
                         [](const ::testing::TestParamInfo<FormatCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace roadtest
