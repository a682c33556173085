/*
 * Simulates a scanner that answers requests the way a driver does, later and through its delegate.
 * A request is logged, waits for its configured delay on the device loop, checks the device state
 * under the mutex and then calls the delegate with the mutex released. A scan is accepted on the
 * device thread but runs on a worker queue, which sleeps through the page times and posts
 * progress, pages and messages back. A ScanJob links the two sides: it carries cancel, removal,
 * pause and completion, and lets one completion through. The script decides where errors, hangs
 * and damaged pages appear.
 */
#include "sim/sim_scanner.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <optional>
#include <system_error>

#include "dispatch/clock.h"
#include "dispatch/queue.h"
#include "imagecapture/device_thread.h"
#include "imagecapture/driver_codes.h"
#include "imagecapture/sim/page.h"
#include "imagecapture/sim/simulator.h"

namespace imagecapture::sim {

namespace fs = std::filesystem;

// ---- ScanJob ------------------------------------------------------------------------

bool ScanJob::cancel() {
    // Returns true only for the call that takes effect. A repeated cancel, one after completion or
    // removal, and one sent while the job is deaf all return false and change nothing.
    std::lock_guard<std::mutex> lock(m_);
    if (cancelled_ || aborted_ || completed_ || deaf_) return false;
    cancelled_ = true;
    cv_.notify_all();
    return true;
}

// Unlike cancel, this ignores the deaf flag, so it also ends a hang that refuses to be cancelled.
// It also blocks takeCompletion, so an aborted job reports no end unless its completion was
// already taken.
void ScanJob::abort() {
    std::lock_guard<std::mutex> lock(m_);
    aborted_ = true;
    cv_.notify_all();
}

bool ScanJob::cancelled() const {
    std::lock_guard<std::mutex> lock(m_);
    return cancelled_;
}

bool ScanJob::running() const {
    std::lock_guard<std::mutex> lock(m_);
    return !cancelled_ && !aborted_ && !completed_;
}

// Only cancel reads this flag. A cancel accepted earlier therefore still counts, and removal of
// the device is not affected.
void ScanJob::setDeaf(bool deaf) {
    std::lock_guard<std::mutex> lock(m_);
    deaf_ = deaf;
}

// Sleeps until the deadline unless a cancel or abort wakes it. True means the time passed and the
// scan may go on; false means the caller must stop and leave the reason to complete.
bool ScanJob::waitUntil(dispatch::SteadyTime deadline) {
    std::unique_lock<std::mutex> lock(m_);
    dispatch::waitUntil(cv_, lock, deadline, [&] { return cancelled_ || aborted_; });
    return !cancelled_ && !aborted_;
}

bool ScanJob::wait(double seconds) {
    return waitUntil(dispatch::now() +
                     std::chrono::duration_cast<dispatch::Duration>(std::chrono::duration<double>(seconds)));
}

void ScanJob::waitForStop() {
    std::unique_lock<std::mutex> lock(m_);
    // A hang: ends only by cancel (when not deaf) or by the device going away.
    while (!cancelled_ && !aborted_) {
        // The hour is only a slice: when it runs out, the loop tests the flags and waits again.
        dispatch::waitUntil(cv_, lock, dispatch::now() + std::chrono::hours(1));
    }
}

bool ScanJob::pause(int page) {
    std::unique_lock<std::mutex> lock(m_);
    // Set before the wait, so another thread that polls pausedAt can see the stop and then call
    // release.
    pausedAt_ = page;
    cv_.notify_all();
    // Ends by release, cancel or the device going away: nothing else.
    while (!released_ && !cancelled_ && !aborted_) {
        dispatch::waitUntil(cv_, lock, dispatch::now() + std::chrono::hours(1));
    }
    pausedAt_ = 0;
    // Uses up the release, so the next pause needs one of its own. A release that arrives before
    // the pause stays set and lets that pause through without waiting.
    released_ = false;
    return !cancelled_ && !aborted_;
}

void ScanJob::release() {
    std::lock_guard<std::mutex> lock(m_);
    released_ = true;
    cv_.notify_all();
}

int ScanJob::pausedAt() const {
    std::lock_guard<std::mutex> lock(m_);
    return pausedAt_;
}

// Decides who reports the end of a job: the first caller gets true, later ones false, and an
// aborted job gives false. The cancel flag is read under the same lock, so a cancel either counts
// in this completion or comes too late and is refused by cancel.
bool ScanJob::takeCompletion(bool* cancelled) {
    std::lock_guard<std::mutex> lock(m_);
    if (completed_ || aborted_) return false;
    completed_ = true;
    *cancelled = cancelled_;
    return true;
}

// ---- SimScanner -------------------------------------------------------------------

namespace {

// Holds a device's delegate slot for a foreign client (a probe, another program).
struct ForeignDelegate final : ICDeviceDelegate {};

// Takes the bytes from the highest down, so 0x6D676564 becomes "mged".
std::string fourCCText(std::uint32_t code) {
    std::string s;
    for (int shift = 24; shift >= 0; shift -= 8) s.push_back(static_cast<char>((code >> shift) & 0xFF));
    return s;
}

// Gives local time as 14 digits, year first, so 5 March 2024 at 09:07:02 becomes "20240305090702".
// The argument moves the time into the past.
std::string eventTime(int secondsBack) {
    const auto wall = dispatch::wallNow() - std::chrono::seconds(secondsBack);
    const std::time_t t = std::chrono::system_clock::to_time_t(wall);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &tm);
    return buf;
}

}  // namespace

// The base class reads config.info before the member takes the rest by move, because bases are
// initialised first.
SimScanner::SimScanner(SimDeviceConfig config) : ICScannerDevice(config.info), config_(std::move(config)) {
    script_ = config_.script;
    timing_ = config_.timing;
    // A working copy that opens use up from the front, while the script keeps its full list.
    openErrors_.assign(script_.openErrors.begin(), script_.openErrors.end());
    for (const auto& u : config_.units) {
        // Works on a copy, so the configured features are added to every unit without changing the
        // stored configuration.
        FunctionalUnitSpec spec = u.spec;
        for (const auto& f : config_.features) {
            spec.features.push_back(f.boolean
                                        ? ICScannerFeature::boolean(f.name, f.value)
                                        : ICScannerFeature::enumeration(f.name, f.values, f.current, f.defaultValue));
        }
        auto unit = std::make_shared<ICScannerFunctionalUnit>(std::move(spec));
        if (u.spec.type == FunctionalUnitType::DocumentFeeder) {
            // Two counts are kept: feederLoad_ goes down as sheets are scanned, and feederSheets_
            // remembers how many to load again.
            feederLoad_ = feederSheets_ = u.sheets;
            feederRunEmpty_ = u.runEmpty;
            unit->setDocumentLoaded(u.sheets > 0);
        }
        units_[u.spec.type] = unit;
    }
}

// Puts a page drawn earlier at a new path, by hard link where possible and by copying the bytes
// when asked to or when the link fails. On failure it removes the temporary file and fills the
// error if one is wanted.
bool SimScanner::deliverKeptPage(const fs::path& kept, const fs::path& path, bool copy, foundation::Error* error) {
    // Under a temporary name, then renamed into place: a page file that exists
    // is complete.
    const fs::path temp = path.parent_path() / ("." + path.filename().string() + ".kept");
    std::error_code ec;
    // Clears a leftover of the same name, since a hard link cannot be made over an existing file.
    fs::remove(temp, ec);
    if (!copy) fs::create_hard_link(kept, temp, ec);
    if (copy || ec) {
        ec.clear();
        fs::copy_file(kept, temp, ec);
    }
    if (!ec) fs::rename(temp, path, ec);
    if (!ec) return true;
    fs::remove(temp, ec);
    if (error != nullptr) *error = foundation::Error{"NSPOSIXErrorDomain", EIO, "the kept page could not be written"};
    return false;
}

// Stores a finished page for later scans under a key that describes its content. Failure is not
// reported: without an entry, the next scan draws the page again. It takes the mutex itself, so
// the caller must not hold it.
void SimScanner::keepPage(const std::string& key, const fs::path& path, bool copy) {
    std::lock_guard<std::mutex> lock(m_);
    std::error_code ec;
    if (keptFolder_.empty()) {
        // The process id and the object's address keep the folders of several scanners apart. The
        // folder is made for the first page that is kept.
        const fs::path folder = fs::temp_directory_path(ec) /
                                fmt::format("orbellina-sim-kept-{}-{}", ::getpid(), static_cast<const void*>(this));
        if (ec || !fs::create_directories(folder, ec) || ec) return;
        keptFolder_ = folder;
    }
    const fs::path kept = keptFolder_ / fmt::format("page{}", rendered_.size());
    if (!copy) fs::create_hard_link(path, kept, ec);
    // A page about to be damaged, or another file system: the bytes are copied once.
    if (copy || ec) {
        ec.clear();
        fs::copy_file(path, kept, fs::copy_options::overwrite_existing, ec);
    }
    if (!ec) rendered_[key] = kept;
}

SimScanner::~SimScanner() {
    // Timers go first, then the kept pages. Pages delivered as hard links survive this, because
    // only the other link to their data is removed.
    for (auto& t : timers_) t.cancel();
    std::error_code ec;
    if (!keptFolder_.empty()) fs::remove_all(keptFolder_, ec);
}

bool SimScanner::present() const {
    std::lock_guard<std::mutex> lock(m_);
    return present_;
}

bool SimScanner::hasOpenSession() const {
    std::lock_guard<std::mutex> lock(m_);
    // Another program's session needs no timer to end: it is a deadline that simply passes.
    return session_ || dispatch::now() < foreignSessionUntil_;
}

// Records the request with the unit's settings as they are when it is made, before any delay. It
// reads the selected unit through a method that locks the mutex, so callers must log before they
// lock.
void SimScanner::logRequest(const std::string& request, const std::string& detail) {
    CallLogEntry e;
    e.device = name();
    e.request = request;
    e.detail = detail;
    auto unit = selectedFunctionalUnit();
    if (unit) {
        e.unit = unit->type();
        e.pixelDataType = unit->pixelDataType();
        e.bitDepth = unit->bitDepth();
        e.resolution = unit->resolution();
        e.measurementUnit = unit->measurementUnit();
        e.scanAreaInches = unit->scanAreaInches();
        e.documentType = unit->documentType();
        e.duplex = unit->duplexScanningEnabled();
        e.sourceTypeWanted = unit->sourceTypeWanted();
    }
    e.documentUTI = documentUTI();
    e.documentName = documentName();
    e.downloadsDirectory = downloadsDirectory();
    Simulator::shared().log(std::move(e));
}

// Runs a function on the device loop after a delay. The timer holds only a weak pointer, so it
// neither keeps the device alive nor runs after its end. The timer is stored so that removal can
// cancel it, and finished ones are dropped on each call. It locks the mutex, so do not call it
// with the lock held.
void SimScanner::after(double seconds, std::function<void(SimScanner&)> fn) {
    std::weak_ptr<SimScanner> weak = self();
    auto delay = std::chrono::duration_cast<dispatch::Duration>(std::chrono::duration<double>(seconds));
    auto timer = dispatch::after(delay, deviceLoop(), [weak, fn = std::move(fn)] {
        if (auto s = weak.lock()) fn(*s);
    });
    std::lock_guard<std::mutex> lock(m_);
    timers_.erase(
        std::remove_if(timers_.begin(), timers_.end(), [](const dispatch::Timer& t) { return !t.isActive(); }),
        timers_.end());
    timers_.push_back(timer);
}

// Like after, but without delay and without a stored timer, so removal does not cancel what was
// posted. A posted function must cope with a device that has been removed meanwhile.
void SimScanner::post(std::function<void(SimScanner&)> fn) {
    std::weak_ptr<SimScanner> weak = self();
    postToDeviceThread([weak, fn = std::move(fn)] {
        if (auto s = weak.lock()) fn(*s);
    });
}

void SimScanner::applyHolds() {
    double delegateFor = 0;
    {
        std::lock_guard<std::mutex> lock(m_);
        if (script_.sessionHeldFor > 0) {
            // Written only for a positive time, so a new script without this hold leaves a running
            // one to expire by itself.
            foreignSessionUntil_ = dispatch::now() + std::chrono::duration_cast<dispatch::Duration>(
                                                         std::chrono::duration<double>(script_.sessionHeldFor));
        }
        delegateFor = script_.delegateHeldFor;
        if (delegateFor > 0 && !holder_) holder_ = std::make_shared<ForeignDelegate>();
    }
    if (delegateFor <= 0) return;
    std::shared_ptr<ICDeviceDelegate> holder;
    {
        std::lock_guard<std::mutex> lock(m_);
        holder = holder_;
    }
    // Takes the slot only if it is empty, so a delegate already set stays. The mutex is released
    // before the call.
    compareAndSetDelegate(nullptr, holder);
    after(delegateFor, [holder](SimScanner& s) {
        // Names the holder as the expected value, so a delegate set in the meantime is not
        // cleared.
        s.compareAndSetDelegate(holder.get(), {});
        std::lock_guard<std::mutex> lock(s.m_);
        if (s.holder_ == holder) s.holder_.reset();
    });
}

// Replaces the script and refills the queue of open errors, dropping codes not yet used. A scan
// already under way works from its own copy, so the change reaches the next one.
void SimScanner::setScript(SimScript script) {
    {
        std::lock_guard<std::mutex> lock(m_);
        script_ = std::move(script);
        openErrors_.assign(script_.openErrors.begin(), script_.openErrors.end());
    }
    applyHolds();
}

SimScript SimScanner::script() const {
    std::lock_guard<std::mutex> lock(m_);
    return script_;
}

void SimScanner::setTiming(SimTiming timing) {
    std::lock_guard<std::mutex> lock(m_);
    timing_ = timing;
}

// Sets both the present load and the amount loaded again later, with negative counts taken as 0. A
// running scan has already fixed its number of pages and is not lengthened.
void SimScanner::setFeederLoad(int sheets, bool runEmpty) {
    std::shared_ptr<ICScannerFunctionalUnit> feeder;
    {
        std::lock_guard<std::mutex> lock(m_);
        feederSheets_ = feederLoad_ = std::max(sheets, 0);
        feederRunEmpty_ = runEmpty;
        auto it = units_.find(FunctionalUnitType::DocumentFeeder);
        if (it != units_.end()) feeder = it->second;
    }
    if (feeder) feeder->setDocumentLoaded(sheets > 0);
}

void SimScanner::markRemoved() {
    std::shared_ptr<ScanJob> job;
    {
        std::lock_guard<std::mutex> lock(m_);
        present_ = false;
        session_ = false;
        // Moving the job out clears the slot and leaves this call holding it. The abort then
        // happens outside the lock and wakes a scan that is waiting, paused or hung.
        job = std::move(job_);
        for (auto& t : timers_) t.cancel();
        timers_.clear();
    }
    if (job) job->abort();
}

int SimScanner::pausedAt() const {
    std::shared_ptr<ScanJob> job;
    {
        std::lock_guard<std::mutex> lock(m_);
        job = job_;
    }
    // 0 means no scan is paused, which is unambiguous because pages count from 1.
    return job ? job->pausedAt() : 0;
}

bool SimScanner::releasePause() {
    std::shared_ptr<ScanJob> job;
    {
        std::lock_guard<std::mutex> lock(m_);
        job = job_;
    }
    if (job) job->release();
    // True says that a scan was there to receive the release, not that it was paused at that
    // moment.
    return job != nullptr;
}

// Opening gives two rounds of answers: first didOpenSession, then, after the ready time, the ready
// notice and the selected unit. The scripted late answer turns this order round.
void SimScanner::requestOpenSession() {
    logRequest("open", "");
    double delay;
    {
        std::lock_guard<std::mutex> lock(m_);
        delay = timing_.open;
    }
    after(delay, [](SimScanner& s) {
        auto me = s.self();
        Error error;
        double ready = 0;
        bool lateAnswer = false;
        std::shared_ptr<ICScannerFunctionalUnit> lateUnit;
        {
            std::lock_guard<std::mutex> lock(s.m_);
            ready = s.timing_.ready;
            // Shared by the normal open and the late failed answer, so both leave the same state:
            // cold lamp, no used page names and the configured unit selected. The unit must exist,
            // because at throws for an unknown one. The caller holds the mutex.
            auto openSession = [&s] {
                s.session_ = true;
                s.warmedUp_ = false;
                s.usedNames_.clear();
                s.selected_ = s.units_.at(s.config_.openUnit);
            };
            if (!s.present_) {
                error = driverError(kDriverUnavailable);
            } else if (s.session_ || dispatch::now() < s.foreignSessionUntil_) {
                error = driverError(kDriverSessionBusy);
            } else if (!s.openErrors_.empty() && s.openErrors_.front() != 0) {
                // Each attempt that gets this far uses one entry. With the list {code, 0, code},
                // the first open fails, the second succeeds, the third fails and later ones
                // succeed. Attempts refused as removed or busy use none.
                error = driverError(s.openErrors_.front());
                s.openErrors_.pop_front();
                lateAnswer = s.script_.openAnsweredAfterReady;
                if (lateAnswer) {
                    openSession();
                    lateUnit = s.selected_;
                }
            } else {
                if (!s.openErrors_.empty()) s.openErrors_.pop_front();
                openSession();
            }
        }
        if (lateAnswer) {
            // Ready and the unit first, then the failed answer.
            if (auto d = s.delegate()) d->deviceDidBecomeReady(me);
            // The delegate is fetched again for every call, because the callback before may have
            // replaced or cleared it.
            if (auto d = s.delegate()) d->didSelectFunctionalUnit(s.sharedScanner(), lateUnit, {});
            if (auto d = s.delegate()) d->didOpenSession(me, error);
            return;
        }
        if (auto d = s.delegate()) d->didOpenSession(me, error);
        if (error.isSet()) return;
        s.after(ready, [](SimScanner& s2) {
            auto me2 = s2.self();
            std::shared_ptr<ICScannerFunctionalUnit> unit;
            {
                std::lock_guard<std::mutex> lock(s2.m_);
                // The session may have been closed during the ready time; then neither notice is
                // sent.
                if (!s2.session_) return;
                unit = s2.selected_;
            }
            if (auto d = s2.delegate()) d->deviceDidBecomeReady(me2);
            if (auto d = s2.delegate()) d->didSelectFunctionalUnit(s2.sharedScanner(), unit, {});
        });
    });
}

void SimScanner::requestCloseSession() {
    logRequest("close", "");
    std::shared_ptr<ScanJob> job;
    double delay;
    {
        std::lock_guard<std::mutex> lock(m_);
        job = job_;
        delay = timing_.close;
    }
    // Closing during a scan cancels it first; its completion comes before the close.
    if (job) job->cancel();
    after(delay, [](SimScanner& s) {
        Error error;
        {
            std::lock_guard<std::mutex> lock(s.m_);
            if (!s.present_) {
                error = driverError(kDriverUnavailable);
            } else if (!s.session_) {
                error = driverError(kDriverNoSession);
            } else {
                s.session_ = false;
                // The session is already closed at this point, so a scripted error changes only
                // the answer and not the state.
                if (s.script_.closeError != 0) error = driverError(s.script_.closeError);
            }
        }
        if (auto d = s.delegate()) d->didCloseSession(s.self(), error);
    });
}

// Only answers the request: the device stays present and an open session stays open.
void SimScanner::requestEjectOrDisconnect() {
    logRequest("eject", "");
    double delay;
    {
        std::lock_guard<std::mutex> lock(m_);
        delay = timing_.close;
    }
    after(delay, [](SimScanner& s) {
        Error error;
        {
            std::lock_guard<std::mutex> lock(s.m_);
            if (!s.present_) error = driverError(kDriverUnavailable);
        }
        if (auto d = s.delegate()) d->didEjectOrDisconnect(s.self(), error);
    });
}

void SimScanner::requestSendMessage(std::uint32_t code, std::vector<std::uint8_t> /*data*/,
                                    std::size_t maxReturnedDataSize, MessageCompletion completion) {
    logRequest("message", fourCCText(code));
    double delay;
    {
        std::lock_guard<std::mutex> lock(m_);
        delay = timing_.message;
    }
    after(delay, [code, maxReturnedDataSize, completion = std::move(completion)](SimScanner& s) {
        // The script is copied so that the reply is built, and the completion called, without the
        // mutex.
        SimScript script;
        bool present;
        {
            std::lock_guard<std::mutex> lock(s.m_);
            script = s.script_;
            present = s.present_;
        }
        if (!present) return completion(driverError(kDriverUnavailable), {});
        if (code != fourCC("mged")) return completion(driverError(kDriverNotSupported), {});
        std::vector<std::uint8_t> reply;
        switch (script.mged) {
            case MgedReply::NoAnswer:
                // The completion is dropped without being called, so the caller gets no answer at
                // all.
                return;
            case MgedReply::Empty:
                break;
            case MgedReply::Garbage: {
                const char junk[] = "bplist00 not really \xff\xfe\x01";
                // The size less one leaves out the string's closing zero byte.
                reply.assign(junk, junk + sizeof junk - 1);
                break;
            }
            case MgedReply::Oversize:
                // One byte more than the caller allows, so the limit check below turns it into an
                // I/O error: a limit of 1000 gives 1001 bytes.
                reply.assign(maxReturnedDataSize + 1, 0x41);
                break;
            case MgedReply::Dictionary:
            case MgedReply::OldEvent: {
                foundation::Value dict = script.mgedDictionary;
                // A scripted dictionary is used only for the plain reply. The old event always
                // gets the built one, because its time has to lie 120 seconds back.
                if (dict.isNull() || script.mged == MgedReply::OldEvent) {
                    dict = foundation::Value();
                    dict.set("AppName", "Vessa Orbelle");
                    dict.set("Connection", s.transportType() == kTransportTypeTCPIP ? "LAN" : "USB");
                    dict.set("DeviceName", s.name());
                    foundation::Value::Data event(32, 0);
                    event[0] = 1;
                    dict.set("EventData", event);
                    dict.set("FileID", "");
                    dict.set("PortName", std::to_string(s.usbLocationID()));
                    dict.set("Version", "1");
                    dict.set("EventTime", eventTime(script.mged == MgedReply::OldEvent ? 120 : 0));
                }
                auto bytes = foundation::plist::serialize(dict, foundation::plist::Format::Binary);
                if (bytes) reply.assign(bytes->begin(), bytes->end());
                break;
            }
        }
        // Replies are bounded by the caller's limit.
        if (reply.size() > maxReturnedDataSize) {
            return completion(driverError(kDriverIOFailure, "the reply is larger than the limit"), {});
        }
        completion({}, reply);
    });
}

std::vector<FunctionalUnitType> SimScanner::availableFunctionalUnitTypes() const {
    std::vector<FunctionalUnitType> out;
    for (const auto& u : config_.units) out.push_back(u.spec.type);
    return out;
}

std::shared_ptr<ICScannerFunctionalUnit> SimScanner::selectedFunctionalUnit() const {
    std::lock_guard<std::mutex> lock(m_);
    return selected_;
}

void SimScanner::requestSelectFunctionalUnit(FunctionalUnitType type) {
    logRequest("select", functionalUnitTypeName(type));
    double delay;
    {
        std::lock_guard<std::mutex> lock(m_);
        delay = timing_.select;
    }
    after(delay, [type](SimScanner& s) {
        Error error;
        std::shared_ptr<ICScannerFunctionalUnit> unit;
        {
            std::lock_guard<std::mutex> lock(s.m_);
            auto it = s.units_.find(type);
            if (!s.present_) {
                error = driverError(kDriverUnavailable);
            } else if (!s.session_) {
                error = driverError(kDriverNoSession);
            } else if (s.job_) {
                error = driverError(kDriverBusy);
            } else if (it == s.units_.end()) {
                error = driverError(kDriverNotSupported);
            } else if (s.script_.selectUnitError != 0) {
                error = driverError(s.script_.selectUnitError);
            } else {
                s.selected_ = it->second;
            }
            // Read after the checks, so a failed request reports the unit that is still selected,
            // which may be none.
            unit = s.selected_;
        }
        if (auto d = s.delegate()) d->didSelectFunctionalUnit(s.sharedScanner(), unit, error);
    });
}

// Checks the request on the device thread and leaves the scan itself to a worker. A refused scan
// still ends in didCompleteScan with the error, so the delegate hears of every end by the same
// call.
void SimScanner::requestScan() {
    logRequest("scan", "");
    post([](SimScanner& s) {
        Error error;
        std::shared_ptr<ScanJob> job;
        std::shared_ptr<ICScannerFunctionalUnit> unit;
        {
            std::lock_guard<std::mutex> lock(s.m_);
            if (!s.present_) {
                error = driverError(kDriverUnavailable);
            } else if (!s.session_ || !s.selected_) {
                error = driverError(kDriverNoSession);
            } else if (s.job_) {
                error = driverError(kDriverBusy);
            } else {
                job = std::make_shared<ScanJob>();
                // Set under the same lock as the busy check, so two requests cannot both start a
                // job.
                s.job_ = job;
                unit = s.selected_;
            }
        }
        if (error.isSet()) {
            if (auto d = s.delegate()) d->didCompleteScan(s.sharedScanner(), error);
            return;
        }
        unit->setScanInProgress(true);
        auto me = s.self();
        // The worker holds a strong pointer, which keeps the device alive until the scan returns.
        // The scan sleeps, so it must stay off the device thread, which its posted notices need.
        dispatch::globalQueue(dispatch::Priority::Default)->post([me, job] { me->runScan(job); });
    });
}

void SimScanner::cancelScan() {
    logRequest("cancel", "");
    std::shared_ptr<ScanJob> job;
    {
        std::lock_guard<std::mutex> lock(m_);
        job = job_;
    }
    // Only raises the flag and wakes the scan. The delegate hears of the end from the scan's own
    // call to complete.
    if (job) job->cancel();
}

// The common end of a scan, with or without an error. It claims the completion first, so a second
// call or an aborted job does nothing, and then posts the rest to the device thread.
void SimScanner::complete(const std::shared_ptr<ScanJob>& job, Error error) {
    bool cancelled = false;
    if (!job->takeCompletion(&cancelled)) return;
    // An accepted cancel outranks the given error. That is why the scan can pass an empty error
    // whenever a wait is broken off.
    if (cancelled) error = driverError(kDriverCancelled);
    post([job, error](SimScanner& s) {
        std::shared_ptr<ICScannerFunctionalUnit> unit;
        {
            std::lock_guard<std::mutex> lock(s.m_);
            // Cleared before the delegate is told, so a new scan requested from that callback is
            // not refused as busy.
            if (s.job_ == job) s.job_.reset();
            unit = s.selected_;
            // The feeder is loaded again for the next scan unless it runs empty.
            if (!s.feederRunEmpty_) s.feederLoad_ = s.feederSheets_;
        }
        auto feeder = s.units_.find(FunctionalUnitType::DocumentFeeder);
        if (feeder != s.units_.end()) {
            std::lock_guard<std::mutex> lock(s.m_);
            feeder->second->setDocumentLoaded(s.feederLoad_ > 0);
        }
        if (unit) unit->setScanInProgress(false);
        if (auto d = s.delegate()) d->didCompleteScan(s.sharedScanner(), error);
    });
}

// Chooses a free name and reserves it. Page 1 of "Scan" becomes "Scan.jpg" and page 2 "Scan
// 2.jpg"; if that is taken, "Scan 3.jpg" is tried, and so on.
fs::path SimScanner::nextPagePath(const fs::path& dir, const std::string& name, const std::string& ext, int page) {
    std::lock_guard<std::mutex> lock(m_);
    for (int i = page;; ++i) {
        const std::string file = i == 1 ? fmt::format("{}.{}", name, ext) : fmt::format("{} {}.{}", name, i, ext);
        std::error_code ec;
        // Both tests are needed: the set remembers names from this session whose file the client
        // has since moved away, and the disk check finds files that came from elsewhere.
        if (usedNames_.count(file) == 0 && !fs::exists(dir / file, ec)) {
            usedNames_.insert(file);
            return dir / file;
        }
    }
}

// Carries out one scan on a worker thread and may block for its whole length. Settings are copied
// at the start, delegate calls are posted to the device thread, and apart from a scripted removal
// each way out goes through complete.
void SimScanner::runScan(const std::shared_ptr<ScanJob>& job) {
    auto me = self();
    std::shared_ptr<ICScannerFunctionalUnit> unit;
    SimScript script;
    SimTiming timing;
    bool warm = false;
    int load = 0;
    {
        std::lock_guard<std::mutex> lock(m_);
        unit = selected_;
        script = script_;
        timing = timing_;
        warm = config_.warmUp && !warmedUp_;
        // Set before the lamp has warmed up, so a scan cancelled during the warm-up still counts
        // and the next one in this session starts warm.
        warmedUp_ = true;
        load = feederLoad_;
    }
    if (!unit) return complete(job, driverError(kDriverNoSession));
    auto sendMessage = [&](const std::string& text) {
        post([job, text](SimScanner& s) {
            // Tested when the message is delivered, so messages queued before an accepted cancel
            // are dropped.
            if (job->cancelled()) return;
            if (auto d = s.delegate()) d->didEncounterError(s.self(), driverMessage(text));
        });
    };
    auto messagesAt = [&](MessagePoint point, int page) {
        for (const auto& m : script.messages) {
            if (m.point == point &&
                (point == MessagePoint::ScanStart || point == MessagePoint::ScanEnd || m.page == page)) {
                sendMessage(m.text);
            }
        }
    };

    if (warm) {
        post([](SimScanner& s) {
            if (auto d = s.delegate()) d->didReceiveStatusInformation(s.self(), kScannerStatusWarmingUp);
        });
        // A broken wait can mean a cancel or a removed device. complete tells them apart: the
        // first gives the cancelled error, the second gives no notice.
        if (!job->wait(timing.warmUp)) return complete(job, {});
        post([](SimScanner& s) {
            if (auto d = s.delegate()) d->didReceiveStatusInformation(s.self(), kScannerStatusWarmUpDone);
        });
    }
    messagesAt(MessagePoint::ScanStart, 0);

    // The pages of this scan.
    struct Sheet {
        int sheet;
        bool back;
    };
    std::vector<Sheet> pages;
    const bool feeder = unit->type() == FunctionalUnitType::DocumentFeeder;
    if (feeder) {
        if (load <= 0) return complete(job, driverError(kDriverNoDocument));
        // Front and back of a sheet follow each other: 2 sheets in duplex give 4 pages, 1 front, 1
        // back, 2 front, 2 back.
        for (int sheet = 1; sheet <= load; ++sheet) {
            pages.push_back({sheet, false});
            if (unit->duplexScanningEnabled()) pages.push_back({sheet, true});
        }
    } else {
        pages.push_back({1, false});
    }

    // Geometry: the area clipped to the glass, at the unit's resolution.
    const double dpi = unit->resolution();
    const Size glass = unit->spec().physicalSizeInches;
    const Rect area = unit->scanAreaInches();
    const double x0 = std::clamp(area.x, 0.0, glass.width), y0 = std::clamp(area.y, 0.0, glass.height);
    // The lower bound is the left edge, so an area with negative width shrinks to nothing and is
    // refused below.
    const double x1 = std::clamp(area.x + area.width, x0, glass.width),
                 y1 = std::clamp(area.y + area.height, y0, glass.height);
    // Rounds the two edges, not the width, so areas that touch share a pixel edge. At 100 dpi, x
    // 0.124 with width 0.502 gives 63 - 12 = 51 pixels, where the width alone would round to 50.
    const std::int64_t width = std::llround(x1 * dpi) - std::llround(x0 * dpi);
    const std::int64_t height = std::llround(y1 * dpi) - std::llround(y0 * dpi);
    if (width <= 0 || height <= 0) return complete(job, driverError(kDriverNotSupported, "The scan area is empty."));

    PageFormat format;
    format.width = static_cast<std::uint32_t>(width);
    format.height = static_cast<std::uint32_t>(height);
    format.dpi = dpi;
    format.jpeg = documentUTI() != kDocumentUTITIFF && !script.rawPages;
    const int pixelType = unit->pixelDataType();
    format.channels = pixelType == kPixelRGB ? 3 : 1;
    format.bitsPerSample = static_cast<int>(unit->bitDepth());
    // Black and white is 1 bit per pixel in TIFF, but JPEG cannot hold that and gets 8-bit
    // samples.
    if (pixelType == kPixelBW) format.bitsPerSample = format.jpeg ? 8 : 1;
    if (format.jpeg && format.bitsPerSample == 16) format.bitsPerSample = 8;  // JPEG has 8 bits only
    if (format.jpeg && config_.customRendered) format.exifSegment = customRenderedExif(*config_.customRendered);
    // JPEG stores width and height in 16 bits each. TIFF pages are not limited here.
    if (format.jpeg && (width > 65535 || height > 65535)) return complete(job, driverError(kDriverImageTooLarge));

    const fs::path dir = downloadsDirectory();
    const std::string docName = documentName();
    const std::string ext = format.jpeg ? "jpg" : "tif";
    const double pixels = static_cast<double>(width) * static_cast<double>(height);
    // Example: an overhead of 0.5 s and 1000 x 1000 pixels at 1,000,000 pixels per second give 1.5
    // s, or 75 ms for each of the 20 steps.
    const double pageSeconds = timing.pageOverhead + pixels / timing.pixelRate;
    const int kSteps = 20;  // progress every 5 %
    const int sourceType = feeder ? config_.sourceTypeFeeder : config_.sourceTypeFlatbed;

    // Kept outside the loop so that their memory is used again from slice to slice and page to
    // page.
    std::vector<std::uint8_t> rgb, converted;
    for (std::size_t i = 0; i < pages.size(); ++i) {
        const int page = static_cast<int>(i) + 1;
        if (!job->running()) return complete(job, {});
        if (script.removeAtPage == page) {
            // Returns without calling complete, so this path sends no completion of its own.
            Simulator::shared().removeDevice(name());
            return;
        }
        if (script.failAtPage == page) return complete(job, driverError(script.failCode));
        if (script.hangAtPage == page) {
            // Deafness begins only here, so a cancel during earlier pages still works. With it
            // set, only the device going away ends the wait.
            job->setDeaf(script.hangDeafToCancel);
            job->waitForStop();
            return complete(job, {});
        }
        // The pause comes before everything else of this page, so its messages, source type and
        // file appear only after the release.
        if (script.pauseAtPage == page && !job->pause(page)) return complete(job, {});
        messagesAt(MessagePoint::BeforePage, page);
        if (unit->sourceTypeWanted() && !script.withholdSourceType) {
            // Page 3 takes the third scripted value; pages beyond the list fall back to the value
            // configured for the feeder or the flatbed.
            const std::size_t k = static_cast<std::size_t>(page) - 1;
            sendMessage(
                fmt::format("CCAP_SOURCE_TYPE,{}", k < script.sourceTypes.size() ? script.sourceTypes[k] : sourceType));
        }
        post([unit](SimScanner&) { unit->setScanProgressPercentDone(0); });

        PageSpec spec;
        spec.width = format.width;
        spec.height = format.height;
        spec.dpi = dpi;
        spec.variant = config_.variant;
        spec.deviceName = name();
        spec.page = page;
        spec.sheet = pages[i].sheet;
        spec.back = pages[i].back;
        const fs::path path = nextPagePath(dir, docName, ext, page);
        // A page drawn before at this size and format goes out from its kept file.
        const std::string renderedKey =
            fmt::format("{}x{}/{}/{}/{}/{}/{}/{}/{}/{}", format.width, format.height, format.channels,
                        format.bitsPerSample, format.dpi, format.jpeg, spec.variant, spec.page, spec.sheet, spec.back);
        std::optional<fs::path> kept;
        if (script.keepRenderedPages) {
            // The map is shared with keepPage, so it is read under the lock, and the path is
            // copied out before the lock is released.
            std::lock_guard<std::mutex> lock(m_);
            if (auto it = rendered_.find(renderedKey); it != rendered_.end()) {
                std::error_code ec;
                if (fs::exists(it->second, ec)) {
                    kept = it->second;
                } else {
                    rendered_.erase(it);  // gone with the temporary folder: drawn again
                }
            }
        }
        std::optional<PageRenderer> renderer;
        std::unique_ptr<PageWriter> writer;
        foundation::Error werr;
        // A kept page needs neither renderer nor writer. It still goes through the timed steps
        // below, so duration and progress are those of a drawn page.
        if (!kept) {
            renderer.emplace(spec);
            writer = makePageWriter(path, format, &werr);
            if (!writer) return complete(job, driverError(kDriverIOFailure, werr.message));
        }
        std::uint32_t done = 0;
        const auto pageStart = dispatch::now();
        for (int step = 1; step <= kSteps; ++step) {
            // Deadlines from the page's start, so that slices do not drift.
            const auto due = pageStart + std::chrono::duration_cast<dispatch::Duration>(
                                             std::chrono::duration<double>(pageSeconds * step / kSteps));
            // A page being written is given up (its file removed) before the
            // scan is reported complete, as a driver does: the caller may
            // remove the folder as soon as it hears of the end.
            if (!job->waitUntil(due)) {
                writer.reset();
                return complete(job, {});
            }
            // Spreads the rows without losing any to rounding: 110 rows end at 5, 11, 16 and so
            // on, and step 20 gives exactly 110. The product is formed in 64 bits so that it
            // cannot overflow.
            const auto upto = static_cast<std::uint32_t>(static_cast<std::uint64_t>(format.height) * step / kSteps);
            const std::uint32_t count = upto - done;
            // With fewer than 20 rows some steps have nothing to draw: at 10 rows, step 1 ends at
            // row 0.
            if (count > 0 && writer) {
                // The renderer delivers 3 bytes per pixel whatever the format, and convertRows
                // then brings them to the page's channels and bits.
                rgb.resize(static_cast<std::size_t>(format.width) * 3 * count);
                converted.resize(rowBytes(format) * count);
                renderer->renderRGB(done, count, rgb.data());
                convertRows(format, rgb.data(), count, converted.data());
                if (!writer->writeRows(converted.data(), count)) {
                    // The unfinished writer goes before the failure is reported, for the reason
                    // given above for a cancel.
                    writer.reset();
                    return complete(job, driverError(kDriverIOFailure, "the page could not be written"));
                }
                done = upto;
            }
            const double percent = 100.0 * step / kSteps;
            post([unit, percent](SimScanner&) { unit->setScanProgressPercentDone(percent); });
        }
        // A kept page goes out as another link to its file: nothing is written
        // (fresh page-cache memory for every page would make the instant
        // scanner's pages cost what the machine takes to hand out memory).
        // A page to be damaged, or one on another file system, is a copy.
        if (kept ? !deliverKeptPage(*kept, path, script.damagedAtPage == page, &werr) : !writer->finish(&werr)) {
            writer.reset();
            return complete(job, driverError(kDriverIOFailure, werr.message));
        }
        // Must come before the damage below, so that the kept page stays whole. It also has to
        // precede the announcement, after which the client may move the file. A page about to be
        // damaged is copied, since shortening one hard link shortens the other.
        if (script.keepRenderedPages && !kept) keepPage(renderedKey, path, script.damagedAtPage == page);
        if (script.damagedAtPage == page) {
            std::error_code ec;
            // The smaller of the two sizes is used, because resizing to a larger one would
            // lengthen the file.
            fs::resize_file(path, std::min<std::uintmax_t>(fs::file_size(path, ec), kDamagedPageBytes), ec);
        }
        // A sheet leaves the feeder after its last side: in duplex the front does not count and
        // the back does, otherwise each page does.
        if (feeder && (pages[i].back || !unit->duplexScanningEnabled())) {
            std::lock_guard<std::mutex> lock(m_);
            feederLoad_ = std::max(feederLoad_ - 1, 0);
            unit->setDocumentLoaded(feederLoad_ > 0);
        }
        // The duplicate is a second announcement of the same path, not a second file.
        const int reports = script.duplicateFileAtPage == page ? 2 : 1;
        for (int r = 0; r < reports; ++r) {
            post([job, path](SimScanner& s) {
                // After a cancel was accepted no page is announced; the file goes.
                if (job->cancelled()) {
                    std::error_code ec;
                    fs::remove(path, ec);
                    return;
                }
                if (auto d = s.delegate()) d->didScanToURL(s.sharedScanner(), path);
            });
        }
        messagesAt(MessagePoint::AfterPage, page);
    }
    // The page after the last one stands for the end of the scan: with 3 pages, a pause at 4 stops
    // here, after the last page and before the closing messages.
    if (script.pauseAtPage == static_cast<int>(pages.size()) + 1 && !job->pause(script.pauseAtPage)) {
        return complete(job, {});
    }
    messagesAt(MessagePoint::ScanEnd, 0);
    complete(job, {});
}

}  // namespace imagecapture::sim
