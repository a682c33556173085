// apphost: the orbellina program on scripted start steps, for process tests of
// the program's life: single instance, hand-over of a second start, launch
// events, quitting and signals. Everything a start is asked is logged.
//
//   apphost [orbellina's options]
//
// Environment:
//   ORBELLINA_APPHOST_LOG   the log file, one line per step (also on stderr):
//       ready\t<pid>                         listening, before the first start
//       start\t<pid>\t<token>\t<event>\t<arguments joined by " ">
//           (<event>: "none", "oapp", "rapp" or "oapp:button" for a record)
//       end\t<pid>\t<token>                  a start's slot ended
//       exit\t<pid>\t<code>
//   ORBELLINA_APPHOST_STAY=1  the function leaves a window open, so the program
//       runs until asked to quit (quit event, SIGINT, SIGTERM)
//   ORBELLINA_APPHOST_HOLD=<fifo>  the function runs until a line arrives there
//   ORBELLINA_APPHOST_EXIT_AFTER  seconds of the process clock after which a
//       program still running quits (default 120), so a test never leaves one
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "core/dialogs.h"
#include "dispatch/queue.h"
#include "dispatch/runloop.h"
#include "dispatch/timer.h"
#include "lorrow/button_info.h"
#include "orbellina/delegate.h"
#include "orbellina/run_application.h"
#include "ui/qt/qt_application.h"

namespace ae = appleevents;

namespace {

std::mutex g_logMutex;

void logLine(const std::string& line) {
    std::lock_guard<std::mutex> lock(g_logMutex);
    std::fprintf(stderr, "apphost: %s\n", line.c_str());
    const char* file = std::getenv("ORBELLINA_APPHOST_LOG");
    if (file == nullptr || *file == '\0') return;
    if (std::FILE* f = std::fopen(file, "a")) {
        std::fprintf(f, "%s\n", line.c_str());
        std::fclose(f);
    }
}

bool envSet(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' && std::string(v) != "0";
}

std::string eventKind(const orbellina::StartInput& input) {
    if (input.buttonInfo) return "button";
    if (!input.event) return "none";
    const ae::AppleEvent& e = *input.event;
    if (e.eventID == orbellina::kAEReopenApplication) return "rapp";
    if (e.eventID == ae::kAEOpenApplication) {
        const ae::Descriptor* prdt = e.paramDescriptorForKeyword(ae::keyAEPropData);
        if (prdt != nullptr && KELVAGENT_ButtonInfo::initWithAppleEventDescriptor(*prdt).isComplete())
            return "oapp:button";
        return "oapp";
    }
    return ae::fourCCText(e.eventID);
}

std::string joined(const std::vector<std::string>& words) {
    std::string out;
    for (const std::string& w : words) out += (out.empty() ? "" : " ") + w;
    return out;
}

// The words of an 'oapp' event's 'prdt' list of text items.
std::vector<std::string> eventWords(const orbellina::StartInput& input) {
    std::vector<std::string> words;
    if (!input.event) return words;
    const ae::Descriptor* prdt = input.event->paramDescriptorForKeyword(ae::keyAEPropData);
    if (prdt == nullptr) return words;
    for (const ae::Descriptor& d : prdt->listItems())
        if (auto s = d.stringValue()) words.push_back(*s);
    return words;
}

class ScriptedSteps final : public orbellina::StartSteps {
  public:
    explicit ScriptedSteps(std::function<void(int)> endStart) : endStart_(std::move(endStart)) {}
    bool initialize(int) override { return true; }
    void terminate(int token) override { logLine(fmt::format("end\t{}\t{}", ::getpid(), token)); }
    bool prepare(int token, const orbellina::StartInput& input) override {
        std::vector<std::string> words = input.arguments;
        for (std::string& w : eventWords(input)) words.push_back(std::move(w));
        logLine(fmt::format("start\t{}\t{}\t{}\t{}", ::getpid(), token, eventKind(input), joined(words)));
        return true;
    }
    std::unique_ptr<orbellina::LockHold> takeLocks(int) override { return std::make_unique<orbellina::LockHold>(); }
    int run(int token) override {
        if (const char* fifo = std::getenv("ORBELLINA_APPHOST_HOLD"); fifo != nullptr && *fifo != '\0') {
            scanning_ = true;
            std::ifstream in(fifo);
            std::string line;
            std::getline(in, line);
            scanning_ = false;
        }
        // A later start's function ends its own slot, as the scan road does.
        if (token == orbellina::kLaterToken) {
            endStart_(token);
            return orbellina::kFunctionFinished;
        }
        if (envSet("ORBELLINA_APPHOST_STAY") && windowId_ == 0) {
            core::OpenWindow w;
            w.kind = core::WindowKind::MainDialog;
            w.dialogId = core::kDlgMainWindow;
            w.shouldClose = [] { return true; };
            windowId_ = core::WindowRegistry::shared().add(std::move(w));
            return 1;
        }
        return orbellina::kFunctionFinished;
    }
    std::uint32_t lastError() override { return 0; }
    bool isScanning() override { return scanning_; }
    bool isImageSaving() override { return false; }
    void cancelScan() override {}
    bool refreshRunning() override { return false; }
    std::optional<int> pushPage(const ae::AppleEvent&) override { return std::nullopt; }
    void setPushPage(int) override {}
    bool executePushEvent(const ae::AppleEvent&) override { return false; }
    void checkAgent() override {}

  private:
    std::function<void(int)> endStart_;
    std::atomic<bool> scanning_{false};
    int windowId_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    orbellina::Bindings bindings;
    bindings.makeSteps = [](const orbellina::RunContext& context) {
        return std::make_shared<ScriptedSteps>(context.endStart);
    };
    bindings.startToolkit = ui::qt::startApplication;
    dispatch::Timer limit;
    bindings.delegateReady = [&limit](const std::shared_ptr<orbellina::AppDelegate>& delegate) {
        logLine(fmt::format("ready\t{}", ::getpid()));
        double seconds = 120;
        if (const char* s = std::getenv("ORBELLINA_APPHOST_EXIT_AFTER"); s != nullptr && std::atof(s) > 0)
            seconds = std::atof(s);
        std::weak_ptr<orbellina::AppDelegate> weak = delegate;
        limit = dispatch::after(std::chrono::duration_cast<dispatch::Duration>(std::chrono::duration<double>(seconds)),
                                dispatch::mainLoop(), [weak] {
                                    core::WindowRegistry::shared().clear();
                                    if (auto d = weak.lock()) d->requestQuit();
                                });
    };
    const int code = orbellina::runApplication(argc, argv, bindings);
    limit.cancel();
    logLine(fmt::format("exit\t{}\t{}", ::getpid(), code));
    return code;
}
