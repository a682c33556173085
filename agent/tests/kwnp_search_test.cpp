// The KwNP device search: asking one device by unicast against the tests'
// KwNP device on loopback; the broadcast search only inside network
// namespaces of the test's own (a veth pair between this process and the
// device's namespace), never on the machine's own interfaces. That test needs
// root, unshare, ip and nsenter, and is skipped otherwise.
#include "kwnp/kwnp_search.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "foundation/notification.h"
#include "kwnpresponder/responder.h"
#include "orbtest/paths.h"
#include "orbtest/sandbox.h"

extern char** environ;

using namespace std::chrono_literals;
namespace fs = std::filesystem;

extern const char ORB_KWNPRESPONDER[];

namespace {

template <class F>
bool searchSoon(F done, std::chrono::seconds limit = 30s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

}  // namespace

// What one device tells when asked: its model and maker from its device id,
// and, only when its "SOJ" value names KWNPe, its service attribute, whose
// value of 0 or more marks a device without network push scan.
TEST(KwnpSearch, AskingADeviceTakesItsIdAndOnlyWhenItSaysSoItsServiceAttribute) {
    struct Case {
        const char* what;
        std::string deviceId;
        std::optional<std::uint32_t> attribute;
        bool found;
        std::string product, manufacturer;
        bool asked;  // the service attribute
        bool noPush;
    };
    const Case cases[] = {
        {"KWNPe, attribute 0", "MFG:Vessa;MDL:ZA900;SOJ:KWNPe,IPP;", 0, true, "ZA900", "Vessa", true, true},
        {"KWNPe, negative attribute", "MFG:Vessa;MDL:ZA900;SOJ:KWNPe;", 0xFFFFFFFF, true, "ZA900", "Vessa", true,
         false},
        {"KWNPe, attribute refused", "MFG:Vessa;MDL:ZA900;SOJ:KWNPe;", std::nullopt, true, "ZA900", "Vessa", true,
         false},
        {"no KWNPe", "MFG:Vessa;MDL:ZA900;SOJ:KWNP;", 0, true, "ZA900", "Vessa", false, false},
        {"long keys", "MANUFACTURER:Vessa Corp;MODEL:ZA 910;", 0, true, "ZA 910", "Vessa Corp", false, false},
        {"no model", "MFG:Vessa;SOJ:KWNPe;", 0, false, "", "", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        kwnptest::Config config;
        config.deviceId = c.deviceId;
        config.serviceAttribute = c.attribute;
        auto device = kwnptest::Responder::start(config);
        ASSERT_TRUE(device);
        const auto item = agent::KELVAGENT_KwNP_Search::queryDevice("127.0.0.1", "00.1b.a9.12.34.56", device->port());
        bool asked = false;
        for (const auto& r : device->log()) asked = asked || r.code == 0x52;
        EXPECT_EQ(asked, c.asked);
        ASSERT_EQ(item.has_value(), c.found);
        if (!item) continue;
        EXPECT_EQ(item->product, c.product);
        EXPECT_EQ(item->manufacturer, c.manufacturer);
        EXPECT_EQ(item->noPush, c.noPush);
        EXPECT_EQ(item->key(), "127.0.0.1;00.1b.a9.12.34.56;" + c.product);
    }
}

TEST(KwnpSearch, ADeviceThatDoesNotAnswerIsNotListed) {
    const auto clock = std::make_shared<dispatch::ManualClock>();
    dispatch::ScopedClock scoped(clock);
    auto device = kwnptest::Responder::start({});
    ASSERT_TRUE(device);
    device->setIgnoredHook([clock] { clock->advance(4s); });
    device->setSilent(true);
    EXPECT_FALSE(agent::KELVAGENT_KwNP_Search::queryDevice("127.0.0.1", "00.1b.a9.12.34.56", device->port()));
    EXPECT_EQ(device->log().size(), 3u) << "the device id is asked three times";
}

// The device list keeps one item per device: a new address replaces the
// item of the same MAC address; an item without its whole key is not taken.
TEST(KwnpSearch, TheDeviceListKeepsOneItemPerDevice) {
    agent::KELVAGENT_PrinterList list;
    agent::KELVAGENT_PrinterItem a{"00.1b.a9.12.34.56", "10.0.0.5", "ZA900", "Vessa", "", false, {}};
    EXPECT_TRUE(list.update(a));
    a.noPush = true;
    EXPECT_TRUE(list.update(a));
    auto moved = a;
    moved.ip = "10.0.0.9";
    EXPECT_TRUE(list.update(moved));
    agent::KELVAGENT_PrinterItem other{"00.1b.a9.00.00.01", "10.0.0.6", "ZA540", "Vessa", "", false, {}};
    EXPECT_TRUE(list.update(other));
    auto noProduct = other;
    noProduct.product.clear();
    EXPECT_FALSE(list.update(noProduct));
    const auto items = list.copy();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].key(), "10.0.0.9;00.1b.a9.12.34.56;ZA900");
    EXPECT_TRUE(items[0].noPush);
    EXPECT_EQ(items[1].key(), "10.0.0.6;00.1b.a9.00.00.01;ZA540");
    EXPECT_TRUE(list.remove(items[1].key()));
    EXPECT_EQ(list.copy().size(), 1u);

    agent::KELVAGENT_DeviceInfo info = agent::KELVAGENT_DeviceInfo::fromItem(
        items[0], std::chrono::system_clock::time_point{} + std::chrono::hours(24 * 365 * 55));
    const foundation::Value d = info.dictionary();
    EXPECT_EQ(*d.find("DeviceName")->asString(), "ZA900");
    EXPECT_EQ(*d.find("MACAdress")->asString(), "00.1b.a9.12.34.56");
    EXPECT_TRUE(std::regex_match(*d.find("LatestAccess")->asString(), std::regex(R"(\d{14}000)")));
    EXPECT_EQ(info.displayName(), "ZA900");
    info.name.clear();
    EXPECT_EQ(info.displayName(), "00.1b.a9.12.34.56");
    info.dummy = true;
    EXPECT_EQ(info.displayName(), "None");
}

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
    pid_t pid = -1;
    if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    return pid;
}

int exitStatus(pid_t pid) {
    int status = 0;
    if (pid <= 0 || ::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int run(const std::string& command) { return std::system(command.c_str()); }

constexpr const char* kInside = "ORB_KWNP_NAMESPACE_INSIDE";

// The part that runs inside the namespace this process got: lo and one end
// of a veth pair here (10.77.0.1/24), the other end (10.77.0.2/24) in the
// KwNP device's own namespace.
void searchInsideTheNamespace() {
    ASSERT_EQ(run("ip link set lo up && ip link add kwnp0 type veth peer name kwnp1"), 0);
    const fs::path ready = orbtest::sandboxRoot() / "kwnp-ready";
    const pid_t device = spawn({"unshare", "-n", ORB_KWNPRESPONDER, "--ip", "10.77.0.2", "--mac", "02:77:00:00:00:02",
                                "--device-id", "MFG:Vessa;MDL:ZA900 lab;SOJ:KWNPe;", "--service-attribute", "0",
                                "--ready-file", ready.string(), "--watch-pid", std::to_string(::getpid())});
    ASSERT_GT(device, 0);
    struct Reap {
        pid_t pid;
        ~Reap() {
            if (pid > 0 && ::kill(pid, SIGKILL) == 0) ::waitpid(pid, nullptr, 0);
        }
    } reap{device};
    ASSERT_TRUE(searchSoon([&] { return fs::exists(ready); })) << "the KwNP device did not start";
    const std::string pid = std::to_string(device);
    ASSERT_EQ(run("ip link set kwnp1 netns " + pid), 0);
    ASSERT_EQ(run("nsenter -t " + pid +
                  " -n sh -c 'ip link set lo up && ip addr add 10.77.0.2/24 dev kwnp1 && "
                  "ip link set kwnp1 up'"),
              0);
    ASSERT_EQ(run("ip addr add 10.77.0.1/24 dev kwnp0 && ip link set kwnp0 up"), 0);

    // The interfaces the search takes here: kwnp0 alone (lo is no broadcast interface).
    const auto interfaces = agent::kwnpInterfaces();
    ASSERT_EQ(interfaces.size(), 1u);
    EXPECT_EQ(interfaces[0].name, "kwnp0");
    EXPECT_EQ(agent::kwnp::ipv4Text(interfaces[0].broadcast()), "10.77.0.255");

    // Seconds of the search's clock pass twenty times faster.
    dispatch::ScopedClock scoped(std::make_shared<dispatch::ScaledClock>(20));
    std::mutex m;
    std::vector<foundation::Value::Array> posts;
    std::vector<dispatch::SteadyTime> postedAt;
    agent::KELVAGENT_KwNP_Search search;
    foundation::ObserverGuard guard(
        foundation::NotificationCenter::defaultCenter(),
        foundation::NotificationCenter::defaultCenter().addObserver(
            agent::kKwNPDeviceNotification, &search, [&](const foundation::Notification& n) {
                const foundation::Value* devices = n.userInfo.find(agent::kKwNPDeviceNotificationDevices);
                std::lock_guard<std::mutex> lock(m);
                posts.push_back(devices != nullptr && devices->asArray() ? *devices->asArray()
                                                                         : foundation::Value::Array{});
                postedAt.push_back(dispatch::now());
            }));
    const auto last = [&] {
        std::lock_guard<std::mutex> lock(m);
        return posts.empty() ? std::optional<foundation::Value::Array>() : posts.back();
    };
    ASSERT_TRUE(search.start());
    ASSERT_TRUE(searchSoon([&] { return last() && last()->size() == 1; })) << "the device was not found";
    const foundation::Value found = last()->front();
    EXPECT_EQ(*found.find("DeviceName")->asString(), "ZA900 lab");
    EXPECT_EQ(*found.find("MACAdress")->asString(), "02.77.00.00.00.02");
    const auto devices = search.devices();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].ipAddress, "10.77.0.2");
    EXPECT_TRUE(devices[0].noPushScan);

    // Switched off (its network stays): no longer seen, then asked again, it is dropped.
    const auto silentAt = dispatch::now();
    ASSERT_EQ(::kill(device, SIGUSR1), 0);
    ASSERT_TRUE(searchSoon([&] { return last() && last()->empty(); })) << "the device was not dropped";
    search.stop();
    std::lock_guard<std::mutex> lock(m);
    EXPECT_EQ(posts.size(), 2u) << "posted without a change";
    // Unseen for 30 s first (its last sighting was at most a pass, 6 s, before it went silent).
    EXPECT_GE(postedAt.back() - silentAt, std::chrono::seconds(24)) << "dropped at once";
}

}  // namespace

TEST(KwnpSearch, FindsADeviceByBroadcastAndDropsItOnceItNoLongerAnswers) {
    if (std::getenv(kInside) != nullptr) {
        searchInsideTheNamespace();
        return;
    }
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    for (const char* tool : {"unshare", "ip", "nsenter"}) {
        if (!haveTool(tool)) GTEST_SKIP() << "needs " << tool;
    }
    if (exitStatus(spawn({"unshare", "-n", "true"})) != 0) GTEST_SKIP() << "network namespaces are not allowed here";
    // This test again, inside a network namespace of its own.
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    ::setenv(kInside, "1", 1);
    const pid_t child = spawn(
        {"unshare", "-n", self, "--gtest_filter=KwnpSearch.FindsADeviceByBroadcastAndDropsItOnceItNoLongerAnswers"});
    ::unsetenv(kInside);
    ASSERT_GT(child, 0);
    EXPECT_EQ(exitStatus(child), 0) << "the run inside the namespace failed; see its output above";
}
