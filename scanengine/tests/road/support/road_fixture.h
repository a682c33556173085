// The scan engine on the real road: the device layer Lorrow on the simulated
// scanner, browsing started by the test as the application starts it, and the
// save module Quenby, all on a sped-up clock. The test plays the application:
// it polls every 100 ms of clock and drives SCM_* from its own thread.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dispatch/clock.h"
#include "foundation/error.h"
#include "imagecapture/sim/script.h"
#include "pardew/scan_module.h"

namespace roadtest {

namespace fs = std::filesystem;

// The simulated feeder scanner of the road and its name in the device list.
inline constexpr const char* kScanner = "Vessa ZA120";
inline constexpr const char* kScannerModel = "Vessa ZA120 USB";

// What one scan of the road is asked to do.
struct RoadScan {
    std::uint32_t format = 4321;        // JPEG with Exif
    std::uint16_t resolutionId = 4280;  // 75 dpi: small pages keep the road fast
    std::uint32_t scanType = 4167;      // one-sided feeder
    std::uint16_t colour = 4220;        // colour; 4221 grey, 4222 black and white
    std::uint16_t searchable = 4081;    // 4080: PDF pages carry recognised text
    std::uint16_t largeSize = 4081;     // 4080: a large-size scan (pages as large TIFF)
    int sheets = 3;
    std::uint32_t firstIndex = 1;
    std::uint32_t earlierPages = 0;  // pages scanned before, counted against the page limit
    bool pageLimit = false;          // the limit of 1,000 pages is on
};

// The simulated scanners as the application finds them: each built-in one in
// the connected-devices list and browsing started as the application starts
// it, on a clock kSpeed times faster than real time. Browsing, the device
// thread and the scanners' scripts end with it.
class SimulatedScanners {
  public:
    static constexpr double kSpeed = 25;

    SimulatedScanners();
    ~SimulatedScanners();
    SimulatedScanners(const SimulatedScanners&) = delete;
    SimulatedScanners& operator=(const SimulatedScanners&) = delete;

    // Registers the scanners and starts browsing; success once the feeder scanner is listed.
    ::testing::AssertionResult Start();

  private:
    std::unique_ptr<dispatch::ScopedClock> clock_;
};

// How one scan ended, as the application sees it.
struct RoadResult {
    unsigned char started = 0;
    unsigned char ended = 0;
    std::uint32_t slot = 0;  // the first error after SCM_EndScan
    unsigned int nextIndex = 0;
    unsigned int outFormat = 0;
    foundation::Error driverError;     // SCM_GetICAError
    double seconds = 0;                // clock time from the start to SCM_EndScan's return
    std::vector<std::string> outputs;  // files left in the output folder, sorted
};

class RoadTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // The output folder (the settings' output file name lies in it).
    const fs::path& Outputs() const { return outputs_; }
    // The parent of the engine's work folders.
    const fs::path& Parent() const { return parent_; }
    fs::path Output(unsigned int index, const char* extension) const;

    // Gives the simulated scanner a script for the next scan.
    void Script(const imagecapture::sim::SimScript& script);
    // Runs one whole scan, as the application does, through SCM_TerminateScanModule.
    // `onProgress` sees each poll's record and may send events.
    RoadResult Run(const RoadScan& scan, const std::function<void(const SM_ProgressInfo_struct&)>& onProgress = {});

  private:
    std::unique_ptr<SimulatedScanners> scanners_;
    fs::path outputs_;
    fs::path parent_;
};

// Fills the scan record as the settings model would for `scan`, with the
// output file name (folder and stem) `outFileName`.
void Fill(ISM_SCAN_PARAM& r, const RoadScan& scan, const std::string& outFileName);

// The files directly in a folder, sorted by name.
std::vector<std::string> Names(const fs::path& folder);

}  // namespace roadtest
