// A scripted device facade for the scan engine's tests: the scanner names, the
// device, the pages with their properties, an error at page k, delays on the
// process clock, pauses and hangs that the test releases, and the driver's
// cancel (-9924) after event 0. Every call is recorded.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dispatch/clock.h"
#include "pardew/device_facade.h"

namespace orbtest {

struct FakePage {
    SM_ImageProperty_Struct property{2480, 3507, 8, 3, 300.0, 300.0};
    std::uint64_t imageType = 0;
    std::uint64_t autoDetect = 0;
    std::uint64_t docAutoDetect = 0;
    bool isAlreadyAutoImageProcess = false;
    bool withoutURL = false;       // the page comes without its file
    bool withoutProperty = false;  // the page comes without its image property
    dispatch::Duration delay{};    // clock time the request for this page takes
    bool pause = false;            // waits at this page until Release() or a cancel
    bool hang = false;             // waits at this page until Release(); a cancel does not end it
};

// The error of a device-layer failure (module byte 0x0F) and of the driver.
foundation::Error DeviceLayerError(long code);
foundation::Error DriverError(long code);

struct FakeDeviceScript {
    std::vector<std::string> names = {"Fake Scanner"};
    foundation::Error namesError;             // YsqICA_GetDSNames fails with it
    std::string deviceName = "Fake Scanner";  // the only product name that finds the device
    foundation::Error deviceError;            // YsqICA_GetScanDevice fails with it
    bool noDevice = false;                    // no device and no error
    bool requestFails = false;                // YsqICA_RequestScan answers NO ...
    foundation::Error requestError;           // ... with this error (also set with YES)
    std::vector<FakePage> pages;
    FakePage end;                           // the request after the last page: its delay, pause or hang
    int errorAtPage = 0;                    // the request for page k (from 1) fails ...
    foundation::Error pageError;            // ... with this error
    std::string pageFolder;                 // page files go here, else beside the save path
    bool cancelEndsWithDriverError = true;  // after event 0: -9924, else the pages just end
    int pagesAfterCancel = 0;               // pages it was taking in at the cancel: handed out before the answer
    foundation::Error setEventError;        // YsqICA_SetEvent fails with it
};

class FakeDeviceFacade : public pardew::ScanDeviceFacade {
  public:
    explicit FakeDeviceFacade(FakeDeviceScript script);
    ~FakeDeviceFacade() override;

    std::optional<std::vector<std::string>> YsqICA_GetDSNames(foundation::Error* error) override;
    std::shared_ptr<pardew::ScanDevice> YsqICA_GetScanDevice(const std::string& productName,
                                                             const ISM_SCAN_PARAM* scanParam,
                                                             foundation::Error* error) override;
    bool YsqICA_RequestScan(const std::shared_ptr<pardew::ScanDevice>& device, const ISM_SCAN_PARAM* scanParam,
                            const pardew::ScanSize* scanSize, const std::string& savePath,
                            foundation::Error* error) override;
    std::optional<pardew::ScannedPage> YsqICA_GetImageProperty(const std::shared_ptr<pardew::ScanDevice>& device,
                                                               const ISM_SCAN_PARAM* scanParam,
                                                               foundation::Error* error) override;
    bool YsqICA_SetEvent(const std::shared_ptr<pardew::ScanDevice>& device, YSQICA_SETEVENT_TYPE eventType,
                         foundation::Error* error) override;
    std::optional<pardew::ScanStatus> YsqICA_GetStatus(const std::shared_ptr<pardew::ScanDevice>& device,
                                                       foundation::Error* error) override;

    // Ends a pause or a hang.
    void Release();
    // Waits (in real time, at most 20 s) until the request for page k waits in
    // a pause or a hang (k = pages + 1: the request after the last page).
    bool WaitUntilWaitingAt(int page);

    // Names of the calls in order: "GetDSNames", "GetScanDevice", "RequestScan",
    // "GetImageProperty", "SetEvent", "GetStatus".
    std::vector<std::string> Calls() const;
    std::vector<YSQICA_SETEVENT_TYPE> Events() const;
    pardew::ScanSize RequestedSize() const;
    std::string SavePath() const;
    std::string ProductName() const;  // asked for by YsqICA_GetScanDevice
    // Files of the pages delivered so far.
    std::vector<std::string> PageFiles() const;
    // Whether a request got the answer to the cancel.
    bool CancelAnswered() const;

  private:
    const FakeDeviceScript script_;
    mutable std::mutex m_;
    std::condition_variable changed_;
    std::vector<std::string> calls_;
    std::vector<YSQICA_SETEVENT_TYPE> events_;
    pardew::ScanSize size_;
    std::string savePath_;
    std::string productName_;
    std::vector<std::string> pageFiles_;
    int nextPage_ = 0;          // index of the next page to deliver
    int takenAfterCancel_ = 0;  // pages handed out after the cancel
    int waitingAt_ = 0;         // page whose request waits in a pause or hang
    bool cancelled_ = false;
    bool cancelAnswered_ = false;
    bool released_ = false;
};

}  // namespace orbtest
