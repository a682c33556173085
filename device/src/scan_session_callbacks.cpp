// The scan session's callbacks of the image-capture layer (on the device
// thread) and the page work they queue on the scan-to queue. Every callback
// runs in a catch-all: an exception becomes the kept error and never leaves the
// device thread.
#include <fmt/format.h>

#include "dispatch/queue.h"
#include "foundation/atomic_file.h"
#include "imagecapture/device_thread.h"
#include "kelvsdi/kelvsdi.h"
#include "lorrow/ica_pixel_layout.h"
#include "lorrow/ica_utility.h"
#include "orb_ids.h"
#include "page_files.h"
#include "scan_session.h"

namespace fs = std::filesystem;
using foundation::Error;
using foundation::Value;
using imagecapture::FunctionalUnitType;
using imagecapture::ICDevice;
using imagecapture::ICScannerDevice;

namespace lorrow {

// ---- A device asks to be chosen ---------------------------------------------------------------

void ScanSession::buttonPressed(const std::shared_ptr<ICDevice>& device) {
    guarded([&] {
        auto scanner = std::dynamic_pointer_cast<ICScannerDevice>(device);
        // A device that is not a scanner is ignored here, before it can be recorded as the target.
        if (!scanner) return;
        recordTarget(device);
        // The sequence waits for callbacks of the device thread, so it runs on
        // a global queue, never here.
        std::weak_ptr<ScanSession> weak = weak_from_this();
        // The block holds the scanner but only a weak reference to the session, so a session that
        // ends before the block runs is not kept alive by it, and the request lapses.
        dispatch::globalQueue(dispatch::Priority::Default)->post([weak, scanner] {
            auto self = weak.lock();
            if (!self) return;
            self->guarded([&] {
                std::optional<Value> info;
                const Error e = self->GetButtonEventSequence(scanner, &info);
                auto d = self->app_.answering(Kelvo_ICABrowseDelegate::kRecieveButtonInfo);
                // The application hears of the button only when the sequence ended without an
                // error, brought information and found a delegate that answers this message.
                if (!e.isSet() && info && d) {
                    const Value* port = info->find(YSQICA_MPPS_KEY_PORTNAME);
                    const std::string* s = port != nullptr ? port->asString() : nullptr;
                    // A missing or non-text port gives 0, and so does text that does not begin
                    // with a number; "12" gives 12.
                    self->common_.setTargetUsbLocationID(s != nullptr ? std::atoi(s->c_str()) : 0);
                    // The delegate is called on the device thread. It and the information are
                    // captured by value because this block may have returned by then.
                    imagecapture::postToDeviceThread([d, info] { d->recieveButtonInfo(*info); });
                }
                // Runs whether or not the sequence reported an error, so a failed button sequence
                // does not leave its session open.
                if (scanner->hasOpenSession()) {
                    self->requestCloseSessionUntilDone(scanner);
                    self->_notOpenScanSequence = false;
                }
            });
        });
    });
}

// ---- Sessions -----------------------------------------------------------------------------------

void ScanSession::didOpenSession(const std::shared_ptr<ICDevice>& device, const Error& error) {
    guarded([&] {
        // An answer for a device whose delegate is not this slot is dropped before it can touch
        // the status or wake a waiter.
        if (!slot_.isDelegateOf(*device)) return;
        recordTarget(device);
        // After a failed open the device gives up the delegate slot. A set error is not enough for
        // that: isRealError decides, because the layer also sends plain reports as errors.
        if (Kelvo_ICAUtility::isRealError(&error)) {
            slot_.clear(*device);
        } else {
            common_.setIsOpenAnyDevice(true);
        }
        // Error and status go in before the signal, so a waiter it wakes finds the outcome of this
        // open.
        setError(error, 3, nullptr);
        _didOpenSessionWithError_signal.makeSignal();
    });
}

void ScanSession::didCloseSession(const std::shared_ptr<ICDevice>& device, const Error& error) {
    guarded([&] {
        // The page counters start over with every close, even one that reports an error.
        common_.setScanPage(0);
        common_.setReceive_pages(0);
        // Unlike didOpenSession, a device that is not this slot's is not turned away: the status
        // and the signal below still follow, so a wait for the close can end.
        if (slot_.isDelegateOf(*device)) slot_.clear(*device);
        recordTarget(device);
        // When the close really failed, the flag keeps its value, since the session may still be
        // open.
        if (!Kelvo_ICAUtility::isRealError(&error)) common_.setIsOpenAnyDevice(false);
        setDetailStatus(10, nullptr);  // the close error is not kept
        _didCloseSessionWithError_signal.makeSignal();
    });
}

void ScanSession::deviceDidBecomeReady(const std::shared_ptr<ICDevice>& device) {
    guarded([&] {
        recordTarget(device);
        // The status is set before the signal, so whoever wakes on it already sees the device as
        // ready.
        setDetailStatus(4, nullptr);
        _deviceDidBecomeReady_signal.makeSignal();
    });
}

void ScanSession::didReceiveStatusInformation(const std::shared_ptr<ICDevice>& device, const std::string& notice) {
    guarded([&] {
        recordTarget(device);
        // Just these two notices move the status, to 5 and then 6; any other notice records the
        // target and nothing more.
        if (notice == imagecapture::kScannerStatusWarmingUp) setDetailStatus(5, nullptr);
        if (notice == imagecapture::kScannerStatusWarmUpDone) setDetailStatus(6, nullptr);
    });
}

void ScanSession::didEncounterError(const std::shared_ptr<ICDevice>& device, const Error& error) {
    guarded([&] {
        recordTarget(device);
        auto param = scanParam();
        const bool isAuto =
            param && param->scanParam() != nullptr && param->scanParam()->GetScanType() == ids::kind::kAuto;
        Kelvo_ICAUtility::Decoded d;
        // This callback carries both failures and reports. A real error is kept and ends the call;
        // otherwise the decoded fields in d say which report came, and the branches below act on
        // them.
        if (Kelvo_ICAUtility::isRealError(&error, &d, isAuto)) {
            setError(error);
            return;
        }
        auto& c = common_;
        if (!d.nwPush && d.mPDF == 0) {
            // A source-type report. Other reports leave an earlier result alone.
            c.setIsAlreadyAutoImageProcess(d.autoResult.isAlreadyAutoImageProcess);
            c.setImageType(d.autoResult.photoOrDoc);
            c.setAutoFilmDetect(d.autoResult.bookOrFilm);
            c.setAutoDetect(d.autoResult.bookOrADF);
            // This call is given nothing but the shared state, so the four values above must be
            // stored before it.
            if (Kelvo_ICAUtility::isCommingSourceType(param.get())) Kelvo_ICAUtility::setImagePropertyOfAutoResult(c);
            ++activity_;
            c.noteChange();  // the hand-out may wait for this page's source type
        }
        // The pending push is kept as an error at once, and the call ends without queueing a page
        // status, whatever mPDF holds.
        if (d.nwPush) {
            c.setError(Kelvo_ICAUtility::errorWithYsqICAError(YSQICA_ERR_PUSH_PENDING));
            return;
        }
        // These reports carry no page status: either mPDF is 0, or it is 2 with a push-button
        // value of 4.
        if (d.mPDF == 0 || (d.mPDF == 2 && d.mPDF_PushButton == 4)) return;
        // After the pages reported before it, which the scan-to queue is
        // still taking in: their status must not cover this one.
        std::weak_ptr<ScanSession> weak = weak_from_this();
        const int state = d.mPDF;
        _ScanToQueue->post([weak, state] {
            auto self = weak.lock();
            if (!self) return;
            auto& common = self->common_;
            if (state == 2) {
                self->setDetailStatus(6, nullptr);
                // A page is counted once however often state 2 is reported for it. With scanPage
                // at 3, two such reports give 4, not 5; the flag is cleared when didScanMain
                // accepts the next page.
                if (!common.isPageCountDone()) {
                    common.setScanPage(common.scanPage() + 1);
                    common.setIsPageCountDone(true);
                }
            } else {
                self->setDetailStatus(8, nullptr);
            }
        });
    });
}

void ScanSession::didReceiveButtonPress(const std::shared_ptr<ICDevice>& device) {
    guarded([&] { recordTarget(device); });
}

void ScanSession::didSelectFunctionalUnit(const std::shared_ptr<ICScannerDevice>& scanner,
                                          const std::shared_ptr<imagecapture::ICScannerFunctionalUnit>& unit,
                                          const Error& error) {
    guarded([&] {
        auto& c = common_;
        const bool flatbed = c.request_fu_flatbed(), feeder = c.request_fu_adf();
        const int film = filmRequest_.load();
        // With no request standing, the selection was not asked for here and must not wake a later
        // wait.
        if (!flatbed && !feeder && film < 0) return;
        // A null unit counts as the flatbed. Without an error it therefore satisfies a flatbed
        // request, while a feeder request goes on waiting.
        const auto type = unit ? unit->type() : FunctionalUnitType::Flatbed;
        // Each request ends on its own unit type or on an error of whatever type. Another type
        // without an error leaves the request standing, so the waiter is not woken by the wrong
        // unit.
        if (flatbed && !feeder) {
            if (type != FunctionalUnitType::Flatbed && !error.isSet()) return;  // another answer will come
            c.setRequest_fu_flatbed(false);
        } else if (feeder && !flatbed) {
            if (type != FunctionalUnitType::DocumentFeeder && !error.isSet()) return;
            c.setRequest_fu_adf(false);
        } else if (film >= 0) {
            // The request number is compared directly with the unit type's numeric value, so
            // filmRequest_ must hold such a value, or -1 for none.
            if (static_cast<int>(type) != film && !error.isSet()) return;
            filmRequest_.store(-1);
        } else {
            // Reached when both flags are set and no film unit is asked for: whichever unit
            // answers, both requests end.
            c.setRequest_fu_flatbed(false);
            c.setRequest_fu_adf(false);
        }
        recordTarget(scanner);
        // The error and the arrival flag are in place before the signal, so the woken waiter can
        // tell success from failure.
        setError(error);
        c.setIsCommingFU(true);
        _didSelectFunctionalUnit_signal.makeSignal();
    });
}

void ScanSession::didScanToURL(const std::shared_ptr<ICScannerDevice>& scanner, const fs::path& url) {
    guarded([&] {
        std::weak_ptr<ScanSession> weak = weak_from_this();
        // The page's conversion starts now, beside the pages before it still
        // being taken in; the queue takes its result in page order.
        std::shared_ptr<PageIntake::Ticket> ahead;
        // After a cancel no conversion is started, as didScanMain would drop the page anyway.
        if (!common_.isCanceled()) {
            const auto how = pageConversion(scanner);
            // An auto scan's arguments depend on a detection result that may still be on its way,
            // so its page gets no ticket. Without a ticket, handleFilePage converts the page
            // itself when the queue reaches it.
            if (how && how->args.streams() && !how->followsAutoDetect) ahead = intake_.add(url, how->args);
        }
        _ScanToQueue->post([weak, scanner, url, ahead] {
            auto self = weak.lock();
            if (!self) return;
            self->guarded([&] {
                self->recordTarget(scanner);
                // A driver that reports one file twice is seen once.
                if (self->common_.hasAlreadyComeDitScanToURL(url)) return;
                self->didScanMain(scanner, &url, nullptr, nullptr, nullptr, ahead.get());
            });
            // Stands after the guarded block, so it also runs for a repeated file, a canceled page
            // or an exception.
            if (ahead) ahead->drop();  // a page not taken leaves nothing behind
        });
    });
}

void ScanSession::didCompleteScan(const std::shared_ptr<ICScannerDevice>& scanner, const Error& error) {
    guarded([&] {
        // The vendor features are put back at once on the device thread; only the end of the scan
        // has to wait its turn on the queue.
        ResumeFeature(*scanner);
        std::weak_ptr<ScanSession> weak = weak_from_this();
        // Queued behind the pages already reported, so status 9 cannot overtake them. Set
        // directly, it could end the wait for the scan while pages are still to be taken in.
        _ScanToQueue->post([weak, scanner, error] {
            auto self = weak.lock();
            if (!self) return;
            self->guarded([&] {
                self->recordTarget(scanner);
                // An error kept earlier wins over the one the completion brings. If a page failed
                // and the driver then reports success, the page's error stays and status 9 is
                // still set.
                const Error kept = self->common_.error();
                self->setError(kept.isSet() ? kept : error, 9, nullptr);
            });
        });
    });
}

void ScanSession::viewDidScanToURL(imagecapture::ICScannerView& view, const fs::path& url,
                                   const std::vector<std::uint8_t>& fileData, const Error& error) {
    guarded([&] {
        auto device = view.scannerDevice();
        if (!device) return;
        // The window's page is taken in on the calling thread, not on the scan-to queue. An empty
        // URL becomes null, and empty data counts as none in didScanMain, so a call with neither
        // brings no page.
        didScanMain(device, url.empty() ? nullptr : &url, &fileData, nullptr, &error);
    });
}

// ---- A device the list lets go -------------------------------------------------------------------

void ScanSession::deviceGoing(const std::shared_ptr<ICDevice>& device) {
    // Held to the end of the function, so the block queued below cannot mark the removal as taken
    // in before this call returns.
    std::lock_guard<std::recursive_mutex> lock(_open_info.lock);
    // The loss of a device other than the open one must not end the running scan.
    if (_open_info.TargetDevice != device) return;
    _open_info.Removed = true;
    // The scan's device is gone: its waits end on this error.
    Error lost = Kelvo_ICAUtility::errorWithYsqICAError(YSQICA_ERR_DEVICE_LOST);
    lost.domain = YSQICA_ERROR_DOMAIN_ICADRIVER;
    common_.setError(lost);
    ++activity_;
    std::weak_ptr<ScanSession> weak = weak_from_this();
    // Removed is true at once, RemovalTakenIn only when the queue gets here. With three pages
    // still queued, it turns true after the third, so a reader can tell a lost device from one
    // whose pages are all in.
    _ScanToQueue->post([weak] {
        auto self = weak.lock();
        if (!self) return;
        {
            std::lock_guard<std::recursive_mutex> taken(self->_open_info.lock);
            self->_open_info.RemovalTakenIn = true;
        }
        // Announced after the flag is set and its lock released, so a woken waiter can take the
        // lock and see the new value.
        self->common_.noteChange();
    });
    // The driver's window of that scan closes with it.
    if (auto window = uion()) window->closeWindow(lost);
}

void ScanSession::deviceGone(const std::shared_ptr<ICDevice>& device) {
    std::lock_guard<std::mutex> lock(targetMutex_);
    // Cleared only if it is still this device; a target recorded since then stays.
    if (_targetScannerDevice == device) _targetScannerDevice.reset();
}

// ---- Pages ------------------------------------------------------------------------------------------

namespace {

// The failures the page road keeps for a page it could not take in: the
// conversion or description, the size at the output resolution, the turn.
bool isPageIntakeFailure(const Error& e) {
    // The domain is tested too, because the same code number in another domain means a different
    // failure.
    if (!e.isSet() || e.domain != YSQICA_ERROR_DOMAIN_YSQICA) return false;
    switch (e.code) {
        case YSQICA_ERR_PAGE_NOT_TAKEN:
        case YSQICA_ERR_SIZE:
        case YSQICA_ERR_SIZE_10208:
        case YSQICA_ERR_SIZE_10208_14032:
        case YSQICA_ERR_SIZE_21000_30000:
        case YSQICA_ERR_ROTATION_REPLACE:
        case YSQICA_ERR_ROTATION:
            return true;
        default:
            return false;
    }
}

}  // namespace

int ScanSession::GetUnsharpLevel(const ISM_SCAN_PARAM* record) {
    const auto code = record != nullptr ? record->GetUnsharpLevel() : 0;
    // Codes 5400 to 5404 become levels 1 to 5, so 5402 gives 3. Any other code, or no record,
    // gives 0.
    return code >= 5400 && code <= 5404 ? code - 5399 : 0;
}

void ScanSession::didScanMain(const std::shared_ptr<ICScannerDevice>& device, const fs::path* url,
                              const std::vector<std::uint8_t>* fileData, const Value* scanInfo, const Error* error,
                              PageIntake::Ticket* ahead) {
    auto& c = common_;
    // Data takes precedence over a file: when both are given, the data is used and the URL's file
    // is neither read nor deleted here.
    const bool hasData = fileData != nullptr && !fileData->empty();
    if (c.isCanceled() || (url == nullptr && !hasData)) {
        // A page after a cancel is not taken, and its file does not stay behind.
        if (url != nullptr && !hasData) Kelvo_ICAUtility::deleteFileWithURL(*url);
        return;
    }
    if (isPageIntakeFailure(c.error())) {
        // The scan ends at a page that could not be taken in. A later page
        // that arrives before the hand-out has read the failure is not taken
        // (its file goes) and does not clear it: the run would otherwise go on
        // without that page and end as if nothing had failed.
        if (url != nullptr && !hasData) Kelvo_ICAUtility::deleteFileWithURL(*url);
        return;
    }
    // Lets the next state 2 report count a new page. It stands after the drops above, so a dropped
    // page does not reopen the count.
    c.setIsPageCountDone(false);
    if (error != nullptr && Kelvo_ICAUtility::isRealError(error)) {
        setError(*error);
        return;
    }
    // An error from before that is not an intake failure gives way to the new page. Intake
    // failures have already returned above and are never cleared here.
    c.setError({});
    if (hasData) {
        handleFileDataPage(device, *fileData, scanInfo);
    } else {
        handleFilePage(device, *url, ahead);
    }
}

void ScanSession::handleFileDataPage(const std::shared_ptr<ICScannerDevice>& device,
                                     const std::vector<std::uint8_t>& fileData, const Value* scanInfo) {
    auto param = scanParam();
    if (!param) return;
    // Keeps the error for the scan's waits and closes the driver's window with it, so both sides
    // end on the same reason.
    auto fail = [&](const Error& e) {
        setError(e);
        if (auto window = uion()) window->closeWindow(e);
    };
    // The extension is appended to the whole save path, not swapped in: "/tmp/scan" becomes
    // "/tmp/scan.tiff" before it is passed on for numbering.
    const fs::path file = Kelvo_ICAUtility::fileNameWithNumber(fs::path(param->savePath().string() + ".tiff"));
    if (!foundation::writeFileAtomically(
            file, std::string_view(reinterpret_cast<const char*>(fileData.data()), fileData.size()))) {
        return fail(Kelvo_ICAUtility::errorWithYsqICAError(YSQICA_ERR_PAGE_NOT_TAKEN));
    }
    makeSimpleRGB(file.c_str());
    makeColorSyncURL(file.c_str());
    const ISM_SCAN_PARAM* record = param->scanParam();
    auto unit = device->selectedFunctionalUnit();
    const std::uint32_t outputDPI = record != nullptr ? record->GetOutputDPI() : 0;
    // Resizing is needed only if an output resolution is set and differs from the one the unit
    // scanned at.
    if (outputDPI != 0 && unit && outputDPI != unit->resolution()) {
        std::uint32_t w = 0, h = 0;
        double fileDPI = 0;
        if (!lorrow::readImageSize(file, &w, &h) || !lorrow::readImageResolution(file, &fileDPI) || fileDPI <= 0) {
            // A page that cannot be read cannot be sized: say so, never stop silently.
            return fail(Kelvo_ICAUtility::errorWithYsqICAError(YSQICA_ERR_PAGE_NOT_TAKEN));
        }
        // The factor comes from the file's own resolution, not the unit's. A 2480 by 3508 page at
        // 300 dpi with 600 asked for gives 2, so 4960 by 7016 is checked; fractions are cut off.
        // The check precedes the conversion, so an oversized page is never enlarged first.
        const double f = outputDPI / fileDPI;
        const Error size = Kelvo_ICAUtility::sizeErrorWithICAParameter(param.get(), static_cast<std::uint32_t>(w * f),
                                                                       static_cast<std::uint32_t>(h * f));
        if (size.isSet()) {
            foundation::NotificationCenter::defaultCenter().post(YSQICA_NOTIFICATION_PROGRESS_CLOSE, sender_);
            return fail(size);
        }
        auto converter = KelvSDI::create();
        if (converter) converter->ChangeResolution(file, outputDPI, nullptr);
    }
    // rotationImage has already kept its error and closed the window, so there is no call to fail
    // here.
    if (unit && !rotationImage(*unit, file)) return;
    // The page is described after resizing and turning, so that its properties match the finished
    // file.
    if (Error e = Kelvo_ICAUtility::addImageProperty(*device, common_, file, param.get(), scanInfo); e.isSet()) {
        return fail(e);
    }
    // Set last: whoever sees status 7 can count on the page being in the shared state.
    setDetailStatus(7, &file);
}

// Works out the arguments without changing any state, because it runs twice for a page: on the
// device thread to start early, and again in handleFilePage. It gives nothing when there is no
// scan parameter.
std::optional<ScanSession::PageConversionFor> ScanSession::pageConversion(const ScannerPtr& device) {
    auto param = scanParam();
    if (!param) return std::nullopt;
    const ISM_SCAN_PARAM* record = param->scanParam();
    auto& c = common_;
    std::shared_ptr<ICScannerDevice> scanning;
    {
        std::lock_guard<std::mutex> lock(targetMutex_);
        // The device being scanned goes before the one that reported the page. The pointer is
        // copied under the lock so that the unit is asked for outside it.
        scanning = _scanningDevice ? _scanningDevice : device;
    }
    const auto unit = scanning->selectedFunctionalUnit();
    const bool feeder = unit && unit->type() == FunctionalUnitType::DocumentFeeder;
    const std::uint32_t scanType = record != nullptr ? record->GetScanType() : 0;

    std::uint32_t docType = 0;
    if (feeder) {
        // A feeder page takes this value whatever its scan type; the table below serves other
        // units.
        docType = 4096;
    } else if (record != nullptr && record->GetIsCRDevice() != 0 && scanType >= 4160 && scanType <= 4174) {
        static const std::uint32_t kDoc[] = {12288, 8192, 4096, 4096, 0,    0,    0,   4096,
                                             4096,  4096, 0,    4096, 4096, 4096, 4096};
        // The range test above guards the index: types 4160 to 4174 match the table's 15 entries,
        // and 4161 reads entry 1, which is 8192. Change the two together.
        docType = kDoc[scanType - 4160];
    }
    // Stays 24 for a missing record and for colour modes not listed below.
    int bps = 24;
    switch (record != nullptr ? record->GetColorMode() : 0) {
        case ids::colour::kGrey:
            bps = 8;
            break;
        case ids::colour::kBlackWhite:
            bps = 1;
            break;
        case 4223:
            bps = 16;
            break;
        case 4224:
            bps = 48;
            break;
        default:
            break;
    }
    int mc3 = 0;
    // The auto type is tested before the paper size, so an auto scan gets 0 or 1 here even on L or
    // 2L paper.
    if (scanType == ids::kind::kAuto) {
        mc3 = c.docAutoDetect() == 2 ? 0 : 1;
    } else if (record != nullptr && record->GetPaperSize() == ids::paper::kL) {
        mc3 = 2;
    } else if (record != nullptr && record->GetPaperSize() == ids::paper::k2l) {
        mc3 = 3;
    }
    const bool descreen = record != nullptr && record->GetDescreen() == ids::value::kOn;
    const std::uint32_t reduce =
        record != nullptr && record->GetReduceShowThrough() == ids::value::kOn ? 0x10000000u : 0u;
    const std::uint32_t attr = feeder ? 0x8000u : 0x4000u;
    // An auto scan uses the sharpening level even when the record's USM setting is off; other
    // scans need it on.
    const int ausm = record != nullptr && (record->GetUSM() == ids::value::kOn || scanType == ids::kind::kAuto)
                         ? GetUnsharpLevel(record)
                         : 0;
    const int brightness = record != nullptr ? record->GetBrightness() : 0;

    PageConversionFor how;
    // The values go in by position and several share a type, so swapping two of them would still
    // compile.
    how.args = PageConversion{
        mc3, bps, static_cast<unsigned>(param->resolution()), descreen, docType, reduce, attr, ausm, brightness};
    how.followsAutoDetect = scanType == ids::kind::kAuto;
    return how;
}

void ScanSession::handleFilePage(const std::shared_ptr<ICScannerDevice>& device, const fs::path& url,
                                 PageIntake::Ticket* ahead) {
    auto param = scanParam();
    if (!param) return;
    // Worked out afresh, since an auto scan's detection may have arrived after the page was
    // reported.
    const auto how = pageConversion(device);
    if (!how) return;
    const ISM_SCAN_PARAM* record = param->scanParam();
    auto& c = common_;
    std::shared_ptr<ICScannerDevice> scanning;
    {
        std::lock_guard<std::mutex> lock(targetMutex_);
        scanning = _scanningDevice ? _scanningDevice : device;
    }
    const std::uint32_t scanType = record != nullptr ? record->GetScanType() : 0;

    ConvertedPage converted = ahead != nullptr ? ahead->take(how->args) : convertPage(url, how->args);
    std::vector<Value>& results = converted.results;
    if (converted.answer != 0) {
        setError(Kelvo_ICAUtility::errorWithYsqICAError(YSQICA_ERR_PAGE_NOT_TAKEN));
        return;
    }
    bool keepSource = false;
    // One driver file can convert to several pages, each added on its own. A break keeps those
    // already added and gives up the rest.
    for (std::size_t i = 0; i < results.size(); ++i) {
        const Value* u = results[i].find("URL");
        const std::string* path = u != nullptr ? u->asString() : nullptr;
        if (path == nullptr) {
            setError(Kelvo_ICAUtility::errorWithYsqICAError(YSQICA_ERR_PAGE_NOT_TAKEN));
            break;
        }
        const fs::path page(*path);
        // A conversion may hand back the driver's own file as a page; one such result is enough to
        // spare it from the delete at the end.
        keepSource = keepSource || page == url;
        if (scanType == ids::kind::kAuto) {
            const Value* photo = results[i].find("PHOTO");
            // A missing PHOTO entry counts as 0 and gives type 2. These values are stored before
            // the page is added, because addImageProperty is handed the same shared state.
            c.setImageType(photo != nullptr && photo->asInteger().value_or(0) != 0 ? 1 : 2);
            c.setAutoFilmDetect(1);
            c.setAutoDetect(c.docAutoDetect() == 2 ? 2 : 1);
        }
        Error e = Kelvo_ICAUtility::addImageProperty(*scanning, c, page, param.get(), nullptr);
        if (e.isSet()) {
            if (auto window = uion()) window->closeWindow(e);
            // A failure on the first result is kept as the page-not-taken error, which
            // isPageIntakeFailure recognises, so later pages are refused. A failure on a later
            // result keeps its own error. The window is closed with the original error either way.
            setError(i == 0 ? Kelvo_ICAUtility::errorWithYsqICAError(YSQICA_ERR_PAGE_NOT_TAKEN) : e);
            break;
        }
        setDetailStatus(7, &page);
        // Counts results, not driver files: a file that converts to two pages adds 2.
        c.setReceive_pages(c.receive_pages() + 1);
    }
    // The driver's page is no longer needed once converted; a large batch would
    // otherwise hold every page twice.
    if (!keepSource) Kelvo_ICAUtility::deleteFileWithURL(url);
}

bool ScanSession::rotationImage(imagecapture::ICScannerFunctionalUnit& unit, const fs::path& url) {
    int orientation = unit.scanAreaOrientation();
    if (unit.type() == FunctionalUnitType::DocumentFeeder) {
        if (unit.supportsDuplexScanning() && unit.duplexScanningEnabled()) {
            // Flips between 0 and 1 and returns the old value, so successive calls take the odd,
            // even, odd side. It must run exactly once per duplex page, or all later pages get the
            // other side's orientation.
            const int n = _uionDuplexCount.fetch_xor(1);
            orientation = n == 0 ? unit.oddPageOrientation() : unit.evenPageOrientation();
        } else {
            orientation = unit.oddPageOrientation();
        }
    }
    if (orientation == 1) return true;
    // Orientation 3 turns by 180 degrees, 6 by 90 and 8 by 270; any other value becomes 0 degrees.
    const int degrees = orientation == 3 ? 180 : orientation == 6 ? 90 : orientation == 8 ? 270 : 0;
    const std::uint32_t code = lorrow::turnPage(url, degrees);
    if (code == 0) return true;
    // A nonzero answer from turnPage serves directly as the error code.
    const Error e = Kelvo_ICAUtility::errorWithYsqICAError(code);
    setError(e);
    if (auto window = uion()) window->closeWindow(e);
    return false;
}

}  // namespace lorrow
