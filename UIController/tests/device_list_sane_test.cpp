// The connected-devices contract: the settings model reads the list that the
// device layer writes. devicectl refreshes the list in this test's sandbox on
// the simulated scanners (with their scripted Bonjour and USB) and
// sane-backends' test device together; the model then finds the maker's
// capabilities where the probe left them, and none for the SANE scanner.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "Class/UC_LLDDrumlet.h"
#include "orbtest/sandbox.h"

namespace fennick {
namespace {

namespace fs = std::filesystem;

std::pair<std::string, int> RunShell(const std::string& command) {
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    std::string out;
    char buffer[512];
    while (pipe && std::fgets(buffer, sizeof buffer, pipe)) {
        out += buffer;
    }
    const int status = pipe ? ::pclose(pipe) : -1;
    return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

struct Expected {
    const char* model;
    uint32_t crFlag;
    std::vector<int32_t> pushPages;
    uint32_t scanMethod, interface;
    const char* id;
};

TEST(DeviceListContract, TheModelReadsWhatARefreshOfSimulatedAndSaneScannersWrote) {
    // One test device with an A4-sized glass, and nothing else of SANE's.
    const fs::path sane = orbtest::sandboxRoot() / "sane";
    fs::create_directories(sane);
    std::ofstream(sane / "dll.conf") << "test\n";
    std::ofstream(sane / "test.conf") << "number_of_devices 1\ngeometry_max 300.0\n";
    const std::string env = "ORBELLINA_SCANNER_BACKEND=all ORBELLINA_BONJOUR=sim ORBELLINA_USB=sim SANE_CONFIG_DIR='" +
                            sane.string() + "' ";
    const auto [refresh, refreshStatus] =
        RunShell(env + "'" + (orbtest::programFolder() / "devicectl").string() + "' refresh --clock-scale 20");
    ASSERT_EQ(refreshStatus, 0) << refresh;

    const Expected cases[] = {
        // The emulator driver's push type 2: every push page but the scan-to-PC one.
        {"Vessa ZA540 USB", 1, {3319, 3334, 3316, 3317, 3339}, 4632, 4720, "Vessa ZA540"},
        {"Vessa ZA210 USB", 0, {}, 4630, 4720, "Vessa ZA210"},
        // SANE's options say nothing of custom rendering or push scans.
        {"Noname frontend-tester USB", 0, {}, 4631, 4720, "Noname frontend-tester"},
    };
    UC_LLDDrumlet device;
    for (const Expected& c : cases) {
        SCOPED_TRACE(c.model);
        device.SetDrumletTablePath(c.model);
        device.Update();
        ASSERT_TRUE(device.HasCapabilities()) << refresh;
        EXPECT_EQ(device.IsCRFlag(), c.crFlag);
        std::vector<int32_t> pages;
        device.GetPushPageID(&pages, "VsxUIL02.TBL");
        EXPECT_EQ(pages, c.pushPages);
        EXPECT_EQ(device.GetScanMethod(), c.scanMethod);
        EXPECT_EQ(device.GetInterface(), c.interface);
        EXPECT_EQ(device.GetDeviceID(), c.id);
    }
    // The foreign simulated scanner is not registered: the model keeps nothing
    // of the scanner before it.
    device.SetDrumletTablePath("Tavrin Skell 20 USB");
    device.Update();
    EXPECT_FALSE(device.HasCapabilities());

    // uicdump --device shows the same.
    const std::string uicdump = "'" + (orbtest::programFolder() / "uicdump").string() + "' --device ";
    const auto [all, allStatus] = RunShell(uicdump);
    EXPECT_EQ(allStatus, 0) << all;
    EXPECT_NE(
        all.find("\"Vessa ZA540 USB\"\n  cr flag 1, push pages 3319 3334 3316 3317 3339, send 1, usage-log type 1, "
                 "scan method 4632, interface 4720, id \"Vessa ZA540\"\n"),
        std::string::npos)
        << all;
    EXPECT_NE(all.find("\"Noname frontend-tester USB\"\n  cr flag 0, push pages none, send 0, usage-log type 0"),
              std::string::npos)
        << all;
    const auto [missing, missingStatus] = RunShell(uicdump + "'Tavrin Skell 20 USB'");
    EXPECT_EQ(missingStatus, 1) << missing;
    EXPECT_NE(missing.find("not in the list"), std::string::npos) << missing;
}

}  // namespace
}  // namespace fennick
