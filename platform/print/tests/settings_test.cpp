/*
 * Checks that settings survive being saved and loaded, and that unusable files lead to the
 * defaults. Both tests work on the real settings path, so the first needs it to be empty when it
 * starts.
 */
#include "print/settings.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

TEST(PrintSettings, RoundTripAndDefaults) {
    // Must come before the save below, while there is still no stored file.
    EXPECT_EQ(print::LoadPrintSettings(), print::DefaultPrintSettings());
    EXPECT_EQ(print::DefaultPrintSettings().pageSizeId, "A4");  // the tests' C locale
    print::PrintSettings s;
    // The angle brackets and the ampersand have to be escaped in XML and restored on reading.
    s.printerName = "Office <Laser> & Co";
    s.pageSizeId = "Letter";
    s.paperWidth = 612;
    s.paperHeight = 792;
    s.landscape = true;
    s.scale = 0.5;
    ASSERT_TRUE(print::SavePrintSettings(s));
    EXPECT_EQ(print::LoadPrintSettings(), s);
}

// Each text breaks one rule, from no list at all to a control character in the paper's id. The
// parser must reject it and loading must hide that behind the defaults.
TEST(PrintSettings, DamagedFilesGiveTheDefaults) {
    const char* bad[] = {
        "",
        "not a plist",
        "<?xml version=\"1.0\"?><plist version=\"1.0\"><array/></plist>",
        "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>PageSize</key><string>A4</string></dict></plist>",
        "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>PageSize</key><string>A4</string>"
        "<key>PaperWidth</key><real>-5</real><key>PaperHeight</key><real>842</real></dict></plist>",
        "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>PageSize</key><string>A4</string>"
        "<key>PaperWidth</key><real>595</real><key>PaperHeight</key><real>842</real>"
        "<key>ScaleFactor</key><real>nan</real></dict></plist>",
        "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>PageSize</key><string>A4</string>"
        "<key>PaperWidth</key><real>595</real><key>PaperHeight</key><real>842</real>"
        "<key>Orientation</key><integer>7</integer></dict></plist>",
        "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>PageSize</key><string>A4\x04</string>"
        "<key>PaperWidth</key><real>595</real><key>PaperHeight</key><real>842</real></dict></plist>",
    };
    // Opening an output stream doesn't create missing folders.
    std::filesystem::create_directories(print::PrintSettingsFile().parent_path());
    for (const char* b : bad) {
        EXPECT_FALSE(print::ParsePrintSettings(b)) << b;
        // The temporary stream is closed at the end of the statement, so the load below sees the
        // whole text.
        std::ofstream(print::PrintSettingsFile()) << b;
        EXPECT_EQ(print::LoadPrintSettings(), print::DefaultPrintSettings()) << b;
    }
}

}  // namespace
