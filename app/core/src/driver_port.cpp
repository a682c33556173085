#include "core/driver_port.h"

#include "dispatch/clock.h"

namespace core {

DriverPort::~DriverPort() = default;

void SetProgressData(SM_ProgressInfo_struct& r, uint32_t progress) {
    r = SM_ProgressInfo_struct{};
    r.progress = progress;
    r.scanStatusMsg = 11;
    r.scanStatusProgressInfo = 2;
}

void SetUndefineProgressData(SM_ProgressInfo_struct& r) {
    r = SM_ProgressInfo_struct{};
    r.totalImgCount = 0xFFFFFFFFu;
    r.finishedImgCount = 0xFFFFFFFFu;
    r.done = 1;
    r.progress = 0xFFFFFFFFu;
    r.scanStatus = 0xFFFFFFFFu;
    r.scanStatusMsg = 10;
    r.scanStatusProgressInfo = 0;
    r.scanStatusCancelButton = 0;
    r.scanPage = 0xFFFFFFFFu;
}

void ReportProgress(const ProgressCallback& callback, uint32_t progress) {
    if (!callback) return;
    SM_ProgressInfo_struct r;
    SetProgressData(r, progress);
    callback(r);
}

namespace {

bool SameProgress(const SM_ProgressInfo_struct& a, const SM_ProgressInfo_struct& b) {
    return a.totalImgCount == b.totalImgCount && a.finishedImgCount == b.finishedImgCount &&
           a.progress == b.progress && a.scanPage == b.scanPage;
}

}  // namespace

PollResult PollUntilDone(const ScanEngineFunctions& engine, const PollBounds& bounds) {
    SM_ProgressInfo_struct last{};
    bool first = true;
    dispatch::SteadyTime changed = dispatch::now();
    bool cancelled = false;
    dispatch::SteadyTime cancelledAt{};
    for (;;) {
        SM_ProgressInfo_struct p{};
        if (engine.SCM_GetProgressInfoL(&p, true) == 0) return PollResult::Failed;
        if (p.done != 0) return PollResult::Done;
        const dispatch::SteadyTime now = dispatch::now();
        if (first || !SameProgress(p, last)) {
            changed = now;
            last = p;
            first = false;
        }
        if (!cancelled && now - changed >= bounds.stall) {
            engine.SCM_SetCancelFlagL();
            cancelled = true;
            cancelledAt = now;
        }
        if (cancelled && now - cancelledAt >= bounds.drain) return PollResult::TimedOut;
        dispatch::sleepFor(bounds.interval);
    }
}

void CancelAndDrain(const ScanEngineFunctions& engine, const PollBounds& bounds) {
    engine.SCM_SetCancelFlagL();
    const dispatch::SteadyTime deadline = dispatch::now() + bounds.drain;
    for (;;) {
        SM_ProgressInfo_struct p{};
        if (engine.SCM_GetProgressInfoL(&p, true) == 0 || p.done != 0) return;
        if (dispatch::now() >= deadline) return;
        dispatch::sleepFor(bounds.interval);
    }
}

}  // namespace core
