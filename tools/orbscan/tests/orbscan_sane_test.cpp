// orbscan as a process on sane-backends' test device, in a fresh home: the
// first run's device-list refresh registers the SANE scanner with the
// capabilities its options give, and scans go through the device layer, the
// scan engine and the save module as with any scanner.
#include <gtest/gtest.h>

#include <regex>

#include "foundation/plist.h"
#include "program.h"

namespace orbscan {
namespace {

constexpr const char* kName = "Noname frontend-tester USB";

// One test device with an A4-sized glass, and nothing else of SANE's.
fs::path TestDeviceConfig(const Home& home) {
    const fs::path dir = home.root() / "sane";
    fs::create_directories(dir);
    std::ofstream(dir / "dll.conf") << "test\n";
    std::ofstream(dir / "test.conf") << "number_of_devices 1\ngeometry_max 300.0\n";
    return dir;
}

Home SaneHome(const std::string& name) {
    Home home(name);
    home.SetEnvironment({"ORBELLINA_SCANNER_BACKEND=sane", "SANE_CONFIG_DIR=" + TestDeviceConfig(home).string()});
    return home;
}

// The connected-devices list the refresh wrote, wherever the home keeps it.
std::optional<foundation::Value> ConnectedDevices(const Home& home) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(home.home(), ec); it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (it->path().filename() == "KelvConnectDevicesV3.plist") return foundation::plist::readFile(it->path());
    }
    return std::nullopt;
}

std::pair<int, int> JpegSize(const std::string& file) {
    const std::string out = Shell("exiftool -s3 -ImageWidth -ImageHeight '" + file + "'");
    std::istringstream in(out);
    int w = 0, h = 0;
    in >> w >> h;
    return {w, h};
}

TEST(OrbscanSane, TheTestDeviceIsRegisteredWithItsCapabilitiesAndScansFromBothUnits) {
    Home home = SaneHome("sane");
    {
        Program run(home, {"--list"});
        EXPECT_EQ(run.Wait(), 0) << run.Stdout() << run.Stderr();
        EXPECT_EQ(Lines(run.Stdout(), "Noname"), std::vector<std::string>{kName}) << run.Stdout() << run.Stderr();
    }
    // The refresh's entry: interface 0 (not a network device), both units and
    // their sizes, the top resolution, all from the device's options.
    const std::optional<foundation::Value> list = ConnectedDevices(home);
    ASSERT_TRUE(list && list->asArray()) << "no connected-devices list";
    ASSERT_EQ(list->asArray()->size(), 1u);
    const foundation::Value& entry = list->asArray()->front();
    EXPECT_EQ(*entry.find("modelName")->asString(), kName);
    EXPECT_EQ(entry.find("interface")->asInteger(), 0);
    const foundation::Value* caps = entry.find("capabilities");
    ASSERT_NE(caps, nullptr);
    EXPECT_EQ(*caps->find("modulePath")->asString(), "sane:test");
    for (const char* key : {"flatbed_width", "flatbed_height", "flatbed_width_pixel", "flatbed_height_pixel",
                            "flatbed_native_resolution", "adf_width_pixel", "adf_height_pixel", "adf_native_resolution"}) {
        ASSERT_NE(caps->find(key), nullptr) << key;
        EXPECT_GT(caps->find(key)->asReal().value_or(0), 0) << key;
    }
    // A 300 mm glass.
    EXPECT_NEAR(caps->find("flatbed_height")->asReal().value_or(0), 300 / 25.4, 0.01);
    EXPECT_NE(caps->find("supportsDuplexScanning"), nullptr);
    EXPECT_EQ(caps->find("cr"), nullptr) << "a SANE scanner gets no test scan";

    {
        Program run(home, {"--device", kName, "--source", "flatbed", "--format", "jpg", "--resolution", "300",
                           "--paper", "a4"});
        EXPECT_EQ(run.Wait(), 0) << run.Stdout() << run.Stderr();
        const std::vector<std::string> files = Lines(run.Stdout(), home.pictures().string());
        ASSERT_EQ(files.size(), 1u) << run.Stdout() << run.Stderr();
        const auto [w, h] = JpegSize(files[0]);
        EXPECT_NEAR(w, 2480, 1);
        EXPECT_NEAR(h, 3507, 1);
        // Exif with the date in its own form, which readers sort by.
        const std::string date = Shell("exiftool -s3 -d %Y%m%d -ModifyDate -CreateDate '" + files[0] + "'");
        EXPECT_TRUE(std::regex_match(date, std::regex("(20[0-9]{6}\n){2}"))) << date;
        EXPECT_EQ(Shell("exiftool -s3 -Model '" + files[0] + "'"), std::string(kName) + "\n");
    }
    {
        // Without --pages the feeder is scanned until it is empty.
        Program run(home, {"--device", kName, "--source", "feeder", "--resolution", "75"});
        EXPECT_EQ(run.Wait(), 0) << run.Stdout() << run.Stderr();
        EXPECT_GE(Lines(run.Stdout(), home.pictures().string()).size(), 2u) << run.Stdout() << run.Stderr();
    }
}

}  // namespace
}  // namespace orbscan
