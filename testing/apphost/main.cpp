// apphost: the orbellina program on the real settings model and a scripted
// scan driver (the core's fake), for process tests of the program: single
// instance, hand-over of a second start, launch events, quitting, signals and
// unattended runs.
//
//   apphost [orbellina's options]
//
// Environment:
//   ORBELLINA_APPHOST_LOG      the log file, one line per step (also on stderr):
//       ready\t<pid>                        listening, before the first start
//       refresh\t<pid>                      a device-list refresh
//       run\t<pid>\t<token>\t<function>     the driver runs a function
//       done\t<pid>\t<token>\t<function>    a scan function has handed off its pages
//       release\t<pid>                      a start's binding of the driver ends
//       ended\t<pid>\t<token>               a start has ended (after its release)
//       exit\t<pid>\t<code>
//   ORBELLINA_APPHOST_DEVICES  the scanners the driver knows, ";"-separated
//                              (default "Vessa ZA540"); the device list starts empty
//   ORBELLINA_APPHOST_HOLD     a fifo: a scan function runs (scanning) until a
//                              line arrives there; cancelling the scan writes one
//   ORBELLINA_APPHOST_PAGES    a scan function writes this many pages (default
//                              1) into $TMPDIR/apphost-<pid>/ and hands them to
//                              the file manager
//   ORBELLINA_APPHOST_FAIL     a scan function fails with this error code
//                              (hexadecimal), writing nothing
//   ORBELLINA_APPHOST_EXIT_AFTER  seconds of the process clock after which a
//                              program still running quits (default 120)
// Window-only functions (the main window, preferences, ...) leave a window
// open, so the program runs until asked to quit.
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

#include "core/dialogs.h"
#include "core/interface.h"
#include "core/model_bridge.h"
#include "core/scan_driver.h"
#include "core/startup.h"
#include "coretest/fake_driver.h"
#include "dispatch/runloop.h"
#include "dispatch/timer.h"
#include "orbellina/answers.h"
#include "orbellina/application.h"
#include "orbellina/forwarding_driver.h"
#include "orbellina/run_application.h"
#include "ui/qt/qt_application.h"

namespace fs = std::filesystem;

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

std::string env(const char* name, const char* fallback = "") {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? v : fallback;
}

std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> out;
    std::stringstream s(text);
    for (std::string item; std::getline(s, item, sep);)
        if (!item.empty()) out.push_back(item);
    return out;
}

// The scripted driver, with the end of each start's binding logged.
class LoggingDriver final : public orbellina::ForwardingDriver {
  public:
    using ForwardingDriver::ForwardingDriver;
    void ReleaseModule() override {
        ForwardingDriver::ReleaseModule();
        logLine(fmt::format("release\t{}", ::getpid()));
    }
};

// The device list: empty until the first refresh, then every scanner the
// driver knows.
class ScriptedBrowser final : public core::DeviceBrowserPort {
  public:
    explicit ScriptedBrowser(std::vector<std::string> devices) : devices_(std::move(devices)) {}
    std::vector<std::string> ConnectedDevices() override {
        std::lock_guard<std::mutex> lock(m_);
        return refreshed_ ? devices_ : std::vector<std::string>{};
    }
    void RefreshList(const std::string&) override {
        logLine(fmt::format("refresh\t{}", ::getpid()));
        std::lock_guard<std::mutex> lock(m_);
        refreshed_ = true;
    }

  private:
    std::mutex m_;
    std::vector<std::string> devices_;
    bool refreshed_ = false;
};

// A scan function: waits on the hold fifo while scanning, then writes its
// pages and hands them off, or fails.
int scanFunction(coretest::FakeScanDriver& driver, int functionID, int uicid) {
    logLine(fmt::format("run\t{}\t{}\t{}", ::getpid(), uicid, functionID));
    driver.setScanning(true);
    if (const std::string fifo = env("ORBELLINA_APPHOST_HOLD"); !fifo.empty()) {
        std::ifstream in(fifo);
        std::string line;
        std::getline(in, line);
    }
    driver.setScanning(false);
    if (const std::string fail = env("ORBELLINA_APPHOST_FAIL"); !fail.empty()) {
        driver.setLastError(std::uint32_t(std::stoul(fail, nullptr, 16)));
    } else {
        const fs::path folder = fs::path(env("TMPDIR", "/tmp")) / fmt::format("apphost-{}", ::getpid());
        fs::create_directories(folder);
        std::vector<core::ImageObject> images;
        const int pages = std::atoi(env("ORBELLINA_APPHOST_PAGES", "1").c_str());
        for (int i = 1; i <= pages; ++i) {
            const fs::path file = folder / fmt::format("IMG_{:04d}.jpg", i);
            std::ofstream(file) << "page " << i;
            images.push_back(core::ImageObject{file.string(), {}});
        }
        driver.setScanedImage(images);
        driver.setLastError(0);
        driver.setSavedFileCount(images.size());
        core::CInterface::LaunchApplication(nullptr, uicid, "@Filer");
        driver.setScanedImage({});  // handed off: nothing in hand any more
    }
    // The scan road ends a later start's slot when its scan is done.
    if (uicid == core::kSecondStartToken) core::EndOrbelle(uicid);
    logLine(fmt::format("done\t{}\t{}\t{}", ::getpid(), uicid, functionID));
    return core::kExecFinished;
}

// A window-only function: its window stays open until the program quits.
int windowFunction(int functionID, int uicid) {
    logLine(fmt::format("run\t{}\t{}\t{}", ::getpid(), uicid, functionID));
    core::OpenWindow w;
    w.kind = core::WindowKind::MainDialog;
    w.dialogId = functionID;
    w.shouldClose = [] { return true; };
    core::WindowRegistry::shared().add(std::move(w));
    if (uicid == core::kSecondStartToken) core::EndOrbelle(uicid);
    return core::kExecStillRunning;
}

}  // namespace

int main(int argc, char** argv) {
    auto driver = std::make_shared<coretest::FakeScanDriver>();
    const std::vector<std::string> devices = split(env("ORBELLINA_APPHOST_DEVICES", "Vessa ZA540"), ';');
    driver->setDevices(devices);
    driver->setDefaultAnswer(core::kExecFinished);
    driver->onCancel([] {
        const std::string fifo = env("ORBELLINA_APPHOST_HOLD");
        if (fifo.empty()) return;
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return;
        (void)!::write(fd, "cancel\n", 7);
        ::close(fd);
    });
    for (int id : {3301, 3302, 3303, 3304, 3305, 3307, 3308, 3336, 3337, 3338, 8106})
        driver->onFunction(
            id, [](coretest::FakeScanDriver& d, ui::Window*, int f, int t) { return scanFunction(d, f, t); });
    for (int id : {3300, 3306, 3323, 3324, 3331, 3332, 3632, 8112, 8115, 8116})
        driver->onFunction(id,
                           [](coretest::FakeScanDriver&, ui::Window*, int f, int t) { return windowFunction(f, t); });

    orbellina::Bindings bindings;
    bindings.install = [driver, devices](const orbellina::RunContext&) {
        core::SetScanDriver(std::make_shared<LoggingDriver>(driver));
        core::SetDeviceBrowserPort(std::make_shared<ScriptedBrowser>(devices));
        return true;
    };
    bindings.startToolkit = ui::qt::startApplication;
    dispatch::Timer limit;
    bindings.ready = [&limit](const std::shared_ptr<orbellina::Application>& app) {
        logLine(fmt::format("ready\t{}", ::getpid()));
        app->delegate()->OnStartEnded([](int token) { logLine(fmt::format("ended\t{}\t{}", ::getpid(), token)); });
        double seconds = 120;
        if (const char* s = std::getenv("ORBELLINA_APPHOST_EXIT_AFTER"); s != nullptr && std::atof(s) > 0)
            seconds = std::atof(s);
        std::weak_ptr<orbellina::Application> weak = app;
        limit = dispatch::after(std::chrono::duration_cast<dispatch::Duration>(std::chrono::duration<double>(seconds)),
                                dispatch::mainLoop(), [weak] {
                                    core::WindowRegistry::shared().clear();
                                    if (auto a = weak.lock()) a->requestQuit();
                                });
    };
    const int code = orbellina::runApplication(argc, argv, bindings);
    limit.cancel();
    logLine(fmt::format("exit\t{}\t{}", ::getpid(), code));
    return code;
}
