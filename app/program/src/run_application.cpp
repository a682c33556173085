#include "orbellina/run_application.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "appleevents/launch.h"
#include "appleevents/transport.h"
#include "core/interface.h"
#include "core/launch.h"
#include "core/model_bridge.h"
#include "core/scan_driver.h"
#include "core/startup.h"
#include "dispatch/clock.h"
#include "dispatch/queue.h"
#include "dispatch/runloop.h"
#include "foundation/notification.h"
#include "foundation/process.h"
#include "lorrow/ica_browse.h"
#include "orbellina/application.h"
#include "orbellina/unattended.h"

namespace orbellina {

namespace ae = appleevents;

namespace {

constexpr int kErrEventNotHandled = -1708;

void say(const std::string& line) { std::fprintf(stderr, "orbellina: %s\n", line.c_str()); }

// SIGINT and SIGTERM reach the program through a pipe: the handler only
// writes the signal's number; a thread reads it and tells the delegate.
// The thread also keeps the bound of an interrupt when the main thread cannot
// (it is held and never runs the application's own give-up): a few seconds
// of clock after the bound it calls onOverdue.
class SignalPipe {
  public:
    SignalPipe(std::function<void()> onSignal, std::function<void()> onOverdue) {
        if (::pipe2(fds_, O_CLOEXEC) != 0) return;
        writeEnd().store(fds_[1]);
        struct sigaction sa {};
        sa.sa_handler = &SignalPipe::handler;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        ::sigaction(SIGINT, &sa, &oldInt_);
        ::sigaction(SIGTERM, &sa, &oldTerm_);
        reader_ = std::thread([this, onSignal = std::move(onSignal), onOverdue = std::move(onOverdue)] {
            std::optional<dispatch::SteadyTime> overdue;
            for (;;) {
                if (overdue && dispatch::now() >= *overdue) {
                    onOverdue();
                    overdue.reset();
                }
                pollfd p{fds_[0], POLLIN, 0};
                const int ready = ::poll(&p, 1, overdue ? 250 : -1);
                if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
                unsigned char sig = 0;
                const ssize_t n = ready < 0 ? -1 : ::read(fds_[0], &sig, 1);
                if (n < 0 && errno == EINTR) continue;
                if (n != 1 || sig == 0) return;
                if (!overdue) overdue = dispatch::now() + kInterruptLimit + std::chrono::seconds(5);
                onSignal();
            }
        });
    }
    ~SignalPipe() {
        if (fds_[1] < 0) return;
        ::sigaction(SIGINT, &oldInt_, nullptr);
        ::sigaction(SIGTERM, &oldTerm_, nullptr);
        writeEnd().store(-1);
        const unsigned char end = 0;
        while (::write(fds_[1], &end, 1) < 0 && errno == EINTR) {
        }
        if (reader_.joinable()) reader_.join();
        ::close(fds_[0]);
        ::close(fds_[1]);
    }
    SignalPipe(const SignalPipe&) = delete;
    SignalPipe& operator=(const SignalPipe&) = delete;

  private:
    static std::atomic<int>& writeEnd() {
        static std::atomic<int> fd{-1};
        return fd;
    }
    static void handler(int sig) {
        const int saved = errno;
        const int fd = writeEnd().load();
        const unsigned char b = static_cast<unsigned char>(sig);
        if (fd >= 0) (void)!::write(fd, &b, 1);
        errno = saved;
    }

    int fds_[2] = {-1, -1};
    struct sigaction oldInt_ {};
    struct sigaction oldTerm_ {};
    std::thread reader_;
};

// What runs when the process ends by exit() while the main loop runs (once;
// from whichever thread called exit).
std::mutex& exitCleanupMutex() {
    static std::mutex m;
    return m;
}
std::function<void()>& exitCleanup() {
    static std::function<void()> f;
    return f;
}
void runExitCleanup() {
    std::function<void()> f;
    {
        std::lock_guard<std::mutex> lock(exitCleanupMutex());
        f.swap(exitCleanup());
    }
    if (f) f();
}
void setExitCleanup(std::function<void()> f) {
    static const bool registered = [] {
        exitCleanupMutex();
        exitCleanup();
        return std::atexit(runExitCleanup) == 0;
    }();
    (void)registered;
    std::lock_guard<std::mutex> lock(exitCleanupMutex());
    exitCleanup() = std::move(f);
}

// Hands the running instance what this start was asked for. True when it
// took it.
bool forward(const ae::AppleEvent& event, int* exitCode) {
    int reply = -1;
    ae::Peer peer;
    foundation::Error error;
    if (!ae::send(foundation::kAppBundleId, event, &reply, &peer, &error)) return false;
    if (reply == 0) {
        say(fmt::format("handed to the running instance (process {})", peer.pid));
        *exitCode = kExitOK;
    } else {
        say(fmt::format("the running instance (process {}) refused the request ({})", peer.pid, reply));
        *exitCode = kExitFailed;
    }
    return true;
}

}  // namespace

int runApplication(int argc, char** argv, const Bindings& bindings) {
    // A write to a socket or pipe whose reader is gone (the X server ending
    // with the desktop session, a peer that quit) fails with EPIPE instead of
    // killing the process before it releases its locks. Children get the
    // default back when they are started.
    ::signal(SIGPIPE, SIG_IGN);
    static int toolkitArgc = 0;
    toolkitArgc = argc;
    RunContext context;
    context.commandLine = parseCommandLine(argc, argv);
    const CommandLine& line = context.commandLine;

    // The launch-event file is taken first: read and deleted whatever follows.
    std::optional<ae::AppleEvent> launchEvent;
    if (line.launchEventFile) {
        foundation::Error error;
        launchEvent = ae::takeLaunchEventFile(*line.launchEventFile, &error);
        if (!launchEvent) say(fmt::format("launch event refused: {}", error.message));
    }
    foundation::setBundleIdentifier(foundation::kAppBundleId);

    if ((line.answersFile || line.windows) && !line.unattended) {
        say(line.windows ? "--windows is for unattended runs (--unattended)"
                         : "--answers= is for unattended runs (--unattended)");
        return kExitBadUse;
    }
    if (line.unattended) {
        std::string why;
        std::optional<Answers> answers = readAnswersFile(defaultAnswersFile(), &why);
        if (!answers) {
            say(fmt::format("the default answers cannot be read: {}", why));
            return kExitBadUse;
        }
        if (line.answersFile) {
            const std::optional<Answers> mine = readAnswersFile(*line.answersFile, &why);
            if (!mine) {
                say(fmt::format("bad answers file: {}", why));
                return kExitBadUse;
            }
            answers->merge(*mine);
        }
        if (const char* qpa = std::getenv("QT_QPA_PLATFORM"); qpa == nullptr || *qpa == '\0')
            ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        context.unattended = std::make_shared<UnattendedRun>(std::move(*answers));
    }

    // Callbacks made before the application exists, or after it is gone,
    // find nobody and do nothing.
    auto holder = std::make_shared<std::weak_ptr<Application>>();
    const std::shared_ptr<dispatch::TaskTarget> mainQueue = dispatch::mainLoop();
    auto onMain = [mainQueue, holder](std::function<void(Application&)> fn) {
        mainQueue->post([holder, fn = std::move(fn)] {
            if (auto a = holder->lock()) fn(*a);
        });
    };

    // The launch is the main queue's first task, ahead of any event that
    // arrives once the program listens.
    onMain([arguments = line.arguments, launchEvent, unattended = line.unattended](Application& a) {
        a.launch(arguments, launchEvent, !unattended);
    });

    // One instance per user: before anything else is touched, a start whose
    // socket answers hands over and ends. Of two racing first starts the one
    // that cannot listen hands over; one whose peer went away in between
    // tries again.
    const bool unattended = line.unattended;
    auto handler = [onMain, unattended](const ae::AppleEvent& e, const ae::Peer&) -> int {
        if (e.eventClass != ae::kCoreEventClass) return kErrEventNotHandled;
        if (e.eventID == ae::kAEQuitApplication) {
            onMain([](Application& a) { a.requestQuit(); });
            return 0;
        }
        if (unattended) return kErrEventNotHandled;  // an unattended run takes no further starts
        if (e.eventID == ae::kAEOpenApplication) {
            onMain([e](Application& a) { a.openEvent(e); });
            return 0;
        }
        if (e.eventID == kAEReopenApplication) {
            onMain([e](Application& a) { a.reopen(e); });
            return 0;
        }
        return kErrEventNotHandled;
    };
    std::unique_ptr<ae::Receiver> receiver;
    bool anotherRuns = false;
    for (int attempt = 0; attempt < 5 && !receiver; ++attempt) {
        foundation::Error error;
        receiver = ae::Receiver::listen(foundation::kAppBundleId, handler, &error);
        if (receiver) break;
        anotherRuns = error.domain == ae::kTransportErrorDomain && error.code == ae::kErrAlreadyRunning;
        if (!anotherRuns) {
            say(fmt::format("cannot listen for further starts ({}); running without", error.message));
            break;
        }
        if (unattended) {
            ae::Peer peer;
            ae::isRunning(foundation::kAppBundleId, &peer);
            std::printf("another instance of orbellina runs (process %d); an unattended run does not hand over\n",
                        int(peer.pid));
            std::fflush(stdout);
            return kExitOtherInstance;
        }
        int code = kExitFailed;
        if (forward(forwardedEvent(launchEvent, line.arguments), &code)) return code;
        // The request could not be handed over. Only when the instance has
        // gone meanwhile may this start become the running one.
        if (ae::isRunning(foundation::kAppBundleId)) {
            say("the running instance could not be handed this start's request");
            return kExitFailed;
        }
    }
    if (!receiver && anotherRuns) return kExitFailed;

    // The run's headless hosts first: with --windows the bindings put the
    // toolkit's windows in their place.
    if (context.unattended) context.unattended->install();
    if (!bindings.install || !bindings.install(context)) {
        say("the scan driver could not be bound; nothing can start");
        return kExitFailed;
    }
    ApplicationHooks hooks;
    hooks.mainQueue = mainQueue;
    hooks.exitLoop = [](int) { dispatch::stopMain(); };
    // A program that gives up ends here and now: its socket file goes with
    // it (the locks went before), whatever its threads are doing.
    const ae::Receiver* const listening = receiver.get();
    hooks.abandon = [listening](int code) {
        if (listening) ::unlink(listening->path().c_str());
        std::fflush(stdout);
        std::fflush(stderr);
        std::_Exit(code);
    };
    auto app = std::make_shared<Application>(std::make_shared<core::AppDelegate>(mainQueue), hooks);
    *holder = app;
    app->installQuitHook();
    if (context.unattended) {
        core::SetScanDriver(context.unattended->guardDriver(core::GetScanDriver()));
        core::SetAgentSwitch([](bool enable) {
            say(fmt::format("an unattended run leaves the agent as it is (asked to switch it {})",
                            enable ? "on" : "off"));
        });
        // The function lives in the application: its plain pointer stays valid.
        app->setQuitExitCode([run = context.unattended, a = app.get()] {
            const auto driver = core::GetScanDriver();
            return run->finish(driver ? driver->GetScanModuleLastError() : 0, core::kFirstStartToken, stdout,
                               a->interruptedBySignal());
        });
    }

    std::shared_ptr<void> toolkit;
    if (bindings.startToolkit) {
        toolkit = bindings.startToolkit(
            toolkitArgc, argv,
            [](bool active) {
                foundation::NotificationCenter::defaultCenter().post(active ? YSQICA_NOTIFICATION_APP_BECOME_ACTIVE
                                                                            : YSQICA_NOTIFICATION_APP_RESIGN_ACTIVE);
            },
            [holder] {
                if (auto a = holder->lock()) a->sessionEnded();
            });
        if (!toolkit) {
            say("the window system could not start");
            return kExitFailed;
        }
    }
    if (bindings.ready) bindings.ready(app);

    int exitCode = kExitOK;
    {
        SignalPipe signals(
            [holder] {
                if (auto a = holder->lock()) a->interrupted();
            },
            [holder, abandon = hooks.abandon] {
                say("the main thread did not answer within the bound of the interrupt; giving up");
                if (auto a = holder->lock()) a->delegate()->ReleaseLocksNow();
                abandon(1);
            });
        // The toolkit may end the process from inside its loop: Qt calls
        // exit(1) when the connection to the display breaks (the X server
        // went away with the desktop session). The locks and the socket file
        // go then as they do at a give-up.
        setExitCleanup([holder, listening] {
            if (auto a = holder->lock(); a && !a->terminating()) a->delegate()->ReleaseLocksNow();
            if (listening) ::unlink(listening->path().c_str());
        });
        dispatch::runMain();
        setExitCleanup(nullptr);
        exitCode = app->exitCode();
        if (app->gaveUp()) {
            std::fflush(stdout);
            std::fflush(stderr);
            std::_Exit(exitCode);
        }
    }
    if (receiver) receiver->stop();
    core::SetRequestQuitHook(nullptr);
    core::SetWindowlessQuitHook(nullptr);
    toolkit.reset();
    return exitCode;
}

}  // namespace orbellina
