// How the real engine encodes pages: decoded JPEG pixels, CMYK colours, JPEG for
// engine images, the smaller file of high compression, TIFF and PNG pages
// encoded from their rows, decoded pages that embed their file while
// unchanged, and skew straightened while adding a page.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "codec.h"
#include "hessom/engine.h"
#include "hessom/hessom.h"
#include "imagefixtures/fixtures.h"
#include "support/hessom_fixtures.h"

namespace fs = std::filesystem;

namespace hessom {
namespace {

using test::Quote;
using test::ReadAll;
using test::Tool;

const std::vector<std::string> kLines = {"ALPHA BRAVO CHARLIE DELTA", "ECHO FOXTROT GOLF HOTEL",
                                         "INDIA JULIET KILO LIMA",    "MIKE NOVEMBER OSCAR PAPA",
                                         "QUEBEC ROMEO SIERRA TANGO", "UNIFORM VICTOR WHISKEY XRAY"};

struct Rgb {
    int r, g, b;
};

// Four 32 x 32 quadrants of the given colours (C, M, Y, K samples for CMYK).
imagefixtures::JpegImage Quadrants(const std::vector<std::vector<std::uint8_t>>& colours, bool cmyk, bool adobe) {
    imagefixtures::JpegImage j;
    j.pixels.width = j.pixels.height = 64;
    j.pixels.samples = static_cast<std::uint32_t>(colours[0].size());
    j.pixels.data.resize(j.pixels.RowBytes() * 64);
    for (std::uint32_t y = 0; y < 64; ++y) {
        for (std::uint32_t x = 0; x < 64; ++x) {
            const auto& c = colours[(y >= 32) * 2 + (x >= 32)];
            std::memcpy(j.pixels.Row(y) + x * c.size(), c.data(), c.size());
        }
    }
    j.cmyk = cmyk;
    j.adobeInverted = adobe;
    j.quality = 95;
    j.density = {imagefixtures::Unit::Inch, 72, 72};
    return j;
}

// A quadrant's centre of a B, G, R engine image.
Rgb EnginePixel(const PATIMG& p, int quadrant) {
    const int x = quadrant % 2 == 0 ? 16 : 48, y = quadrant < 2 ? 16 : 48;
    const unsigned char* px = p.buffer + std::size_t{p.bytesPerLine} * y + 3 * x;
    return {px[2], px[1], px[0]};
}

void ExpectNear(const Rgb& got, const Rgb& want, int tolerance) {
    EXPECT_NEAR(got.r, want.r, tolerance);
    EXPECT_NEAR(got.g, want.g, tolerance);
    EXPECT_NEAR(got.b, want.b, tolerance);
}

// Each sample on the side of its full or empty value: renderers model inks
// differently (cyan may show as 0, 173, 239), but never as another colour.
void ExpectHue(const Rgb& got, const Rgb& want) {
    for (const auto& [g, w] : {std::pair{got.r, want.r}, std::pair{got.g, want.g}, std::pair{got.b, want.b}}) {
        if (w == 255) {
            EXPECT_GT(g, 120) << got.r << "," << got.g << "," << got.b;
        } else {
            EXPECT_LT(g, 70) << got.r << "," << got.g << "," << got.b;
        }
    }
}

class PageEncodingTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::path(std::getenv("TMPDIR")) / "enc";
        fs::create_directories(dir_);
        ASSERT_EQ(HessomC_exmodeset(0, 2, 0), 0);
    }
    fs::path Path(const std::string& name) const { return dir_ / name; }

    // One page in a document of compression kind 0 or 2.
    fs::path Document(const std::string& name, int kind, std::uint32_t options, const std::function<int()>& addPage) {
        const fs::path pdf = Path(name);
        EXPECT_EQ(HessomC_exmodeset(kind, 2, 0), 0);
        EXPECT_EQ(HessomC_exopen(pdf.c_str(), options, 4), 0);
        EXPECT_EQ(addPage(), 0);
        EXPECT_EQ(HessomC_exclose(nullptr), 0);
        EXPECT_EQ(Tool("qpdf --check " + Quote(pdf)).status, 0);
        return pdf;
    }
    fs::path JpegDocument(const std::string& name, const fs::path& jpeg, int kind = 0, std::uint32_t options = 0) {
        return Document(name, kind, options, [&] { return HessomC_addimage(jpeg.c_str()); });
    }
    fs::path ImageDocument(const std::string& name, const PATIMG& page, int kind = 0, std::uint32_t options = 0) {
        return Document(name, kind, options, [&] { return HessomC_spmake(&page, nullptr); });
    }
    // "jpeg 800 1000 rgb" for the first image of a document.
    static std::string ImageKind(const fs::path& pdf) {
        const std::string list = Tool("pdfimages -list " + Quote(pdf)).out;
        std::smatch m;
        if (!std::regex_search(list, m,
                               std::regex(R"(\n\s+1\s+0 image\s+(\d+)\s+(\d+)\s+(\w+)\s+\d+\s+\d+\s+(\w+))"))) {
            return list;
        }
        return m[4].str() + " " + m[1].str() + " " + m[2].str() + " " + m[3].str();
    }
    static std::string PageSize(const fs::path& pdf) {
        const std::string info = Tool("pdfinfo " + Quote(pdf)).out;
        std::smatch m;
        return std::regex_search(info, m, std::regex(R"(Page size:\s+([\d.]+ x [\d.]+) pts)")) ? m[1].str() : info;
    }
    fs::path TextJpeg(const std::string& name, std::int32_t type, int dpi, double skewDegrees = 0) {
        OwnedImage page = test::TextPage(type, 4 * dpi, 2 * dpi, dpi, kLines);
        const fs::path p = Path(name);
        if (skewDegrees == 0) {
            test::WriteJpeg(page.image, p, {false, 1, dpi, dpi, 90});
        } else {
            test::WriteJpeg(test::Skewed(page.image, skewDegrees).image, p, {false, 1, dpi, dpi, 90});
        }
        return p;
    }

    fs::path dir_;
};

TEST_F(PageEncodingTest, DecodedPixelsAreBlueGreenRedOrGrey) {
    struct Case {
        const char* name;
        std::vector<std::vector<std::uint8_t>> colours;
        bool cmyk, adobe;
        std::vector<Rgb> want;  // per quadrant
    };
    const std::vector<Rgb> cmykWant = {{0, 255, 255}, {255, 0, 255}, {255, 255, 0}, {0, 0, 0}};
    const std::vector<std::vector<std::uint8_t>> cmyk = {
        {255, 0, 0, 0}, {0, 255, 0, 0}, {0, 0, 255, 0}, {0, 0, 0, 255}};
    const std::vector<Case> cases = {
        {"rgb",
         {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}},
         false,
         false,
         {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}}},
        {"adobe cmyk", cmyk, true, true, cmykWant},
        {"plain cmyk", cmyk, true, false, cmykWant},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path jpeg = Path(std::string(c.name) + ".jpg");
        ASSERT_TRUE(imagefixtures::WriteJpeg(jpeg, Quadrants(c.colours, c.cmyk, c.adobe)));
        PATIMG out{};
        ASSERT_EQ(HessomF_spJPEGdecode(jpeg.c_str(), 0, &out), 0);
        ASSERT_NE(out.buffer, nullptr);
        EXPECT_EQ(out.type, PATIMG_TYPE_COLOR);
        EXPECT_EQ(out.bytesPerLine, 192u);
        EXPECT_EQ(out.xResolution, 72);
        for (int q = 0; q < 4; ++q) ExpectNear(EnginePixel(out, q), c.want[q], 12);
        HessomF_spfreeimage(&out);
    }
    // Grey stays one byte a pixel.
    const fs::path grey = Path("grey.jpg");
    ASSERT_TRUE(imagefixtures::WriteJpeg(grey, Quadrants({{0}, {85}, {170}, {255}}, false, false)));
    PATIMG out{};
    ASSERT_EQ(HessomF_spJPEGdecode(grey.c_str(), 0, &out), 0);
    EXPECT_EQ(out.type, PATIMG_TYPE_GRAY);
    EXPECT_EQ(out.bytesPerLine, 64u);
    EXPECT_NEAR(out.buffer[64 * 16 + 48], 85, 4);
    EXPECT_NEAR(out.buffer[64 * 48 + 16], 170, 4);
    HessomF_spfreeimage(&out);
    // Truncated scan data is refused, never returned grey.
    std::vector<std::uint8_t> cut = imagefixtures::ReadBytes(grey);
    cut.resize(cut.size() * 2 / 3);
    ASSERT_TRUE(imagefixtures::WriteBytes(Path("cut.jpg"), cut));
    EXPECT_EQ(HessomF_spJPEGdecode(Path("cut.jpg").c_str(), 0, &out), HESSOM_E_MALFORMED);
}

// CMYK pages render in their colours whether they pass through (with the
// inverted decode for Adobe's files) or are re-encoded as R, G, B.
TEST_F(PageEncodingTest, CmykPagesShowTheirColours) {
    const std::vector<std::vector<std::uint8_t>> cmyk = {
        {255, 0, 0, 0}, {0, 255, 0, 0}, {0, 0, 255, 0}, {0, 0, 0, 255}};
    const std::vector<Rgb> want = {{0, 255, 255}, {255, 0, 255}, {255, 255, 0}, {0, 0, 0}};
    for (bool adobe : {true, false}) {
        const fs::path jpeg = Path(adobe ? "adobe.jpg" : "plain.jpg");
        ASSERT_TRUE(imagefixtures::WriteJpeg(jpeg, Quadrants(cmyk, true, adobe)));
        for (int kind : {0, 2}) {
            SCOPED_TRACE(std::string(adobe ? "adobe" : "plain") + " kind " + std::to_string(kind));
            const fs::path pdf = JpegDocument("cmyk.pdf", jpeg, kind);
            EXPECT_EQ(ImageKind(pdf), kind == 0 ? "jpeg 64 64 cmyk" : "jpeg 64 64 rgb");
            if (kind == 0) {
                EXPECT_EQ(test::FirstImageStream(pdf), ReadAll(jpeg));
            }
            PixPtr shown = test::Render(pdf, 72, true);
            ASSERT_TRUE(shown);
            for (int q = 0; q < 4; ++q) {
                SCOPED_TRACE(q);
                l_int32 r = 0, g = 0, b = 0;
                pixGetRGBPixel(shown.get(), q % 2 == 0 ? 16 : 48, q < 2 ? 16 : 48, &r, &g, &b);
                ExpectHue({r, g, b}, want[q]);
            }
        }
    }
}

// Normal compression: colour and grey engine pages are JPEG (quality 85,
// smaller than the pixels), 1-bit pages G4. High compression: colour and grey
// pages, JPEG files included, come down to 200 dpi at quality 50, on the same
// page size: a colour page takes at most 40 % of the normal size (a text page,
// which compresses well already, somewhat more); 1-bit pages stay G4.
TEST_F(PageEncodingTest, HighCompressionMakesASmallerFileOfTheSamePageSize) {
    OwnedImage colourPhoto = test::NoisePage(PATIMG_TYPE_COLOR, 1200, 1500, 300);
    OwnedImage greyText = test::TextPage(PATIMG_TYPE_GRAY, 1200, 1500, 300, kLines);
    OwnedImage bits = test::TextPage(PATIMG_TYPE_BW, 1200, 1500, 300, kLines);
    const fs::path colourJpeg = Path("photo.jpg");
    test::WriteJpeg(colourPhoto.image, colourJpeg, {false, 1, 300, 300, 90});
    const fs::path greyJpeg = Path("text.jpg");
    test::WriteJpeg(greyText.image, greyJpeg, {true, 1, 300, 300, 90});
    struct Case {
        const char* name;
        std::function<fs::path(const std::string&, int)> make;
        const char* normal;
        const char* high;
        double ratio;  // most of the normal size that high compression may take
    };
    const std::vector<Case> cases = {
        {"colour engine page", [&](const std::string& n, int k) { return ImageDocument(n, colourPhoto.image, k); },
         "jpeg 1200 1500 rgb", "jpeg 800 1000 rgb", 0.4},
        {"grey engine page", [&](const std::string& n, int k) { return ImageDocument(n, greyText.image, k); },
         "jpeg 1200 1500 gray", "jpeg 800 1000 gray", 0.6},
        {"colour jpeg", [&](const std::string& n, int k) { return JpegDocument(n, colourJpeg, k); },
         "jpeg 1200 1500 rgb", "jpeg 800 1000 rgb", 0.4},
        {"progressive grey jpeg", [&](const std::string& n, int k) { return JpegDocument(n, greyJpeg, k); },
         "jpeg 1200 1500 gray", "jpeg 800 1000 gray", 0.6},
        {"1-bit page", [&](const std::string& n, int k) { return ImageDocument(n, bits.image, k); },
         "ccitt 1200 1500 gray", "ccitt 1200 1500 gray", 1.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path normal = c.make("normal.pdf", 0);
        const fs::path high = c.make("high.pdf", 2);
        EXPECT_EQ(ImageKind(normal), c.normal);
        EXPECT_EQ(ImageKind(high), c.high);
        EXPECT_EQ(PageSize(normal), "288 x 360");
        EXPECT_EQ(PageSize(high), "288 x 360");
        const double ratio = double(fs::file_size(high)) / double(fs::file_size(normal));
        EXPECT_LE(ratio, c.ratio);
    }
    // Engine JPEG at quality 85 is far smaller than the colour pixels.
    const fs::path normal = ImageDocument("q85.pdf", colourPhoto.image);
    EXPECT_LT(fs::file_size(normal), 1200u * 1500u * 3u / 4u);
}

// Engine images are JPEG at quality 85 (colour subsampled 4:2:0), or 50 under
// high compression, as exiftool reads the embedded streams.
TEST_F(PageEncodingTest, EngineImagesAreJpegsOfTheSettingsQuality) {
    struct Case {
        std::int32_t type;
        int kind;
        const char* quality;
        const char* subsampling;  // "" for grey
    };
    const std::vector<Case> cases = {{PATIMG_TYPE_COLOR, 0, "85", "YCbCr4:2:0 (2 2)"},
                                     {PATIMG_TYPE_COLOR, 2, "50", "YCbCr4:2:0 (2 2)"},
                                     {PATIMG_TYPE_GRAY, 0, "85", ""},
                                     {PATIMG_TYPE_GRAY, 2, "50", ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + " kind " + std::to_string(c.kind));
        OwnedImage page = test::NoisePage(c.type, 600, 400, 300);
        const fs::path pdf = ImageDocument("quality.pdf", page.image, c.kind);
        const fs::path stream = Path("stream.jpg");
        test::WriteAll(stream, test::FirstImageStream(pdf));
        std::string want = std::string(c.quality) + "\n";
        if (c.subsampling[0] != '\0') want += std::string(c.subsampling) + "\n";
        EXPECT_EQ(Tool("exiftool -s3 -JPEGQualityEstimate -YCbCrSubSampling " + Quote(stream)).out, want);
    }
}

// A TIFF or PNG page of 8-bit rows is encoded as its rows are read, into the
// very stream and page size its engine image gives, under both compression
// kinds (high compression also reduces it); files the rows cannot go straight
// from, and pixel work, are refused.
TEST_F(PageEncodingTest, ImageFilesGiveTheirEngineImagesPage) {
    using imagefixtures::Density;
    using imagefixtures::Unit;
    const Density dpi300{Unit::Inch, 300, 300};
    // The engine image's B, G, R or grey rows as the file's R, G, B or grey ones.
    const auto filePixels = [](const PATIMG& page) {
        const bool colour = page.type == PATIMG_TYPE_COLOR;
        imagefixtures::Pixels px;
        px.width = static_cast<std::uint32_t>(page.width);
        px.height = static_cast<std::uint32_t>(page.height);
        px.samples = colour ? 3 : 1;
        px.data.resize(px.RowBytes() * px.height);
        for (std::uint32_t y = 0; y < px.height; ++y) {
            const std::uint8_t* from = page.buffer + std::size_t{page.bytesPerLine} * y;
            std::uint8_t* to = px.Row(y);
            for (std::uint32_t x = 0; x < px.width; ++x) {
                if (colour) {
                    to[3 * x] = from[3 * x + 2];
                    to[3 * x + 1] = from[3 * x + 1];
                    to[3 * x + 2] = from[3 * x];
                } else {
                    to[x] = from[x];
                }
            }
        }
        return px;
    };
    struct Case {
        const char* name;
        std::int32_t type;
        bool png;
        int kind;
    };
    const std::vector<Case> cases = {{"colour TIFF", PATIMG_TYPE_COLOR, false, 0},
                                     {"colour TIFF, high compression", PATIMG_TYPE_COLOR, false, 2},
                                     {"grey TIFF", PATIMG_TYPE_GRAY, false, 0},
                                     {"grey TIFF, high compression", PATIMG_TYPE_GRAY, false, 2},
                                     {"colour PNG", PATIMG_TYPE_COLOR, true, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OwnedImage page = test::NoisePage(c.type, 900, 1200, 300);
        const fs::path file = Path(c.png ? "page.png" : "page.tif");
        if (c.png) {
            imagefixtures::PngImage png;
            png.pixels = filePixels(page.image);
            png.density = dpi300;
            ASSERT_TRUE(imagefixtures::WritePng(file, png));
        } else {
            imagefixtures::TiffImage tiff;
            tiff.pixels = filePixels(page.image);
            tiff.density = dpi300;
            ASSERT_TRUE(imagefixtures::WriteTiff(file, tiff));
        }
        const fs::path fromFile = JpegDocument("file.pdf", file, c.kind);
        const fs::path fromImage = ImageDocument("image.pdf", page.image, c.kind);
        EXPECT_EQ(test::FirstImageStream(fromFile), test::FirstImageStream(fromImage));
        EXPECT_NE(test::FirstImageStream(fromFile), "");
        EXPECT_EQ(PageSize(fromFile), "216 x 288");
        EXPECT_EQ(PageSize(fromImage), "216 x 288");
    }

    struct Refused {
        const char* name;
        std::uint32_t bits;
        Density density;
        std::uint32_t options;
    };
    const std::vector<Refused> refused = {{"1-bit rows", 1, dpi300, 0},
                                          {"16-bit rows", 16, dpi300, 0},
                                          {"no resolution", 8, Density{}, 0},
                                          {"skew asked for", 8, dpi300, HESSOM_OPT_SKEW},
                                          {"text asked for", 8, dpi300, HESSOM_OPT_SEARCHABLE}};
    for (const Refused& c : refused) {
        SCOPED_TRACE(c.name);
        imagefixtures::TiffImage tiff;
        tiff.pixels = imagefixtures::Pattern(90, 120, c.bits, 1);
        tiff.density = c.density;
        const fs::path file = Path("refused.tif");
        ASSERT_TRUE(imagefixtures::WriteTiff(file, tiff));
        ASSERT_EQ(HessomC_exmodeset(0, 2, 0), 0);
        ASSERT_EQ(HessomC_exopen(Path("refused.pdf").c_str(), c.options, 4), 0);
        EXPECT_EQ(HessomC_addimage(file.c_str()), HESSOM_E_ARGUMENT);
        EXPECT_EQ(HessomC_exclose(nullptr), 0);
    }
}

// A decoded JPEG added as an engine image embeds its file while pixels and
// file are as decoded; otherwise its pixels are encoded.
TEST_F(PageEncodingTest, DecodedPagesEmbedTheirFileWhileUnchanged) {
    const fs::path jpeg = TextJpeg("page.jpg", PATIMG_TYPE_COLOR, 150);
    const std::string file = ReadAll(jpeg);
    struct Case {
        const char* name;
        std::function<void(PATIMG&)> change;
        bool embedded;
        const char* pageSize;
    };
    const std::vector<Case> cases = {
        {"unchanged", [](PATIMG&) {}, true, "288 x 144"},
        {"another resolution", [](PATIMG& p) { p.xResolution = p.yResolution = 300; }, true, "144 x 72"},
        {"one pixel changed", [](PATIMG& p) { p.buffer[1000] ^= 0x80; }, false, "288 x 144"},
        {"file rewritten", [&](PATIMG&) { test::WriteAll(jpeg, file + std::string(1, '\0')); }, false, "288 x 144"},
        {"file gone", [&](PATIMG&) { fs::remove(jpeg); }, false, "288 x 144"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::WriteAll(jpeg, file);
        PATIMG decoded{};
        ASSERT_EQ(HessomF_spJPEGdecode(jpeg.c_str(), 0, &decoded), 0);
        c.change(decoded);
        const std::string now = fs::exists(jpeg) ? ReadAll(jpeg) : std::string();
        const fs::path pdf = ImageDocument("decoded.pdf", decoded);
        const std::string stream = test::FirstImageStream(pdf);
        EXPECT_EQ(stream == now, c.embedded);
        EXPECT_NE(stream, "");
        EXPECT_EQ(ImageKind(pdf), "jpeg 600 300 rgb");
        EXPECT_EQ(PageSize(pdf), c.pageSize);
        EXPECT_EQ(HessomF_spfreeimage(&decoded), 0);
    }
    // A freed buffer forgets its file.
    test::WriteAll(jpeg, file);
    PATIMG decoded{};
    ASSERT_EQ(HessomF_spJPEGdecode(jpeg.c_str(), 0, &decoded), 0);
    OwnedImage copy;
    ASSERT_EQ(CopyImage(decoded, &copy), 0);
    HessomF_spfreeimage(&decoded);
    copy.image.xResolution = copy.image.yResolution = 150;
    EXPECT_NE(test::FirstImageStream(ImageDocument("copy.pdf", copy.image)), file);
}

TEST_F(PageEncodingTest, SkewIsStraightenedWhileAddingAPage) {
    // Half a degree is the threshold: a 0.3 degree page goes in as it is.
    const fs::path slight = TextJpeg("slight.jpg", PATIMG_TYPE_COLOR, 300, 0.3);
    EXPECT_EQ(test::FirstImageStream(JpegDocument("slight.pdf", slight, 0, HESSOM_OPT_SKEW)), ReadAll(slight));

    // 3 degrees is straightened to within 0.2 on the render, on a JPEG page and
    // on a 1200 dpi page, where orientation is not measured.
    const fs::path skewed = TextJpeg("skewed.jpg", PATIMG_TYPE_GRAY, 300, 3.0);
    EXPECT_NEAR(std::fabs(test::RenderedSkewDegrees(JpegDocument("as-is.pdf", skewed))), 3.0, 0.2);
    const fs::path straight = JpegDocument("straight.pdf", skewed, 0, HESSOM_OPT_SKEW);
    EXPECT_LT(std::fabs(test::RenderedSkewDegrees(straight)), 0.2);
    EXPECT_EQ(PageSize(straight), "288 x 144");

    OwnedImage fine = test::TextPage(PATIMG_TYPE_GRAY, 4800, 2400, 1200, kLines);
    OwnedImage fineSkewed = test::Skewed(fine.image, -3.0);
    const fs::path deskewed = ImageDocument("fine.pdf", fineSkewed.image, 0, HESSOM_OPT_SKEW | HESSOM_OPT_DIRECTION);
    EXPECT_LT(std::fabs(test::RenderedSkewDegrees(deskewed)), 0.2);
    EXPECT_EQ(ImageKind(deskewed), "jpeg 4800 2400 gray");
}

}  // namespace
}  // namespace hessom
