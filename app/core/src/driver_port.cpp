/*
 * Fills progress records for the callbacks and waits for engine runs by polling. Look takes one
 * reading from the engine and the save module; PollUntilDone repeats it until the run ends or
 * stalls, and CancelAndDrain repeats it after a cancel until the run stops or its time is up.
 */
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

void ReportProgress(const ProgressCallback& callback, uint32_t progress, uint32_t status) {
    if (!callback) return;
    SM_ProgressInfo_struct r;
    SetProgressData(r, progress);
    // Must follow SetProgressData, which resets the whole record and writes its own message
    // number.
    r.scanStatusMsg = status;
    callback(r);
}

namespace {

// Only counts, progress and page are compared, so a changed status message does not restart the
// stall time.
bool SameProgress(const SM_ProgressInfo_struct& a, const SM_ProgressInfo_struct& b) {
    return a.totalImgCount == b.totalImgCount && a.finishedImgCount == b.finishedImgCount && a.progress == b.progress &&
           a.scanPage == b.scanPage;
}

}  // namespace

namespace {

enum class Step { Running, Done, Failed };

// One look at the run: the engine's progress (its slot's errors, and the end
// of a run inside a scan), then the save module's (the end, counts and
// failure of the driver's own runs). seen gets the counts that tell progress.
Step Look(const ScanEngineFunctions& engine, SM_ProgressInfo_struct* seen, uint32_t* code) {
    SM_ProgressInfo_struct p{};
    // A zero return means failure. code is not written here, so the caller's value stays as it
    // was.
    if (engine.SCM_GetProgressInfoL(&p, true) == 0) return Step::Failed;
    *seen = p;
    if (p.done != 0) return Step::Done;
    if (engine.SM_GetProgressInfoL == nullptr) return Step::Running;
    SM_ProgressInfo_struct s{};
    if (engine.SM_GetProgressInfoL(&s) == 0) {
        uint32_t c = 0;
        if (engine.SM_GetErrorMessageL != nullptr) engine.SM_GetErrorMessageL(&c);
        if (code != nullptr) *code = c;
        return Step::Failed;
    }
    // The save module's counts replace the engine's; progress and scanPage remain the engine's.
    seen->totalImgCount = s.totalImgCount;
    seen->finishedImgCount = s.finishedImgCount;
    return s.done != 0 ? Step::Done : Step::Running;
}

}  // namespace

// Uses two time limits in turn. With a stall of 60 s and a drain of 10 s, a run whose counts stop
// changing at second 100 is cancelled at about 160 and given up at about 170. Any change before
// the cancel restarts the stall time; after it, changes no longer matter.
PollResult PollUntilDone(const ScanEngineFunctions& engine, const PollBounds& bounds, uint32_t* failureCode) {
    SM_ProgressInfo_struct last{};
    bool first = true;
    dispatch::SteadyTime changed = dispatch::now();
    bool cancelled = false;
    dispatch::SteadyTime cancelledAt{};
    for (;;) {
        SM_ProgressInfo_struct p{};
        const Step step = Look(engine, &p, failureCode);
        // A run this wait cancelled ends as given up, however it ended.
        if (step != Step::Running) {
            return cancelled ? PollResult::TimedOut : step == Step::Done ? PollResult::Done : PollResult::Failed;
        }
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

// Looks before it checks the deadline, so a run that has already ended returns without sleeping.
// How the run ended is not reported.
void CancelAndDrain(const ScanEngineFunctions& engine, const PollBounds& bounds) {
    engine.SCM_SetCancelFlagL();
    const dispatch::SteadyTime deadline = dispatch::now() + bounds.drain;
    for (;;) {
        SM_ProgressInfo_struct p{};
        if (Look(engine, &p, nullptr) != Step::Running) return;
        if (dispatch::now() >= deadline) return;
        dispatch::sleepFor(bounds.interval);
    }
}

}  // namespace core
