// The road of the scan engine through the facade, on the simulated scanner:
// device, request, pages one by one, status, cancel.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "imagecapture/driver_codes.h"
#include "imagecapture/sim/page.h"
#include "imaging/decoder.h"
#include "support/device_harness.h"

namespace lorrowtest {
namespace {

namespace fs = std::filesystem;
using foundation::Error;

// Reads the page's stamp back out of its pixels, so a test can tell which simulated side ended up
// in a file. It gives "?" when the file cannot be decoded and "-" when no stamp is found, so a
// failed comparison shows which of the two happened.
std::string stampOf(const fs::path& file, double dpi) {
    imaging::Image image;
    if (imaging::DecodeImage(file, &image) != imaging::Error::None) return "?";
    imagecapture::sim::GreyImage g{image.width, image.height, {}};
    // Widening before the multiplication keeps the pixel count from wrapping in 32 bits.
    g.pixels.resize(static_cast<std::size_t>(g.width) * g.height);
    for (std::uint32_t y = 0; y < g.height; ++y) {
        // Going through Row for each line leaves the decoder free to lay out its rows as it likes,
        // while the grey copy is packed without gaps.
        const std::uint8_t* r = image.Row(y);
        for (std::uint32_t x = 0; x < g.width; ++x) {
            // The weights 77, 150 and 29 add up to 256, so the shift by 8 divides by their sum and
            // the result fits a byte: white gives 255 * 256 >> 8 = 255, pure red 77 * 255 >> 8 =
            // 76. Pages without three colour samples are copied as they are.
            g.pixels[static_cast<std::size_t>(y) * g.width + x] =
                image.layout.colourSamples == 3
                    ? static_cast<std::uint8_t>((77 * r[3 * x] + 150 * r[3 * x + 1] + 29 * r[3 * x + 2]) >> 8)
                    : r[x];
        }
    }
    auto v = imagecapture::sim::readStamp(g, dpi);
    return v ? imagecapture::sim::stampText(*v) : "-";
}

struct Road {
    std::shared_ptr<Kelvo_ICADevice> device;
    Record record;
    // A4 at 300 dpi with the fractions cut: 210 mm / 25.4 * 300 = 2480.3 and 297 mm / 25.4 * 300 =
    // 3507.9.
    ICAScanSize size{2480, 3507};
    std::string path;
};

TEST(DeviceEndToEnd, DuplexFeederGivesSixStampedPagesOneByOne) {
    DeviceHarness h(false, true, true);
    h.startBrowse();
    Road road;
    fillDuplexColourA4(road.record.p);
    road.path = (h.folder() / "IMG").string();
    Error error;
    road.device =
        h.call([&] { return Kelvo_ICAScanner::YsqICA_GetScanDevice("Vessa ZA540 USB", road.record.get(), &error); });
    ASSERT_TRUE(road.device) << error.code;
    ASSERT_TRUE(h.call([&] {
        return Kelvo_ICAScanner::YsqICA_RequestScan(road.device.get(), road.record.get(), &road.size, &road.path,
                                                    &error);
    })) << std::hex
        << error.code;

    std::vector<std::shared_ptr<Kelvo_ICAIMAGEPROPERTY>> pages;
    std::vector<std::uint32_t> shownPages;
    for (;;) {
        auto p = h.call(
            [&] { return Kelvo_ICAScanner::YsqICA_GetImageProperty(road.device.get(), road.record.get(), &error); });
        // A null page ends the loop both at the normal end and on a failure. The check of the
        // error after the loop tells the two apart.
        if (!p) break;
        pages.push_back(p);
        auto status = Kelvo_ICAScanner::YsqICA_GetStatus(road.device.get(), &error);
        ASSERT_TRUE(status);
        // The status is compared only after the first five pages, while more are to come, so
        // shownPages gets five numbers.
        if (pages.size() < 6) {
            EXPECT_EQ(status->scanStatusMsg(), 8);
            shownPages.push_back(status->scanPage());
        }
    }
    EXPECT_FALSE(error.isSet()) << std::hex << error.code;
    ASSERT_EQ(pages.size(), 6u);
    // Three sheets with two sides each, in feeding order: index 2 is the front of the second
    // sheet. A swapped, lost or repeated side would show at its index.
    const char* stamps[] = {"1F", "1B", "2F", "2B", "3F", "3B"};
    for (std::size_t i = 0; i < pages.size(); ++i) {
        const auto& prop = pages[i]->imageProperty;
        EXPECT_EQ(prop.width, 2480u);
        EXPECT_EQ(prop.height, 3507u);
        EXPECT_EQ(prop.bitsPerSample * prop.samplesPerPixel, 24u);
        EXPECT_EQ(prop.xResolution, 300);
        EXPECT_EQ(pages[i]->imageURL.extension(), ".tiff");
        imaging::ImageProperties file;
        // Reads the file itself, so the handed-out properties and the bytes on disk are checked
        // separately.
        ASSERT_EQ(imaging::ReadProperties(pages[i]->imageURL, &file), imaging::Error::None);
        EXPECT_EQ(file.format, imaging::Format::Tiff);
        EXPECT_EQ(file.width, 2480u);
        EXPECT_EQ(stampOf(pages[i]->imageURL, 300), stamps[i]) << i;
    }
    // Message 8 with the page numbers rising.
    ASSERT_FALSE(shownPages.empty());
    // Neighbours may be equal, since a status can be read before the number moves on. The
    // comparison of last with first then demands a real rise: 1, 1, 2, 3, 3 passes, five equal
    // numbers do not.
    for (std::size_t i = 1; i < shownPages.size(); ++i) EXPECT_GE(shownPages[i], shownPages[i - 1]);
    EXPECT_GT(shownPages.back(), shownPages.front());
    // The driver's JPEG pages are gone, converted.
    EXPECT_TRUE(h.files(".jpg").empty());
    EXPECT_EQ(h.files(".tiff").size(), 6u);
    // Independent reader: uncompressed, 8 bits in 3 samples, 300 dpi.
    const std::string info = [&] {
        std::string out;
        // The tool's error output is joined to its normal output, so a failing check prints the
        // reason, for instance when the tool is not installed.
        FILE* p = ::popen(("tiffinfo '" + pages[0]->imageURL.string() + "' 2>&1").c_str(), "r");
        char buf[256];
        while (p != nullptr && std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
        if (p != nullptr) ::pclose(p);
        return out;
    }();
    EXPECT_NE(info.find("Compression Scheme: None"), std::string::npos) << info;
    EXPECT_NE(info.find("Samples/Pixel: 3"), std::string::npos) << info;
    EXPECT_NE(info.find("Resolution: 300, 300 pixels/inch"), std::string::npos) << info;
    // The session is closed after the last page.
    EXPECT_FALSE(imagecapture::sim::Simulator::shared().device("Vessa ZA540")->hasOpenSession());
}

TEST(DeviceEndToEnd, CancelAfterThreePagesEndsWithTheDriverCancelAndNoStrayFile) {
    DeviceHarness h(false, true, true);
    h.startBrowse();
    Road road;
    fillDuplexColourA4(road.record.p);
    road.path = (h.folder() / "IMG").string();
    Error error;
    road.device =
        h.call([&] { return Kelvo_ICAScanner::YsqICA_GetScanDevice("Vessa ZA540 USB", road.record.get(), &error); });
    ASSERT_TRUE(road.device);
    ASSERT_TRUE(h.call([&] {
        return Kelvo_ICAScanner::YsqICA_RequestScan(road.device.get(), road.record.get(), &road.size, &road.path,
                                                    &error);
    }));
    // Three of the six pages are taken first, so the cancel falls in the middle of the run with
    // pages still to come.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(h.call(
            [&] { return Kelvo_ICAScanner::YsqICA_GetImageProperty(road.device.get(), road.record.get(), &error); }));
    }
    EXPECT_TRUE(Kelvo_ICAScanner::YsqICA_SetEvent(road.device.get(), YSQICA_SETEVENT_CANCEL, &error));
    auto next =
        h.call([&] { return Kelvo_ICAScanner::YsqICA_GetImageProperty(road.device.get(), road.record.get(), &error); });
    // After the cancel the null page comes with an error set, unlike the normal end of a scan,
    // where the error stays clear.
    EXPECT_FALSE(next);
    EXPECT_EQ(error.code, imagecapture::kDriverCancelled);
    EXPECT_EQ(error.domain, YSQICA_ERROR_DOMAIN_ICADRIVER);
    // Moves the clock on before the files are counted, so that a page still under way would have
    // time to appear. Only the three pages already handed out may remain.
    h.advance(10);
    EXPECT_EQ(h.files(".tiff").size(), 3u);
    EXPECT_TRUE(h.files(".jpg").empty());
}

TEST(DeviceEndToEnd, EventsOneAndTwoChangeNothing) {
    DeviceHarness h;
    h.startBrowse();
    Road road;
    fillDuplexColourA4(road.record.p);
    road.path = (h.folder() / "IMG").string();
    Error error;
    road.device =
        h.call([&] { return Kelvo_ICAScanner::YsqICA_GetScanDevice("Vessa ZA540 USB", road.record.get(), &error); });
    ASSERT_TRUE(road.device);
    ASSERT_TRUE(h.call([&] {
        return Kelvo_ICAScanner::YsqICA_RequestScan(road.device.get(), road.record.get(), &road.size, &road.path,
                                                    &error);
    }));
    // Both events are accepted with success although they have no effect. They are sent before the
    // first page is fetched, so a change to the run would show in the page count.
    EXPECT_TRUE(Kelvo_ICAScanner::YsqICA_SetEvent(road.device.get(), YSQICA_SETEVENT_END_MULTIPAGE, &error));
    EXPECT_TRUE(Kelvo_ICAScanner::YsqICA_SetEvent(road.device.get(), YSQICA_SETEVENT_NEXT, &error));
    int pages = 0;
    while (
        h.call([&] { return Kelvo_ICAScanner::YsqICA_GetImageProperty(road.device.get(), road.record.get(), &error); }))
        ++pages;
    // The same six pages as in the run without events, and the loop ended without an error.
    EXPECT_EQ(pages, 6);
    EXPECT_FALSE(error.isSet());
}

}  // namespace
}  // namespace lorrowtest
