// A network scanner through SANE: inside network and mount namespaces of their
// own (only lo), a private D-Bus daemon and avahi-daemon announce our eSCL
// responder as "_uscan._tcp"; sane-airscan finds it, and the SANE backend must
// list it as a network device with its Bonjour name and scan pages from it;
// then orbscan, in a fresh home, registers it through the device layer's
// refresh as a network scanner and scans from it.
// Every wait is on an event (a line a daemon prints, a callback), bounded.
// Skipped, with the reason, without root, without a tool or sane-airscan, or
// where network namespaces are not allowed.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dispatch/clock.h"
#include "esclresponder/responder.h"
#include "foundation/plist.h"
#include "imagecapture/functional_unit.h"
#include "imagecapture/sane/backend.h"
#include "imaging/decoder.h"
#include "orbtest/paths.h"
#include "orbtest/sandbox.h"
#include "sanetest/harness.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace imagecapture;

constexpr const char* kInstance = "Vessa Lab One";
constexpr double kMmPerInch = 25.4;

bool haveTool(const char* name) {
    for (const char* dir : {"/usr/bin/", "/usr/sbin/", "/bin/", "/sbin/"}) {
        if (::access((std::string(dir) + name).c_str(), X_OK) == 0) return true;
    }
    return false;
}

// Starts a program; with out, its standard output and error go to a pipe whose
// reading end is *out.
pid_t spawn(const std::vector<std::string>& args, int* out = nullptr) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int fds[2] = {-1, -1};
    if (out != nullptr) {
        if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    }
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (out != nullptr) {
        ::close(fds[1]);
        *out = fds[0];
    }
    return rc == 0 ? pid : -1;
}

int exitStatus(pid_t pid) {
    int status = 0;
    if (pid <= 0 || ::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// What a program prints, read on a thread of its own until the program ends;
// waitFor waits for a text to appear.
class Output {
  public:
    explicit Output(int fd) : fd_(fd), reader_([this] { read(); }) {}
    ~Output() {
        reader_.join();
        ::close(fd_);
    }
    bool waitFor(const std::string& text, dispatch::Duration bound) {
        std::unique_lock<std::mutex> lock(m_);
        return dispatch::waitFor(cv_, lock, bound, [&] { return text_.find(text) != std::string::npos || ended_; }) &&
               text_.find(text) != std::string::npos;
    }
    // Waits until the program closed its output; whether it did within the bound.
    bool waitForEnd(dispatch::Duration bound) {
        std::unique_lock<std::mutex> lock(m_);
        return dispatch::waitFor(cv_, lock, bound, [&] { return ended_; });
    }
    std::string text() {
        std::lock_guard<std::mutex> lock(m_);
        return text_;
    }

  private:
    void read() {
        char buf[4096];
        for (;;) {
            const ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            std::lock_guard<std::mutex> lock(m_);
            if (n <= 0) {
                ended_ = true;
                cv_.notify_all();
                return;
            }
            text_.append(buf, static_cast<std::size_t>(n));
            cv_.notify_all();
        }
    }
    int fd_;
    std::mutex m_;
    std::condition_variable cv_;
    std::string text_;
    bool ended_ = false;
    std::thread reader_;
};

// The daemons of the test, ended in reverse order however it leaves.
struct Daemons {
    std::vector<pid_t> pids;
    std::vector<std::unique_ptr<Output>> outputs;
    ~Daemons() {
        for (auto it = pids.rbegin(); it != pids.rend(); ++it) {
            ::kill(*it, SIGTERM);
            ::waitpid(*it, nullptr, 0);
        }
        outputs.clear();
        ::umount("/run/avahi-daemon");
    }
    Output* start(const std::vector<std::string>& args) {
        int fd = -1;
        const pid_t pid = spawn(args, &fd);
        if (pid <= 0) return nullptr;
        pids.push_back(pid);
        outputs.push_back(std::make_unique<Output>(fd));
        return outputs.back().get();
    }
};

// A private system bus, avahi-daemon on lo and the responder's announcement.
void startDiscovery(Daemons& daemons, const fs::path& dir, int port) {
    ASSERT_EQ(std::system("ip link set lo up && ip link set lo multicast on"), 0);
    // avahi-daemon keeps its pid file in /run/avahi-daemon: a private one for this namespace.
    ::mkdir("/run/avahi-daemon", 0755);
    ASSERT_EQ(::mount("tmpfs", "/run/avahi-daemon", "tmpfs", 0, "mode=0755"), 0);
    const fs::path bus = dir / "bus.sock";
    std::ofstream(dir / "bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
           "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n<busconfig><type>system</type>"
           "<listen>unix:path="
        << bus.string()
        << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
           "<allow user=\"*\"/><allow own=\"*\"/><allow send_type=\"method_call\"/><allow send_type=\"signal\"/>"
           "<allow send_type=\"method_return\"/><allow send_type=\"error\"/><allow receive_type=\"method_call\"/>"
           "<allow receive_type=\"signal\"/><allow receive_type=\"method_return\"/><allow receive_type=\"error\"/>"
           "</policy></busconfig>\n";
    // IPv4 only: the responder listens on 127.0.0.1. The daemon would also
    // publish ::1 over IPv4, and sane-airscan, handed ::1 now and then, could
    // not connect (its probe of the device then retries for minutes).
    std::ofstream(dir / "avahi.conf") << "[server]\nuse-ipv4=yes\nuse-ipv6=no\nallow-interfaces=lo\n"
                                         "[wide-area]\nenable-wide-area=no\n[publish]\npublish-hinfo=no\n"
                                         "publish-workstation=no\npublish-aaaa-on-ipv4=no\n";
    // The bus prints its address once it listens.
    Output* dbus =
        daemons.start({"dbus-daemon", "--config-file=" + (dir / "bus.conf").string(), "--nofork", "--print-address"});
    ASSERT_NE(dbus, nullptr);
    ASSERT_TRUE(dbus->waitFor("unix:", 10s)) << dbus->text();
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + bus.string()).c_str(), 1);
    ASSERT_NE(daemons.start({"avahi-daemon", "-f", (dir / "avahi.conf").string(), "--no-drop-root", "--no-chroot",
                             "--no-rlimits", "--no-proc-title"}),
              nullptr);
    // avahi-publish waits for the daemon (-f) and says when the name is ours.
    Output* publish =
        daemons.start({"avahi-publish", "-f", "-s", kInstance, "_uscan._tcp", std::to_string(port), "rs=eSCL",
                       std::string("ty=") + kInstance, "uuid=4509a320-00a0-008f-00b6-002507510eca", "pdl=image/jpeg",
                       "cs=color,grayscale", "is=platen"});
    ASSERT_NE(publish, nullptr);
    ASSERT_TRUE(publish->waitFor("Established under name", 20s)) << publish->text();
}

// sane-airscan alone, discovering by DNS-SD only.
void useAirscanConfig(const fs::path& dir) {
    const fs::path conf = dir / "sane";
    fs::create_directories(conf);
    std::ofstream(conf / "dll.conf") << "airscan\n";
    std::ofstream(conf / "airscan.conf") << "[options]\ndiscovery = enable\nws-discovery = off\n";
    ::setenv("SANE_CONFIG_DIR", conf.c_str(), 1);
    // Kept loaded after sane_exit, so that LeakSanitizer can tell the
    // module's own leaks by its name.
    static void* keptLoaded = ::dlopen(ORB_SANE_AIRSCAN_MODULE, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    (void)keptLoaded;
}

// The test proper, run inside the namespaces.
void runInsideNamespaces() {
    const fs::path dir = orbtest::sandboxRoot() / "airscan";
    fs::create_directories(dir);
    escl::Settings settings;
    settings.makeAndModel = kInstance;
    settings.workFolder = dir;
    std::string why;
    auto responder = escl::Responder::start(settings, 0, &why);
    ASSERT_TRUE(responder) << why;
    Daemons daemons;
    startDiscovery(daemons, dir, responder->port());
    if (::testing::Test::HasFatalFailure()) return;
    useAirscanConfig(dir);
    ::setenv("ORBELLINA_SCANNER_BACKEND", "sane", 1);

    auto backend = sane::SaneBackend::create(sane::libsaneApi());
    auto rec = std::make_shared<sanetest::Recorder>();
    backend->startBrowsing(rec);
    ASSERT_TRUE(rec->waitFor("add", 1, 30)) << "sane-airscan listed no device";
    const auto devices = rec->devices();
    ASSERT_EQ(devices.size(), 1u);
    auto device = std::static_pointer_cast<ICScannerDevice>(devices[0]);
    EXPECT_EQ(device->locationDescription(), std::string("airscan:e0:") + kInstance);
    EXPECT_EQ(device->modulePath(), "sane:airscan");
    EXPECT_EQ(device->transportType(), kTransportTypeTCPIP);
    EXPECT_EQ(device->type() & (kDeviceTypeScanner | kDeviceLocationLocal), std::uint32_t(kDeviceTypeScanner));
    EXPECT_NE(device->description().find(std::string("bonjourServiceName: ") + kInstance), std::string::npos)
        << device->description();

    const fs::path pages = dir / "pages";
    fs::create_directories(pages);
    device->setDelegate(rec);
    device->setDownloadsDirectory(pages);
    device->setDocumentName("page");
    device->requestOpenSession();
    ASSERT_TRUE(rec->waitFor("unit", 1, 30));
    ASSERT_EQ(rec->events("open").at(0).code, 0) << rec->events("open").at(0).message;
    auto unit = device->selectedFunctionalUnit();
    ASSERT_TRUE(unit);
    EXPECT_EQ(unit->type(), FunctionalUnitType::Flatbed);

    struct Case {
        int pixelType;
        bool colour;
    };
    for (const Case c : {Case{kPixelRGB, true}, Case{kPixelGray, false}}) {
        SCOPED_TRACE(c.colour ? "colour" : "grey");
        // Two inches square at 75 dpi: 150 x 150 pixels.
        EXPECT_TRUE(unit->setPixelDataType(c.pixelType));
        EXPECT_TRUE(unit->setBitDepth(8));
        EXPECT_TRUE(unit->setResolution(75));
        unit->setScanArea(Rect{0, 0, 2.0, 2.0});
        const auto before = rec->count("complete");
        const auto pagesBefore = rec->count("page");
        device->requestScan();
        ASSERT_TRUE(rec->waitFor("complete", before + 1, 30));
        const auto done = rec->events("complete").back();
        EXPECT_EQ(done.code, 0) << done.message;
        ASSERT_EQ(rec->count("page"), pagesBefore + 1);

        // The job the responder was asked for.
        const auto jobs = responder->jobs();
        ASSERT_FALSE(jobs.empty());
        EXPECT_EQ(jobs.back().xResolution, 75u);
        EXPECT_EQ(jobs.back().colour, c.colour);
        EXPECT_NEAR(jobs.back().width, 600u, 1u);
        EXPECT_NEAR(jobs.back().height, 600u, 1u);

        // The page is the responder's pattern.
        imaging::Image page;
        ASSERT_EQ(imaging::DecodeImage(rec->events("page").back().detail, &page), imaging::Error::None);
        EXPECT_EQ(page.width, 150u);
        EXPECT_EQ(page.height, 150u);
        ASSERT_EQ(page.layout.colourSamples, c.colour ? 3u : 1u);
        const std::uint32_t w = jobs.back().pixelWidth(), h = jobs.back().pixelHeight();
        int worst = 0;
        for (std::uint32_t y = 2; y + 2 < std::min(page.height, h); y += 7) {
            for (std::uint32_t x = 2; x + 2 < std::min(page.width, w); x += 7) {
                std::uint8_t rgb[3];
                escl::patternPixel(x, y, w, h, rgb);
                const std::uint8_t* got = page.Row(y) + x * page.layout.colourSamples;
                if (c.colour) {
                    for (int i = 0; i < 3; ++i) worst = std::max(worst, std::abs(int(got[i]) - int(rgb[i])));
                } else {
                    worst = std::max(worst, std::abs(int(got[0]) - (rgb[0] + rgb[1] + rgb[2]) / 3));
                }
            }
        }
        EXPECT_LE(worst, 12);
    }

    const auto closes = rec->count("close");
    device->requestCloseSession();
    EXPECT_TRUE(rec->waitFor("close", closes + 1, 30));
    const std::string name = device->name();
    backend->stopBrowsing(rec);
    backend->shutdown();

    // The device layer's refresh registers it as a network scanner, under its
    // name, and orbscan scans from it: a fresh home, the same SANE setup.
    const fs::path home = dir / "home";
    fs::create_directories(home);
    fs::create_directories(dir / "run");
    ::chmod((dir / "run").c_str(), 0700);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (dir / "run").c_str(), 1);
    for (const char* v : {"XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME"}) ::unsetenv(v);
    auto orbscan = [](const std::vector<std::string>& args, std::string* text) {
        std::vector<std::string> argv{ORBSCAN};
        argv.insert(argv.end(), args.begin(), args.end());
        int out = -1;
        const pid_t pid = spawn(argv, &out);
        if (pid <= 0) return -1;
        Output output(out);
        // A run that does not end is ended, so that the failure shows what
        // it printed rather than the test's time-out.
        const bool ended = output.waitForEnd(20s);
        if (!ended) ::kill(pid, SIGKILL);
        const int code = exitStatus(pid);
        output.waitForEnd(5s);
        *text = output.text() + (ended ? "" : "\n[orbscan did not end within 20 s]");
        return code;
    };
    std::string text;
    ASSERT_EQ(orbscan({"--list"}, &text), 0) << text;
    EXPECT_NE(text.find(name + "\n"), std::string::npos) << text;
    std::optional<foundation::Value> list;
    for (const auto& e : fs::recursive_directory_iterator(home)) {
        if (e.path().filename() == "KelvConnectDevicesV3.plist") list = foundation::plist::readFile(e.path());
    }
    ASSERT_TRUE(list && list->asArray() && list->asArray()->size() == 1u) << "no entry registered";
    const foundation::Value& entry = list->asArray()->front();
    EXPECT_EQ(*entry.find("modelName")->asString(), name);
    EXPECT_EQ(entry.find("interface")->asInteger(), 1);
    EXPECT_EQ(*entry.find("capabilities")->find("transportType")->asString(), kTransportTypeTCPIP);

    ASSERT_EQ(
        orbscan({"--device", name, "--source", "flatbed", "--format", "jpg", "--resolution", "75", "--paper", "a4"},
                &text),
        0)
        << text;
    std::size_t saved = 0;
    for (const auto& e : fs::directory_iterator(home / "Pictures")) saved += e.path().extension() == ".jpg";
    EXPECT_EQ(saved, 1u) << text;
}

}  // namespace

TEST(AirscanNetworkDevice, IsListedAsANetworkScannerAndScansPages) {
    if (std::getenv("ORB_AIRSCAN_INSIDE") != nullptr) {
        runInsideNamespaces();
        return;
    }
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
    for (const char* tool : {"unshare", "ip", "dbus-daemon", "avahi-daemon", "avahi-publish"}) {
        if (!haveTool(tool)) GTEST_SKIP() << "needs " << tool;
    }
    if (::access(ORB_SANE_AIRSCAN_MODULE, R_OK) != 0) {
        GTEST_SKIP() << "needs sane-airscan (" << ORB_SANE_AIRSCAN_MODULE << ")";
    }
    if (exitStatus(spawn({"unshare", "-n", "-m", "true"})) != 0) {
        GTEST_SKIP() << "network namespaces are not allowed here";
    }
    // Runs this test again inside new network and mount namespaces.
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    ::setenv("ORB_AIRSCAN_INSIDE", "1", 1);
    const pid_t child = spawn({"unshare", "-n", "-m", "--propagation", "private", self,
                               "--gtest_filter=AirscanNetworkDevice.IsListedAsANetworkScannerAndScansPages"});
    ::unsetenv("ORB_AIRSCAN_INSIDE");
    ASSERT_GT(child, 0);
    EXPECT_EQ(exitStatus(child), 0) << "the run inside the namespaces failed; see its output above";
}
