// What reaches the process's browser by name, kept at the top of the device
// layer so that nothing below it does: the process's Bonjour discovery on the
// browser's devices, the device records of its lists, and the helpers of
// Kelvo_ICAUtility that act on its device list or its scan session.
#include "device_list.h"
#include "lorrow/ica_bonjour.h"
#include "lorrow/ica_browse.h"
#include "lorrow/ica_utility.h"
#include "scan_session.h"

using foundation::Value;

// ---- The process's Bonjour discovery ----------------------------------------------------------------

Kelvo_ICABonjour& Kelvo_ICABonjour::sharedInstance() { return *sharedPointer(); }

std::shared_ptr<Kelvo_ICABonjour> Kelvo_ICABonjour::sharedPointer() {
    static std::shared_ptr<Kelvo_ICABonjour>* s = new std::shared_ptr<Kelvo_ICABonjour>(
        create(nullptr, [] { return Kelvo_ICABrowse::sharedInstance().GetBrowseDevices(); }));
    return *s;
}

// ---- The browser's lists as device records -------------------------------------------------------

std::optional<std::vector<std::shared_ptr<Kelvo_ICADevice>>> Kelvo_ICAConnect::GetAllDevices() {
    return Kelvo_ICABrowse::sharedInstance().GetICDevices();
}

std::optional<std::vector<std::shared_ptr<Kelvo_ICADevice>>> Kelvo_ICAConnect::GetVessaDevices() {
    return Kelvo_ICABrowse::sharedInstance().deviceList().vessaDevices();
}

// ---- Helpers on the browser's parts ----------------------------------------------------------------

void Kelvo_ICAUtility::waitICADelegate(const imagecapture::ICScannerDevice* device, const ISM_SCAN_PARAM* record,
                                       std::uint64_t detailStatus, bool waitFU, bool isTimeout, double timeout) {
    Kelvo_ICABrowse::sharedInstance().session().waitICADelegate(device, record, detailStatus, waitFU, isTimeout,
                                                                timeout);
}

void Kelvo_ICAUtility::waitDetailStatus(const imagecapture::ICScannerDevice* device, const ISM_SCAN_PARAM* record,
                                        std::uint64_t detailStatus, double timeout) {
    waitICADelegate(device, record, detailStatus, false, true, timeout);
}

void Kelvo_ICAUtility::waitFunctionUnit(const imagecapture::ICScannerDevice* device, const ISM_SCAN_PARAM* record,
                                        double timeout) {
    waitICADelegate(device, record, 0, true, true, timeout);
}

void Kelvo_ICAUtility::UpdateDeviceList(const std::string& model, std::int64_t interface) {
    Kelvo_ICABrowse::sharedInstance().deviceList().updateDeviceOf(model, interface);
}

bool Kelvo_ICAUtility::updateConnectDevicePlist(const std::string& model, std::int64_t interface) {
    UpdateDeviceList(model, interface);
    return false;
}

bool Kelvo_ICAUtility::addConnectDevicePlistWithDSName(const std::string& name) {
    return Kelvo_ICABrowse::sharedInstance().deviceList().addDeviceName(name);
}

bool Kelvo_ICAUtility::isConnectDevice(const Kelvo_ICADevice& device) {
    return Kelvo_ICABrowse::sharedInstance().deviceList().isConnected(device);
}

double Kelvo_ICAUtility::timeSinceAppLaunch() {
    return Kelvo_ICABrowse::sharedInstance().deviceList().secondsSinceStart();
}
