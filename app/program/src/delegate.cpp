/*
 * Runs starts on the worker one at a time and decides on the main queue when the process may end.
 * startOrbelle claims startPending_, startMain takes the slot through initialize, prepare,
 * takeLocks and run, and afterStart frees the flags and posts a quit check. Quits go through
 * shouldTerminate to terminateNow; only the give-up in interruptTick bypasses them. slotMutex_
 * guards the slots, and the flags are atomic because both queues use them. The delegate must be
 * owned by a shared_ptr, or shared_from_this throws and posted work is dropped.
 */
#include "orbellina/delegate.h"

#include <cstdio>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "core/dialogs.h"
#include "dispatch/queue.h"

namespace orbellina {

LockHold::~LockHold() = default;
StartSteps::~StartSteps() = default;

namespace {

// Any token other than 654321 lands in slot 0.
int slotOf(int token) { return token == kLaterToken ? 1 : 0; }

bool anyWindowOpen() { return !core::WindowRegistry::shared().empty(); }

bool stitchOpen() {
    for (const core::OpenWindow& w : core::WindowRegistry::shared().windows())
        if (w.kind == core::WindowKind::Stitch) return true;
    return false;
}

}  // namespace

AppDelegate::AppDelegate(std::shared_ptr<StartSteps> steps, DelegateHooks hooks)
    : steps_(std::move(steps)), hooks_(std::move(hooks)) {}

AppDelegate::~AppDelegate() {
    buttonTimer_.cancel();
    interruptTimer_.cancel();
}

void AppDelegate::say(const std::string& line) const {
    if (hooks_.say) {
        hooks_.say(line);
    } else {
        std::fprintf(stderr, "orbellina: %s\n", line.c_str());
    }
}

// The queued task holds a weak pointer, so it does not prolong the delegate's life; once the
// delegate is gone, fn is dropped silently.
void AppDelegate::post(std::function<void(AppDelegate&)> fn) {
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    hooks_.mainQueue->post([weak, fn = std::move(fn)] {
        if (auto self = weak.lock()) fn(*self);
    });
}

void AppDelegate::setQuitExitCode(std::function<int()> code) { quitCode_ = std::move(code); }

int AppDelegate::quitExitCode() {
    // quitCode_ is called even after an interrupt, so its side effects still happen; only its
    // answer gives way to 130.
    const int code = quitCode_ ? quitCode_() : 0;
    return interrupted_ ? kInterruptExitCode : code;
}

void AppDelegate::didFinishLaunching(StartInput launch) {
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    hooks_.worker->post([weak] {
        if (auto self = weak.lock()) self->steps_->checkAgent();
    });
    if (launch.event) {
        if (const std::optional<int> page = steps_->pushPage(*launch.event)) {
            if (*page == kCancelPage) {
                terminateNow(0);
                return;
            }
            steps_->setPushPage(*page);
        }
    }
    startOrbelle(kFirstToken, std::move(launch));
}

bool AppDelegate::startOrbelle(int token, StartInput input) {
    if (terminated_) return false;
    // Set here, before the start is queued, so that a second request arriving
    // before the worker runs finds it.
    bool expected = false;
    // The exchange lets a single caller through: of two requests racing here, one gets false and
    // leaves no trace.
    if (!startPending_.compare_exchange_strong(expected, true)) return false;
    terminateCancel_ = true;
    // A strong pointer, unlike in the timers: the delegate has to outlive the start that uses it.
    std::shared_ptr<AppDelegate> self = shared_from_this();
    if (!hooks_.worker->post([self, token, input = std::move(input)]() mutable { self->startMain(token, std::move(input)); })) {
        // Without this rollback a refused post would block later starts and quits for good.
        terminateCancel_ = false;
        startPending_ = false;
        return false;
    }
    return true;
}

void AppDelegate::startMain(int token, StartInput input) {
    const int slot = slotOf(token);
    // True once this start has reserved the slot. A start refused earlier must not release or tear
    // down what another one holds.
    bool owner = false;
    auto body = [&]() -> bool {
        if (token == kLaterToken) {
            reopened_ = true;
        } else if (reopened_) {
            say("Exception Error");
            return false;
        }
        {
            // The mutex covers only the bookkeeping, not the steps, so a long run does not block
            // endOrbelle on another thread.
            std::lock_guard<std::recursive_mutex> lock(slotMutex_);
            Slot& s = slots_[slot];
            // A slot still held by an earlier start is refused before anything
            // is touched: ending it here would tear down that start.
            if (s.reserved || s.initialised || s.locks) {
                say("m_pLockByCategory or m_pLockByCtrlID is not NULL");
                return false;
            }
            s.reserved = true;
            owner = true;
        }
        if (!steps_->initialize(token)) return false;
        {
            std::lock_guard<std::recursive_mutex> lock(slotMutex_);
            // From here on endOrbelle has something to undo; if initialize fails, the flag stays
            // false and endOrbelle does nothing.
            slots_[slot].initialised = true;
        }
        if (!steps_->prepare(token, input)) return false;
        std::unique_ptr<LockHold> locks = steps_->takeLocks(token);
        if (!locks) return false;
        {
            std::lock_guard<std::recursive_mutex> lock(slotMutex_);
            slots_[slot].locks = std::move(locks);
        }
        const int result = steps_->run(token);
        // A later start that succeeds keeps its slot even with result 2, until endOrbelle is
        // called for 654321; the first start gives its slot up here only when finished.
        if (token != kLaterToken && result == kFunctionFinished) endOrbelle(token);
        return true;
    };
    bool ok = false;
    try {
        ok = body();
    } catch (const std::exception& e) {
        say(fmt::format("the start failed: {}", e.what()));
    }
    // The slot stays reserved until the teardown is over.
    if (!ok && token == kLaterToken && owner) endOrbelle(kLaterToken);
    if (owner) {
        std::lock_guard<std::recursive_mutex> lock(slotMutex_);
        slots_[slot].reserved = false;
    }
    afterStart();
}

void AppDelegate::afterStart() {
    // Cleared before the post, since shouldTerminate refuses while either flag is set.
    terminateCancel_ = false;
    startPending_ = false;
    // Without a window of ours the program has nothing left to show: quit.
    post([](AppDelegate& self) {
        // Another start may have been claimed between the post and this check.
        if (self.startPending_) return;
        if (!anyWindowOpen()) self.shouldTerminate();
    });
}

void AppDelegate::endOrbelle(int token) {
    std::lock_guard<std::recursive_mutex> lock(slotMutex_);
    Slot& s = slots_[slotOf(token)];
    if (!s.initialised) return;
    // terminate runs under the mutex, so two threads cannot both undo one slot, and before the
    // locks go, so the model saves its files while they are still held.
    steps_->terminate(token);
    s.initialised = false;
    s.locks.reset();
}

void AppDelegate::reopen(const appleevents::AppleEvent& event) {
    if (terminated_) return;
    // A reopen that comes at a busy moment is dropped, not kept for later as a button record is.
    if (steps_->isScanning() || startPending_ || steps_->refreshRunning()) return;
    startOrbelle(kLaterToken, StartInput{event, {}, std::nullopt});
}

void AppDelegate::openEvent(const appleevents::AppleEvent& event) {
    if (terminated_) return;
    if (steps_->isScanning()) {
        steps_->executePushEvent(event);
        return;
    }
    if (stitchOpen()) return;
    if (const std::optional<int> page = steps_->pushPage(event)) {
        if (*page == kCancelPage) return;
        // Stored before the check below, so the page is kept even when no start follows.
        steps_->setPushPage(*page);
    }
    if (startPending_ || steps_->refreshRunning()) return;
    startOrbelle(kLaterToken, StartInput{event, {}, std::nullopt});
}

void AppDelegate::receiveButtonInfo(foundation::Value info) {
    if (terminated_) return;
    if (!pendingButton_ && !startPending_ && !steps_->isScanning()) {
        startOrbelle(kLaterToken, StartInput{std::nullopt, {}, std::move(info)});
        return;
    }
    pendingButton_ = std::move(info);  // a newer record replaces the waiting one
    if (buttonTimer_.isActive()) return;
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    buttonTimer_ = dispatch::every(std::chrono::seconds(1), hooks_.mainQueue, [weak] {
        if (auto self = weak.lock()) self->retryButton();
    });
}

void AppDelegate::retryButton() {
    if (terminated_ || !pendingButton_) {
        buttonTimer_.cancel();
        return;
    }
    if (startPending_ || steps_->isScanning()) return;
    buttonTimer_.cancel();
    foundation::Value info = std::move(*pendingButton_);
    // Moving the value out leaves the optional set; without the reset, later records would be
    // queued even when idle.
    pendingButton_.reset();
    startOrbelle(kLaterToken, StartInput{std::nullopt, {}, std::move(info)});
}

void AppDelegate::requestQuit() {
    post([](AppDelegate& self) { self.shouldTerminate(); });
}

bool AppDelegate::shouldTerminate() {
    if (terminated_) return true;
    if (steps_->isScanning() || terminateCancel_ || startPending_) return false;
    for (const core::OpenWindow& w : core::WindowRegistry::shared().windows()) {
        // A window without this callback counts as agreeing.
        if (!w.shouldClose) continue;
        const bool yes = w.shouldClose();
        if (yes && w.kind == core::WindowKind::Stitch) {
            // The stitch window agrees, but its scan may still be on its way:
            // wait for it in steps of a second, then quit.
            if (!stitchWaiting_) {
                // Repeated quit requests share this one wait.
                stitchWaiting_ = true;
                std::weak_ptr<AppDelegate> weak = weak_from_this();
                hooks_.worker->post([weak] {
                    for (;;) {
                        auto self = weak.lock();
                        if (!self || !self->steps_->isScanning()) break;
                        // Let go before sleeping, so that the wait does not keep the delegate
                        // alive.
                        self.reset();
                        dispatch::sleepFor(std::chrono::seconds(1));
                    }
                    if (auto self = weak.lock())
                        self->post([](AppDelegate& d) { d.terminateNow(d.quitExitCode()); });
                });
            }
            return false;
        }
        if (!yes) return false;
    }
    if (steps_->isImageSaving()) return false;
    terminateNow(quitExitCode());
    return true;
}

void AppDelegate::terminateNow(int code) {
    // The first caller wins, so exitLoop runs once; setting the flag first also turns away new
    // starts during the teardown.
    if (terminated_.exchange(true)) return;
    buttonTimer_.cancel();
    interruptTimer_.cancel();
    // Both slots: the model saves its files when a context ends.
    endOrbelle(kFirstToken);
    endOrbelle(kLaterToken);
    exitCode_ = code;
    if (hooks_.exitLoop) hooks_.exitLoop(code);
}

void AppDelegate::interrupted() {
    post([](AppDelegate& self) {
        if (self.terminated_) return;
        self.interrupted_ = true;
        if (self.steps_->isScanning()) self.steps_->cancelScan();
        // A second signal does not extend the limit: after signals at 0 s and 200 s the deadline
        // is still 300 s.
        if (self.shouldTerminate() || self.interruptTimer_.isActive()) return;
        self.interruptDeadline_ = dispatch::now() + kInterruptLimit;
        std::weak_ptr<AppDelegate> weak = self.weak_from_this();
        self.interruptTimer_ = dispatch::every(std::chrono::seconds(1), self.hooks_.mainQueue, [weak] {
            if (auto d = weak.lock()) d->interruptTick();
        });
    });
}

void AppDelegate::interruptTick() {
    if (terminated_) {
        interruptTimer_.cancel();
        return;
    }
    // Tried before the deadline is looked at, so a quit that has become possible wins over giving
    // up.
    if (shouldTerminate()) return;
    if (dispatch::now() < interruptDeadline_) return;
    interruptTimer_.cancel();
    say(fmt::format("the program did not come to an end within {} s of the interrupt; giving up",
                    kInterruptLimit.count()));
    gaveUp_ = true;
    // Set directly instead of through terminateNow, which would end slots that a start may still
    // be using.
    terminated_ = true;
    exitCode_ = 1;
    if (hooks_.exitLoop) hooks_.exitLoop(1);
}

}  // namespace orbellina
