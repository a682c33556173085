/*
 * Presents SANE devices as ICScannerDevice objects and runs their sessions and scans. SANE calls
 * go through one worker thread, except the cancel that interrupts a scan from outside, and answers
 * reach the delegates on the device thread. A look (poll) asks SANE for its devices, compares them
 * with the list in SaneCore and tells the sinks what went and what came. A scan passes from
 * requestScan through runScan, scanPages and readPage to a TIFF file whose path the delegate
 * receives. When a cancelled call does not come back in time, the core is marked stuck and new
 * requests are answered without the worker until it returns.
 */
#include "imagecapture/sane/backend.h"

#include <fmt/format.h>
#include <sane/saneopts.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <system_error>

#include "dispatch/runloop.h"
#include "dispatch/timer.h"
#include "imagecapture/device_thread.h"
#include "imagecapture/driver_codes.h"
#include "imagecapture/sane/codes.h"
#include "imagecapture/sane/frame.h"
#include "imagecapture/sane/identity.h"
#include "imagecapture/sane/options.h"
#include "imagecapture/sane/units.h"
#include "imaging/encoder.h"
#include "kelvsdi/photo.h"
#include "raw_enum.h"

namespace imagecapture::sane {

namespace fs = std::filesystem;

namespace {

// Limits the walk over SANE's device list, which otherwise ends at its null entry.
constexpr std::size_t kMaxDevices = 1024;
// 64 * 1024 = 65536 bytes: the size of readPage's buffer and the most one read may return. A
// length above it, or below zero, fails the page before the data is used.
constexpr SANE_Int kReadChunk = 64 * 1024;

// Copies at most 1024 bytes of a backend's string, and strnlen stops there even if no terminator
// came earlier. Null gives an empty string, so poll can drop a device without a name by one test.
std::string bounded(const char* s) { return s == nullptr ? std::string() : std::string(s, strnlen(s, 1024)); }

// One scan request. Cancel may come from any thread.
struct ScanJob {
    // Guards the fields below. The requesting side, the device thread's stall timer and the worker
    // all use them.
    std::mutex m;
    std::condition_variable cv;
    SANE_Handle handle = nullptr;
    bool cancelled = false;
    // completed means the scan's answer has been claimed, workerDone that runScan has finished
    // with the device. They differ when the stall timer answers a cancelled scan while the worker
    // is still blocked: completed is then true and workerDone false.
    bool completed = false;
    bool workerDone = false;

    // True just for the call that made the change, so cancelJob calls sane_cancel and starts its
    // stall timer once per scan. A scan whose answer is already claimed can no longer be
    // cancelled. The notify ends a warm-up wait early.
    bool cancel() {
        std::lock_guard<std::mutex> lock(m);
        if (cancelled || completed) return false;
        cancelled = true;
        cv.notify_all();
        return true;
    }
    bool isCancelled() {
        std::lock_guard<std::mutex> lock(m);
        return cancelled;
    }
    // Waits on the clock; false when cancelled meanwhile.
    bool wait(dispatch::Duration d) {
        std::unique_lock<std::mutex> lock(m);
        dispatch::waitFor(cv, lock, d, [&] { return cancelled; });
        return !cancelled;
    }
    // Lets one caller answer the scan. Both the worker at the end of runScan and the stall timer
    // come here through complete: the first gets true, the other false and stays silent, so the
    // delegate hears of the end once. The cancelled flag is read under the same lock, so a cancel
    // comes either before the claim and counts, or after it and is refused.
    bool takeCompletion(bool* wasCancelled) {
        std::lock_guard<std::mutex> lock(m);
        if (completed) return false;
        completed = true;
        *wasCancelled = cancelled;
        return true;
    }
};

// How a page read ended.
enum class PageEnd { Done, NoDocuments, Cancelled, Failed };

bool isPhoto(const SanePage& page) {
    return !page.pixels.empty() && kelvsdi::isPhotoArea(page.pixels.data(), page.width, static_cast<int>(page.channels),
                                                        0, 0, page.width, page.height);
}

}  // namespace

class SaneScanner;

// State shared by the backend, its scanners and the tasks on the worker. It owns the listed
// scanners while they refer back to it weakly, so the two do not keep each other alive. The mutex
// is not recursive: code that holds it must not call post, browsing, presetsFor or a look method,
// which lock it themselves.
struct SaneCore : std::enable_shared_from_this<SaneCore> {
    std::shared_ptr<const SaneApi> api;
    // Owned by the core until shutdown takes it and sets null here under m. A plain pointer,
    // because a blocked thread has to be left behind instead of being joined.
    dispatch::RunLoopThread* worker = nullptr;  // left running when stuck at shutdown

    mutable std::mutex m;
    bool initialized = false;
    bool initFailed = false;
    bool shutDown = false;
    std::vector<std::shared_ptr<BackendSink>> sinks;
    std::vector<std::shared_ptr<SaneScanner>> devices;  // listed, in order
    std::map<std::string, OptionPresets> presets;
    bool firstPollDone = false;
    std::size_t firstPollCount = 0;
    std::vector<std::function<void(std::size_t)>> firstPollWaiters;
    // The looks: a local one (sane_get_devices for local devices only, a
    // fraction of a second) and a whole one (network backends too, seconds).
    int localLooks = 0;        // local looks queued or running
    bool wholeLook = false;    // a whole look queued or running
    bool lookedLocal = false;  // a local look has ended
    dispatch::SteadyTime lastLocalLook{};
    // To call once the local looks have ended: all of them (localWaiters), or
    // those of whenLookDone, which also wait for a whole look under way while
    // no device is listed.
    std::vector<std::function<void()>> localWaiters;
    std::vector<std::function<void()>> lookWaiters;
    // Needs m held. With no local look open, one listed device is answer enough even while a whole
    // look runs; with an empty list the whole look has to end first. For example localLooks = 0
    // and wholeLook = true gives true with one device and false with none.
    bool lookAnswered() const { return localLooks == 0 && (!devices.empty() || !wholeLook); }
    // Lets a local look remove a device whose transport type is network but which an earlier local
    // look listed. poll erases a name when its device goes.
    std::set<std::string> localNames;  // devices a local look listed
    dispatch::Timer pollTimer;
    // Scans queued or running: raised in requestScan before the task is posted and lowered when
    // runScan ends. While it is not zero the poll timer skips its looks.
    std::atomic<int> scansRunning{0};
    // Set by the two stall timers (cancelJob and watchCancelledTask) when a cancelled call has not
    // returned, and cleared by the worker once it gets through the scan or task. While it is set,
    // requests are answered as busy, and shutdown does not wait for the worker.
    std::atomic<bool> stuck{false};
    // runOnWorker tasks (guarded by m): whether one runs, and how many ended.
    bool taskRunning = false;
    // Tells one task from the next, so that a timer set for one task does not take a later one for
    // it.
    std::uint64_t tasksEnded = 0;

    // The lock is held through the worker's own post, so shutdown cannot take the worker away
    // between the test and the call. False means that the task will not run, and the caller must
    // undo what it noted beforehand.
    bool post(dispatch::Task fn) {
        std::lock_guard<std::mutex> lock(m);
        return !shutDown && worker != nullptr && worker->post(std::move(fn));
    }
    bool browsing() const {
        std::lock_guard<std::mutex> lock(m);
        return !sinks.empty();
    }
    // Joins the lists stored under two keys, the device's own last. openOnWorker applies them in
    // this order, so when both set the same option the device's own value is applied later.
    OptionPresets presetsFor(const std::string& saneName) const {
        std::lock_guard<std::mutex> lock(m);
        OptionPresets out;
        for (const char* key : {"", saneName.c_str()}) {
            auto it = presets.find(key);
            if (it != presets.end()) out.insert(out.end(), it->second.begin(), it->second.end());
        }
        return out;
    }
    // Queues a local look (false once the backend has ended).
    bool lookLocal();
    // Queues a whole look unless one is queued or running already.
    void lookWhole();
    // A local look unless one is queued, running or ended within
    // kSharedLook, and a whole look unless one is queued or running.
    void lookShared();

    // Worker only.
    bool ensureInit();
    void poll(bool localOnly);
    void closeAll();
};

// A request checks the core, posts its work to the worker and is answered through one of the post
// methods on the device thread. Fields up to closesPending_ that can change are guarded by m_.
// handle_, options_ and duplexBoolean_ have no lock, so touch them only from worker tasks.
class SaneScanner final : public ICScannerDevice {
  public:
    SaneScanner(DeviceInfo info, std::string saneName, std::weak_ptr<SaneCore> core)
        : ICScannerDevice(std::move(info)), saneName_(std::move(saneName)), core_(std::move(core)) {}

    const std::string& saneName() const { return saneName_; }

    bool hasOpenSession() const override {
        std::lock_guard<std::mutex> lock(m_);
        return session_;
    }

    void requestOpenSession() override {
        auto core = core_.lock();
        if (!core || core->stuck) return postOpened(busyOrGone(core));
        auto self = me();
        if (!core->post([self] { self->openOnWorker(); })) postOpened(driverError(kDriverUnavailable));
    }

    // The scan is cancelled first, so the worker leaves it soon and reaches the close queued
    // behind it instead of reading the remaining pages.
    void requestCloseSession() override {
        auto core = core_.lock();
        cancelJob();
        if (!core) return postClosed(driverError(kDriverUnavailable));
        auto self = me();
        if (core->stuck) {
            // The worker may never come back: the session ends now, and its
            // handle is closed once the worker is free.
            bool had;
            {
                std::lock_guard<std::mutex> lock(m_);
                had = session_;
                session_ = false;
            }
            core->post([self] { self->closeHandle(); });
            return postClosed(had ? Error{} : driverError(kDriverNoSession));
        }
        {
            std::lock_guard<std::mutex> lock(m_);
            // Counted before the post, as the worker may run closeOnWorker before post even
            // returns. If the post fails, the count is taken back and the answer is given here.
            ++closesPending_;
        }
        if (!core->post([self] { self->closeOnWorker(); })) {
            {
                std::lock_guard<std::mutex> lock(m_);
                --closesPending_;
            }
            postClosed(driverError(kDriverUnavailable));
        }
    }

    // Nothing is asked of the device and the session stays as it is: success is simply reported.
    void requestEjectOrDisconnect() override {
        auto self = me();
        postToDeviceThread([self] {
            if (auto d = self->delegate()) d->didEjectOrDisconnect(self, {});
        });
    }

    void requestSendMessage(std::uint32_t code, std::vector<std::uint8_t> /*data*/, std::size_t /*max*/,
                            MessageCompletion completion) override {
        // SANE devices have no vendor messages. The button-information request
        // 'mged' is answered at once with no data, so nobody waits for it.
        Error error = code == fourCC("mged") ? Error{} : saneCodeError(kSaneUnsupported);
        postToDeviceThread([error, completion = std::move(completion)] {
            if (completion) completion(error, {});
        });
    }

    std::vector<FunctionalUnitType> availableFunctionalUnitTypes() const override {
        std::lock_guard<std::mutex> lock(m_);
        std::vector<FunctionalUnitType> out;
        for (const auto& u : units_) out.push_back(u.type);
        return out;
    }

    std::shared_ptr<ICScannerFunctionalUnit> selectedFunctionalUnit() const override {
        std::lock_guard<std::mutex> lock(m_);
        return selected_;
    }

    void requestSelectFunctionalUnit(FunctionalUnitType type) override {
        auto core = core_.lock();
        if (!core || core->stuck) return postSelected(nullptr, busyOrGone(core));
        auto self = me();
        if (!core->post([self, type] { self->selectOnWorker(type); })) {
            postSelected(nullptr, driverError(kDriverUnavailable));
        }
    }

    void requestScan() override {
        auto core = core_.lock();
        if (!core || core->stuck) return postCompleted(busyOrGone(core));
        auto job = std::make_shared<ScanJob>();
        {
            std::lock_guard<std::mutex> lock(m_);
            if (job_) return postCompleted(saneCodeError(kSaneBusy));
            // Reserved before the task is posted, so a second request made while the first is
            // still queued is refused as busy.
            job_ = job;
        }
        // Raised before the post, since runScan lowers it and could otherwise finish first.
        ++core->scansRunning;
        auto self = me();
        if (!core->post([self, job] { self->runScan(job); })) {
            {
                std::lock_guard<std::mutex> lock(m_);
                job_.reset();
            }
            --core->scansRunning;
            postCompleted(driverError(kDriverUnavailable));
        }
    }

    void cancelScan() override { cancelJob(); }

    // Worker side: the device left the list.
    void markRemoved() {
        std::shared_ptr<ScanJob> job;
        {
            std::lock_guard<std::mutex> lock(m_);
            // Stays true for the life of this object. A device that comes back gets a new
            // SaneScanner from poll, and this one refuses to open again.
            removed_ = true;
            session_ = false;
            job = job_;
        }
        if (!job) closeHandle();
    }

    // Worker side, at shutdown.
    void closeHandle() {
        auto core = core_.lock();
        // Also reached on a normal close and on removal, not just at shutdown. The null test makes
        // a second call do nothing, which matters as closeAll visits listed devices whether or not
        // they are open.
        if (handle_ != nullptr && core) core->api->close(handle_);
        handle_ = nullptr;
        // The option set was built on the handle, so it must not outlive it.
        options_ = OptionSet();
    }

  private:
    std::shared_ptr<SaneScanner> me() { return std::static_pointer_cast<SaneScanner>(shared_from_this()); }

    // For requests that found the core gone or stuck: gone gives unavailable, stuck gives busy.
    static Error busyOrGone(const std::shared_ptr<SaneCore>& core) {
        return core ? saneCodeError(kSaneBusy) : driverError(kDriverUnavailable);
    }

    // ---- answers, posted to the device thread -------------------------------------
    void postOpened(Error error) {
        auto self = me();
        postToDeviceThread([self, error] {
            if (auto d = self->delegate()) d->didOpenSession(self, error);
        });
    }
    void postClosed(Error error) {
        auto self = me();
        postToDeviceThread([self, error] {
            if (auto d = self->delegate()) d->didCloseSession(self, error);
        });
    }
    // A null unit stands for a selection that did not happen: the delegate is then given the unit
    // selected so far, along with the error.
    void postSelected(std::shared_ptr<ICScannerFunctionalUnit> unit, Error error) {
        auto self = me();
        if (!unit) unit = selectedFunctionalUnit();
        postToDeviceThread([self, unit, error] {
            if (auto d = self->delegate()) d->didSelectFunctionalUnit(self, unit, error);
        });
    }
    void postCompleted(Error error) {
        auto self = me();
        postToDeviceThread([self, error] {
            if (auto d = self->delegate()) d->didCompleteScan(self, error);
        });
    }
    void postStatus(const char* notice) {
        auto self = me();
        std::string n = notice;
        postToDeviceThread([self, n] {
            if (auto d = self->delegate()) d->didReceiveStatusInformation(self, n);
        });
    }
    void postProgress(const std::shared_ptr<ICScannerFunctionalUnit>& unit, double percent) {
        postToDeviceThread([unit, percent] { unit->setScanProgressPercentDone(percent); });
    }

    // ---- cancel and completion ------------------------------------------------------
    void cancelJob() {
        std::shared_ptr<ScanJob> job;
        {
            std::lock_guard<std::mutex> lock(m_);
            job = job_;
        }
        if (!job || !job->cancel()) return;
        SANE_Handle handle;
        {
            std::lock_guard<std::mutex> lock(job->m);
            handle = job->handle;
        }
        auto core = core_.lock();
        // sane_cancel may be called while the worker is in sane_read.
        if (core && handle != nullptr) core->api->cancel(handle);
        std::weak_ptr<SaneScanner> weak = me();
        std::weak_ptr<SaneCore> weakCore = core;
        // Runs on the device loop because the worker may be the one that is blocked. If workerDone
        // is set by then, the scan ended by itself and nothing is left to do. Weak pointers keep
        // the timer from holding the scanner or the core alive.
        dispatch::after(kStallGrace, deviceLoop(), [weak, weakCore, job] {
            auto self = weak.lock();
            auto c = weakCore.lock();
            if (!self || !c) return;
            {
                std::lock_guard<std::mutex> lock(job->m);
                if (job->workerDone) return;
            }
            // The backend did not give the worker back: end the scan anyway.
            c->stuck = true;
            // The empty error is replaced in complete, since the job is cancelled by now: the
            // delegate gets kSaneCancelled. When the worker does come back, its own call of
            // complete finds the answer taken.
            self->complete(job, {});
            self->answerClosesWhileStuck();
        });
    }

    // Ends the scan for the delegate, from the worker or from the stall timer, whichever comes
    // first. A cancel outranks the result: a scan that failed, or even succeeded, after the cancel
    // is reported as kSaneCancelled.
    void complete(const std::shared_ptr<ScanJob>& job, Error error) {
        bool cancelled = false;
        if (!job->takeCompletion(&cancelled)) return;
        if (cancelled) error = saneCodeError(kSaneCancelled);
        auto unit = selectedFunctionalUnit();
        auto self = me();
        postToDeviceThread([self, unit, error] {
            if (unit) unit->setScanInProgress(false);
            if (auto d = self->delegate()) d->didCompleteScan(self, error);
        });
    }

    // ---- worker ------------------------------------------------------------------------
    void openOnWorker() {
        auto core = core_.lock();
        if (!core) return;
        {
            std::lock_guard<std::mutex> lock(m_);
            if (removed_) return postOpened(driverError(kDriverUnavailable));
            // One session at a time: a second open is refused and leaves the first as it is.
            if (session_) return postOpened(driverError(kDriverSessionBusy));
        }
        if (!core->ensureInit()) return postOpened(saneCodeError(kSaneIOError));
        SANE_Handle handle = nullptr;
        const SANE_Status status = core->api->open(saneName_.c_str(), &handle);
        if (status != SANE_STATUS_GOOD || handle == nullptr) {
            // A good status with a null handle is no usable device, so it is reported as an I/O
            // error; otherwise the backend's own status is passed on.
            return postOpened(status == SANE_STATUS_GOOD ? saneCodeError(kSaneIOError) : saneError(status));
        }
        handle_ = handle;
        options_ = OptionSet(core->api.get(), handle_);
        options_.reload();
        // Presets go in before the units are worked out and before the current unit is chosen, so
        // both start from the options as the presets left them.
        for (const auto& [name, value] : core->presetsFor(saneName_)) options_.setFromText(name, value);
        auto units = unitSources(options_);
        const auto* duplex = options_.find("duplex");
        // Some devices offer duplex as a writable on/off option besides, or instead of, a source
        // of its own. Remembered here because makeUnit and scanPages both depend on it.
        duplexBoolean_ = duplex != nullptr && duplex->type == SANE_TYPE_BOOL && duplex->writable();
        auto unit = makeUnit(units, currentUnitType(options_, units));
        {
            std::lock_guard<std::mutex> lock(m_);
            units_ = std::move(units);
            selected_ = unit;
            session_ = true;
            // File names are remembered per session; a new one starts afresh and relies on the
            // files still in the folder.
            usedNames_.clear();
        }
        auto self = me();
        // One task for the three calls keeps them together and in order: opened, ready, unit
        // selected. The delegate is fetched again each time, since a call may have changed or
        // dropped it.
        postToDeviceThread([self, unit] {
            if (auto d = self->delegate()) d->didOpenSession(self, {});
            if (auto d = self->delegate()) d->deviceDidBecomeReady(self);
            if (auto d = self->delegate()) d->didSelectFunctionalUnit(self, unit, {});
        });
    }

    // Builds the unit from the options as they are now, so call it after a reload. A type missing
    // from the list still gives a unit, with no source names.
    std::shared_ptr<ICScannerFunctionalUnit> makeUnit(const std::vector<UnitSource>& units, FunctionalUnitType type) {
        UnitSource source{type, {}, {}};
        for (const auto& u : units) {
            if (u.type == type) source = u;
        }
        auto unit = std::make_shared<ICScannerFunctionalUnit>(unitSpec(options_, source, duplexBoolean_));
        if (type == FunctionalUnitType::DocumentFeeder) unit->setDocumentLoaded(documentLoaded(options_));
        return unit;
    }

    // With two closes queued when the worker blocks, answerClosesWhileStuck answers both and sets
    // closesPending_ from 2 to 0. When the worker returns, each of the two tasks finds 0 here,
    // closes the handle if it is still open and posts no second answer.
    void closeOnWorker() {
        bool had, answer;
        {
            std::lock_guard<std::mutex> lock(m_);
            had = session_;
            session_ = false;
            // Not when the close was already answered as the worker got stuck.
            answer = closesPending_ > 0;
            if (answer) --closesPending_;
        }
        closeHandle();
        if (answer) postClosed(had ? Error{} : driverError(kDriverNoSession));
    }

    // Device thread, once the worker is known to be stuck: closes asked for
    // before that wait behind the blocked worker, so they are answered now; the
    // handle is closed when the worker is free.
    void answerClosesWhileStuck() {
        int pending;
        {
            std::lock_guard<std::mutex> lock(m_);
            pending = closesPending_;
            closesPending_ = 0;
            if (pending > 0) session_ = false;
        }
        for (int i = 0; i < pending; ++i) postClosed({});
    }

    void selectOnWorker(FunctionalUnitType type) {
        UnitSource source;
        bool found = false;
        {
            std::lock_guard<std::mutex> lock(m_);
            if (!session_ || handle_ == nullptr) return postSelected(nullptr, driverError(kDriverNoSession));
            if (job_) return postSelected(nullptr, saneCodeError(kSaneBusy));
            for (const auto& u : units_) {
                if (u.type == type) {
                    source = u;
                    found = true;
                }
            }
        }
        if (!found) return postSelected(nullptr, saneCodeError(kSaneUnsupported));
        if (!source.source.empty()) {
            // The source is set on the device before the unit is built, and the options are then
            // read again, because in SANE a change of one option may alter the others and their
            // ranges.
            const SANE_Status status = options_.setString(SANE_NAME_SCAN_SOURCE, source.source);
            if (status != SANE_STATUS_GOOD) return postSelected(nullptr, saneError(status));
        }
        options_.reload();
        // units_ can be read without the lock here: it is written in openOnWorker alone, which
        // runs on this same thread.
        auto unit = makeUnit(units_, type);
        {
            std::lock_guard<std::mutex> lock(m_);
            selected_ = unit;
        }
        postSelected(unit, {});
    }

    // Starts a page: sane_start, retried every second while the device warms
    // up, for at most a minute.
    long startPage(const std::shared_ptr<ScanJob>& job, const SaneApi& api) {
        const auto deadline = dispatch::now() + kWarmUpLimit;
        bool warming = false;
        for (;;) {
            const SANE_Status status = api.start(handle_);
            if (status != kStatusWarmingUp) {
                if (warming) postStatus(kScannerStatusWarmUpDone);
                if (status == SANE_STATUS_GOOD) return 0;
                // Kept apart from the other codes because scanPages takes it for the normal end of
                // a feeder batch.
                return status == SANE_STATUS_NO_DOCS ? kSaneNoDocuments : saneDriverCode(status);
            }
            if (!warming) postStatus(kScannerStatusWarmingUp);
            warming = true;
            if (dispatch::now() >= deadline) return kSaneWarmUpTimedOut;
            if (!job->wait(kWarmUpRetry)) return kSaneCancelled;
        }
    }

    // Reads one page's frames into page. *code holds the driver code of a failure.
    PageEnd readPage(const std::shared_ptr<ScanJob>& job, const SaneApi& api,
                     const std::shared_ptr<ICScannerFunctionalUnit>& unit, SanePage* page, long* code) {
        FrameAssembler frames;
        std::vector<SANE_Byte> buffer(static_cast<std::size_t>(kReadChunk));
        bool anyData = false;
        int lastPercent = -1;
        std::uint64_t expected = 0;
        // To be called after every successful start, as the parameters are certain only then.
        // Takes in the frame's layout and renews the byte count on which the progress is based.
        auto begin = [&]() -> bool {
            SANE_Parameters p{};
            const SANE_Status status = api.getParameters(handle_, &p);
            if (status != SANE_STATUS_GOOD) {
                *code = saneDriverCode(status);
                return false;
            }
            if ((*code = frames.beginFrame(p)) != 0) return false;
            expected = frames.bytesExpected();
            if (expected == 0) {
                // Unknown length: estimated from the scan area.
                const double lines = unit->scanAreaInches().height * unit->resolution();
                // For example 11 inches at 300 dots per inch are 3300 lines; at 2550 bytes a line
                // that makes 8,415,000 bytes. Grey and RGB pages come in one frame, other formats
                // in three, one per colour, which gives 25,245,000 bytes. At least one line is
                // assumed.
                const double perFrame = double(p.bytes_per_line) * std::max(lines, 1.0);
                const int format = rawEnum(p.format);  // checked by beginFrame
                expected = static_cast<std::uint64_t>(perFrame *
                                                      (format == SANE_FRAME_GRAY || format == SANE_FRAME_RGB ? 1 : 3));
            }
            return true;
        };
        if (!begin()) return PageEnd::Failed;
        for (;;) {
            if (job->isCancelled()) return PageEnd::Cancelled;
            SANE_Int length = 0;
            const SANE_Status status = api.read(handle_, buffer.data(), kReadChunk, &length);
            if (status == SANE_STATUS_GOOD) {
                // Checked before the buffer is used: a negative length would turn into a huge size
                // when cast, and one above kReadChunk would read past the buffer.
                if (length < 0 || length > kReadChunk) {
                    *code = kSaneInvalid;
                    return PageEnd::Failed;
                }
                if ((*code = frames.feed(buffer.data(), std::size_t(length))) != 0) return PageEnd::Failed;
                // A good read may bring zero bytes. That is not data, so a following "no
                // documents" still counts as an empty feeder.
                anyData = anyData || length > 0;
                if (expected > 0) {
                    // 2,000,000 of 8,415,000 bytes give 23. The value stops at 99 because the
                    // expected size may be an estimate that the real page exceeds; 100 is posted
                    // once the page is complete. Repeated values are not posted, which spares the
                    // device thread a task for every chunk.
                    const int percent =
                        static_cast<int>(std::min<std::uint64_t>(99, frames.bytesRead() * 100 / expected));
                    if (percent != lastPercent) {
                        lastPercent = percent;
                        postProgress(unit, percent);
                    }
                }
                continue;
            }
            if (job->isCancelled()) return PageEnd::Cancelled;  // a cancelled read may end as EOF
            if (status == SANE_STATUS_EOF) {
                if ((*code = frames.endFrame()) != 0) return PageEnd::Failed;
                if (frames.complete()) break;
                // The next frame of a three-pass page.
                const long started = startPage(job, api);
                if (started == kSaneCancelled) return PageEnd::Cancelled;
                if ((*code = started) != 0) return PageEnd::Failed;
                if (!begin()) return PageEnd::Failed;
                continue;
            }
            if (status == SANE_STATUS_CANCELLED) return PageEnd::Cancelled;
            // After some data the same status means a page cut short, and it falls through to the
            // failure below.
            if (status == SANE_STATUS_NO_DOCS && !anyData) return PageEnd::NoDocuments;
            *code = saneDriverCode(status);
            return PageEnd::Failed;
        }
        *page = frames.takePage();
        postProgress(unit, 100);
        return PageEnd::Done;
    }

    fs::path nextPagePath(const fs::path& dir, const std::string& name, const std::string& ext, int page) {
        std::lock_guard<std::mutex> lock(m_);
        // With the name "Scan", page 1 becomes "Scan.tif" and page 2 "Scan 2.tif". If "Scan.tif"
        // is taken, page 1 becomes "Scan 2.tif" and page 2 then "Scan 3.tif". Names handed out in
        // this session stay taken even after their file has been moved away, so two pages do not
        // get the same path.
        for (int i = page;; ++i) {
            const std::string file = i == 1 ? fmt::format("{}.{}", name, ext) : fmt::format("{} {}.{}", name, i, ext);
            std::error_code ec;
            if (usedNames_.count(file) == 0 && !fs::exists(dir / file, ec)) {
                usedNames_.insert(file);
                return dir / file;
            }
        }
    }

    // SANE delivers raw lines: a page is written as they came, an uncompressed
    // TIFF with its resolution, whatever document type was asked, so that the
    // only lossy encode on the road is the output's own.
    Error writePage(const SanePage& page, double dpi, int pageNumber, fs::path* path) {
        *path = nextPagePath(downloadsDirectory(), documentName(), "tif", pageNumber);
        imaging::EncodeOptions options;
        options.format = imaging::Format::Tiff;
        options.tiffCompression = imaging::TiffCompression::None;
        options.width = page.width;
        options.height = page.height;
        options.input = page.channels == 3 ? imaging::kRgb24 : imaging::kGrey8;
        // Outside this range, which also shuts out a value that is not a number, the resolution is
        // left unset in the options.
        if (dpi >= 1 && dpi <= 65535) options.resolution = imaging::Resolution{true, dpi, dpi};
        imaging::Encoder encoder;
        // Any step that fails skips the rest, and the encoder's message then goes into the error
        // text.
        if (!encoder.Open(*path, options) || !encoder.WriteRows(page.pixels.data(), page.height) || !encoder.Finish()) {
            return driverError(kDriverIOFailure,
                               fmt::format("The scanned page could not be saved: {}", encoder.message()));
        }
        return {};
    }

    // Runs the whole scan on the worker, so looks, closes and other tasks queue behind it. It has
    // to reach its end whatever happened: the bookkeeping there frees the scanner for the next
    // scan and tells the stall timer that the worker is back.
    void runScan(const std::shared_ptr<ScanJob>& job) {
        auto core = core_.lock();
        if (!core) return;
        const SaneApi& api = *core->api;
        std::shared_ptr<ICScannerFunctionalUnit> unit;
        UnitSource source;
        {
            std::lock_guard<std::mutex> lock(m_);
            unit = selected_;
            for (const auto& u : units_) {
                if (unit && u.type == unit->type()) source = u;
            }
        }
        {
            std::lock_guard<std::mutex> lock(job->m);
            // From here on cancelJob can interrupt the device. Stored under the job's lock, since
            // the cancel comes from another thread.
            job->handle = handle_;
        }
        Error error;
        bool ioError = false;
        if (!unit || handle_ == nullptr || !hasOpenSession()) {
            error = driverError(kDriverNoSession);
        } else {
            postToDeviceThread([unit] {
                unit->setScanInProgress(true);
                unit->setScanProgressPercentDone(0);
            });
            error = scanPages(job, api, unit, source, &ioError);
            api.cancel(handle_);  // also after success: ends the batch
        }
        {
            std::lock_guard<std::mutex> lock(m_);
            // Released before complete posts the answer, so a delegate that asks for the next scan
            // from didCompleteScan is not refused as busy.
            if (job_ == job) job_.reset();
        }
        {
            std::lock_guard<std::mutex> lock(job->m);
            job->workerDone = true;
        }
        --core->scansRunning;
        // The worker is free again, so requests are taken once more even if the stall timer had
        // given it up.
        core->stuck = false;
        // A device that went away is removed before the scan completes.
        if (ioError) core->poll(false);
        complete(job, error);
    }

    Error scanPages(const std::shared_ptr<ScanJob>& job, const SaneApi& api,
                    const std::shared_ptr<ICScannerFunctionalUnit>& unit, const UnitSource& source, bool* ioError) {
        const bool feeder = unit->type() == FunctionalUnitType::DocumentFeeder;
        if (feeder) {
            // Duplex takes the unit's duplex source where there is one, else the plain source. The
            // on/off option is written for simplex too, so that a duplex setting from an earlier
            // scan does not carry over.
            const bool duplex = unit->duplexScanningEnabled();
            const std::string& wanted = duplex && !source.duplexSource.empty() ? source.duplexSource : source.source;
            if (!wanted.empty()) options_.setString(SANE_NAME_SCAN_SOURCE, wanted);
            if (duplexBoolean_) options_.setBoolean("duplex", duplex);
        }
        // Comes after the source, because choosing a source may change the device's other options.
        applyUnitSettings(options_, *unit);
        // Read back from the device, which may round what it was asked: when 200 is wanted and the
        // device sets 300, the file has to say 300. The unit's own value serves when neither
        // option gives a number.
        const double dpi = [&] {
            for (const char* name : {SANE_NAME_SCAN_RESOLUTION, SANE_NAME_SCAN_X_RESOLUTION}) {
                if (auto v = options_.number(name)) return *v;
            }
            return double(unit->resolution());
        }();

        int pages = 0;
        // One turn per page. The flatbed leaves after its first. A feeder with three sheets fails
        // to start a fourth page with pages = 3, which ends the batch without an error; an empty
        // feeder does so with pages = 0, and that is reported as kSaneNoDocuments.
        for (;;) {
            if (job->isCancelled()) return {};
            const long started = startPage(job, api);
            if (job->isCancelled()) return {};
            if (started == kSaneNoDocuments && feeder && pages > 0) return {};  // the batch is done
            if (started != 0) {
                *ioError = started == kSaneIOError;
                return saneCodeError(started);
            }
            SanePage page;
            long code = 0;
            const PageEnd end = readPage(job, api, unit, &page, &code);
            if (job->isCancelled()) return {};
            // Cancelled by the device itself (its own cancel button): no page,
            // and the scan ends cancelled, not as a success.
            if (end == PageEnd::Cancelled) return saneCodeError(kSaneCancelled);
            if (end == PageEnd::NoDocuments) {
                if (feeder && pages > 0) return {};
                return saneCodeError(kSaneNoDocuments);
            }
            if (end == PageEnd::Failed) {
                *ioError = code == kSaneIOError;
                return saneCodeError(code);
            }
            if (pages == 0 && unit->sourceTypeWanted()) {
                // The automatic source type, asked for by the scan: 6 for a
                // feeder page; on the flatbed 2 when the page is a photo by
                // the converter's test, else 1 (document).
                const int value = feeder ? 6 : isPhoto(page) ? 2 : 1;
                auto self = me();
                // Posted ahead of the page's own task, so the delegate knows the source type
                // before it gets the first file.
                postToDeviceThread([self, value] {
                    if (auto d = self->delegate())
                        d->didEncounterError(self, driverMessage(fmt::format("CCAP_SOURCE_TYPE,{}", value)));
                });
            }
            fs::path path;
            // A page that cannot be saved ends the scan with that error; pages before it have
            // already been posted.
            if (Error e = writePage(page, dpi, pages + 1, &path); e.isSet()) return e;
            ++pages;
            auto self = me();
            postToDeviceThread([self, job, path] {
                // A page finished after the cancel is not handed over.
                if (job->isCancelled()) {
                    std::error_code ec;
                    fs::remove(path, ec);
                    return;
                }
                if (auto d = self->delegate()) d->didScanToURL(self, path);
            });
            if (!feeder) return {};
        }
    }

    const std::string saneName_;
    std::weak_ptr<SaneCore> core_;

    mutable std::mutex m_;
    bool session_ = false;
    bool removed_ = false;
    std::vector<UnitSource> units_;
    std::shared_ptr<ICScannerFunctionalUnit> selected_;
    std::shared_ptr<ScanJob> job_;
    std::set<std::string> usedNames_;
    int closesPending_ = 0;  // close requests not yet answered

    // Worker only.
    SANE_Handle handle_ = nullptr;
    OptionSet options_;
    bool duplexBoolean_ = false;
};

// ---- SaneCore ------------------------------------------------------------------------------

bool SaneCore::ensureInit() {
    {
        std::lock_guard<std::mutex> lock(m);
        if (initialized) return true;
        if (initFailed) return false;
    }
    SANE_Int version = 0;
    const SANE_Status status = api->init(&version, declineAuthorization);
    std::lock_guard<std::mutex> lock(m);
    if (status != SANE_STATUS_GOOD) {
        initFailed = true;
        return false;
    }
    initialized = true;
    return true;
}

// The look is counted before it is posted, so that whenLocalLookDone waits for it from this moment
// on. poll takes the count down again when it has run, and a failed post does so here.
bool SaneCore::lookLocal() {
    std::weak_ptr<SaneCore> weak = weak_from_this();
    {
        std::lock_guard<std::mutex> lock(m);
        ++localLooks;
    }
    if (post([weak] {
            if (auto c = weak.lock()) c->poll(true);
        })) {
        return true;
    }
    std::lock_guard<std::mutex> lock(m);
    --localLooks;
    return false;
}

void SaneCore::lookWhole() {
    std::weak_ptr<SaneCore> weak = weak_from_this();
    {
        std::lock_guard<std::mutex> lock(m);
        if (wholeLook) return;
        // Set before the post, so any number of requests made while a whole look is queued or
        // running share that one.
        wholeLook = true;
    }
    if (post([weak] {
            if (auto c = weak.lock()) c->poll(false);
        })) {
        return;
    }
    std::lock_guard<std::mutex> lock(m);
    wholeLook = false;
}

void SaneCore::lookShared() {
    bool fresh;
    {
        std::lock_guard<std::mutex> lock(m);
        // A look still open counts as fresh, as its result is yet to come. lookedLocal is needed
        // because lastLocalLook has no meaning before the first look has ended. A fresh local look
        // does not hold back the whole one below.
        fresh = localLooks > 0 || (lookedLocal && dispatch::now() - lastLocalLook < kSharedLook);
    }
    if (!fresh) lookLocal();
    lookWhole();
}

// Asks SANE first, without the lock, as this can take seconds; then updates the list under the
// lock; then reports with the lock released. When SANE cannot be initialised the rest still runs
// with an empty result, so that those who wait for the look are answered.
void SaneCore::poll(bool localOnly) {
    std::vector<SaneDeviceEntry> entries;
    if (ensureInit()) {
        const SANE_Device** list = nullptr;
        if (api->getDevices(&list, localOnly ? SANE_TRUE : SANE_FALSE) == SANE_STATUS_GOOD && list != nullptr) {
            for (std::size_t i = 0; i < kMaxDevices && list[i] != nullptr; ++i) {
                SaneDeviceEntry e{bounded(list[i]->name), bounded(list[i]->vendor), bounded(list[i]->model),
                                  bounded(list[i]->type)};
                // Without a name a device can be neither opened nor matched with the list. Of
                // entries with the same name, the first is kept.
                if (e.name.empty()) continue;
                const bool seen = std::any_of(entries.begin(), entries.end(),
                                              [&](const SaneDeviceEntry& x) { return x.name == e.name; });
                if (!seen) entries.push_back(std::move(e));
            }
        }
    }
    std::vector<std::shared_ptr<SaneScanner>> gone, added;
    std::vector<std::shared_ptr<BackendSink>> to;
    std::vector<std::function<void(std::size_t)>> waiters;
    std::vector<std::function<void()>> looked;
    std::size_t count = 0;
    {
        std::lock_guard<std::mutex> lock(m);
        auto listed = [&](const std::string& name) {
            return std::any_of(entries.begin(), entries.end(),
                               [&](const SaneDeviceEntry& e) { return e.name == name; });
        };
        // A local look answers for the local devices only: those a local look
        // listed, and those whose names say so. A network device it does not
        // list stays until a whole look misses it.
        auto local = [&](const std::shared_ptr<SaneScanner>& d) {
            return localNames.count(d->saneName()) != 0 || d->transportType() != kTransportTypeTCPIP;
        };
        for (const auto& d : devices) {
            // Say a network scanner is missing from a local look: it stays, unless a local look
            // has listed it before. If a whole look misses it, it goes.
            if (!listed(d->saneName()) && (!localOnly || local(d))) gone.push_back(d);
        }
        for (const auto& d : gone) {
            devices.erase(std::find(devices.begin(), devices.end(), d));
            localNames.erase(d->saneName());
        }
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (localOnly) localNames.insert(entries[i].name);
            // A device already listed keeps its object, and with it an open session, its delegate
            // and its name.
            const bool known = std::any_of(devices.begin(), devices.end(),
                                           [&](const auto& d) { return d->saneName() == entries[i].name; });
            if (known) continue;
            // Names of the devices gone are free again: a scanner re-plugged
            // under a new SANE name keeps its name.
            std::vector<std::string> inUse;
            for (const auto& d : devices) inUse.push_back(d->name());
            auto device =
                std::make_shared<SaneScanner>(deviceInfoFor(entries[i], inUse), entries[i].name, weak_from_this());
            devices.push_back(device);
            added.push_back(device);
        }
        // Copied under the lock so that the sinks can be called after it is released.
        to = sinks;
        count = devices.size();
        if (!firstPollDone) {
            firstPollDone = true;
            // Fixed by whichever look ends first and not updated later: whenFirstPollDone reports
            // this number even if the list has changed since.
            firstPollCount = count;
            waiters.swap(firstPollWaiters);
        }
        if (localOnly) {
            // The timer's looks are not counted when they start, so the count may already be zero
            // here.
            if (localLooks > 0) --localLooks;
            lookedLocal = true;
            lastLocalLook = dispatch::now();
            if (localLooks == 0) looked.swap(localWaiters);
        } else {
            wholeLook = false;
        }
        // Judged after the list and both look states are up to date. A local look that finds
        // nothing leaves these waiters in place while a whole look is open.
        if (lookAnswered()) {
            looked.insert(looked.end(), std::make_move_iterator(lookWaiters.begin()),
                          std::make_move_iterator(lookWaiters.end()));
            lookWaiters.clear();
        }
    }
    // Scanners are marked before the sinks hear of the removal, so by then an open session has
    // ended. The lock is free from here on, since a sink that called back into the backend would
    // otherwise block on it.
    for (const auto& d : gone) d->markRemoved();
    for (const auto& s : to) {
        // The flag tells whether more of the same kind follow: three devices give true, true,
        // false.
        for (std::size_t i = 0; i < gone.size(); ++i) s->deviceRemoved(gone[i], i + 1 < gone.size());
        for (std::size_t i = 0; i < added.size(); ++i) s->deviceAdded(added[i], i + 1 < added.size());
    }
    // In this order on the device thread: the reports, then the first poll's
    // waiters, then those of the look.
    for (auto& w : waiters) {
        postToDeviceThread([w = std::move(w), count] { w(count); });
    }
    for (auto& w : looked) postToDeviceThread(std::move(w));
}

// Runs on the worker at shutdown, before sane_exit, after which the handles would no longer be
// valid.
void SaneCore::closeAll() {
    std::vector<std::shared_ptr<SaneScanner>> all;
    {
        std::lock_guard<std::mutex> lock(m);
        all = devices;
    }
    for (const auto& d : all) d->closeHandle();
}

// ---- SaneBackend ---------------------------------------------------------------------------

namespace {

void shutdownSharedAtExit();

std::shared_ptr<SaneCore> makeCore(std::shared_ptr<const SaneApi> api) {
    auto core = std::make_shared<SaneCore>();
    core->api = std::move(api);
    core->worker = new dispatch::RunLoopThread("sane");
    return core;
}

}  // namespace

SaneBackend::SaneBackend(std::shared_ptr<SaneCore> core) : core_(std::move(core)) {}

// Calling shutdown twice is harmless, so it does not matter whether the owner has done so before.
SaneBackend::~SaneBackend() { shutdown(); }

namespace {
std::mutex g_sharedMutex;
bool g_sharedMade = false;
std::shared_ptr<const SaneApi> g_sharedApi;  // set by useApiForShared
}  // namespace

// Has an effect just before the first call of shared(), which picks its API once. False means that
// the choice is already made.
bool SaneBackend::useApiForShared(std::shared_ptr<const SaneApi> api) {
    std::lock_guard<std::mutex> lock(g_sharedMutex);
    if (g_sharedMade) return false;
    g_sharedApi = std::move(api);
    return true;
}

std::shared_ptr<SaneBackend> SaneBackend::shared() {
    // Held through a pointer that is not deleted, so that no static destructor can take the
    // backend away while other code still uses it at exit. The handler registered here shuts it
    // down instead.
    static auto* backend = [] {
        std::shared_ptr<const SaneApi> api;
        {
            std::lock_guard<std::mutex> lock(g_sharedMutex);
            g_sharedMade = true;
            api = g_sharedApi ? g_sharedApi : libsaneApi();
        }
        auto* b = new std::shared_ptr<SaneBackend>(new SaneBackend(makeCore(std::move(api))));
        std::atexit(shutdownSharedAtExit);
        return b;
    }();
    return *backend;
}

// Each call makes a backend with its own core and worker thread, apart from the shared one.
std::shared_ptr<SaneBackend> SaneBackend::create(std::shared_ptr<const SaneApi> api) {
    return std::shared_ptr<SaneBackend>(new SaneBackend(makeCore(std::move(api))));
}

namespace {
void shutdownSharedAtExit() { SaneBackend::shared()->shutdown(); }
}  // namespace

void SaneBackend::startBrowsing(const std::shared_ptr<BackendSink>& sink) {
    std::vector<std::shared_ptr<SaneScanner>> present;
    bool first;
    {
        std::lock_guard<std::mutex> lock(core_->m);
        if (core_->shutDown) return;
        first = core_->sinks.empty();
        // The sink is added and the list copied under one lock, so a device is either in the copy
        // and reported here, or added by a later poll that already knows the sink.
        core_->sinks.push_back(sink);
        present = core_->devices;
    }
    for (std::size_t i = 0; i < present.size(); ++i) sink->deviceAdded(present[i], i + 1 < present.size());
    // The local devices at once; the network backends' whole list after them,
    // shared with every sink and refresh that comes while it is asked.
    core_->lookShared();
    std::weak_ptr<SaneCore> weak = core_;
    if (first) {
        // Just the first sink starts the timer, and the looks it repeats are local ones. A scan
        // that is merely queued holds them back too, as scansRunning counts from the request on.
        auto timer = dispatch::every(kPollInterval, core_->worker->loop(), [weak] {
            auto c = weak.lock();
            if (c && c->browsing() && c->scansRunning == 0) c->poll(true);
        });
        std::lock_guard<std::mutex> lock(core_->m);
        core_->pollTimer.cancel();
        core_->pollTimer = timer;
    }
}

void SaneBackend::stopBrowsing(const std::shared_ptr<BackendSink>& sink) {
    std::lock_guard<std::mutex> lock(core_->m);
    core_->sinks.erase(std::remove(core_->sinks.begin(), core_->sinks.end(), sink), core_->sinks.end());
    // The looks stop with the last sink, but the devices found stay listed and are reported at
    // once to the next sink.
    if (core_->sinks.empty()) core_->pollTimer.cancel();
}

void SaneBackend::refresh() { core_->lookShared(); }

// The test and the storing share the lock under which poll collects its waiters, so an answer
// cannot slip in between. The function is posted in either case, not called from here, so it may
// use the backend freely.
void SaneBackend::whenLookDone(std::function<void()> fn) {
    {
        std::lock_guard<std::mutex> lock(core_->m);
        if (!core_->lookAnswered() && !core_->shutDown) {
            core_->lookWaiters.push_back(std::move(fn));
            return;
        }
    }
    // Answered already (or the backend has ended and looks no more).
    postToDeviceThread(std::move(fn));
}

void SaneBackend::whenLocalLookDone(std::function<void()> fn) {
    {
        std::lock_guard<std::mutex> lock(core_->m);
        if (core_->localLooks > 0 && !core_->shutDown) {
            core_->localWaiters.push_back(std::move(fn));
            return;
        }
    }
    postToDeviceThread(std::move(fn));
}

void SaneBackend::whenFirstPollDone(std::function<void(std::size_t)> fn) {
    std::size_t count = 0;
    {
        std::lock_guard<std::mutex> lock(core_->m);
        if (!core_->firstPollDone) {
            core_->firstPollWaiters.push_back(std::move(fn));
            return;
        }
        count = core_->firstPollCount;
    }
    postToDeviceThread([fn = std::move(fn), count] { fn(count); });
}

// Replaces what was stored for the name. openOnWorker reads the presets, so a session already open
// is not affected.
void SaneBackend::setPresets(const std::string& saneName, OptionPresets presets) {
    std::lock_guard<std::mutex> lock(core_->m);
    core_->presets[saneName] = std::move(presets);
}

std::vector<std::shared_ptr<ICScannerDevice>> SaneBackend::devices() const {
    std::lock_guard<std::mutex> lock(core_->m);
    return {core_->devices.begin(), core_->devices.end()};
}

bool SaneBackend::stuck() const { return core_->stuck; }

// Gives the function its turn between the worker's other tasks. It receives null when SANE could
// not be initialised and must check for that. False means that the backend has ended and the
// function will not run.
bool SaneBackend::runOnWorker(std::function<void(const SaneApi* api)> fn) {
    std::weak_ptr<SaneCore> weak = core_;
    return core_->post([weak, fn = std::move(fn)] {
        auto core = weak.lock();
        if (!core) return;
        {
            std::lock_guard<std::mutex> lock(core->m);
            core->taskRunning = true;
        }
        fn(core->ensureInit() ? core->api.get() : nullptr);
        std::lock_guard<std::mutex> lock(core->m);
        core->taskRunning = false;
        ++core->tasksEnded;
        core->stuck = false;  // the worker is back
    });
}

// Meant to follow the cancel of a runOnWorker task. It notes the count of ended tasks and compares
// it after the grace time: if it was 4 and still is, with a task running, the same task is blocked
// and the core becomes stuck. At 5 that task has ended, and the one running now is another.
void SaneBackend::watchCancelledTask() {
    std::uint64_t ended;
    {
        std::lock_guard<std::mutex> lock(core_->m);
        if (!core_->taskRunning) return;
        ended = core_->tasksEnded;
    }
    std::weak_ptr<SaneCore> weak = core_;
    dispatch::after(kStallGrace, deviceLoop(), [weak, ended] {
        auto core = weak.lock();
        if (!core) return;
        std::lock_guard<std::mutex> lock(core->m);
        // The same task still runs: its cancelled call did not come back.
        if (core->taskRunning && core->tasksEnded == ended) core->stuck = true;
    });
}

void SaneBackend::shutdown() {
    dispatch::RunLoopThread* worker;
    std::vector<std::function<void()>> looked;
    {
        std::lock_guard<std::mutex> lock(core_->m);
        if (core_->shutDown) return;
        // Set first under the lock: from here on post refuses every task and a second shutdown
        // returns at once.
        core_->shutDown = true;
        core_->pollTimer.cancel();
        core_->sinks.clear();
        worker = core_->worker;
        core_->worker = nullptr;
        // Looks that will not run end their waits.
        looked.swap(core_->localWaiters);
        looked.insert(looked.end(), std::make_move_iterator(core_->lookWaiters.begin()),
                      std::make_move_iterator(core_->lookWaiters.end()));
        core_->lookWaiters.clear();
    }
    for (auto& w : looked) postToDeviceThread(std::move(w));
    if (worker == nullptr) return;
    if (core_->stuck) return;  // the worker may never come back; it is left behind
    std::shared_ptr<SaneCore> core = core_;
    try {
        // Done on the worker, behind the tasks already queued there. Handles are closed before
        // SANE itself, and exit is called just when init has succeeded.
        worker->sync([core] {
            core->closeAll();
            bool initialized;
            {
                std::lock_guard<std::mutex> lock(core->m);
                initialized = core->initialized;
                core->initialized = false;
            }
            if (initialized) core->api->exit();
        });
    } catch (const dispatch::StoppedError&) {
    }
    delete worker;
}

// ---- choice of backends --------------------------------------------------------------------

namespace {

// The SANE devices; the simulated set joins, for the rest of the session,
// when SANE's first look (a local one) finds none. Network scanners of the
// whole look join the list beside it when that look ends.
class AutoBackend final : public Backend, public std::enable_shared_from_this<AutoBackend> {
  public:
    AutoBackend(std::shared_ptr<SaneBackend> sane, std::shared_ptr<Backend> sim)
        : sane_(std::move(sane)), sim_(std::move(sim)) {}
    std::string name() const override { return "auto"; }

    void startBrowsing(const std::shared_ptr<BackendSink>& sink) override {
        bool joined;
        {
            std::lock_guard<std::mutex> lock(m_);
            // The sink is stored and simJoined_ read under one lock. Either the simulated set has
            // joined and is started for this sink below, or joinSimulated will find the sink in
            // the list. So each sink is started on it once.
            sinks_.push_back(sink);
            joined = simJoined_;
        }
        sane_->startBrowsing(sink);
        if (joined) return sim_->startBrowsing(sink);
        std::weak_ptr<AutoBackend> weak = weak_from_this();
        sane_->whenFirstPollDone([weak](std::size_t found) {
            if (auto self = weak.lock(); self && found == 0) self->joinSimulated();
        });
    }

    void stopBrowsing(const std::shared_ptr<BackendSink>& sink) override {
        bool joined;
        {
            std::lock_guard<std::mutex> lock(m_);
            sinks_.erase(std::remove(sinks_.begin(), sinks_.end(), sink), sinks_.end());
            joined = simJoined_;
        }
        sane_->stopBrowsing(sink);
        if (joined) sim_->stopBrowsing(sink);
    }

    void whenLookDone(std::function<void()> fn) override {
        std::weak_ptr<AutoBackend> weak = weak_from_this();
        // The simulated set joins (on the device thread) before SANE's look is
        // reported done; its own look follows.
        // When the local look found none, the simulated set stands in at once:
        // the network backends' whole look is not waited for.
        sane_->whenLocalLookDone([weak, fn = std::move(fn)]() mutable {
            auto self = weak.lock();
            bool joined = false;
            if (self) {
                std::lock_guard<std::mutex> lock(self->m_);
                joined = self->simJoined_;
            }
            if (joined) {
                self->sim_->whenLookDone(std::move(fn));
            } else if (self) {
                self->sane_->whenLookDone(std::move(fn));
            } else {
                fn();
            }
        });
    }

    void refresh() override {
        sane_->refresh();
        bool joined;
        {
            std::lock_guard<std::mutex> lock(m_);
            joined = simJoined_;
        }
        if (joined) sim_->refresh();
    }

  private:
    // May be called once per sink, as every startBrowsing before the join leaves a waiter; the
    // flag lets the first call through. It is not reset, so the simulated set stays. The sinks are
    // copied so that they are started without the lock.
    void joinSimulated() {
        std::vector<std::shared_ptr<BackendSink>> sinks;
        {
            std::lock_guard<std::mutex> lock(m_);
            if (simJoined_) return;
            simJoined_ = true;
            sinks = sinks_;
        }
        for (const auto& s : sinks) sim_->startBrowsing(s);
    }

    std::shared_ptr<SaneBackend> sane_;
    std::shared_ptr<Backend> sim_;
    std::mutex m_;
    bool simJoined_ = false;
    std::vector<std::shared_ptr<BackendSink>> sinks_;
};

}  // namespace

std::vector<std::shared_ptr<Backend>> backendsForChoice(BackendChoice choice, std::shared_ptr<SaneBackend> sane,
                                                        std::shared_ptr<Backend> sim) {
    switch (choice) {
        case BackendChoice::Sim:
            return {sim};
        case BackendChoice::Sane:
            return {sane};
        case BackendChoice::All:
            return {sane, sim};
        case BackendChoice::Auto:
        // A value outside the enumeration is treated as Auto.
        default:
            return {std::make_shared<AutoBackend>(std::move(sane), std::move(sim))};
    }
}

}  // namespace imagecapture::sane
