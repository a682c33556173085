/*
 * Plays a scripted device: each facade call is recorded, then answered from the script given at
 * construction. A scan runs from the device lookup through the request to repeated page calls,
 * which hand out the scripted pages in order and write a small file for each one that has a URL,
 * until nullopt ends the run. One mutex guards the state, and one condition variable links a page
 * call held up by a delay or pause with the cancel event and the test's release. Delays run on the
 * dispatch clock, the test's wait for a held page on real time.
 */
#include "orbtest/fake_device_facade.h"

#include <chrono>
#include <fstream>

namespace orbtest {

using namespace std::chrono_literals;

namespace {

class FakeScanDevice : public pardew::ScanDevice {
  public:
    explicit FakeScanDevice(std::string name) : name_(std::move(name)) {}

  private:
    std::string name_;
};

void Set(foundation::Error* out, const foundation::Error& e) {
    if (out != nullptr) *out = e;
}

}  // namespace

foundation::Error DeviceLayerError(long code) { return {YSQICA_ERROR_DOMAIN_YSQICA, code, "device layer error"}; }
foundation::Error DriverError(long code) { return {pardew::kICADriverErrorDomain, code, "driver error"}; }

FakeDeviceFacade::FakeDeviceFacade(FakeDeviceScript script) : script_(std::move(script)) {}

FakeDeviceFacade::~FakeDeviceFacade() = default;

std::optional<std::vector<std::string>> FakeDeviceFacade::YsqICA_GetDSNames(foundation::Error* error) {
    std::lock_guard<std::mutex> lock(m_);
    calls_.push_back("GetDSNames");
    // A scripted error gives nullopt, while an empty list of names is a normal answer.
    if (script_.namesError.isSet()) {
        Set(error, script_.namesError);
        return std::nullopt;
    }
    return script_.names;
}

std::shared_ptr<pardew::ScanDevice> FakeDeviceFacade::YsqICA_GetScanDevice(const std::string& productName,
                                                                           const ISM_SCAN_PARAM*,
                                                                           foundation::Error* error) {
    std::lock_guard<std::mutex> lock(m_);
    calls_.push_back("GetScanDevice");
    // Kept before the checks, so ProductName() tells what was asked for even when the lookup
    // fails.
    productName_ = productName;
    if (script_.deviceError.isSet()) {
        Set(error, script_.deviceError);
        return nullptr;
    }
    // Here the caller gets neither a device nor an error: its error object stays as it was.
    if (script_.noDevice) return nullptr;
    if (productName != script_.deviceName) {
        Set(error, DeviceLayerError(0xF9200));  // the device layer's "not found"
        return nullptr;
    }
    return std::make_shared<FakeScanDevice>(productName);
}

bool FakeDeviceFacade::YsqICA_RequestScan(const std::shared_ptr<pardew::ScanDevice>&, const ISM_SCAN_PARAM*,
                                          const pardew::ScanSize* scanSize, const std::string& savePath,
                                          foundation::Error* error) {
    std::lock_guard<std::mutex> lock(m_);
    calls_.push_back("RequestScan");
    if (scanSize != nullptr) size_ = *scanSize;
    savePath_ = savePath;
    // The error and the result are scripted apart, so a request can set an error and still return
    // true, or fail without one.
    if (script_.requestError.isSet()) Set(error, script_.requestError);
    return !script_.requestFails;
}

std::optional<pardew::ScannedPage> FakeDeviceFacade::YsqICA_GetImageProperty(const std::shared_ptr<pardew::ScanDevice>&,
                                                                             const ISM_SCAN_PARAM*,
                                                                             foundation::Error* error) {
    std::unique_lock<std::mutex> lock(m_);
    calls_.push_back("GetImageProperty");
    // Both ends after a cancel go through here. Without cancelEndsWithDriverError the answer looks
    // like the normal end of the pages: nullopt and no error.
    const auto endAfterCancel = [&] {
        cancelAnswered_ = true;
        if (script_.cancelEndsWithDriverError) Set(error, DriverError(pardew::kICADriverCancelled));
        return std::nullopt;
    };
    // Past the last page the script's end entry is used, so its delay or pause holds back the end
    // of the scan just as a page's own would.
    const bool atEnd = nextPage_ >= static_cast<int>(script_.pages.size());
    // A page the device was taking in when the cancel came still comes first.
    const auto takeInFlight = [&] {
        if (!cancelled_ || atEnd || takenAfterCancel_ >= script_.pagesAfterCancel) return false;
        ++takenAfterCancel_;
        return true;
    };
    // With pagesAfterCancel = 1 and a cancel already in, this call takes its page at once,
    // skipping delay and pause; the next call finds the allowance used up and ends.
    bool inFlight = takeInFlight();
    if (cancelled_ && !inFlight) return endAfterCancel();
    const FakePage& page = atEnd ? script_.end : script_.pages[nextPage_];
    const int number = nextPage_ + 1;
    if (!inFlight && page.delay > dispatch::Duration::zero()) {
        // The deadline is fixed once, so a wake-up for some other reason doesn't lengthen the
        // delay. A cancel cuts it short.
        const dispatch::SteadyTime deadline = dispatch::now() + page.delay;
        while (!cancelled_ && dispatch::now() < deadline) dispatch::waitUntil(changed_, lock, deadline);
    }
    if (!inFlight && (page.pause || page.hang)) {
        // Announces the held page to WaitUntilWaitingAt. The number counts from 1, and the end
        // entry comes after the last page: with three pages it waits as 4.
        waitingAt_ = number;
        changed_.notify_all();
        // Waits on the clock, so that time passes for the other threads, until
        // the test releases it.
        while (!released_ && !(page.pause && cancelled_)) {
            dispatch::waitUntil(changed_, lock, dispatch::SteadyTime::max());
        }
        // The release is used up here, so one Release() lets one held page go. A pause also ends
        // on a cancel, but a hang only on the release.
        waitingAt_ = 0;
        released_ = false;
    }
    // The cancel may have come during the waits above. The page being waited for can then still
    // count as in flight; it is tried here only if it was not taken before, so that it uses the
    // allowance once.
    if (cancelled_ && !inFlight && !(inFlight = takeInFlight())) return endAfterCancel();
    if (atEnd) return std::nullopt;
    // Advanced before the error check, so after an error the next call goes on with the following
    // page instead of failing on the same one again.
    ++nextPage_;
    if (number == script_.errorAtPage) {
        Set(error, script_.pageError);
        return std::nullopt;
    }
    pardew::ScannedPage out;
    if (!page.withoutURL) {
        // Without a page folder the number is appended straight to the save path: "/tmp/scan"
        // gives "/tmp/scan2.jpg" for page 2.
        out.imageURL = script_.pageFolder.empty() ? savePath_ + std::to_string(number) + ".jpg"
                                                  : script_.pageFolder + "/page" + std::to_string(number) + ".jpg";
        // The temporary stream closes at the end of this statement, so the file is complete before
        // the page is returned.
        std::ofstream(out.imageURL, std::ios::binary) << "scanned page " << number;
        pageFiles_.push_back(out.imageURL);
    }
    if (!page.withoutProperty) out.imageProperty = page.property;
    out.imageType = page.imageType;
    out.autoDetect = page.autoDetect;
    out.docAutoDetect = page.docAutoDetect;
    out.isAlreadyAutoImageProcess = page.isAlreadyAutoImageProcess;
    return out;
}

bool FakeDeviceFacade::YsqICA_SetEvent(const std::shared_ptr<pardew::ScanDevice>&, YSQICA_SETEVENT_TYPE eventType,
                                       foundation::Error* error) {
    std::lock_guard<std::mutex> lock(m_);
    calls_.push_back("SetEvent");
    // Recorded before the scripted refusal, so Events() also lists events that were turned down. A
    // refused cancel does not set cancelled_, and the pages go on.
    events_.push_back(eventType);
    if (script_.setEventError.isSet()) {
        Set(error, script_.setEventError);
        return false;
    }
    if (eventType == YSQICA_SETEVENT_CANCEL) {
        cancelled_ = true;
        // Wakes a page call held by a delay or pause, which then decides whether its page still
        // comes.
        changed_.notify_all();
    }
    return true;
}

std::optional<pardew::ScanStatus> FakeDeviceFacade::YsqICA_GetStatus(const std::shared_ptr<pardew::ScanDevice>&,
                                                                     foundation::Error*) {
    std::lock_guard<std::mutex> lock(m_);
    calls_.push_back("GetStatus");
    pardew::ScanStatus status;
    status.progress = 50;
    status.scanStatus = 2;
    status.scanStatusMsg = 8;
    status.scanStatusProgressInfo = 2;
    status.scanStatusCancelButton = 1;
    // The number of script pages used up so far, counting one that ended in an error.
    status.scanPage = static_cast<std::uint32_t>(nextPage_);
    return status;
}

void FakeDeviceFacade::Release() {
    std::lock_guard<std::mutex> lock(m_);
    // Stays set when no page is held, so the next pause or hang then passes without stopping.
    released_ = true;
    changed_.notify_all();
}

bool FakeDeviceFacade::WaitUntilWaitingAt(int page) {
    std::unique_lock<std::mutex> lock(m_);
    // Waits in real time, not on the dispatch clock, and gives false after 20 seconds. It must be
    // called while the page is held or before: once the page goes on, waitingAt_ is 0 again.
    return changed_.wait_for(lock, 20s, [&] { return waitingAt_ == page; });
}

std::vector<std::string> FakeDeviceFacade::Calls() const {
    std::lock_guard<std::mutex> lock(m_);
    return calls_;
}

std::vector<YSQICA_SETEVENT_TYPE> FakeDeviceFacade::Events() const {
    std::lock_guard<std::mutex> lock(m_);
    return events_;
}

pardew::ScanSize FakeDeviceFacade::RequestedSize() const {
    std::lock_guard<std::mutex> lock(m_);
    return size_;
}

std::string FakeDeviceFacade::SavePath() const {
    std::lock_guard<std::mutex> lock(m_);
    return savePath_;
}

std::string FakeDeviceFacade::ProductName() const {
    std::lock_guard<std::mutex> lock(m_);
    return productName_;
}

std::vector<std::string> FakeDeviceFacade::PageFiles() const {
    std::lock_guard<std::mutex> lock(m_);
    return pageFiles_;
}

bool FakeDeviceFacade::CancelAnswered() const {
    std::lock_guard<std::mutex> lock(m_);
    // Turns true when a page call has ended because of the cancel, not when SetEvent accepts it.
    return cancelAnswered_;
}

}  // namespace orbtest
