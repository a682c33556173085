/*
 * Checks the page converter end to end on simulated pages, and its pixel operations on their own.
 * The helpers draw a page into a folder under the sandbox root, convert it and take the file path
 * and photo flag from the results; the tests then decode the written TIFF or read its tags.
 * Expected sizes follow from 8.5 x 11 in times the dpi. The tests share one folder, so a test that
 * compares listings takes the first one after its own sources are written.
 */
#include "kelvsdi/kelvsdi.h"

#include <gtest/gtest.h>
#include <leptonica/allheaders.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "converter.h"
#include "imagecapture/sim/page.h"
#include "imaging/decoder.h"
#include "imaging/encoder.h"
#include "kelvsdi/photo.h"
#include "orbtest/sandbox.h"
#include "page_ops.h"

namespace {

namespace fs = std::filesystem;
using foundation::Value;

// Gathers what the command prints in pieces of up to 511 characters, so long lines come out
// joined. When the pipe cannot be opened the text is empty, and the exit status is dropped: a
// caller sees a failed command only by what the text lacks.
std::string run(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    char buf[512];
    while (p != nullptr && std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
    if (p != nullptr) ::pclose(p);
    return out;
}

// create_directories accepts a folder that is already there, so this can be called each time the
// path is needed.
fs::path folder() {
    const fs::path f = orbtest::sandboxRoot() / "pages";
    fs::create_directories(f);
    return f;
}

// A simulated page of 8.5 x 11 in at dpi, written as a JPEG or a TIFF of the
// row layout (grey is its luma, 16 bits v x 257, 1 bit a threshold at the
// middle), every tone scaled so that white becomes `paper`, its resolution tag
// saying dpi unless told otherwise.
fs::path makeSource(const std::string& name, double dpi, const std::string& variant, imaging::Format format,
                    imaging::RowLayout layout, int paper = 255, double taggedDpi = 0) {
    imagecapture::sim::PageSpec s;
    // A whole, even dpi gives whole sizes, as 50 gives 425 x 550; an odd one loses half a pixel of
    // width to the cast.
    s.width = static_cast<std::uint32_t>(8.5 * dpi);
    s.height = static_cast<std::uint32_t>(11 * dpi);
    s.dpi = dpi;
    s.variant = variant;
    s.deviceName = "Vessa ZA540";
    const imagecapture::sim::PageRenderer r(s);
    imaging::EncodeOptions o;
    o.format = format;
    o.width = s.width;
    o.height = s.height;
    o.input = layout;
    // Only the tag takes taggedDpi, the drawing keeps dpi: a page drawn at 50 and tagged 600 still
    // has 425 x 550 pixels, but they claim to cover about 0.71 x 0.92 in.
    const double tag = taggedDpi > 0 ? taggedDpi : dpi;
    o.resolution = imaging::Resolution{true, tag, tag};
    const fs::path path = folder() / name;
    imaging::Encoder e;
    EXPECT_TRUE(e.Open(path, o));
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(s.width) * 3);
    std::vector<std::uint8_t> row(static_cast<std::size_t>(imaging::RowBytes(s.width, layout)));
    for (std::uint32_t y = 0; y < s.height; ++y) {
        r.renderRGB(y, 1, rgb.data());
        // Whole-number scaling that rounds down: with paper 230, 255 becomes 230, 128 becomes 115
        // and 0 stays 0.
        for (auto& v : rgb) v = static_cast<std::uint8_t>(v * paper / 255);
        // The bilevel branch only sets bits, so without this the white pixels of the row above
        // would stay in the row.
        std::fill(row.begin(), row.end(), 0);
        for (std::uint32_t x = 0; x < s.width; ++x) {
            const std::uint8_t* p = rgb.data() + 3 * x;
            const std::uint8_t l = kelvsdi::lumaOf(p, 3);
            if (layout == imaging::kBilevel) {
                // White is a set bit, with the leftmost pixel in the highest bit: x = 10 falls in
                // byte 1 under the mask 0x80 >> 2 = 0x20.
                if (l > 127) row[x >> 3] = static_cast<std::uint8_t>(row[x >> 3] | (0x80 >> (x & 7)));
            } else if (layout == imaging::kGrey8) {
                row[x] = l;
            } else if (layout == imaging::kGrey16) {
                // Both bytes are equal, so the sample reads the same in either byte order: 200
                // gives 0xC8C8, which is 51400.
                row[2 * x] = row[2 * x + 1] = l;
            } else if (layout == imaging::kRgb48) {
                for (int c = 0; c < 3; ++c) row[6 * x + 2 * c] = row[6 * x + 2 * c + 1] = p[c];
            } else {
                for (int c = 0; c < 3; ++c) row[3 * x + c] = p[c];
            }
        }
        e.WriteRows(row.data(), 1);
    }
    EXPECT_TRUE(e.Finish());
    return path;
}

fs::path makePage(const std::string& name, double dpi, const std::string& variant = "document",
                  imaging::Format format = imaging::Format::Jpeg, double taggedDpi = 0) {
    return makeSource(name, dpi, variant, format, imaging::kRgb24, 255, taggedDpi);
}

// answer is the converter's return value, 0 on success; results holds one Value for each page
// written.
struct Out {
    int answer;
    std::vector<Value> results;
};

// Makes a new converter for each call. In mc3, 0 keeps the page whole, 1 crops to the photo found,
// 2 gives the largest region and 3 every region; dpi 0 keeps the page's own resolution. The
// argument between attr and brightness is the unsharp mask's level, fixed at 0 here, so a test of
// sharpening has to call ConvertJpegToTiff itself.
Out convert(const fs::path& src, int mc3, int bps, unsigned dpi, std::uint32_t attr = 0x4000, int brightness = 0,
            std::uint32_t docType = 0) {
    Out o;
    o.answer =
        KelvSDI::create()->ConvertJpegToTiff(o.results, src, mc3, bps, dpi, false, docType, 0, attr, 0, brightness);
    return o;
}

// The lookups here and in photoOf are used unchecked, so the Value must come from a conversion
// that worked.
fs::path urlOf(const Value& v) { return *v.find("URL")->asString(); }
int photoOf(const Value& v) { return static_cast<int>(*v.find("PHOTO")->asInteger()); }

// Sorted because directory_iterator promises no order. Two listings differ when a file was added,
// removed or renamed, but not when only its contents changed.
std::vector<fs::path> listing() {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(folder())) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
}

// Checks the tags with tiffinfo, a reader apart from the project's own decoder, and the pixels
// with that decoder. The one JPEG serves every case, so a conversion must leave it in place.
TEST(KelvSDI, EveryBitDepthIsWrittenAsLibtiffReadsIt) {
    const auto src = makePage("page.jpg", 100);
    struct Case {
        int bps;
        const char* bits;
        const char* samples;
        const char* scheme;
    };
    // Uncompressed, as the page is read once and deleted; 1 bit stays Group 4.
    const Case cases[] = {{24, "8", "3", "None"},
                          {8, "8", "1", "None"},
                          {1, "1", "1", "CCITT Group 4"},
                          {16, "16", "1", "None"},
                          {48, "16", "3", "None"}};
    for (const auto& c : cases) {
        const auto out = convert(src, 0, c.bps, 100);
        ASSERT_EQ(out.answer, 0) << c.bps;
        ASSERT_EQ(out.results.size(), 1u);
        const auto tiff = urlOf(out.results[0]);
        // The quotes keep a path with spaces as one argument, and 2>&1 brings tiffinfo's error
        // output into the text that a failing check prints.
        const std::string info = run("tiffinfo '" + tiff.string() + "' 2>&1");
        EXPECT_NE(info.find(std::string("Bits/Sample: ") + c.bits), std::string::npos) << c.bps << info;
        EXPECT_NE(info.find(std::string("Samples/Pixel: ") + c.samples), std::string::npos) << c.bps << info;
        EXPECT_NE(info.find(std::string("Compression Scheme: ") + c.scheme), std::string::npos) << c.bps << info;
        EXPECT_NE(info.find("Resolution: 100, 100 pixels/inch"), std::string::npos) << info;
        // The stamp survives every depth, 1 bit included.
        imaging::Image image;
        ASSERT_EQ(imaging::DecodeImage(tiff, &image), imaging::Error::None);
        imagecapture::sim::GreyImage g{image.width, image.height, {}};
        for (std::uint32_t y = 0; y < image.height; ++y) {
            for (std::uint32_t x = 0; x < image.width; ++x) {
                const std::uint8_t* r = image.Row(y);
                const int b = image.layout.bitsPerSample;
                // Brings every depth back to 8-bit grey for readStamp: a bit becomes 0 or 255,
                // otherwise the pixel's first sample is taken, at 16 bits its second byte. At 48
                // bits, x = 10 reads byte 10 x 3 x 2 + 1 = 61.
                std::uint8_t v = b == 1 ? ((r[x >> 3] & (0x80 >> (x & 7))) ? 255 : 0)
                                        : r[(x * image.layout.colourSamples) * (b / 8) + (b / 8 - 1)];
                g.pixels.push_back(v);
            }
        }
        EXPECT_TRUE(imagecapture::sim::readStamp(g, 100)) << c.bps;
        fs::remove(tiff);
    }
    // 16 bits are the 8-bit value times 257: white is 65535.
    const auto grey16 = convert(src, 0, 16, 100);
    imaging::Image image;
    ASSERT_EQ(imaging::DecodeImage(urlOf(grey16.results[0]), &image, {}), imaging::Error::None);
    // Joins the two bytes of the leftmost pixel, low byte first, in the last row but one, where
    // the paper is white: 255 x 257 = 65535.
    EXPECT_EQ(image.Row(image.height - 2)[0] | (image.Row(image.height - 2)[1] << 8), 65535);
}

// Binary mode and streambuf iterators skip and translate nothing, so equal strings mean equal
// files.
std::string bytesOf(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A TIFF that already is the page asked for is renamed into place, byte for
// byte, with the photo test of a decoded page; anything that changes pixels,
// another depth or another resolution decodes and writes it anew.
TEST(KelvSDI, AnAlreadyFittingTiffPassesThroughByRename) {
    for (const char* variant : {"document", "photo"}) {
        SCOPED_TRACE(variant);
        const fs::path src = makePage(std::string(variant) + ".tif", 50, variant, imaging::Format::Tiff);
        const std::string original = bytesOf(src);
        // Passing through moves the source away, so this copy is what puts it back before each
        // further conversion.
        const fs::path copy = folder() / (std::string(variant) + "-copy.tif");
        fs::copy_file(src, copy, fs::copy_options::overwrite_existing);
        imaging::Image whole;
        ASSERT_EQ(imaging::DecodeImage(src, &whole), imaging::Error::None);
        // The expected flag comes from the photo test on the decoded pixels; the converter has to
        // report the same one for a file that it only renames.
        const int photo = kelvsdi::isPhotoArea(whole.pixels.data(), whole.width, 3, 0, 0, whole.width, whole.height);
        EXPECT_EQ(photo, std::string(variant) == "photo");

        // The paper lift (a feeder's pages) leaves white paper as it is.
        for (const auto& [dpi, docType] : {std::pair{50u, 0u}, std::pair{0u, 0u}, std::pair{50u, 4096u}}) {
            // The three pairs ask for the tagged 50 dpi, for the page's own resolution (0) and for
            // the paper lift (4096). None of them changes a pixel, so all three must end in a
            // rename.
            if (!fs::exists(src)) fs::copy_file(copy, src);
            const auto out = convert(src, 0, 24, dpi, 0x4000, 0, docType);
            ASSERT_EQ(out.answer, 0);
            ASSERT_EQ(out.results.size(), 1u);
            EXPECT_EQ(urlOf(out.results[0]), folder() / (std::string(variant) + ".tiff"));
            // A missing source and equal bytes together show a move; a page written anew leaves
            // its source, as the cases further down check.
            EXPECT_FALSE(fs::exists(src));
            EXPECT_EQ(bytesOf(urlOf(out.results[0])), original);
            EXPECT_EQ(photoOf(out.results[0]), photo);
            fs::remove(urlOf(out.results[0]));
        }
        fs::remove(copy);
    }
    const fs::path src = makePage("kept.tif", 50, "document", imaging::Format::Tiff);
    const fs::path grey = makeSource("grey-paper.tif", 50, "document", imaging::Format::Tiff, imaging::kRgb24, 230);
    // Each case departs from a fitting request in one thing only, so a failure points at the
    // condition that let the page through. The lift needs its own source: only paper below white
    // gives it something to change.
    const struct {
        const char* what;
        fs::path src;
        int bps;
        unsigned dpi;
        int brightness;
        std::uint32_t docType;
    } rewritten[] = {{"another depth", src, 8, 50, 0, 0},
                     {"another resolution", src, 24, 100, 0, 0},
                     {"brightness", src, 24, 50, 20, 0},
                     {"grey paper lifted", grey, 24, 50, 0, 4096}};
    for (const auto& c : rewritten) {
        const auto out = convert(c.src, 0, c.bps, c.dpi, 0x4000, c.brightness, c.docType);
        ASSERT_EQ(out.answer, 0) << c.what;
        // The first three cases share one source, so a rewrite that took it away would also break
        // the case after it.
        EXPECT_TRUE(fs::exists(c.src)) << c.what;
        EXPECT_NE(bytesOf(urlOf(out.results[0])), bytesOf(c.src)) << c.what;
        fs::remove(urlOf(out.results[0]));
    }
}

// The source is drawn at 200 dpi, whatever its name says, so it measures 1700 x 2200. 100 dpi
// halves that to 850 x 1100 and 400 dpi doubles it to 3400 x 4400.
TEST(KelvSDI, ResolutionChangesHalveOrDoubleTheSizeAndSetTheTags) {
    const auto src = makePage("page600.jpg", 200);
    struct Case {
        unsigned dpi;
        std::uint32_t width, height;
    };
    for (const Case c : {Case{100, 850, 1100}, Case{400, 3400, 4400}}) {
        const auto out = convert(src, 0, 24, c.dpi);
        ASSERT_EQ(out.answer, 0);
        imaging::ImageProperties p;
        ASSERT_EQ(imaging::ReadProperties(urlOf(out.results[0]), &p), imaging::Error::None);
        EXPECT_EQ(p.width, c.width);
        EXPECT_EQ(p.height, c.height);
        EXPECT_EQ(p.resolution.x, c.dpi);
        EXPECT_EQ(p.resolution.y, c.dpi);
        fs::remove(urlOf(out.results[0]));
    }
}

// The photo's size may be off by 8 pixels, 0.16 in at 50 dpi, as its edges are found from the
// picture. The document must keep exactly 425 x 550, which shows that nothing was cut from it.
TEST(KelvSDI, AutoCropFindsThePhotoAndLeavesADocumentWhole) {
    const auto photo = makePage("photo.jpg", 50, "photo");
    const auto out = convert(photo, 1, 24, 50);
    ASSERT_EQ(out.answer, 0);
    ASSERT_EQ(out.results.size(), 1u);
    EXPECT_EQ(photoOf(out.results[0]), 1);
    imaging::ImageProperties p;
    ASSERT_EQ(imaging::ReadProperties(urlOf(out.results[0]), &p), imaging::Error::None);
    // The photo spans 6.5 x 8.5 in from (1, 1): about 325 x 425 at 50 dpi.
    EXPECT_NEAR(p.width, 325, 8);
    EXPECT_NEAR(p.height, 425, 8);

    const auto doc = makePage("doc.jpg", 50);
    const auto whole = convert(doc, 1, 24, 50);
    ASSERT_EQ(whole.answer, 0);
    ASSERT_EQ(whole.results.size(), 1u);
    EXPECT_EQ(photoOf(whole.results[0]), 0);
    ASSERT_EQ(imaging::ReadProperties(urlOf(whole.results[0]), &p), imaging::Error::None);
    EXPECT_EQ(p.width, 425u);
    EXPECT_EQ(p.height, 550u);
}

TEST(KelvSDI, MultiCropGivesThreePhotosInReadingOrder) {
    const auto src = makePage("three.jpg", 50, "photos3");
    const auto out = convert(src, 3, 24, 50);
    ASSERT_EQ(out.answer, 0);
    ASSERT_EQ(out.results.size(), 3u);
    std::vector<imaging::ImageProperties> p(3);
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(imaging::ReadProperties(urlOf(out.results[i]), &p[i]), imaging::Error::None);
        EXPECT_EQ(photoOf(out.results[i]), 1);
    }
    // Top left and top right are alike; the bottom one is the widest.
    EXPECT_NEAR(p[0].width, p[1].width, 3);
    // 100 pixels are 2 in at 50 dpi, far beyond the 3 by which the upper two may differ, so this
    // also fixes that the bottom photo comes last.
    EXPECT_GT(p[2].width, p[0].width + 100);
    // Numbered beside the source.
    EXPECT_EQ(urlOf(out.results[0]).filename(), "three.tiff");
    EXPECT_EQ(urlOf(out.results[1]).filename(), "three 1.tiff");
    EXPECT_EQ(urlOf(out.results[2]).filename(), "three 2.tiff");
    // The largest region alone.
    const auto biggest = convert(src, 2, 24, 50);
    ASSERT_EQ(biggest.results.size(), 1u);
    imaging::ImageProperties b;
    ASSERT_EQ(imaging::ReadProperties(urlOf(biggest.results[0]), &b), imaging::Error::None);
    // The bottom photo is the widest, so an equal width shows that it was the one picked. p was
    // filled before this conversion, so the comparison does not depend on the earlier files.
    EXPECT_EQ(b.width, p[2].width);
}

// Regions are measured on paper: a page whose three photos are each under one
// square inch (tagged at 600 dpi, drawn at 50) has none left, so multi-crop
// gives the whole page.
TEST(KelvSDI, RegionsUnderOneSquareInchAreDroppedAndNoneLeftGivesTheWholePage) {
    // One square inch at 600 dpi is 360000 pixels, more than the 425 x 550 = 233750 of the whole
    // page, so no region can reach it.
    const auto src = makePage("small.jpg", 50, "photos3", imaging::Format::Jpeg, 600);
    // Asking for the tagged 600 dpi rules out resampling, so the whole page must come out with the
    // pixels it was drawn with.
    const auto out = convert(src, 3, 24, 600);
    ASSERT_EQ(out.answer, 0);
    ASSERT_EQ(out.results.size(), 1u);
    imaging::ImageProperties p;
    ASSERT_EQ(imaging::ReadProperties(urlOf(out.results[0]), &p), imaging::Error::None);
    EXPECT_EQ(p.width, 425u);
    EXPECT_EQ(p.height, 550u);
}

// The source is read by what it holds, whatever its name says.
TEST(KelvSDI, TheSourceFormatIsFoundFromTheContent) {
    struct Case {
        const char* name;
        imaging::Format format;
    };
    // A JPEG under a TIFF's name, a JPEG with no extension and a TIFF under a JPEG's name. At 20
    // dpi each is 170 x 220, and the result ends in .tiff whatever the source was called.
    for (const Case c : {Case{"jpeg-named.tif", imaging::Format::Jpeg}, Case{"jpeg-nameless", imaging::Format::Jpeg},
                         Case{"tiff-named.jpg", imaging::Format::Tiff}}) {
        const auto src = makePage(c.name, 20, "document", c.format);
        const auto out = convert(src, 0, 24, 20);
        ASSERT_EQ(out.answer, 0) << c.name;
        ASSERT_EQ(out.results.size(), 1u) << c.name;
        imaging::ImageProperties p;
        ASSERT_EQ(imaging::ReadProperties(urlOf(out.results[0]), &p), imaging::Error::None) << c.name;
        EXPECT_EQ(p.width, 170u) << c.name;
        EXPECT_EQ(p.height, 220u) << c.name;
        EXPECT_EQ(urlOf(out.results[0]).extension(), ".tiff") << c.name;
        fs::remove(urlOf(out.results[0]));
    }
}

TEST(KelvSDI, PhotoTellsAPhotoFromADocument) {
    // at(0) throws when a conversion gave no result, so the test fails there instead of reading
    // past the end.
    EXPECT_EQ(photoOf(convert(makePage("p.jpg", 40, "photo"), 0, 8, 40).results.at(0)), 1);
    EXPECT_EQ(photoOf(convert(makePage("d.jpg", 40), 0, 8, 40).results.at(0)), 0);
}

TEST(KelvSDI, ThePhotoTestOnPixelsCountsMidTonesAboveFortyPercent) {
    // A 10 x 10 page (every pixel is sampled): `mid` pixels of value `tone`
    // on white, then the test of area x, y, w, h.
    struct Case {
        const char* what;
        int channels;
        std::vector<std::uint8_t> tone;
        int mid;
        std::uint32_t x, y, w, h;
        bool photo;
    };
    // The share has to exceed 40 %: 40 of 100 pixels compare 4000 > 4000, which is false, and 41
    // compare 4100 > 4000. In the area case 30 mid-tone pixels are only 30 % of the page but fill
    // the whole 10 x 3 area. An area of width 0 yields no sample and so is no photo.
    const Case cases[] = {
        {"exactly 40 % is a document", 1, {128}, 40, 0, 0, 10, 10, false},
        {"41 % is a photo", 1, {128}, 41, 0, 0, 10, 10, true},
        {"47 is below the mid-tones", 1, {47}, 100, 0, 0, 10, 10, false},
        {"48 is their lower end", 1, {48}, 100, 0, 0, 10, 10, true},
        {"208 is their upper end", 1, {208}, 100, 0, 0, 10, 10, true},
        {"209 is above them", 1, {209}, 100, 0, 0, 10, 10, false},
        {"pure red has a mid-tone luma", 3, {255, 0, 0}, 100, 0, 0, 10, 10, true},
        {"only the area counts", 1, {128}, 30, 0, 0, 10, 3, true},
        {"an empty area is no photo", 1, {128}, 100, 0, 0, 0, 10, false},
    };
    for (const auto& c : cases) {
        std::vector<std::uint8_t> pixels(100 * static_cast<std::size_t>(c.channels), 255);
        // Fills in row order from the top left, so 41 pixels take four rows and the first pixel of
        // the fifth.
        for (int i = 0; i < c.mid; ++i) {
            for (int k = 0; k < c.channels; ++k) pixels[static_cast<std::size_t>(i * c.channels + k)] = c.tone[k];
        }
        EXPECT_EQ(kelvsdi::isPhotoArea(pixels.data(), 10, c.channels, c.x, c.y, c.w, c.h), c.photo) << c.what;
    }
}

TEST(KelvSDI, FailuresLeaveNothingBehind) {
    // Not an image.
    const fs::path junk = folder() / "junk.jpg";
    // The unnamed stream closes at the end of the statement, so the text is on disk before the
    // listing is taken and the converter opens the file.
    std::ofstream(junk) << "not a picture at all";
    const auto before = listing();
    std::vector<Value> results;
    EXPECT_NE(KelvSDI::create()->ConvertJpegToTiff(results, junk, 0, 24, 300, false, 0, 0, 0, 0, 0), 0);
    EXPECT_TRUE(results.empty());
    EXPECT_EQ(listing(), before);
    // A header that claims a huge page is refused before anything is decoded:
    // a small JPEG whose frame header says 65000 x 65000.
    const fs::path huge = folder() / "huge.jpg";
    {
        const auto small = makePage("small.jpg", 10);
        std::ifstream in(small, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // FF C0 starts a baseline frame header: two marker bytes, two of length, one of precision,
        // then the height at + 5 and the width at + 7, high byte first. FD E8 is 65000, so the
        // header claims 4225000000 pixels while the data stays that of a tiny page.
        const auto sof = bytes.find("\xFF\xC0");
        ASSERT_NE(sof, std::string::npos);
        for (std::size_t k : {sof + 5, sof + 7}) {
            bytes[k] = static_cast<char>(0xFD);
            bytes[k + 1] = static_cast<char>(0xE8);
        }
        std::ofstream(huge, std::ios::binary) << bytes;
        fs::remove(small);
    }
    // Taken anew, since huge.jpg was added after the first listing.
    const auto before2 = listing();
    EXPECT_EQ(KelvSDI::create()->ConvertJpegToTiff(results, huge, 0, 8, 300, false, 0, 0, 0, 0, 0), -2);
    EXPECT_EQ(listing(), before2);
    // A page over a small budget likewise.
    const auto page = makePage("budget.jpg", 50);
    // The page has 425 x 550 = 233750 pixels, over 100000 bytes even with one channel. The budget
    // is set on the class, not on one converter, so it must be raised again before other tests
    // run. The check in between is an EXPECT for that reason: a failing ASSERT would return with
    // the small budget still in force.
    KelvSDI::setByteBudget(100000);
    EXPECT_EQ(KelvSDI::create()->ConvertJpegToTiff(results, page, 0, 24, 50, false, 0, 0, 0, 0, 0), -2);
    KelvSDI::setByteBudget(std::uint64_t(2) << 30);
    EXPECT_FALSE(fs::exists(folder() / "budget.tiff"));
}

// A page with no step that needs it whole is streamed from the decoder to the
// writer; it must come out as the page held whole would: the same size, tags,
// pixels and photo flag, through every depth, with resampling down and up,
// the paper lift, the unsharp mask and brightness.
TEST(KelvSDI, StreamedRowsMakeThePageTheWholePageRoadMakes) {
    struct Case {
        const char* what;
        imaging::Format format;
        imaging::RowLayout layout;
        const char* variant;
        int bps;
        unsigned dpi;
        int brightness;
        int paper;  // 255, or grey paper for the lift to whiten
        std::uint32_t docType;
        int sharpening;  // the unsharp mask's level
    };
    // The sources are at 40 dpi, so 40 and 0 both mean no resampling. None of the other
    // resolutions gives a whole ratio: 17 shrinks by about 2.35 and 70 enlarges by 1.75, so output
    // pixels fall between source pixels and both roads must weigh them alike. The combined cases
    // also fix the order of resampling, lift, sharpening and brightness.
    const Case cases[] = {
        {"colour JPEG as is", imaging::Format::Jpeg, imaging::kRgb24, "document", 24, 40, 0, 255, 0, 0},
        {"colour JPEG to grey, darker", imaging::Format::Jpeg, imaging::kRgb24, "photo", 8, 40, -200, 255, 0, 0},
        {"colour JPEG reduced", imaging::Format::Jpeg, imaging::kRgb24, "photo", 24, 17, 0, 255, 0, 0},
        {"colour JPEG to 1 bit, reduced", imaging::Format::Jpeg, imaging::kRgb24, "document", 1, 30, 0, 255, 0, 0},
        {"colour JPEG enlarged to 48 bits", imaging::Format::Jpeg, imaging::kRgb24, "photo", 48, 70, 0, 255, 0, 0},
        {"own resolution, brighter", imaging::Format::Jpeg, imaging::kRgb24, "photo", 24, 0, 120, 255, 0, 0},
        {"grey TIFF to 16 bits, brighter", imaging::Format::Tiff, imaging::kGrey8, "document", 16, 40, 100, 255, 0, 0},
        {"16-bit grey TIFF to 1 bit, reduced", imaging::Format::Tiff, imaging::kGrey16, "photo", 1, 25, 0, 255, 0, 0},
        {"48-bit TIFF enlarged", imaging::Format::Tiff, imaging::kRgb48, "photo", 24, 55, 0, 255, 0, 0},
        {"1-bit TIFF to grey, reduced", imaging::Format::Tiff, imaging::kBilevel, "document", 8, 25, 0, 255, 0, 0},
        {"grey paper lifted", imaging::Format::Jpeg, imaging::kRgb24, "document", 24, 40, 0, 220, 4096, 0},
        {"grey paper lifted, reduced, darker", imaging::Format::Jpeg, imaging::kRgb24, "photo", 24, 30, -80, 200, 4096,
         0},
        {"grey paper lifted to 1 bit", imaging::Format::Tiff, imaging::kGrey8, "document", 1, 40, 0, 230, 4096, 0},
        {"white paper left as it is", imaging::Format::Jpeg, imaging::kRgb24, "document", 8, 40, 0, 255, 4096, 0},
        {"white paper, darker, left as it is", imaging::Format::Jpeg, imaging::kRgb24, "document", 24, 40, -200, 255,
         4096, 0},
        {"sharpened, level 1", imaging::Format::Jpeg, imaging::kRgb24, "photo", 24, 0, 0, 255, 0, 1},
        {"grey, sharpened, level 3, darker", imaging::Format::Jpeg, imaging::kRgb24, "document", 8, 0, -120, 255, 0, 3},
        {"sharpened, level 5, reduced", imaging::Format::Jpeg, imaging::kRgb24, "photo", 24, 23, 0, 255, 0, 5},
        {"sharpened, enlarged, to 1 bit", imaging::Format::Tiff, imaging::kGrey8, "document", 1, 60, 0, 255, 0, 2},
        {"grey paper lifted, sharpened, brighter", imaging::Format::Jpeg, imaging::kRgb24, "document", 24, 40, 90, 210,
         4096, 4},
        {"a TIFF that fits, sharpened", imaging::Format::Tiff, imaging::kRgb24, "photo", 24, 0, 0, 255, 0, 3},
    };
    // Counts the pages flagged as photos, so that the comparison of flags cannot pass merely
    // because both roads answer 0 every time.
    int photos = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // 340 x 440 pixels, under an extension that names no image format.
        const fs::path src = makeSource("stream.src", 40, c.variant, c.format, c.layout, c.paper);
        kelvsdi::Steps steps;
        steps.bps = c.bps;
        steps.outputResolution = c.dpi;
        steps.brightness = c.brightness;
        steps.docType = c.docType;
        steps.ausm = c.sharpening;
        // A step that needs the whole page would make the comparison meaningless, so such a case
        // stops here.
        ASSERT_FALSE(steps.wholePage());
        std::vector<Value> whole, streamed;
        // Both roads read the same source, so the first must leave it in place. Both results stay
        // on disk until they are compared.
        ASSERT_EQ(kelvsdi::convertWholePage(whole, src, steps), 0);
        ASSERT_EQ(kelvsdi::convertStreamed(streamed, src, steps), 0);
        ASSERT_EQ(whole.size(), 1u);
        ASSERT_EQ(streamed.size(), 1u);
        EXPECT_EQ(photoOf(streamed[0]), photoOf(whole[0]));
        photos += photoOf(whole[0]);
        imaging::Image a, b;
        imaging::ImageProperties pa, pb;
        ASSERT_EQ(imaging::DecodeImage(urlOf(whole[0]), &a, {}, &pa), imaging::Error::None);
        ASSERT_EQ(imaging::DecodeImage(urlOf(streamed[0]), &b, {}, &pb), imaging::Error::None);
        EXPECT_EQ(pb.width, pa.width);
        EXPECT_EQ(pb.height, pa.height);
        EXPECT_EQ(pb.rows, pa.rows);
        EXPECT_EQ(pb.resolution.x, pa.resolution.x);
        EXPECT_EQ(pb.resolution.y, pa.resolution.y);
        // Exact equality is fair because both roads decode the same source and neither None nor
        // Group 4 loses anything. Comparing inside EXPECT_TRUE keeps the pixels out of a failure
        // message.
        EXPECT_TRUE(b.pixels == a.pixels);
        fs::remove(urlOf(whole[0]));
        fs::remove(urlOf(streamed[0]));
        fs::remove(src);
    }
    EXPECT_GT(photos, 0);
}

// A source that breaks off mid-page and a disk that fills up fail the streamed
// road as they fail the whole page: the same answer, no file left.
TEST(KelvSDI, AStreamedPageThatFailsLeavesNothing) {
    const fs::path full = makePage("cut.jpg", 40);
    std::string bytes = bytesOf(full);
    // The first half keeps the header, so the file opens as an image and fails only when its rows
    // run out.
    bytes.resize(bytes.size() / 2);
    std::ofstream(full, std::ios::binary | std::ios::trunc) << bytes;
    const fs::path page = makePage("fill.jpg", 40);
    struct Case {
        const char* what;
        fs::path source;
        std::optional<std::uint64_t> diskLimit;
        int answer;
    };
    // At 20 dpi and 24 bits the uncompressed page needs 170 x 220 x 3 = 112200 bytes, so a limit
    // of 20000 stops the writer partway. The two failures must stay apart: -1 for a source that
    // cannot be decoded, -4 for a file that cannot be written.
    const Case cases[] = {{"cut off", full, std::nullopt, -1}, {"disk full", page, 20000, -4}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        kelvsdi::Steps steps;
        steps.bps = 24;
        steps.outputResolution = 20;
        for (const bool streamed : {false, true}) {
            const auto before = listing();
            // Set only after both sources are written, since they go through the same encoder.
            imaging::SetEncoderWriteLimitForTest(c.diskLimit);
            std::vector<Value> results;
            const int answer = streamed ? kelvsdi::convertStreamed(results, c.source, steps)
                                        : kelvsdi::convertWholePage(results, c.source, steps);
            // Lifted straight after the call, before any check, so that the limit cannot reach a
            // later conversion or test.
            imaging::SetEncoderWriteLimitForTest(std::nullopt);
            EXPECT_EQ(answer, c.answer) << streamed;
            EXPECT_TRUE(results.empty());
            EXPECT_EQ(listing(), before);
        }
    }
}

TEST(KelvSDI, BrightnessAddsAnEighthOfItsValue) {
    const auto src = makePage("bright.jpg", 40);
    // Adds up the first width bytes of each row, which is the mean grey only at one byte a pixel;
    // that is why both conversions ask for 8 bits.
    auto mean = [](const fs::path& f) {
        imaging::Image image;
        EXPECT_EQ(imaging::DecodeImage(f, &image), imaging::Error::None);
        double sum = 0;
        for (std::uint32_t y = 0; y < image.height; ++y) {
            for (std::uint32_t x = 0; x < image.width; ++x) sum += image.Row(y)[x];
        }
        return sum / (double(image.width) * image.height);
    };
    const double plain = mean(urlOf(convert(src, 0, 8, 40).results.at(0)));
    const double darker = mean(urlOf(convert(src, 0, 8, 40, 0x4000, -400).results.at(0)));
    // -400 / 8 is -50. The tolerance of 6 leaves room for samples darker than 50, which have fewer
    // levels to lose: one of 30 can fall by 30 at most.
    EXPECT_NEAR(plain - darker, 50, 6);  // white cannot rise, everything falls by 50
}

// The unsharp mask works in place on a few rows at a time; it must give the
// bytes Leptonica's unsharp mask gives (which holds the page several times
// over), grey and colour, at every level, on noise with hard edges (values
// pushed past 0 and 255) and on pages too small to have an inside.
TEST(KelvSDI, UnsharpMaskGivesLeptonicasBytes) {
    struct Case {
        std::uint32_t width, height;
        int channels, level;
    };
    // Level 9 has to act as 5. 3 x 3 at level 1 and 5 x 5 at level 4 have a single pixel inside
    // the margin. 4 x 9 and 9 x 4 at level 3 are narrower than the box of 5 in one direction, and
    // 2 x 2 and 1 x 30 also have no inside, so those pages must stay as they are.
    const Case cases[] = {
        {61, 47, 1, 1}, {61, 47, 1, 2}, {61, 47, 1, 3}, {61, 47, 1, 4}, {61, 47, 1, 5}, {61, 47, 1, 9},
        {64, 33, 3, 1}, {64, 33, 3, 3}, {64, 33, 3, 5}, {3, 3, 1, 1},   {3, 3, 3, 1},   {5, 5, 3, 4},
        {4, 9, 1, 3},   {9, 4, 3, 3},   {2, 2, 1, 1},   {1, 30, 3, 5},
    };
    std::uint32_t seed = 7;
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << c.width << " x " << c.height << " x " << c.channels << ", level " << c.level);
        kelvsdi::Page page;
        page.width = c.width;
        page.height = c.height;
        page.channels = c.channels;
        page.pixels.resize(static_cast<std::size_t>(c.width) * c.height * c.channels);
        for (std::size_t i = 0; i < page.pixels.size(); ++i) {
            // Unsigned arithmetic wraps modulo 2^32, and the fixed start value gives the same
            // pages on every run, so a failure can be repeated. The pixels use the top bits
            // because the low bits of such a generator repeat after few steps.
            seed = seed * 1664525u + 1013904223u;
            // Noise, and blocks of black and white every few samples.
            page.pixels[i] = (i / 5) % 3 == 0 ? static_cast<std::uint8_t>((seed >> 31) * 255)
                                              : static_cast<std::uint8_t>(seed >> 24);
        }
        PIX* pix = pixCreate(static_cast<l_int32>(c.width), static_cast<l_int32>(c.height), c.channels == 3 ? 32 : 8);
        ASSERT_NE(pix, nullptr);
        for (std::uint32_t y = 0; y < c.height; ++y) {
            // Leptonica pads each line to whole 32-bit words: 61 grey pixels take 16 words, or 64
            // bytes, where the page has 61. Lines are therefore found through the words per line,
            // and the macros and pixel functions deal with the byte order inside a word.
            l_uint32* line = pixGetData(pix) + static_cast<std::size_t>(pixGetWpl(pix)) * y;
            for (std::uint32_t x = 0; x < c.width; ++x) {
                const std::uint8_t* p = page.row(y) + static_cast<std::size_t>(x) * c.channels;
                if (c.channels == 3) {
                    composeRGBPixel(p[0], p[1], p[2], &line[x]);
                } else {
                    SET_DATA_BYTE(line, x, p[0]);
                }
            }
        }
        // Only Leptonica's level is capped here. unsharpMask gets c.level as it stands, which puts
        // its own cap to the test.
        const int level = std::min(c.level, 5);
        PIX* sharp = pixUnsharpMasking(pix, level >= 3 ? 2 : 1, 0.2f * static_cast<float>(level));
        ASSERT_NE(sharp, nullptr);
        // Works in place, so it has to come after the page was copied into pix; otherwise
        // Leptonica would sharpen a page that is already sharpened.
        kelvsdi::unsharpMask(page, c.level);
        std::size_t differing = 0;
        for (std::uint32_t y = 0; y < c.height; ++y) {
            const l_uint32* line = pixGetData(sharp) + static_cast<std::size_t>(pixGetWpl(sharp)) * y;
            for (std::uint32_t x = 0; x < c.width; ++x) {
                const std::uint8_t* p = page.row(y) + static_cast<std::size_t>(x) * c.channels;
                if (c.channels == 3) {
                    l_int32 r = 0, g = 0, b = 0;
                    extractRGBValues(line[x], &r, &g, &b);
                    // Each comparison adds 0 or 1, so the total counts differing samples, not
                    // pixels, and one check covers the whole page.
                    differing += (p[0] != r) + (p[1] != g) + (p[2] != b);
                } else {
                    differing += p[0] != static_cast<std::uint8_t>(GET_DATA_BYTE(line, x));
                }
            }
        }
        EXPECT_EQ(differing, 0u);
        pixDestroy(&sharp);
        pixDestroy(&pix);
    }
}

// A TIFF that already is the page asked for goes out by a rename, but not
// when it is to be sharpened.
TEST(KelvSDI, ASharpenedPageIsNotPassedThroughAsItIs) {
    const fs::path src = makeSource("fits.tif", 40, "document", imaging::Format::Tiff, imaging::kRgb24);
    imaging::Image before;
    // Decoded before the conversion, because a page passed through by mistake would take the
    // source away with it.
    ASSERT_EQ(imaging::DecodeImage(src, &before), imaging::Error::None);
    std::vector<Value> results;
    // Depth, resolution and brightness all fit the source, so level 3 of the unsharp mask is the
    // only reason to write the page anew.
    ASSERT_EQ(KelvSDI::create()->ConvertJpegToTiff(results, src, 0, 24, 40, false, 0, 0, 0x4000, 3, 0), 0);
    ASSERT_EQ(results.size(), 1u);
    imaging::Image after;
    ASSERT_EQ(imaging::DecodeImage(urlOf(results[0]), &after), imaging::Error::None);
    // With the sizes equal, a difference in the next check can only come from pixel values.
    ASSERT_EQ(after.pixels.size(), before.pixels.size());
    EXPECT_FALSE(after.pixels == before.pixels);
    fs::remove(urlOf(results[0]));
}

TEST(KelvSDI, ChangeResolutionRewritesThePageInPlace) {
    const auto src = makePage("change.jpg", 100);
    auto first = convert(src, 0, 24, 100);
    const auto tiff = urlOf(first.results.at(0));
    // The first conversion kept 100 dpi, so the file holds 850 x 1100. Halving the resolution must
    // leave 425 x 550 under the same path, with the tag changed to match.
    ASSERT_EQ(KelvSDI::create()->ChangeResolution(tiff, 50, nullptr), 0);
    imaging::ImageProperties p;
    ASSERT_EQ(imaging::ReadProperties(tiff, &p), imaging::Error::None);
    EXPECT_EQ(p.width, 425u);
    EXPECT_EQ(p.resolution.x, 50);
}

}  // namespace
