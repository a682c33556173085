/*
 * Checks the simulator's device sets as they come from the built-in list, from property-list text
 * and from the file named in ORBELLINA_SIMSCANNER. Small helpers put device dictionaries together
 * into a whole document, so a case spells out just the part it is about. Parser tests work on text
 * in memory. The environment tests write a file into the sandbox, set the variable and then ask
 * deviceSetFromEnvironment() or Simulator::shared(), in that order, because the variable must be
 * in place before the set is read.
 */
#include "imagecapture/sim/device_set.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>

#include "imagecapture/driver_codes.h"
#include "imagecapture/sim/simulator.h"
#include "orbtest/sandbox.h"

namespace imagecapture::sim {
namespace {

// Takes any number of device dictionaries joined end to end, because they land side by side in the
// one array: device("") + device("") gives a set of two.
std::string plist(const std::string& devices) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict><key>devices</key><array>" +
           devices + "</array></dict></plist>";
}

// One unit that parses, used unless a case brings its own, so that a refusal can be blamed on the
// part the case changed. The two cases about the name use it directly, since device() always
// writes a good name.
const char* kUnit =
    "<key>units</key><array><dict><key>type</key><integer>0</integer><key>width</key><real>8.5</real>"
    "<key>height</key><real>11</real><key>resolutions</key><array><integer>300</integer></array></dict></array>";

// The extra keys go in as raw text between the name and the units. Passing "" for units drops that
// section altogether. The name is fixed, which is how two calls produce the duplicate-name case.
std::string device(const std::string& extra, const std::string& units = kUnit) {
    return "<dict><key>name</key><string>Net Scanner</string>" + extra + units + "</dict>";
}

TEST(DeviceSet, BuiltInSetHasTheFourScanners) {
    const auto set = builtInDeviceSet();
    // An ASSERT, because devices[0] to devices[3] are read below and a shorter list has to end the
    // test first.
    ASSERT_EQ(set.devices.size(), 4u);
    const auto& za210 = set.devices[0];
    EXPECT_EQ(za210.info.name, "Vessa ZA210");
    EXPECT_EQ(za210.info.usbVendorID, 0xFFF0u);
    EXPECT_EQ(za210.info.usbProductID, 0x0210u);
    EXPECT_EQ(za210.info.modulePath, "/Library/Image Capture/Devices/Vessa ZuvScanner.app");
    EXPECT_EQ(za210.info.locationDescription, "Simulated scanner");
    EXPECT_FALSE(za210.customRendered.has_value());
    ASSERT_EQ(za210.units.size(), 3u);
    const auto& glass = za210.units[0].spec;
    // Inches times dots per inch is a floating-point product, so it is rounded before the
    // comparison: 5099.9999 still counts as 5100 pixels.
    EXPECT_EQ(std::llround(glass.physicalSizeInches.width * glass.nativeXResolution), 5100);
    EXPECT_EQ(std::llround(glass.physicalSizeInches.height * glass.nativeYResolution), 7016);
    // Front and back stand for the lowest and highest resolution, which holds as long as the list
    // ascends; the parser refuses a file whose list does not.
    EXPECT_EQ(glass.resolutions.front(), 75u);
    EXPECT_EQ(glass.resolutions.back(), 1200u);
    EXPECT_EQ(za210.units[1].spec.type, FunctionalUnitType::PositiveTransparency);
    EXPECT_EQ(za210.units[2].spec.resolutions.back(), 4800u);

    const auto& za540 = set.devices[1];
    EXPECT_EQ(za540.info.name, "Vessa ZA540");
    EXPECT_EQ(za540.info.usbProductID, 0x0540u);
    EXPECT_EQ(za540.openUnit, FunctionalUnitType::DocumentFeeder);
    EXPECT_TRUE(za540.warmUp);
    // The field is optional, and an empty optional never equals 0. This therefore proves that a
    // value is present and is 0, unlike the ZA210 above, which has none.
    EXPECT_EQ(za540.customRendered, 0);
    EXPECT_EQ(za540.info.bonjourServiceName, "Vessa ZA540 [Type2,Foo]");
    ASSERT_EQ(za540.units.size(), 2u);
    const auto& feeder = za540.units[1];
    EXPECT_EQ(feeder.spec.type, FunctionalUnitType::DocumentFeeder);
    EXPECT_TRUE(feeder.spec.supportsDuplex);
    EXPECT_EQ(feeder.sheets, 3);
    EXPECT_EQ(feeder.spec.documentTypes, (std::vector<int>{1, 2, 3, 4, 5, 10}));
    // 8400 rows at 600 dpi is a feeder length of 14 inches (14 * 600 = 8400).
    EXPECT_EQ(std::llround(feeder.spec.physicalSizeInches.height * 600), 8400);
    EXPECT_EQ(feeder.spec.resolutions.back(), 600u);
    EXPECT_FALSE(za540.features.empty());

    EXPECT_EQ(set.devices[2].info.name, "Tavrin Skell 20");
    EXPECT_EQ(set.devices[2].info.usbVendorID, 0xFFF1u);

    // The maker's scanner whose name sorts first scans from a feeder, at once.
    const auto& za120 = set.devices[3];
    EXPECT_EQ(za120.info.name, "Vessa ZA120");
    EXPECT_EQ(za120.info.usbVendorID, 0xFFF0u);
    EXPECT_EQ(za120.openUnit, FunctionalUnitType::DocumentFeeder);
    EXPECT_FALSE(za120.warmUp);
    ASSERT_EQ(za120.units.size(), 2u);
    EXPECT_EQ(za120.units[1].spec.type, FunctionalUnitType::DocumentFeeder);
    EXPECT_TRUE(za120.units[1].spec.supportsDuplex);
    std::vector<std::string> makers;
    for (const auto& d : set.devices) {
        if (d.info.usbVendorID == 0xFFF0u) makers.push_back(d.info.name);
    }
    // Strings compare character by character, so "Vessa ZA120" sorts before "Vessa ZA210" at the
    // first digit that differs, although it stands last in the set. A new device with this vendor
    // ID and an earlier name would break the check.
    EXPECT_EQ(*std::min_element(makers.begin(), makers.end()), "Vessa ZA120");
    for (const auto& d : set.devices) EXPECT_EQ(d.info.transportType, kTransportTypeUSB);
}

TEST(DeviceSet, NetworkDevicesComeFromAFileWithTheirDoubleSections) {
    // The word under "ty" is arbitrary and the text still parses, while an unknown key directly in
    // the device dictionary is refused in the next test.
    const std::string text =
        plist(device("<key>transportType</key><string>ICTransportTypeTCPIP</string>"
                     "<key>bonjourServiceName</key><string>Net Scanner [Type1]</string>"
                     "<key>bonjour</key><dict><key>ty</key><string>anything</string></dict>"
                     "<key>network</key><dict><key>address</key><string>127.0.0.1</string></dict>"));
    std::string why;
    const auto set = parseDeviceSetText(text, &why);
    ASSERT_TRUE(set) << why;
    ASSERT_EQ(set->devices.size(), 1u);
    const auto& d = set->devices[0];
    EXPECT_EQ(d.info.transportType, kTransportTypeTCPIP);
    // The type is a set of bits, so the location is tested with a mask and other bits may be set
    // beside it.
    EXPECT_NE(d.info.type & kDeviceLocationBonjour, 0u);
    ASSERT_NE(d.extras.find("bonjour"), nullptr);
    ASSERT_NE(d.extras.find("network"), nullptr);
    // Just the sections present in the file turn up in the extras: without a "usb" dictionary the
    // lookup gives null rather than an empty entry.
    EXPECT_EQ(d.extras.find("usb"), nullptr);
}

TEST(DeviceSet, RefusesEveryBadValueWithAReason) {
    // The reason is a fragment that must occur in the parser's message, not the whole message, so
    // the wording around it can change freely.
    struct Case {
        const char* what;
        std::string text;
        const char* reason;
    };
    // Both units are valid on their own and share type 0, so the repeated type is the one thing
    // left to refuse.
    const std::string twoUnits =
        "<key>units</key><array><dict><key>type</key><integer>0</integer><key>width</key><real>1</real>"
        "<key>height</key><real>1</real><key>resolutions</key><array><integer>300</integer></array></dict>"
        "<dict><key>type</key><integer>0</integer><key>width</key><real>1</real><key>height</key><real>1</real>"
        "<key>resolutions</key><array><integer>300</integer></array></dict></array>";
    // Each text is meant to hold a single fault. Some sit right at a limit: 4294967296 is 2^32,
    // one more than 32 bits can hold. Others contradict a neighbour: openUnit 3 asks for a type
    // that kUnit, with its one unit of type 0, does not offer, and the feature default 2 is not
    // among its values, which are just 1.
    const Case cases[] = {
        {"unknown device key", plist(device("<key>colour</key><true/>")), "unknown key \"colour\""},
        {"unknown root key",
         "<plist version=\"1.0\"><dict><key>devices</key><array/><key>x</key><true/></dict></plist>", "unknown key"},
        {"not a property list", "hello", "not a property list"},
        {"root is an array", "<plist version=\"1.0\"><array/></plist>", "not a dictionary"},
        {"name missing", plist("<dict>" + std::string(kUnit) + "</dict>"), "\"name\" is missing"},
        {"name not a string", plist("<dict><key>name</key><integer>3</integer>" + std::string(kUnit) + "</dict>"),
         "\"name\" is not a string"},
        {"bad transport", plist(device("<key>transportType</key><string>ICTransportTypeFireWire</string>")),
         "transportType"},
        {"vendor id too big", plist(device("<key>usbVendorID</key><integer>4294967296</integer>")), "usbVendorID"},
        {"no units", plist(device("", "")), "\"units\""},
        {"two units of one type", plist(device("", twoUnits)), "same type"},
        {"zero width",
         plist(device("",
                      "<key>units</key><array><dict><key>type</key><integer>0</integer><key>width</key>"
                      "<real>0</real><key>height</key><real>1</real><key>resolutions</key><array><integer>300"
                      "</integer></array></dict></array>")),
         "width"},
        {"descending resolutions",
         plist(device("",
                      "<key>units</key><array><dict><key>type</key><integer>0</integer><key>width</key>"
                      "<real>1</real><key>height</key><real>1</real><key>resolutions</key><array><integer>600"
                      "</integer><integer>300</integer></array></dict></array>")),
         "ascending"},
        {"bit depth 12",
         plist(device("",
                      "<key>units</key><array><dict><key>type</key><integer>0</integer><key>width</key>"
                      "<real>1</real><key>height</key><real>1</real><key>resolutions</key><array><integer>300"
                      "</integer></array><key>bitDepths</key><array><integer>12</integer></array></dict>"
                      "</array>")),
         "bitDepths"},
        {"open unit absent", plist(device("<key>openUnit</key><integer>3</integer>")), "openUnit"},
        {"negative timing", plist(device("<key>timing</key><dict><key>open</key><real>-1</real></dict>")), "open"},
        {"unknown timing", plist(device("<key>timing</key><dict><key>later</key><real>1</real></dict>")), "later"},
        {"bad variant", plist(device("<key>variant</key><string>poster</string>")), "variant"},
        {"custom rendered 2", plist(device("<key>customRendered</key><integer>2</integer>")), "customRendered"},
        {"feature default outside",
         plist(device("<key>features</key><array><dict><key>name</key><string>CVF_A"
                      "</string><key>type</key><string>enumeration</string><key>values"
                      "</key><array><integer>1</integer></array><key>default</key>"
                      "<integer>2</integer></dict></array>")),
         "default"},
        {"unknown script key", plist(device("<key>script</key><dict><key>explode</key><true/></dict>")), "explode"},
        {"script code name", plist(device("<key>script</key><dict><key>failCode</key><string>Smoke</string></dict>")),
         "failCode"},
        {"duplicate names", plist(device("") + device("")), "taken"},
    };
    for (const auto& c : cases) {
        // A fresh string for each case, so a message left by an earlier case cannot satisfy this
        // one.
        std::string why;
        // EXPECT lets the remaining cases run after a failure, and the case's label tells which
        // one it was.
        EXPECT_FALSE(parseDeviceSetText(c.text, &why)) << c.what;
        EXPECT_NE(why.find(c.reason), std::string::npos) << c.what << ": " << why;
    }
}

TEST(DeviceSet, ScriptKeysAreRead) {
    // The null second argument shows that a caller may leave out the reason.
    const auto set = parseDeviceSetText(
        plist(device("<key>script</key><dict><key>openErrors</key><array><string>Busy</string><integer>-9925"
                     "</integer></array><key>failAtPage</key><integer>2</integer><key>failCode</key><string>"
                     "PaperJam</string><key>messages</key><array><dict><key>point</key><string>after</string>"
                     "<key>page</key><integer>1</integer><key>text</key><string>CCAP_MULTIPAGE_SCAN_START</string>"
                     "</dict></array><key>mged</key><string>garbage</string></dict>")),
        nullptr);
    ASSERT_TRUE(set);
    const auto& s = set->devices[0].script;
    // Driver codes may be written by name or by number in the same list: "Busy" becomes
    // kDriverBusy and -9925 becomes kDriverSessionBusy. The order is kept.
    EXPECT_EQ(s.openErrors, (std::vector<long>{kDriverBusy, kDriverSessionBusy}));
    EXPECT_EQ(s.failAtPage, 2);
    EXPECT_EQ(s.failCode, kDriverPaperJam);
    ASSERT_EQ(s.messages.size(), 1u);
    EXPECT_EQ(s.messages[0].point, MessagePoint::AfterPage);
    EXPECT_EQ(s.mged, MgedReply::Garbage);
}

TEST(DeviceSet, ABadFileGivesNoDevicesAndSaysWhy) {
    const auto path = orbtest::sandboxRoot() / "bad.plist";
    // The stream is a temporary, destroyed at the end of this statement. That flushes and closes
    // the file before anything reads it.
    std::ofstream(path) << plist(device("<key>colour</key><true/>"));
    ::setenv("ORBELLINA_SIMSCANNER", path.c_str(), 1);
    std::vector<std::string> lines;
    // The handler holds a reference to the local vector, so it has to be taken off again before
    // the vector goes out of scope.
    setDiagnosticsHandler([&](const std::string& l) { lines.push_back(l); });
    // The failure is reported twice, through the diagnostics handler and on stderr, and both are
    // collected during the one call.
    testing::internal::CaptureStderr();
    const auto set = deviceSetFromEnvironment();
    const std::string err = testing::internal::GetCapturedStderr();
    setDiagnosticsHandler(nullptr);
    EXPECT_TRUE(set.devices.empty());
    // Exactly one line is expected, and it must carry both the parser's reason and the path of the
    // file.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("unknown key \"colour\""), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(path.string()), std::string::npos);
    EXPECT_NE(err.find("no simulated devices"), std::string::npos);

    // A file that is missing is as bad.
    ::setenv("ORBELLINA_SIMSCANNER", (orbtest::sandboxRoot() / "missing.plist").c_str(), 1);
    // The handler is gone by now, so this second failure is looked for on stderr alone. Every
    // capture needs its own matching GetCapturedStderr() before the next can start.
    testing::internal::CaptureStderr();
    EXPECT_TRUE(deviceSetFromEnvironment().devices.empty());
    EXPECT_NE(testing::internal::GetCapturedStderr().find("missing.plist"), std::string::npos);

    // The process's simulator then has no devices at all.
    ::setenv("ORBELLINA_SIMSCANNER", path.c_str(), 1);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(Simulator::shared().deviceNames().empty());
    // Ends the capture; the text is dropped, since the message was checked above.
    testing::internal::GetCapturedStderr();
}

TEST(DeviceSet, AGoodFileReplacesTheBuiltInSet) {
    const auto path = orbtest::sandboxRoot() / "good.plist";
    std::ofstream(path) << plist(device(""));
    ::setenv("ORBELLINA_SIMSCANNER", path.c_str(), 1);
    // Comparing the whole list shows that the file replaces the built-in scanners and is not added
    // to them.
    EXPECT_EQ(Simulator::shared().deviceNames(), (std::vector<std::string>{"Net Scanner"}));
}

}  // namespace
}  // namespace imagecapture::sim
