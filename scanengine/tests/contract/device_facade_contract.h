// What the engine relies on of the device facade, as one suite that runs
// against every facade: the scripted fake of the engine's suites and the
// device layer on the simulated scanner. A facade that passes it behaves, for
// the engine, as the device layer does.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "pardew/device_facade.h"

namespace pardewtest {

// A facade under test: it lists and finds `name`, whose feeder holds the
// pages asked for and, when asked, waits before scanning one of them until a
// cancel. `environment` keeps what the facade needs for the test.
struct FacadeUnderTest {
    std::shared_ptr<void> environment;  // declared first: it goes last
    std::shared_ptr<pardew::ScanDeviceFacade> facade;
    std::string name;
};

// Makes a facade whose scanner holds `pages` plain pages and waits at page
// `waitAt` (0: nowhere) until a cancel.
using FacadeMaker = std::function<FacadeUnderTest(int pages, int waitAt)>;

struct Facade {
    const char* name;
    FacadeMaker make;
};

inline void PrintTo(const Facade& f, std::ostream* os) { *os << f.name; }

inline std::string FacadeName(const ::testing::TestParamInfo<Facade>& i) { return i.param.name; }

class DeviceFacadeContract : public ::testing::TestWithParam<Facade> {
  protected:
    void SetUp() override;
    void TearDown() override;
    // Finds the facade's scanner and starts a scan whose page files are named
    // after folder_/"IMG_0001__".
    ::testing::AssertionResult StartScan(const FacadeUnderTest& f, std::shared_ptr<pardew::ScanDevice>* device);

    // A colour feeder scan of A4 at 75 dpi, as the engine hands it on.
    ISM_SCAN_PARAM* settings_ = nullptr;
    std::filesystem::path folder_;  // the pages' files go here
};

}  // namespace pardewtest
