// The driver's waits, run events, image properties and the progress jobs.
// Every wait reads the process clock and ends within its bound.
#include <chrono>
#include <cmath>
#include <cstring>

#include "core/files.h"
#include "core/model_bridge.h"
#include "core/scan_module.h"
#include "dispatch/clock.h"
#include "dispatch/runloop.h"
#include "foundation/wstring.h"
#include "scan_module_internal.h"
#include "sm_xform_info.h"

namespace core {

using namespace std::chrono_literals;
using scanmodule::Engine;
using F = ScanEngineFunctions;

namespace {

// A difference in any one of these fields counts as news from the engine and restarts the quiet
// time in WaitForScanning.
bool SameProgress(const ProgressRecord& a, const ProgressRecord& b) {
    return a.totalImgCount == b.totalImgCount && a.finishedImgCount == b.finishedImgCount && a.done == b.done &&
           a.progress == b.progress && a.scanStatus == b.scanStatus && a.scanStatusMsg == b.scanStatusMsg &&
           a.scanStatusProgressInfo == b.scanStatusProgressInfo && a.scanPage == b.scanPage;
}

}  // namespace

// Polls the engine about ten times a second until it reports done, and passes each record to the
// callback. A return of 0 means only that the pass is over; whether it succeeded is found out in
// EndScan.
uint32_t ScanModuleInterface::WaitForScanning(void*, int scanId, int, const ProgressCallback& callback) {
    ProgressRecord record{};
    record.scanStatusMsg = 2;
    ProgressRecord seen = record;
    dispatch::SteadyTime lastChange = dispatch::now();
    std::optional<dispatch::SteadyTime> cancelledAt;
    for (;;) {
        if (Engine(&F::SCM_GetProgressInfoL, &record, false) == 0) {
            TakeEngineError();
            return scancode::kWaitFailed;
        }
        // The engine's own values are kept apart, since the record is changed for the callback: 37
        // becomes 3700, and 100 or more becomes 10000.
        const ProgressRecord raw = record;
        // The device layer reports a percent of the page; the record carries
        // hundredths of a percent (10000 is the whole page).
        record.progress = raw.progress >= 100 ? 10000 : raw.progress * 100;
        // Pages of earlier passes are added, so page 2 of this pass is shown as 7 when five are
        // already there. A page number of 0 is left alone.
        if (record.scanPage != 0) {
            record.scanPage += static_cast<uint32_t>(scanId == 8111 ? stitchItems_.size() : scanned_.size());
        }
        if (callback) callback(record);
        // Tested after the callback, so the caller also sees the final record.
        if (record.done != 0) return 0;
        // An engine that reports nothing new for the quiet bound is
        // cancelled; one that does not end within the cancel bound either
        // fails the wait, keeping the engine's own code pending.
        const dispatch::SteadyTime now = dispatch::now();
        if (!SameProgress(raw, seen)) {
            seen = raw;
            lastChange = now;
        }
        // The cancel is sent once. From then on only the time since the cancel counts, and new
        // progress does not extend it.
        if (!cancelledAt && now - lastChange >= std::chrono::seconds(scanbound::kProgressQuietSeconds)) {
            CancelScan();
            cancelledAt = now;
        } else if (cancelledAt && now - *cancelledAt >= std::chrono::seconds(scanbound::kCancelDrainSeconds)) {
            TakeEngineError();
            return scancode::kWaitFailed;
        }
        // Puts the unscaled values back before the next call. A field the engine did not write
        // again would otherwise be scaled twice: 37, then 3700, then 10000.
        record = raw;
        dispatch::sleepFor(100ms);
    }
}

// Waits for RunStartWindow to clear updateDevice_. The callback gets a single record carrying the
// message, and the bound turns an endless start into kWaitFailed.
uint32_t ScanModuleInterface::UpdateDevice(void*, int, int, int message, const ProgressCallback& callback) {
    if (callback) {
        ProgressRecord record;
        SetProgressData(record, 0);
        record.scanStatusMsg = static_cast<uint32_t>(message);
        callback(record);
    }
    const dispatch::SteadyTime deadline = dispatch::now() + std::chrono::seconds(scanbound::kUpdateDeviceSeconds);
    while (updateDevice_.load()) {
        if (dispatch::now() >= deadline) {
            TakeEngineError();
            return scancode::kWaitFailed;
        }
        // On the main thread the loop is turned while waiting, so that work other threads hand to
        // it can still run; a plain sleep would hold them up.
        if (ui::toolkit() && ui::isMainThread()) {
            dispatch::mainLoop()->runFor(100ms);
        } else {
            dispatch::sleepFor(100ms);
        }
    }
    return 0;
}

// Chooses the job by scan id, after sending the callback a start record. A job whose port is not
// set fails with kWaitFailed.
uint32_t ScanModuleInterface::RunProgressJob(int scanId, std::shared_ptr<void> argument, int xformType, int messageId,
                                             const ProgressCallback& callback) {
    ProgressRecord start;
    SetUndefineProgressData(start);
    if (callback) callback(start);
    switch (scanId) {
        case 8127:
            return ports_.ocr ? ports_.ocr(context_.load(), std::move(argument), callback) : scancode::kWaitFailed;
        case 8126:
            if (argument) {
                // The cast is not checked: with id 8126 the argument must hold a vector of
                // ImageObject. It is not moved on, so the vector lives until the conversion
                // returns.
                auto* outputs = static_cast<std::vector<ImageObject>*>(argument.get());
                return ports_.convert ? ports_.convert(context_.load(), *outputs, xformType, callback)
                                      : scancode::kWaitFailed;
            }
            return UpdateDevice(nullptr, scanId, 0, messageId, callback);
        case 8125:
            return ports_.stitch ? ports_.stitch(context_.load(), std::move(argument), callback)
                                 : scancode::kWaitFailed;
        default:
            return WaitForScanning(nullptr, scanId, 0, callback);
    }
}

// These three only send an event to the engine. After a cancel, WaitForScanning still polls until
// the engine reports done or the drain bound is over.
void ScanModuleInterface::CancelScan() { Engine(&F::SCM_SetEventL, YSQICA_SETEVENT_CANCEL); }
void ScanModuleInterface::SFSMultiPageExit() { Engine(&F::SCM_SetEventL, YSQICA_SETEVENT_END_MULTIPAGE); }
void ScanModuleInterface::SFSMultiPageScan() { Engine(&F::SCM_SetEventL, YSQICA_SETEVENT_NEXT); }

// Fills out for a TIFF from what the engine reads; other formats get -1 for the unknown values and
// never reach the engine. Returns 0 on success and 1 on failure, and a failure leaves out
// unchanged.
uint32_t ScanModuleInterface::GetRawImageInfo(ui::Window* window, int context, const std::string& path,
                                              ImageObject& out) {
    if (GetFileFormatbyExtension(path) != kFormatTIFF) {
        out = ImageObject{};
        out.path = path;
        out.info = ImageInfo{-1, -1, -1, -1, -1, 4750};
        return 0;
    }
    if (!IsFile(path)) {
        if (pending_.load() == 0) pending_ = scancode::kFileMissing;
        return 1;
    }
    bool ok = Initialize(false, window, 3, context);
    if (ok) {
        ISM_XFORM_INFO* xform = nullptr;
        NEW_SM_XFORM_INFO(&xform);
        m_UIControll.GetXFromInfo(context, xform, 2);
        // The upper 16 bits of the present type are kept and the lower part is replaced by the raw
        // format.
        xform->SetXformType(xform->GetXformType() >> 16, static_cast<unsigned int>(kFormatRaw));
        ok = Engine(&F::SCM_SetXformInfoL, xform) != 0;
        DELETE_SM_XFORM_INFO(&xform);
    }
    if (ok) {
        ISM_IMAGE_INFO* image = nullptr;
        const foundation::WString in = foundation::WString::fromUtf8Lossless(path);
        const foundation::WString none;
        NEW_SM_IMAGE_INFO_PARAM(&image, nullptr, &in, &none);
        unsigned char flag = 0xFF;
        ok = Engine(&F::SCM_GetRawDataImageInfoL, image, true, &flag) != 0;
        if (ok) {
            // The property is reached through image, so its values are taken over before image is
            // deleted below.
            const SM_ImageProperty_Struct* p = image->RefImageProperty();
            out = ImageObject{};
            out.path = path;
            // Bits for the whole pixel: 8 bits with 3 samples give 24. A resolution with a
            // fraction is cut, not rounded: 299.9 becomes 299.
            const auto depth = static_cast<int32_t>(p->bitsPerSample * p->samplesPerPixel);
            out.info = ImageInfo{depth,
                                 depth,
                                 static_cast<int32_t>(p->width),
                                 static_cast<int32_t>(p->height),
                                 static_cast<int32_t>(std::trunc(p->xResolution)),
                                 4750};
        }
        DELETE_SM_IMAGE_INFO(&image);
    }
    // The engine's error is fetched before Terminate closes it. Terminate runs on every way that
    // tried Initialize, also when that failed.
    if (!ok) TakeEngineError();
    Terminate(window, 3, context);
    return ok ? 0 : 1;
}

}  // namespace core
