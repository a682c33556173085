// The browser as a facade: it makes the shared scan state and the two parts,
// wires them together, and passes each call and callback to its part.
#include "lorrow/ica_browse.h"

#include "debug_log.h"
#include "delegate_slots.h"
#include "device_list.h"
#include "device_names.h"
#include "foundation/wstring.h"
#include "imagecapture/sim/simulator.h"
#include "scan_session.h"

namespace fs = std::filesystem;
using foundation::Error;
using foundation::Value;
using imagecapture::ICDevice;
using imagecapture::ICScannerDevice;
using ScannerPtr = std::shared_ptr<ICScannerDevice>;
using DevicePtr = std::shared_ptr<ICDevice>;

// The reference stays valid for the life of the process, since the pointer behind it is not
// released.
Kelvo_ICABrowse& Kelvo_ICABrowse::sharedInstance() { return *sharedPointer(); }

std::shared_ptr<Kelvo_ICABrowse> Kelvo_ICABrowse::sharedPointer() {
    // Process-wide and never destroyed: callbacks may still arrive at exit.
    static std::shared_ptr<Kelvo_ICABrowse>* instance = [] {
        // The static's initializer runs once, even when several threads arrive together. The
        // window delegate is set here because the constructor has no shared_ptr to itself from
        // which a weak one could be made.
        auto* p = new std::shared_ptr<Kelvo_ICABrowse>(new Kelvo_ICABrowse());
        (*p)->session_->setWindowDelegate(std::weak_ptr<Kelvo_ICABrowse>(*p));
        return p;
    }();
    return *instance;
}

Kelvo_ICABrowse::Kelvo_ICABrowse()
    : startTime_(dispatch::now()),
      deviceCommon_(std::make_unique<Kelvo_ICADeviceCommon>()),
      fileURLs_(std::make_unique<Kelvo_ICAFiles>()) {
    // The simulated scanner's complaints (a bad device set) go to the debug log too.
    imagecapture::sim::setDiagnosticsHandler([](const std::string& line) {
        // The line is passed as an argument to a fixed format, so a percent sign inside it is not
        // read as a format directive.
        const auto format = foundation::WString::fromUtf8Lossless("%@");
        const auto text = foundation::WString::fromUtf8Lossless(line);
        DebugLogMessageOut(&format, &text);
    });
    // The shared pointer is fetched through a lambda, when the slot asks for it. Calling
    // shared_from_this directly in the constructor would throw, as no shared_ptr owns the object
    // yet. The cast picks the ICDeviceDelegate base, whose address can differ from that of the
    // whole object.
    slot_ = std::make_unique<lorrow::DeviceDelegateSlot>(
        static_cast<const imagecapture::ICDeviceDelegate*>(this),
        [this] { return std::static_pointer_cast<imagecapture::ICDeviceDelegate>(shared_from_this()); });
    app_ = std::make_unique<lorrow::AppDelegateSlot>();
    // The order of these assignments matters: the list is built from both slots, and the session
    // from the list, the slots and the two helpers made in the initializer list. Moving one up
    // would dereference a pointer that is still null.
    list_ = std::make_shared<lorrow::DeviceList>(this, startTime_, *slot_, *app_);
    session_ = std::make_shared<lorrow::ScanSession>(this, *list_, *slot_, *app_, *deviceCommon_, *fileURLs_);
    // What a device that goes means to the scan of it.
    std::weak_ptr<lorrow::ScanSession> session = session_;
    // The list exists before the session, so it is told about it only here. The first hook leads
    // to deviceGoing, the second to deviceGone. Both hold the session weakly: they do not prolong
    // its life and do nothing once it has gone.
    list_->setRemovalHooks({[session](const DevicePtr& d) {
                                if (auto s = session.lock()) s->deviceGoing(d);
                            },
                            [session](const DevicePtr& d) {
                                if (auto s = session.lock()) s->deviceGone(d);
                            }});
    // Points into the list, so it is valid only as long as list_ keeps this same object.
    refreshStatus_ = &list_->refreshStatus();
}

Kelvo_ICABrowse::~Kelvo_ICABrowse() = default;

// The application's delegate is kept in app_, the slot from which both the list and the session
// were built, and not in a field of the facade.
std::shared_ptr<Kelvo_ICABrowseDelegate> Kelvo_ICABrowse::delegate() const { return app_->get(); }
void Kelvo_ICABrowse::setDelegate(std::weak_ptr<Kelvo_ICABrowseDelegate> d) { app_->set(std::move(d)); }
// This is the delegate of a device, kept apart from the application's delegate above: slot_ deals
// with the facade's own registration on a device, app_ with whoever listens to the facade.
bool Kelvo_ICABrowse::set_delegate(ICDevice& device) { return slot_->set(device); }
void Kelvo_ICABrowse::clear_delegate(ICDevice& device) { slot_->clear(device); }

// ---- The device list -------------------------------------------------------------------------------

void Kelvo_ICABrowse::startBrowse() {
    // The facade itself becomes the browser's delegate, so additions and removals come back to
    // didAddDevice and didRemoveDevice below and go from there to the list. This needs an object
    // owned by a shared_ptr, as sharedPointer makes it.
    list_->startBrowse(std::static_pointer_cast<imagecapture::ICDeviceBrowserDelegate>(shared_from_this()));
}
void Kelvo_ICABrowse::stopBrowse() { list_->stopBrowse(); }
std::shared_ptr<imagecapture::ICDeviceBrowser> Kelvo_ICABrowse::deviceBrowser() const { return list_->deviceBrowser(); }
std::vector<DevicePtr> Kelvo_ICABrowse::scanners() const { return list_->scanners(); }
std::vector<DevicePtr> Kelvo_ICABrowse::browse_all() const { return list_->browse_all(); }
std::optional<std::vector<std::shared_ptr<Kelvo_ICADevice>>> Kelvo_ICABrowse::GetICDevices() {
    return list_->GetICDevices();
}
ScannerPtr Kelvo_ICABrowse::GetICDevice(const Kelvo_ICADevice& device) { return list_->GetICDevice(device); }
bool Kelvo_ICABrowse::waitDeviceDetect(const Kelvo_ICADevice& device, bool* isTimeout) {
    return list_->waitDeviceDetect(device, isTimeout);
}
std::optional<Value::Array> Kelvo_ICABrowse::GetDevicePlist() const { return list_->GetDevicePlist(); }
std::optional<Value::Array> Kelvo_ICABrowse::GetSettledDevicePlist() const { return list_->GetSettledDevicePlist(); }
void Kelvo_ICABrowse::RefreshList_Start() { list_->RefreshList_Start(); }
void Kelvo_ICABrowse::RefreshList_Wait() { list_->RefreshList_Wait(); }
void Kelvo_ICABrowse::RefreshList_Stop() { list_->RefreshList_Stop(); }
RefreshStatus::Hooks Kelvo_ICABrowse::refreshHooks() { return lorrow::DeviceList::refreshHooks(); }

// Takes the same way into the list as the browser's didAddDevice callback, but without the
// session's guard: an exception from the list reaches the caller.
void Kelvo_ICABrowse::deviceBrowser_didAddDeviceLite(const DevicePtr& device, bool moreComing) {
    list_->didAddDevice(device, moreComing);
}
// The unguarded counterpart of the browser's didRemoveDevice callback; here too an exception from
// the list goes on to the caller.
void Kelvo_ICABrowse::deviceBrowser_didRemoveDeviceLite(const DevicePtr& device, bool moreGoing) {
    list_->didRemoveDevice(device, moreGoing);
}
bool Kelvo_ICABrowse::SimpleCheck(const ICDevice& device) { return lorrow::isScannerWithDriver(device); }
void Kelvo_ICABrowse::didAddDeviceAll(const DevicePtr& device) { list_->didAddDeviceAll(device); }
void Kelvo_ICABrowse::didAddDeviceScanners(const DevicePtr& device) { list_->didAddDeviceScanners(device); }
std::vector<DevicePtr> Kelvo_ICABrowse::GetBrowseDevices() { return list_->GetBrowseDevices(); }
// Gives the same result as GetBrowseDevices; no further filter is applied at this level.
std::vector<DevicePtr> Kelvo_ICABrowse::GetVessaDevices_for_ICABrowse() { return list_->GetBrowseDevices(); }
// The argument is const and the sorted devices come back in a new vector, so the caller's own
// order is untouched.
std::vector<DevicePtr> Kelvo_ICABrowse::GetSortedDevices(const std::vector<DevicePtr>& devices) {
    return lorrow::sortedDevices(devices);
}
// Uses the same matching function as Kelvo_ICABonjour::waitForICADevice. A change to that rule
// therefore affects both this answer and which Bonjour services find their device.
bool Kelvo_ICABrowse::matchBonjourName(const std::string& name, const ICDevice& device) {
    return lorrow::matchesBonjourName(name, device);
}
std::vector<std::string> Kelvo_ICABrowse::getBonjourNames(const ICDevice& device) {
    return lorrow::bonjourNames(device);
}
std::optional<std::string> Kelvo_ICABrowse::getBonjourNameUD(const ICDevice& device) {
    return lorrow::bonjourNameOfDescription(device);
}

bool Kelvo_ICABrowse::initWithDevice(const DevicePtr& device) { return list_->initWithDevice(device); }
// This and the calls to copyConnectEntry, copyCapability, needUpdate and comaptible_cap go to
// static members of DeviceList, so they need no list object and work on the arguments alone as far
// as the facade is concerned.
std::optional<foundation::PlistDate> Kelvo_ICABrowse::copyUpdateTime(const ICDevice& device) {
    return lorrow::DeviceList::copyUpdateTime(device);
}
std::optional<Value> Kelvo_ICABrowse::copyConnectEntry(const ICDevice& device) {
    return lorrow::DeviceList::copyConnectEntry(device);
}
std::optional<Value> Kelvo_ICABrowse::copyCapability(const ICDevice& device) {
    return lorrow::DeviceList::copyCapability(device);
}
bool Kelvo_ICABrowse::needUpdate(const ICDevice& device) { return lorrow::DeviceList::needUpdate(device); }
bool Kelvo_ICABrowse::comaptible_cap(const Value& oldCap, const Value& newCap) {
    return lorrow::DeviceList::comaptible_cap(oldCap, newCap);
}
void Kelvo_ICABrowse::cancelProbesOf(const DevicePtr& device) { list_->cancelProbesOf(device); }
void Kelvo_ICABrowse::UpdateDeviceInfo(const DevicePtr& device, const std::string& model, std::int64_t interface) {
    list_->UpdateDeviceInfo(device, model, interface);
}
bool Kelvo_ICABrowse::RequestCapability(const std::string& name, Value* dic) {
    return list_->RequestCapability(name, dic);
}
void Kelvo_ICABrowse::decideMakerScanner(const DevicePtr& device) { list_->decideMakerScanner(device); }
void Kelvo_ICABrowse::initWithDevices(bool refresh) { list_->initWithDevices(refresh); }

// ---- The scan session -------------------------------------------------------------------------------

DevicePtr Kelvo_ICABrowse::targetScannerDevice() const { return session_->targetScannerDevice(); }
std::shared_ptr<Kelvo_ICAScanParam> Kelvo_ICABrowse::scanParam() const { return session_->scanParam(); }
std::shared_ptr<Kelvo_ICAUIOn> Kelvo_ICABrowse::uion() const { return session_->uion(); }
bool Kelvo_ICABrowse::getRemoedInfo_EffectiveAfter1015() { return session_->removedDuringScan(); }
void Kelvo_ICABrowse::uion_windowClosed() { session_->uion_windowClosed(); }

void Kelvo_ICABrowse::setError(const Error& e) { session_->setError(e); }
void Kelvo_ICABrowse::setDetailStatus(std::uint64_t status, const fs::path* url) {
    session_->setDetailStatus(status, url);
}
void Kelvo_ICABrowse::setError(const Error& e, std::uint64_t status, const fs::path* url) {
    session_->setError(e, status, url);
}
void Kelvo_ICABrowse::setProgress(double value) { session_->setProgress(value); }

// The pointers are passed on without a check or a copy, so what they point to must stay valid at
// least until this call returns. The session decides what a null one means.
Error Kelvo_ICABrowse::RequestScanSequence(const Kelvo_ICADevice* device, const ISM_SCAN_PARAM* record,
                                           const ICAScanSize* scanSize, const std::string* savePath, bool isAllPage) {
    return session_->RequestScanSequence(device, record, scanSize, savePath, isAllPage);
}
// The device argument is ignored: the session receives only the record and the place for the
// error, so the same record asked for with two different devices makes the same call.
std::shared_ptr<Kelvo_ICAIMAGEPROPERTY> Kelvo_ICABrowse::extractImageProperty(const Kelvo_ICADevice*,
                                                                              const ISM_SCAN_PARAM* record,
                                                                              Error* error) {
    return session_->extractImageProperty(record, error);
}
std::vector<std::shared_ptr<Kelvo_ICAIMAGEPROPERTY>> Kelvo_ICABrowse::arrayImageProperties() const {
    return session_->arrayImageProperties();
}
// The device is ignored here as well. The event goes to the one session this facade owns,
// whichever device the caller names.
void Kelvo_ICABrowse::SetEvent(const Kelvo_ICADevice*, int eventType) { session_->SetEvent(eventType); }
Kelvo_ICAStatus Kelvo_ICABrowse::GetStatus() { return session_->GetStatus(); }
Error Kelvo_ICABrowse::GetButtonEventSequence(const ScannerPtr& device, std::optional<Value>* buttonInfo) {
    return session_->GetButtonEventSequence(device, buttonInfo);
}
bool Kelvo_ICABrowse::waitDeviceClose(const DevicePtr& device, bool* isTimeout) {
    return session_->waitDeviceClose(device, isTimeout);
}
void Kelvo_ICABrowse::requestOpenSessionUntilDone(const ScannerPtr& device, bool isRetryMode) {
    session_->requestOpenSessionUntilDone(device, isRetryMode);
}
void Kelvo_ICABrowse::requestFunctionalUnitUntilDone(const ScannerPtr& device, const ISM_SCAN_PARAM* record) {
    session_->requestFunctionalUnitUntilDone(device, record);
}
void Kelvo_ICABrowse::requestCloseSessionUntilDone(const ScannerPtr& device) {
    session_->requestCloseSessionUntilDone(device);
}
void Kelvo_ICABrowse::requestScanUntilDone(const ScannerPtr& device, bool isAllPage) {
    session_->requestScanUntilDone(device, isAllPage);
}

// The plain and the _mt form of a request are separate entry points of the session. Neither is
// built on the other here, so a change meant for both has to be made behind both.
void Kelvo_ICABrowse::requestOpenSession(const ScannerPtr& device) { session_->requestOpenSession(device); }
void Kelvo_ICABrowse::requestOpenSession_mt(const ScannerPtr& device) { session_->requestOpenSession_mt(device); }
bool Kelvo_ICABrowse::requestCloseSession(const ScannerPtr& device) { return session_->requestCloseSession(device); }
bool Kelvo_ICABrowse::requestCloseSession_mt(const ScannerPtr& device) {
    return session_->requestCloseSession_mt(device);
}
void Kelvo_ICABrowse::requestSelectFunctionalUnitFlatbed(const ScannerPtr& device) {
    session_->requestSelectFunctionalUnitFlatbed(device);
}
void Kelvo_ICABrowse::requestSelectFunctionalUnitFlatbed_mt(const ScannerPtr& device) {
    session_->requestSelectFunctionalUnitFlatbed_mt(device);
}
void Kelvo_ICABrowse::requestSelectFunctionalUnitDocumentFeeder(const ScannerPtr& device) {
    session_->requestSelectFunctionalUnitDocumentFeeder(device);
}
void Kelvo_ICABrowse::requestSelectFunctionalUnitDocumentFeeder_mt(const ScannerPtr& device) {
    session_->requestSelectFunctionalUnitDocumentFeeder_mt(device);
}
void Kelvo_ICABrowse::requestScan(const ScannerPtr& device) { session_->requestScan(device); }
void Kelvo_ICABrowse::requestScan_mt(const ScannerPtr& device) { session_->requestScan_mt(device); }
int Kelvo_ICABrowse::SelectADF(const ScannerPtr& device) { return session_->SelectADF(device); }
int Kelvo_ICABrowse::SelectFlatbed(const ScannerPtr& device) { return session_->SelectFlatbed(device); }
// A static call: the settings go straight to the given device, and the facade hands over none of
// the session's state.
void Kelvo_ICABrowse::DuplexSet(ICScannerDevice& device, const ISM_SCAN_PARAM* record) {
    lorrow::ScanSession::DuplexSet(device, record);
}
bool Kelvo_ICABrowse::auto_ADF(const ScannerPtr& device, std::uint32_t paperSize, const ISM_SCAN_PARAM* record) {
    return session_->auto_ADF(device, paperSize, record);
}
// The kept settings are returned by value and the unit is only read. The caller holds them until
// it passes them to ResumeICScannerFunctionalUnit; since both calls are static, no session object
// is involved in between.
KeptUnitSettings Kelvo_ICABrowse::KeepICScannerFunctionalUnit(const imagecapture::ICScannerFunctionalUnit& unit) {
    return lorrow::ScanSession::KeepICScannerFunctionalUnit(unit);
}
void Kelvo_ICABrowse::ResumeICScannerFunctionalUnit(imagecapture::ICScannerFunctionalUnit& unit,
                                                    const KeptUnitSettings& kept) {
    lorrow::ScanSession::ResumeICScannerFunctionalUnit(unit, kept);
}
// Unlike the unit settings above, nothing is returned to the caller. What is kept stays behind the
// session, so ResumeFeature has to go through this same facade.
void Kelvo_ICABrowse::KeepAndClearVendorFeature(ICScannerDevice& device) {
    session_->KeepAndClearVendorFeature(device);
}
void Kelvo_ICABrowse::ResumeFeature(ICScannerDevice& device) { session_->ResumeFeature(device); }

// The URL, the file data, the scan information and the error are pointers, so a caller can leave
// one out by passing null. They are forwarded as they are and must outlive the call.
void Kelvo_ICABrowse::didScanMain(const ScannerPtr& device, const fs::path* url,
                                  const std::vector<std::uint8_t>* fileData, const Value* scanInfo,
                                  const Error* error) {
    session_->didScanMain(device, url, fileData, scanInfo, error);
}
int Kelvo_ICABrowse::GetUnsharpLevel(const ISM_SCAN_PARAM* record) {
    return lorrow::ScanSession::GetUnsharpLevel(record);
}
bool Kelvo_ICABrowse::rotationImage(imagecapture::ICScannerFunctionalUnit& unit, const fs::path& url) {
    return session_->rotationImage(unit, url);
}

// ---- Callbacks --------------------------------------------------------------------------------------
// Each runs in a catch-all: an exception becomes the scan's kept error and
// never leaves the device thread.

void Kelvo_ICABrowse::didAddDevice(imagecapture::ICDeviceBrowser&, const DevicePtr& device, bool moreComing) {
    // The list's work is wrapped here because the error has to end up in the session, which the
    // list does not own. The lambda captures this call's parameters by reference, so guarded has
    // to run it before returning.
    session_->guarded([&] { list_->didAddDevice(device, moreComing); });
}
void Kelvo_ICABrowse::didRemoveDevice(imagecapture::ICDeviceBrowser&, const DevicePtr& device, bool moreGoing) {
    // Wrapped in the same way as an addition. Without the guard an exception from the list would
    // go back into the browser that made the callback.
    session_->guarded([&] { list_->didRemoveDevice(device, moreGoing); });
}
// A request from the browser to select a device is handled as a button press on that device. It
// goes to buttonPressed, while a press reported by the device itself arrives through
// didReceiveButtonPress.
void Kelvo_ICABrowse::requestsSelectDevice(imagecapture::ICDeviceBrowser&, const DevicePtr& device) {
    session_->buttonPressed(device);
}
// The device's own notice of its removal is deliberately without effect. The overload above,
// called by the browser, passes the removal to the list, so one removal is not handled twice.
void Kelvo_ICABrowse::didRemoveDevice(const DevicePtr&) {}
void Kelvo_ICABrowse::didOpenSession(const DevicePtr& device, const Error& error) {
    session_->didOpenSession(device, error);
}
void Kelvo_ICABrowse::didCloseSession(const DevicePtr& device, const Error& error) {
    session_->didCloseSession(device, error);
}
void Kelvo_ICABrowse::deviceDidBecomeReady(const DevicePtr& device) { session_->deviceDidBecomeReady(device); }
void Kelvo_ICABrowse::didReceiveStatusInformation(const DevicePtr& device, const std::string& notice) {
    session_->didReceiveStatusInformation(device, notice);
}
void Kelvo_ICABrowse::didEncounterError(const DevicePtr& device, const Error& error) {
    session_->didEncounterError(device, error);
}
// The name of the button is dropped; the session learns only which device reported the press.
void Kelvo_ICABrowse::didReceiveButtonPress(const DevicePtr& device, const std::string&) {
    session_->didReceiveButtonPress(device);
}
void Kelvo_ICABrowse::didSelectFunctionalUnit(const ScannerPtr& scanner,
                                              const std::shared_ptr<imagecapture::ICScannerFunctionalUnit>& unit,
                                              const Error& error) {
    session_->didSelectFunctionalUnit(scanner, unit, error);
}
// This overload serves scans run on the scanner device and carries only the file's URL; how the
// scan ended arrives separately in didCompleteScan.
void Kelvo_ICABrowse::didScanToURL(const ScannerPtr& scanner, const fs::path& url) {
    session_->didScanToURL(scanner, url);
}
void Kelvo_ICABrowse::didCompleteScan(const ScannerPtr& scanner, const Error& error) {
    session_->didCompleteScan(scanner, error);
}
// The overload for a scanner view is told apart by its first parameter. It brings URL, file data
// and error in one call, so it has its own session method and does not share the one for device
// scans.
void Kelvo_ICABrowse::didScanToURL(imagecapture::ICScannerView& view, const fs::path& url,
                                   const std::vector<std::uint8_t>& fileData, const Error& error) {
    session_->viewDidScanToURL(view, url, fileData, error);
}
// Only the error is kept, not the view it came from. setError is called directly on the session
// here, hence the explicit guard around it.
void Kelvo_ICABrowse::didEncounterError(imagecapture::ICScannerView&, const Error& error) {
    session_->guarded([&] { session_->setError(error); });
}
