// The device layer on the simulated scanner and the manual clock: the
// connected-devices list written as a fixture, scan records, and facade calls
// run on a worker thread (as the scan engine's scan thread would) while the
// test moves the clock.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/plist.h"
#include "kelvsdi_fake/recording_kelvsdi.h"
#include "lorrow/ica_browse.h"
#include "lorrow/ica_scanner.h"
#include "lorrow/ica_utility.h"
#include "sm_scan_param.h"
#include "support/sim_harness.h"

namespace lorrowtest {

// A scan record that deletes itself.
struct Record {
    ISM_SCAN_PARAM* p = nullptr;
    Record();
    ~Record();
    Record(const Record&) = delete;
    Record& operator=(const Record&) = delete;
    ISM_SCAN_PARAM* operator->() const { return p; }
    const ISM_SCAN_PARAM* get() const { return p; }
};

// The record of the end-to-end road: UI mode 4081, duplex feeder (4169), colour
// (4220), 300 dpi (4284), A4 (4258), USB, maximum 21000 x 30000.
void fillDuplexColourA4(ISM_SCAN_PARAM* r);

// A connected-devices entry of a simulated device, as the probe would write it.
foundation::Value connectEntry(const std::string& deviceName, const std::string& modulePath,
                               const std::string& transport = "ICTransportTypeUSB", const std::string& uuid = {});
void writeConnectedDevices(const std::vector<foundation::Value>& entries);

class DeviceHarness : public ictest::Harness {
  public:
    // Writes the built-in devices into the connected-devices list (unless
    // told not to) and installs the recording converter (unless told to use
    // the real one).
    explicit DeviceHarness(bool rawPages = false, bool connectAll = true, bool realConverter = false);
    ~DeviceHarness();

    Kelvo_ICABrowse& browser() { return Kelvo_ICABrowse::sharedInstance(); }
    const std::shared_ptr<kelvsdi_fake::RecordingKelvSDI>& converter() const { return converter_; }
    // Starts browsing and waits until the named devices are scanners of the browser.
    void startBrowse(const std::vector<std::string>& names = {"Vessa ZA210", "Vessa ZA540", "Tavrin Skell 20"});

    // Runs f on a worker thread, moving the clock until it returns or `limit`
    // seconds of clock time passed (then the test fails and waits for it).
    template <class F>
    auto call(F&& f, double limit = 600, double maxStep = 0) -> decltype(f()) {
        auto task = std::packaged_task<decltype(f())()>(std::forward<F>(f));
        auto result = task.get_future();
        std::thread worker = spawn([&task] { task(); });
        const bool done = advanceUntil(
            [&] { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, limit, maxStep);
        if (!done) ADD_FAILURE() << "the call did not return within " << limit << " s of clock";
        // Without a return the worker is left to finish on its own clock.
        while (result.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready)
            clock().advance(std::chrono::seconds(1));
        worker.join();
        return result.get();
    }

    // A whole page-by-page scan through the facade: the device, the request,
    // then pages until none is left.
    struct Run {
        std::shared_ptr<Kelvo_ICADevice> device;
        bool requested = false;
        foundation::Error requestError;
        std::vector<std::shared_ptr<Kelvo_ICAIMAGEPROPERTY>> pages;
        foundation::Error endError;
    };
    Run scanAll(const std::string& model, const ISM_SCAN_PARAM* record, ICAScanSize size = {600, 600});

    // The files of the scan folder with this extension.
    std::vector<std::filesystem::path> files(const std::string& extension) const;

  private:
    std::shared_ptr<kelvsdi_fake::RecordingKelvSDI> converter_;
};

}  // namespace lorrowtest
