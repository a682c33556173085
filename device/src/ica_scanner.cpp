// The facade and its workers: each public method guards its worker, and each
// worker passes to the part of the device layer it concerns.
#include "lorrow/ica_scanner.h"

#include <algorithm>
#include <chrono>

#include "device_list.h"
#include "lorrow/ica_browse.h"
#include "lorrow/ica_utility.h"
#include "network_selection.h"
#include "scan_session.h"

using foundation::Error;
using foundation::Value;

namespace {

// Runs a worker: an exception becomes the error and the empty answer.
template <class R, class F>
R guard(Error* error, R empty, F&& worker) {
    // A worker may also report through `error` and return normally; that passes through untouched.
    // If it throws, the exception's error replaces whatever was written before. With a null
    // `error` the empty answer is the sole sign of the exception.
    try {
        return worker();
    } catch (...) {
        const Error e = Kelvo_ICAUtility::errorWithException(std::current_exception());
        if (error != nullptr) *error = e;
        return empty;
    }
}

// A null pointer counts as no error, so the bool methods then rest on the worker's answer alone.
bool noError(const Error* error) { return error == nullptr || !error->isSet(); }

}  // namespace

bool Kelvo_ICAScanner::isIgnorError(Error* error) {
    // A pending push is not a failure for the caller, so it is wiped from `error`. Code and domain
    // must both match, because another domain may use the same number. The facade runs this after
    // the worker and before it judges the error.
    if (error != nullptr && error->isSet() && error->code == YSQICA_ERR_PUSH_PENDING &&
        error->domain == YSQICA_ERROR_DOMAIN_YSQICA) {
        error->clear();
        return true;
    }
    return false;
}

std::optional<std::vector<std::string>> Kelvo_ICAScanner::YsqICA_GetDSNames(Error* error) {
    // An exception gives nullopt, which a caller can tell from a list without names.
    auto r = guard(error, std::optional<std::vector<std::string>>(),
                   [&] { return Kelvo_ICAScannerMain::GetDSNamesMain(error); });
    isIgnorError(error);
    return r;
}

bool Kelvo_ICAScanner::YsqICA_AddDSName(const std::string& name, Error* error) {
    bool r = guard(error, false, [&] { return Kelvo_ICAScannerMain::AddDSNameMain(name, error); });
    isIgnorError(error);
    // AddDSNameMain does not write to `error`, so an error the caller left there from an earlier
    // call turns the result to false. Pass in a cleared one.
    return noError(error) && r;
}

std::shared_ptr<Kelvo_ICADevice> Kelvo_ICAScanner::YsqICA_GetScanDevice(const std::string& name, Error* error) {
    // The null record has no effect on the answer, as GetScanDeviceMain does not use it.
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
    auto r = guard(error, std::shared_ptr<Kelvo_ICANWSelect>(),
                   [&] { return Kelvo_ICAScannerMain::GetNWDevicesMain(error); });
    isIgnorError(error);
    return r;
}

bool Kelvo_ICAScanner::YsqICA_SetNWDevices(Kelvo_ICANWSelect* select, Error* error) {
    bool r = guard(error, false, [&] { return Kelvo_ICAScannerMain::SetNWDevicesMain(select, error); });
    isIgnorError(error);
    // True needs both a positive answer and a clear error, since the worker can report through
    // either.
    return noError(error) && r;
}

bool Kelvo_ICAScanner::YsqICA_AddNWDevice(const std::string& model, const std::string& bonjourName, bool push,
                                          Error* error) {
    bool r =
        guard(error, false, [&] { return Kelvo_ICAScannerMain::AddNWDeviceMain(model, bonjourName, push, error); });
    isIgnorError(error);
    return noError(error) && r;
}

std::vector<std::shared_ptr<Kelvo_ICAIMAGEPROPERTY>> Kelvo_ICAScanner::YsqICA_RequestScanUntilDone(
    const Kelvo_ICADevice* device, const ISM_SCAN_PARAM* scanParam, const ICAScanSize* scanSize,
    const std::string* savePath, Error* error) {
    auto& browser = Kelvo_ICABrowse::sharedInstance();
    // The files of the previous run go before the scan starts; otherwise their names would mix
    // with the pages of this one.
    browser.fileURLs().removeAllFiles();
    auto r = guard(error, std::optional<std::vector<std::shared_ptr<Kelvo_ICAIMAGEPROPERTY>>>(), [&] {
        return Kelvo_ICAScannerMain::RequestScanMain(device, scanParam, scanSize, savePath, true, error);
    });
    isIgnorError(error);
    // isIgnorError has run by now, so a pending push does not count as a failure and its saved
    // files stay. After a real error the next line deletes the saved files too.
    browser.fileURLs().removeNotSaveFiles();
    if (!noError(error)) browser.fileURLs().removeAllFiles();
    // A null device or an exception gives nullopt, which becomes an empty list here; `error` tells
    // it from a scan without pages.
    return r.value_or(std::vector<std::shared_ptr<Kelvo_ICAIMAGEPROPERTY>>{});
}

bool Kelvo_ICAScanner::YsqICA_RequestScan(const Kelvo_ICADevice* device, const ISM_SCAN_PARAM* scanParam,
                                          const ICAScanSize* scanSize, const std::string* savePath, Error* error) {
    auto& browser = Kelvo_ICABrowse::sharedInstance();
    browser.fileURLs().removeAllFiles();
    Error local;
    // The return value depends on the error, so a local one takes its place when the caller passes
    // null.
    Error* place = error != nullptr ? error : &local;
    auto snapshot = guard(place, std::optional<std::vector<std::shared_ptr<Kelvo_ICAIMAGEPROPERTY>>>(), [&] {
        return Kelvo_ICAScannerMain::RequestScanMain(device, scanParam, scanSize, savePath, false, place);
    });
    isIgnorError(place);
    // Unlike YsqICA_RequestScanUntilDone, saved files are kept even after an error, because
    // hasSaveFile() below takes them as proof that the scan started.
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
    // The worker returns a plain status; the optional lets an exception answer with nullopt
    // instead of a default status that looks real.
    auto r = guard(error, std::optional<Kelvo_ICAStatus>(),
                   [&] { return std::optional<Kelvo_ICAStatus>(Kelvo_ICAScannerMain::GetStatusMain(error)); });
    isIgnorError(error);
    return r;
}

// ---- Workers: each passes to the part it concerns ------------------------------------------------

std::optional<std::vector<std::string>> Kelvo_ICAScannerMain::GetDSNamesMain(Error*) {
    auto& browser = Kelvo_ICABrowse::sharedInstance();
    // Records that the names were asked for, before the list is read.
    browser.deviceCommon().setIsAlreadyGetDSNames(true);
    return browser.deviceList().deviceNames();
}

bool Kelvo_ICAScannerMain::AddDSNameMain(const std::string& name, Error*) {
    return Kelvo_ICABrowse::sharedInstance().deviceList().addDeviceName(name);
}

std::shared_ptr<Kelvo_ICADevice> Kelvo_ICAScannerMain::GetScanDeviceMain(const std::string& name, const ISM_SCAN_PARAM*,
                                                                         Error* error) {
    return Kelvo_ICABrowse::sharedInstance().deviceList().scanDevice(name, error);
}

std::shared_ptr<Kelvo_ICANWSelect> Kelvo_ICAScannerMain::GetNWDevicesMain(Error*) {
    return lorrow::networkSelection(Kelvo_ICABrowse::sharedInstance().GetDevicePlist());
}

bool Kelvo_ICAScannerMain::SetNWDevicesMain(Kelvo_ICANWSelect* select, Error* error) {
    return lorrow::saveNetworkSelection(select, error);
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
    auto& session = Kelvo_ICABrowse::sharedInstance().session();
    // The record, size and path go on unchanged; isAllPage is what sets the two public scan
    // requests apart.
    const Error e = session.RequestScanSequence(device, record, scanSize, savePath, isAllPage);
    // Written even when the sequence succeeded, so an old error in the caller's variable is
    // cleared.
    if (error != nullptr) *error = e;
    // Returned after a failed sequence as well: YsqICA_RequestScan counts these pages to see
    // whether the scan had started.
    return session.arrayImageProperties();
}

std::shared_ptr<Kelvo_ICAIMAGEPROPERTY> Kelvo_ICAScannerMain::GetImageProperty(const Kelvo_ICADevice*,
                                                                               const ISM_SCAN_PARAM* record,
                                                                               Error* error) {
    auto p = Kelvo_ICABrowse::sharedInstance().session().extractImageProperty(record, error);
    // A page outranks an error. When a scan jams at page 2, page 1 is still handed over with a
    // clear error, and the failure shows on a call that yields no page.
    if (p && error != nullptr) error->clear();
    return p;
}

bool Kelvo_ICAScannerMain::SetEventMain(const Kelvo_ICADevice*, int eventType, Error* error) {
    Kelvo_ICABrowse::sharedInstance().session().SetEvent(eventType);
    // SetEvent gives no result to check, so the answer reflects what `error` held on entry.
    return noError(error);
}

Kelvo_ICAStatus Kelvo_ICAScannerMain::GetStatusMain(Error*) {
    // The status is that of the one shared session, whichever device the caller named.
    return Kelvo_ICABrowse::sharedInstance().session().GetStatus();
}
