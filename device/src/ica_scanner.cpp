// The facade and its workers.
#include "lorrow/ica_scanner.h"

#include <algorithm>
#include <chrono>

#include "dispatch/clock.h"
#include "lorrow/ica_browse.h"
#include "lorrow/ica_ui_host.h"
#include "lorrow/ica_utility.h"

using foundation::Error;
using foundation::Value;

namespace {

// Runs a worker: an exception becomes the error and the empty answer.
template <class R, class F>
R guard(Error* error, R empty, F&& worker) {
    try {
        return worker();
    } catch (...) {
        const Error e = Kelvo_ICAUtility::errorWithException(std::current_exception());
        if (error != nullptr) *error = e;
        return empty;
    }
}

bool noError(const Error* error) { return error == nullptr || !error->isSet(); }

}  // namespace

bool Kelvo_ICAScanner::isIgnorError(Error* error) {
    if (error != nullptr && error->isSet() && error->code == YSQICA_ERR_PUSH_PENDING &&
        error->domain == YSQICA_ERROR_DOMAIN_YSQICA) {
        error->clear();
        return true;
    }
    return false;
}

std::optional<std::vector<std::string>> Kelvo_ICAScanner::YsqICA_GetDSNames(Error* error) {
    auto r = guard(error, std::optional<std::vector<std::string>>(), [&] { return Kelvo_ICAScannerMain::GetDSNamesMain(error); });
    isIgnorError(error);
    return r;
}

bool Kelvo_ICAScanner::YsqICA_AddDSName(const std::string& name, Error* error) {
    bool r = guard(error, false, [&] { return Kelvo_ICAScannerMain::AddDSNameMain(name, error); });
    isIgnorError(error);
    return noError(error) && r;
}

std::shared_ptr<Kelvo_ICADevice> Kelvo_ICAScanner::YsqICA_GetScanDevice(const std::string& name, Error* error) {
    return YsqICA_GetScanDevice(name, nullptr, error);
}

std::shared_ptr<Kelvo_ICADevice> Kelvo_ICAScanner::YsqICA_GetScanDevice(const std::string& name,
                                                                        const ISM_SCAN_PARAM* scanParam, Error* error) {
    auto r = guard(error, std::shared_ptr<Kelvo_ICADevice>(),
                   [&] { return Kelvo_ICAScannerMain::GetScanDeviceMain(name, scanParam, error); });
    isIgnorError(error);
    return r;
}

std::shared_ptr<Kelvo_ICANWSelect> Kelvo_ICAScanner::YsqICA_GetNWDevices(Error* error) {
    auto r = guard(error, std::shared_ptr<Kelvo_ICANWSelect>(), [&] { return Kelvo_ICAScannerMain::GetNWDevicesMain(error); });
    isIgnorError(error);
    return r;
}

bool Kelvo_ICAScanner::YsqICA_SetNWDevices(Kelvo_ICANWSelect* select, Error* error) {
    bool r = guard(error, false, [&] { return Kelvo_ICAScannerMain::SetNWDevicesMain(select, error); });
    isIgnorError(error);
    return noError(error) && r;
}

bool Kelvo_ICAScanner::YsqICA_AddNWDevice(const std::string& model, const std::string& bonjourName, bool push,
                                          Error* error) {
    bool r = guard(error, false, [&] { return Kelvo_ICAScannerMain::AddNWDeviceMain(model, bonjourName, push, error); });
    isIgnorError(error);
    return noError(error) && r;
}

std::vector<std::shared_ptr<Kelvo_ICAIMAGEPROPERTY>> Kelvo_ICAScanner::YsqICA_RequestScanUntilDone(
    const Kelvo_ICADevice* device, const ISM_SCAN_PARAM* scanParam, const ICAScanSize* scanSize,
    const std::string* savePath, Error* error) {
    auto& browser = Kelvo_ICABrowse::sharedInstance();
    browser.fileURLs().removeAllFiles();
    auto r = guard(error, std::optional<std::vector<std::shared_ptr<Kelvo_ICAIMAGEPROPERTY>>>(), [&] {
        return Kelvo_ICAScannerMain::RequestScanMain(device, scanParam, scanSize, savePath, true, error);
    });
    isIgnorError(error);
    browser.fileURLs().removeNotSaveFiles();
    if (!noError(error)) browser.fileURLs().removeAllFiles();
    return r.value_or(std::vector<std::shared_ptr<Kelvo_ICAIMAGEPROPERTY>>{});
}

bool Kelvo_ICAScanner::YsqICA_RequestScan(const Kelvo_ICADevice* device, const ISM_SCAN_PARAM* scanParam,
                                          const ICAScanSize* scanSize, const std::string* savePath, Error* error) {
    auto& browser = Kelvo_ICABrowse::sharedInstance();
    browser.fileURLs().removeAllFiles();
    Error local;
    Error* place = error != nullptr ? error : &local;
    auto snapshot = guard(place, std::optional<std::vector<std::shared_ptr<Kelvo_ICAIMAGEPROPERTY>>>(), [&] {
        return Kelvo_ICAScannerMain::RequestScanMain(device, scanParam, scanSize, savePath, false, place);
    });
    isIgnorError(place);
    browser.fileURLs().removeNotSaveFiles();
    if (!place->isSet()) return true;
    // A scanner that fails after it handed over pages (a jam at page 2) has
    // started the scan: the pages are taken first and the error, kept in
    // `error`, ends the run after them. Only a scan that failed before any
    // page has not started.
    return browser.fileURLs().hasSaveFile() || (snapshot && !snapshot->empty());
}

std::shared_ptr<Kelvo_ICAIMAGEPROPERTY> Kelvo_ICAScanner::YsqICA_GetImageProperty(const Kelvo_ICADevice* device,
                                                                                  const ISM_SCAN_PARAM* scanParam,
                                                                                  Error* error) {
    auto r = guard(error, std::shared_ptr<Kelvo_ICAIMAGEPROPERTY>(),
                   [&] { return Kelvo_ICAScannerMain::GetImageProperty(device, scanParam, error); });
    isIgnorError(error);
    return r;
}

bool Kelvo_ICAScanner::YsqICA_SetEvent(const Kelvo_ICADevice* device, int eventType, Error* error) {
    bool r = guard(error, false, [&] { return Kelvo_ICAScannerMain::SetEventMain(device, eventType, error); });
    isIgnorError(error);
    return noError(error) && r;
}

std::optional<Kelvo_ICAStatus> Kelvo_ICAScanner::YsqICA_GetStatus(const Kelvo_ICADevice*, Error* error) {
    auto r = guard(error, std::optional<Kelvo_ICAStatus>(),
                   [&] { return std::optional<Kelvo_ICAStatus>(Kelvo_ICAScannerMain::GetStatusMain(error)); });
    isIgnorError(error);
    return r;
}

// ---- Workers ----------------------------------------------------------------------------------------

std::optional<std::vector<std::string>> Kelvo_ICAScannerMain::GetDSNamesMain(Error*) {
    auto& browser = Kelvo_ICABrowse::sharedInstance();
    browser.deviceCommon().setIsAlreadyGetDSNames(true);
    const bool before = Kelvo_ICAUtility::hasBeforeConnectDevice();
    auto list = Kelvo_ICAConnect::GetVessaDevices();
    while ((!list || list->empty()) && !before) {
        if (Kelvo_ICAUtility::timeSinceAppLaunch() > 30) break;
        Kelvo_ICAUtility::waitMainThread(0.05);
        list = Kelvo_ICAConnect::GetVessaDevices();
    }
    const bool found = list && !list->empty();
    // Found only now: the list may still be filling.
    if (found && !before) Kelvo_ICAUtility::waitMainThread(2.0);
    std::vector<std::string> names;
    if (found) {
        for (const auto& d : *list) {
            const auto& n = d->isUSB() ? d->modelName : d->bonjourName;
            if (n && std::find(names.begin(), names.end(), *n) == names.end()) names.push_back(*n);
        }
    }
    auto merged = Kelvo_ICAUtility::mergeConnectDevicePlistWithDSNames(names);
    if (merged.empty()) return std::nullopt;
    std::sort(merged.begin(), merged.end());
    return merged;
}

bool Kelvo_ICAScannerMain::AddDSNameMain(const std::string& name, Error*) {
    return Kelvo_ICAUtility::addConnectDevicePlistWithDSName(name);
}

std::shared_ptr<Kelvo_ICADevice> Kelvo_ICAScannerMain::GetScanDeviceMain(const std::string& name,
                                                                         const ISM_SCAN_PARAM*, Error* error) {
    auto& browser = Kelvo_ICABrowse::sharedInstance();
    const auto deadline = dispatch::now() + std::chrono::seconds(15);
    for (;;) {
        if (auto devices = browser.GetICDevices()) {
            for (const auto& d : *devices) {
                if (!d->modelName || *d->modelName != name) continue;
                if (d->interface != 0 && d->interface != 1) continue;
                auto out = std::make_shared<Kelvo_ICADevice>();
                out->modelName = name;
                out->interface = d->interface;
                out->nwPull = out->nwConnect = d->interface == 1;
                if (d->interface == 1) out->bonjourName = name;
                return out;
            }
        }
        if (dispatch::now() >= deadline) break;
        Kelvo_ICAUtility::waitMainThread(0.05);
    }
    if (error != nullptr) *error = Kelvo_ICAUtility::errorWithYsqICAError(YSQICA_ERR_DEVICE_LOST);
    return nullptr;
}

std::shared_ptr<Kelvo_ICANWSelect> Kelvo_ICAScannerMain::GetNWDevicesMain(Error*) {
    auto select = std::make_shared<Kelvo_ICANWSelect>();
    std::vector<std::shared_ptr<Kelvo_ICADevice>> devices;
    if (auto list = Kelvo_ICABrowse::sharedInstance().GetDevicePlist()) {
        for (const auto& e : *list) {
            const Value* caps = e.find("capabilities");
            const Value* cr = caps != nullptr ? caps->find("cr") : nullptr;
            const Value* push = caps != nullptr ? caps->find("push") : nullptr;
            if (cr == nullptr || cr->asInteger() != 0 || push == nullptr || push->asInteger().value_or(0) == 0) continue;
            auto d = std::make_shared<Kelvo_ICADevice>();
            if (const Value* m = e.find("modelName"); m != nullptr && m->asString() != nullptr) {
                d->modelName = d->bonjourName = *m->asString();
            }
            if (const Value* i = e.find("interface"); i != nullptr) d->interface = i->asInteger().value_or(-1);
            if (const Value* u = caps->find("UUIDString"); u != nullptr && u->asString() != nullptr) d->uuid = *u->asString();
            devices.push_back(d);
        }
    }
    select->nwDevices = devices;
    // The user's saved choices carry over by Bonjour name (the last saved one wins).
    if (const auto saved = Kelvo_ICANWSelect::initWithContentsOfURL(Kelvo_ICAUtility::nwSelectorPlistURL())) {
        select->nwAllPush = saved->nwAllPush;
        for (const auto& d : devices) {
            for (const auto& s : saved->nwDevices.value_or(std::vector<std::shared_ptr<Kelvo_ICADevice>>{})) {
                if (!s->bonjourName || s->bonjourName != d->bonjourName) continue;
                d->nwConnect = s->nwConnect;
                d->nwPull = s->nwPull;
                d->nwPush = s->nwPush;
                d->nwPushLatest = s->nwPushLatest;
            }
        }
    }
    return select;
}

bool Kelvo_ICAScannerMain::SetNWDevicesMain(Kelvo_ICANWSelect* select, Error* error) {
    if (select == nullptr) return false;
    Kelvo_ICAUtility::updateNWPushLatest(*select);
    Kelvo_ICAUtility::updateNWPush(*select);
    Kelvo_ICAUtility::updateNWPull(*select);
    // The file is written whether or not the agent runs to take the selection.
    // A selection that could not be saved is not sent: the agent would hold
    // choices that the next start reads back differently.
    const auto url = Kelvo_ICAUtility::nwSelectorPlistURL();
    const bool written = !url.empty() && select->writeToURL(url);
    const bool sent = written && Kelvo_ICAAppleEvent::sendAppleEventWithNWSelect(*select);
    if (!written || !sent) {
        if (error != nullptr) *error = Kelvo_ICAUtility::errorWithYsqICAError(YSQICA_ERR_SEND_FAILED);
        return false;
    }
    return noError(error);
}

bool Kelvo_ICAScannerMain::AddNWDeviceMain(const std::string&, const std::string&, bool, Error*) {
    // No caller; the stored selection it edits comes with the list maintenance.
    return true;
}

std::optional<std::vector<std::shared_ptr<Kelvo_ICAIMAGEPROPERTY>>> Kelvo_ICAScannerMain::RequestScanMain(
    const Kelvo_ICADevice* device, const ISM_SCAN_PARAM* record, const ICAScanSize* scanSize,
    const std::string* savePath, bool isAllPage, Error* error) {
    if (device == nullptr) {
        // Nothing can be scanned without a device: say so.
        if (error != nullptr) *error = Kelvo_ICAUtility::errorWithYsqICAError(YSQICA_ERR_MISSING_ARGUMENT);
        return std::nullopt;
    }
    auto& browser = Kelvo_ICABrowse::sharedInstance();
    const Error e = browser.RequestScanSequence(device, record, scanSize, savePath, isAllPage);
    if (error != nullptr) *error = e;
    return browser.arrayImageProperties();
}

std::shared_ptr<Kelvo_ICAIMAGEPROPERTY> Kelvo_ICAScannerMain::GetImageProperty(const Kelvo_ICADevice* device,
                                                                               const ISM_SCAN_PARAM* record,
                                                                               Error* error) {
    auto p = Kelvo_ICABrowse::sharedInstance().extractImageProperty(device, record, error);
    if (p && error != nullptr) error->clear();
    return p;
}

bool Kelvo_ICAScannerMain::SetEventMain(const Kelvo_ICADevice* device, int eventType, Error* error) {
    Kelvo_ICABrowse::sharedInstance().SetEvent(device, eventType);
    return noError(error);
}

Kelvo_ICAStatus Kelvo_ICAScannerMain::GetStatusMain(Error*) { return Kelvo_ICABrowse::sharedInstance().GetStatus(); }
