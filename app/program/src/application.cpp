#include "orbellina/application.h"

#include <fmt/format.h>

#include <cstdio>
#include <utility>

#include "core/dialogs.h"
#include "core/interface.h"
#include "core/model_bridge.h"
#include "core/scan_driver.h"

namespace orbellina {

Application::Application(std::shared_ptr<core::AppDelegate> delegate, ApplicationHooks hooks)
    : delegate_(std::move(delegate)), hooks_(std::move(hooks)) {}

Application::~Application() { interruptTimer_.cancel(); }

void Application::installQuitHook() {
    std::weak_ptr<Application> weak = weak_from_this();
    core::SetRequestQuitHook([weak] {
        if (auto self = weak.lock()) self->requestQuit();
    });
    core::SetWindowlessQuitHook([weak] {
        if (auto self = weak.lock()) self->requestQuitWithoutWindows();
    });
}

void Application::say(const std::string& line) const {
    if (hooks_.say) {
        hooks_.say(line);
    } else {
        std::fprintf(stderr, "orbellina: %s\n", line.c_str());
    }
}

void Application::post(std::function<void(Application&)> fn) {
    std::weak_ptr<Application> weak = weak_from_this();
    hooks_.mainQueue->post([weak, fn = std::move(fn)] {
        if (auto self = weak.lock()) fn(*self);
    });
}

void Application::setQuitExitCode(std::function<int()> code) { quitCode_ = std::move(code); }

int Application::quitExitCode() {
    const int code = quitCode_ ? quitCode_() : 0;
    return signalled_ ? kInterruptExitCode : code;
}

void Application::launch(std::vector<std::string> arguments, std::optional<appleevents::AppleEvent> event,
                         bool checkAgent) {
    if (terminated_) return;
    delegate_->SetArguments(std::move(arguments));
    // A button record of the cancel page launches nothing.
    if (!delegate_->DidFinishLaunching(std::move(event), checkAgent)) terminateNow(0);
}

void Application::reopen(const appleevents::AppleEvent& event) {
    if (!terminated_) delegate_->ShouldHandleReopen(event);
}

void Application::openEvent(const appleevents::AppleEvent& event) {
    if (!terminated_) delegate_->HandleAppleEvent(event);
}

void Application::buttonInfo(const KELVAGENT_ButtonInfo& record) {
    if (!terminated_) delegate_->RecieveButtonInfo(record);
}

void Application::requestQuit() {
    post([](Application& self) { self.shouldTerminate(); });
}

void Application::requestQuitWithoutWindows() {
    // Decided when it runs: a window that opened since the request (the main
    // window after the start's progress window closed) keeps the program.
    post([](Application& self) {
        if (core::WindowRegistry::shared().empty()) self.shouldTerminate();
    });
}

bool Application::shouldTerminate() {
    if (terminated_) return true;
    // After an interrupt nothing new starts: a request waiting for the
    // running start is forgotten rather than run.
    if (interrupted_) delegate_->DropWaitingRequest();
    if (delegate_->ShouldTerminate() != core::TerminateReply::Now) return false;
    terminateNow(quitExitCode());
    return true;
}

void Application::terminateNow(int code) {
    if (terminated_.exchange(true)) return;
    interruptTimer_.cancel();
    delegate_->WillTerminate();
    // A later start still holding its slot ends too: its model context saves
    // its files only when it ends.
    delegate_->EndOrbelle(core::kSecondStartToken);
    exitCode_ = code;
    if (hooks_.exitLoop) hooks_.exitLoop(code);
}

void Application::interrupted() { stop(true); }

void Application::sessionEnded() { stop(false); }

void Application::stop(bool bySignal) {
    post([bySignal](Application& self) {
        if (self.terminated_) return;
        self.interrupted_ = true;
        if (bySignal) self.signalled_ = true;
        if (const auto driver = core::GetScanDriver(); driver && driver->IsScanning()) driver->CancelScan();
        if (self.shouldTerminate() || self.interruptTimer_.isActive()) return;
        self.interruptDeadline_ = dispatch::now() + kInterruptLimit;
        std::weak_ptr<Application> weak = self.weak_from_this();
        self.interruptTimer_ = dispatch::every(std::chrono::seconds(1), self.hooks_.mainQueue, [weak] {
            if (auto a = weak.lock()) a->interruptTick();
        });
    });
}

void Application::interruptTick() {
    if (terminated_) {
        interruptTimer_.cancel();
        return;
    }
    if (shouldTerminate()) return;
    if (dispatch::now() < interruptDeadline_) return;
    interruptTimer_.cancel();
    say(fmt::format("the program did not come to an end within {} s of the interrupt; giving up",
                    kInterruptLimit.count()));
    gaveUp_ = true;
    terminated_ = true;
    exitCode_ = 1;
    // The starts still running keep their model contexts; only the locks go,
    // so that the next start finds none.
    delegate_->ReleaseLocksNow();
    if (hooks_.abandon)
        hooks_.abandon(1);
    else if (hooks_.exitLoop)
        hooks_.exitLoop(1);
}

}  // namespace orbellina
