// The Avahi adapter against a real avahi-daemon: inside a network namespace of
// its own (only lo), with a private D-Bus daemon, a service announced by
// avahi-publish must be found, resolved to 127.0.0.1 with its port and TXT,
// and seen to go. Skipped without root or without the tools.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "bonjour/bonjour.h"
#include "dispatch/clock.h"
#include "dispatch/runloop.h"
#include "foundation/file_watch.h"
#include "orbtest/sandbox.h"

// The test program starts itself a second time under unshare; the inner run does the work and the
// outer one judges it by its exit status. Inside, order matters: loopback comes up first, then the
// bus, avahi-daemon and the backend, because a client can only connect to a server that already
// runs. Delegate calls record into Events, and the test thread polls that log under its mutex.
// Daemons holds the process ids, so a failed ASSERT, which returns early, still ends the children.
extern char** environ;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

bool haveTool(const char* name) {
    for (const char* dir : {"/usr/bin/", "/usr/sbin/", "/bin/", "/sbin/"}) {
        if (::access((std::string(dir) + name).c_str(), X_OK) == 0) return true;
    }
    return false;
}

pid_t spawn(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawnp searches PATH and gives the child the environment as it stands now, so a setenv
    // meant for the child must come before this call. Failure gives -1, which stop() ignores.
    return ::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) == 0 ? pid : -1;
}

void stop(pid_t pid) {
    // kill() with 0 or -1 would signal a whole group of processes, so the -1 of a failed spawn
    // must not reach it.
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
}

struct Events : bonjour::NetServiceBrowserDelegate, bonjour::NetServiceDelegate {
    std::mutex m;
    std::vector<std::string> log;
    std::shared_ptr<bonjour::NetService> found;
    bonjour::Resolved resolved;
    void add(std::string e) {
        std::lock_guard<std::mutex> lock(m);
        log.push_back(std::move(e));
    }
    bool has(const std::string& e) {
        std::lock_guard<std::mutex> lock(m);
        return std::find(log.begin(), log.end(), e) != log.end();
    }
    void didFindService(bonjour::NetServiceBrowser&, const std::shared_ptr<bonjour::NetService>& s, bool) override {
        {
            // The value is stored before its log entry is added, so a thread that sees "found ..."
            // through has() also finds the pointer set. The inner scope ends first because add()
            // locks the same non-recursive mutex.
            std::lock_guard<std::mutex> lock(m);
            found = s;
        }
        add("found " + s->name());
    }
    void didRemoveService(bonjour::NetServiceBrowser&, const std::shared_ptr<bonjour::NetService>& s, bool) override {
        add("removed " + s->name());
    }
    void netServiceDidResolveAddress(bonjour::NetService& s) override {
        {
            std::lock_guard<std::mutex> lock(m);
            resolved = s.resolved();
        }
        add("resolved");
    }
    // No wait looks for this entry; a failed resolve shows up as the wait for "resolved" running
    // out.
    void netServiceDidNotResolve(bonjour::NetService&, long code) override { add("failed " + std::to_string(code)); }
};

// Ends the daemons it was given however the test leaves.
struct Daemons {
    std::vector<pid_t> pids;
    ~Daemons() {
        // Last started, first stopped: clients end before the bus they are connected to.
        for (auto it = pids.rbegin(); it != pids.rend(); ++it) stop(*it);
        ::umount("/run/avahi-daemon");
    }
};

// The test proper, run inside the namespace.
void runInsideNamespace() {
    Daemons daemons;
    // A new network namespace starts with lo down, and mDNS needs multicast, so both are switched
    // on before any daemon starts.
    ASSERT_EQ(std::system("ip link set lo up && ip link set lo multicast on"), 0);
    // avahi-daemon keeps its pid file in /run/avahi-daemon: a private one for this namespace.
    ::mkdir("/run/avahi-daemon", 0755);
    ASSERT_EQ(::mount("tmpfs", "/run/avahi-daemon", "tmpfs", 0, "mode=0755"), 0);
    const fs::path dir = orbtest::sandboxRoot() / "avahi";
    fs::create_directories(dir);
    const fs::path bus = dir / "bus.sock";
    // The temporary stream closes at the end of the statement, so the whole file is on disk before
    // dbus-daemon reads it.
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
    std::ofstream(dir / "avahi.conf") << "[server]\nuse-ipv4=yes\nuse-ipv6=yes\nallow-interfaces=lo\n"
                                         "[wide-area]\nenable-wide-area=no\n[publish]\npublish-hinfo=no\n"
                                         "publish-workstation=no\n";
    // With --nofork the daemon stays our direct child, so this pid is the one to signal and wait
    // for.
    const pid_t dbus = spawn({"dbus-daemon", "--config-file=" + (dir / "bus.conf").string(), "--nofork"});
    ASSERT_GT(dbus, 0);
    daemons.pids.push_back(dbus);
    {
        // spawn() returns before the daemon listens; its socket file appearing is the sign that
        // avahi-daemon can be started.
        foundation::FileAppearanceWait wait(bus);
        ASSERT_EQ(wait.wait(dispatch::now() + 10s, 100ms), foundation::FileAppearanceWait::Result::Appeared);
    }
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + bus.string()).c_str(), 1);
    // Inherits the bus address set just above, as avahi-publish does later, so both use the
    // private bus.
    const pid_t avahi = spawn({"avahi-daemon", "-f", (dir / "avahi.conf").string(), "--no-drop-root", "--no-chroot",
                               "--no-rlimits", "--no-proc-title"});
    ASSERT_GT(avahi, 0);
    daemons.pids.push_back(avahi);
    std::shared_ptr<bonjour::Backend> backend;
    // Asks again every 100 ms for up to 10 s, since avahi-daemon may not be ready yet. The lambda
    // keeps the last answer in backend, which the next block tests.
    EXPECT_TRUE(dispatch::waitFor([&] { return (backend = bonjour::avahiBackend()) != nullptr; }, 10s, 100ms));
    pid_t publisher = -1;
    if (backend) {
        publisher =
            spawn({"avahi-publish", "-s", "Vessa ZA900 lab", "_uscan._tcp", "8080", "ty=Vessa ZA900", "uuid=5a3b0900"});
        daemons.pids.push_back(publisher);
        dispatch::RunLoopThread thread("avahi-test");
        auto events = std::make_shared<Events>();
        auto browser = bonjour::NetServiceBrowser::create(backend, thread.loop());
        browser->setDelegate(events);
        browser->searchForServicesOfType("_uscan._tcp.", "");
        EXPECT_TRUE(dispatch::waitFor([&] { return events->has("found Vessa ZA900 lab"); }, 20s, 50ms));
        std::shared_ptr<bonjour::NetService> service;
        {
            std::lock_guard<std::mutex> lock(events->m);
            service = events->found;
        }
        if (service) {
            service->setDelegate(events);
            // sync returns once the resolve has been started on the loop's thread, not when it is
            // answered. The wait below allows 15 s, longer than the resolve's own 10 s.
            thread.sync([&] { service->resolveWithTimeout(10.0); });
            EXPECT_TRUE(dispatch::waitFor([&] { return events->has("resolved"); }, 15s, 50ms));
            // Held to the end of the block while resolved is read directly; calling has() in here
            // would deadlock.
            std::lock_guard<std::mutex> lock(events->m);
            EXPECT_EQ(events->resolved.port, 8080);
            EXPECT_EQ(bonjour::txtValue(events->resolved.txt, "ty"), "Vessa ZA900");
            EXPECT_EQ(bonjour::txtValue(events->resolved.txt, "uuid"), "5a3b0900");
            bool loopback = false;
            for (const auto& a : events->resolved.addresses)
                loopback = loopback || (a.family == AF_INET && a.text == "127.0.0.1");
            EXPECT_TRUE(loopback);
        }
        stop(publisher);
        // stop() has already reaped this pid. Left in the list, it would be signalled again by
        // ~Daemons, when the number could belong to another process.
        daemons.pids.erase(std::remove(daemons.pids.begin(), daemons.pids.end(), publisher), daemons.pids.end());
        EXPECT_TRUE(dispatch::waitFor([&] { return events->has("removed Vessa ZA900 lab"); }, 20s, 50ms));
        browser->stop();
        // An empty task run in turn: callbacks queued before it have finished when sync returns.
        thread.sync([] {});
        backend.reset();
    }
}

}  // namespace

TEST(AvahiAdapter, SeesResolvesAndLosesAServiceAnnouncedOnLoopback) {
    // Set only for the inner run; without this branch the child would start a further child of its
    // own.
    if (std::getenv("ORB_AVAHI_INSIDE") != nullptr) {
        runInsideNamespace();
        return;
    }
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
    for (const char* tool : {"unshare", "ip", "dbus-daemon", "avahi-daemon", "avahi-publish"}) {
        if (!haveTool(tool)) GTEST_SKIP() << "needs " << tool;
    }
    // Runs this test again inside new network and mount namespaces.
    ::setenv("ORB_AVAHI_INSIDE", "1", 1);
    const std::string self = (orbtest::programFolder() / "bonjour_avahi_tests").string();
    // Private propagation keeps the tmpfs mount out of the host's mount table. The filter limits
    // the child to this one test, and the child already has its copy of the variable when it is
    // unset below.
    const pid_t child = spawn({"unshare", "-n", "-m", "--propagation", "private", self,
                               "--gtest_filter=AvahiAdapter.SeesResolvesAndLosesAServiceAnnouncedOnLoopback"});
    ::unsetenv("ORB_AVAHI_INSIDE");
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // False when a signal ended the child, in which case WEXITSTATUS would mean nothing.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the run inside the namespace failed; see its output above";
}
