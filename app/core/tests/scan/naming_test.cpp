// Output-name prefixes and the folder check's length rule.
#include "core/scan_module.h"
#include "scan_support.h"

namespace scantest {
namespace {

TEST(OutputNamePrefix, CutsOnlyThePageNumber) {
    struct Case {
        const char* stem;
        bool dated;
        const char* prefix;
    };
    const Case cases[] = {
        {"IMG_20240131_0007", false, "IMG_20240131"},
        {"IMG_0007", true, "IMG"},
        {"IMG_0007", false, "IMG"},  // undated names carry a date stamp: without one, the default
        {"My_Scan_0007", false, "My_Scan"},
        {"My_Scan_0007", true, "My_Scan"},
        {"scan", true, "IMG"},
        {"scan", false, "IMG"},
        {"_0007", true, "IMG"},
        {"", true, "IMG"},
    };
    for (const Case& c : cases) EXPECT_EQ(core::OutputNamePrefix(c.stem, c.dated), c.prefix) << c.stem << c.dated;
}

TEST(CheckPath, LengthCountsUtf8BytesAndComesFirst) {
    // "é" is two bytes: 505 of them and one more byte make 1011.
    std::string base = "/";
    for (int i = 0; i < 505; ++i) base += "\xC3\xA9";
    ASSERT_EQ(base.size(), 1011u);
    struct Case {
        std::string folder;
        std::string name;
        int code;
    };
    const Case cases[] = {
        {base, "", 0x97202},        // 1011 + 13 = 1024: long enough, but not a folder
        {base + "x", "", 0x97903},  // 1025
        {"/", std::string(1010, 'a'), 0},
        {"/", std::string(1011, 'a'), 0x97903},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(core::m_ScanModule.CheckPath(c.folder, c.name), c.code) << c.folder.size() << "+" << c.name.size();
    }
    EXPECT_EQ(core::m_ScanModule.StitchCheckPath(base + "x", ""), 0x97902);
    EXPECT_EQ(core::m_ScanModule.StitchCheckPath(base, ""), 0x97201);
}

}  // namespace
}  // namespace scantest
