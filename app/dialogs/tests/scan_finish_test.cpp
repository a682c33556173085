// The scan-finished dialog's message: the connected-devices list as the
// device layer writes it, looked up by the device's key.
#include <filesystem>
#include <fstream>

#include "dialog_fakes.h"
#include "dialogs/scan_finish_message.h"
#include "foundation/paths.h"

namespace {

namespace fs = std::filesystem;

// Checks which of the messages 9601, 9242 and 9444 the scan-finished dialog shows. The helpers
// here put property list text together from the inside out, and a table of such lists goes
// straight to ChooseScanFinishMessage. The window test then writes a real file and checks the
// steps around that choice: reading the list, picking the key and noticing an open stitch window.
std::string Plist(const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">" + body + "</plist>\n";
}
// The capabilities go in as raw text, so a case can leave them out or give them a wrong type.
std::string Device(const std::string& name, const std::string& capabilities) {
    return "<dict><key>modelName</key><string>" + name + "</string>" + capabilities + "</dict>";
}
// Takes a whole element such as <integer>14</integer>, which lets a case pass a string where a
// number belongs.
std::string Push(const std::string& value) {
    return "<key>capabilities</key><dict><key>push</key>" + value + "</dict>";
}

TEST(ScanFinishMessageTest, TheCapabilityOfTheFirstMatchingEntryChoosesTheMessage) {
    struct Case {
        const char* what;
        std::string list;  // "" for none
        bool stitchOpen;
        int message;
    };
    // 14 is 8+4+2, so & 6 and & 8 are both set and the message is 9242. 2 has no 8 and gives 9444.
    // 9 has the 8 but nothing of 6 and falls back to 9601. With several matching entries the one
    // without capabilities is passed over and 4 decides for 9444; the later 12 would give 9242.
    const Case cases[] = {
        {"no list", "", false, 9601},
        {"no entry of the key", Plist("<array>" + Device("Other", Push("<integer>14</integer>")) + "</array>"), false,
         9601},
        {"no capabilities", Plist("<array>" + Device("Scanner", "") + "</array>"), false, 9601},
        {"capabilities not a dictionary",
         Plist("<array>" + Device("Scanner", "<key>capabilities</key><string>x</string>") + "</array>"), false, 9601},
        {"push not a number", Plist("<array>" + Device("Scanner", Push("<string>14</string>")) + "</array>"), false,
         9601},
        {"a list that is no array", Plist(Device("Scanner", Push("<integer>14</integer>"))), false, 9601},
        {"model name not a string",
         Plist("<array><dict><key>modelName</key><integer>1</integer>" + Push("<integer>14</integer>") +
               "</dict></array>"),
         false, 9601},
        {"push & 6 with & 8", Plist("<array>" + Device("Scanner", Push("<integer>14</integer>")) + "</array>"), false,
         9242},
        {"push & 6 without & 8", Plist("<array>" + Device("Scanner", Push("<integer>2</integer>")) + "</array>"), false,
         9444},
        {"no push & 6", Plist("<array>" + Device("Scanner", Push("<integer>9</integer>")) + "</array>"), false, 9601},
        {"the first entry with capabilities",
         Plist("<array>" + Device("Scanner", "") + Device("Scanner", Push("<integer>4</integer>")) +
               Device("Scanner", Push("<integer>12</integer>")) + "</array>"),
         false, 9444},
        {"a stitch window open", Plist("<array>" + Device("Scanner", Push("<integer>14</integer>")) + "</array>"), true,
         9601},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::optional<foundation::Value> list;
        if (!c.list.empty()) {
            list = foundation::plist::parse(c.list);
            // The odd lists must still parse, so that a case tests the choice and not the parser.
            ASSERT_TRUE(list.has_value());
        }
        // A missing list is passed as a null pointer, not as an empty list.
        EXPECT_EQ(dialogs::ChooseScanFinishMessage(list ? &*list : nullptr, "Scanner", c.stitchOpen), c.message);
    }
}

class ScanFinishWindowTest : public dialogtest::DialogTest {};

TEST_F(ScanFinishWindowTest, TheWindowReadsTheListForTheBonjourNameElseTheDeviceName) {
    install({});
    const fs::path file = foundation::Paths::userLibraryPath(dialogs::kConnectedDevicesList);
    fs::create_directories(file.parent_path());
    // A list left by an earlier run would spoil the first check.
    fs::remove(file);
    w = make(8124);
    EXPECT_EQ(w->getMultuPDFMessage(), 9601);  // no list
    // Written after the window was made: the next call already sees it, so the file is read at
    // each call and not kept.
    std::ofstream(file) << Plist("<array>" + Device("Net Scanner", Push("<integer>14</integer>")) +
                                 Device("USB Scanner", Push("<integer>2</integer>")) + "</array>");
    driver->bonjour = "Net Scanner";
    EXPECT_EQ(w->getMultuPDFMessage(), 9242);
    driver->bonjour.clear();
    // With no Bonjour name the key is the device name, found through the text number stored under
    // 0x2000000.
    fx->page->setValue(0x2000000, 61001);
    fx->texts->set(61001, "USB Scanner");
    EXPECT_EQ(w->getMultuPDFMessage(), 9444);
    core::OpenWindow stitch;
    stitch.kind = core::WindowKind::Stitch;
    // The key still matches the entry that gave 9444, so the change to 9601 comes from the
    // registered window alone.
    const int id = core::WindowRegistry::shared().add(stitch);
    EXPECT_EQ(w->getMultuPDFMessage(), 9601);
    // The registry is shared by the whole process, so the entry must not stay for other tests.
    core::WindowRegistry::shared().remove(id);
    fs::remove(file);
}

}  // namespace
