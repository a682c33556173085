/*
 * Builds the fixtures of the device tests and takes simulated scanners through whole scans. The
 * harness constructor prepares the converter, the connected-devices list and the browser, in that
 * order. Facade calls run through call(), which moves the clock while a worker thread waits on it.
 * The browser is a shared instance, so the destructor stops its browsing rather than leave it
 * running for the next test.
 */
#include "support/device_harness.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "imagecapture/sim/device_set.h"

namespace lorrowtest {

namespace fs = std::filesystem;
using foundation::Value;

Record::Record() { NEW_SM_SCAN_PARAM(&p); }
// A null p is skipped, so a test may delete the record itself and set p to null.
Record::~Record() {
    if (p != nullptr) DELETE_SM_SCAN_PARAM(&p);
}

void fillDuplexColourA4(ISM_SCAN_PARAM* r) {
    r->SetUIMode(4081);
    r->SetScanType(4169);
    r->SetColorMode(4220);
    r->SetResolution(4284);
    r->SetPaperSize(4258);
    r->SetInterface(4720);
    r->SetPullPushScan(4770);
    r->SetMaxImageWidth(21000);
    r->SetMaxImageLength(30000);
}

Value connectEntry(const std::string& deviceName, const std::string& modulePath, const std::string& transport,
                   const std::string& uuid) {
    Value caps;
    caps.set("name", deviceName);
    caps.set("locationDescription", "Simulated scanner");
    caps.set("modulePath", modulePath);
    caps.set("UUIDString", uuid);
    caps.set("transportType", transport);
    Value e;
    // A USB "Vessa ZA210" is listed as "Vessa ZA210 USB" with interface 0, while the name in its
    // capabilities stays plain; other transports keep the plain name and get 2.
    e.set("modelName", transport == "ICTransportTypeUSB" ? deviceName + " USB" : deviceName);
    e.set("interface", transport == "ICTransportTypeUSB" ? 0 : 2);
    e.set("connectLatest", foundation::PlistDate{725846400});
    e.set("capabilities", caps);
    return e;
}

// The ASSERT ends only this function, so the caller runs on after a failed write.
void writeConnectedDevices(const std::vector<Value>& entries) {
    ASSERT_TRUE(foundation::plist::writeFile(Kelvo_ICAUtility::connectDevicePlistURL(), Value(Value::Array(entries))));
}

DeviceHarness::DeviceHarness(bool rawPages, bool connectAll, bool realConverter) : ictest::Harness(rawPages) {
    // With the real converter converter_ stays null, and so does what converter() returns.
    if (!realConverter) converter_ = kelvsdi_fake::RecordingKelvSDI::install();
    if (connectAll) {
        std::vector<Value> entries;
        for (const auto& d : imagecapture::sim::builtInDeviceSet().devices) {
            entries.push_back(connectEntry(d.info.name, d.info.modulePath, d.info.transportType, d.info.UUIDString));
        }
        writeConnectedDevices(entries);
    }
    // The browser is made now, on the manual clock: the time since launch counts from here.
    browser();
}

DeviceHarness::~DeviceHarness() {
    browser().stopBrowse();
    kelvsdi_fake::RecordingKelvSDI::uninstall();
}

void DeviceHarness::startBrowse(const std::vector<std::string>& names) {
    browser().startBrowse();
    const bool found = advanceUntil(
        [&] {
            const auto scanners = browser().scanners();
            // Other scanners may be present too; an empty list of names is met at once.
            return std::all_of(names.begin(), names.end(), [&](const std::string& n) {
                return std::any_of(scanners.begin(), scanners.end(), [&](const auto& d) { return d->name() == n; });
            });
        },
        5);
    ASSERT_TRUE(found) << "the simulated devices did not appear";
}

DeviceHarness::Run DeviceHarness::scanAll(const std::string& model, const ISM_SCAN_PARAM* record, ICAScanSize size) {
    Run run;
    foundation::Error error;
    run.device = call([&] { return Kelvo_ICAScanner::YsqICA_GetScanDevice(model, record, &error); });
    if (!run.device) {
        run.requestError = error;
        return run;
    }
    const std::string path = (folder() / "IMG").string();
    // The lambda borrows locals by reference, which holds because call() joins the worker even
    // after its time limit.
    run.requested =
        call([&] { return Kelvo_ICAScanner::YsqICA_RequestScan(run.device.get(), record, &size, &path, &error); });
    run.requestError = error;
    if (!run.requested) return run;
    for (int i = 0; i < 100; ++i) {
        // Cleared each round so that endError belongs to the last fetch alone: with three pages,
        // the fourth call returns null and its error is kept. The cap of 100 ends a scan that
        // never runs out.
        error.clear();
        auto p = call([&] { return Kelvo_ICAScanner::YsqICA_GetImageProperty(run.device.get(), record, &error); });
        if (!p) break;
        run.pages.push_back(p);
    }
    run.endError = error;
    return run;
}

std::vector<fs::path> DeviceHarness::files(const std::string& extension) const {
    std::vector<fs::path> out;
    for (const auto& f : fs::directory_iterator(folder())) {
        // The extension includes its dot and is matched by case; subfolders are not searched.
        if (f.path().extension() == extension) out.push_back(f.path());
    }
    // Directory order is unspecified, so sorting by path makes the result repeatable.
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace lorrowtest
